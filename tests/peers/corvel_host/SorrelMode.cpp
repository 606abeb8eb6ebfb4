/*
 * Drives libsorrel from the corvel test host and moves its clipboard traffic between a framed
 * Unix-socket channel, the control commands and, optionally, the CLIPBOARD selection of an X
 * display. Init connects the channel, hands the library a listener record of host callbacks and,
 * on success, starts a reader thread that passes each framed message from the peer to the library.
 * The library's own outgoing messages come back through SendDvcData, which writes them framed to
 * the same socket. Local contents, set by a command or read from X, are kept in local_ and
 * announced with a new serial; remote contents arrive through SetClipboardData into remote_, where
 * FetchRemote waits for them. Most callbacks carry no context, so they reach the mode through
 * g_mode, and each one writes an event.
 */
#include "SorrelMode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's Bool macro would shadow the JSON writer's Bool().
#undef Bool
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "HostRecords.h"
#include "TestSupport.h"

namespace corvel {

namespace {

using Bytes = std::string;

// The host types for text and image; XClipboard maps them to UTF8_STRING and image/bmp.
constexpr uint32_t kText = 1;
constexpr uint32_t kImage = 2;
// What an event line carries of clipboard data at most, as hex.
constexpr size_t kEventDataLimit = 65536;

class Sorrel;
// Set by Create and cleared by the destructor. The library callbacks that have no context read it.
Sorrel* g_mode = nullptr;

// The X CLIPBOARD selection as the local clipboard: what another program
// puts there is read and announced; what the remote side offers is owned
// and served from the library on demand.
class XClipboard {
public:
    explicit XClipboard(Sorrel* mode) : mode_(mode) {}
    ~XClipboard() { Stop(); }
    bool Start(const std::string& name);
    void Stop();
    // The remote side offers these host types: take the selection.
    void Own(const std::vector<uint32_t>& types);

private:
    void Loop();
    void TakeOwnership();
    void ReadLocal();
    bool Convert(Atom target, Bytes* out);
    void Serve(const XSelectionRequestEvent& request);

    Sorrel* mode_;
    // Opened by Start. After that, only the loop thread uses it until Stop joins that thread.
    Display* display_ = nullptr;
    Window window_ = 0;
    // property_ is the window property that selection data is converted into.
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, bmp_ = 0, property_ = 0;
    // The owner seen last. Only a change away from it triggers a read of the local contents.
    Window lastOwner_ = 0;
    // An eventfd that Own and Stop write to, to wake the loop out of poll.
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    // offered_ and ownPending_ are written from the library's callback and read by the loop,
    // always under mutex_.
    std::vector<uint32_t> offered_;
    bool ownPending_ = false;
};

class Sorrel : public SorrelMode {
public:
    Sorrel(const SorrelApi& api, std::string channelPath, EventSink events)
        : api_(api), channelPath_(std::move(channelPath)), events_(std::move(events)) {}
    // Shutdown runs before g_mode is cleared, so callbacks made while the library uninitialises
    // still find the mode.
    ~Sorrel() override {
        Shutdown();
        g_mode = nullptr;
    }

