/*
 * Builds the terminal's identity from facts a HardwareSource supplies, and logs a description of
 * the system. Load runs the steps in a fixed order. GetMacAddr must come before BuildSn and
 * BuildEncodeHardId, because both read macAddr. A failed interface search does not stop Load:
 * macAddr then still equals kZeroMac, and the serial number and hard ids are built from it. The
 * hard id joins the digests of the disk serial and the MAC, followed by the MAC and the client
 * kind.
 */
#include "HardwareIdentity.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "Torvin/ECMD5.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"

namespace wardeck {

const char* const kDefaultSysName = "ubuntu";
const char* const kClientKindWord = "MorvaneTerm";
const char* const kZeroMac = "00:00:00:00:00:00";

namespace {

// The longest host name kept.
constexpr size_t kMaxHostName = 47;
// The system files written into the log are read under this cap.
constexpr size_t kMaxLoggedFile = 256 * 1024;

// The Base64 form of the fixed word becomes the third "|" piece of the hard id, so HardIDEncode
// also digests it.
std::string ClientKind() {
    const std::string word(kClientKindWord);
    return Base64Encode(reinterpret_cast<const unsigned char*>(word.data()), word.size());
}

// The non-empty lines of a text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    ECStringUtil::Split(text, "\n", lines);
    return lines;
}

// The read is capped at kMaxLoggedFile with truncation, so a larger file is logged only in part. A
// line already logged is skipped; for example, a repeated cpuinfo line is logged once.
bool LogFileContentByLines(const std::string& path) {
    std::string text;
    torvin::FileReadOptions options;
    options.truncate = true;
    if (torvin::ReadFileBounded(path, kMaxLoggedFile, text, options) !=
        torvin::FileReadResult::kOk) {
        MV_LOGE("open file(%s) failed.", path.c_str());
        return false;
    }
    std::set<std::string> seen;
    for (const std::string& line : Lines(text)) {
        if (seen.insert(line).second) {
            MV_LOGI("%s", line.c_str());
        }
    }
    return true;
}

}  // namespace

std::string HexMd5(const std::string& text) {
    if (text.empty()) {
        return std::string(32, '0');
    }
    ECMD5 md5;
    md5.Calc(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return md5.GetString();
}

std::string AddHardId(const std::string& a, const std::string& b) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (a.size() != 32 || b.size() != 32) {
        MV_LOGW("[hardid] calc hardid failed, %s,%s.", a.c_str(), b.c_str());
        return "";
    }
    // The starting value of 32 zeros keeps the result the same width as the digests.
    std::string sum(32, '0');
    for (size_t i = 0; i < 32; ++i) {
        // Each character contributes its byte value modulo 16. For example, a[i]='7' (55%16=7) and
        // b[i]='9' (57%16=9) give (7+9)%16=0, so the result is '0'.
        unsigned x = static_cast<unsigned char>(a[i]) % 16;
        unsigned y = static_cast<unsigned char>(b[i]) % 16;
        sum[i] = kDigits[(x + y) % 16];
    }
    return sum;
}

bool HardIDEncode(const std::string& hardId, std::string& output) {
    if (hardId.empty()) {
        return false;
    }
    std::vector<std::string> pieces;
    ECStringUtil::Split(hardId, "|", pieces);
    if (pieces.size() != 3) {
        return false;
    }
    // The output is cleared only after the piece count has passed, so a false return leaves it
    // untouched. On success it holds three 32-character digests, 96 characters in all.
    output.clear();
    for (const std::string& piece : pieces) {
        output += HexMd5(piece);
    }
    return true;
}

