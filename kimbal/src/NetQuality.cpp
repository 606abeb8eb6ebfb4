/*
 * Turns link latency into one of six display levels per link protocol through NetLevelTable, whose
 * rows are fixed except for the level 2/3 boundary that the netdetect_parm_sync file can move, and
 * gives each level's text, colour and latency string. readConf, writeConf and
 * printNetworkStatusToFile read and replace small shared files. SystemLinks asks the kernel,
 * interface by interface, whether a link is up, and EthWatchThread polls such a LinkSource on its
 * own thread, reporting 0, 1 or 2 until stop() or a detection that cannot run.
 */
#include "NetQuality.h"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <rapidjson/document.h>

#include "BarLog.h"
#include "Torvin/AtomicFile.h"
#include "garvo/JsonRpcRequest.h"

// The level names are translation sources of the bar, which translates them
// where it shows them; this part of the bar has no Qt of its own.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace kimbal {

namespace {

// Indexed by level, 0 Disconnected to 5 Excellent; kColours gives the same levels' colours: levels
// 0 to 2 share one, 3 has its own, 4 and 5 share another.
const char* const kTexts[kNetLevels] = {
    QT_TRANSLATE_NOOP("Tupalbar", "Disconnected"), QT_TRANSLATE_NOOP("Tupalbar", "Very poor"),
    QT_TRANSLATE_NOOP("Tupalbar", "Poor"),         QT_TRANSLATE_NOOP("Tupalbar", "Fair"),
    QT_TRANSLATE_NOOP("Tupalbar", "Good"),         QT_TRANSLATE_NOOP("Tupalbar", "Excellent")};
const char* const kColours[kNetLevels] = {"#FF2323", "#FF2323", "#FF2323",
                                          "#FFCD00", "#26C320", "#26C320"};
const char* const kThresholdKeys[kLinkProtocols] = {
    "latency_threshold_vorn", "latency_threshold_hedc", "latency_threshold_3d"};
const uint64_t kDefaultThresholds[kLinkProtocols] = {40, 70, 50};

}  // namespace

const char* NetLevelText(int level) {
    return level >= 0 && level < kNetLevels ? kTexts[level] : kTexts[NETWORK_LEVEL_1];
}

const char* NetLevelColour(int level) {
    return level >= 0 && level < kNetLevels ? kColours[level] : kColours[NETWORK_LEVEL_1];
}

std::string LatencyText(int level, uint64_t latency) {
    if (level == 0 || latency > 1000) {
        return ">1000ms";
    }
    return std::to_string(latency) + "ms";
}

NetLevelTable::NetLevelTable() {
    for (int p = 0; p < kLinkProtocols; ++p) {
        const uint64_t t = kDefaultThresholds[p];
        // Each row is (level, exclusive lower, inclusive upper) and together they cover
        // 1..UINT64_MAX without gaps; for hedc (t = 70): 1–10 level 5, 11–30 level 4, 31–70 level
        // 3, 71–120 level 2, 121–1999 level 1, above 1999 level 0.
        rows_[p][0] = {0, 1999, kLatencyMax};
        rows_[p][1] = {1, 120, 1999};
        rows_[p][2] = {2, t, 120};
        rows_[p][3] = {3, 30, t};
        rows_[p][4] = {4, 10, 30};
        rows_[p][5] = {5, 0, 10};
    }
}

int NetLevelTable::caculateLevel(uint32_t proto, uint64_t latency, bool waiting) const {
    KIMBAL_LOG(LOG_DEBUG, "proto=%d,currentDelay=%u\n", static_cast<int>(proto),
               static_cast<unsigned>(latency));
    if (proto > 2) {
        KIMBAL_LOG(LOG_ERR, "link_proto is err,force to NETWORK_LEVEL_1\n");
        return NETWORK_LEVEL_1;
    }
    // A zero sample counts as 1 ms, since every lower bound is exclusive and 0 would fall in no
    // row; waiting replaces the sample with the maximum, which only level 0 holds.
    uint64_t d = latency == 0 ? 1 : latency;
    if (waiting) {
        d = kLatencyMax;
    }
    // Scans from level 5 downwards and returns the first row holding d; e.g. proto 0 (t = 40),
    // latency 35: levels 5 and 4 miss, level 3 (30,40] matches. 40 still gives 3, 41 gives 2.
    for (int level = kNetLevels - 1; level >= 0; --level) {
        const Row& r = rows_[proto][level];
        if (r.lower < d && d <= r.upper) {
            return static_cast<int>(r.level);
        }
    }
    KIMBAL_LOG(LOG_ERR, "can't find matced scan,force to NETWORK_LEVEL_1\n");
    return NETWORK_LEVEL_1;
}

