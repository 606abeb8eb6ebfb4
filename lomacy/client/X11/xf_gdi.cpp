#include "xf_gdi.h"

#include <X11/Xlib.h>
#include <winpr/wlog.h>

#include "xf_client.h"

#define TAG "com.freerdp.client.x11"

namespace {

struct Rop3 {
    UINT32 code;
    int function;
};

const Rop3 kRop3[] = {
    {0x00000042, GXclear},         // BLACKNESS
    {0x000500A9, GXnor},           // DPon
    {0x000A0329, GXandInverted},   // DPna
    {0x000F0001, GXcopyInverted},  // Pn
    {0x001100A6, GXnor},           // NOTSRCERASE
    {0x00220326, GXandInverted},   // DSna
    {0x00330008, GXcopyInverted},  // NOTSRCCOPY
    {0x00440328, GXandReverse},    // SRCERASE
    {0x00500325, GXandReverse},    // PDna
    {0x00550009, GXinvert},        // DSTINVERT
    {0x005A0049, GXxor},           // PATINVERT
    {0x005F00E9, GXnand},          // DPan
    {0x00660046, GXxor},           // SRCINVERT
    {0x007700E6, GXnand},          // DSan
    {0x008800C6, GXand},           // SRCAND
    {0x00990066, GXequiv},         // DSxn
    {0x00A000C9, GXand},           // DPa
    {0x00A50065, GXequiv},         // PDxn
    {0x00AA0029, GXnoop},          // D
    {0x00AF0229, GXorInverted},    // DPno
    {0x00B8074A, GXand},           // PSDPxax
    {0x00BB0226, GXorInverted},    // MERGEPAINT
    {0x00CC0020, GXcopy},          // SRCCOPY
    {0x00DD0228, GXorReverse},     // SDno
    {0x00EE0086, GXor},            // SRCPAINT
    {0x00F00021, GXcopy},          // PATCOPY
    {0x00F50225, GXorReverse},     // PDno
    {0x00FA0089, GXor},            // DPo
    {0x00FF0062, GXset},           // WHITENESS
};

const BYTE kRop2[17] = {
    0,     GXclear, GXnor,  GXandInverted, GXcopyInverted, GXandReverse, GXinvert, GXxor, GXnand,
    GXand, GXequiv, GXnoop, GXorInverted,  GXcopy,         GXorReverse,  GXor,     GXset};

const BYTE kHatch[6][8] = {
    {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},  // horizontal
    {0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7},  // vertical
    {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F},  // forward diagonal
    {0x7F, 0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD, 0xFE},  // backward diagonal
    {0xF7, 0xF7, 0xF7, 0x00, 0xF7, 0xF7, 0xF7, 0xF7},  // cross
    {0x7E, 0xBD, 0xDB, 0xE7, 0xE7, 0xDB, 0xBD, 0x7E},  // diagonal cross
};

}  // namespace

bool xf_rop3_function(UINT32 rop3, int* function) {
    for (const Rop3& r : kRop3) {
        if (r.code == rop3) {
            *function = r.function;
            return true;
        }
    }
    *function = GXclear;
    return false;
}

bool xf_rop2_function(int rop2, int* function) {
    if (rop2 < 1 || rop2 > 16) {
        return false;
    }
    *function = kRop2[rop2];
    return true;
}

bool xf_set_rop3(xf_context* xfc, UINT32 rop3) {
    int function = GXclear;
    const bool supported = xf_rop3_function(rop3, &function);
    if (!supported) {
        WLog_ERR(TAG, "Unsupported ROP3: 0x%08" PRIX32, rop3);
    }
    XSetFunction(xfc->display, xfc->gc, function);
    return supported;
}

bool xf_set_rop2(xf_context* xfc, int rop2) {
    int function = GXcopy;
    if (!xf_rop2_function(rop2, &function)) {
        WLog_ERR(TAG, "Unsupported ROP2: %d", rop2);
        return true;
    }
    XSetFunction(xfc->display, xfc->gc, function);
    return true;
}

const BYTE* xf_hatch_pattern(UINT32 hatch) {
    return hatch < 6 ? kHatch[hatch] : nullptr;
}
