// Pictures of libqiro's renderer for a person to look at: one test picture
// per layout, drawn by the renderer into a window of a private Xvfb, read
// back from the window and written as PNG files into the folder given.
//
// Usage: qiro_screens FOLDER
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RenderTestUtil.h"

namespace {

// Writes one PNG chunk: big-endian data length, the four type letters, the data, then a CRC-32
// over type and data but not the length.
void Chunk(FILE* file, const char* type, const std::string& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    const unsigned char head[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    fwrite(head, 1, 4, file);
    fwrite(type, 1, 4, file);
    fwrite(data.data(), 1, data.size(), file);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const unsigned char tail[4] = {
        static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    fwrite(tail, 1, 4, file);
}

// Most significant byte first: a width of 240 becomes 00 00 00 F0.
std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

bool WritePng(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height) {
    std::string raw;
    // Each row is the filter byte and then three bytes per pixel, so at 240 by 136 a row takes 721
    // bytes and the image 98056 before compression.
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < width; ++x) {
            // Only bits 16–23, 8–15 and 0–7 are written, in that order; 0xAAFF8040 gives FF 80 40.
            const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
            raw.push_back(static_cast<char>(p >> 16));
            raw.push_back(static_cast<char>(p >> 8));
            raw.push_back(static_cast<char>(p));
        }
    }
    // compressBound is the worst-case output size; compress lowers packedSize to what it wrote,
    // and the string is cut to that.
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    if (compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                 reinterpret_cast<const Bytef*>(raw.data()), raw.size()) != Z_OK) {
        return false;
    }
    packed.resize(packedSize);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
    Chunk(file, "IHDR", Be32(width) + Be32(height) + std::string("\x08\x02\x00\x00\x00", 5));
    Chunk(file, "IDAT", packed);
    Chunk(file, "IEND", "");
    // Buffered bytes reach the file on close, so a failed close fails the write.
    return fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qirogl;
    // Status 2 marks wrong usage, 1 a missing X server or any failed picture.
    if (argc != 2) {
        fprintf(stderr, "usage: qiro_screens FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    testsupport::XServer server;
    if (!server.error().empty()) {
        fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    struct Shot {
        const char* name;
        Layout layout;
        bool use_pbo;
    } shots[] = {{"qiro-nv12", Layout::kNv12, false},
                 {"qiro-planar420", Layout::kPlanar420, false},
                 {"qiro-full444-pbo", Layout::kFull444, true}};
    const int width = 240;
    const int height = 136;
    int failures = 0;
    for (const Shot& shot : shots) {
        // Every shot gets a fresh first-init state, host window and presentation, so no layout
        // inherits another's setup.
        ResetFirstInit();
        qiro_manager manager = {};
        manager.screen_num = 1;
        HostWindow(0) = new testsupport::XHostWindow(width, height);
        qiro_presentation* p = NewPresentation(&manager, 0, shot.layout, width, height);
        p->use_pbo = shot.use_pbo ? 1 : 0;
        // The chain stops at the first failure; a failed shot skips drawing and capture but is
        // still torn down below.
        bool ok = HostWindow(0)->ok() && qiro_opengl_init(p);
        if (ok) {
            AVFrame* frame = MakeFrame(shot.layout, width, height, 3);
            // Damage is cleared first so WaitDamage returns only on damage from this frame.
            HostWindow(0)->ResetDamage();
            ok = qiro_opengl_display(p, frame, nullptr, width, height) == 0 &&
                 HostWindow(0)->WaitDamage(30000);
            av_frame_free(&frame);
        }
        const std::string path = folder + "/" + shot.name + ".png";
        ok = ok && WritePng(path, HostWindow(0)->Capture(), width, height);
        printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
        failures += ok ? 0 : 1;
        // Teardown runs whether or not the shot succeeded, in the reverse order of setup.
        qiro_opengl_uninit(p);
        p->unref();
        delete HostWindow(0);
        HostWindow(0) = nullptr;
    }
    return failures == 0 ? 0 : 1;
}
