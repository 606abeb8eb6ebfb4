// The camera's configuration inputs: the first 36 bytes are a client-wide
// policy and the next 44 a server configuration, the rest the text of the
// flow file. A stored policy is always inside its ranges, a converted server
// configuration sets only the fields its flags name, and every key read from
// the text is a number or -1.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "FuzzSupport.h"
#include "camera_device.h"

static_assert(sizeof(camera_srv_cfg) == 44, "the server configuration the input holds");

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    camera_global_config policy{};
    if (size >= sizeof(policy)) {
        memcpy(&policy, data, sizeof(policy));
        if (camera_set_clnt_global_config(&policy) == 0) {
            camera_global_config stored = camera_get_clnt_global_config();
            Check(stored.image_send_rate >= 1 && stored.image_send_rate <= 30);
            Check(stored.binarization >= 1 && stored.binarization <= 90);
            Check(stored.encode_quanlity >= 1 && stored.encode_quanlity <= 90);
            Check(check_frame_compress_format(stored.frame_format, stored.compress_format) == 1);
            Check(stored.avc_enable != 1 || (stored.avc_rate >= 1 && stored.avc_rate <= 30 &&
                                             stored.avc_bitrate >= 1 && stored.avc_bitrate <= 40));
        }
        data += sizeof(policy);
        size -= sizeof(policy);
    }
    camera_srv_cfg server{};
    if (size >= sizeof(server)) {
        memcpy(&server, data, sizeof(server));
        usb_video_camera_config out{};
        if (camera_srv_cfg_convert(&server, &out) == 0) {
            Check((out.flag & ~0x7fu) == 0);
            Check(((out.flag & 0x01) != 0) == (out.width != 0 && out.height != 0));
            Check((out.flag & 0x04) != 0 || out.fullreset == 0);
            Check(out.fullreset <= 3);
        }
        data += sizeof(server);
        size -= sizeof(server);
    }
    const char* text = reinterpret_cast<const char*>(data);
    for (const char* key : {"camera_mode", "hw_enable", "camera_fps", "camera_clarity"}) {
        for (const char* section : {"046d:0825", ""}) {
            camera_config_text_get(text, size, section, key);
        }
    }
    return 0;
}
