// An unprivileged cupsd for the tests: its own ServerRoot, spool and logs in
// a temporary folder, a unix socket to listen on, and optionally one raw
// queue whose device is a file. The process's CUPS_SERVER points at it while
// the object lives.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace lomacytest {

class CupsTestServer {
public:
    struct Job {
        int id = 0;
        int copies = 0;
        std::string title;
    };

    CupsTestServer() = default;
    ~CupsTestServer();
    CupsTestServer(const CupsTestServer&) = delete;
    CupsTestServer& operator=(const CupsTestServer&) = delete;

    // Starts cupsd in dir with the queue `queue` (none when empty) as the
    // default; waits until it answers.
    bool Start(const std::string& dir, const std::string& queue);
    // Every job cupsd knows of, oldest first.
    std::vector<Job> Jobs() const;
    // The bytes of a job's document as cupsd keeps it.
    std::string Document(int id) const;

private:
    std::string dir_;
    std::string oldServer_;
    bool hadServer_ = false;
    testsupport::ChildProcess cupsd_;
};

}  // namespace lomacytest
