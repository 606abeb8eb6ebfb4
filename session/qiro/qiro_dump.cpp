// Writes the debug dumps of a display's stream. Each entry point checks its own presentation flag,
// builds a file name from the stream's width, height, code format and display id, and hands a list
// of byte chunks to append. append opens the file through qiro_open_own_file, writes the chunks in
// order and closes it again. Picture dumps first turn an AVFrame's planes into chunks clipped to
// their buffers. The name is the same for every picture of one stream, so successive calls add to
// one file.
#define QIRO_LOG_MODULE "qiro_dump"
#include "qiro_dump.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Morvane/WriteAll.h"
#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_pdu.h"
#include "qiro_presentation.h"

namespace {

// A span to write; a null data pointer marks a plane the frame lacks, and append passes over it.
struct Chunk {
    const uint8_t* data;
    size_t len;
};

// The names are foreseeable, so they live only in the user's own log folder
// (or root's), and what stands at one is written only when it is a file of
// ours.
void append(_qiro_decode* decode, const std::string& name, const Chunk* chunks, size_t count) {
    const qiro_presentation* presentation = decode->presentation;
    std::string path;
    std::string why;
    // errno is saved at once, because the log line below may change it before the failure is
    // reported.
    const int fd = qiro_open_own_file(name.c_str(), &path, &why);
    const int error = errno;
    QIRO_LOG(QIRO_LOG_DEBUG, "file_name[%s]. pdu_no[%d] %dx%d-%d-%d", path.c_str(),
             decode->sequence, presentation->qiro_width, presentation->qiro_height,
             decode->qiro_code_format, presentation->qiro_display_id);
    if (fd < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "open %s failed, errno[%d]: %s", path.c_str(), error, why.c_str());
        return;
    }
    // Chunks are written in order, and writing stops at the first failed write, so a file can end
    // partway through one picture.
    for (size_t i = 0; i < count; ++i) {
        if (chunks[i].data != nullptr && !morvane::WriteAll(fd, chunks[i].data, chunks[i].len)) {
            QIRO_LOG(QIRO_LOG_ERROR, "write %s failed, errno[%d]", path.c_str(), errno);
            break;
        }
    }
    // The file is opened and closed for each dump, so nothing stays open between pictures.
    close(fd);
}

std::string name(_qiro_decode* decode, const char* format, int part) {
    const qiro_presentation* presentation = decode->presentation;
    char text[256];
    // Width and height fill %u, the code format %d and the display id %u. A format without a fifth
    // conversion ignores part; e.g. 1920x1080, format 1, display 0, part 2 gives
    // dump_yuv_1920x1080-1-0-2.h264.
    snprintf(text, sizeof(text), format, presentation->qiro_width, presentation->qiro_height,
             decode->qiro_code_format, presentation->qiro_display_id, part);
    return text;
}

// One plane of `size` bytes from its start; a plane whose buffer is
// shorter is written only as far as it goes.
Chunk plane(const AVFrame* frame, int i, size_t size) {
    if (frame->data[i] == nullptr) {
        return Chunk{nullptr, 0};
    }
    // With a backing buffer, the size is clipped to the bytes from data[i] to the buffer's end;
    // e.g. a buffer of 1000 bytes with data[i] 16 bytes in allows at most 984.
    if (frame->buf[i] != nullptr) {
        const size_t have =
            static_cast<size_t>(frame->buf[i]->data + frame->buf[i]->size - frame->data[i]);
        size = have < size ? have : size;
    }
    return Chunk{frame->data[i], size};
}

// A 4:2:0 picture: the luma plane, then the chroma as one interleaved plane
// (hardware frames) or as its two planes (software frames), half the luma's
// size in all.
size_t add_420(const AVFrame* frame, Chunk* chunks, size_t at) {
    // For 1920x1080, luma is 2073600 bytes, then either two chroma planes of 518400 each or one
    // interleaved plane of 1036800.
    const size_t luma = static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height);
    chunks[at++] = plane(frame, 0, luma);
    if (frame->data[2] != nullptr) {
        chunks[at++] = plane(frame, 1, luma / 4);
        chunks[at++] = plane(frame, 2, luma / 4);
    } else {
        chunks[at++] = plane(frame, 1, luma / 2);
    }
    return at;
}

}  // namespace

void qiro_dump_h264_sample(_qiro_decode* decode, qiro_pdu* pdu) {
    if (decode == nullptr || pdu == nullptr || decode->presentation->debug_dump_h264_samle == 0) {
        return;
    }
    // The header length plus the body length from the PDU header covers the whole PDU as on the
    // wire.
    const Chunk chunk{qiro_pdu_wire(pdu), QIRO_PDU_HEADER_LEN + pdu->header.length};
    append(decode, name(decode, "dump_yuv_struct_test%ux%u-%d-%u.h264", 0), &chunk, 1);
}

void qiro_dump_h264(_qiro_decode* decode, const uint8_t* data, uint32_t len, int part) {
    if (decode == nullptr || data == nullptr || decode->presentation->debug_dump_h264 == 0) {
        return;
    }
    const Chunk chunk{data, len};
    append(decode, name(decode, "dump_yuv_%ux%u-%d-%u-%d.h264", part), &chunk, 1);
}

void qiro_dump_yuv(_qiro_decode* decode, const AVFrame* frame, const AVFrame* frame2) {
    if (decode == nullptr || frame == nullptr || decode->presentation->debug_dump_yuv == 0) {
        return;
    }
    // Six chunks at most, the case where two frames give three planes each.
    Chunk chunks[6];
    size_t count = 0;
    switch (decode->qiro_code_format) {
        case 2: {
            // Three planes, each width x height bytes.
            const size_t size =
                static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height);
            for (int i = 0; i < 3; ++i) {
                chunks[count++] = plane(frame, i, size);
            }
            break;
        }
        case 1:
            count = add_420(frame, chunks, 0);
            break;
        case 3:
            // With no second frame, nothing is written for this picture, not even the first half.
            if (frame2 == nullptr) {
                return;
            }
            count = add_420(frame2, chunks, add_420(frame, chunks, 0));
            break;
        default:
            QIRO_LOG(QIRO_LOG_WARN, "decode->qiro_code_format = %d", decode->qiro_code_format);
            return;
    }
    append(decode, name(decode, "dump_yuv_%ux%u-%d-%u.yuv", 0), chunks, count);
}
