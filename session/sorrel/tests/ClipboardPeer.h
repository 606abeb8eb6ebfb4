// The remote end of the clipboard channel for the library's tests: the test
// peer tests/peers/clipboard_peer.py as a child process, joined to a channel
// by a host of the test's own (the listener's sendDvcData and a thread that
// hands received messages to the channel's loop).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ClipdrChannel.h"
#include "ClipdrCommon/ClipdrInterface.h"
#include "ClipdrCommon/Platform.h"
#include "SorrelTestUtil.h"
#include "TestSupport.h"
#include "Torvin/ProcessSignal.h"

// environ is passed to posix_spawnp so the child inherits the test's environment.
extern char** environ;

namespace sorreltest {

using Bytes = std::vector<uint8_t>;

// Milliseconds every wait in these helpers allows before giving up; also the upper bound on the
// delay in the ping test.
constexpr int kWaitMs = 30000;

inline uint32_t Fnv1a(const uint8_t* data, size_t size) {
    // 32-bit FNV-1a: start from the offset basis, then per byte xor and multiply by the FNV prime;
    // an empty input returns the basis unchanged.
    uint32_t value = 0x811C9DC5u;
    for (size_t i = 0; i < size; ++i) {
        value ^= data[i];
        value *= 0x01000193u;
    }
    return value;
}

// The peer's pattern payload.
inline Bytes Pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Byte i is (seed + 31·i) mod 256, e.g. seed 7 gives 7, 38, 69; the peer builds the same
        // bytes from the same size and seed.
        bytes[i] = static_cast<uint8_t>((seed + i * 31) & 0xFF);
    }
    return bytes;
}