    void Register(std::map<std::string, Command>& table) override {
        table["initlibSorrel"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, Init(v));
        };
        table["unInitlibSorrel"] = [this](const rapidjson::Value&, Writer& w) {
            Uninit();
            Result(w, 0);
        };
        // The local clipboard gets new contents: items [{type, hex}].
        table["sorrel_copy_local"] = [this](const rapidjson::Value& v, Writer& w) {
            // Items with no type or hex, or with a type that is not unsigned, are skipped. A
            // repeated type keeps the last hex.
            std::map<uint32_t, Bytes> items;
            if (v.HasMember("items") && v["items"].IsArray()) {
                for (const auto& item : v["items"].GetArray()) {
                    if (item.IsObject() && item.HasMember("type") && item["type"].IsUint() &&
                        item.HasMember("hex") && item["hex"].IsString()) {
                        items[item["type"].GetUint()] =
                            testsupport::BytesOfHex(item["hex"].GetString());
                    }
                }
            }
            // The result is the new serial, not a status.
            Result(w, CopyLocal(items));
        };
        table["RequestClipDataFormlibSorrel"] = [this](const rapidjson::Value& v, Writer& w) {
            // A missing type asks for type 0.
            api_.requestClipData(v.HasMember("type") && v["type"].IsUint() ? v["type"].GetUint()
                                                                           : 0);
            Result(w, 0);
        };
        table["noticelibSorrelRelease"] = [this](const rapidjson::Value&, Writer& w) {
            api_.noticeRelease();
            Result(w, 0);
        };
        table["printlibSorrelStatus"] = [this](const rapidjson::Value&, Writer& w) {
            api_.printStatus();
            Result(w, 0);
        };
        table["sendDvcData2libSorrel"] = [this](const rapidjson::Value& v, Writer& w) {
            Bytes data = testsupport::BytesOfHex(
                v.HasMember("hex") && v["hex"].IsString() ? v["hex"].GetString() : "");
            // An empty or absent hex string passes a null pointer with length 0.
            Result(w, api_.sendDvcData(data.empty() ? nullptr : &data[0],
                                       static_cast<uint32_t>(data.size())));
        };
        // The X CLIPBOARD of a display becomes the local clipboard.
        table["sorrel_x_clipboard"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string name =
                v.HasMember("display") && v["display"].IsString() ? v["display"].GetString() : "";
            // Assigning destroys the previous XClipboard, stopping its thread and closing its
            // display before the new one starts.
            x_ = std::make_unique<XClipboard>(this);
            // Returns -1 when the display cannot be opened.
            Result(w, x_->Start(name) ? 0 : -1);
        };
    }

    void Shutdown() override {
        // The X thread is stopped first. Its Serve can call into the library through FetchRemote,
        // so this order keeps any X request from reaching the library once it is uninitialised.
        x_.reset();
        Uninit();
    }

    // The new local contents, announced to the library with a new serial.
    int64_t CopyLocal(const std::map<uint32_t, Bytes>& items) {
        std::vector<uint32_t> types;
        int64_t serial;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The contents and the serial change together under the lock, so GetClipSerialNum and
            // RequestClipboardData never see one without the other.
            local_ = items;
            serial = ++serial_;
            // Types come out of the map in ascending order, so items for types 2 and 1 send [1,
            // 2].
            for (const auto& item : items) {
                types.push_back(item.first);
            }
        }
        events_("sorrel_local", [&](Writer& w) {
            w.Key("serial");
            w.Int64(serial);
            w.Key("types");
            w.StartArray();
            for (uint32_t type : types) {
                w.Uint(type);
            }
            w.EndArray();
        });
        // Empty contents still take a serial and write an event, but no format list is sent.
        if (!types.empty()) {
            api_.sendFormatList(types.data(), static_cast<uint32_t>(types.size()), serial);
        }
        return serial;
    }

    // Asks the library for the remote's data of a type and waits for it.
    bool FetchRemote(uint32_t type, Bytes* out) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Any stale answer is dropped first, so only data that arrives after this request ends
            // the wait.
            remote_.erase(type);
        }
        // Called without the lock held, because the library may answer through SetClipboardData
        // from inside this call, and that callback takes mutex_.
        api_.requestClipData(type);
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up with false after 20 seconds. The predicate skips wakeups that are spurious or
        // that answer other types.
        if (!changed_.wait_for(lock, std::chrono::seconds(20),
                               [&] { return remote_.count(type) != 0; })) {
            return false;
        }
        *out = remote_[type];
        return true;
    }

    // The way the static callbacks and XClipboard write events.
    void Event(const char* name, const std::function<void(Writer&)>& more) { events_(name, more); }

