// Shell messages: the header, the big-endian body fields of every type in
// both directions, the length-dependent layouts, and messages whose header
// claims more than arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xf_shell_msg.h"

namespace {

using Bytes = std::vector<BYTE>;

// A message in host order whose body bytes all differ from their neighbours.
Bytes HostMessage(UINT16 type, UINT32 hwnd, UINT32 length) {
    // The header comes first and is followed by length body bytes; the header is 10 bytes, which
    // is why body indexing starts at 10 throughout.
    Bytes m(kShellHeaderSize + length);
    CMSG_MakeHeader(m.data(), type, hwnd, length);
    for (UINT32 i = 0; i < length; i++) {
        // The bytes run 1, 8, 15, 22 and onward, modulo 256. Any reversed field therefore differs
        // from the original: a field at 0 of width 4 becomes 22, 15, 8, 1.
        m[kShellHeaderSize + i] = static_cast<BYTE>(i * 7 + 1);
    }
    return m;
}

// A set of types that share one body length and swap the same fields. Body bytes outside the
// listed fields must stay as they are.
struct Layout {
    std::vector<UINT16> types;
    UINT32 length;                               // body length of the case
    std::vector<std::pair<UINT16, int>> fields;  // big-endian (offset, width)
};

// Written from the message tables.
const std::vector<Layout>& Layouts() {
    // Used by the layouts whose body no conversion touches.
    static const std::vector<std::pair<UINT16, int>> none;
    // 0x21 and 0xF013 appear three times and 0x40 three times, because which fields are swapped
    // depends on the body length. For example, 0x40 swaps three words at 12 bytes and four at 536,
    // and leaves a 16-byte body untouched.
    static const std::vector<Layout> layouts = {
        {{0x00,   0x02,   0x03,   0x10,   0x12,   0x14,   0x17,   0x19,   0x20,
          0x24,   0x25,   0x26,   0x27,   0x2F,   0x60,   0x61,   0x62,   0x82,
          0x84,   0x90,   0xA0,   0xA1,   0xA2,   0xB1,   0xC3,   0xC4,   0xC5,
          0xF004, 0xF00F, 0xF014, 0xF022, 0xF023, 0xF024, 0xF030, 0xF04F, 0xF051,
          0xF062, 0xF063, 0xF064, 0xF070, 0xEEEE, 0xFFFF, 0x01,   0x99,   0xF0FF},
         64,
         none},
        {{0x13, 0x15, 0x18, 0x43, 0x50, 0x71, 0x72, 0xF002, 0xF021}, 40, {{0, 4}}},
        {{0x42, 0xB0, 0xF052}, 40, {{0, 2}}},
        {{0xF003}, 20, {{0, 2}, {2, 2}}},
        {{0x16, 0x41, 0x70, 0x85, 0xF012, 0xF020}, 40, {{0, 4}, {4, 4}}},
        {{0x31, 0x81, 0xF000, 0xF010}, 1252, {{0, 4}, {4, 4}, {8, 4}}},
        {{0x80, 0xC1, 0xC6, 0xF001, 0xF041}, 48, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
        {{0xF011}, 40, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}}},
        {{0x22}, 40, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}}},
        {{0x28, 0xC0}, 40, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}}},
        {{0x11}, 460, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {156, 4}}},
        {{0xC2}, 40, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}}},
        {{0x23},
         60,
         {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}}},
        {{0x30}, 160, {{0, 4}, {5, 4}, {9, 4}, {13, 4}, {145, 4}}},
        {{0x83},
         40,
         {{0, 4}, {4, 2}, {6, 2}, {8, 4}, {12, 2}, {14, 2}, {16, 2}, {18, 2}, {20, 2}, {22, 2}}},
        {{0xF061}, 12, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}}},
        {{0x21, 0xF013}, 20, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}}},
        {{0x21, 0xF013}, 24, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}}},
        {{0x21, 0xF013}, 28, none},
        {{0x40}, 12, {{0, 4}, {4, 4}, {8, 4}}},
        {{0x40}, 536, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
        {{0x40}, 16, none},
    };
    return layouts;
}

// Reverses width bytes in place, which is the change that swapping one field's byte order makes.
void Reverse(BYTE* p, int width) {
    std::reverse(p, p + width);
}

