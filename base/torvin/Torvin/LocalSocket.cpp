#include "Torvin/LocalSocket.h"

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Morvane/FolderEntry.h"
#include "Torvin/Deadline.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Random.h"
#include "Torvin/SharedName.h"
#include "Torvin/TcpPeer.h"

namespace torvin {

std::string UserName(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char names[1024];
    if (getpwuid_r(uid, &entry, names, sizeof(names), &found) != 0 || found == nullptr) {
        return std::string();
    }
    return found->pw_name;
}

namespace {

// What one receive takes at most, into a buffer on the stack: growing the
// message buffer by a whole chunk for every receive cost a zero fill of the
// chunk, and an allocation of its size, per message.
constexpr size_t kReadChunk = 16 * 1024;

bool FillAddress(const std::string& path, sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        MV_LOGE("unix socket path too long or empty: %s", path.c_str());
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

socklen_t AddressLength(const std::string& path) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

bool ReadPeer(int fd, PeerCredentials* peer) {
    ucred cred;
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return false;
    }
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    return true;
}

// SO_SNDTIMEO / SO_RCVTIMEO for callers that use the descriptor directly.
void SetSocketTimeout(int fd, int option, int ms) {
    timeval tv{0, 0};  // no limit
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    } else if (ms == 0) {
        tv.tv_usec = 1;
    }
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Temporary names tried before Listen gives up, and the random part of each.
constexpr int kTemporaryNameAttempts = 16;
constexpr size_t kTemporaryNameRandomBytes = 8;

// A name beside path for a socket not yet listening: the file name with
// random digits, or a short name in the same folder when that would not fit
// an address. Random, so that nobody can make it ahead of us in the shared
// folder; "" when the system gives no random bytes.
std::string TemporarySocketName(const std::string& path) {
    const std::string random = RandomHex(kTemporaryNameRandomBytes);
    if (random.empty()) {
        return random;
    }
    std::string beside = path + "." + random + ".new";
    if (beside.size() < sizeof(sockaddr_un::sun_path)) {
        return beside;
    }
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + "." + random + ".new";
}

// Renames from to to unless to exists (then false with EEXIST).
bool MoveNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a hard link never replaces either.
    if (link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    unlink(from.c_str());
    return true;
}

std::string ErrnoText(int error) {
    return std::to_string(error) + ", " + strerror(error);
}

// The socket files this process serves, so that an end on a signal can
// remove them too. Never destroyed: a signal thread may use it while the
// process exits.
struct ServedName {
    std::string path;
    dev_t device;
    ino_t inode;
    pid_t process;
};
std::mutex& ServedMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::vector<ServedName>& ServedNames() {
    static auto* names = new std::vector<ServedName>();
    return *names;
}

// Removes path while it is still the socket this process bound there (the
// folder is sticky, so only we or root could have put another in its place);
// a forked child never removes its parent's.
bool UnlinkIfStillOurs(const ServedName& name) {
    struct stat st;
    if (name.process != getpid() || lstat(name.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_dev != name.device || st.st_ino != name.inode || st.st_uid != geteuid()) {
        return false;
    }
    return unlink(name.path.c_str()) == 0;
}

void NoteServedName(const std::string& path, dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> lock(ServedMutex());
    ServedNames().push_back({path, device, inode, getpid()});
}

bool RemoveServedName(const std::string& path, dev_t device, ino_t inode, pid_t process) {
    std::lock_guard<std::mutex> lock(ServedMutex());
    std::vector<ServedName>& names = ServedNames();
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (it->path == path && it->device == device && it->inode == inode) {
            names.erase(it);
            break;
        }
    }
    return UnlinkIfStillOurs({path, device, inode, process});
}

bool IsWhiteSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// ---- run folder ------------------------------------------------------------

bool EnsureRunDir() {
    const std::string dir = paths::RunDir();
    struct stat st;
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        std::string parent = dir.substr(0, pos);
        if (stat(parent.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                MV_LOGE("%s is not a folder", parent.c_str());
                return false;
            }
            continue;
        }
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            MV_LOGE("create folder %s failed: %d, %s", parent.c_str(), errno, strerror(errno));
            return false;
        }
    }
    if (lstat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST) {
            MV_LOGE("create run folder %s failed: %d, %s", dir.c_str(), errno, strerror(errno));
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) {
            MV_LOGE("run folder %s: %d, %s", dir.c_str(), errno, strerror(errno));
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        MV_LOGE("run folder %s is not a folder", dir.c_str());
        return false;
    }
    if ((st.st_mode & 07777) != 01777) {
        if (st.st_uid == geteuid()) {
            // mkdir() applied the umask; a folder of ours gets its mode here.
            if (chmod(dir.c_str(), 01777) != 0) {
                MV_LOGE("chmod run folder %s failed: %d, %s", dir.c_str(), errno, strerror(errno));
                return false;
            }
        } else if ((st.st_mode & S_ISVTX) == 0) {
            MV_LOGW("run folder %s is not sticky (mode %o)", dir.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777));
        }
    }
    return true;
}

