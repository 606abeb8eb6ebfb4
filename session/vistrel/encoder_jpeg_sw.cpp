// JPEG pictures made from YUYV frames with the host's libjpeg-turbo, whose
// functions are looked up in the process (the host loads it before it makes
// a camera device).
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// jerror.h needs jpeglib.h before it.
#include <jerror.h>

#include "Morvane/HostSymbols.h"
#include "camera_log.h"
#include "uvc_encoder.h"

namespace {

// Pointers to the libjpeg functions as the host process provides them. complete is the flag that
// all eleven binding calls in jpeg_functions share, copied in after they have all run;
// jpeg_sw_encoder_init makes no encoder while it is false.
struct JpegFunctions {
    decltype(&jpeg_std_error) std_error = nullptr;
    decltype(&jpeg_CreateCompress) create_compress = nullptr;
    decltype(&jpeg_mem_dest) mem_dest = nullptr;
    decltype(&jpeg_set_defaults) set_defaults = nullptr;
    decltype(&jpeg_set_quality) set_quality = nullptr;
    decltype(&jpeg_start_compress) start_compress = nullptr;
    decltype(&jpeg_write_scanlines) write_scanlines = nullptr;
    decltype(&jpeg_write_raw_data) write_raw_data = nullptr;
    decltype(&jpeg_finish_compress) finish_compress = nullptr;
    decltype(&jpeg_abort_compress) abort_compress = nullptr;
    decltype(&jpeg_destroy_compress) destroy_compress = nullptr;
    bool complete = false;
};

// The table is bound once per process under std::call_once: concurrent first callers wait for that
// single binding, and every later call returns the same table without looking up again, so a
// library loaded after the first call is not picked up.
const JpegFunctions& jpeg_functions() {
    static JpegFunctions functions;
    static std::once_flag once;
    std::call_once(once, [] {
        // A local flag, so functions.complete only takes its value once every binding has been
        // tried.
        bool complete = true;
        morvane::BindHostSymbol(functions.std_error, "jpeg_std_error", complete);
        morvane::BindHostSymbol(functions.create_compress, "jpeg_CreateCompress", complete);
        morvane::BindHostSymbol(functions.mem_dest, "jpeg_mem_dest", complete);
        morvane::BindHostSymbol(functions.set_defaults, "jpeg_set_defaults", complete);
        morvane::BindHostSymbol(functions.set_quality, "jpeg_set_quality", complete);
        morvane::BindHostSymbol(functions.start_compress, "jpeg_start_compress", complete);
        morvane::BindHostSymbol(functions.write_scanlines, "jpeg_write_scanlines", complete);
        morvane::BindHostSymbol(functions.write_raw_data, "jpeg_write_raw_data", complete);
        morvane::BindHostSymbol(functions.finish_compress, "jpeg_finish_compress", complete);
        morvane::BindHostSymbol(functions.abort_compress, "jpeg_abort_compress", complete);
        morvane::BindHostSymbol(functions.destroy_compress, "jpeg_destroy_compress", complete);
        functions.complete = complete;
    });
    return functions;
}

// The last libjpeg message of any encoder, for the log lines only.
char g_jpeg_error_text[200] = "No error";

// base is the first member, so the uvc_base_encoder pointer handed out by init can be cast back to
// the whole encoder in encode and deinit. The encoder comes from calloc, so made starts false and
// every buffer pointer starts null.
struct jpeg_sw_encoder {
    uvc_base_encoder base;
    int quality;
    // In binarization a luma strictly above this becomes 255 and any other becomes 0.
    int threshold;
    jpeg_compress_struct cinfo;
    // manager comes first, so cinfo->err, which points at it, can be cast to this whole struct in
    // jpeg_error_exit to reach back.
    struct {
        jpeg_error_mgr manager;
        jmp_buf back;
    } error;
    // Set only after create_compress has returned, so deinit destroys cinfo only when it was
    // really made.
    bool made;
    // A fixed buffer of out_size bytes that libjpeg writes the picture into; it is never grown.
    uint8_t* out;
    size_t out_size;
    // One row of grey samples for write_scanlines, width*3+3 bytes long.
    uint8_t* row;
    // Colour pictures go in as planes: 16 luma rows and 8 rows of each chroma
    // (4:2:0, as libjpeg's defaults make a YCbCr picture), padded to whole
    // blocks.
    uint8_t* planes;
    // The width rounded up to a multiple of 16, e.g. 100 becomes 112; each chroma row uses half of
    // it, 56.
    uint32_t luma_stride;
};

// One band of 4:2:0 blocks: each write_raw_data call takes 16 luma rows and 8 rows of each chroma
// plane.
constexpr int kLumaRows = 16;

// Sends the formatted message into the shared text buffer instead of libjpeg's default output, so
// the error log lines can show it.
void jpeg_output_message(j_common_ptr cinfo) {
    (*cinfo->err->format_message)(cinfo, g_jpeg_error_text);
}

// Records the message, then jumps back to the setjmp last armed in init or encode; control never
// returns to libjpeg.
[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    // This cast works because manager is the first member of error and cinfo->err points at it.
    auto* error = reinterpret_cast<decltype(jpeg_sw_encoder::error)*>(cinfo->err);
    longjmp(error->back, 1);
}

// The memory destination must not grow: a picture larger than the output
// buffer is an error of the frame.
boolean jpeg_buffer_full(j_compress_ptr cinfo) {
    // The code is what the error line in jpeg_sw_encode prints, marking the frame as too large for
    // the buffer.
    cinfo->err->msg_code = JERR_BUFFER_SIZE;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    // Never reached, since error_exit jumps away; it is there only to satisfy the hook's
    // signature.
    return FALSE;
}

// Turns one YUYV row into the samples that the grey path writes with write_scanlines; in YUYV,
// byte 2*x is the luma of pixel x.
void convert_row(const jpeg_sw_encoder* e, const uint8_t* in, uint8_t* row) {
    const uint32_t width = e->base.width;
    const uint32_t pairs = width / 2;
    switch (e->base.compress_format) {
        case UVC_COMPRESS_GRAY:
            for (uint32_t x = 0; x < width; ++x) {
                row[x] = in[2 * x];
            }
            break;
        case UVC_COMPRESS_BINARIZATION:
            for (uint32_t x = 0; x < width; ++x) {
                // The comparison is strict: with a threshold of 128, a luma of 129 gives 255 and a
                // luma of 128 gives 0.
                row[x] = in[2 * x] > e->threshold ? 255 : 0;
            }
            break;
        default:
            for (uint32_t p = 0; p < pairs; ++p) {
                const uint8_t* q = in + 4 * p;
                uint8_t* o = row + 6 * p;
                o[0] = q[0];
                o[1] = q[1];
                o[2] = q[3];
                o[3] = q[2];
                o[4] = q[1];
                o[5] = q[3];
            }
            if ((width & 1) != 0) {
                // A last pixel without a partner keeps the chroma of the pair before it.
                const uint8_t* q = in + 4 * pairs;
                uint8_t* o = row + 6 * pairs;
                o[0] = q[0];
                o[1] = pairs > 0 ? in[4 * pairs - 3] : 128;
                o[2] = pairs > 0 ? in[4 * pairs - 1] : 128;
            }
            break;
    }
}

// The luma of a YUYV row: every other byte. Sixteen pixels at a time where
// the processor has SSE2: a frame's worth of single bytes costs about as much
// as libjpeg's own work on it.
void luma_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
    uint32_t x = 0;
#if defined(__SSE2__)
    // Masking the low byte of each 16-bit lane keeps Y and drops U or V, so the pack that follows
    // never saturates.
    const __m128i low = _mm_set1_epi16(0x00ff);
    // Sixteen pixels take 32 input bytes, loaded as two 16-byte halves.
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    }
#endif
    // The remaining pixels one at a time; for a width of 100, SSE2 handles 96 and this loop
    // handles the last 4.
    for (; x < width; ++x) {
        dst[x] = src[2 * x];
    }
}