private:
    static void Result(Writer& w, int64_t value) {
        w.Key("result");
        w.Int64(value);
    }

    int64_t Init(const rapidjson::Value& v) {
        // The channel connects once and stays open for later calls. A failed connect closes the
        // socket and returns -2, so a later call tries again.
        if (channelFd_ < 0) {
            channelFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", channelPath_.c_str());
            if (connect(channelFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                close(channelFd_);
                channelFd_ = -1;
                return -2;
            }
        }
        // The logger is set on every call, before init, so init's own log lines reach the event
        // file.
        api_.setLog(&Log);
        // The record of a running library stays untouched: a second call
        // brings a record of its own.
        SorrelListener* listener = listener_.hClipOperation != nullptr ? &spare_ : &listener_;
        // Zeroing also leaves fields 1 to 4 and bPreloadFiles at 0; the host never sets them.
        memset(listener, 0, sizeof(*listener));
        listener->hostContext = this;
        listener->sendDvcData = &SendDvcData;
        listener->setClipFormatList = &SetClipFormatList;
        listener->setClipboardData = &SetClipboardData;
        listener->setClipboardSliceStart = &SliceStart;
        listener->setClipboardSlice = &Slice;
        listener->setClipboardSliceEnd = &SliceEnd;
        listener->requestClipboardData = &RequestClipboardData;
        listener->clipboardRelease = &ClipboardRelease;
        listener->noticeClipStatus = &NoticeClipStatus;
        listener->getClipSerialNum = &GetClipSerialNum;
        listener->noticeClipError = &NoticeClipError;
        auto field = [&](const char* key) {
            return v.HasMember(key) && v[key].IsUint() ? v[key].GetUint() : 0u;
        };
        // Missing or non-unsigned keys give 0. strategy_ is a member, so the pointer handed to
        // init stays valid after Init returns.
        strategy_ = SorrelStrategyIn{field("uMode"), field("uRevCpySize"), field("uflowLimite")};
        uint32_t result = api_.init(listener, &strategy_);
        // Only a result of 1 starts the reader, and at most one reader runs at a time.
        if (result == 1 && !reader_.joinable()) {
            reader_ = std::thread([this] { ReadChannel(); });
        }
        return result;
    }

    void Uninit() {
        if (channelFd_ >= 0) {
            // shutdown wakes the reader out of its blocking read, so the join below returns. The
            // descriptor is closed only after the join, so the reader never reads a closed or
            // reused number.
            shutdown(channelFd_, SHUT_RDWR);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (channelFd_ >= 0) {
            close(channelFd_);
            channelFd_ = -1;
        }
        // uninit is called even when init never succeeded.
        api_.uninit();
    }

    // Every channel message from the peer goes to the library whole.
    void ReadChannel() {
        Bytes message;
        // The loop ends when ReadFramed fails, for example when the peer closes or Uninit shuts
        // the socket down.
        while (testsupport::ReadFramed(channelFd_, &message)) {
            api_.sendDvcData(message.empty() ? nullptr : &message[0],
                             static_cast<uint32_t>(message.size()));
        }
    }

    // With null data, or above 65536 bytes, only the size is written.
    static void DataFields(Writer& w, const void* data, uint32_t size) {
        w.Key("size");
        w.Uint(size);
        if (data != nullptr && size <= kEventDataLimit) {
            w.Key("hex");
            w.String(testsupport::HexText(Bytes(static_cast<const char*>(data), size)).c_str());
        }
    }

    // Log lines are dropped once the mode is gone, and longer messages are cut to 2047 characters.
    static void Log(uint32_t level, const char*, const char* function, uint32_t, const char* format,
                    ...) {
        if (g_mode == nullptr) {
            return;
        }
        char text[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        g_mode->Event("log", [&](Writer& w) {
            w.Key("library");
            w.String("sorrel");
            w.Key("level");
            w.Uint(level);
            w.Key("function");
            w.String(function != nullptr ? function : "");
            w.Key("text");
            w.String(text);
        });
    }
    // The only callback with a context pointer, which Init sets to this mode. writeMutex_ keeps
    // frames from concurrent callers from interleaving, and with no channel open it returns false.
    static bool SendDvcData(void* context, void* message, uint32_t length) {
        Sorrel* self = static_cast<Sorrel*>(context);
        std::lock_guard<std::mutex> lock(self->writeMutex_);
        return self->channelFd_ >= 0 && testsupport::WriteFramed(self->channelFd_, message, length);
    }
    static void SetClipFormatList(uint32_t* types, uint32_t count) {
        std::vector<uint32_t> list(types, types + count);
        g_mode->Event("setClipFormatList", [&](Writer& w) {
            w.Key("types");
            w.StartArray();
            for (uint32_t type : list) {
                w.Uint(type);
            }
            w.EndArray();
        });
        // With the X clipboard on, the offered types make this program take the CLIPBOARD
        // selection.
        if (g_mode->x_) {
            g_mode->x_->Own(list);
        }
    }
    static void SetClipboardData(uint32_t type, void* data, uint32_t size) {
        g_mode->Event("setClipboardData", [&](Writer& w) {
            w.Key("type");
            w.Uint(type);
            DataFields(w, data, size);
        });
        // Stored after the event. Null data is kept as empty, which still counts as an answer and
        // ends FetchRemote's wait for that type.
        std::lock_guard<std::mutex> lock(g_mode->mutex_);
        g_mode->remote_[type] = data != nullptr ? Bytes(static_cast<char*>(data), size) : Bytes();
        g_mode->changed_.notify_all();
    }
    // Slices are only reported and their data is not kept, so FetchRemote waits on
    // SetClipboardData alone.
    static void SliceStart(uint32_t type, void*, uint32_t length, uint32_t total) {
        g_mode->Event("setClipboardSliceStart", [&](Writer& w) {
            w.Key("type");
            w.Uint(type);
            w.Key("length");
            w.Uint(length);
            w.Key("total");
            w.Uint(total);
        });
    }
    static void Slice(uint32_t type, void*, uint32_t length) {
        g_mode->Event("setClipboardSlice", [&](Writer& w) {
            w.Key("type");
            w.Uint(type);
            w.Key("length");
            w.Uint(length);
        });
    }
    static void SliceEnd(uint32_t type, void*, uint32_t length) {
        g_mode->Event("setClipboardSliceEnd", [&](Writer& w) {
            w.Key("type");
            w.Uint(type);
            w.Key("length");
            w.Uint(length);
        });
    }
    // Answers at once, from inside the call, with what the local clipboard
    // holds of the type.
    static bool RequestClipboardData(uint32_t type) {
        Bytes data;
        bool held;
        {
            // The data is copied under the lock and the lock is released, so the library is called
            // below without mutex_ held.
            std::lock_guard<std::mutex> lock(g_mode->mutex_);
            auto found = g_mode->local_.find(type);
            held = found != g_mode->local_.end();
            if (held) {
                data = found->second;
            }
        }
        g_mode->Event("requestClipboardData", [&](Writer& w) {
            w.Key("type");
            w.Uint(type);
            w.Key("held");
            w.Bool(held);
        });
        // Returning false tells the library that nothing is held for this type.
        if (!held) {
            return false;
        }
        g_mode->api_.sendClipboardData(type, data.empty() ? nullptr : &data[0],
                                       static_cast<uint32_t>(data.size()));
        return true;
    }
    static void ClipboardRelease() { g_mode->Event("clipboardRelease", nullptr); }
    static void Notice(const char* name, uint32_t code, uint32_t type, const char* text) {
        g_mode->Event(name, [&](Writer& w) {
            w.Key("code");
            w.Uint(code);
            w.Key("type");
            w.Uint(type);
            w.Key("text");
            w.String(text != nullptr ? text : "");
        });
    }
    static void NoticeClipStatus(uint32_t code, uint32_t type, const char* text) {
        Notice("noticeClipStatus", code, type, text);
    }
    static void NoticeClipError(uint32_t code, uint32_t type, const char* text) {
        Notice("noticeClipError", code, type, text);
    }
    // Only the low 32 bits of the serial are returned.
    static uint32_t GetClipSerialNum() {
        std::lock_guard<std::mutex> lock(g_mode->mutex_);
        return static_cast<uint32_t>(g_mode->serial_);
    }

    SorrelApi api_;
    std::string channelPath_;
    EventSink events_;
    // listener_ and spare_ are members, so the pointer handed to init outlives Init.
    SorrelListener listener_{};
    SorrelListener spare_{};
    SorrelStrategyIn strategy_{};
    // -1 while no channel is connected.
    int channelFd_ = -1;
    std::mutex writeMutex_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, Bytes> local_;
    std::map<uint32_t, Bytes> remote_;
    // Raised by each CopyLocal. It starts at 0, so the first contents get serial 1.
    int64_t serial_ = 0;
    std::unique_ptr<XClipboard> x_;
};

// ---- the X selection ---------------------------------------------------------

bool XClipboard::Start(const std::string& name) {
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr) {
        return false;
    }
    // A 1 × 1 window, never mapped, that both owns the selection and receives conversions.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    bmp_ = XInternAtom(display_, "image/bmp", False);
    property_ = XInternAtom(display_, "MORVANE_CLIP", False);
    // The owner at start counts as already seen, so contents present before Start are not read
    // until a different owner takes the selection.
    lastOwner_ = XGetSelectionOwner(display_, clipboard_);
    XFlush(display_);
    // Non-blocking, so the loop's read after poll returns at once when nothing was written.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void XClipboard::Stop() {
    if (thread_.joinable()) {
        // stop_ is set before the wake, so the loop sees it when poll returns. The display is
        // closed only after the join, because the loop uses it until then. A second Stop does
        // nothing.
        stop_ = true;
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
        thread_.join();
    }
    if (display_ != nullptr) {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    if (wake_ >= 0) {
        close(wake_);
        wake_ = -1;
    }
}

// Only the types and a flag are stored here, then the loop is woken to do the X work. Several
// calls before it wakes take ownership once, with the last types.
void XClipboard::Own(const std::vector<uint32_t>& types) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offered_ = types;
        ownPending_ = true;
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
}

void XClipboard::Loop() {
    while (!stop_) {
        // All queued events are drained. Only selection requests are answered; the rest are
        // dropped.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) {
                Serve(event.xselectionrequest);
            }
        }
        bool own;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            own = ownPending_;
            ownPending_ = false;
        }
        if (own) {
            TakeOwnership();
        }
        // Owner changes are found by asking on each round, not through events. This window owning
        // the selection is never counted as a change.
        Window owner = XGetSelectionOwner(display_, clipboard_);
        if (owner != None && owner != window_ && owner != lastOwner_) {
            lastOwner_ = owner;
            ReadLocal();
        }
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
        // At most 50 ms passes between rounds, and a write to wake_ or any X traffic ends the wait
        // sooner.
        poll(fds, 2, 50);
        uint64_t count;
        (void)!read(wake_, &count, sizeof(count));
    }
}

