/*
 * Decodes a JPEG tile into a region of a BGRX frame using libjpeg functions looked up in the host
 * process at first use, and writes a frame out as a binary PPM. jpeg_functions binds the nine
 * entry points once and records whether all were found. jpeg_decode_tile checks its arguments and
 * installs an error manager whose exit logs and longjmps. It then calls decode, which sets the
 * jump target before draw_rows creates, reads and destroys the decompressor, so any libjpeg error
 * ends in decode returning -1.
 */
#include "plz/common/jpeg_tile.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <mutex>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "Morvane/HostSymbols.h"
#include "plz/common/mix264_log.h"

namespace {

// Each pointer takes its type from the libjpeg declaration, so the bound symbols keep the
// library's signatures; complete records whether every lookup found its symbol.
struct JpegFunctions {
    decltype(&jpeg_std_error) std_error = nullptr;
    decltype(&jpeg_CreateDecompress) create_decompress = nullptr;
    decltype(&jpeg_mem_src) mem_src = nullptr;
    decltype(&jpeg_read_header) read_header = nullptr;
    decltype(&jpeg_start_decompress) start_decompress = nullptr;
    decltype(&jpeg_read_scanlines) read_scanlines = nullptr;
    decltype(&jpeg_finish_decompress) finish_decompress = nullptr;
    decltype(&jpeg_abort_decompress) abort_decompress = nullptr;
    decltype(&jpeg_destroy_decompress) destroy_decompress = nullptr;
    bool complete = false;
};

const JpegFunctions& jpeg_functions() {
    static JpegFunctions functions;
    static std::once_flag once;
    // call_once runs the lookup a single time per process, even with concurrent first callers, and
    // a failed lookup stays failed for later calls.
    std::call_once(once, [] {
        bool complete = true;
        morvane::BindHostSymbol(functions.std_error, "jpeg_std_error", complete);
        morvane::BindHostSymbol(functions.create_decompress, "jpeg_CreateDecompress", complete);
        morvane::BindHostSymbol(functions.mem_src, "jpeg_mem_src", complete);
        morvane::BindHostSymbol(functions.read_header, "jpeg_read_header", complete);
        morvane::BindHostSymbol(functions.start_decompress, "jpeg_start_decompress", complete);
        morvane::BindHostSymbol(functions.read_scanlines, "jpeg_read_scanlines", complete);
        morvane::BindHostSymbol(functions.finish_decompress, "jpeg_finish_decompress", complete);
        morvane::BindHostSymbol(functions.abort_decompress, "jpeg_abort_decompress", complete);
        morvane::BindHostSymbol(functions.destroy_decompress, "jpeg_destroy_decompress", complete);
        functions.complete = complete;
        if (!complete) {
            MIX264_LOG(5, "jpeg_tile", "jpeg_decode_tile",
                       "[jpeg] libjpeg is not loaded in this process, tiles cannot be drawn");
        }
    });
    return functions;
}

// A corrupt tile must not end the host: the error exit jumps back to the
// decoder, which drops the tile.
struct TileError {
    // manager must stay the first member: libjpeg hands back cinfo->err, a pointer to the manager,
    // and tile_error_exit casts it back to the enclosing TileError.
    jpeg_error_mgr manager;
    jmp_buf back;
};

// Replaces libjpeg's default exit, which ends the process; it logs the formatted message and then
// longjmps to decode's setjmp with 1.
[[noreturn]] void tile_error_exit(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<TileError*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    MIX264_LOG(5, "jpeg_tile", "jpeg_decode_tile", "[jpeg] tile refused: %s", text);
    longjmp(error->back, 1);
}

void tile_output_message(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    MIX264_LOG(4, "jpeg_tile", "jpeg_decode_tile", "[jpeg] %s", text);
}

int draw_rows(const JpegFunctions& jpeg, jpeg_decompress_struct* cinfo, const uint8_t* data,
              size_t length, uint8_t* destination, size_t capacity, int stride, int width,
              int height);

// The error exit jumps back here; the work happens in draw_rows, whose
// frame the jump discards, so nothing here changes after setjmp.
int decode(const JpegFunctions& jpeg, jpeg_decompress_struct* cinfo, TileError* error,
           const uint8_t* data, size_t length, uint8_t* destination, size_t capacity, int stride,
           int width, int height) {
    // setjmp returns nonzero after a jump, and draw_rows never reached its own cleanup, so the
    // decompressor is destroyed here.
    if (setjmp(error->back) != 0) {
        jpeg.destroy_decompress(cinfo);
        return -1;
    }
    return draw_rows(jpeg, cinfo, data, length, destination, capacity, stride, width, height);
}

int draw_rows(const JpegFunctions& jpeg, jpeg_decompress_struct* cinfo, const uint8_t* data,
              size_t length, uint8_t* destination, size_t capacity, int stride, int width,
              int height) {
    jpeg.create_decompress(cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    jpeg.mem_src(cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(length));
    jpeg.read_header(cinfo, TRUE);
    // The colour space can only be set between read_header and start_decompress; this
    // libjpeg-turbo extension gives 4 bytes per pixel, matching the width * 4 row size.
    cinfo->out_color_space = JCS_EXT_BGRX;
    jpeg.start_decompress(cinfo);
    if (static_cast<int64_t>(cinfo->output_height) < height ||
        static_cast<int64_t>(cinfo->output_width) < width || stride < width) {
        jpeg.abort_decompress(cinfo);
        jpeg.destroy_decompress(cinfo);
        return -1;
    }
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    const size_t step = static_cast<size_t>(stride) * 4;
    JSAMPARRAY buffer = nullptr;
    // A tile exactly as wide as the region decodes straight into destination; a wider one goes
    // through a one-row image-pool buffer. For a 64-pixel tile in a 48-wide region, each 256-byte
    // row is decoded and its first 192 bytes are copied.
    if (static_cast<int64_t>(cinfo->output_width) != width) {
        buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                             cinfo->output_width * 4, 1);
    }
    size_t offset = 0;
    int rows = 0;
    // Capacity shrinks by one stride per row and saturates at 0. With stride 100, width 64 and
    // capacity 1000: step 400, row 0 leaves 600, row 1 leaves 200, and 200 < 256 stops after 2
    // rows.
    while (rows < height && row_bytes <= capacity) {
        JSAMPROW target = buffer != nullptr ? buffer[0] : destination + offset;
        if (jpeg.read_scanlines(cinfo, &target, 1) != 1) {
            break;
        }
        if (buffer != nullptr) {
            std::copy(buffer[0], buffer[0] + row_bytes, destination + offset);
        }
        ++rows;
        offset += step;
        capacity = capacity > step ? capacity - step : 0;
    }
    // A tile higher than its region, or cut short by the capacity, still
    // has rows left: the decompression is abandoned instead of finished.
    if (cinfo->output_scanline < cinfo->output_height) {
        jpeg.abort_decompress(cinfo);
    } else {
        jpeg.finish_decompress(cinfo);
    }
    jpeg.destroy_decompress(cinfo);
    // A tile cut short still succeeds if at least one row was drawn.
    return rows > 0 ? 0 : -1;
}

}  // namespace

