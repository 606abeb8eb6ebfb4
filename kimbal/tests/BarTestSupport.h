// A plain unix-socket client for the bar's tests, on the socket API alone
// (independent of the suite's socket code).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bartest {

// Connects, writes the request (shutting the sending side when told) and
// reads until the server closes; "<no connect>" when nobody listens.
inline std::string Exchange(const std::string& path, const std::string& request,
                            bool shutWrite = false) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return "<no connect>";
    }
    if (!request.empty()) {
        (void)!write(fd, request.data(), request.size());
    }
    if (shutWrite) {
        shutdown(fd, SHUT_WR);
    }
    std::string got;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        got.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

}  // namespace bartest
