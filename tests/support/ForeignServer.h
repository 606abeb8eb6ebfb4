// A unix socket server run by another user, for tests of what a client tells
// a server that is not of its own user: a forked child that became that user
// listens at the path, serves one connection after another and reports how
// many bytes arrived before each client closed. Written on the plain socket API,
// independent of the suite's socket code; needs root to change user.
#pragma once

#include <sys/types.h>

#include <string>

#include "TestSupport.h"

namespace testsupport {

class ForeignServer {
public:
    explicit ForeignServer(const std::string& path, uid_t uid = kOtherUser);
    // Ends the child, whatever it is doing.
    ~ForeignServer();
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    // Whether it listens at the path.
    bool ok() const { return report_ >= 0; }
    // The bytes all its connections carried, once one of them ended (waited
    // for up to timeoutMs) and counting every other that ended by then; -1
    // when none ended.
    long Received(int timeoutMs = 20000);

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

}  // namespace testsupport