void XClipboard::TakeOwnership() {
    // lastOwner_ follows ownership, so a later owner other than this window counts as a change.
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    lastOwner_ = window_;
    XFlush(display_);
    mode_->Event("x_owned", nullptr);
}

bool XClipboard::Convert(Atom target, Bytes* out) {
    // Deleting the property first keeps old data from being read as this answer.
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        // Only a SelectionNotify for this window is taken from the queue. Other events, such as
        // requests, stay queued for the loop.
        if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
            // None means the owner refused this target.
            if (event.xselection.property == None) {
                return false;
            }
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            // The length is counted in 32-bit units, so up to 256 MiB is read, and True deletes
            // the property after reading.
            if (XGetWindowProperty(display_, window_, property_, 0, 64 << 20, True, AnyPropertyType,
                                   &type, &format, &count, &after, &data) != Success) {
                return false;
            }
            // Xlib hands 32-bit items over as longs.
            size_t item = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
            out->assign(reinterpret_cast<char*>(data), count * item);
            XFree(data);
            return true;
        }
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        poll(&fd, 1, 50);
    }
    // No reply within 5 seconds gives false.
    return false;
}

void XClipboard::ReadLocal() {
    // Only what the owner lists among its targets is read.
    std::map<uint32_t, Bytes> items;
    Bytes data;
    Bytes targets;
    // TARGETS comes back as an array of longs, which is how Atom is stored, so the bytes are read
    // as atoms directly.
    if (Convert(targets_, &targets)) {
        const Atom* atoms = reinterpret_cast<const Atom*>(targets.data());
        const size_t count = targets.size() / sizeof(Atom);
        auto listed = [&](Atom target) {
            return std::find(atoms, atoms + count, target) != atoms + count;
        };
        // data is reused; each successful Convert replaces its contents.
        if (listed(utf8_) && Convert(utf8_, &data)) {
            items[kText] = data;
        }
        if (listed(bmp_) && Convert(bmp_, &data)) {
            items[kImage] = data;
        }
    }
    // Even when nothing was read, the change is announced, and the local contents become empty
    // under a new serial.
    mode_->Event("x_local", [&](Writer& w) {
        w.Key("types");
        w.Uint(static_cast<unsigned>(items.size()));
    });
    mode_->CopyLocal(items);
}

