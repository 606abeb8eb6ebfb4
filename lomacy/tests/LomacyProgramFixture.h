// The lomacy program under test: a private X display, a hastor stand-in
// that hands out the session's configuration and the RDP test server, and
// the program started against them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RdpTestClient.h"
#include "TestSupport.h"
#include "XSession.h"
#include "xf_idle.h"
#include "xf_requests.h"

namespace lomacytest {

inline const std::string kSslctx(128, 'a');

inline std::string ConfDocument(unsigned mapClipboard = 0) {
    return "<conf><RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"0\" MapClipboard=\"" +
           std::to_string(mapClipboard) +
           "\" account_policy=\"0\" session_keeptime=\"30\"/>"
           "<Other login_name=\"tester\" sslctx=\"" +
           kSslctx +
           "\"/><TcConf vdc_lan_ip=\"10.0.0.1\" vdc_lan_port=\"443\" vdc_force_link=\"0\"/></conf>";
}

inline std::string ResourceData(int port) {
    return "{\"SvpnId\":1,\"Twfid\":\"0123456789abcdef\",\"ServerIp\":\"127.0.0.1\","
           "\"User\":\"tester\",\"Pwd\":\"secret\",\"Port\":" +
           std::to_string(port) +
           ",\"Ngs2port\":0,\"ResId\":5,\"AppPath\":\"C:\\\\Windows\\\\notepad.exe\","
           "\"AppParam\":\"\",\"AppDirectory\":\"\",\"ResName\":\"Notepad\"}";
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LomacyProgramTest : public ::testing::Test {
protected:
    static constexpr const char* kRuntimeDir = "/run/user";

    virtual testsupport::XSession::Options XOptions() const {
        return testsupport::XSession::Bare(640, 480);
    }
    void SetUp() override {
        ASSERT_TRUE(x_.Start(XOptions()));
        root_.MakeDir("/run/morvane/hastor");
        root_.MakeDir("/home/user");
        root_.MakeDir("/var/log/morvane/hastor");
        // A login session's runtime folder: the sound channel's client library
        // keeps its files there, where it would otherwise make a folder of
        // its own in /tmp that outlives the test.
        ASSERT_EQ(chmod(root_.MakeDir(kRuntimeDir).c_str(), 0700), 0);
        hastor_ = std::make_unique<testsupport::RecordingListener>(xf_hastor_socket_path());
        ASSERT_TRUE(hastor_->ok());
        hastor_->SetResponder([this](const std::string& message) -> std::string {
            if (Has(message, "\"method\":\"lomacy_get_conf\"")) {
                return conf_;
            }
            if (Has(message, "\"method\":\"lomacy_get_vdcinfo\"")) {
                return "{\"vdc_ip\":\"10.1.2.3\",\"vdc_port\":\"443\"}";
            }
            if (Has(message, "\"method\":\"lomacy_get_rcinfo\"")) {
                return ResourceData(peer_.port());
            }
            return "";
        });
    }

    bool StartLomacy(const std::vector<std::string>& arguments) {
        // A copy under another name: no search for processes named lomacy
        // (fennig's log-off, in the tray tests beside these) can reach it.
        const std::string program = root_.path() + "/lomacy-under-test";
        if (access(program.c_str(), X_OK) != 0) {
            std::ifstream in(LOMACY_PROGRAM, std::ios::binary);
            std::ofstream out(program, std::ios::binary);
            out << in.rdbuf();
            out.close();
            if (!out || chmod(program.c_str(), 0755) != 0) {
                return false;
            }
        }
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = x_.Environment();
        environment.emplace_back("XDG_CONFIG_HOME", root_.path() + "/home/user/.config");
        environment.emplace_back("XDG_RUNTIME_DIR", root_.Full(kRuntimeDir));
        if (!idleMs_.empty()) {
            environment.emplace_back(kIdleTimeEnv, idleMs_);
        }
        return lomacy_.Start(argv, environment);
    }

    std::vector<std::string> HastorMethods() const {
        std::vector<std::string> methods;
        for (const std::string& m : hastor_->Messages()) {
            size_t at = m.find("\"method\":\"");
            if (at != std::string::npos) {
                at += 10;
                methods.push_back(m.substr(at, m.find('"', at) - at));
            }
        }
        return methods;
    }

    bool HastorGot(const std::string& method) const {
        for (const std::string& m : HastorMethods()) {
            if (m == method) {
                return true;
            }
        }
        return false;
    }

    // What to show when a wait on lomacy fails: its session logs, what the
    // server got and what it asked of hastor.
    std::string Diagnosis() const {
        std::string text;
        const std::string logs = root_.path() + "/var/log/morvane/hastor";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logs, error)) {
            text += "== " + entry.path().filename().string() + "\n" +
                    testsupport::ReadFile(entry.path().string());
        }
        text += "== server record\n";
        for (const std::string& line : peer_.Record()) {
            text += line + "\n";
        }
        text += "== asked of hastor:";
        for (const std::string& method : HastorMethods()) {
            text += " " + method;
        }
        return text + "\n";
    }

    std::string KnownHosts() const {
        return testsupport::ReadFile(root_.path() + "/home/user/.config/freerdp/known_hosts2");
    }

    testsupport::TempRoot root_;
    testsupport::XSession x_;
    std::unique_ptr<testsupport::RecordingListener> hastor_;
    RdpPeerProcess peer_;
    testsupport::ChildProcess lomacy_;
    std::string conf_ = ConfDocument();
    // The idle time lomacy is started with (milliseconds); empty: its own.
    std::string idleMs_;
};

}  // namespace lomacytest
