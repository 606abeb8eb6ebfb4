// Helpers of wardeck's tests: a scripted hardware source and the identity
// digests computed here with OpenSSL, apart from the daemon's own code.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HardwareIdentity.h"
#include "TestSupport.h"

namespace wardecktest {

// MD5 as 32 upper-case hexadecimal characters; 32 "0" for an empty text.
inline std::string Md5Hex(const std::string& text) {
    if (text.empty()) {
        return std::string(32, '0');
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

inline std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The digit-wise sum the hardware id uses: each character's byte value
// modulo 16, added modulo 16.
inline std::string DigitSum(const std::string& a, const std::string& b) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        out += kHex[((static_cast<unsigned char>(a[i]) & 15) +
                     (static_cast<unsigned char>(b[i]) & 15)) &
                    15];
    }
    return out;
}

// A JSON string literal of the text.
inline std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The uid of the other local user the attack tests act as.
constexpr uid_t kNobody = testsupport::kOtherUser;

// Runs a command line through the shell: for test set-up only.
inline bool Shell(const std::string& command) {
    return system(command.c_str()) == 0;
}

// The machine's own package architecture, as dpkg names it.
inline std::string NativeArch() {
    std::string arch;
    if (FILE* pipe = popen("dpkg --print-architecture", "r")) {
        char line[64] = {};
        if (fgets(line, sizeof(line), pipe) != nullptr) {
            arch = line;
        }
        pclose(pipe);
    }
    while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) {
        arch.pop_back();
    }
    return arch;
}

// Builds a Debian package with the given control fields and one payload
// file, in folder; returns its bytes (empty on failure).
inline std::string MakeDeb(const std::string& folder, const std::string& name,
                           const std::string& version, const std::string& arch,
                           const std::string& payload) {
    const std::string tree = folder + "/tree-" + name + "-" + version + "-" + arch;
    const std::string out = tree + ".deb";
    if (!Shell("rm -rf '" + tree + "' && mkdir -p '" + tree + "/DEBIAN' '" + tree +
               "/usr/share/doc/" + name + "'")) {
        return std::string();
    }
    FILE* control = fopen((tree + "/DEBIAN/control").c_str(), "w");
    FILE* data = fopen((tree + "/usr/share/doc/" + name + "/payload").c_str(), "w");
    if (control == nullptr || data == nullptr) {
        if (control != nullptr) {
            fclose(control);
        }
        if (data != nullptr) {
            fclose(data);
        }
        return std::string();
    }
    fprintf(control,
            "Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: Test <test@example.org>\n"
            "Description: test package\n",
            name.c_str(), version.c_str(), arch.c_str());
    fwrite(payload.data(), 1, payload.size(), data);
    fclose(control);
    fclose(data);
    if (!Shell("dpkg-deb --root-owner-group -Zgzip --build '" + tree + "' '" + out +
               "' >/dev/null 2>&1")) {
        return std::string();
    }
    std::string bytes;
    if (FILE* file = fopen(out.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
            bytes.append(buffer, n);
        }
        fclose(file);
    }
    return bytes;
}

// The package database of a private root, holding the suite's package as
// installed at version (nothing installed when version is empty).
inline std::string DpkgStatus(const std::string& version) {
    if (version.empty()) {
        return std::string();
    }
    return "Package: vdi-linux-client\nStatus: install ok installed\nVersion: " + version +
           "\nArchitecture: " + NativeArch() +
           "\nMaintainer: Test <test@example.org>\nDescription: installed\n\n";
}

struct FakeInterface {
    std::string name;
    int result;  // what InterfaceAddress answers
    std::string mac;
    std::string ip;
};

class FakeSource : public wardeck::HardwareSource {
public:
    std::string nodeName = "terminal-7";
    bool nodeOk = true;
    std::vector<FakeInterface> interfaces = {{"eth0", 0, "52:54:00:12:34:56", "10.1.2.3"}};
    bool listOk = true;
    bool mtabOk = true;
    std::string mtab = "/dev/sda2 / ext4 rw 0 0\n";
    DiskResult disk = DiskResult::kOk;
    std::string serial = "WD-123456";
    std::map<std::string, std::string> partUuids;
    std::string machine = "x86_64";
    std::string osRelease = "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n";
    std::vector<std::string> diskAsked;

    bool NodeName(std::string& name) override {
        name = nodeName;
        return nodeOk;
    }
    bool InterfaceNames(std::vector<std::string>& names) override {
        for (const FakeInterface& entry : interfaces) {
            names.push_back(entry.name);
        }
        return listOk;
    }
    int InterfaceAddress(const std::string& name, std::string& mac, std::string& ip) override {
        for (const FakeInterface& entry : interfaces) {
            if (entry.name == name) {
                mac = entry.mac;
                ip = entry.ip;
                return entry.result;
            }
        }
        return -1;
    }
    bool MountTable(std::string& text) override {
        text = mtab;
        return mtabOk;
    }
    DiskResult DiskSerial(const std::string& device, std::string& out) override {
        diskAsked.push_back(device);
        out = serial;
        return disk;
    }
    bool PartUuid(const std::string& device, std::string& line) override {
        auto found = partUuids.find(device);
        if (found == partUuids.end()) {
            return false;
        }
        line = found->second;
        return true;
    }
    std::string Machine() override { return machine; }
    std::string OsRelease() override { return osRelease; }
};

}  // namespace wardecktest
