// Helpers of libvorn's tests: a capture of the library's log, a loopback
// stream peer, and an in-memory transport for the record layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "vorn/vorn_crypto.h"
#include "vorn/vorn_transport.h"

namespace vorntest {

// Collects every record the library logs, formatted, while alive.
class LogCapture {
public:
    // Clears the lines of any earlier capture, since every instance shares one static list, then
    // sends each library record at the given level to Record. The destructor hands the log back
    // with level 1 and no callback, so the kept lines stay readable after the capture ends.
    explicit LogCapture(int32_t level = 0) {
        Lines().clear();
        vorn_transport_log_set(level, &LogCapture::Record);
    }
    ~LogCapture() { vorn_transport_log_set(1, nullptr); }
    // Matches a substring anywhere in a stored line. Each line starts with the numeric level and a
    // space: a level 2 record "x" is kept as "2 x".
    static bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(Mutex());
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static size_t Count() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines().size();
    }
    static std::string All() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::string all;
        for (const std::string& line : Lines()) {
            all += line + "\n";
        }
        return all;
    }

private:
    // Formats into a fixed 2048-byte buffer, so a longer message is cut to 2047 characters.
    // Formatting happens outside the lock; only the append shares the lock that Contains, Count
    // and All take.
    static void Record(int32_t level, const char* format, va_list args) {
        char text[2048];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(std::to_string(level) + " " + text);
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
};