bool NetLevelTable::setThreshold(int proto, int64_t threshold) {
    if (proto < 0 || proto >= kLinkProtocols) {
        return false;
    }
    // Both levels must keep at least one millisecond, or the scan would give
    // a level the latency does not have.
    if (threshold <= static_cast<int64_t>(rows_[proto][3].lower) ||
        threshold >= static_cast<int64_t>(rows_[proto][2].upper)) {
        KIMBAL_LOG(LOG_ERR, "latency threshold %lld of link %d refused\n",
                   static_cast<long long>(threshold), proto);
        return false;
    }
    // Level 2's lower and level 3's upper bound move together, so the rows keep meeting without a
    // gap; with the fixed rows the accepted thresholds are 31 to 119, e.g. 60 makes level 3
    // (30,60] and level 2 (60,120].
    rows_[proto][2].lower = static_cast<uint64_t>(threshold);
    rows_[proto][3].upper = static_cast<uint64_t>(threshold);
    return true;
}

int NetLevelTable::TupalbarSyncNetDetectParms(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return 0;
    }
    std::string word;
    in >> word;
    // Only the first whitespace-separated word of the file is parsed, so the document must be
    // written without blanks.
    return syncNetDetectText(word);
}

int NetLevelTable::syncNetDetectText(const std::string& word) {
    KIMBAL_LOG(LOG_INFO, "jsonString:%s\n", word.c_str());
    // The file has the form of hastor's netdetect_parm_sync reply but is no
    // reply to anything the bar asked (it names its method, carries no id,
    // and an "error" in it means nothing): only its parse is the replies'.
    rapidjson::Document doc;
    const bool parsed = ParseJsonObject(word, doc);
    auto text = [&](const char* key, const char* want) {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsString() &&
               strcmp(it->value.GetString(), want) == 0;
    };
    if (!parsed || !text("jsonrpc", "2.0") || !text("method", "netdetect_parm_sync") ||
        !doc.HasMember("result") || !doc["result"].IsObject()) {
        KIMBAL_LOG(LOG_ERR, "json object error.\n");
        return -1;
    }
    const rapidjson::Value& result = doc["result"];
    // Thresholds are applied as they are read, in table order: when hedc's key is missing, vorn's
    // new threshold stays set while -1 is returned.
    for (int p = 0; p < kLinkProtocols; ++p) {
        auto it = result.FindMember(kThresholdKeys[p]);
        if (it == result.MemberEnd() || !it->value.IsInt()) {
            KIMBAL_LOG(LOG_ERR, "json object error.\n");
            return -1;
        }
        // A refused value is logged by setThreshold and not passed on: that protocol keeps its
        // previous boundary and the call still returns 0.
        setThreshold(p, it->value.GetInt());
    }
    return 0;
}

int readConf(const char* path) {
    if (path == nullptr) {
        KIMBAL_LOG(LOG_ERR, "path is null!\n");
        return -1;
    }
    std::ifstream in(path);
    if (!in.is_open()) {
        KIMBAL_LOG(LOG_WARNING, "Conf is not exist, Network status may not be set!\n");
        return -1;
    }
    int value = -1;
    if (!(in >> value)) {
        return -1;
    }
    return value;
}

bool writeConf(const char* path, int value) {
    if (path == nullptr) {
        KIMBAL_LOG(LOG_ERR, "path is null!\n");
        return false;
    }
    if (!torvin::WriteFileAtomic(path, std::to_string(value) + "\n", 0644)) {
        KIMBAL_LOG(LOG_ERR, "is_open failed: %s\n", strerror(errno));
        return false;
    }
    return true;
}

std::string NetworkStatusLine(const NetworkStatus& s) {
    // Loss and dialog counters are constant zeros and the level appears twice, as link and icon;
    // e.g. level 4, delay 35, average 30, user "u" gives "1) link: 4, 2) currentDelay: 35ms,
    // averageTime: 30ms, lossPacks: 0, icon: 4, 3) user: u, 4) dialog send: 0, rev: 0".
    return "1) link: " + std::to_string(s.level) +
           ", 2) currentDelay: " + std::to_string(s.currentDelay) +
           "ms, averageTime: " + std::to_string(s.averageTime) +
           "ms, lossPacks: 0, icon: " + std::to_string(s.level) + ", 3) user: " + s.user +
           ", 4) dialog send: 0, rev: 0\n";
}

bool printNetworkStatusToFile(const std::string& path, const NetworkStatus& status) {
    if (!torvin::WriteFileAtomic(path, NetworkStatusLine(status), 0644)) {
        KIMBAL_LOG(LOG_WARNING, "open file [%s] failed \n", path.c_str());
        return false;
    }
    return true;
}

