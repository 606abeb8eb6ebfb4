// The hardware identity from scripted machines, checked against digests
// computed here with OpenSSL.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HardwareIdentity.h"
#include "WardeckTestUtil.h"

using wardeck::HardwareIdentity;
using wardeck::HardwareSource;
using wardecktest::Base64;
using wardecktest::DigitSum;
using wardecktest::FakeSource;
using wardecktest::Md5Hex;

namespace {

// The client kind as it appears in hardId and allHardId; its 16-character length is pinned by the
// test below.
const std::string kKind = Base64("MorvaneTerm");

// What a scripted machine must yield: the chosen interface's MAC and address, and the 32-hex text
// whose digest leads both combined identities.
struct Expected {
    std::string mac;
    std::string ip;
    std::string combined;  // H
};

// Every identity field is derived from mac and combined: sn is "9LX" plus the first seven hex
// digits of the MAC digest (3 + 7 = 10 characters), and allHardId joins three 32-character digests
// (96).
void ExpectIdentity(const HardwareIdentity& id, const Expected& want) {
    EXPECT_EQ(id.macAddr, want.mac);
    EXPECT_EQ(id.clientIp, want.ip);
    EXPECT_EQ(id.sn, "9LX" + Md5Hex(want.mac).substr(0, 7));
    EXPECT_EQ(id.sn.size(), 10u);
    EXPECT_EQ(id.hardId, Md5Hex(want.combined) + "|" + want.mac + "|" + kKind);
    EXPECT_EQ(id.allHardId, Md5Hex(want.combined) + Md5Hex(want.mac) + Md5Hex(kKind));
    EXPECT_EQ(id.allHardId.size(), 96u);
}

TEST(HardwareIdentity, TheClientKindIsSixteenBase64Characters) {
    EXPECT_EQ(kKind.size(), 16u);
}

TEST(HardwareIdentity, IdentityFromEachMachine) {
    struct Case {
        const char* name;
        std::function<void(FakeSource&)> machine;
        std::function<Expected()> expected;
    } cases[] = {
        {"disk serial and the first interface in name order",
         [](FakeSource& s) {
             // eth1 is listed first, yet eth0 is expected: interfaces are taken in name order, not
             // in the order the source gives them.
             s.interfaces = {{"eth1", 0, "52:54:00:00:00:02", "10.0.0.2"},
                             {"eth0", 0, "52:54:00:00:00:01", "10.0.0.1"}};
             // The expected disk id "WD1234" shows that every space of the serial is dropped
             // before it is digested.
             s.serial = " WD 12 34 ";
         },
         [] {
             return Expected{"52:54:00:00:00:01", "10.0.0.1",
                             DigitSum(Md5Hex("WD1234"), Md5Hex("52:54:00:00:00:01"))};
         }},
        {"interfaces not running or without an address are passed over",
         [](FakeSource& s) {
             // a0 is not running and b0 has the zero MAC, so c0 is the first interface that
             // qualifies.
             s.interfaces = {{"a0", -1, "", ""},
                             {"b0", 0, "00:00:00:00:00:00", "10.0.0.9"},
                             {"c0", 0, "52:54:00:00:00:0c", "10.0.0.12"}};
         },
         [] {
             return Expected{"52:54:00:00:00:0c", "10.0.0.12",
                             DigitSum(Md5Hex("WD-123456"), Md5Hex("52:54:00:00:00:0c"))};
         }},
        {"no interface: the zero MAC and no address", [](FakeSource& s) { s.interfaces.clear(); },
         [] {
             return Expected{"00:00:00:00:00:00", "",
                             DigitSum(Md5Hex("WD-123456"), Md5Hex("00:00:00:00:00:00"))};
         }},
        {"a disk that cannot be opened: empty disk id, digits of the MAC digest",
         [](FakeSource& s) { s.disk = HardwareSource::DiskResult::kOpenFailed; },
         [] {
             // An unopenable disk yields an empty id, and HexMd5 of empty text is 32 zeros, so
             // those zeros are summed with the MAC digest.
             std::string m = Md5Hex("52:54:00:12:34:56");
             return Expected{"52:54:00:12:34:56", "10.1.2.3", DigitSum(std::string(32, '0'), m)};
         }},
        {"a disk that refuses its identity: the MAC digest alone",
         [](FakeSource& s) { s.disk = HardwareSource::DiskResult::kIdentityFailed; },
         [] {
             // Unlike the open failure above, a refused identity skips the digit sum and leaves
             // the MAC digest as the combined text.
             return Expected{"52:54:00:12:34:56", "10.1.2.3", Md5Hex("52:54:00:12:34:56")};
         }},
        {"no mount table: the MAC digest alone", [](FakeSource& s) { s.mtabOk = false; },
         [] {
             return Expected{"52:54:00:12:34:56", "10.1.2.3", Md5Hex("52:54:00:12:34:56")};
         }},
        {"no root mount: empty disk id",
         [](FakeSource& s) { s.mtab = "rootfs / rootfs rw 0 0\n/dev/sdb1 /home ext4 rw 0 0\n"; },
         [] {
             // rootfs is not a device, and /dev/sdb1 is mounted on /home rather than /, so no disk
             // id is found.
             return Expected{"52:54:00:12:34:56", "10.1.2.3",
                             DigitSum(std::string(32, '0'), Md5Hex("52:54:00:12:34:56"))};
         }},
        {"an NVMe root: the PARTUUID line with its line end",
         [](FakeSource& s) {
             s.mtab = "/dev/nvme0n1p2 / ext4 rw 0 0\n";
             // The trailing newline is kept and digested with the PARTUUID.
             s.partUuids["/dev/nvme0n1p2"] = "0c1d2e3f-02\n";
         },
         [] {
             return Expected{"52:54:00:12:34:56", "10.1.2.3",
                             DigitSum(Md5Hex("0c1d2e3f-02\n"), Md5Hex("52:54:00:12:34:56"))};
         }},
        {"an NVMe root without a PARTUUID: the MAC digest alone",
         [](FakeSource& s) { s.mtab = "/dev/nvme0n1p2 / ext4 rw 0 0\n"; },
         [] {
             return Expected{"52:54:00:12:34:56", "10.1.2.3", Md5Hex("52:54:00:12:34:56")};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        c.machine(source);
        HardwareIdentity id;
        ASSERT_TRUE(id.Load(source));
        ExpectIdentity(id, c.expected());
    }
}

TEST(HardwareIdentity, ThePartitionNumberIsCutBeforeTheDiskIsAsked) {
    FakeSource source;
    // The first real device mounted on / is the one asked; /dev/root has no trailing partition
    // number to cut.
    source.mtab = "/dev/root / ext4 rw 0 0\n/dev/sda12 / ext4 rw 0 0\n";
    HardwareIdentity id;
    ASSERT_TRUE(id.Load(source));
    ASSERT_EQ(source.diskAsked.size(), 1u);
    EXPECT_EQ(source.diskAsked[0], "/dev/root");
    source.diskAsked.clear();
    // With rootfs skipped, /dev/sda12 is asked as /dev/sda: the whole trailing number 12 is cut,
    // not one digit.
    source.mtab = "rootfs / rootfs rw 0 0\n/dev/sda12 / ext4 rw 0 0\n";
    ASSERT_TRUE(id.Load(source));
    ASSERT_EQ(source.diskAsked.size(), 1u);
    EXPECT_EQ(source.diskAsked[0], "/dev/sda");
}

// ID may sit on any line and may be quoted; neokylin maps to kylin and aarch64 to arm64, while a
// rejected family leaves sysArch empty.
TEST(HardwareIdentity, DistributionAndProcessorFamily) {
    struct Case {
        const char* osRelease;
        const char* machine;
        bool loads;
        const char* sysName;
        const char* sysArch;
    } cases[] = {
        {"ID=ubuntu\n", "x86_64", true, "ubuntu", "x86_64"},
        {"NAME=x\nID=\"centos\"\n", "aarch64", true, "centos", "arm64"},
        {"ID=neokylin\n", "mips64", true, "kylin", "mips64"},
        {"VERSION_ID=20\nID=uos\n", "loongarch64", true, "uos", "loongarch64"},
        // Unknown distributions (and none at all) take the default name.
        {"ID=debian\n", "x86_64", true, "ubuntu", "x86_64"},
        {"", "x86_64", true, "ubuntu", "x86_64"},
        // An unknown processor family stops the loading.
        {"ID=ubuntu\n", "riscv64", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.osRelease) + c.machine);
        FakeSource source;
        source.osRelease = c.osRelease;
        source.machine = c.machine;
        HardwareIdentity id;
        EXPECT_EQ(id.Load(source), c.loads);
        EXPECT_EQ(id.sysArch, c.sysArch);
        if (c.loads) {
            EXPECT_EQ(id.sysName, c.sysName);
        }
    }
}

TEST(HardwareIdentity, HostName) {
    FakeSource source;
    // A 60-character node name is cut to 47.
    source.nodeName = std::string(60, 'h');
    HardwareIdentity id;
    ASSERT_TRUE(id.Load(source));
    EXPECT_EQ(id.hostName, std::string(47, 'h'));
    // An empty node name fails the load whether or not reading it succeeded.
    for (bool ok : {true, false}) {
        source.nodeName = "";
        source.nodeOk = ok;
        EXPECT_FALSE(id.Load(source));
    }
}

TEST(HardwareIdentity, DigitSumAndEncodeRefuseMalformedTexts) {
    EXPECT_EQ(wardeck::AddHardId(std::string(32, 'F'), std::string(32, '9')),
              std::string(32, 'F'));  // 6 + 9
    // Texts of unequal length (31 and 32) give an empty sum.
    EXPECT_EQ(wardeck::AddHardId(std::string(31, '0'), std::string(32, '0')), "");
    std::string out = "old";
    EXPECT_FALSE(wardeck::HardIDEncode("", out));
    EXPECT_FALSE(wardeck::HardIDEncode("a|b", out));
    EXPECT_FALSE(wardeck::HardIDEncode("a|b|c|d", out));
    // Empty fields between the separators are skipped, so this text has exactly the three fields
    // a, b and c, while two or four fields are refused.
    EXPECT_TRUE(wardeck::HardIDEncode("|a||b|c|", out));
    EXPECT_EQ(out, Md5Hex("a") + Md5Hex("b") + Md5Hex("c"));
    EXPECT_EQ(wardeck::HexMd5(""), std::string(32, '0'));
}

}  // namespace
