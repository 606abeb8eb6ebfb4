// One request on wardeck.sock from a caller of another uid, as any local user
// may send it: checked and dispatched over the whole method table, on a fixed
// machine, with a runner that starts nothing. A refused request writes no
// reply; only hwfeature answers, with one JSON object of its request's id.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "SuperSocket.h"

using fuzzsupport::Check;

namespace {

// A terminal with one interface, an unreadable disk and a known system.
class FixedMachine : public wardeck::HardwareSource {
public:
    bool NodeName(std::string& name) override {
        name = "fuzz";
        return true;
    }
    bool InterfaceNames(std::vector<std::string>& names) override {
        names.push_back("eth0");
        return true;
    }
    int InterfaceAddress(const std::string&, std::string& mac, std::string& ip) override {
        mac = "52:54:00:12:34:56";
        ip = "10.0.0.1";
        return 0;
    }
    bool MountTable(std::string& text) override {
        text = "/dev/sda1 / ext4 rw 0 0\n";
        return true;
    }
    DiskResult DiskSerial(const std::string&, std::string&) override {
        return DiskResult::kOpenFailed;
    }
    bool PartUuid(const std::string&, std::string&) override { return false; }
    std::string Machine() override { return "x86_64"; }
    std::string OsRelease() override { return "ID=ubuntu\n"; }
};

wardeck::SuperSocket& Server() {
    static wardeck::SuperSocket* server = [] {
        fuzzsupport::PrepareProcess("wardeck_request_fuzz");
        auto* s = new wardeck::SuperSocket();
        s->SetHardwareSource(std::make_shared<FixedMachine>());
        s->InitHandlerMap();
        // The shortcut script would take on the caller's identity for good:
        // in this process only the params check runs.
        s->SetHandler("shortcuts",
                      [](const _MvJsonParamsObj& request, const torvin::PeerCredentials&,
                         garvo::RpcAnswer&) { return request.params.IsObject() ? 0 : -1; });
        // An update would reach the network: here only its checks of the
        // target run.
        s->SetHandler("do_update", [](const _MvJsonParamsObj& request,
                                      const torvin::PeerCredentials&, garvo::RpcAnswer&) {
            if (!request.params.IsObject() || !request.params.HasMember("vdc") ||
                !request.params.HasMember("port") || !request.params["vdc"].IsString() ||
                !request.params["port"].IsString()) {
                return -1;
            }
            return wardeck::UpdateInstaller::ValidTarget(request.params["vdc"].GetString(),
                                                         request.params["port"].GetString())
                       ? 0
                       : -1;
        });
        Check(s->LoadHardwareInfo());
        return s;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wardeck::SuperSocket& server = Server();
    const std::string request(reinterpret_cast<const char*>(data), size);
    torvin::PeerCredentials caller;
    caller.pid = 1;
    caller.uid = 65534;
    caller.gid = 65534;
    std::string reply;
    int result = server.ProcessMsg(request, caller, reply);
    Check(result == 0 || reply.empty());
    if (!reply.empty()) {
        Check(fuzzsupport::ParsesAsObject(reply));
        Check(reply.find("\"result\":{\"sn\":\"9LX") != std::string::npos);
    }
    return 0;
}
