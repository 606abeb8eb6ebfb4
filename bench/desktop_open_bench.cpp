// How fast a desktop opens through the local agent, and what ostrel and
// hastor cost while a session sits idle. The real ostrel and hastor run under
// a private root folder against the loopback VDC test server, with the
// stand-ins of fennig, corvel and wardeck (tests/peers), as scripts/run.sh
// runs them; requests go to the agent's HTTPS endpoint over loopback.
//
// Figures printed (nothing is asserted):
//   - START_REMOTE_SESSION sent -> the corvel stand-in holds its session
//     parameters, for a machine that is ready at once, over repeated opens
//     (each open's corvel is ended before the next);
//   - the same request's reply time;
//   - the reference: a CHECK_ALIVE round trip over the same endpoint
//     (a fresh TLS connection each, as every request has);
//   - where each open's time goes, from the wall-clock stamps of ostrel's and
//     hastor's logs and of the test peers' records: endpoint request -> start
//     frame at hastor -> VDC link and reply -> corvel spawned -> parameters
//     served -> reply to the page, with the Python peers' share shown apart;
//   - the floor of this machine in the same run: a loopback TLS request to a
//     trivial server, and a fork/exec of the same Python corvel stand-in;
//   - the CPU time (user + system) of ostrel and hastor over 10 s with a
//     session open and nothing happening.
// The closing rows for scripts/bench.sh's summary: the open's median reply
// against the floor's medians (goal: at most 1.3 times), and each daemon's
// idle CPU time (goal: under 5 ms per 10 s beyond what the fixed work of its
// protocol costs on this machine: none for ostrel; for hastor the time
// query's half-second cycle, an update and a query each waiting for its
// answer, which the VDC expects, and the main loop's one-second wait).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOpens = 20;
// MORVANE_BENCH_OPENS lowers the count, to look at the idle figures alone.
int OpenCount() {
    const char* text = getenv("MORVANE_BENCH_OPENS");
    int count = text != nullptr ? atoi(text) : 0;
    return count > 0 && count < kOpens ? count : kOpens;
}
constexpr int kReferencesPerOpen = 5;
constexpr int kIdleSeconds = 10;
constexpr int kIdleWindows = 3;
// ostrel refuses resource starts closer than 1000 ms, and so does hastor.
constexpr auto kStartGap = std::chrono::milliseconds(1100);

const char* const kRcList =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Resource><Rcs>"
    "<Rc id=\"11\" name=\"Bench desktop\" rc_logo=\"a.png\" rapps_path=\"\" attr=\"0\" "
    "svc=\"VIRTUALDESK\"/></Rcs><Other defaultRcId=\"11\"/></Resource>";
const std::string kSslCtx = std::string(96, 'x') + "00112233445566778899AABBCCDDEEFF";

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "desktop_open_bench: %s\n", what.c_str());
    exit(1);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs = 5) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// What the VDC hands out carries an integrity mark: the SHA-1 of a salt and
// the text, in upper-case hexadecimal.
std::string Marked(const std::string& salt, const std::string& body) {
    std::string input = salt + body;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    return body + "<!--hashmac=" + hex + "-->";
}

// The number after the last occurrence of label in text (0 when absent).
long NumberAfter(const std::string& text, const std::string& label) {
    size_t at = text.rfind(label);
    return at == std::string::npos ? 0 : atol(text.c_str() + at + label.size());
}

// A process of ours: SIGTERM, then SIGKILL, and reaped, when it goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        torvin::SpawnOptions options;
        options.parentDeathSignal = SIGTERM;
        pid_ = torvin::SystemCommandRunner().Spawn(argv, options);
        if (pid_ <= 0) {
            Fail("cannot start " + argv[0]);
        }
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        torvin::SignalChild(pid_, SIGTERM);
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
            torvin::SignalChild(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The CPU time of a process (every thread, user + system), in seconds, to
// the nanosecond: the clock ticks of /proc/PID/stat (10 ms) are too coarse
// for an idle daemon. Falls back to those ticks when the clock is refused.
double CpuSecondsOfTicks(pid_t pid);
double CpuSeconds(pid_t pid) {
    clockid_t clock;
    struct timespec spent;
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &spent) == 0) {
        return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }
    return CpuSecondsOfTicks(pid);
}

