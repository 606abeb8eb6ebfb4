// Sends arbitrary bytes to a running pellowd server over its real socket, as
// a fresh client, a declared redirection session or a declared map-control
// session (the first byte chooses), beside a redirection session that holds
// a device: the daemon refuses what does not fit and keeps serving.
#include <event2/event.h>
#include <log4cplus/loglevel.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FakeUsbSource.h"
#include "FuzzSupport.h"
#include "LibeventUtil.h"
#include "PellowFuzzSupport.h"
#include "PellowLog.h"
#include "Server.h"

namespace {

// Builds a frame as the daemon reads it: an eight-byte header holding the body length and then the
// opcode, each four bytes in host byte order, followed by the body.
std::string Frame(uint32_t opcode, const std::string& body) {
    std::string out(8, '\0');
    uint32_t length = static_cast<uint32_t>(body.size());
    memcpy(&out[0], &length, 4);
    memcpy(&out[4], &opcode, 4);
    return out + body;
}

// Returns the non-blocking descriptor whatever connect reports. The path is cut to fit sun_path,
// and the zeroed address keeps it terminated.
int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

// Reads until nothing is waiting, so that replies do not pile up in the socket between rounds.
void Drain(int fd) {
    char scratch[65536];
    while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
    }
}

// One server for the whole run. The holder connection declares a redirection session whose white
// list (vid 4660, which is 0x1234, and pid 1) matches the fake device plugged in below.
struct Daemon {
    pellowtest::FakeUsbSource source;
    event_base* base = nullptr;
    pellow::Server* server = nullptr;
    std::string path;
    int holder = -1;

    Daemon() {
        const std::string& root = fuzzsupport::PrivateRoot("pellowd_dispatch_fuzz");
        // The socket path set below lies in this folder, so the folder must exist before the
        // server starts.
        mkdir((root + "/run").c_str(), 0755);
        mkdir((root + "/run/morvane").c_str(), 0755);
        mkdir((root + "/run/morvane/hastor").c_str(), 0755);
        pellow::log_logger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        pellowtest::FakeDevice device;
        device.ports = {2};
        device.vid = 0x1234;
        device.pid = 1;
        device.product = "A";
        source.Plug(device);
        pellow::libevent_setup();
        base = event_base_new();
        server = new pellow::Server(base, source);
        server->start();
        path = root + "/run/morvane/hastor/vdi_pellowd.sock";
        holder = Connect(path);
        // The server has to accept the holder before the holder's frame is sent, and that frame
        // must be handled before any input arrives.
        Turn();
        std::string connect =
            Frame(0,
                  "{\"id\":\"holder\",\"type\":0,\"channels\":[{\"id\":1,\"redir_protocol_type\":"
                  "1,\"usb_speed_support\":30,\"mapped_device_id\":513}],\"policies\":"
                  "{\"white_list\":[{\"vid\":4660,\"pid\":1}]}}");
        send(holder, connect.data(), connect.size(), MSG_NOSIGNAL);
        Turn();
    }
    // The server sees the holder leave before it stops. The last loop pass runs callbacks still
    // pending before the base is freed.
    ~Daemon() {
        close(holder);
        Turn();
        server->stop();
        delete server;
        event_base_loop(base, EVLOOP_NONBLOCK);
        event_base_free(base);
    }
    // Several non-blocking passes, so that work one callback schedules is also done before
    // returning.
    void Turn() {
        for (int i = 0; i < 8; ++i) {
            event_base_loop(base, EVLOOP_NONBLOCK);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept across inputs: every input meets the same running server and holder session.
    static Daemon daemon;
    if (size == 0) {
        return 0;
    }
    std::string prefix;
    // For example, data[0] = 5 gives 2, which declares a type 1 session "fm". A value of 1
    // declares a redirection session on channel 4, and 0 sends the bytes as a fresh client.
    switch (data[0] % 3) {
        case 1:
            prefix =
                Frame(0,
                      "{\"id\":\"fz\",\"type\":0,\"channels\":[{\"id\":4,\"redir_protocol_type\":"
                      "1,\"usb_speed_support\":30}],\"policies\":{\"white_list\":[{\"vid\":"
                      "4660,\"pid\":1}]}}");
            break;
        case 2:
            prefix = Frame(0, "{\"id\":\"fm\",\"type\":1}");
            break;
        default:
            break;
    }
    int fd = Connect(daemon.path);
    std::string bytes = prefix + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    pellowfuzz::ShortenUnfinishedFrame(bytes);
    size_t at = 0;
    // Each round sends what the socket takes, lets the daemon read it, and drops its replies.
    // After 64 rounds the rest is abandoned.
    for (int round = 0; round < 64 && at < bytes.size(); ++round) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<size_t>(n);
        }
        daemon.Turn();
        Drain(fd);
    }
    // The daemon handles the disconnect, and what it sent the holder during this input is
    // discarded.
    close(fd);
    daemon.Turn();
    Drain(daemon.holder);
    return 0;
}