inline void Put32(Bytes& bytes, uint32_t value) {
    // Little-endian: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A channel message from u32 words and trailing bytes.
inline Bytes Words(std::initializer_list<uint32_t> words, const Bytes& tail = {}) {
    // Words({3, 0}) is 8 bytes and Words({1, c, 8, 0, c}) is 20, with any tail appended as is.
    Bytes bytes;
    for (uint32_t word : words) {
        Put32(bytes, word);
    }
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

inline std::string Hex(const Bytes& bytes) {
    // Lowercase, two digits per byte: {0xAB, 0x01} gives "ab01".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// One item of a format list the peer received.
struct PeerFormatItem {
    int64_t id;
    int64_t tymed;
    int64_t aspect;
    std::string name;
};

// One event the peer recorded.
struct PeerEvent {
    std::string ev;
    std::string kind;
    std::string hex;
    // -1 means the event's JSON line had no such integer member; Record overwrites only the fields
    // it finds.
    int64_t type = -1;
    int64_t mask = -1;
    int64_t size = -1;
    int64_t len = -1;
    int64_t ackType = -1;
    int64_t ackMask = -1;
    int64_t all = -1;
    int64_t slice = -1;
    int64_t fnv = -1;
    // Operation records ("op" events).
    int64_t op = -1;
    int64_t serial = -1;
    int64_t key = -1;
    int64_t format = -1;
    int64_t count = -1;
    int64_t errType = -1;
    int64_t errClass = -1;
    int64_t errCode = -1;
    int64_t dataLen = -1;
    int64_t index = -1;
    int64_t requested = -1;
    int64_t offset = -1;
    std::vector<PeerFormatItem> items;
};

// Talks to the peer over two sockets: the control socket carries newline-delimited JSON commands
// out and events back, read by eventThread_; the channel socket carries framed channel messages,
// read by channelThread_ and posted to the attached channel.
class ClipboardPeer {
public:
    // With channelPath, the peer listens there for a host of its own (the
    // corvel test host) instead of talking to this process.
    explicit ClipboardPeer(const std::string& channelPath = "") {
        int channel[2] = {-1, -1};
        int control[2];
        // With a channelPath the channel socketpair is never made, so channelFd_ stays -1 and no
        // channel thread starts.
        if ((channelPath.empty() && socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) ||
            socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) {
            return;
        }
        channelFd_ = channel[0];
        controlFd_ = control[0];
        if (channelFd_ >= 0) {
            // Only the parent's ends get FD_CLOEXEC, so the child inherits just its own ends,
            // whose numbers it gets on its command line.
            fcntl(channelFd_, F_SETFD, FD_CLOEXEC);
        }
        fcntl(controlFd_, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"python3",
                                         std::string(MORVANE_PEERS_DIR) + "/clipboard_peer.py",
                                         "--control-fd", std::to_string(control[1])};
        if (channelPath.empty()) {
            args.insert(args.end(), {"--channel-fd", std::to_string(channel[1])});
        } else {
            args.insert(args.end(), {"--channel-listen", channelPath});
        }
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // On a spawn failure pid_ stays -1, which Ready reports as false.
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        // The parent closes the child's ends so its reads see end of file once the child exits.
        if (channel[1] >= 0) {
            close(channel[1]);
        }
        close(control[1]);
        eventThread_ = std::thread([this] { ReadEvents(); });
        if (channelFd_ >= 0) {
            channelThread_ = std::thread([this] { ReadChannel(); });
        }
    }

    ~ClipboardPeer() {
        // Asks the peer to quit, then gives it kWaitMs to exit before killing it.
        Command("{\"cmd\":\"quit\"}");
        if (pid_ > 0) {
            int status;
            if (!testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                        kWaitMs)) {
                torvin::SignalChild(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (channelFd_ >= 0) {
            // shutdown unblocks the reader threads so they can be joined; the descriptors are
            // closed only after the joins.
            shutdown(channelFd_, SHUT_RDWR);
        }
        shutdown(controlFd_, SHUT_RDWR);
        if (eventThread_.joinable()) {
            eventThread_.join();
        }
        if (channelThread_.joinable()) {
            channelThread_.join();
        }
        if (channelFd_ >= 0) {
            close(channelFd_);
        }
        close(controlFd_);
    }

    bool Ready() {
        return pid_ > 0 && WaitFor([](const PeerEvent& e) { return e.ev == "ready"; });
    }

    // The channel that received messages are handed to, and the listener
    // whose sendDvcData writes to the peer.
    void Attach(CLIPDR::CClipdrLoop* channel) {
        // ReadChannel holds mutex_ while it posts, so once Attach(nullptr) returns no message
        // reaches the old channel.
        std::lock_guard<std::mutex> lock(mutex_);
        channel_ = channel;
    }
    void Detach() { Attach(nullptr); }
    SorrelListener MakeListener() {
        SorrelListener listener;
        // Zeroed so every callback other than sendDvcData is null.
        memset(&listener, 0, sizeof(listener));
        listener.hostContext = this;
        listener.sendDvcData = &SendDvcData;
        return listener;
    }
    // While false, the host reports every send as failed.
    void SetHostSends(bool ok) { hostSends_ = ok; }
    // Every message the host was asked to send, in order.
    std::vector<Bytes> HostSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hostSent_;
    }
    size_t HostSentCount() const { return hostSentCount_.load(); }

    void Command(const std::string& json) {
        // One JSON object per line; the result of the write is ignored.
        std::string line = json + "\n";
        (void)!write(controlFd_, line.data(), line.size());
    }
    void SendPayload(size_t size, uint32_t seed) {
        Command("{\"cmd\":\"send\",\"size\":" + std::to_string(size) +
                ",\"seed\":" + std::to_string(seed) + "}");
    }
    void SendPayloadBytes(const Bytes& bytes) {
        Command("{\"cmd\":\"send\",\"hex\":\"" + Hex(bytes) + "\"}");
    }
    void SendRaw(const Bytes& message) {
        Command("{\"cmd\":\"raw\",\"hex\":\"" + Hex(message) + "\"}");
    }
    void Ping(uint32_t clock, const Bytes& body = {}) {
        Command("{\"cmd\":\"ping\",\"clock\":" + std::to_string(clock) + ",\"body\":\"" +
                Hex(body) + "\"}");
    }
    void HoldAcks(bool on) {
        Command(std::string("{\"cmd\":\"hold_acks\",\"on\":") + (on ? "true" : "false") + "}");
    }
    void ReleaseAcks() { Command("{\"cmd\":\"release_acks\"}"); }

    // Operation records from the remote side.
    void SendFormatList(uint32_t serial,
                        const std::vector<std::tuple<uint32_t, uint32_t, std::string>>& items) {
        std::string json =
            "{\"cmd\":\"formatlist\",\"serial\":" + std::to_string(serial) + ",\"items\":[";
        for (size_t i = 0; i < items.size(); ++i) {
            json += (i > 0 ? ",[" : "[") + std::to_string(std::get<0>(items[i])) + "," +
                    std::to_string(std::get<1>(items[i])) + ",\"" + std::get<2>(items[i]) + "\"]";
        }
        Command(json + "]}");
    }
    void SendError(uint32_t type, uint32_t errClass, uint32_t errCode, uint32_t serial,
                   uint32_t key, const Bytes& detail = {}) {
        Command("{\"cmd\":\"error\",\"type\":" + std::to_string(type) +
                ",\"class\":" + std::to_string(errClass) + ",\"code\":" + std::to_string(errCode) +
                ",\"serial\":" + std::to_string(serial) + ",\"key\":" + std::to_string(key) +
                ",\"detail\":\"" + Hex(detail) + "\"}");
    }
    void SendClear() { Command("{\"cmd\":\"clear\"}"); }
    void SendDataRequest(uint32_t serial, uint32_t key, uint32_t format) {
        Command("{\"cmd\":\"request\",\"serial\":" + std::to_string(serial) +
                ",\"key\":" + std::to_string(key) + ",\"format\":" + std::to_string(format) + "}");
    }
    // How the peer answers data requests: "data" (with data), "error" (with
    // class, code and detail), "short", or "hold" until ReleaseAnswers.
    // Returns once the peer has taken the mode: a request sent afterwards
    // is answered by it.
    bool AnswerWith(const std::string& mode, const Bytes& data = {}, uint32_t errClass = 0,
                    uint32_t errCode = 0, const Bytes& detail = {}) {
        auto isSet = [](const PeerEvent& e) { return e.ev == "answer_set"; };
        // The answer_set events are counted before the command, so the wait looks for one more
        // however many came earlier.
        size_t before = Matching(isSet).size();
        Command("{\"cmd\":\"answer\",\"mode\":\"" + mode + "\",\"hex\":\"" + Hex(data) +
                "\",\"class\":" + std::to_string(errClass) +
                ",\"code\":" + std::to_string(errCode) + ",\"detail\":\"" + Hex(detail) + "\"}");
        return WaitFor(isSet, before + 1);
    }
    // Data answers of size pattern bytes.
    bool AnswerWithPattern(size_t size, uint32_t seed) {
        auto isSet = [](const PeerEvent& e) { return e.ev == "answer_set"; };
        size_t before = Matching(isSet).size();
        Command("{\"cmd\":\"answer\",\"mode\":\"data\",\"size\":" + std::to_string(size) +
                ",\"seed\":" + std::to_string(seed) + "}");
        return WaitFor(isSet, before + 1);
    }
    // The answer to requests for one format id alone.
    bool AnswerFormatWith(uint32_t formatId, const Bytes& data) {
        auto isSet = [](const PeerEvent& e) { return e.ev == "answer_set"; };
        size_t before = Matching(isSet).size();
        Command("{\"cmd\":\"answer\",\"mode\":\"data\",\"format\":" + std::to_string(formatId) +
                ",\"hex\":\"" + Hex(data) + "\"}");
        return WaitFor(isSet, before + 1);
    }
    void ReleaseAnswers() { Command("{\"cmd\":\"release_answers\"}"); }
    // Offers a tree of files (the fields of the peer's "files" command, as
    // JSON members); returns once the peer has taken it.
    bool OfferFiles(const std::string& members) {
        auto isSet = [](const PeerEvent& e) { return e.ev == "answer_set"; };
        size_t before = Matching(isSet).size();
        Command("{\"cmd\":\"files\"," + members + "}");
        return WaitFor(isSet, before + 1);
    }
    // The operation records the peer received, of one type.
    std::vector<PeerEvent> Ops(int64_t op) {
        return Matching([op](const PeerEvent& e) { return e.ev == "op" && e.op == op; });
    }
    bool WaitForOp(int64_t op, size_t count = 1) {
        return WaitFor([op](const PeerEvent& e) { return e.ev == "op" && e.op == op; }, count);
    }

    // A ping through the channel and back: everything the channel was given
    // before it has been handled once its acknowledgement arrives.
    bool RoundTrip() {
        // Each call uses a fresh clock counting up from 0x70000001, so the acknowledgement of an
        // earlier ping cannot satisfy this wait.
        uint32_t clock = 0x70000000u + nextClock_++;
        Ping(clock);
        return WaitFor([clock](const PeerEvent& e) {
            // Only an acknowledgement of type 0 whose ack mask echoes this clock counts.
            return e.ev == "in" && e.type == 1 && e.ackType == 0 && e.ackMask == clock;
        });
    }

    std::vector<PeerEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy, so callers filter without holding the lock.
        return events_;
    }
    std::vector<PeerEvent> Matching(const std::function<bool(const PeerEvent&)>& predicate) {
        std::vector<PeerEvent> found;
        for (const PeerEvent& event : Events()) {
            if (predicate(event)) {
                found.push_back(event);
            }
        }
        return found;
    }
    bool WaitFor(const std::function<bool(const PeerEvent&)>& predicate, size_t count = 1) {
        // Polls until at least count events match, or gives false after kWaitMs.
        return testsupport::WaitUntil([&] { return Matching(predicate).size() >= count; }, kWaitMs);
    }

private:
    static bool SendDvcData(void* context, void* message, uint32_t length) {
        // Called by the library through the listener; context is the peer that MakeListener
        // stored.
        ClipboardPeer* self = static_cast<ClipboardPeer*>(context);
        const uint8_t* bytes = static_cast<const uint8_t*>(message);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // Every message is recorded, failed ones included, so tests see all the host was asked
            // to send.
            self->hostSent_.emplace_back(bytes, bytes + length);
            self->hostSentCount_.fetch_add(1);
        }
        if (!self->hostSends_) {
            return false;
        }
        // Also false if the framed write to the peer fails.
        return testsupport::WriteFramed(self->channelFd_, bytes, length);
    }

    void ReadChannel() {
        std::string message;
        while (testsupport::ReadFramed(channelFd_, &message)) {
            const uint32_t length = static_cast<uint32_t>(message.size());
            // At least one byte is allocated so an empty message still gets a buffer.
            uint8_t* copy = new uint8_t[length == 0 ? 1 : length];
            memcpy(copy, message.data(), length);
            std::lock_guard<std::mutex> lock(mutex_);
            // With no channel attached, or when posting fails, the copy is freed here; otherwise
            // delete_fun is handed it along with the message.
            if (channel_ == nullptr ||
                channel_->PostMessageToThread(MSG_RECV_DATA, length, copy, delete_fun) != 0) {
                delete[] copy;
            }
        }
    }

    void ReadEvents() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            // The thread ends on error or end of file, which the destructor's shutdown or the
            // child's exit brings.
            ssize_t n = read(controlFd_, buffer, sizeof(buffer));
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            // A read may end mid-line; the remainder waits in pending for the next read.
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                Record(line);
            }
        }
    }

    void Record(const std::string& line) {
        rapidjson::Document document;
        document.Parse(line.c_str());
        // Lines that are not JSON objects are dropped.
        if (document.HasParseError() || !document.IsObject()) {
            return;
        }
        PeerEvent event;
        auto text = [&](const char* key, std::string& out) {
            // A missing member or one of another type leaves the field at its default.
            if (document.HasMember(key) && document[key].IsString()) {
                out = document[key].GetString();
            }
        };
        auto number = [&](const char* key, int64_t& out) {
            if (document.HasMember(key) && document[key].IsInt64()) {
                out = document[key].GetInt64();
            }
        };
        text("ev", event.ev);
        text("kind", event.kind);
        text("hex", event.hex);
        number("type", event.type);
        number("mask", event.mask);
        number("size", event.size);
        number("len", event.len);
        number("ack_type", event.ackType);
        number("ack_mask", event.ackMask);
        number("all", event.all);
        number("slice", event.slice);
        number("fnv", event.fnv);
        number("op", event.op);
        number("serial", event.serial);
        number("key", event.key);
        number("format", event.format);
        number("count", event.count);
        number("err_type", event.errType);
        number("err_class", event.errClass);
        number("err_code", event.errCode);
        number("data_len", event.dataLen);
        number("index", event.index);
        number("requested", event.requested);
        number("offset", event.offset);
        if (document.HasMember("items") && document["items"].IsArray()) {
            for (const auto& item : document["items"].GetArray()) {
                // Items without a string name are skipped.
                if (!item.IsObject() || !item.HasMember("name") || !item["name"].IsString()) {
                    continue;
                }
                event.items.push_back(
                    PeerFormatItem{item["id"].GetInt64(), item["tymed"].GetInt64(),
                                   item["aspect"].GetInt64(), item["name"].GetString()});
            }
        }
        // Events are appended in arrival order under mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }

    pid_t pid_ = -1;
    int channelFd_ = -1;
    int controlFd_ = -1;
    std::atomic<bool> hostSends_{true};
    std::atomic<size_t> hostSentCount_{0};
    // Advanced by RoundTrip on each call.
    uint32_t nextClock_ = 1;
    std::mutex mutex_;
    // Guarded by mutex_, like hostSent_ and events_.
    CLIPDR::CClipdrLoop* channel_ = nullptr;
    std::vector<Bytes> hostSent_;
    std::vector<PeerEvent> events_;
    std::thread eventThread_;
    std::thread channelThread_;
};

