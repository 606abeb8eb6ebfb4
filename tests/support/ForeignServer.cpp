#include "ForeignServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only plain system calls in the copy of a multi-threaded process.
        // The server ends with the test however the test ends, a crash
        // included: another user's process never outlives it (asked after
        // the change of user, which forgets it).
        close(pipeFds[0]);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (!BecomeUser(uid) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test ||
            fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd, 4) != 0) {
            _exit(10);
        }
        long got = 0;
        (void)!write(pipeFds[1], &got, sizeof(got));  // listening
        // Served as a live program serves its name, one connection after
        // another (a probe of whether anybody listens is one of them), until
        // the test ends it; each end reports all the bytes so far.
        for (;;) {
            int client = accept(fd, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            char buffer[256];
            for (ssize_t n; (n = read(client, buffer, sizeof(buffer))) > 0;) {
                got += n;
            }
            close(client);
            (void)!write(pipeFds[1], &got, sizeof(got));
        }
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
    // The first end waited for, then every end already reported.
    for (int wait = timeoutMs; report_ >= 0 && poll(&in, 1, wait) == 1; wait = 0) {
        long total = -1;
        if (read(report_, &total, sizeof(total)) != static_cast<ssize_t>(sizeof(total))) {
            break;
        }
        got = total;
    }
    return got;
}

}  // namespace testsupport