// A loopback stream peer: accepts one connection after another and echoes
// what arrives until the peer closes.
// A listening IPv4 loopback socket on a port the system picks; -1 on failure.
inline int ListenOnLoopback(uint16_t* port) {
    // The address is zeroed, so port 0 lets the system choose one, and getsockname reads the
    // chosen port back. Any failing step closes the socket and returns -1 without writing *port.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener >= 0) {
            close(listener);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

class EchoServer {
public:
    // Binds the chosen family's loopback on port 0 with a backlog of 8, reads the port back and
    // opens the wake pipe, and only then starts the loop thread. A failed step leaves fd_ at -1
    // and starts no thread, which ok() reports.
    explicit EchoServer(int family = AF_INET) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            size = sizeof(*a6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof(*a4);
        }
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 8) != 0) {
            Close();
            return;
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        // sin_port and sin6_port sit at the same offset, so reading through sockaddr_in gives the
        // port for both families.
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (pipe(wake_) != 0) {
            Close();
            return;
        }
        thread_ = std::thread([this] { Loop(); });
    }
    // One byte on the wake pipe makes Loop leave poll and close its clients. The join must come
    // before Close, because the loop polls and accepts on fd_.
    ~EchoServer() {
        if (thread_.joinable()) {
            char byte = 0;
            (void)!write(wake_[1], &byte, 1);
            thread_.join();
        }
        Close();
        for (int fd : wake_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }
    // Rebuilds the poll set on each pass because clients come and go. Slot 0 is the wake pipe,
    // slot 1 the listener, and slots from 2 hold the clients in accept order. A failed poll, such
    // as one cut short by a signal, is retried.
    void Loop() {
        std::vector<int> clients;
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (int c : clients) {
                fds.push_back({c, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if (fds[0].revents) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients.push_back(c);
                    ++accepted_;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) {
                    continue;
                }
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                // A read of 0 (the peer closed) or an error ends that client: its descriptor is
                // closed and removed from clients. The stale entry in fds goes away when the next
                // pass rebuilds the set.
                if (n <= 0) {
                    close(fds[i].fd);
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                    continue;
                }
                // Keeps writing until all n bytes are echoed, since write may take fewer. A failed
                // or zero write drops the rest of this chunk but keeps the client.
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = write(fds[i].fd, buffer + done, n - done);
                    if (w <= 0) {
                        break;
                    }
                    done += w;
                }
            }
        }
        for (int c : clients) {
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    // Atomic because the loop thread increments it while the test thread reads it through
    // accepted().
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// An IPv6 loopback port that refuses connections: bound, not listening.
class RefusingPort6 {
public:
    RefusingPort6() {
        // Bound to port 0 on ::1 but never listening, so connects are refused while the port stays
        // reserved for the object's lifetime. A failed socket or bind leaves port_ at 0.
        fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t size = sizeof(address);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0) {
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
            port_ = ntohs(address.sin6_port);
        }
    }
    ~RefusingPort6() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // 0 when the machine has no IPv6 loopback: then nothing listens anywhere
    // on ::1, and any port refuses.
    int port() const { return port_ != 0 ? port_ : 9; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An in-memory transport for the record layer: what the layer sends is kept,
// what it receives comes from a queue of pieces, each answered by one call
// (an empty piece answers 0, "nothing now").
struct MemorySock {
    std::string sent;
    std::deque<std::string> pieces;
    // At most this many bytes per send call; 0 answers 0, negative fails.
    int32_t send_limit = 1 << 30;
    int32_t recv_failure = 0;  // answered when no piece is queued; 0 means "nothing now"

    // Send and Recv get this object back as their opaque pointer, so the MemorySock must outlive
    // the returned sock_base.
    sock_base Base() { return sock_base{this, &MemorySock::Send, &MemorySock::Recv, nullptr}; }
    void Feed(const std::string& bytes) { pieces.push_back(bytes); }
    // Queues bytes cut at the given lengths, the rest as one last piece.
    void FeedSplit(const std::string& bytes, const std::vector<size_t>& cuts) {
        size_t at = 0;
        for (size_t cut : cuts) {
            pieces.push_back(bytes.substr(at, cut));
            at += cut;
        }
        if (at < bytes.size()) {
            pieces.push_back(bytes.substr(at));
        }
    }

    // With a limit of 3, a 10-byte send appends 3 bytes and returns 3, leaving the caller to send
    // the rest. A limit of 0 or below is returned as is, and nothing is kept.
    static int32_t Send(void* opaque, const void* data, uint32_t len, int32_t) {
        auto* self = static_cast<MemorySock*>(opaque);
        if (self->send_limit <= 0) {
            return self->send_limit;
        }
        uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(self->send_limit));
        self->sent.append(static_cast<const char*>(data), n);
        return static_cast<int32_t>(n);
    }
    // Serves one piece over as many calls as len requires: a 6-byte piece read with len 4 returns
    // 4 and leaves 2, and the next call returns those 2 and pops the piece. One call never returns
    // bytes from two pieces.
    static int32_t Recv(void* opaque, void* buff, uint32_t len, int32_t) {
        auto* self = static_cast<MemorySock*>(opaque);
        if (self->pieces.empty()) {
            return self->recv_failure;
        }
        std::string& piece = self->pieces.front();
        if (piece.empty()) {
            self->pieces.pop_front();
            return 0;
        }
        uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(piece.size()));
        std::copy(piece.begin(), piece.begin() + n, static_cast<char*>(buff));
        piece.erase(0, n);
        if (piece.empty()) {
            self->pieces.pop_front();
        }
        return static_cast<int32_t>(n);
    }
};

// Key material a is 00..1f and b is a0..bf on every call, so only the method differs between
// settings.
inline sslevp_setting_info Settings(uint32_t method) {
    sslevp_setting_info settings{};
    settings.enc_method = method;
    for (int i = 0; i < 32; ++i) {
        settings.key_material_a[i] = static_cast<uint8_t>(i);
        settings.key_material_b[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return settings;
}

// Reads exactly 32 bytes, the size of each key material array filled by Settings.
inline std::string KeyHex(const uint8_t* bytes) {
    return testsupport::HexText(std::string(reinterpret_cast<const char*>(bytes), 32));
}

// Runs the independent stand-in of the stream server and its proxies.
inline bool StartRecordPeer(testsupport::ChildProcess& peer, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", VORN_RECORD_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    return peer.Start(argv);
}

// Waits for a peer's port file and reads the port; 0 when none came.
inline int WaitForPort(const std::string& portFile) {
    // Waits only until the file exists, with 30000 passed as WaitUntil's limit, then parses the
    // leading number. std::stoi throws if the text does not start with one.
    if (!testsupport::WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30000)) {
        return 0;
    }
    return std::stoi(testsupport::ReadFile(portFile));
}

// Byte i is (i*31 + seed) % 251. With seed 7, bytes 0, 1 and 10 are 7, 38 and 66. Values stay
// within 0..250, and the sequence repeats every 251 bytes.
inline std::string Pattern(size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return bytes;
}

}  // namespace vorntest