void XClipboard::Serve(const XSelectionRequestEvent& request) {
    // A reply with property None is a refusal, and it stays one for any target not handled below.
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    std::vector<uint32_t> offered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offered = offered_;
    }
    auto offers = [&](uint32_t type) {
        return std::find(offered.begin(), offered.end(), type) != offered.end();
    };
    // A requestor that names no property gets the data in a property named after the target.
    Atom property = request.property != None ? request.property : request.target;
    if (request.target == targets_) {
        // TARGETS always lists itself, and adds UTF8_STRING or image/bmp only when the remote side
        // offers text or image.
        std::vector<Atom> list = {targets_};
        if (offers(kText)) {
            list.push_back(utf8_);
        }
        if (offers(kImage)) {
            list.push_back(bmp_);
        }
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = property;
    } else if ((request.target == utf8_ && offers(kText)) ||
               (request.target == bmp_ && offers(kImage))) {
        uint32_t type = request.target == utf8_ ? kText : kImage;
        Bytes data;
        // Blocks this thread until the library delivers the data or 20 seconds pass. On failure
        // the reply stays a refusal.
        if (mode_->FetchRemote(type, &data)) {
            XChangeProperty(display_, request.requestor, property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
            reply.property = property;
        }
        mode_->Event("x_served", [&](Writer& w) {
            w.Key("type");
            w.Uint(type);
            w.Key("ok");
            w.Bool(reply.property != None);
        });
    }
    // Every request gets a reply, whether refused or not.
    XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
}

}  // namespace