namespace {

class SystemLinks : public LinkSource {
public:
    explicit SystemLinks(std::string sysClassNet) : sysClassNet_(std::move(sysClassNet)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            KIMBAL_LOG(LOG_ERR, "Open socket failed, err = %d, %s\n", errno, strerror(errno));
        }
    }
    ~SystemLinks() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool interfaceNames(std::vector<std::string>* names) override {
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            KIMBAL_LOG(LOG_ERR, "Get ifaddrs is failed(%d)\n", errno);
            return false;
        }
        // getifaddrs gives one entry per address, so a name with several addresses appears here
        // several times; start() removes the repeats. Any name beginning with "lo" is skipped.
        for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (it->ifa_name == nullptr || strncmp(it->ifa_name, "lo", 2) == 0) {
                continue;
            }
            names->emplace_back(it->ifa_name);
        }
        freeifaddrs(list);
        return true;
    }

    int detectLinkStatus(const std::vector<std::string>& names) override {
        if (fd_ < 0) {
            KIMBAL_LOG(LOG_ERR, "mSocketFd is invalid\n");
            return -1;
        }
        if (names.empty()) {
            KIMBAL_LOG(LOG_ERR, "no net interface\n");
            return -1;
        }
        bool anyAnswered = false;
        for (const std::string& name : names) {
            struct ethtool_value value = {};
            value.cmd = ETHTOOL_GLINK;
            struct ifreq request = {};
            strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
            request.ifr_data = reinterpret_cast<char*>(&value);
            // The first interface that answers with a nonzero link value settles it: 1 is returned
            // without asking the rest. Interfaces whose ioctl fails are passed over.
            if (ioctl(fd_, SIOCETHTOOL, &request) == 0) {
                anyAnswered = true;
                if (value.data != 0) {
                    return 1;
                }
            }
        }
        // No interface answers the link test: taken as up, as a cable test
        // that cannot run must not show the link-down dialog.
        return anyAnswered ? detectCarrier(names) : 1;
    }

private:
    // Reached only when some interface answered and none reported link: each carrier file is read
    // in turn and any line holding a '1' means up; a file that cannot be opened reads as no lines.
    int detectCarrier(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::ifstream in(sysClassNet_ + "/" + name + "/carrier");
            std::string line;
            while (std::getline(in, line)) {
                if (line.size() > 255) {
                    line.resize(255);
                }
                if (line.find('1') != std::string::npos) {
                    return 1;
                }
            }
        }
        return 0;
    }

    std::string sysClassNet_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<LinkSource> SystemLinkSource(const std::string& sysClassNet) {
    return std::make_unique<SystemLinks>(sysClassNet);
}

EthWatchThread::EthWatchThread(std::unique_ptr<LinkSource> source, Report report, int periodMs)
    : source_(std::move(source)), report_(std::move(report)), periodMs_(periodMs) {}

EthWatchThread::~EthWatchThread() {
    stop();
}

bool EthWatchThread::start() {
    if (running()) {
        return true;
    }
    std::vector<std::string> listed;
    if (!source_->interfaceNames(&listed)) {
        KIMBAL_LOG(LOG_ERR, "Get net name failed, err = %d, %s\n", errno, strerror(errno));
        return false;
    }
    names_.clear();
    // One name per interface: several addresses of one interface must not
    // take the places of the others.
    for (const std::string& name : listed) {
        // Dropped: empty names, loopback by prefix, names too long for ifr_name with its
        // terminator, and repeats; e.g. eth0, eth0, lo, wlan0 give {eth0, wlan0}.
        if (name.empty() || name.compare(0, 2, "lo") == 0 || name.size() >= IFNAMSIZ ||
            std::find(names_.begin(), names_.end(), name) != names_.end()) {
            continue;
        }
        names_.push_back(name);
        KIMBAL_LOG(LOG_INFO, "Net[ %d ] name is :[ %s ]\n", static_cast<int>(names_.size()),
                   name.c_str());
        if (names_.size() == MAX_ETH_CNT) {
            KIMBAL_LOG(LOG_INFO, "Net cnt reach to MAX_ETH_CNT[%d]\n",
                       static_cast<int>(MAX_ETH_CNT));
            break;
        }
    }
    if (names_.empty()) {
        KIMBAL_LOG(LOG_ERR, "Get net name failed, err = %d, %s\n", ENODEV, strerror(ENODEV));
        return false;
    }
    stop_ = false;
    thread_ = std::thread(&EthWatchThread::run, this);
    return true;
}

void EthWatchThread::stop() {
    {
        // stop_ is set under waitLock_ so it cannot change between run()'s predicate check and its
        // wait; otherwise the notify could come first and the thread would sleep a full period.
        std::lock_guard<std::mutex> hold(waitLock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Called on the watch thread itself (inside report_, for instance) the join is skipped, as a
    // thread cannot join itself; thread_ then stays joinable and running() true.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void EthWatchThread::run() {
    while (!stop_) {
        const int r = source_->detectLinkStatus(names_);
        if (r < 0) {
            KIMBAL_LOG(LOG_ERR, "detect link failed\n");
            // thread_ stays joinable after this return, so running() says true until stop() joins
            // it.
            report_(2);
            return;  // detection is impossible: the watch ends
        }
        report_(r == 1 ? 0 : 1);
        std::unique_lock<std::mutex> hold(waitLock_);
        wake_.wait_for(hold, std::chrono::milliseconds(periodMs_), [this] { return stop_.load(); });
    }
}

}  // namespace kimbal