// ---- framing ---------------------------------------------------------------

JsonFrameScanner::Result JsonFrameScanner::Feed(const char* data, size_t size, size_t* used) {
    *used = 0;
    if (state_ != Result::kNeedMore) {
        return state_;
    }
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        ++scanned_;
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        if (open_.empty()) {
            // Before the value: white space, then "{" or "[".
            if (IsWhiteSpace(c)) {
                ++leading_;
            } else if (c == '{' || c == '[') {
                open_.push_back(static_cast<char>(c));
            } else {
                state_ = Result::kBadFraming;
            }
        } else if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            if (open_.size() >= kMaxJsonDepth) {
                tooDeep_ = true;
                state_ = Result::kBadFraming;
            } else {
                open_.push_back(static_cast<char>(c));
            }
        } else if (c == '}' || c == ']') {
            if (open_.back() != (c == '}' ? '{' : '[')) {
                state_ = Result::kBadFraming;
            } else {
                open_.pop_back();
                if (open_.empty()) {
                    state_ = Result::kComplete;
                }
            }
        }
        if (state_ != Result::kNeedMore) {
            *used = i + 1;
            return state_;
        }
    }
    *used = size;
    return state_;
}

bool JsonFrameScanner::DepthWithinLimit(const std::string& text) {
    JsonFrameScanner scanner;
    size_t used = 0;
    for (size_t offset = 0; offset < text.size(); offset += used) {
        Result result = scanner.Feed(text.data() + offset, text.size() - offset, &used);
        if (scanner.tooDeep()) {
            return false;
        }
        if (result != Result::kComplete) {
            return true;  // the rest is the parser's to judge
        }
        scanner.Reset();
    }
    return true;
}

void JsonFrameScanner::Reset() {
    open_.clear();
    tooDeep_ = false;
    scanned_ = 0;
    leading_ = 0;
    inString_ = false;
    escaped_ = false;
    state_ = Result::kNeedMore;
}

// ---- sending and the owner check -------------------------------------------

bool SendAll(int fd, const void* data, size_t size, int timeoutMs) {
    const char* bytes = static_cast<const char*>(data);
    Deadline deadline(timeoutMs);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = deadline.Remaining();
            if (wait == 0) {
                MV_LOGE("send timed out after %zu of %zu bytes", sent, size);
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, wait) < 0 && errno != EINTR) {
                MV_LOGE("poll for send failed: %d, %s", errno, strerror(errno));
                return false;
            }
            continue;
        }
        MV_LOGE("send failed after %zu of %zu bytes: %d, %s", sent, size, errno,
                n < 0 ? strerror(errno) : "nothing written");
        return false;
    }
    return true;
}