TEST(ShellMessage, EveryTypeGoesOutBigEndianAndComesBackByteForByte) {
    for (const Layout& layout : Layouts()) {
        for (UINT16 type : layout.types) {
            SCOPED_TRACE("type " + std::to_string(type) + " length " +
                         std::to_string(layout.length));
            // The hwnd 0x01020304 must reach the wire as the bytes 1, 2, 3, 4.
            const Bytes host = HostMessage(type, 0x01020304, layout.length);
            Bytes wire = host;
            // The conversion works in place and returns the same buffer.
            ASSERT_EQ(RdpMsg_HostToNetwork(wire.data(), wire.size()), wire.data());

            Bytes expected = host;
            expected[0] = static_cast<BYTE>(type >> 8);
            expected[1] = static_cast<BYTE>(type);
            const BYTE hwnd[] = {1, 2, 3, 4};
            memcpy(&expected[2], hwnd, 4);
            // The body length in big-endian form: 1252 becomes 0, 0, 4, 0xE4.
            for (int i = 0; i < 4; i++) {
                expected[6 + i] = static_cast<BYTE>(layout.length >> (24 - 8 * i));
            }
            // Building the wire form by reversing the host fields assumes a little-endian test
            // machine.
            for (const auto& field : layout.fields) {
                Reverse(&expected[kShellHeaderSize + field.first], field.second);
            }
            EXPECT_EQ(wire, expected);

            // Converting back must give every byte of the host form again.
            ASSERT_EQ(RdpMsg_NetworkToHost(wire.data(), wire.size()), wire.data());
            EXPECT_EQ(wire, host);
        }
    }
}

// What a machine of either byte order writes in host order, and what goes
// on the wire: the same bytes whichever machine sent them.
TEST(ShellMessage, BothKindsOfMachineSpeakTheSameBytes) {
    // The last argument of RdpMsg_Convert says which byte order the machine has, so both can be
    // checked on one machine.
    for (const bool bigEndian : {false, true}) {
        for (const Layout& layout : Layouts()) {
            // Only the first type of each layout is used, since all types in a layout share the
            // same fields.
            const UINT16 type = layout.types.front();
            SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + "-endian, type " +
                         std::to_string(type) + " length " + std::to_string(layout.length));
            // The wire form: header big-endian, body bytes all different.
            Bytes wire(kShellHeaderSize + layout.length);
            const BYTE header[] = {static_cast<BYTE>(type >> 8),
                                   static_cast<BYTE>(type),
                                   0x01,
                                   0x02,
                                   0x03,
                                   0x04,
                                   static_cast<BYTE>(layout.length >> 24),
                                   static_cast<BYTE>(layout.length >> 16),
                                   static_cast<BYTE>(layout.length >> 8),
                                   static_cast<BYTE>(layout.length)};
            memcpy(wire.data(), header, sizeof header);
            for (UINT32 i = 0; i < layout.length; i++) {
                wire[kShellHeaderSize + i] = static_cast<BYTE>(i * 7 + 1);
            }
            // The host form: on a little-endian machine every converted field
            // is reversed, on a big-endian one nothing is.
            Bytes host = wire;
            if (!bigEndian) {
                Reverse(&host[0], 2);
                Reverse(&host[2], 4);
                Reverse(&host[6], 4);
                for (const auto& field : layout.fields) {
                    Reverse(&host[kShellHeaderSize + field.first], field.second);
                }
            }
            Bytes converted = host;
            // true converts the host form to the wire form, and false converts it back.
            ASSERT_EQ(RdpMsg_Convert(converted.data(), converted.size(), true, bigEndian),
                      converted.data());
            EXPECT_EQ(converted, wire);
            ASSERT_EQ(RdpMsg_Convert(converted.data(), converted.size(), false, bigEndian),
                      converted.data());
            EXPECT_EQ(converted, host);
        }
    }
    // A length beyond the bytes at hand is refused in either order.
    Bytes tooLong = {0x00, 0x40, 0, 0, 0, 5, 0, 0, 0, 12, 1, 2};
    EXPECT_EQ(RdpMsg_Convert(tooLong.data(), tooLong.size(), false, true), nullptr);
    EXPECT_EQ(RdpMsg_Convert(tooLong.data(), tooLong.size(), false, false), nullptr);
}

TEST(ShellMessage, TheMoveSizeTypeAndTheByteOrderAnnouncementKeepTheirBytes) {
    // Type 0x26, hwnd 7, a body of 2 bytes, with 0x09 0x00 as the body.
    Bytes move = {0x00, 0x26, 0, 0, 0, 7, 0, 0, 0, 2, 0x09, 0x00};
    ASSERT_NE(RdpMsg_NetworkToHost(move.data(), move.size()), nullptr);
    CMSG_HEADER header;
    memcpy(&header, move.data(), sizeof header);
    const UINT16 type = header.type;  // packed fields, read by value
    const UINT32 hwnd = header.hwnd;
    const UINT32 length = header.length;
    EXPECT_EQ(type, CMT_TOPWIN_MOVESIZESTART);
    EXPECT_EQ(hwnd, 7u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(move[10], 0x09);  // a move, as it arrived
    EXPECT_EQ(move[11], 0x00);

    // An announcement of 20 zero body bytes, marked at offsets 1 and 18.
    Bytes order(kShellHeaderSize + 20, 0);
    CMSG_MakeHeader(order.data(), CMT_NETWORK_BYTE_ORDER, 0, 20);
    order[kShellHeaderSize + 1] = 0x06;
    order[kShellHeaderSize + 18] = 0x02;
    ASSERT_NE(RdpMsg_HostToNetwork(order.data(), order.size()), nullptr);
    // Only the type and the length change; the type is 0xFFFF either way, and the body bytes 6 and
    // 2 stay where they were.
    const Bytes wire = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 20, 0, 6, 0, 0, 0,
                        0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 2, 0};
    EXPECT_EQ(order, wire);
}