namespace plumet {
bool jpeg_available() {
    return jpeg_functions().complete;
}
}  // namespace plumet

int jpeg_decode_tile(const uint8_t* data, size_t length, uint8_t* destination, size_t capacity,
                     int stride, int width, int height) {
    if (data == nullptr || destination == nullptr || length == 0 || capacity == 0 || width < 1 ||
        height < 1) {
        return -1;
    }
    const JpegFunctions& jpeg = jpeg_functions();
    if (!jpeg.complete) {
        return -1;
    }
    jpeg_decompress_struct cinfo{};
    TileError error{};
    // The error manager must be installed before draw_rows calls create_decompress, so that errors
    // raised during creation already jump back.
    cinfo.err = jpeg.std_error(&error.manager);
    error.manager.error_exit = tile_error_exit;
    error.manager.output_message = tile_output_message;
    return decode(jpeg, &cinfo, &error, data, length, destination, capacity, stride, width, height);
}

int dump_ppm(const char* path, const uint8_t* pixels, int width, int height, int stride) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return -1;
    }
    // Rows are stride * 4 bytes apart, but only the first width pixels of each row are written;
    // the result is fclose's, 0 on success.
    std::fprintf(file, "P6 %d %d 255 ", width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + static_cast<size_t>(y) * stride * 4;
        for (int x = 0; x < width; ++x) {
            std::fwrite(row + static_cast<size_t>(x) * 4, 1, 3, file);
        }
    }
    return std::fclose(file);
}
