#include "PellowdMain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <vector>

#include "OwnFiles.h"
#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

namespace {

void enable_map_service_cb(evutil_socket_t, short, void* arg) {
    if (arg == nullptr) {
        PELLOW_LOGE("invalid param, arg can't be null");
        return;
    }
    PELLOW_LOGI("enable map service");
    static_cast<Server*>(arg)->set_map_service_enabled(true);
}

// The stop signals: each ends the loop, after which the server removes its
// socket file (left behind, it would stand for a daemon that is gone).
const struct {
    int signo;
    const char* name;
} kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

void terminate_cb(evutil_socket_t signo, short, void* base) {
    const char* name = "signal";
    for (const auto& stop : kStopSignals) {
        name = stop.signo == signo ? stop.name : name;
    }
    PELLOW_LOGI("%s received, stop the loop", name);
    event_base_loopbreak(static_cast<event_base*>(base));
}

std::shared_ptr<libevent_util::Timer> create_enable_map_srv_timer(event_base* base,
                                                                  std::shared_ptr<Server> server) {
    assert(base != nullptr && server);
    try {
        return std::make_shared<libevent_util::Timer>(base, true, enable_map_service_cb,
                                                      server.get());
    } catch (const std::exception& e) {
        PELLOW_LOGE("allocate enable_map_srv_timer failed, %s", e.what());
        return nullptr;
    }
}

}  // namespace

event_base* init_libevent() {
    libevent_setup();
    event_base* base = event_base_new();
    if (base == nullptr) {
        PELLOW_LOGE("event_base_new failed");
    }
    return base;
}

// The marker lies in root's own run folder, which no other user can write,
// looked into through the folder's descriptor and never opened: only a
// regular file of the daemon's own user there tells of an abnormal end.
// Whatever stands at its name is removed, so that it holds back neither this
// start nor the marker of a later abnormal end.
bool is_normal_start() {
    const std::string folder = root_run_dir();
    const std::string marker = folder + "/" + kAbortMarkerName;
    std::string why;
    int dir = open_own_folder(folder, &why);
    if (dir < 0) {
        if (errno == ENOENT) {
            PELLOW_LOGD("abort notify file not exist, or access with error, ret=%d", -1);
        } else {
            PELLOW_LOGE("abort marker ignored, %s", why.c_str());
        }
        return true;
    }
    struct stat st {};
    if (fstatat(dir, kAbortMarkerName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        PELLOW_LOGD("abort notify file not exist, or access with error, ret=%d", -1);
        close(dir);
        return true;
    }
    bool trusted = S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (!trusted) {
        PELLOW_LOGE("(%s) is not a file of uid %u (mode %o, uid %u), ignored", marker.c_str(),
                    static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_mode),
                    static_cast<unsigned>(st.st_uid));
    } else {
        PELLOW_LOGI("(%s) file exist, that means pellowd is restart from abort", marker.c_str());
    }
    if (unlinkat(dir, kAbortMarkerName, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        PELLOW_LOGE("delete abort notify file failed, path=%s", marker.c_str());
    }
    close(dir);
    return !trusted;
}

std::shared_ptr<libevent_util::Timer> handle_unnormal_start(event_base* base,
                                                            std::shared_ptr<Server> server,
                                                            int delay_ms) {
    PELLOW_LOGW("unnormal starting, map service will be enable after %d seconds", delay_ms / 1000);
    auto timer = create_enable_map_srv_timer(base, server);
    if (!timer) {
        PELLOW_LOGI("timer create failed, enable_map_srv_timer");
        return nullptr;
    }
    timeval tv{delay_ms / 1000, (delay_ms % 1000) * 1000};
    int ret = timer->start(&tv);
    if (ret < 0) {
        PELLOW_LOGE("timer start failed, enable map srv timer, ret=%d", ret);
        return nullptr;
    }
    PELLOW_LOGI("disable map service");
    server->set_map_service_enabled(false);
    return timer;
}

namespace {

// What the daemon runs on; torn down in the reverse of its building.
struct Daemon {
    event_base* base = nullptr;
    std::shared_ptr<Server> server;
    std::shared_ptr<libevent_util::Timer> map_srv_timer;
    std::vector<event*> terminate;
};

bool build_server(Daemon& daemon, UsbSource& source, const DaemonOptions& options) {
    try {
        daemon.server = std::make_shared<Server>(daemon.base, source, options.server);
    } catch (const std::exception& e) {
        PELLOW_LOGE("allocate Server failed, %s", e.what());
        return false;
    }
    if (!is_normal_start()) {
        daemon.map_srv_timer =
            handle_unnormal_start(daemon.base, daemon.server, options.map_service_delay_ms);
        if (!daemon.map_srv_timer) {
            PELLOW_LOGE("handle normal start failed");
            return false;
        }
    }
    return true;
}

bool watch_terminate(Daemon& daemon) {
    for (const auto& stop : kStopSignals) {
        event* watch = evsignal_new(daemon.base, stop.signo, terminate_cb, daemon.base);
        if (watch != nullptr) {
            daemon.terminate.push_back(watch);
        }
        if (watch == nullptr || event_add(watch, nullptr) != 0) {
            PELLOW_LOGE("%s event not set up", stop.name);
            return false;
        }
    }
    return true;
}

bool start_server(Daemon& daemon, const DaemonOptions& options) {
    int ret = daemon.server->start();
    if (ret < 0) {
        PELLOW_LOGE("service start failed, ret=%d", ret);
        return false;
    }
    if (options.started) {
        options.started(daemon.base, daemon.server.get());
    }
    return true;
}

// Serves until a stop signal ends the loop.
void run_until_terminated(Daemon& daemon) {
    int ret = event_base_dispatch(daemon.base);
    PELLOW_LOGI("event_base_dispatch end with ret=%d", ret);
    daemon.server->stop();
}

void tear_down(Daemon& daemon) {
    daemon.map_srv_timer.reset();
    for (event* watch : daemon.terminate) {
        event_free(watch);
    }
    // The server's connections and timers live on the base: they go first.
    daemon.server.reset();
    // Connections freed while a deferred callback still held them are
    // finished by one more turn of the loop.
    event_base_loop(daemon.base, EVLOOP_NONBLOCK);
    event_base_free(daemon.base);
}

}  // namespace

int pellowd_main(UsbSource& source, const DaemonOptions& options) {
    log_init("pellowd");
    // A client that goes away mid-write must not end the daemon.
    signal(SIGPIPE, SIG_IGN);
    Daemon daemon;
    daemon.base = init_libevent();
    if (daemon.base == nullptr) {
        PELLOW_LOGE("init libevent failed");
        return -1;
    }
    int result = -1;
    if (build_server(daemon, source, options) && watch_terminate(daemon) &&
        start_server(daemon, options)) {
        run_until_terminated(daemon);
        result = 0;
    }
    tear_down(daemon);
    PELLOW_LOGI("service main thread exit with %d", result);
    return result;
}

}  // namespace pellow
