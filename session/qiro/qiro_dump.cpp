#define QIRO_LOG_MODULE "qiro_dump"
#include "qiro_dump.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_pdu.h"
#include "qiro_presentation.h"

namespace {

std::mutex g_dump_dir_mutex;
std::string g_dump_dir = "/tmp/";

// The dump folder is shared with other users: the file is ours alone, never
// reached through a link, and one that someone else created is not written.
int open_dump(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "open %s failed, errno[%d]", path.c_str(), errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        QIRO_LOG(QIRO_LOG_ERROR, "%s is not a file of ours, not written", path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        const ssize_t written = write(fd, data, len);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        len -= static_cast<size_t>(written);
    }
    return true;
}

struct Chunk {
    const uint8_t* data;
    size_t len;
};

void append(_qiro_decode* decode, const std::string& path, const Chunk* chunks, size_t count) {
    const qiro_presentation* presentation = decode->presentation;
    QIRO_LOG(QIRO_LOG_DEBUG, "file_name[%s]. pdu_no[%d] %dx%d-%d-%d", path.c_str(),
             decode->sequence, presentation->qiro_width, presentation->qiro_height,
             decode->qiro_code_format, presentation->qiro_display_id);
    const int fd = open_dump(path);
    if (fd < 0) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (chunks[i].data != nullptr && !write_all(fd, chunks[i].data, chunks[i].len)) {
            QIRO_LOG(QIRO_LOG_ERROR, "write %s failed, errno[%d]", path.c_str(), errno);
            break;
        }
    }
    close(fd);
}

std::string name(_qiro_decode* decode, const char* format, int part) {
    const qiro_presentation* presentation = decode->presentation;
    char text[512];
    snprintf(text, sizeof(text), format, qiro_dump_dir().c_str(), presentation->qiro_width,
             presentation->qiro_height, decode->qiro_code_format, presentation->qiro_display_id,
             part);
    return text;
}

// One plane of `size` bytes from its start; a plane whose buffer is
// shorter is written only as far as it goes.
Chunk plane(const AVFrame* frame, int i, size_t size) {
    if (frame->data[i] == nullptr) {
        return Chunk{nullptr, 0};
    }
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

void qiro_set_dump_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dump_dir_mutex);
    g_dump_dir = dir;
}

std::string qiro_dump_dir() {
    std::lock_guard<std::mutex> lock(g_dump_dir_mutex);
    return g_dump_dir;
}

void qiro_dump_h264_sample(_qiro_decode* decode, qiro_pdu* pdu) {
    if (decode == nullptr || pdu == nullptr || decode->presentation->debug_dump_h264_samle == 0) {
        return;
    }
    const Chunk chunk{qiro_pdu_wire(pdu), QIRO_PDU_HEADER_LEN + pdu->header.length};
    append(decode, name(decode, "%sdump_yuv_struct_test%ux%u-%d-%u.h264", 0), &chunk, 1);
}

void qiro_dump_h264(_qiro_decode* decode, const uint8_t* data, uint32_t len, int part) {
    if (decode == nullptr || data == nullptr || decode->presentation->debug_dump_h264 == 0) {
        return;
    }
    const Chunk chunk{data, len};
    append(decode, name(decode, "%sdump_yuv_%ux%u-%d-%u-%d.h264", part), &chunk, 1);
}

void qiro_dump_yuv(_qiro_decode* decode, const AVFrame* frame, const AVFrame* frame2) {
    if (decode == nullptr || frame == nullptr || decode->presentation->debug_dump_yuv == 0) {
        return;
    }
    Chunk chunks[6];
    size_t count = 0;
    switch (decode->qiro_code_format) {
        case 2: {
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
            if (frame2 == nullptr) {
                return;
            }
            count = add_420(frame2, chunks, add_420(frame, chunks, 0));
            break;
        default:
            QIRO_LOG(QIRO_LOG_WARN, "decode->qiro_code_format = %d", decode->qiro_code_format);
            return;
    }
    append(decode, name(decode, "%sdump_yuv_%ux%u-%d-%u.yuv", 0), chunks, count);
}