// Records what the channel reports to a receiver or sender, and gives each
// record back.
class RecordingNotify : public CLIPDR::IChannel::IChannelNotify {
public:
    struct Entry {
        uint32_t type;
        uint32_t result;
        void* userPtr;
        Bytes data;
        size_t hostSentBefore;  // messages the host had sent when it came
    };
    explicit RecordingNotify(CLIPDR::IChannel* channel, ClipboardPeer* peer = nullptr)
        : channel_(channel), peer_(peer) {}

    uint32_t Notify(ChannnelNotifyData* data) override {
        // The data is copied before ReleaseNotifyData, so the entry stays valid after the channel
        // frees it.
        Entry entry{data->type, data->result, data->userPtr,
                    data->data != nullptr ? Bytes(data->data, data->data + data->size) : Bytes(),
                    peer_ != nullptr ? peer_->HostSentCount() : 0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(entry);
        }
        // Every notification is released after it is recorded, whatever its type.
        channel_->ReleaseNotifyData(data);
        return 0;
    }
    std::vector<Entry> Of(uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry> found;
        for (const Entry& entry : entries_) {
            if (entry.type == type) {
                found.push_back(entry);
            }
        }
        return found;
    }
    std::vector<uint32_t> Types() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> types;
        for (const Entry& entry : entries_) {
            types.push_back(entry.type);
        }
        return types;
    }
    bool WaitFor(uint32_t type, size_t count = 1) {
        // Polls until at least count notifications of the type have arrived, or gives false after
        // kWaitMs.
        return testsupport::WaitUntil([&] { return Of(type).size() >= count; }, kWaitMs);
    }

