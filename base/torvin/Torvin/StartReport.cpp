/*
 * Lets a started program tell its parent, in one line, why its start failed. On the parent's side,
 * ChildStartReport owns a non-blocking, close-on-exec pipe: Prepare makes it and hands its writing
 * end to SpawnOptions, by descriptor and by environment variable. Spawned then drops the parent's
 * copy, and Take collects whatever has arrived. On the child's side, TakeStartReport checks the
 * descriptor named in the variable and keeps it in g_reportFd, and ReportStartFailure writes one
 * line there once and closes it.
 */
#include "Torvin/StartReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace torvin {
namespace {

// One line of reason: within a pipe's atomic write, so that it arrives whole
// and a child never waits for its parent to read it.
constexpr size_t kMaxReport = 1024;

// -1 while no report is held. TakeStartReport's compare-exchange keeps the first descriptor taken,
// and ReportStartFailure's exchange lets one caller, on any thread, write and close it.
std::atomic<int> g_reportFd{-1};

}  // namespace

ChildStartReport::~ChildStartReport() {
    Reset();
}

ChildStartReport::ChildStartReport(ChildStartReport&& other) noexcept {
    *this = std::move(other);
}

// Reset closes this object's own pipe before it takes the other's. The other is left holding -1s,
// so its destructor closes nothing twice.
ChildStartReport& ChildStartReport::operator=(ChildStartReport&& other) noexcept {
    if (this != &other) {
        Reset();
        read_ = other.read_;
        write_ = other.write_;
        text_ = std::move(other.text_);
        other.read_ = -1;
        other.write_ = -1;
        other.text_.clear();
    }
    return *this;
}

void ChildStartReport::Reset() {
    for (int* fd : {&read_, &write_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    text_.clear();
}

bool ChildStartReport::Prepare(SpawnOptions& options) {
    // Reset first, so a repeated Prepare closes the earlier pipe instead of leaking it.
    Reset();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        MV_LOGE("no pipe for a start report: %d, %s", errno, strerror(errno));
        return false;
    }
    read_ = fds[0];
    write_ = fds[1];
    options.inheritedDescriptor = write_;
    options.environment.push_back({kStartReportEnv, std::to_string(write_)});
    return true;
}

void ChildStartReport::Spawned() {
    if (write_ >= 0) {
        close(write_);
        write_ = -1;
    }
}

std::string ChildStartReport::Take() {
    char buffer[kMaxReport];
    // Reads until kMaxReport bytes are held in all. An empty non-blocking pipe (EAGAIN) or a
    // closed writing end (0) ends the loop. text_ persists, so later calls add to what earlier
    // ones read.
    while (read_ >= 0 && text_.size() < kMaxReport) {
        ssize_t n = read(read_, buffer, kMaxReport - text_.size());
        if (n > 0) {
            text_.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // nothing more now, or the child's end is closed
        }
    }
    // Cuts at the first newline, or keeps everything when none came yet. For example, "bad
    // name\nx" gives "bad name".
    std::string line = text_.substr(0, text_.find('\n'));
    return line;
}

void TakeStartReport() {
    const char* value = getenv(kStartReportEnv);
    long long number = -1;
    const bool named = value != nullptr && ParseWholeDecimal(value, 3, INT_MAX, number);
    // Removed even when the value does not parse, so no program started later sees it.
    unsetenv(kStartReportEnv);
    if (!named) {
        return;
    }
    const int fd = static_cast<int>(number);
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 ||
        (flags & O_ACCMODE) != O_WRONLY) {
        MV_LOGW("%s names no pipe to write into: no start report", kStartReportEnv);
        return;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int none = -1;
    if (!g_reportFd.compare_exchange_strong(none, fd)) {
        close(fd);
    }
}

void ReportStartFailure(const std::string& why) {
    // Swapped to -1 first, so a second report finds nothing and writes nothing.
    const int fd = g_reportFd.exchange(-1);
    if (fd < 0) {
        return;
    }
    // At most 1023 bytes plus the newline. Inner newlines become spaces, so Take's cut returns the
    // whole reason; "a\nb" is sent as "a b\n".
    std::string line = why.substr(0, kMaxReport - 1);
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    line += '\n';
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

}  // namespace torvin