// utime + stime of a process, in seconds.
double CpuSecondsOfTicks(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        Fail("no /proc entry for pid " + std::to_string(pid));
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of each thread of a process, in nanoseconds (the first field
// of /proc/PID/task/TID/schedstat), with the thread's name and the times it
// gave up the processor to wait (voluntary_ctxt_switches of its status: its
// wake-ups, whatever woke it), by thread id.
struct ThreadCpu {
    double ns;
    long waits;
    std::string name;
};

std::map<pid_t, ThreadCpu> ThreadCpuNs(pid_t pid) {
    std::map<pid_t, ThreadCpu> threads;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        pid_t tid = atoi(entry.path().filename().c_str());
        std::string stat = ReadFile(entry.path().string() + "/schedstat");
        std::string name = ReadFile(entry.path().string() + "/comm");
        name.erase(name.find_last_not_of('\n') + 1);
        long waits =
            NumberAfter(ReadFile(entry.path().string() + "/status"), "\nvoluntary_ctxt_switches:");
        if (tid > 0 && !stat.empty()) {
            threads[tid] = {strtod(stat.c_str(), nullptr), waits, name};
        }
    }
    return threads;
}

// The wake-ups of a process's threads between two readings.
long Wakeups(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after) {
    long total = 0;
    for (const auto& [tid, now] : after) {
        auto was = before.find(tid);
        total += now.waits - (was == before.end() ? 0 : was->second.waits);
    }
    return total;
}

// The threads that spent CPU time between two readings, most first, with
// their wake-ups.
void PrintThreadShares(const std::map<pid_t, ThreadCpu>& before,
                       const std::map<pid_t, ThreadCpu>& after) {
    std::vector<std::pair<double, pid_t>> spent;
    for (const auto& [tid, now] : after) {
        auto was = before.find(tid);
        spent.push_back({now.ns - (was == before.end() ? 0 : was->second.ns), tid});
    }
    std::sort(spent.rbegin(), spent.rend());
    for (const auto& [ns, tid] : spent) {
        if (ns < 10000) {
            break;
        }
        auto was = before.find(tid);
        const long waits = after.at(tid).waits - (was == before.end() ? 0 : was->second.waits);
        printf("    thread %-7d %-16s %7.2f ms %5ld wake-ups\n", static_cast<int>(tid),
               after.at(tid).name.c_str(), ns / 1e6, waits);
    }
}

// A TCP socket listening on a loopback port the system picks, or -1.
int ListenOnLoopback(int backlog, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// The floor of an idle daemon on this machine: the CPU time of a bare thread
// that wakes every periodMs for seconds, as a daemon's fixed-interval loop
// must, measured beside the daemons. With exchanges, each wake-up also makes
// that many request/reply round trips of the time query's sizes over a
// loopback TCP link, waiting for each reply, as the time query's cycle must
// (an update and a query every half second, each answered). The answering
// side stands for the VDC and, like the VDC's test server, is not counted.
class WakeFloor {
public:
    static constexpr size_t kRequestBytes = 28;
    static constexpr size_t kReplyBytes = 60;

    WakeFloor(int periodMs, int seconds, int exchanges = 0) {
        if (exchanges > 0 && !OpenLink()) {
            failed_ = true;
            exchanges = 0;
        }
        thread_ = std::thread(
            [this, periodMs, seconds, exchanges] { Run(periodMs, seconds, exchanges); });
    }
    ~WakeFloor() {
        Join();
        CloseLink();
    }
    // ms of CPU time spent, once the thread has ended; -1 when the loopback
    // link could not be made or broke.
    double Ms() {
        Join();
        return failed_ ? -1 : ms_;
    }

private:
    static double ThreadCpuMs() {
        struct timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    static bool Move(int fd, char* data, size_t size, bool sending) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = sending ? send(fd, data + done, size - done, MSG_NOSIGNAL)
                                : recv(fd, data + done, size - done, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool OpenLink() {
        uint16_t port = 0;
        int listener = ListenOnLoopback(1, &port);
        if (listener < 0) {
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ < 0 ||
            connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(listener);
            return false;
        }
        server_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        if (server_ < 0) {
            return false;
        }
        const int on = 1;
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        answerer_ = std::thread([this] {
            char request[kRequestBytes];
            char reply[kReplyBytes] = {};
            while (Move(server_, request, sizeof(request), false) &&
                   Move(server_, reply, sizeof(reply), true)) {
            }
        });
        return true;
    }
    void CloseLink() {
        if (client_ >= 0) {
            shutdown(client_, SHUT_RDWR);
        }
        if (answerer_.joinable()) {
            answerer_.join();
        }
        for (int* fd : {&client_, &server_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    void Run(int periodMs, int seconds, int exchanges) {
        double start = ThreadCpuMs();
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        char request[kRequestBytes] = {};
        char reply[kReplyBytes];
        for (int i = 0; i < seconds * 1000 / periodMs; ++i) {
            for (int k = 0; k < exchanges; ++k) {
                if (!Move(client_, request, sizeof(request), true) ||
                    !Move(client_, reply, sizeof(reply), false)) {
                    failed_ = true;
                    exchanges = 0;
                }
            }
            next.tv_nsec += static_cast<long>(periodMs) * 1000000;
            next.tv_sec += next.tv_nsec / 1000000000;
            next.tv_nsec %= 1000000000;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
        ms_ = ThreadCpuMs() - start;
    }
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> failed_{false};
    double ms_ = 0;
    std::thread answerer_;
    std::thread thread_;
};

// One idle window: the daemons' CPU time and threads over it, and the floor
// of this machine measured beside them.
struct IdleWindow {
    double idle = 0;  // seconds
    double ostrelCpu = 0, hastorCpu = 0;
    std::map<pid_t, ThreadCpu> ostrelThreadsBefore, ostrelThreads;
    std::map<pid_t, ThreadCpu> hastorThreadsBefore, hastorThreads;
    double floorHalfSecond = 0, floorTimeQuery = 0, floorSecond = 0;  // ms; -1 broken
    // The time query's cycle and the main loop's wait, done by bare threads;
    // -1 when the time query's floor could not be measured.
    double FixedCycleMs() const { return floorTimeQuery >= 0 ? floorTimeQuery + floorSecond : -1; }
    // A figure of the window per 10 s of idling, whatever the window measured.
    double Per10s(double value) const { return value < 0 ? value : value * 10.0 / idle; }
};

IdleWindow MeasureIdle(pid_t ostrel, pid_t hastor) {
    IdleWindow w;
    double ostrelBefore = CpuSeconds(ostrel);
    double hastorBefore = CpuSeconds(hastor);
    w.ostrelThreadsBefore = ThreadCpuNs(ostrel);
    w.hastorThreadsBefore = ThreadCpuNs(hastor);
    auto idleStart = Clock::now();
    {
        WakeFloor halfSecondFloor(500, kIdleSeconds);
        WakeFloor timeQueryFloor(500, kIdleSeconds, 2);
        WakeFloor secondFloor(1000, kIdleSeconds);
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        w.idle = std::chrono::duration<double>(Clock::now() - idleStart).count();
        w.ostrelCpu = CpuSeconds(ostrel) - ostrelBefore;
        w.hastorCpu = CpuSeconds(hastor) - hastorBefore;
        w.ostrelThreads = ThreadCpuNs(ostrel);
        w.hastorThreads = ThreadCpuNs(hastor);
        w.floorHalfSecond = halfSecondFloor.Ms();
        w.floorTimeQuery = timeQueryFloor.Ms();
        w.floorSecond = secondFloor.Ms();
    }
    return w;
}

// Milliseconds since the epoch on the wall clock, which the logs and the
// peers' records are stamped with.
double WallMs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One log line: its stamp ("YYYY-mm-dd HH:MM:SS.mmm", local time) and text.
struct LogLine {
    double ms;
    std::string text;
};

std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        struct tm local {};
        const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &local);
        if (rest == nullptr || *rest != '.') {
            continue;
        }
        local.tm_isdst = -1;
        double ms = static_cast<double>(mktime(&local)) * 1000 + atoi(rest + 1);
        lines.push_back({ms, line});
    }
    return lines;
}

// The stamp of the first line at or after index from that holds what; -1 when
// none. *at becomes the line's index.
double Find(const std::vector<LogLine>& log, const std::string& what, size_t from = 0,
            size_t* at = nullptr) {
    for (size_t i = from; i < log.size(); ++i) {
        if (log[i].text.find(what) != std::string::npos) {
            if (at != nullptr) {
                *at = i;
            }
            return log[i].ms;
        }
    }
    return -1;
}

// The JSON-lines records of a test peer.
std::vector<std::unique_ptr<rapidjson::Document>> ReadRecords(const std::string& path) {
    std::vector<std::unique_ptr<rapidjson::Document>> records;
    std::istringstream lines(ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::unique_ptr<rapidjson::Document> d(new rapidjson::Document);
        d->Parse(line.c_str());
        if (d->IsObject() && d->HasMember("event") && (*d)["event"].IsString() &&
            d->HasMember("time") && (*d)["time"].IsNumber()) {
            records.push_back(std::move(d));
        }
    }
    return records;
}

double RecordMs(const rapidjson::Document& d) {
    return d["time"].GetDouble() * 1000;
}

bool IsEvent(const rapidjson::Document& d, const char* event) {
    return strcmp(d["event"].GetString(), event) == 0;
}

// A TLS server that answers every request with a fixed short reply, one
// connection at a time: the floor of a loopback HTTPS round trip.
class TrivialTlsServer {
public:
    TrivialTlsServer(const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr ||
            SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            Fail("trivial TLS server: certificate");
        }
        uint16_t port = 0;
        fd_ = ListenOnLoopback(8, &port);
        if (fd_ < 0) {
            Fail("trivial TLS server: listen");
        }
        port_ = port;
        thread_ = std::thread([this] { Serve(); });
    }
    ~TrivialTlsServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                int n;
                while (request.find("\r\n\r\n") == std::string::npos &&
                       (n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
                    request.append(buffer, static_cast<size_t>(n));
                }
                const char reply[] =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(ssl, reply, sizeof(reply) - 1);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(client);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

class Bench {
public:
    Bench() {
        char pattern[] = "/tmp/morvane-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            Fail("mkdtemp failed");
        }
        root_ = pattern;
        setenv("MORVANE_ROOT", root_.c_str(), 1);
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
        for (const char* folder :
             {"/home", "/etc/morvane/hastor", "/run/morvane/hastor", "/var/log/morvane/hastor",
              "/usr/local/morvane/hastor/bin", "/vdc"}) {
            std::filesystem::create_directories(root_ + folder);
        }
        chmod((root_ + "/run/morvane/hastor").c_str(), 01777);
    }

    ~Bench() {
        vdc_.reset();
        wardeck_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void Install() {
        std::string bin = root_ + "/usr/local/morvane/hastor/bin/";
        std::string peers = MORVANE_PEERS_DIR;
        if (symlink(HASTOR_BINARY, (bin + "hastor").c_str()) != 0 ||
            symlink((peers + "/fennig_stub.py").c_str(), (bin + "fennig").c_str()) != 0 ||
            symlink((peers + "/corvel_stub.py").c_str(), (bin + "corvel").c_str()) != 0) {
            Fail("cannot install the programs");
        }
        WriteFile(root_ + "/etc/morvane/hastor/version", "5.6.0.1\n");
        // The endpoint's certificate (for 127.0.0.1) and key.
        certPath_ = root_ + "/endpoint.crt";
        std::string key = root_ + "/endpoint.key";
        Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", certPath_, "-days", "365", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"});
        // ostrel reads them, in one file, from the user's own folder.
        std::string folder = root_ + "/home/.config/morvane/hastor";
        std::filesystem::create_directories(folder);
        chmod(folder.c_str(), 0700);
        std::string pem = folder + "/cert.crt";
        WriteFile(pem, ReadFile(certPath_) + ReadFile(key));
        chmod(pem.c_str(), 0600);
    }

    void StartPeers() {
        std::string peers = MORVANE_PEERS_DIR;
        std::string vdc = root_ + "/vdc";
        Run({"python3", peers + "/vdc_portal.py", "make-cert", "--cert", vdc + "/cert.pem", "--key",
             vdc + "/key.pem"});
        std::string conf = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Conf><Other sslctx=\"" +
                           kSslCtx +
                           "\" login_name=\"bench.user\"/><SpiceConf NoInputTimeout=\"0\"/></Conf>";
        WriteFile(vdc + "/portal.json", "{\"paths\":{\"/por/conf.csp\":{\"body\":" +
                                            JsonString(Marked("Conf@mv7Wp3Kz8", conf)) +
                                            "},\"/por/rclist.csp\":{\"body\":" +
                                            JsonString(Marked("Rc#mv4Tq9Lx2", kRcList)) + "}}}");
        // The machine is ready at once (state 3).
        WriteFile(vdc + "/vdc.json", "{\"sslctx\":\"" + kSslCtx + "\",\"states\":[3]}");
        vdc_.reset(
            new Child({"python3", peers + "/vdc_peer.py", "--port", "0", "--port-file",
                       vdc + "/port", "--script", vdc + "/vdc.json", "--record",
                       vdc + "/events.jsonl", "--portal-cert", vdc + "/cert.pem", "--portal-key",
                       vdc + "/key.pem", "--portal-script", vdc + "/portal.json"}));
        wardeck_.reset(new Child({"python3", peers + "/wardeck_peer.py", "--socket",
                                  root_ + "/run/morvane/hastor/wardeck.sock", "--ready",
                                  root_ + "/wardeck.ready"}));
        if (!WaitUntil([&] { return atoi(ReadFile(vdc + "/port").c_str()) > 0; }, 10000) ||
            !WaitUntil([&] { return access((root_ + "/wardeck.ready").c_str(), F_OK) == 0; },
                       10000)) {
            Fail("the test peers did not start");
        }
        vdcPort_ = atoi(ReadFile(vdc + "/port").c_str());
    }

    void StartAgent() {
        ostrel_.reset(new Child({OSTREL_BINARY}));
        if (!WaitUntil(
                [&] {
                    std::string log = OstrelLog();
                    port_ = static_cast<int>(NumberAfter(log, "[WebServer] listen port:"));
                    return port_ != 0 && log.find("SocketServerThread start") != std::string::npos;
                },
                15000)) {
            Fail("ostrel did not start");
        }
        std::string reply = Op("op=GET_TOKEN");
        std::string prefix = R"({"type":"GET_TOKEN","success":true,"msg":")";
        if (reply.compare(0, prefix.size(), prefix) != 0) {
            Fail("no token: " + reply);
        }
        token_ = reply.substr(prefix.size(), 32);
    }

    // SET_SERVER, SET_TWFID, START_SERVICE; the time START_SERVICE took.
    double SignIn() {
        Expect(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(vdcPort_)));
        Expect(Op("op=SET_TWFID&arg1=0123456789abcdef"));
        auto sent = Clock::now();
        Expect(Op("op=START_SERVICE"));
        double ms = Ms(Clock::now() - sent);
        hastor_ = static_cast<pid_t>(NumberAfter(OstrelLog(), "hastor started, pid:"));
        if (hastor_ <= 0) {
            Fail("no hastor pid in ostrel's log");
        }
        return ms;
    }

    struct Open {
        double paramsMs;
        double replyMs;
        int corvel;
        double sentWall;  // the request sent, and its reply received (wall clock)
        double replyWall;
    };

    // One START_REMOTE_SESSION, timed until the n-th corvel record of its
    // session parameters exists.
    Open OpenDesktop(size_t n) {
        lastStart_ = Clock::now();
        double sentWall = WallMs();
        std::string reply = Op("op=START_REMOTE_SESSION&arg1=11");
        double replyWall = WallMs();
        double replyMs = Ms(Clock::now() - lastStart_);
        if (reply.find("\"success\":true") == std::string::npos) {
            Fail("START_REMOTE_SESSION: " + reply);
        }
        std::vector<int> pids;
        if (!WaitUntil([&] { return (pids = CorvelPids("params")).size() >= n; }, 30000, 1)) {
            Fail("corvel got no session parameters");
        }
        return {Ms(Clock::now() - lastStart_), replyMs, pids[n - 1], sentWall, replyWall};
    }

    // Where the time of each open went, from the logs' and records' stamps.
    // Each vector holds one value per open whose stamps were all found.
    struct Stages {
        std::vector<double> toFrame;     // request sent -> start frame handled by hastor
        std::vector<double> vdc;         // start frame -> VDC reply parsed by hastor
        std::vector<double> vdcPeer;     //   of which the VDC peer answering (see Breakdown)
        std::vector<double> vdcHeld;     //   the VDC peer's opening done -> hastor's request in
        std::vector<double> spawn;       // VDC reply -> corvel spawned
        std::vector<double> params;      // corvel spawned -> parameters served
        std::vector<double> corvelUp;    //   of which the stand-in starting: spawn -> first record
        std::vector<double> toReply;     // parameters served -> reply received by the page
        std::vector<double> total;       // request sent -> reply received
        std::vector<double> peerShare;   // vdcPeer + corvelUp
        std::vector<double> suiteShare;  // total - peerShare
    };

    Stages Breakdown(const std::vector<Open>& opens) const {
        Stages st;
        std::vector<LogLine> hastor = ReadLog(UserLog("hastor.log"));
        auto vdc = ReadRecords(root_ + "/vdc/events.jsonl");
        auto corvel = ReadRecords(root_ + "/corvel-stub.jsonl");
        size_t from = 0;
        for (const Open& open : opens) {
            size_t at = 0;
            double frame =
                Find(hastor, "HandleStartRemoteSession:start remote session, rc id:", from, &at);
            if (frame < 0) {
                break;
            }
            from = at + 1;
            double reply = Find(hastor, "RecvVDesktopReply:", at);
            double spawned = Find(hastor, "spicec child id is", at);
            double served = Find(hastor, "\"method\":\"get_session_params\"", at);
            double corvelStart = -1;
            for (const auto& r : corvel) {
                if (IsEvent(*r, "start") && (*r)["pid"].GetInt() == open.corvel) {
                    corvelStart = RecordMs(*r);
                }
            }
            // The VDC link of this open: the connection whose request came
            // after the start frame. The peer's own part: from the accept to
            // the end of the opening (the client's records included, an upper
            // bound), and from the request to the reply written.
            double accepted = -1, opened = -1, requested = -1, replied = -1;
            int conn = -1;
            for (const auto& r : vdc) {
                if (conn < 0 && IsEvent(*r, "request") && RecordMs(*r) >= frame - 1) {
                    conn = (*r)["conn"].GetInt();
                }
            }
            for (const auto& r : vdc) {
                if ((*r)["conn"].GetInt() != conn) {
                    continue;
                }
                if (IsEvent(*r, "accept")) {
                    accepted = RecordMs(*r);
                } else if (IsEvent(*r, "handshake")) {
                    opened = RecordMs(*r);
                } else if (IsEvent(*r, "request")) {
                    requested = RecordMs(*r);
                } else if (IsEvent(*r, "reply")) {
                    replied = RecordMs(*r);
                }
            }
            if (reply < 0 || spawned < 0 || served < 0 || corvelStart < 0 || accepted < 0 ||
                opened < 0 || requested < 0 || replied < 0) {
                continue;
            }
            double total = open.replyWall - open.sentWall;
            st.toFrame.push_back(frame - open.sentWall);
            st.vdc.push_back(reply - frame);
            double vdcPeer = (opened - accepted) + (replied - requested);
            st.vdcPeer.push_back(vdcPeer);
            st.vdcHeld.push_back(requested - opened);
            st.spawn.push_back(spawned - reply);
            st.params.push_back(served - spawned);
            st.corvelUp.push_back(corvelStart - spawned);
            st.toReply.push_back(open.replyWall - served);
            st.total.push_back(total);
            double peers = vdcPeer + (corvelStart - spawned);
            st.peerShare.push_back(peers);
            st.suiteShare.push_back(total - peers);
        }
        return st;
    }

    // The floor of a loopback HTTPS request: the same client as every
    // request here, to a server that answers at once.
    double TrivialTlsMs(int port) {
        auto sent = Clock::now();
        std::string body = Get("https://127.0.0.1:" + std::to_string(port) + "/", "trivial");
        double ms = Ms(Clock::now() - sent);
        if (body != "ok") {
            Fail("trivial TLS server answered: " + body);
        }
        return ms;
    }

    // The floor of a corvel start: the same stand-in, spawned in a folder
    // without hastor, until its first record, and until it has found no
    // parameters to fetch (its interpreter up and its imports done).
    std::pair<double, double> PythonStandInMs(int round) {
        std::string scratch = root_ + "/floor" + std::to_string(round);
        std::filesystem::create_directories(scratch + "/run/morvane/hastor");
        setenv("MORVANE_ROOT", scratch.c_str(), 1);
        auto spawned = Clock::now();
        double spawnedWall = WallMs();
        Child stub({root_ + "/usr/local/morvane/hastor/bin/corvel"});
        setenv("MORVANE_ROOT", root_.c_str(), 1);
        double first = -1, done = -1;
        if (!WaitUntil(
                [&] {
                    for (const auto& r : ReadRecords(scratch + "/corvel-stub.jsonl")) {
                        if (IsEvent(*r, "start")) {
                            first = RecordMs(*r) - spawnedWall;
                        } else if (IsEvent(*r, "params")) {
                            done = Ms(Clock::now() - spawned);
                        }
                    }
                    return first >= 0 && done >= 0;
                },
                30000, 1)) {
            Fail("the corvel stand-in did not start");
        }
        return {first, done};
    }

    const std::string& certPath() const { return certPath_; }
    std::string keyPath() const { return root_ + "/endpoint.key"; }

    // Ends a corvel stand-in and waits until hastor has reaped it and the
    // next start is allowed.
    void EndCorvel(int pid, size_t ends) {
        // corvel is hastor's child, two generations below the bench.
        if (!torvin::SignalDescendant(pid, SIGTERM)) {
            Fail("cannot end corvel " + std::to_string(pid));
        }
        if (!WaitUntil([&] { return CorvelPids("exit").size() >= ends && kill(pid, 0) != 0; },
                       10000)) {
            Fail("corvel did not end");
        }
        std::this_thread::sleep_until(lastStart_ + kStartGap);
    }

    double ReferenceMs() {
        auto sent = Clock::now();
        Expect(Op("op=CHECK_ALIVE"));
        return Ms(Clock::now() - sent);
    }

    void Logout() {
        Expect(Op("op=LOGOUT"));
        if (!WaitUntil([&] { return kill(hastor_, 0) != 0; }, 15000)) {
            Fail("hastor did not end after LOGOUT");
        }
    }

    pid_t ostrelPid() const { return ostrel_->pid(); }
    pid_t hastorPid() const { return hastor_; }
    void StopAgent() { ostrel_.reset(); }

private:
    static double Ms(Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    }

    static void Run(const std::vector<std::string>& argv) {
        if (torvin::SystemCommandRunner().Run(argv, true).exitCode != 0) {
            Fail("failed: " + argv[0] + " " + argv[1]);
        }
    }

    static void Expect(const std::string& reply) {
        if (reply.find("\"success\":true") == std::string::npos) {
            Fail("unexpected reply: " + reply);
        }
    }

    // A log of the programs, which run as the bench's user, in that user's folder.
    std::string UserLog(const std::string& name) const {
        return root_ + "/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/" + name;
    }
    std::string OstrelLog() const { return ReadFile(UserLog("ostrel.log")); }

    // The pids of the corvel stand-in's records of one kind, in order.
    std::vector<int> CorvelPids(const std::string& event) const {
        std::vector<int> pids;
        std::istringstream lines(ReadFile(root_ + "/corvel-stub.jsonl"));
        std::string line;
        while (std::getline(lines, line)) {
            rapidjson::Document d;
            d.Parse(line.c_str());
            if (d.IsObject() && d.HasMember("event") && d["event"] == event.c_str()) {
                pids.push_back(d["pid"].GetInt());
            }
        }
        return pids;
    }

    // One request to the endpoint; the agent's own certificate is the only
    // one trusted, and no proxy is used.
    std::string Op(const std::string& query) {
        std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/CSAgent?" + query;
        if (!token_.empty()) {
            url += "&token=" + token_;
        }
        return Get(url, query.substr(0, query.find('&')));
    }

    std::string Get(const std::string& url, const std::string& what) {
        std::string body;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, certPath_.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 150L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK) {
            Fail("request " + what + ": " + curl_easy_strerror(code));
        }
        return body;
    }

    std::string root_;
    std::string certPath_;
    int vdcPort_ = 0;
    int port_ = 0;
    std::string token_;
    pid_t hastor_ = -1;
    Clock::time_point lastStart_;
    std::unique_ptr<Child> vdc_, wardeck_, ostrel_;
};

struct Summary {
    double min, median, mean, p90, max;
};

Summary Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    size_t n = values.size();
    return {values.front(), n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2,
            sum / static_cast<double>(n), values[std::min(n - 1, (n * 9 + 9) / 10 - 1)],
            values.back()};
}