bool CheckServerOwner(int fd, const std::string& path) {
    PeerCredentials peer;
    if (!ReadPeer(fd, &peer)) {
        MV_LOGE("server on %s: no peer credentials: %d, %s", path.c_str(), errno, strerror(errno));
        return false;
    }
    if (!IsSessionPeerUid(peer.uid)) {
        MV_LOGE("server on %s runs as %s, not as us or root", path.c_str(),
                OwnerText(peer.uid).c_str());
        return false;
    }
    return true;
}

HeldName HolderOfNames(const std::vector<std::string>& paths) {
    // Only another user's socket is judged (from the kernel's table of
    // sockets, never by connecting): one of ours never holds a name from us.
    // Each is looked at first, so that one read of the table, where one is
    // needed, judges them all.
    std::vector<int> folders;
    std::vector<std::string> names;
    std::vector<size_t> of;
    for (size_t i = 0; i < paths.size(); ++i) {
        const size_t slash = paths[i].rfind('/');
        const std::string dir = slash == std::string::npos ? "." : paths[i].substr(0, slash);
        const std::string name = paths[i].substr(slash + 1);
        const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            continue;
        }
        struct stat st;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid != geteuid()) {
            folders.push_back(folder);
            names.push_back(name);
            of.push_back(i);
        } else {
            close(folder);
        }
    }
    const std::vector<NameHolder> holders = morvane::shared::LookAtEach(folders, names);
    for (const int folder : folders) {
        close(folder);
    }
    for (size_t k = 0; k < holders.size(); ++k) {
        const NameHolder& holder = holders[k];
        if (holder.present && holder.uid != geteuid() && holder.listening) {
            HeldName held;
            held.path = paths[of[k]];
            held.uid = holder.uid;
            held.userName = UserName(holder.uid);
            held.text = HeldText(held.path, holder, S_IFSOCK);
            return held;
        }
    }
    return HeldName();
}

HeldName HolderOfName(const std::string& path) {
    return HolderOfNames({path});
}

std::string NameHeldByAnother(const std::string& path) {
    return HolderOfName(path).text;
}

std::string NameHeldByAnother(const std::vector<std::string>& paths) {
    return HolderOfNames(paths).text;
}

std::string OwnerText(uid_t uid) {
    const std::string name = UserName(uid);
    return "uid " + std::to_string(uid) + (name.empty() ? std::string() : " (" + name + ")");
}

void RemoveServedSocketFiles() {
    std::lock_guard<std::mutex> lock(ServedMutex());
    for (const ServedName& name : ServedNames()) {
        UnlinkIfStillOurs(name);
    }
    ServedNames().clear();
}

LocalRequestStatus SendLocalRequest(const std::string& path, const std::string& request,
                                    const LocalTimeouts& timeouts, std::string* reply,
                                    size_t maxReply) {
    // Each step within its own limit and what is left of the whole.
    const Deadline whole(timeouts.wholeMs);
    auto within = [&whole](int ownMs) {
        const int left = whole.Remaining();
        return left < 0 ? ownMs : std::min(ownMs, left);
    };
    LocalTimeouts step = timeouts;
    step.connectMs = within(timeouts.connectMs);
    LocalConnection connection = LocalConnection::Connect(path, step);
    if (!connection.IsOpen() || !CheckServerOwner(connection.fd(), path)) {
        return LocalRequestStatus::kNotConnected;
    }
    step.sendMs = within(timeouts.sendMs);
    connection.SetTimeouts(step);
    if (!connection.SendAll(request)) {
        return LocalRequestStatus::kSendFailed;
    }
    if (reply == nullptr) {
        return LocalRequestStatus::kOk;
    }
    step.receiveMs = within(timeouts.receiveMs);
    connection.SetTimeouts(step);
    std::string answer;
    if (connection.ReadJsonOrClose(answer, maxReply) != SocketStatus::kOk) {
        return LocalRequestStatus::kReadFailed;
    }
    *reply = answer;
    return LocalRequestStatus::kOk;
}

// ---- connection ------------------------------------------------------------

LocalConnection::LocalConnection(int fd, const PeerCredentials& peer) : fd_(fd), peer_(peer) {}

