// The raster operations of the drawing orders: the 29 three-operand codes
// the client draws and their X functions, the sixteen pen operations, and
// the hatch patterns.
#include <freerdp/gdi/gdi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

// After gtest, whose names Xlib's macros would replace.
#include <X11/Xlib.h>

#include "xf_gdi.h"

namespace {

TEST(RasterOps, ThreeOperandCodesAsTheOrdersCarryThem) {
    const std::map<UINT32, int> expected = {
        {0x00000042, GXclear},        {0x000500A9, GXnor},        {0x000A0329, GXandInverted},
        {0x000F0001, GXcopyInverted}, {0x001100A6, GXnor},        {0x00220326, GXandInverted},
        {0x00330008, GXcopyInverted}, {0x00440328, GXandReverse}, {0x00500325, GXandReverse},
        {0x00550009, GXinvert},       {0x005A0049, GXxor},        {0x005F00E9, GXnand},
        {0x00660046, GXxor},          {0x007700E6, GXnand},       {0x008800C6, GXand},
        {0x00990066, GXequiv},        {0x00A000C9, GXand},        {0x00A50065, GXequiv},
        {0x00AA0029, GXnoop},         {0x00AF0229, GXorInverted}, {0x00B8074A, GXand},
        {0x00BB0226, GXorInverted},   {0x00CC0020, GXcopy},       {0x00DD0228, GXorReverse},
        {0x00EE0086, GXor},           {0x00F00021, GXcopy},       {0x00F50225, GXorReverse},
        {0x00FA0089, GXor},           {0x00FF0062, GXset},
    };
    // Every one-byte index an order may carry, turned into its code as the
    // handlers do: exactly the 29 codes above are drawn.
    size_t supported = 0;
    for (int index = 0; index < 256; index++) {
        const UINT32 code = gdi_rop3_code(static_cast<BYTE>(index));
        int function = -1;
        const bool ok = xf_rop3_function(code, &function);
        auto it = expected.find(code);
        ASSERT_EQ(ok, it != expected.end()) << std::hex << code;
        if (ok) {
            EXPECT_EQ(function, it->second) << std::hex << code;
            supported++;
        } else {
            EXPECT_EQ(function, GXclear) << std::hex << code;
        }
    }
    EXPECT_EQ(supported, expected.size());
    int function = -1;
    EXPECT_FALSE(xf_rop3_function(0x12345678, &function));
    EXPECT_EQ(function, GXclear);
}

TEST(RasterOps, PenOperations) {
    const int expected[17] = {-1,           GXclear,  GXnor,        GXandInverted, GXcopyInverted,
                              GXandReverse, GXinvert, GXxor,        GXnand,        GXand,
                              GXequiv,      GXnoop,   GXorInverted, GXcopy,        GXorReverse,
                              GXor,         GXset};
    for (int rop2 = 1; rop2 <= 16; rop2++) {
        int function = -1;
        EXPECT_TRUE(xf_rop2_function(rop2, &function)) << rop2;
        EXPECT_EQ(function, expected[rop2]) << rop2;
    }
    for (int rop2 : {0, 17, -1, 255}) {
        int function = 99;
        EXPECT_FALSE(xf_rop2_function(rop2, &function)) << rop2;
        EXPECT_EQ(function, 99);  // left as it was
    }
}

TEST(RasterOps, HatchPatterns) {
    const BYTE cross[8] = {0xF7, 0xF7, 0xF7, 0x00, 0xF7, 0xF7, 0xF7, 0xF7};
    ASSERT_NE(xf_hatch_pattern(4), nullptr);
    EXPECT_EQ(memcmp(xf_hatch_pattern(4), cross, 8), 0);
    EXPECT_EQ(xf_hatch_pattern(0)[3], 0x00);
    EXPECT_EQ(xf_hatch_pattern(5)[0], 0x7E);
    EXPECT_EQ(xf_hatch_pattern(6), nullptr);
}

}  // namespace