// U and V of `pairs` pixel pairs, the two YUYV rows a and b averaged with
// rounding up, eight pairs at a time where the processor has SSE2.
void chroma_rows(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, uint32_t pairs) {
    uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00ff);
    const __m128i zero = _mm_setzero_si128();
    // Eight pairs are 32 bytes of each row; averaging the whole words first also averages the Y
    // bytes, which the next steps throw away.
    for (; x + 8 <= pairs; x += 8) {
        const uint8_t* pa = a + 4 * x;
        const uint8_t* pb = b + 4 * x;
        // (a + b + 1) >> 1 per byte, as the plain loop rounds.
        const __m128i m0 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb)));
        const __m128i m1 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 16)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 16)));
        // The odd bytes: U0 V0 U1 V1 ... U7 V7.
        const __m128i uv = _mm_packus_epi16(_mm_srli_epi16(m0, 8), _mm_srli_epi16(m1, 8));
        // The low byte of each lane of uv is U; packing against zero gives 8 bytes, and storel
        // writes exactly those 8.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x),
                         _mm_packus_epi16(_mm_and_si128(uv, low), zero));
        // The high byte of each lane is V, written the same way.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x),
                         _mm_packus_epi16(_mm_srli_epi16(uv, 8), zero));
    }
#endif
    for (; x < pairs; ++x) {
        u[x] = static_cast<uint8_t>((a[4 * x + 1] + b[4 * x + 1] + 1) >> 1);
        v[x] = static_cast<uint8_t>((a[4 * x + 3] + b[4 * x + 3] + 1) >> 1);
    }
}

