// The camera client against the scripted camera service of
// tests/peers/camera_peer.py, over a stream socket, on the played camera.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <thread>

#include "CameraTestUtil.h"
#include "Torvin/ProcessSignal.h"

extern char** environ;

using namespace vistreltest;

namespace {

// How long, in milliseconds, WaitExit waits for the peer to end.
constexpr int kWaitMs = 60000;

// Runs the scripted peer as a python3 child. One end of a socket pair becomes its channel, its
// stdout comes back through a pipe, and the other socket end stays here as fd().
class CameraPeer {
public:
    explicit CameraPeer(const std::vector<std::string>& extra) {
        int channel[2];
        int out[2];
        // If the socket pair or the pipe cannot be made, pid stays -1 and started() is false.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
            pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        fd_ = channel[0];
        // Copied to 10 or above without close-on-exec, so this one descriptor survives into the
        // child while the CLOEXEC originals do not. Its number goes on the command line.
        int child_fd = fcntl(channel[1], F_DUPFD, 10);  // without close-on-exec
        std::vector<std::string> args = {"python3",
                                         std::string(MORVANE_PEERS_DIR) + "/camera_peer.py",
                                         "--channel-fd", std::to_string(child_fd)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes into the pipe that WaitForLine reads.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copies of the child's ends, so the pipe reaches end of file once
        // the child exits.
        close(channel[1]);
        close(child_fd);
        close(out[1]);
        out_ = out[0];
    }
    ~CameraPeer() {
        // A status_ still at -1 means WaitExit never collected the child, so it is killed and
        // reaped here.
        if (pid_ > 0 && status_ < 0) {
            torvin::SignalChild(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    int fd() const { return fd_; }
    bool started() const { return pid_ > 0; }
    // Blocks until the peer prints the line (or ends).
    bool WaitForLine(const std::string& line) {
        std::string text;
        char c;
        // Reads one byte at a time so nothing past the line is taken from the pipe; end of file
        // gives false.
        while (read(out_, &c, 1) == 1) {
            if (c == '\n') {
                if (text == line) {
                    return true;
                }
                text.clear();
            } else {
                text += c;
            }
        }
        return false;
    }
    int WaitExit() {
        int status = 0;
        if (!testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                    kWaitMs)) {
            return -1;
        }
        // A child ended by a signal reports 128.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int out_ = -1;
    int status_ = -1;
};

// user carries the socket descriptor. Partial sends are resumed, and MSG_NOSIGNAL turns a closed
// peer into an error rather than SIGPIPE. On an error the rest of the message is dropped.
void WriteToPeer(uint64_t user, const uint8_t* msg, uint32_t length) {
    int fd = static_cast<int>(user);
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(fd, msg + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

struct PeerCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t compress_format;
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class CameraPeerSession : public ::testing::TestWithParam<PeerCase> {};

TEST_P(CameraPeerSession, FullSessionAsTheServerDrivesIt) {
    ScopedPolicy policy(GetParam().compress_format);
    CameraPeer peer(GetParam().args);
    ASSERT_TRUE(peer.started());
    FakeCamera camera;
    uvc_cli_ctx* ctx = uvc_cli_init_backend(camera.context(), &FakeCamera::kBackend);
    ASSERT_NE(ctx, nullptr);
    uvc_cli_callbacks cbs{static_cast<uint64_t>(peer.fd()), WriteToPeer};
    uvc_cli_set_callbacks(ctx, &cbs);
    // The host's side: every byte from the channel goes to the client.
    std::thread pump([&] {
        uint8_t buffer[4096];
        for (;;) {
            ssize_t n = recv(peer.fd(), buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return;
            }
            uvc_cli_on_data(ctx, buffer, static_cast<int32_t>(n));
        }
    });
    // Opening starts the exchange; from then on the peer drives the session and prints stopped
    // when it is done.
    ASSERT_EQ(uvc_cli_open(ctx, camera.device(), nullptr, 0), 0);
    bool stopped = peer.WaitForLine("stopped");
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(camera.streaming());
    // The client is closed before waiting for the peer's exit, and the channel is shut only after
    // it, so the pump keeps delivering bytes while the peer finishes.
    uvc_cli_close(ctx);
    EXPECT_EQ(peer.WaitExit(), 0);
    shutdown(peer.fd(), SHUT_RDWR);
    pump.join();
    uvc_cli_deinit(ctx);
}

// Each case gives the peer its command-line arguments and ScopedPolicy its compress format; the
// name labels the test.
INSTANTIATE_TEST_SUITE_P(
    Formats, CameraPeerSession,
    ::testing::Values(PeerCase{"Yuyv", {}, 0},
                      PeerCase{"ThirdMjpegFrame",
                               {"--format", "2", "--frame", "3", "--width", "640", "--height",
                                "480", "--frame-bytes", "2000", "--compress", "4"},
                               1}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
