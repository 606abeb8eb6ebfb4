// fennig's requests to the other programs: the configuration query to the
// local agent over its AGT frames, and the send-only messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "ForeignServer.h"
#include "OwnProcess.h"
#include "PeerRequests.h"
#include "TestSupport.h"

namespace {

// A stand-in of ostrel.sock written on the plain socket API: takes one
// connection, records the query and answers with `reply` (raw bytes).
class AgentStandIn {
public:
    // Binds and listens at once, so the socket exists before the query under test connects.
    // Failures only mark the test failed and do not stop it.
    AgentStandIn(const std::string& path, std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path instead of overrunning it.
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            int conn = accept(fd_, nullptr, nullptr);
            // The thread ends without recording anything when accept fails, as happens after the
            // destructor's shutdown.
            if (conn < 0) {
                return;
            }
            char buffer[64];
            size_t got = 0;
            // Reads until 24 bytes arrive, the size of the expected query, or until the peer
            // closes or an error occurs. Reads never go past the 64-byte buffer.
            while (got < 24) {
                ssize_t n = read(conn, buffer + got, sizeof(buffer) - got);
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
            }
            query_.assign(buffer, got);
            // Written in two parts, to show that the reply is read whole.
            size_t half = reply_.size() / 2;
            // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the
            // test process.
            send(conn, reply_.data(), half, MSG_NOSIGNAL);
            usleep(20000);
            send(conn, reply_.data() + half, reply_.size() - half, MSG_NOSIGNAL);
            close(conn);
        });
    }
    // Shutdown comes first so the thread cannot stay blocked in accept. The descriptor is closed
    // only after the thread is joined.
    ~AgentStandIn() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    // Joining first makes sure query_ is fully written before it is read. The no-op thread left in
    // its place keeps the destructor's join valid.
    std::string query() {
        thread_.join();
        thread_ = std::thread([] {});
        return query_;
    }

private:
    int fd_ = -1;
    std::string reply_;
    std::string query_;
    std::thread thread_;
};

// A reply frame is the six-byte prefix, then the type and the payload length in the host's byte
// order, then four zero bytes, then the payload.
std::string AgentFrame(uint16_t type, const std::string& payload) {
    std::string frame("AGT\0\1\0", 6);
    frame.append(reinterpret_cast<const char*>(&type), 2);
    uint32_t length = static_cast<uint32_t>(payload.size());
    frame.append(reinterpret_cast<const char*>(&length), 4);
    frame.append(4, '\0');
    return frame + payload;
}

class ConfQuery : public ::testing::Test {
protected:
    void SetUp() override { runDir_ = root_.MakeDir("/run/morvane/hastor"); }
    testsupport::TempRoot root_;
    std::string runDir_;
};

TEST_F(ConfQuery, TheQueryFrameAndTheRemoteAppChildren) {
    std::string xml =
        "<conf><Other/><RemoteApp><Path name=\"a\"/><Path name=\"b\">x</Path>"
        "</RemoteApp></conf>";
    // A document longer than the old 8191-byte buffer is read whole.
    xml.insert(6, "<Pad>" + std::string(12000, 'p') + "</Pad>");
    // The payload carries a terminating NUL after the XML.
    AgentStandIn agent(runDir_ + "/ostrel.sock", AgentFrame(0xF00B, xml + std::string(1, '\0')));
    std::vector<std::string> children = fennig::QueryRemoteAppConfig();
    // The query is a 12-byte header followed by the 12-character request name, 24 bytes in all.
    // That is the count the listener reads up to.
    std::string expected("AGT\0\1\0\x0b\0\x0c\0\0\0get_conf_xml", 24);
    EXPECT_EQ(agent.query(), expected);
    ASSERT_EQ(children.size(), 2u);
    // Each child element of RemoteApp comes back as its own XML text, in document order.
    EXPECT_NE(children[0].find("name=\"a\""), std::string::npos);
    EXPECT_NE(children[1].find(">x</Path>"), std::string::npos);
}