private:
    CLIPDR::IChannel* channel_;
    ClipboardPeer* peer_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The library's host in a test: the peer at the far end, a listener (the
// library's while alive) whose sendDvcData writes to the peer, and a started
// client channel that receives what the peer sends once attached.
class PeerHost {
public:
    PeerHost() = default;
    ~PeerHost() {
        // Detaching first stops ReadChannel posting into a channel being stopped; the global
        // listener, which points at the member listener, is cleared only after the channel thread
        // has exited.
        peer.Detach();
        channel.UnInit();
        channel.WaitThreadExit();
        g_sorrel_listener.store(nullptr);
    }
    bool Start() {
        // Ready waits for the peer's "ready" event.
        if (!peer.Ready()) {
            return false;
        }
        listener = peer.MakeListener();
        // The listener is installed globally before Init and stays there until the destructor
        // clears it.
        g_sorrel_listener.store(&listener);
        return channel.Init() == 0;
    }
    // Until this, messages the peer sends are freed unread.
    void Attach() { peer.Attach(&channel); }

    ClipboardPeer peer;
    SorrelListener listener;
    CLIPDR::CChannelDvcClient channel;
};

// The lines of a loop's status dump that contain the words.
inline std::vector<std::string> StatusLines(const SorrelLogCapture& log, CLIPDR::CClipdrLoop& loop,
                                            const std::string& words) {
    size_t before = log.All().size();
    // Lines logged before the call are skipped by index, so only this dump is searched.
    loop.printStatus();
    std::vector<LogLine> lines = log.All();
    std::vector<std::string> found;
    for (size_t i = before; i < lines.size(); ++i) {
        // Only lines written from printStatus count, not other log lines that happen to contain
        // the words.
        if (lines[i].function == "printStatus" && lines[i].text.find(words) != std::string::npos) {
            found.push_back(lines[i].text);
        }
    }
    return found;
}

}  // namespace sorreltest