// One band of 16 picture rows as planes: luma as it stands, chroma of two
// rows averaged (the camera's chroma is already halved across). Rows and
// columns past the picture repeat its last ones.
void fill_band(const jpeg_sw_encoder* e, const uint8_t* in, uint32_t top, JSAMPROW* luma,
               JSAMPROW* cb, JSAMPROW* cr) {
    const uint32_t width = e->base.width;
    const uint32_t height = e->base.height;
    const size_t stride = static_cast<size_t>(width) * 2;
    const uint32_t chroma_width = (width + 1) / 2;
    const uint32_t chroma_stride = e->luma_stride / 2;
    for (int r = 0; r < kLumaRows; ++r) {
        // Rows past the bottom are clamped to the last one: with a height of 100, the band at 96
        // reads rows 96 to 99, and rows 100 to 111 repeat row 99.
        const uint8_t* src = in + stride * std::min(top + static_cast<uint32_t>(r), height - 1);
        uint8_t* dst = luma[r];
        luma_row(src, dst, width);
        // For a width of 100 with a stride of 112, this fills the last 12 bytes with a copy of
        // pixel 99.
        memset(dst + width, dst[width - 1], e->luma_stride - width);
    }
    for (int r = 0; r < kLumaRows / 2; ++r) {
        // Chroma row r averages picture rows 2r and 2r+1 of the band, which halves the chroma
        // vertically for 4:2:0.
        const uint8_t* a = in + stride * std::min(top + 2u * r, height - 1);
        const uint8_t* b = in + stride * std::min(top + 2u * r + 1, height - 1);
        uint8_t* u = cb[r];
        uint8_t* v = cr[r];
        chroma_rows(a, b, u, v, width / 2);
        if ((width & 1) != 0) {
            // A last pixel without a partner keeps the V of the pair before it.
            const uint32_t x = width / 2;
            u[x] = static_cast<uint8_t>((a[4 * x + 1] + b[4 * x + 1] + 1) >> 1);
            v[x] = x > 0 ? v[x - 1] : 128;
        }
        // chroma_width is (width+1)/2; with a width of 100 that is 50 in a row of 56, so 6 bytes
        // repeat the last sample.
        memset(u + chroma_width, u[chroma_width - 1], chroma_stride - chroma_width);
        memset(v + chroma_width, v[chroma_width - 1], chroma_stride - chroma_width);
    }
}

