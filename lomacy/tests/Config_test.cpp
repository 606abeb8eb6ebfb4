// lomacy's start-up configuration: the command line, lomacy.conf values, the
// policy accessors, the hexadecimal tunnel key and the exit codes.
#include <gtest/gtest.h>
#include <winpr/wlog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "xf_config.h"

namespace {

// One command-line case: the arguments after the program name, the value process_cmd_line must
// return and the session number it must leave in seqence_num.
struct CmdCase {
    std::vector<std::string> args;
    int result;
    int seq;
};

TEST(CommandLine, TakesTheSessionNumberInEveryForm) {
    testsupport::TempRoot root;
    // The log directory is created under the temporary root so that every parse below runs with it
    // in place.
    root.MakeDir("/var/log/morvane");
    // Accepted forms are a separate or joined -s, and --udsNum followed by a space or by '=', with
    // surrounding spaces allowed. Negative, non-numeric, trailing-junk, empty and too-large values
    // return -1 and leave seqence_num unset, yet a later valid -s still succeeds.
    const CmdCase cases[] = {
        {{"-s", "3"}, 0, 3},
        {{"-s3"}, 0, 3},
        {{"--udsNum", "4"}, 0, 4},
        {{"--udsNum=5"}, 0, 5},
        {{"-s 6 "}, 0, 6},  // hastor's one argument
        {{"-s", " 7"}, 0, 7},
        {{"-s", "1", "-s", "2"}, 0, 2},  // the later one wins
        {{"-x", "-s", "8"}, 0, 8},       // an unknown option is skipped
        {{}, -1, -1},
        {{"-s", "-1"}, -1, -1},
        {{"-s", "abc"}, -1, -1},  // refused, not session 0
        {{"-s", "3abc"}, -1, -1},
        {{"-s", ""}, -1, -1},
        {{"-s", "99999999999"}, -1, -1},
        {{"-s", "abc", "-s", "9"}, 0, 9},
    };
    for (const CmdCase& c : cases) {
        std::string shown;
        // argv[0] is the program name, as on a real command line; shown brackets each argument so
        // that a failing case shows its input, spaces included.
        std::vector<std::string> args = {"lomacy"};
        for (const std::string& a : c.args) {
            args.push_back(a);
            shown += "[" + a + "]";
        }
        SCOPED_TRACE(shown);
        std::vector<char*> argv;
        // &a[0] gives a writable char* into each string, so args must outlive argv; the trailing
        // nullptr follows the C argv convention.
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        // Reset before each case so that a refused case shows it left the value alone rather than
        // keeping the previous case's number.
        seqence_num = -1;
        EXPECT_EQ(process_cmd_line(static_cast<int>(args.size()), argv.data()), c.result);
        EXPECT_EQ(seqence_num, c.seq);
    }
    // Puts the root logger back on a console appender once all parses are done, whatever appender
    // they left set.
    WLog_SetLogAppenderType(WLog_GetRoot(), WLOG_APPENDER_CONSOLE);
    WLog_OpenAppender(WLog_GetRoot());
}

TEST(LomacyConf, ValuesAreReadInEveryBaseAndBadOnesKeepTheDefault) {
    testsupport::TempRoot root;
    // Leading spaces are skipped and the number before any letters is kept; a value with no digits
    // or past the UINT32 range leaves that setting at its default.
    const std::string path = root.WriteFile("/lomacy.conf",
                                            "[debug]\n"
                                            "enable_trace_rapp_msg=1\n"
                                            "enable_dump_bitmap=junk\n"
                                            "[border_window]\n"
                                            "border_color=0xff000000\n"
                                            "create_wait_time=010\n"
                                            "drag_area_height=120px\n"
                                            "border_width=99999999999999999999\n"
                                            "poschange_wait_time=200\n"
                                            "[rapp]\n"
                                            "wait_state_time=  42\n");
    lomacy_conf conf;
    // 0 means the file was read; settings it does not name keep their defaults, as the last three
    // checks show.
    ASSERT_EQ(parse_lomacy_conf(path.c_str(), &conf), 0);
    EXPECT_EQ(conf.enable_trace_rapp_msg, 1u);
    EXPECT_EQ(conf.enable_dump_bitmap, 0u);     // no digits: the default
    EXPECT_EQ(conf.border_color, 0xff000000u);  // hexadecimal
    EXPECT_EQ(conf.create_wait_time, 8u);       // octal
    EXPECT_EQ(conf.drag_area_height, 120u);     // the leading number
    EXPECT_EQ(conf.border_width, 4u);           // out of range: the default
    EXPECT_EQ(conf.poschange_wait_time, 200u);
    EXPECT_EQ(conf.wait_state_time, 42u);
    EXPECT_EQ(conf.border_window_type, 0u);  // absent: the defaults
    EXPECT_EQ(conf.lbrelease_wait_time, 5000u);
    EXPECT_EQ(conf.subtab_rect_type, 2u);
    // Only run to see that printing a parsed configuration completes; its output is not checked.
    show_lomacy_conf(&conf);
}

TEST(LomacyConf, AMissingFileLeavesEveryDefault) {
    lomacy_conf conf;
    // Filling with 0x5A makes any field left unset read 0x5A5A5A5A, so the checks below show that
    // defaults are written even when the file cannot be opened and -1 is returned.
    memset(&conf, 0x5A, sizeof conf);
    EXPECT_EQ(parse_lomacy_conf("/nonexistent/lomacy.conf", &conf), -1);
    const UINT32 expected[] = {0,          0, 0, 0, 0,    0,   0,    0,   0, 4,
                               0xffbebebe, 1, 2, 0, 1000, 200, 5000, 100, 1, 500};
    // Reads conf as twenty consecutive UINT32 settings in declaration order; the failure message
    // numbers them from 1.
    const UINT32* fields = reinterpret_cast<const UINT32*>(&conf);
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(fields[i], expected[i]) << "setting " << i + 1;
    }
}