TEST_F(ConfQuery, FailuresGiveNoConfiguration) {
    struct Case {
        const char* name;
        std::string reply;
        const char* logged;
    };
    // The cases cover an empty reply, a document cut short after "<conf", a document with no
    // RemoteApp element, a corrupted prefix, and a frame of 30 bytes. The 30-byte frame holds its
    // 16-byte header and only 14 of the 40 payload bytes it declares.
    const std::vector<Case> cases = {
        {"empty", "", "output is empty!"},
        {"not xml", AgentFrame(0xF00B, std::string("<conf", 6)), "LoadXmlUserFile fail"},
        {"no RemoteApp", AgentFrame(0xF00B, std::string("<conf><A/></conf>", 18)),
         "<RemoteApp> node not found"},
        {"bad magic", "XYZ" + AgentFrame(0xF00B, "<conf/>").substr(3), "bad frame"},
        {"cut frame", AgentFrame(0xF00B, "<conf><RemoteApp><P/></RemoteApp></conf>").substr(0, 30),
         "unix socket read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        {
            // The inner scope ends the listener before the next case begins.
            AgentStandIn agent(runDir_ + "/ostrel.sock", c.reply);
            EXPECT_TRUE(fennig::QueryRemoteAppConfig().empty());
        }
        // The socket file stays behind after close, and the next bind on the same path would fail,
        // so it is removed here.
        unlink((runDir_ + "/ostrel.sock").c_str());
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    }
    testsupport::LogCapture log;
    // With no listener left at the path, the query fails already at connect.
    EXPECT_TRUE(fennig::QueryRemoteAppConfig().empty());
    EXPECT_TRUE(log.Contains("unix socket connect error")) << log.All();
}

// Another user's server at the agent's name is not asked: it learns nothing
// of the query, and what it would answer never becomes the tray's list.
using HostileConfQuery = ConfQuery;

TEST_F(HostileConfQuery, AnAgentOfAnotherUserIsNotAsked) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve as another user";
    }
    // The sticky, world-writable run directory lets another user's server create its socket where
    // the agent's would be.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(runDir_.c_str(), 01777), 0);
    testsupport::ForeignServer other(runDir_ + "/ostrel.sock");
    ASSERT_TRUE(other.ok());
    testsupport::LogCapture log;
    EXPECT_TRUE(fennig::QueryRemoteAppConfig().empty());
    // Received counts what the foreign server got, so 0 means fennig refused before sending any
    // part of the query.
    EXPECT_EQ(other.Received(), 0);
    EXPECT_TRUE(log.Contains("runs as uid " + std::to_string(testsupport::kOtherUser) +
                             " (nobody), not as us or root"))
        << log.All();
}

TEST_F(ConfQuery, MessagesReachTheirReceiversInOrder) {
    testsupport::RecordingListener hastor(runDir_ + "/hastor.sock");
    // Each message is a JSON-RPC notification holding only the method name, and messages arrive in
    // the order they were sent.
    fennig::SendNotify("reset_shortcuts", morvane::shared::kHastorSocket);
    fennig::SendNotify("update_client_name", morvane::shared::kHastorSocket);
    ASSERT_TRUE(hastor.WaitFor(2));
    EXPECT_EQ(hastor.Messages()[0], R"({"jsonrpc":"2.0","method":"reset_shortcuts"})");
    EXPECT_EQ(hastor.Messages()[1], R"({"jsonrpc":"2.0","method":"update_client_name"})");
    // No receiver: lost, logged, nothing else.
    testsupport::LogCapture log;
    // No listener serves this socket, so the message is dropped after logging.
    fennig::SendNotify("reboot", morvane::shared::kKimbalSocket);
    EXPECT_TRUE(log.Contains("not delivered")) << log.All();
}

TEST(OwnProcess, OnlyOurOwnProgramOfThatNameIsSignalled) {
    // Tokens are read by their leading digits, so "34x" gives 34 and "abc" is skipped. Nothing
    // after the newline is read, so 78 is not in the list.
    EXPECT_EQ(fennig::ParsePidList("12 34x abc 56\n78"), (std::vector<pid_t>{12, 34, 56}));
    EXPECT_TRUE(fennig::ParsePidList("").empty());
    testsupport::LogCapture log;
    // Ourselves under another name, pid 1 (init), a pid that is not there.
    EXPECT_FALSE(fennig::IsOwnProgram(getpid(), "lomacy"));
    EXPECT_TRUE(log.Contains("not lomacy")) << log.All();
    EXPECT_FALSE(fennig::TerminateOwnProgram(1, "init"));
    EXPECT_FALSE(fennig::IsOwnProgram(0x3ffffff0, "lomacy"));
    char self[4096];
    // readlink does not add a terminator, so one byte is held back and the length it returns is
    // used.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    std::string name = std::string(self, static_cast<size_t>(n));
    name = name.substr(name.find_last_of('/') + 1);
    // The check passes for the test's own pid under its real executable name.
    EXPECT_TRUE(fennig::IsOwnProgram(getpid(), name));
}

}  // namespace