TEST(ShellMessage, ALengthBeyondWhatArrivedIsRefusedBeforeAnySwap) {
    // A body of 12 bytes, converted to wire form first so that the reads below start from network
    // order.
    Bytes m = HostMessage(CMT_ERROR_NOTIFY, 5, 12);
    ASSERT_NE(RdpMsg_HostToNetwork(m.data(), m.size()), nullptr);
    const Bytes wire = m;
    // Cut short by one byte, and a header alone.
    EXPECT_EQ(RdpMsg_NetworkToHost(m.data(), m.size() - 1), nullptr);
    EXPECT_EQ(m, wire);
    // A header alone claims 12 body bytes that are not there.
    EXPECT_EQ(RdpMsg_NetworkToHost(m.data(), kShellHeaderSize), nullptr);
    EXPECT_EQ(m, wire);
    // Even the header is incomplete here.
    EXPECT_EQ(RdpMsg_NetworkToHost(m.data(), kShellHeaderSize - 1), nullptr);
    EXPECT_EQ(RdpMsg_NetworkToHost(nullptr, 100), nullptr);
    // 0xFFFFFFFF bytes claimed: no wrap-around.
    Bytes huge = {0, 0x40, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
    EXPECT_EQ(RdpMsg_NetworkToHost(huge.data(), huge.size()), nullptr);
}

TEST(ShellMessage, FieldsPastAShortBodyAreLeftAlone) {
    // An application window whose body ends before the word at 156: the
    // words that fit are converted, nothing is touched past the body.
    const UINT32 length = 30;
    // Only 30 body bytes are present, so the field at 156 and anything after byte 30 lie outside
    // the body.
    Bytes host = HostMessage(CMT_APPWINDOW_CREATE, 9, length);
    Bytes wire = host;
    ASSERT_NE(RdpMsg_HostToNetwork(wire.data(), wire.size()), nullptr);
    // Words at 0 through 24 end by byte 28, inside 30, so they are the only ones reversed; bytes
    // 28 and 29 stay.
    for (int offset = 0; offset < 28; offset += 4) {
        Reverse(&host[kShellHeaderSize + offset], 4);
    }
    // Only the bodies are compared, since the headers differ after conversion.
    EXPECT_TRUE(
        std::equal(host.begin() + kShellHeaderSize, host.end(), wire.begin() + kShellHeaderSize));
    // A body of 2 bytes for a type with a u32 at 0.
    Bytes icon = HostMessage(CMT_APPWINDOW_SET_ICON, 0, 2);
    Bytes iconWire = icon;
    ASSERT_NE(RdpMsg_HostToNetwork(iconWire.data(), iconWire.size()), nullptr);
    // A 2-byte body cannot hold the u32, so both bytes are left as they were.
    EXPECT_EQ(iconWire[10], icon[10]);
    EXPECT_EQ(iconWire[11], icon[11]);
}

TEST(ShellMessage, TraceNames) {
    // Client and server names come from separate tables: 0x40 has a name only on the server side
    // and 0xF000 only on the client side, and a type missing from a table gives "unknow".
    EXPECT_STREQ(CMSG_ClientTypeName(0xFFFF), "CMT_NETWORK_BYTE_ORDER");
    EXPECT_STREQ(CMSG_ClientTypeName(0xF04F), "CMT_SESSION_CONFIG_OK");
    EXPECT_STREQ(CMSG_ClientTypeName(0xEEEE), "unknow");
    EXPECT_STREQ(CMSG_ClientTypeName(0x40), "unknow");
    EXPECT_STREQ(CMSG_ServerTypeName(0x40), "CMT_ERROR_NOTIFY");
    EXPECT_STREQ(CMSG_ServerTypeName(0xC6), "CMT_WINDOW_BORDER_SIZE");
    EXPECT_STREQ(CMSG_ServerTypeName(0xF000), "unknow");
}

}  // namespace