int GetDiskSerialNum(HardwareSource& source, std::string& diskId, std::string& error) {
    diskId.clear();
    std::string mtab;
    if (!source.MountTable(mtab)) {
        error = "No /etc/mtab file.\n";
        return -1;
    }
    std::string device;
    // The device mounted at "/" is taken from the first matching line. Lines mentioning rootfs are
    // skipped first, so the real device is found rather than the rootfs entry.
    for (const std::string& line : Lines(mtab)) {
        if (line.find("rootfs") != std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string name, mountPoint;
        if (fields >> name >> mountPoint && mountPoint == "/") {
            device = name;
            break;
        }
    }
    // When no root device is found, the result is still 0 with an empty id. GetHardId then digests
    // that empty id to 32 zeros.
    if (!device.empty()) {
        if (device.find("nvme") != std::string::npos) {
            if (!source.PartUuid(device, diskId)) {
                error = "get nvme disk id is failed ! ";
                diskId.clear();
                return -1;
            }
        } else {
            // Trailing partition digits are cut to reach the whole disk, so "/dev/sda1" becomes
            // "/dev/sda". A name made only of digits is erased entirely.
            size_t end = device.find_last_not_of("0123456789");
            device.erase(end == std::string::npos ? 0 : end + 1);
            switch (source.DiskSerial(device, diskId)) {
                case HardwareSource::DiskResult::kOk:
                    break;
                // A disk that cannot be opened is not an error here: the result is 0 with an empty
                // id.
                case HardwareSource::DiskResult::kOpenFailed:
                    MV_LOGE(" open disk [ %s ] failed", device.c_str());
                    diskId.clear();
                    break;
                case HardwareSource::DiskResult::kIdentityFailed:
                    error = "[hardid] ioctl hdio get identity error";
                    MV_LOGE("%s", error.c_str());
                    diskId.clear();
                    return -1;
            }
        }
    }
    diskId.erase(std::remove(diskId.begin(), diskId.end(), ' '), diskId.end());
    MV_LOGI("get hard disk serial number: [ %s ]", diskId.c_str());
    return 0;
}

bool HardwareIdentity::Load(HardwareSource& source) {
    if (!BuildHostName(source)) {
        MV_LOGE("build hostname failed");
        return false;
    }
    // Only logged: macAddr keeps kZeroMac, so the next steps still have a MAC to use.
    if (GetMacAddr(source) != 0) {
        MV_LOGE("get mac addr fail, mNetName %s, mMacAddr %s", netName.c_str(), macAddr.c_str());
    }
    if (!BuildSn()) {
        MV_LOGE("build sn failed");
        return false;
    }
    std::string error;
    if (!BuildEncodeHardId(source, error)) {
        MV_LOGE("build encode hardid failed");
        return false;
    }
    if (!GetSysArch(source)) {
        MV_LOGE("get system arch failed");
        return false;
    }
    if (!GetSysName(source)) {
        MV_LOGE("get system name failed");
        return false;
    }
    return true;
}

bool HardwareIdentity::BuildHostName(HardwareSource& source) {
    std::string name;
    if (!source.NodeName(name)) {
        hostName.clear();
        MV_LOGE("uname failed");
        return false;
    }
    hostName = name.substr(0, kMaxHostName);
    if (hostName.empty()) {
        MV_LOGE("host name is empty");
        return false;
    }
    MV_LOGI("Host name is :[ %s ]", hostName.c_str());
    return true;
}

int HardwareIdentity::GetMacAddr(HardwareSource& source) {
    netName.clear();
    macAddr = kZeroMac;
    std::vector<std::string> names;
    if (!source.InterfaceNames(names)) {
        MV_LOGE("getifaddrs is fail");
        return -1;
    }
    // Sorting makes the choice independent of the order the interfaces are listed in. A name that
    // appears several times is simply probed again.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string mac, ip;
        if (source.InterfaceAddress(name, mac, ip) != 0) {
            MV_LOGE("get_mac_by_ifaname fail, ifaname %s", name.c_str());
            continue;
        }
        // An interface with a zero MAC is still recorded, but the search goes on. It only stops at
        // the first non-zero MAC, and that interface's IPv4 address becomes clientIp.
        netName = name;
        macAddr = mac;
        if (mac != kZeroMac) {
            clientIp = ip;
            return 0;
        }
    }
    MV_LOGI("cannot find valid network card");
    return -1;
}

bool HardwareIdentity::BuildSn() {
    if (macAddr.empty()) {
        MV_LOGE("mac addr is empty");
        return false;
    }
    // The serial is 10 characters: "9LX" followed by the first 7 hex digits of the MAC's digest.
    sn = "9LX" + HexMd5(macAddr).substr(0, 7);
    MV_LOGI("tc sn is :[ %s ],  mac addr is :[ %s ]", sn.c_str(), macAddr.c_str());
    return true;
}