std::unique_ptr<SorrelMode> SorrelMode::Create(void* library, const std::string& channelPath,
                                               EventSink events) {
    SorrelApi api{};
    bool ok = true;
    // Each missing export is reported before Create fails, and all twelve must bind.
    auto bind = [&](const char* name, auto& function) {
        ok &= BindExport(library, name, function, events);
    };
    bind("initlibSorrel", api.init);
    bind("unInitlibSorrel", api.uninit);
    bind("sendDvcData2libSorrel", api.sendDvcData);
    bind("setlibSorrelLog", api.setLog);
    bind("printlibSorrelStatus", api.printStatus);
    bind("sendFormatList2libSorrel", api.sendFormatList);
    bind("getFormatListfromlibSorrel", api.getFormatList);
    bind("noticelibSorrelRelease", api.noticeRelease);
    bind("RequestClipDataFormlibSorrel", api.requestClipData);
    bind("sendClipboardDataTolibSorrel", api.sendClipboardData);
    bind("noticelibSorrelCancelReceiveFiles", api.cancelReceiveFiles);
    bind("sendlibSorrelErr", api.sendErr);
    if (!ok) {
        return nullptr;
    }
    // The channel path is only stored here; the socket connects on the first init command.
    auto mode = std::make_unique<Sorrel>(api, channelPath, std::move(events));
    // Set before the mode is returned, so callbacks made during the first command find it.
    g_mode = mode.get();
    return mode;
}

}  // namespace corvel