int jpeg_sw_encode(uvc_base_encoder* base, const uint8_t* in, size_t length, const uint8_t** out) {
    auto* e = reinterpret_cast<jpeg_sw_encoder*>(base);
    if (e == nullptr || in == nullptr || out == nullptr) {
        return -1;
    }
    // YUYV takes 2 bytes per pixel, so 640x480 needs 614400 bytes; shorter input is refused before
    // libjpeg is touched.
    const size_t need = static_cast<size_t>(e->base.width) * e->base.height * 2;
    if (length < need) {
        CAM_DEBUG("jpeg_sw_encode len:%d is not enough", static_cast<int>(length));
        return -1;
    }
    const JpegFunctions& jpeg = jpeg_functions();
    jpeg_compress_struct* cinfo = &e->cinfo;
    // Volatile: read again after a jump back from libjpeg.
    volatile int started = 0;
    // Armed before any libjpeg call for this frame, so any error from mem_dest to finish_compress
    // comes back here with a return of -1.
    if (setjmp(e->error.back) != 0) {
        CAM_ERROR("encode error code:%d, error:%s.", cinfo->err->msg_code, g_jpeg_error_text);
        // Only a compression that was started is aborted; that returns cinfo to idle for the next
        // frame without destroying it.
        if (started) {
            jpeg.abort_compress(cinfo);
        }
        return -1;
    }
    cinfo->image_width = e->base.width;
    cinfo->image_height = e->base.height;
    cinfo->input_gamma = 1.0;
    // Grey and binarization pictures have a single component; every other format goes in as
    // three-component YCbCr.
    if (e->base.compress_format == UVC_COMPRESS_GRAY ||
        e->base.compress_format == UVC_COMPRESS_BINARIZATION) {
        cinfo->input_components = 1;
        cinfo->in_color_space = JCS_GRAYSCALE;
    } else {
        cinfo->input_components = 3;
        cinfo->in_color_space = JCS_YCbCr;
    }
    // mem_dest takes these addresses; because the buffer is non-null and the size nonzero, it
    // writes into e->out, and after finish_compress size holds the number of bytes written.
    unsigned char* buffer = e->out;
    unsigned long size = e->out_size;
    jpeg.mem_dest(cinfo, &buffer, &size);
    // Replaces the hook that grows the memory destination, so a picture that does not fit makes
    // the frame fail instead.
    cinfo->dest->empty_output_buffer = jpeg_buffer_full;
    // in_color_space and input_components must be set before set_defaults, which picks the JPEG
    // colour space and the sampling from them.
    jpeg.set_defaults(cinfo);
    jpeg.set_quality(cinfo, e->quality, TRUE);
    const bool colour = cinfo->input_components == 3;
    // In raw mode the planes are fed as they are, skipping libjpeg's own colour conversion and
    // downsampling; this relies on the 2x2 luma sampling that the defaults give for YCbCr.
    cinfo->raw_data_in = colour ? TRUE : FALSE;
    // Set before start_compress, so an error inside that call is aborted as well.
    started = 1;
    jpeg.start_compress(cinfo, TRUE);
    if (colour) {
        JSAMPROW luma[kLumaRows];
        JSAMPROW cb[kLumaRows / 2];
        JSAMPROW cr[kLumaRows / 2];
        // One chroma plane is half a stride by 8 rows; with a stride of 112 that is 448 bytes, and
        // Cr comes directly after Cb.
        const size_t chroma_plane = static_cast<size_t>(e->luma_stride / 2) * (kLumaRows / 2);
        for (int r = 0; r < kLumaRows; ++r) {
            luma[r] = e->planes + static_cast<size_t>(e->luma_stride) * r;
        }
        uint8_t* chroma = e->planes + static_cast<size_t>(e->luma_stride) * kLumaRows;
        for (int r = 0; r < kLumaRows / 2; ++r) {
            cb[r] = chroma + static_cast<size_t>(e->luma_stride / 2) * r;
            cr[r] = chroma + chroma_plane + static_cast<size_t>(e->luma_stride / 2) * r;
        }
        JSAMPARRAY planes[3] = {luma, cb, cr};
        // Each write_raw_data call consumes 16 rows and advances next_scanline by 16; fill_band
        // pads the last band past the height.
        while (cinfo->next_scanline < cinfo->image_height) {
            fill_band(e, in, cinfo->next_scanline, luma, cb, cr);
            jpeg.write_raw_data(cinfo, planes, kLumaRows);
        }
    } else {
        const size_t stride = static_cast<size_t>(e->base.width) * 2;
        JSAMPROW rows[1] = {e->row};
        // The grey path converts and writes one row per call.
        while (cinfo->next_scanline < cinfo->image_height) {
            convert_row(e, in + stride * cinfo->next_scanline, e->row);
            jpeg.write_scanlines(cinfo, rows, 1);
        }
    }
    jpeg.finish_compress(cinfo);
    // The picture is accepted only if it stayed in e->out and its size fits the int that is
    // returned.
    if (buffer != e->out || size > INT_MAX) {
        return -1;
    }
    *out = e->out;
    // *out points into the encoder's own buffer, which the next encode on the same encoder
    // overwrites.
    return static_cast<int>(size);
}