LocalConnection::~LocalConnection() {
    Close();
}

LocalConnection::LocalConnection(LocalConnection&& other) noexcept {
    *this = std::move(other);
}

LocalConnection& LocalConnection::operator=(LocalConnection&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        peer_ = other.peer_;
        timeouts_ = other.timeouts_;
        buffer_ = std::move(other.buffer_);
        scanner_ = std::move(other.scanner_);
        other.fd_ = -1;
        other.buffer_.clear();
        other.scanner_.Reset();
    }
    return *this;
}

LocalConnection LocalConnection::Connect(const std::string& path, const LocalTimeouts& timeouts) {
    LocalConnection result;
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return result;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        MV_LOGE("create unix socket failed: %d, %s", errno, strerror(errno));
        return result;
    }
    // A unix connect waits (for room in the server's queue) up to the send
    // time-out of the socket; 0 means one attempt without waiting.
    if (timeouts.connectMs == 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        SetSocketTimeout(fd, SO_SNDTIMEO, timeouts.connectMs);
    }
    Deadline deadline(timeouts.connectMs);
    int rc;
    while ((rc = connect(fd, reinterpret_cast<sockaddr*>(&address), AddressLength(path))) != 0 &&
           errno == EINTR && deadline.Remaining() != 0) {
    }
    if (rc != 0) {
        if (errno == EAGAIN || errno == EINTR) {
            MV_LOGE("connect to %s timed out", path.c_str());
        } else {
            MV_LOGE("connect to %s failed: %d, %s", path.c_str(), errno, strerror(errno));
        }
        close(fd);
        return result;
    }
    if (timeouts.connectMs == 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    PeerCredentials peer;
    ReadPeer(fd, &peer);
    result = LocalConnection(fd, peer);
    result.SetTimeouts(timeouts);
    return result;
}

void LocalConnection::SetTimeouts(const LocalTimeouts& timeouts) {
    timeouts_ = timeouts;
    if (fd_ >= 0) {
        SetSocketTimeout(fd_, SO_SNDTIMEO, timeouts.sendMs);
        SetSocketTimeout(fd_, SO_RCVTIMEO, timeouts.receiveMs);
    }
}

void LocalConnection::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    buffer_.clear();
    scanner_.Reset();
}

bool LocalConnection::SendAll(const std::string& data) {
    if (fd_ < 0) {
        MV_LOGE("send on a closed connection");
        return false;
    }
    return torvin::SendAll(fd_, data.data(), data.size(), timeouts_.sendMs);
}

SocketStatus LocalConnection::ReadJson(std::string& message, size_t maxSize) {
    return Read(message, maxSize, false);
}

SocketStatus LocalConnection::ReadJsonOrClose(std::string& message, size_t maxSize) {
    return Read(message, maxSize, true);
}

