// The session link's quality as the bar shows it: latency samples turned
// into one of six levels per link protocol, the thresholds file that moves
// the poor/fair boundary, the display-mode file, the status dump, and the
// watch of the local interfaces that notices an unplugged cable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kimbal {

constexpr uint64_t kLatencyMax = UINT64_MAX;
constexpr int NETWORK_LEVEL_1 = 1;
constexpr int kLinkProtocols = 3;  // 0 vorn, 1 hedc, 2 3d
constexpr int kNetLevels = 6;

const char* NetLevelText(int level);    // "Disconnected" .. "Excellent"
const char* NetLevelColour(int level);  // "#FF2323", "#FFCD00" or "#26C320"

// ">1000ms" when the level is 0 or the latency above 1000, else e.g. "35ms".
std::string LatencyText(int level, uint64_t latency);

class NetLevelTable {
public:
    struct Row {
        uint32_t level;
        uint64_t lower;  // exclusive
        uint64_t upper;  // inclusive
    };

    NetLevelTable();

    // The level of a latency on a protocol; 0 when waiting for the link,
    // NETWORK_LEVEL_1 (logged) for an unknown protocol.
    int caculateLevel(uint32_t proto, uint64_t latency, bool waiting = false) const;

    // Moves the boundary between levels 2 and 3 of a protocol. A threshold
    // that would leave either level empty (at most level 3's lower bound or
    // at least level 2's upper bound, negative ones included) is refused.
    bool setThreshold(int proto, int64_t threshold);

    // Reads the netdetect_parm_sync document; the thresholds of vorn, hedc
    // and 3d in this order until one is missing. 0, or -1 (logged) when the
    // file is there but not the expected document; a missing file is 0.
    int TupalbarSyncNetDetectParms(const std::string& path);
    // The same for the file's first word.
    int syncNetDetectText(const std::string& word);

    const Row& row(int proto, int level) const { return rows_[proto][level]; }

private:
    Row rows_[kLinkProtocols][kNetLevels];
};

// The integer at the start of a file, or -1 (logged) when there is none.
int readConf(const char* path);
// Replaces the file with the decimal value and a line end, atomically.
bool writeConf(const char* path, int value);

struct NetworkStatus {
    int level = 5;
    uint64_t currentDelay = 1;
    uint32_t averageTime = 0;
    std::string user;
};
// The one line of tupal-bar-networkstatus.txt, line end included.
std::string NetworkStatusLine(const NetworkStatus& status);
bool printNetworkStatusToFile(const std::string& path, const NetworkStatus& status);

// Where the interface watch looks; the default one asks the kernel, tests
// give their own.
class LinkSource {
public:
    virtual ~LinkSource() = default;
    // The names of the interfaces that are not loopback, each once, in the
    // order the system lists them; false when they cannot be listed.
    virtual bool interfaceNames(std::vector<std::string>* names) = 0;
    // 1 link up, 0 link down, -1 no way to tell.
    virtual int detectLinkStatus(const std::vector<std::string>& names) = 0;
};

// SIOCETHTOOL's link test on an IPv4 datagram socket, then the carrier file
// under `sysClassNet` (normally /sys/class/net).
std::unique_ptr<LinkSource> SystemLinkSource(const std::string& sysClassNet = "/sys/class/net");

constexpr size_t MAX_ETH_CNT = 8;

// The watch of the interfaces: every `periodMs` one detection, reported as 0
// link up, 1 link down, 2 detection impossible (after which the watch ends
// itself). The report runs on the watch thread; stop() joins it.
class EthWatchThread {
public:
    using Report = std::function<void(int status)>;

    EthWatchThread(std::unique_ptr<LinkSource> source, Report report, int periodMs = 50);
    ~EthWatchThread();

    // Collects the names (at most MAX_ETH_CNT) and starts the thread; false
    // (logged) when there is no interface to watch.
    bool start();
    void stop();
    bool running() const { return thread_.joinable(); }
    const std::vector<std::string>& names() const { return names_; }

private:
    void run();

    std::unique_ptr<LinkSource> source_;
    Report report_;
    int periodMs_;
    std::vector<std::string> names_;
    std::atomic<bool> stop_{false};
    std::mutex waitLock_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace kimbal