TEST(PolicyAccessors, FollowTheirBits) {
    // Sixteen values cover every mix of the low four bits. Bit 0 gates the clipboard and disk
    // mapping, bit 1 allows copying from the server, bit 2 allows copying to it, and disk mapping
    // is read-only when bit 0 is set but bit 1 is clear.
    for (UINT32 v = 0; v < 16; v++) {
        SCOPED_TRACE(v);
        EXPECT_EQ(is_clipboard_enabled(v), (v & 1) != 0);
        EXPECT_EQ(is_allow_copy_from_server(v), (v & 1) && (v & 2));
        EXPECT_EQ(is_allow_copy_to_server(v), (v & 1) && (v & 4));
        EXPECT_EQ(is_diskmap_enabled(v), (v & 1) != 0);
        EXPECT_EQ(is_diskmap_read_only(v), (v & 1) && !(v & 2));
        EXPECT_FALSE(is_local_ime(v));
    }
    EXPECT_FALSE(is_local_ime(0xFFFFFFFF));
}

TEST(HexDecode, ReadsPairsAndCountsOtherCharactersAsZero) {
    // A non-hex character counts as zero, so "9Z" decodes to 0x90 and "z1" to 0x01, and "Aa" shows
    // that both cases are read. Padding to 128 characters fills all 64 output bytes, so the last
    // pair "11" gives 0x11.
    std::string text = "00ff10Aa9Zz1";
    text.resize(128, '1');
    text += "ffff";  // past the 128th: ignored
    BYTE out[64];
    ASSERT_TRUE(xf_hex_decode(out, text.c_str()));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0xAA);
    EXPECT_EQ(out[4], 0x90);
    EXPECT_EQ(out[5], 0x01);
    EXPECT_EQ(out[63], 0x11);
    // A short text is not read past its end.
    ASSERT_TRUE(xf_hex_decode(out, "ab"));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0x00);
}

