// Uncompressed surface bits from the server, decoded into a small frame
// buffer: whatever the destination, size and data length say, nothing is
// written outside the frame and what is reported drawn lies inside it.
// Input: destination left and top, width and height (little-endian 16 bits
// each), bits per pixel, a codec byte (0 uncompressed, anything else a codec
// lomacy does not know), then the bitmap data.
#include <freerdp/codec/color.h>
#include <freerdp/codec/region.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/settings.h>
#include <winpr/crt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "LomacyFuzzSupport.h"
#include "xf_client.h"
#include "xf_gdi.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

UINT16 Le16(const uint8_t* p) {
    return static_cast<UINT16>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        lomacyfuzz::QuietLog();  // refusals are expected here
        return true;
    }();
    (void)quiet;
    if (size < 10) {
        return 0;
    }
    // The frame buffer with a guard row on each side, to see stray writes.
    const size_t stride = kWidth * 4;
    std::vector<BYTE> frame(stride * (kHeight + 2), 0xA5);
    rdpGdi gdi{};
    gdi.width = kWidth;
    gdi.height = kHeight;
    gdi.stride = static_cast<UINT32>(stride);
    gdi.dstFormat = PIXEL_FORMAT_BGRX32;
    gdi.primary_buffer = frame.data() + stride;
    auto* xfc = static_cast<xf_context*>(calloc(1, sizeof(xf_context)));
    rdpContext* context = &xfc->common.context;
    context->gdi = &gdi;

    std::vector<BYTE> bits(data + 10, data + size);
    SURFACE_BITS_COMMAND cmd{};
    cmd.destLeft = Le16(data);
    cmd.destTop = Le16(data + 2);
    cmd.bmp.width = Le16(data + 4);
    cmd.bmp.height = Le16(data + 6);
    cmd.bmp.bpp = data[8];
    cmd.bmp.codecID =
        data[9] == 0 ? static_cast<UINT16>(RDP_CODEC_ID_NONE) : static_cast<UINT16>(data[9] + 3);
    cmd.bmp.bitmapDataLength = static_cast<UINT32>(bits.size());
    cmd.bmp.bitmapData = bits.data();
    cmd.destRight = cmd.destLeft + cmd.bmp.width;
    cmd.destBottom = cmd.destTop + cmd.bmp.height;

    REGION16 region;
    region16_init(&region);
    if (xf_decode_surface_bits(context, &cmd, &region)) {
        const RECTANGLE_16* extents = region16_extents(&region);
        fuzzsupport::Check(region16_is_empty(&region) ||
                           (extents->right <= kWidth && extents->bottom <= kHeight));
    }
    region16_uninit(&region);
    for (size_t i = 0; i < stride; i++) {
        fuzzsupport::Check(frame[i] == 0xA5);
        fuzzsupport::Check(frame[stride * (kHeight + 1) + i] == 0xA5);
    }
    free(xfc);
    return 0;
}
