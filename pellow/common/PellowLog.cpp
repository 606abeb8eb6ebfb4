#include "PellowLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/spi/loggingevent.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include "Morvane/LogRotation.h"
#include "Morvane/PathRule.h"
#include "PellowProtocol.h"

namespace pellow {
namespace {

// Writes records to a file opened without following links, created with the
// given mode and tightened to it when it already existed wider. It rotates as
// every log file of the suite does, so that no flood of records fills the
// log folder.
class SafeFileAppender : public log4cplus::Appender {
public:
    SafeFileAppender(const std::string& path, mode_t mode) : path_(path), mode_(mode) {
        open_file();
        if (fd_ >= 0 && size_ >= morvane::logrotation::kLogFileLimit) {
            rotate();
        }
    }
    ~SafeFileAppender() override { destructorImpl(); }
    bool ok() const { return fd_ >= 0; }
    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        closed = true;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        if (fd_ < 0) {
            return;
        }
        log4cplus::tostringstream text;
        layout->formatAndAppend(text, event);
        std::string line = text.str();
        if (size_ + static_cast<int64_t>(line.size()) > morvane::logrotation::kLogFileLimit) {
            rotate();
        }
        const char* p = line.data();
        size_t left = line.size();
        while (fd_ >= 0 && left > 0) {
            ssize_t n = write(fd_, p, left);
            if (n <= 0) {
                return;
            }
            p += n;
            left -= static_cast<size_t>(n);
            size_ += n;
        }
    }

private:
    void open_file() {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode_);
        struct stat st {};
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0 && (st.st_mode & 07777) != mode_) {
            fchmod(fd_, mode_);
        }
        size_ = st.st_size;
    }
    // The full file becomes the backup. Where it cannot (a folder stands at
    // the backup's name), the file is begun anew in place: the bound holds
    // either way.
    void rotate() {
        if (rename(path_.c_str(), morvane::logrotation::BackupName(path_).c_str()) == 0) {
            ::close(fd_);
            open_file();
        } else if (ftruncate(fd_, 0) == 0) {
            size_ = 0;
        }
    }

    std::string path_;
    mode_t mode_;
    int fd_ = -1;
    int64_t size_ = 0;
};

// The folder of a log file, made (0700) when missing, and kept only when it
// is a folder of our own that nobody else may write: root's daemons' folder,
// or a user's own inside the shared log folder, where the sticky bit keeps
// every other user from swapping it once it is ours.
bool own_log_folder(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    if (dir == morvane::pathrule::RootFromEnvironment() + morvane::pathrule::kLogDir) {
        return true;  // root's own programs, other than its daemons
    }
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

std::mutex g_init_mutex;
std::unique_ptr<log4cplus::ConfigureAndWatchThread> g_config_watch_thr;
log4cplus::Logger* g_logger_default = nullptr;

std::string installed(const char* dir, const std::string& name) {
    return morvane::pathrule::RootFromEnvironment() + dir + "/" + name;
}

}  // namespace

std::string etc_path(const std::string& name) {
    return installed(morvane::pathrule::kEtcDir, name);
}
std::string run_path(const std::string& name) {
    return installed(morvane::pathrule::kRunDir, name);
}
std::string log_path(const std::string& name) {
    return installed(morvane::pathrule::kLogDir, name);
}

log4cplus::Logger& log_logger() {
    static log4cplus::Initializer initializer;
    static log4cplus::Logger root = log4cplus::Logger::getRoot();
    return g_logger_default != nullptr ? *g_logger_default : root;
}

std::string log_file_for(const std::string& name, unsigned uid) {
    const std::string root = morvane::pathrule::RootFromEnvironment();
    if (name == "pellowd") {
        return root + morvane::pathrule::kRootLogDir + "/pellowd.log";
    }
    return morvane::pathrule::UserLogDir(root, uid) + "/libpellow_" + name + "." +
           std::to_string(uid) + ".log";
}

void log_init(const char* name) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    try {
        log_logger();
        std::string config = etc_path(kLogConfigName);
        // One watcher serves every open of the process.
        if (!g_config_watch_thr && access(config.c_str(), R_OK) == 0) {
            g_config_watch_thr.reset(new log4cplus::ConfigureAndWatchThread(config, 60000));
        }
        static log4cplus::Logger named;
        static std::string own_file;
        named = log4cplus::Logger::getInstance(name);
        std::string path = log_file_for(name, geteuid());
        // A file of our own appender follows the root folder of this open;
        // appenders of the configuration file are left as they are.
        if (!own_file.empty() && own_file != path) {
            named.removeAllAppenders();
            own_file.clear();
        }
        if (named.getAllAppenders().empty() &&
            log4cplus::Logger::getRoot().getAllAppenders().empty()) {
            bool daemon = std::string(name) == "pellowd";
            auto* file =
                own_log_folder(path) ? new SafeFileAppender(path, daemon ? 0640 : 0600) : nullptr;
            own_file = path;
            log4cplus::SharedAppenderPtr appender(file);
            if (file == nullptr || !file->ok()) {
                appender = log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(true));
            }
            appender->setLayout(std::unique_ptr<log4cplus::Layout>(
                new log4cplus::PatternLayout("%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%t] %b:%L %M: %m%n")));
            named.addAppender(appender);
            named.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        }
        g_logger_default = &named;
    } catch (const std::exception& e) {
        printf("log init failed, logger_name=%s, %s\n", name, e.what());
    }
}

}  // namespace pellow
