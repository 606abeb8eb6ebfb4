/*
 * Checks PipeCommunication, which wraps one pipe. init creates a close-on-exec read end and write
 * end, send writes a whole buffer, recv makes one read of at most the size given, and destory
 * closes both ends and sets the getters back to -1. DropEnd makes it look as if another process
 * closed its end, so the end-of-file and EPIPE paths can be reached inside one process. Failures
 * are checked through the log lines that LogCapture collects.
 */
#include "nadrel/PipeCommunication.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// Drops the pipe's end behind fd while keeping the number valid, as when the
// process at the other end closes its copy.
void DropEnd(int fd) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // dup2 closes the pipe end at fd and puts /dev/null under the same number, so the object still
    // holds a valid descriptor while this process has no copy of that pipe end left.
    ASSERT_EQ(fd, dup2(null, fd));
    // The temporary number is no longer needed; fd alone keeps /dev/null open.
    close(null);
}

TEST(PipeCommunicationTest, BytesSentComeBack) {
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    ASSERT_TRUE(pipe.send("hello", 5));
    char buffer[64] = {0};
    EXPECT_EQ(5, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_STREQ("hello", buffer);
}

TEST(PipeCommunicationTest, RecvReadsOnceUpToSize) {
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    ASSERT_TRUE(pipe.send("0123456789", 10));
    char buffer[64] = {0};
    // recv makes a single read of at most 4 bytes; the other 6 bytes stay in the pipe for the next
    // call.
    EXPECT_EQ(4, pipe.recv(buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    EXPECT_EQ(6, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_EQ("456789", std::string(buffer, 6));
}

TEST(PipeCommunicationTest, RecvWithSizeBelowOneReadsNothing) {
    testsupport::LogCapture logs;
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    ASSERT_TRUE(pipe.send("x", 1));
    char buffer[4] = {0};
    // Sizes of 0 and -1 return 0 at once, read nothing and log nothing, so the byte stays queued
    // for the last recv.
    EXPECT_EQ(0, pipe.recv(buffer, 0));
    EXPECT_EQ(0, pipe.recv(buffer, -1));
    EXPECT_EQ('\0', buffer[0]);
    EXPECT_TRUE(logs.Lines().empty()) << logs.All();
    EXPECT_EQ(1, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_EQ('x', buffer[0]);
}

TEST(PipeCommunicationTest, RecvAfterTheWriterClosedReturnsZero) {
    testsupport::LogCapture logs;
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    ASSERT_TRUE(pipe.send("ab", 2));
    DropEnd(pipe.getWriteFd());
    char buffer[8];
    // Bytes written before the end was dropped are still delivered; only the recv after them sees
    // end of file, which returns 0 and logs a '3:'-prefixed line.
    EXPECT_EQ(2, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_EQ(0, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_TRUE(logs.Contains("3:")) << logs.All();
    EXPECT_TRUE(logs.Contains("pipe close at opposite end")) << logs.All();
}

TEST(PipeCommunicationTest, SendToAClosedReaderFails) {
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending
    // the test process; the old action is put back at the end.
    ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &old));
    testsupport::LogCapture logs;
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    DropEnd(pipe.getReadFd());
    EXPECT_FALSE(pipe.send("x", 1));
    EXPECT_TRUE(logs.Contains("write pipe failed, errno:" + std::to_string(EPIPE))) << logs.All();
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(PipeCommunicationTest, SendWritesMoreThanThePipeHolds) {
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    // 1 MiB is more than a pipe holds at once, so send can only return after the reader thread has
    // drained part of it; without that thread the call would block.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // Bytes vary with their position, so a lost, repeated or reordered chunk fails the final
        // comparison.
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        while (received.size() < data.size()) {
            ssize_t n = pipe.recv(buffer, sizeof(buffer));
            // End of file or an error stops the thread instead of looping forever.
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(pipe.send(data.data(), data.size()));
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST(PipeCommunicationTest, CallsWithoutAPipeFail) {
    nadrel::PipeCommunication unopened;
    nadrel::PipeCommunication destroyed;
    ASSERT_TRUE(destroyed.init());
    // Both objects must behave alike: one never initialised, and one initialised and then closed.
    destroyed.destory();
    for (nadrel::PipeCommunication* pipe : {&unopened, &destroyed}) {
        testsupport::LogCapture logs;
        EXPECT_EQ(-1, pipe->getReadFd());
        EXPECT_EQ(-1, pipe->getWriteFd());
        EXPECT_FALSE(pipe->send("x", 1));
        char buffer[4];
        EXPECT_EQ(-1, pipe->recv(buffer, sizeof(buffer)));
        EXPECT_TRUE(logs.Contains("write pipeFd is invalid")) << logs.All();
        EXPECT_TRUE(logs.Contains("read pipeFd is invalid")) << logs.All();
        // The getters log nothing, while send and recv log one line each; destory is then called
        // again on an object that has no pipe.
        EXPECT_EQ(2u, logs.Lines().size()) << logs.All();
        pipe->destory();
    }
}

TEST(PipeCommunicationTest, EndsAreCloseOnExecAndDestoryClosesThem) {
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    int readFd = pipe.getReadFd();
    int writeFd = pipe.getWriteFd();
    ASSERT_GE(readFd, 0);
    ASSERT_GE(writeFd, 0);
    EXPECT_TRUE(fcntl(readFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(writeFd, F_GETFD) & FD_CLOEXEC);
    pipe.destory();
    EXPECT_EQ(-1, pipe.getReadFd());
    EXPECT_EQ(-1, pipe.getWriteFd());
    // fcntl on a closed number returns -1, which shows destory closed both ends.
    EXPECT_EQ(-1, fcntl(readFd, F_GETFD));
    EXPECT_EQ(-1, fcntl(writeFd, F_GETFD));
}

TEST(PipeCommunicationTest, SecondInitReplacesThePair) {
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    int oldRead = pipe.getReadFd();
    int oldWrite = pipe.getWriteFd();
    ASSERT_TRUE(pipe.send("old", 3));
    // The second init replaces the pair, so the 'old' bytes go with the first pipe and are never
    // read back.
    ASSERT_TRUE(pipe.init());
    // The first pair is closed, not leaked (its numbers may be reused by the second).
    for (int fd : {oldRead, oldWrite}) {
        // A new pair may reuse an old number, so an old number counts as closed if it is one of
        // the new ends or is invalid.
        EXPECT_TRUE(fd == pipe.getReadFd() || fd == pipe.getWriteFd() || fcntl(fd, F_GETFD) == -1);
    }
    ASSERT_TRUE(pipe.send("new", 3));
    char buffer[8] = {0};
    EXPECT_EQ(3, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_STREQ("new", buffer);
}

TEST(PipeCommunicationTest, ChildWritesAndParentReads) {
    nadrel::PipeCommunication pipe;
    ASSERT_TRUE(pipe.init());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child is killed if the test process dies, and _exit skips the test framework's exit
        // handling in the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // fork gave the child both ends; it closes its copy of the read end and only writes.
        close(pipe.getReadFd());
        _exit(pipe.send("from child", 10) ? 0 : 1);
    }
    char buffer[16] = {0};
    // recv blocks until the child's write arrives.
    EXPECT_EQ(10, pipe.recv(buffer, sizeof(buffer)));
    EXPECT_STREQ("from child", buffer);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