SocketStatus LocalConnection::Read(std::string& message, size_t maxSize, bool untilClose) {
    message.clear();
    if (fd_ < 0) {
        return SocketStatus::kClosed;
    }
    Deadline deadline(timeouts_.receiveMs);
    bool peerClosed = false;
    for (;;) {
        // Scan what has not been seen yet, never beyond the cap.
        const size_t seen = scanner_.scanned();
        const size_t room = maxSize > seen ? maxSize - seen : 0;
        size_t used = 0;
        JsonFrameScanner::Result result =
            scanner_.Feed(buffer_.data() + seen, std::min(buffer_.size() - seen, room), &used);
        if (result == JsonFrameScanner::Result::kComplete) {
            const size_t end = scanner_.scanned();
            message.assign(buffer_, scanner_.leading(), end - scanner_.leading());
            buffer_.erase(0, end);
            scanner_.Reset();
            return SocketStatus::kOk;
        }
        if (result == JsonFrameScanner::Result::kBadFraming && scanner_.tooDeep()) {
            MV_LOGE(
                "message from pid %d uid %u nests deeper than %zu levels, "
                "connection closed",
                static_cast<int>(peer_.pid), static_cast<unsigned>(peer_.uid), kMaxJsonDepth);
            Close();
            return SocketStatus::kBadFraming;
        }
        if (result == JsonFrameScanner::Result::kBadFraming && !untilClose) {
            MV_LOGE(
                "message from pid %d uid %u breaks the framing at byte %zu, "
                "connection closed",
                static_cast<int>(peer_.pid), static_cast<unsigned>(peer_.uid), scanner_.scanned());
            Close();
            return SocketStatus::kBadFraming;
        }
        // Not complete with more than the cap at hand: the message cannot fit.
        if (buffer_.size() > maxSize) {
            MV_LOGE("message from pid %d uid %u exceeds %zu bytes, connection closed",
                    static_cast<int>(peer_.pid), static_cast<unsigned>(peer_.uid), maxSize);
            Close();
            return SocketStatus::kTooLarge;
        }
        if (peerClosed) {
            if (untilClose) {
                message.swap(buffer_);
                buffer_.clear();
                scanner_.Reset();
                return SocketStatus::kOk;
            }
            if (scanner_.scanned() > scanner_.leading()) {
                MV_LOGE("peer pid %d uid %u closed in the middle of a message (%zu bytes)",
                        static_cast<int>(peer_.pid), static_cast<unsigned>(peer_.uid),
                        scanner_.scanned());
                Close();
                return SocketStatus::kBadFraming;
            }
            buffer_.clear();
            scanner_.Reset();
            return SocketStatus::kClosed;
        }

        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, deadline.Remaining());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            MV_LOGE("poll for receive failed: %d, %s", errno, strerror(errno));
            return SocketStatus::kError;
        }
        if (ready == 0) {
            return SocketStatus::kTimeout;
        }
        char chunk[kReadChunk];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            peerClosed = true;
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            MV_LOGE("receive failed: %d, %s", errno, strerror(errno));
            return SocketStatus::kError;
        }
    }
}

// ---- listener --------------------------------------------------------------