void jpeg_sw_free(uvc_base_encoder* base) {
    jpeg_sw_encoder_deinit(base);
}

}  // namespace

uvc_base_encoder* jpeg_sw_encoder_init(uint32_t format, uint32_t width, uint32_t height,
                                       int quality, int threshold) {
    const JpegFunctions& jpeg = jpeg_functions();
    if (!jpeg.complete) {
        CAM_ERROR("jpeg compress init failed, err code:%d, err msg:%s.", -1,
                  "libjpeg is not loaded in this process");
        return nullptr;
    }
    // Any format other than grey or binarization is encoded as colour JPEG.
    const uint32_t form = format == UVC_COMPRESS_GRAY || format == UVC_COMPRESS_BINARIZATION
                              ? format
                              : static_cast<uint32_t>(UVC_COMPRESS_JPEG);
    // calloc leaves every pointer null and made false, so each failure path below can call deinit,
    // which frees only what has been set.
    auto* e = static_cast<jpeg_sw_encoder*>(calloc(1, sizeof(jpeg_sw_encoder)));
    if (e == nullptr) {
        CAM_ERROR("jpeg_sw_encoder_init malloc failed");
        return nullptr;
    }
    e->row = static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * 3 + 3));
    if (e->row == nullptr) {
        CAM_ERROR("jpeg_sw_encoder_init row malloc failed");
        jpeg_sw_encoder_deinit(&e->base);
        return nullptr;
    }
    e->luma_stride = (width + 15) & ~15u;
    // 16 luma rows plus the two chroma planes, which together take 8 stride-lengths, fit in the 32
    // stride-lengths allocated here.
    e->planes = static_cast<uint8_t*>(malloc(static_cast<size_t>(e->luma_stride) * kLumaRows * 2));
    if (e->planes == nullptr) {
        CAM_ERROR("jpeg_sw_encoder_init row malloc failed");
        jpeg_sw_encoder_deinit(&e->base);
        return nullptr;
    }
    // The output buffer has the same size as one input frame, 2 bytes per pixel.
    e->out_size = static_cast<size_t>(width) * height * 2;
    e->out = static_cast<uint8_t*>(malloc(e->out_size));
    if (e->out == nullptr) {
        CAM_ERROR("jpeg_sw_encoder_init out malloc failed");
        jpeg_sw_encoder_deinit(&e->base);
        return nullptr;
    }
    e->base = {form, width, height, jpeg_sw_encode, jpeg_sw_free};
    // std_error fills manager with libjpeg's defaults; two of its hooks are then replaced.
    e->cinfo.err = jpeg.std_error(&e->error.manager);
    e->error.manager.error_exit = jpeg_error_exit;
    e->error.manager.output_message = jpeg_output_message;
    // Catches a failure inside create_compress; made is still false at that point, so deinit does
    // not destroy the half-made cinfo.
    if (setjmp(e->error.back) != 0) {
        CAM_ERROR("jpeg compress init failed, err code:%d, err msg:%s.", e->error.manager.msg_code,
                  g_jpeg_error_text);
        jpeg_sw_encoder_deinit(&e->base);
        return nullptr;
    }
    // The version of the installed header: Debian's libjpeg-turbo speaks 6.2.
    jpeg.create_compress(&e->cinfo, JPEG_LIB_VERSION, sizeof(e->cinfo));
    e->made = true;
    e->quality = quality;
    e->threshold = threshold;
    CAM_INFO(
        "jpeg_sw_encoder_init success, encoder:%p fmt:%d width:%d height:%d quanlity:%d "
        "binarization:%d.",
        static_cast<void*>(e), static_cast<int>(e->base.compress_format),
        static_cast<int>(e->base.width), static_cast<int>(e->base.height), e->quality,
        e->threshold);
    return &e->base;
}

void jpeg_sw_encoder_deinit(uvc_base_encoder* base) {
    auto* e = reinterpret_cast<jpeg_sw_encoder*>(base);
    if (e == nullptr) {
        return;
    }
    // destroy_compress runs only after create_compress has succeeded.
    if (e->made) {
        CAM_DEBUG("jpeg_sw_encoder_deinit cinfo.");
        jpeg_functions().destroy_compress(&e->cinfo);
    }
    free(e->row);
    free(e->planes);
    free(e->out);
    free(e);
    CAM_INFO("jpeg_sw_encoder_deinit success.");
}
