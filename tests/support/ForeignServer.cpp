#include "ForeignServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "Torvin/ProcessSignal.h"

namespace testsupport {

ForeignServer::ForeignServer(const std::string& path, uid_t uid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only plain system calls in the copy of a multi-threaded process.
        close(pipeFds[0]);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (!BecomeUser(uid) || fd < 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd, 4) != 0) {
            _exit(10);
        }
        long got = 0;
        (void)!write(pipeFds[1], &got, sizeof(got));  // listening
        int client = accept(fd, nullptr, nullptr);
        char buffer[256];
        for (ssize_t n; client >= 0 && (n = read(client, buffer, sizeof(buffer))) > 0;) {
            got += n;
        }
        (void)!write(pipeFds[1], &got, sizeof(got));
        _exit(0);
    }
    close(pipeFds[1]);
    long ready = -1;
    if (pid_ > 0 &&
        read(pipeFds[0], &ready, sizeof(ready)) == static_cast<ssize_t>(sizeof(ready))) {
        report_ = pipeFds[0];
    } else {
        close(pipeFds[0]);
    }
}

ForeignServer::~ForeignServer() {
    if (report_ >= 0) {
        close(report_);
    }
    if (pid_ > 0) {
        torvin::SignalChild(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

long ForeignServer::Received(int timeoutMs) {
    pollfd in{report_, POLLIN, 0};
    long got = -1;
    if (report_ < 0 || poll(&in, 1, timeoutMs) != 1 ||
        read(report_, &got, sizeof(got)) != static_cast<ssize_t>(sizeof(got))) {
        return -1;
    }
    return got;
}

}  // namespace testsupport