namespace {

// How long a listener keeps trying for its name while it changes under it:
// a time, not a count of rounds, so that a busy machine gives it as long as
// a quiet one.
constexpr int kTakeNameMs = 10000;
// The pause after root did not judge a request, doubled up to the most.
constexpr int kRootPauseMs = 50;
constexpr int kRootPauseMaxMs = 1000;

// Whether the entry seen (another user's, at a name one session holds at a
// time) is a socket that a server of its user listens on: the kernel's
// table is read for it, which only a start that root could not serve does.
bool ServedByAnother(int folder, const std::string& name, const NameHolder& seen) {
    if (seen.type != S_IFSOCK ||
        !morvane::shared::LiveServerKeeps(morvane::shared::Folder::kRun, name)) {
        return false;
    }
    const NameHolder now = LookAt(folder, name);
    return now.present && now.uid == seen.uid && now.listening;
}

// Moves our listening socket from temporary to path, both in one folder:
// over a stale socket of ours, and over whatever another user left there,
// or made and removed again meanwhile (root puts it aside: Torvin/SharedName.h),
// but never over a server that answers there, ours or another user's.
bool TakeName(const std::string& temporary, const std::string& path, std::string* why) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // Root takes a name that is not ours only in the shared run folder.
    const bool rootPlaces = dir == paths::SharedDir(morvane::shared::Folder::kRun);
    const Deadline deadline(kTakeNameMs);
    int pauseMs = kRootPauseMs;
    // Another user's entry judged here once, where root did not answer.
    NameHolder judged;
    do {
        if (MoveNoReplace(temporary, path)) {
            return true;
        }
        if (errno != EEXIST) {
            *why = "bind local socket " + path + " error, " + ErrnoText(errno);
            return false;
        }
        int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            *why = "socket folder " + dir + ": " + ErrnoText(errno);
            return false;
        }
        // Only an entry of ours is judged here, by its own file; another
        // user's is root's to judge, and ours to read the whole table for
        // only when root cannot be asked.
        NameHolder holder = morvane::shared::SeeAt(folder, name.c_str());
        if (holder.present && holder.uid == geteuid() && holder.type == S_IFSOCK) {
            holder = LookAt(folder, name);
        }
        bool retry = false;
        if (holder.present && holder.uid == geteuid()) {
            if (holder.type != S_IFSOCK) {
                *why = path + " exists and is not a socket, not replaced";
            } else if (holder.listening) {
                *why = "socket " + path + " is in use by a running server";
            } else if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
                *why = "remove stale socket " + path + " failed: " + ErrnoText(errno);
            } else {
                MV_LOGI("removed stale socket %s", path.c_str());
                retry = true;
            }
        } else if (rootPlaces) {
            // Not ours, or gone since the look: root takes the name for us
            // over whatever is made there meanwhile, or names the user whose
            // server keeps it. Each request gets what is left of our time.
            std::string placing;
            bool answered = true;
            const size_t cut = temporary.rfind('/');
            if (PlaceOurEntry(morvane::shared::Folder::kRun, folder, temporary.substr(cut + 1),
                              name, &placing, std::max(1, deadline.Remaining()), &answered)) {
                if (holder.present) {
                    MV_LOGI("%s: root put aside what %s left there", path.c_str(),
                            OwnerText(holder.uid).c_str());
                }
                close(folder);
                return true;
            }
            *why = holder.present ? HeldText(path, holder, S_IFSOCK) : std::string();
            *why = placing == *why || why->empty() ? placing : *why + "; " + placing;
            // Gone: ours again to try, root or not. Root that did not judge
            // (not there, silent, busy with others' requests, or the name
            // changed each time it looked) is asked again after a pause
            // while time is left, never in a tight loop; unless a server of
            // the other user's listens there, as far as we can tell.
            if (!answered && holder.present &&
                (holder.dev != judged.dev || holder.ino != judged.ino)) {
                judged = holder;
                judged.listening = ServedByAnother(folder, name, holder);
            }
            retry = !holder.present || (!answered && !judged.listening);
            if (retry && !answered) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min(pauseMs, deadline.Remaining())));
                pauseMs = std::min(2 * pauseMs, kRootPauseMaxMs);
            }
        } else {
            *why = holder.present ? HeldText(path, holder, S_IFSOCK) : std::string();
            retry = !holder.present;  // gone meanwhile
        }
        close(folder);
        if (!retry) {
            return false;
        }
    } while (deadline.Remaining() > 0);
    if (why->empty()) {
        *why = "socket " + path + " is made again each time it is removed";
    }
    return false;
}

}  // namespace

LocalListener::~LocalListener() {
    Close();
}

