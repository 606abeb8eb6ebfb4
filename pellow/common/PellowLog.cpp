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

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include "Morvane/LogRotation.h"
#include "Morvane/PathRule.h"
#include "Morvane/UidLogBound.h"
#include "Morvane/WriteAll.h"
#include "OwnFiles.h"
#include "PellowProtocol.h"

namespace pellow {
namespace {

// Writes records to a file of our own in a folder of our own, both held open:
// the file is opened, renamed and opened anew through the folder's
// descriptor, never by a path that could name another folder by then. It is
// created with the given mode and tightened to it when it already existed
// wider, and rotates as every log file of the suite does, so that no flood
// of records fills the log folder.
class SafeFileAppender : public log4cplus::Appender {
public:
    // Takes the folder's descriptor.
    SafeFileAppender(int folder, const std::string& name, mode_t mode)
        : folder_(folder),
          name_(name),
          backup_(morvane::logrotation::BackupName(name)),
          mode_(mode) {
        open_file();
        if (fd_ >= 0 && size_ >= morvane::logrotation::kLogFileLimit) {
            rotate();
        }
    }
    ~SafeFileAppender() override { destructorImpl(); }
    bool ok() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    void close() override {
        for (int* fd : {&fd_, &folder_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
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
        if (morvane::WriteAll(fd_, line.data(), line.size())) {
            size_ += static_cast<int64_t>(line.size());
        }
    }

private:
    void open_file() {
        fd_ = open_own_file_in(folder_, name_, O_WRONLY | O_APPEND, mode_, &why_);
        struct stat st {};
        if (fd_ >= 0 && fstat(fd_, &st) != 0) {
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
        if (renameat(folder_, name_.c_str(), folder_, backup_.c_str()) == 0) {
            ::close(fd_);
            open_file();
        } else if (ftruncate(fd_, 0) == 0) {
            size_ = 0;
        }
    }

    int folder_;
    std::string name_;
    std::string backup_;
    mode_t mode_;
    int fd_ = -1;
    int64_t size_ = 0;
    std::string why_;
};

// The appender of the log file at path, or null with *why when its folder or
// the file is not ours alone. The folder (0700) is made by this process when
// missing, so it is never made with another owner.
SafeFileAppender* open_log_file(const std::string& path, mode_t mode, std::string* why) {
    const size_t slash = path.rfind('/');
    int folder = open_own_folder(path.substr(0, slash), why, 0700);
    if (folder < 0) {
        return nullptr;
    }
    auto* file = new SafeFileAppender(folder, path.substr(slash + 1), mode);
    if (!file->ok()) {
        *why = file->why();
        delete file;
        return nullptr;
    }
    return file;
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
std::string root_run_dir() {
    return morvane::pathrule::RootFromEnvironment() + morvane::pathrule::kRootRunDir;
}

bool log_bound_admits(unsigned uid, const char* site) {
    static morvane::UidLogBound bound;
    const int saved = errno;
    const bool admitted =
        bound.Admit(static_cast<uid_t>(uid), site, morvane::UidLogBound::Now(),
                    [](const morvane::UidLogBound::Unwritten& unwritten) {
                        char text[256];
                        morvane::UidLogBound::Describe(unwritten, text, sizeof(text));
                        PELLOW_LOGW("%s", text);
                    });
    errno = saved;
    return admitted;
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
    // Root's library logs beside its daemons: the user's log folder of root
    // is the shared one, where every user may make names.
    const std::string dir =
        uid == 0 ? root + morvane::pathrule::kRootLogDir : morvane::pathrule::UserLogDir(root, uid);
    return dir + "/libpellow_" + name + "." + std::to_string(uid) + ".log";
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
            std::string why;
            log4cplus::SharedAppenderPtr appender(open_log_file(path, daemon ? 0640 : 0600, &why));
            own_file = path;
            if (!appender) {
                appender = log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(true));
            }
            appender->setLayout(std::unique_ptr<log4cplus::Layout>(
                new log4cplus::PatternLayout("%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%t] %b:%L %M: %m%n")));
            named.addAppender(appender);
            named.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
            if (!why.empty()) {
                LOG4CPLUS_ERROR_FMT(named, "log file %s refused, %s", path.c_str(), why.c_str());
            }
        }
        g_logger_default = &named;
    } catch (const std::exception& e) {
        printf("log init failed, logger_name=%s, %s\n", name, e.what());
    }
}

}  // namespace pellow
