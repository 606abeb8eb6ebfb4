// The video decoder of one display: H.264 parts of the server's samples
// decoded in software into FFmpeg's own frames, then drawn by the renderer
// (on the render thread with queued rendering, else at once).
#pragma once

#include <cstdint>

#include "qiro_presentation.h"

struct AVCodecContext;
struct AVFrame;

struct qiro_codec {
    AVCodecContext* context;
    AVCodecContext* context2;  // the second half of a double 4:2:0 picture
    AVFrame* frame;            // the receive target
};

struct _qiro_decode {
    uint32_t sequence;
    uint8_t qiro_code_format;
    uint32_t error_count;
    // Flow control: the rate last asked of the server, the fc status and
    // when the last step acted (wall-clock microseconds).
    uint8_t requested_frame_rate;
    uint32_t fc_status;
    uint64_t fc_last_us;
    bool fc_has_run;
    qiro_codec* av_codec_420;
    qiro_codec* av_codec_444;
    qiro_codec* av_codec_double420;
    qiro_presentation* presentation;
    // Pictures decoded and handed to the renderer (for the frame-time logs).
    uint64_t shown;
    // The help thread of double 4:2:0 and the VA-API output wait for the hardware decode.
};
typedef _qiro_decode qiro_decode;

// Null when no decoder could be set up for the presentation's code format
// (logged); the host goes on.
qiro_decode* qiro_decode_init(qiro_presentation* presentation);
int32_t qiro_decode_uninit(qiro_decode* decode);
// One single-part sample: 0 when it was taken (a decoder with frame
// threading may give its picture with a later sample), negative on failure.
int32_t qiro_video_codec_decode_420(qiro_decode* decode, const uint8_t* data, uint32_t len);
int32_t qiro_video_codec_decode_444(qiro_decode* decode, const uint8_t* data, uint32_t len);