void LocalListener::Close() {
    // The name goes first: a client then finds no file rather than a refusal.
    if (boundInode_ != 0 && RemoveServedName(path_, boundDevice_, boundInode_, boundBy_)) {
        MV_LOGI("removed socket %s", path_.c_str());
    }
    boundInode_ = 0;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool LocalListener::Fail(const std::string& why) {
    failure_ = why;
    MV_LOGE("%s", why.c_str());
    return false;
}

bool LocalListener::Listen(const std::string& path, PeerPolicy policy, int backlog) {
    Close();
    failure_.clear();
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        failure_ = "unix socket path too long or empty: " + path;
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Fail("create local socket error, " + ErrnoText(errno));
    }
    // Bound under a temporary name in the same folder and moved into place
    // once it listens: a client that finds the file finds a listening socket.
    // A name someone else holds already is passed over for another.
    std::string temporary;
    for (int attempt = 1;; ++attempt) {
        temporary = TemporarySocketName(path);
        sockaddr_un temporaryAddress;
        if (temporary.empty() || !FillAddress(temporary, &temporaryAddress)) {
            close(fd);
            return Fail("no temporary name for socket " + path);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&temporaryAddress), AddressLength(temporary)) ==
            0) {
            break;
        }
        if (errno != EADDRINUSE || attempt == kTemporaryNameAttempts) {
            const int error = errno;
            close(fd);
            return Fail("bind local socket " + temporary + " error, " + ErrnoText(error));
        }
    }
    const mode_t mode = policy == PeerPolicy::kAnyLocalUser ? 0666 : 0600;
    if (chmod(temporary.c_str(), mode) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        close(fd);
        return Fail("chmod local socket " + temporary + " error, " + ErrnoText(error));
    }
    if (listen(fd, backlog) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        close(fd);
        return Fail("listen local socket error, " + ErrnoText(error));
    }
    struct stat bound;
    if (lstat(temporary.c_str(), &bound) != 0) {
        const int error = errno;
        close(fd);
        return Fail("local socket " + temporary + ": " + ErrnoText(error));
    }
    std::string why;
    if (!TakeName(temporary, path, &why)) {
        unlink(temporary.c_str());
        close(fd);
        return Fail(why);
    }
    fd_ = fd;
    path_ = path;
    policy_ = policy;
    backlog_ = backlog;
    boundDevice_ = bound.st_dev;
    boundInode_ = bound.st_ino;
    boundBy_ = getpid();
    NoteServedName(path, bound.st_dev, bound.st_ino);
    MV_LOGI("init local socket success, path:%s", path.c_str());
    return true;
}

bool LocalListener::StillHoldsName() const {
    return boundInode_ != 0 &&
           morvane::shared::NameIs(AT_FDCWD, path_.c_str(), boundDevice_, boundInode_);
}

bool LocalListener::Retake() {
    if (path_.empty()) {
        return Fail("a socket that never listened has no name to take again");
    }
    if (fd_ >= 0 && StillHoldsName()) {
        return true;
    }
    const std::string path = path_;
    MV_LOGW("socket %s is no longer the one this server made: taking the name again", path.c_str());
    return Listen(path, policy_, backlog_);
}

SocketStatus LocalListener::Accept(LocalConnection& connection, int waitMs) {
    if (fd_ < 0) {
        MV_LOGE("accept on a socket that is not listening");
        return SocketStatus::kError;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, waitMs);
    if (ready < 0) {
        if (errno == EINTR) {
            return SocketStatus::kTimeout;
        }
        MV_LOGE("poll on %s failed: %d, %s", path_.c_str(), errno, strerror(errno));
        return SocketStatus::kError;
    }
    if (ready == 0) {
        return SocketStatus::kTimeout;
    }
    int fd = -1;
    PeerCredentials peer;
    SocketStatus status = AcceptPending(&fd, &peer);
    if (status != SocketStatus::kOk) {
        return status;
    }
    // Accept hands out a blocking socket: its callers wait through the
    // socket time-outs the connection sets.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    connection = LocalConnection(fd, peer);
    return SocketStatus::kOk;
}

SocketStatus LocalListener::AcceptPending(int* accepted, PeerCredentials* peerOut) {
    if (fd_ < 0) {
        MV_LOGE("accept on a socket that is not listening");
        return SocketStatus::kError;
    }
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
            return SocketStatus::kTimeout;
        }
        MV_LOGE("accept on %s failed: %d, %s", path_.c_str(), errno, strerror(errno));
        return SocketStatus::kError;
    }
    PeerCredentials peer;
    if (!ReadPeer(fd, &peer)) {
        MV_LOGE("peer credentials on %s unavailable: %d, %s; connection refused", path_.c_str(),
                errno, strerror(errno));
        close(fd);
        return SocketStatus::kRefused;
    }
    if (policy_ == PeerPolicy::kSameUser && !IsSessionPeerUid(peer.uid)) {
        MV_LOGE("refused peer pid %d uid %u on %s", static_cast<int>(peer.pid),
                static_cast<unsigned>(peer.uid), path_.c_str());
        close(fd);
        return SocketStatus::kRefused;
    }
    *accepted = fd;
    *peerOut = peer;
    return SocketStatus::kOk;
}

}  // namespace torvin