bool HardwareIdentity::GetHardId(HardwareSource& source, std::string& id, std::string& error) {
    std::string combined;
    std::string diskId, diskError;
    // A failed disk step does not stop the id. Its text is appended to error, and the id falls
    // back to the MAC digest alone.
    if (GetDiskSerialNum(source, diskId, diskError) == 0) {
        combined = HexMd5(diskId);
        MV_LOGD("[hardid] disk digest %s", combined.c_str());
    } else {
        MV_LOGE("[hardid] get disk hardid err = %s", diskError.c_str());
        error += diskError;
    }
    if (macAddr.empty()) {
        MV_LOGE("[hardid] getNetWorkAdapterMac err , get mac address failed");
        return false;
    }
    MV_LOGI("[hardid] Get mac is %s", macAddr.c_str());
    std::string macDigest = HexMd5(macAddr);
    // With a disk digest, each hex digit is added to the MAC digest's digit modulo 16. The id then
    // reads "<32 hex>|<mac>|<client kind>".
    combined = combined.empty() ? macDigest : AddHardId(combined, macDigest);
    id = combined + "|" + macAddr + "|" + ClientKind();
    MV_LOGD("[hardid] hardid = %s", id.c_str());
    return true;
}

bool HardwareIdentity::BuildEncodeHardId(HardwareSource& source, std::string& error) {
    std::string id;
    if (!GetHardId(source, id, error)) {
        MV_LOGE("get hardid failed: %s", error.c_str());
        return false;
    }
    if (!HardIDEncode(id, allHardId)) {
        MV_LOGE("hardid encode %s failed", id.c_str());
        return false;
    }
    // bar at 0 would mean an empty first piece.
    size_t bar = id.find('|');
    if (bar == std::string::npos || bar == 0) {
        MV_LOGE("load hid failed");
        return false;
    }
    // hardId keeps the "|mac|kind" tail but replaces the first piece by its own digest. allHardId,
    // set just above, instead digests all three pieces.
    hardId = HexMd5(id.substr(0, bar)) + id.substr(bar);
    MV_LOGD(" build  encode hardid:[ %s ]", hardId.c_str());
    return true;
}

bool HardwareIdentity::GetSysArch(HardwareSource& source) {
    static const struct {
        const char* probe;
        const char* name;
    } kArches[] = {{"x86_64", "x86_64"},
                   {"aarch64", "arm64"},
                   {"mips64", "mips64"},
                   {"loongarch64", "loongarch64"}};
    std::string machine = source.Machine();
    for (const auto& arch : kArches) {
        if (machine.find(arch.probe) != std::string::npos) {
            sysArch = arch.name;
            MV_LOGI("current system arch is [ %s ]", sysArch.c_str());
            return true;
        }
    }
    MV_LOGI("%s", machine.c_str());
    return false;
}

bool HardwareIdentity::GetSysName(HardwareSource& source) {
    std::string idLine;
    // Only the first line starting with "ID=" counts, and its value is matched by substring
    // against the names in their listed order.
    for (const std::string& line : Lines(source.OsRelease())) {
        if (line.compare(0, 3, "ID=") == 0) {
            idLine = line;
            break;
        }
    }
    for (const char* name : {"uos", "kylin", "ubuntu", "centos"}) {
        if (idLine.find(name) != std::string::npos) {
            sysName = name;
            MV_LOGI("current system name is [ %s ]", sysName.c_str());
            return true;
        }
    }
    // An unknown distribution must not stop the supervisor: the update then
    // asks for the package of the default one.
    sysName = kDefaultSysName;
    MV_LOGW("unknown system [%s], taken as [ %s ]", idLine.c_str(), sysName.c_str());
    return true;
}

void HardwareIdentity::LogCurSysInfo(HardwareSource&) const {
    MV_LOGI("os-release id : %s", sysName.c_str());
    // The os-release file and each distribution's own files are resolved through
    // torvin::paths::System, while the /proc files below are read directly. A file that cannot be
    // read is logged as a failure and skipped.
    std::vector<std::string> files = {"/etc/os-release"};
    if (sysName == "kylin") {
        files.push_back("/etc/.kyinfo");
        files.push_back("/etc/kylin-build");
    } else if (sysName == "uos") {
        files.push_back("/etc/os-version");
    } else if (sysName == "centos") {
        files.push_back("/etc/centos-release");
    }
    for (const std::string& file : files) {
        std::string path = torvin::paths::System(file);
        MV_LOGI("%s", path.c_str());
        LogFileContentByLines(path);
    }
    for (const char* file : {"/proc/version", "/proc/cmdline", "/proc/cpuinfo"}) {
        MV_LOGI("%s", file);
        LogFileContentByLines(file);
    }
}

}  // namespace wardeck
