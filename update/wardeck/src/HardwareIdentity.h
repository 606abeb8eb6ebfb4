// The terminal's hardware identity as the VDC knows it: serial number, MAC and
// address of the chosen network interface, and two hardware ids built from the
// system disk's serial number and the MAC. Every probe of the machine goes
// through a HardwareSource, so that the whole computation runs on fixtures.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wardeck {

// The raw facts of the machine.
class HardwareSource {
public:
    virtual ~HardwareSource() = default;
    // The node name of uname(); false when uname fails.
    virtual bool NodeName(std::string& name) = 0;
    // The name of every interface address but those of "lo" (a name may come
    // several times); false when the interfaces cannot be listed.
    virtual bool InterfaceNames(std::vector<std::string>& names) = 0;
    // 0 with the MAC (lower-case "xx:..:xx") and dotted IPv4 address of a
    // running interface; -1 when it is not running or has no IPv4 address.
    virtual int InterfaceAddress(const std::string& name, std::string& mac, std::string& ip) = 0;
    // The mount table's text; false when there is none.
    virtual bool MountTable(std::string& text) = 0;
    // The serial-number text of the disk's identity record (from byte 20 to
    // the first zero byte): kOk, or why there is none.
    enum class DiskResult { kOk, kOpenFailed, kIdentityFailed };
    virtual DiskResult DiskSerial(const std::string& device, std::string& serial) = 0;
    // The PARTUUID of a partition as one output line, its line end kept.
    virtual bool PartUuid(const std::string& device, std::string& line) = 0;
    // The machine name of uname() ("x86_64", "aarch64", ...); empty on failure.
    virtual std::string Machine() = 0;
    // The text of /etc/os-release; empty when it cannot be read.
    virtual std::string OsRelease() = 0;
};

// The probes of the real machine: getifaddrs and interface ioctls, the mount
// table under the tree's root, HDIO_GET_IDENTITY on the disk, blkid through
// the command runner, uname() and os-release.
class SystemHardwareSource : public HardwareSource {
public:
    bool NodeName(std::string& name) override;
    bool InterfaceNames(std::vector<std::string>& names) override;
    int InterfaceAddress(const std::string& name, std::string& mac, std::string& ip) override;
    bool MountTable(std::string& text) override;
    DiskResult DiskSerial(const std::string& device, std::string& serial) override;
    bool PartUuid(const std::string& device, std::string& line) override;
    std::string Machine() override;
    std::string OsRelease() override;
};

// The source wardeck uses: the real machine. Under a private root (tests),
// MORVANE_WARDECK_INTERFACES may describe the network interfaces instead, as
// "name=mac/ipv4" items separated by ";", so that a test does not depend on
// the machine's network.
std::shared_ptr<HardwareSource> MachineHardwareSource();

// The name reported for a distribution none of the known names matches.
extern const char* const kDefaultSysName;
// The fixed word that names the kind of client; its Base64 form ends the
// hardware id.
extern const char* const kClientKindWord;
extern const char* const kZeroMac;

// hexMD5: 32 upper-case hexadecimal characters; 32 "0" for an empty text.
std::string HexMd5(const std::string& text);
// Digit-wise sum of two 32-character hexadecimal texts, modulo 16; empty
// (and logged) when either is not 32 characters long.
std::string AddHardId(const std::string& a, const std::string& b);
// hexMD5 of each of the three "|"-separated pieces, in a row; false unless
// there are exactly three non-empty pieces.
bool HardIDEncode(const std::string& hardId, std::string& output);

struct HardwareIdentity {
    std::string hostName;
    std::string netName;
    std::string macAddr = kZeroMac;
    std::string clientIp;
    std::string sn;
    std::string hardId;
    std::string allHardId;
    std::string sysArch;
    std::string sysName;

    // Fills every member from the source; true when all steps but the
    // interface search succeeded.
    bool Load(HardwareSource& source);
    // Writes the system description into the log.
    void LogCurSysInfo(HardwareSource& source) const;

    // The steps of Load, each usable alone.
    bool BuildHostName(HardwareSource& source);
    // 0 when an interface with a non-zero MAC was found, else -1.
    int GetMacAddr(HardwareSource& source);
    bool BuildSn();
    bool BuildEncodeHardId(HardwareSource& source, std::string& error);
    bool GetHardId(HardwareSource& source, std::string& hardId, std::string& error);
    bool GetSysArch(HardwareSource& source);
    bool GetSysName(HardwareSource& source);
};

// The disk id step: 0 with the disk id (blanks removed; empty when the root
// mount cannot be read), -1 with an error text when it failed.
int GetDiskSerialNum(HardwareSource& source, std::string& diskId, std::string& error);

}  // namespace wardeck