TEST(ExitCodes, DisconnectReasonsAndLastErrors) {
    // Worked example: 256 maps to -16, whose low byte, 240, is the status a shell sees; 127 and
    // 160 map to 255.
    const std::pair<UINT32, int> reasons[] = {
        {0, 0},     {128, 128}, {159, 159}, {160, 255},  {127, 255}, {256, -16}, {266, -6},
        {267, 255}, {4297, 32}, {4499, 32}, {4500, 255}, {1, 1},     {12, 12},   {13, 255},
    };
    for (const auto& r : reasons) {
        EXPECT_EQ(xf_exit_code_from_disconnect_reason(r.first), r.second) << r.first;
    }
    EXPECT_EQ(xf_exit_code_from_disconnect_reason(256) & 0xFF, 240);
    // Each listed last error maps to its own code from 132 to 159, with 146 unused; 0, 0x20000 and
    // 0x2001C fall back to 131.
    const std::pair<UINT32, int> errors[] = {
        {0x20009, 132}, {0x2000C, 133}, {0x20014, 134}, {0x20018, 135}, {0x20001, 136},
        {0x20002, 137}, {0x20003, 138}, {0x20004, 139}, {0x20005, 140}, {0x20006, 141},
        {0x20007, 142}, {0x20008, 143}, {0x2000A, 144}, {0x2000B, 145}, {0x2000D, 147},
        {0x2000E, 148}, {0x20013, 149}, {0x20011, 150}, {0x20012, 151}, {0x2000F, 152},
        {0x20010, 153}, {0x20015, 154}, {0x20016, 155}, {0x20017, 156}, {0x20019, 157},
        {0x2001A, 158}, {0x2001B, 159}, {0, 131},       {0x20000, 131}, {0x2001C, 131},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(xf_exit_code_from_last_error(e.first), e.second) << std::hex << e.first;
    }
}

}  // namespace

namespace {

TEST(TunnelRecord, LaysOutTheKeyTheCookieTheHostAndTheUser) {
    std::string sslctx;
    // sslctx is 128 hex characters, and decoded byte i equals i, so every key byte in the record
    // shows its position in the decoded key.
    for (int i = 0; i < 64; i++) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", i);
        sslctx += pair;
    }
    char twfid[32] = {};
    memcpy(twfid, "0123456789abcdefGHIJKLMNOPQRSTUV", 32);
    const char host[16] = "10.1.2.3";
    const std::string user(120, 'u');  // only 100 are taken, without a terminator
    BYTE record[kTunnelRecordSize];
    // 0xEE marks bytes the call does not write, so the zero checks below show those bytes were
    // set.
    memset(record, 0xEE, sizeof record);
    // Port 443 is 0x01BB and is stored little-endian as BB 01 00 00 at offset 72.
    ASSERT_TRUE(ssl_vpn_info_init(record, sslctx.c_str(), twfid, user.c_str(), host, 443));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(record[i], 48 + i);         // key bytes 48 to 63
        EXPECT_EQ(record[32 + i], 48 + i);    // again
        EXPECT_EQ(record[16 + i], twfid[i]);  // the cookie's first 16 bytes
        EXPECT_EQ(record[48 + i], twfid[i]);
    }
    // Offset 64 holds the host pointer itself, not a copy of its text, and it is read back as a
    // uintptr_t.
    uintptr_t address = 0;
    memcpy(&address, record + 64, sizeof address);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(host));
    const BYTE port[] = {0xBB, 0x01, 0, 0};
    EXPECT_EQ(memcmp(record + 72, port, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 76), 100), std::string(100, 'u'));
    // After the 100 user bytes come a 4-byte value of 10 at offset 176, then zero bytes up to
    // offset 192.
    const BYTE proxy[] = {10, 0, 0, 0};
    EXPECT_EQ(memcmp(record + 176, proxy, 4), 0);
    for (int i = 180; i < 192; i++) {
        EXPECT_EQ(record[i], 0) << i;
    }

    // A short user leaves zeros after it.
    ASSERT_TRUE(ssl_vpn_info_init(record, sslctx.c_str(), twfid, "bob", host, 1));
    // The user is copied with zero fill, so the byte after "bob" in the record is zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 76), 4), std::string("bob\0", 4));
}

TEST(TunnelRecord, AKeyOfFewerThan128CharactersIsRefused) {
    char twfid[32] = {};
    BYTE record[kTunnelRecordSize];
    // The key needs at least 128 characters, and an empty or null key is refused; a 300-character
    // key is accepted.
    EXPECT_FALSE(ssl_vpn_info_init(record, std::string(127, 'a').c_str(), twfid, "u", "h", 1));
    EXPECT_FALSE(ssl_vpn_info_init(record, "", twfid, "u", "h", 1));
    EXPECT_FALSE(ssl_vpn_info_init(record, nullptr, twfid, "u", "h", 1));
    EXPECT_TRUE(ssl_vpn_info_init(record, std::string(300, 'a').c_str(), twfid, "u", "h", 1));
}

}  // namespace