void PrintRow(const char* name, const std::vector<double>& values) {
    Summary s = Summarise(values);
    printf("  %-44s %4zu %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, values.size(), s.min, s.median,
           s.mean, s.p90, s.max);
}

}  // namespace

int main() {
    // The opens and their floor take turns in one run, all of it on the same
    // two processors, as both sides of the other pairs' rounds are: a
    // virtual machine's processors need not run at one speed, and left to
    // the scheduler the stand-in's starts inside the opens and those of the
    // floor could land on different ones for a whole run (the ratio read
    // 1.00-1.45 in nine runs so, 1.05-1.26 in nine pinned).
    benchsupport::PinRound(0, 2);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        Bench bench;
        bench.Install();
        bench.StartPeers();
        bench.StartAgent();
        double serviceMs = bench.SignIn();

        std::vector<double> params, replies, references, trivialTls, standInFirst, standInDone;
        std::vector<Bench::Open> opens;
        const int opensWanted = OpenCount();
        TrivialTlsServer trivial(bench.certPath(), bench.keyPath());
        for (int i = 1; i <= opensWanted; ++i) {
            Bench::Open open = bench.OpenDesktop(static_cast<size_t>(i));
            opens.push_back(open);
            params.push_back(open.paramsMs);
            replies.push_back(open.replyMs);
            for (int r = 0; r < kReferencesPerOpen; ++r) {
                references.push_back(bench.ReferenceMs());
                trivialTls.push_back(bench.TrivialTlsMs(trivial.port()));
            }
            std::pair<double, double> standIn = bench.PythonStandInMs(i);
            standInFirst.push_back(standIn.first);
            standInDone.push_back(standIn.second);
            bench.EndCorvel(open.corvel, static_cast<size_t>(i));
        }

        // A session open, then nothing for a while.
        bench.OpenDesktop(static_cast<size_t>(opensWanted + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pid_t ostrel = bench.ostrelPid();
        pid_t hastor = bench.hastorPid();
        // Several windows in a row, each with its own floor beside it: the
        // price of a wake-up swings with whatever else the machine runs, and
        // each side keeps its best window, as the pairs keep their best round.
        std::vector<IdleWindow> windows;
        for (int w = 0; w < kIdleWindows; ++w) {
            windows.push_back(MeasureIdle(ostrel, hastor));
        }
        Bench::Stages stages = bench.Breakdown(opens);
        bench.Logout();
        bench.StopAgent();

        printf("Opening a desktop on the loopback VDC test server (machine ready at once)\n");
        printf("  %-44s %4s %9s %9s %9s %9s %9s\n", "milliseconds", "n", "min", "median", "mean",
               "p90", "max");
        PrintRow("START_REMOTE_SESSION -> corvel has its params", params);
        PrintRow("START_REMOTE_SESSION reply", replies);
        PrintRow("reference: CHECK_ALIVE round trip", references);
        printf("  START_SERVICE (once, until the tray agent runs): %.1f ms\n", serviceMs);

        printf("\nWhere an open's time goes (log and record stamps, 1 ms steps; * Python peers)\n");
        printf("  %-44s %4s %9s %9s %9s %9s %9s\n", "milliseconds", "n", "min", "median", "mean",
               "p90", "max");
        if (stages.total.empty()) {
            printf("  (no open had all its stamps)\n");
        } else {
            PrintRow("request -> start frame at hastor", stages.toFrame);
            PrintRow("start frame -> VDC link and reply parsed", stages.vdc);
            PrintRow("  * VDC peer: opening + request -> reply", stages.vdcPeer);
            PrintRow("  opening done -> hastor's request arrives", stages.vdcHeld);
            PrintRow("VDC reply -> corvel spawned", stages.spawn);
            PrintRow("corvel spawned -> parameters served", stages.params);
            PrintRow("  * corvel stand-in: spawn -> first record", stages.corvelUp);
            PrintRow("parameters served -> reply to the page", stages.toReply);
            PrintRow("total (request -> reply)", stages.total);
            PrintRow("  Python peers' share (*)", stages.peerShare);
            PrintRow("  the suite's share (total - peers)", stages.suiteShare);
        }
        printf("\nFloor of this machine, same run\n");
        PrintRow("loopback TLS request, trivial server", trivialTls);
        PrintRow("fork/exec corvel stand-in -> first record", standInFirst);
        PrintRow("fork/exec corvel stand-in -> fetch done", standInDone);
        // Each side's best window: the daemons' least CPU time, the floors'
        // least; the window of hastor's least is shown thread by thread.
        auto least = [&windows](auto figure) {
            double best = -1;
            for (const IdleWindow& w : windows) {
                const double value = figure(w);
                best = best < 0 || (value >= 0 && value < best) ? value : best;
            }
            return best;
        };
        const IdleWindow* shown = &windows.front();
        for (const IdleWindow& w : windows) {
            shown = w.Per10s(w.hastorCpu) < shown->Per10s(shown->hastorCpu) ? &w : shown;
        }
        printf(
            "\nIdle with a session open, %d windows of %d s (CPU time, user + system;\n"
            "wake-ups: the times a thread waited and was woken), per window: ostrel,\n"
            "hastor, and the floor of its fixed cycle (the time query's and the 1 s loop's)\n",
            kIdleWindows, kIdleSeconds);
        for (const IdleWindow& w : windows) {
            printf("  %.1f s: ostrel %6.2f ms, hastor %6.2f ms (%ld wake-ups), floor %6.2f ms\n",
                   w.idle, w.ostrelCpu * 1000, w.hastorCpu * 1000,
                   Wakeups(w.hastorThreadsBefore, w.hastorThreads), w.FixedCycleMs());
        }
        const IdleWindow& w = *shown;
        const long ostrelWakes = Wakeups(w.ostrelThreadsBefore, w.ostrelThreads);
        const long hastorWakes = Wakeups(w.hastorThreadsBefore, w.hastorThreads);
        printf("hastor's quietest window, %.1f s:\n", w.idle);
        printf("  ostrel: %7.2f ms  (%.3f %% of one core), %ld wake-ups\n", w.ostrelCpu * 1000,
               100 * w.ostrelCpu / w.idle, ostrelWakes);
        PrintThreadShares(w.ostrelThreadsBefore, w.ostrelThreads);
        printf("  hastor: %7.2f ms  (%.3f %% of one core), %ld wake-ups\n", w.hastorCpu * 1000,
               100 * w.hastorCpu / w.idle, hastorWakes);
        PrintThreadShares(w.hastorThreadsBefore, w.hastorThreads);
        printf(
            "  reference, the floor of this machine: a bare thread that only wakes\n"
            "    every 500 ms (the time query's interval):          %7.2f ms\n"
            "    every 500 ms, with two loopback round trips each:  %7.2f ms\n"
            "    every 1 s:                                         %7.2f ms\n",
            w.floorHalfSecond, w.floorTimeQuery, w.floorSecond);
        // What the daemons' wake-ups alone cost at the bare thread's price:
        // an idle daemon cannot do better than its wake-ups.
        const double wakeMs = w.floorHalfSecond / (kIdleSeconds * 1000 / 500);
        printf(
            "  one bare wake-up costs %.1f us here: ostrel's wake-ups alone %.2f ms, hastor's "
            "%.2f ms\n",
            wakeMs * 1000, wakeMs * static_cast<double>(ostrelWakes),
            wakeMs * static_cast<double>(hastorWakes));

        // The open against the floor of this machine measured beside it:
        // the loopback TLS request and the stand-in's start, which every
        // open contains.
        double floorMs = Summarise(trivialTls).median + Summarise(standInFirst).median;
        benchsupport::SummaryRow("desktop open vs machine floor", Summarise(replies).median,
                                 floorMs, "ms", "ratio<=1.3");
        // The reference column shows, for comparison, what the daemon's own
        // wake-ups cost at a bare thread's price: the floor of its idling
        // with the intervals it keeps.
        benchsupport::SummaryRow(
            "idle CPU ostrel per 10 s",
            least([](const IdleWindow& x) { return x.Per10s(x.ostrelCpu) * 1000; }),
            w.Per10s(wakeMs * static_cast<double>(ostrelWakes)), "ms", "value<5");
        // hastor reports to the VDC every half second (an update and a
        // query, each waiting for its answer) and its main loop waits a
        // second at a time: that work is fixed by the protocol, and on a
        // virtual machine whose idle processors sleep deeply one wake-up can
        // cost most of a millisecond. Its row counts what it spends beyond
        // two bare threads doing the same beside it.
        benchsupport::SummaryRow(
            "idle CPU hastor per 10 s beyond its fixed cycle",
            least([](const IdleWindow& x) { return x.Per10s(x.hastorCpu) * 1000; }),
            least([](const IdleWindow& x) { return x.Per10s(x.FixedCycleMs() / 1000) * 1000; }),
            "ms", "excess<5");
    }
    curl_global_cleanup();
    return 0;
}
