// The reply of a desktop query as the client service reads it from the VDC
// link: a record head, a body of the announced length and the ResourceInfo
// XML 24 bytes into the decrypted body. The input is the reply in the clear;
// its body is encrypted here with the link key, so that the reader decrypts
// it back into the bytes the fuzzer chose. Every length and offset must be
// checked against the bytes that arrived.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/VDIConn.h"
#include "TupalClient.h"

namespace {

void Quiet(int, const char*) {}

// The desktop folders of a desktop policy, without starting anything.
class NoCommands : public torvin::CommandRunner {
public:
    torvin::CommandResult Run(const std::vector<std::string>&, bool) override {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        result.output = "/home/fuzz\n";
        return result;
    }
    pid_t Spawn(const std::vector<std::string>&, const torvin::SpawnOptions&) override {
        return -1;
    }
};

const unsigned char kKey[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                'B', 'C', 'D', 'E', 'F', 'F', 'E', 'D', 'C', 'B', 'A',
                                '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};

// Larger inputs would not fit the socket buffer in one write.
constexpr size_t kMaxInput = 70000;

TupalClient& Client() {
    static TupalClient* client = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        torvin::SetRunnerForTesting(std::make_shared<NoCommands>());
        auto* created = new TupalClient();
        created->SetVdcIoTimeout(1);
        return created;
    }();
    return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    TupalClient& client = Client();
    std::vector<unsigned char> wire(data, data + size);
    if (wire.size() > VD_RECORD_HEAD_LEN) {
        VdRc4State rc4;
        if (!rc4.SetKey(kKey, sizeof(kKey)) ||
            !rc4.Process(wire.data() + VD_RECORD_HEAD_LEN, wire.data() + VD_RECORD_HEAD_LEN,
                         wire.size() - VD_RECORD_HEAD_LEN)) {
            abort();
        }
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    int buffer = static_cast<int>(2 * kMaxInput);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    while (written < wire.size()) {
        ssize_t n = write(fds[1], wire.data() + written, wire.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    close(fds[1]);  // the reader finds the end of the stream, never a wait

    const int result = client.RecvVDesktopReply(fds[0], kKey, true);
    close(fds[0]);
    if (result != 0 && result != -1) {
        abort();  // a closed stream is a failure, never a time-out or a cancel
    }
    // A reply that was taken in had a body that covered its XML offset.
    if (result == 0 && (size < VD_RECORD_HEAD_LEN + VDI_VDESKTOP_REPLY_XML_OFFSET ||
                        client.GetVDesktopQueryResult().empty())) {
        abort();
    }
    return 0;
}
