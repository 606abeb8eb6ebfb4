// Local unix stream sockets of the suite: the run folder, servers that check
// every peer with SO_PEERCRED, clients with time-outs, and message framing.
//
// A message is one complete JSON object or array. A reader collects bytes
// until one whole value has arrived, under a size cap; whatever follows it on
// the connection is kept for the next read. A peer that breaks the framing or
// exceeds the cap is disconnected with a logged error.
//
// Time-outs are in milliseconds: a negative value waits without limit, 0 does
// not wait at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace torvin {

// The size cap of a JSON message unless the reader is told otherwise.
constexpr size_t kMaxJsonMessage = 1024 * 1024;
// The deepest nesting of objects and arrays a message may have. The suite's
// messages stay within a few levels; the cap keeps every recursive step that
// follows the parse (copies, comparisons, writers) within a small stack.
constexpr size_t kMaxJsonDepth = 64;

// Creates the run folder (paths::RunDir()) with its parents when missing. The
// folder is mode 1777: anyone may create a socket there, nobody may remove or
// replace another user's socket.
bool EnsureRunDir();

// Who may connect to a listening socket.
enum class PeerPolicy {
    kSameUser,      // a session socket: our own uid and root; created mode 0600
    kAnyLocalUser,  // a shared root service: every local user; created mode 0666
};

enum class SocketStatus {
    kOk,
    kTimeout,     // nothing, or not a whole message, arrived in time
    kClosed,      // the peer closed between two messages
    kTooLarge,    // the message exceeds the size cap; the connection is closed
    kBadFraming,  // not a JSON object or array, or cut off; the connection is closed
    kRefused,     // Accept: the peer's credentials are not allowed; it was closed
    kError,       // a system call failed (logged)
};

// The peer of a connection, from SO_PEERCRED.
struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

struct LocalTimeouts {
    int connectMs = 5000;
    int sendMs = 60000;
    int receiveMs = 60000;
    // SendLocalRequest: the connect, the send and the receive together end
    // within it, each step within its own limit too (negative: no limit but
    // each step's own).
    int wholeMs = -1;
};

// Finds the end of one JSON object or array in bytes fed in pieces: tracks
// braces, brackets, strings and escapes, nothing more (the parser judges the
// rest). White space before the value is skipped; anything else that does not
// open an object or array, a closing bracket of the wrong kind, or a bracket
// that opens a level beyond kMaxJsonDepth, is bad framing.
class JsonFrameScanner {
public:
    enum class Result { kNeedMore, kComplete, kBadFraming };

    // Whether a whole text stays within kMaxJsonDepth: false when it nests
    // deeper, whatever else it holds.
    static bool DepthWithinLimit(const std::string& text);

    // Scans the next piece. *used is the number of bytes of it taken: on
    // kComplete up to and including the closing bracket, on kBadFraming up to
    // and including the offending byte, on kNeedMore all of them. Once complete
    // or bad, the scanner answers the same (taking nothing) until Reset().
    Result Feed(const char* data, size_t size, size_t* used);
    void Reset();

    // For the current value: bytes fed so far, and the white space before it.
    size_t scanned() const { return scanned_; }
    size_t leading() const { return leading_; }
    // Whether the bad framing was a value nested beyond kMaxJsonDepth.
    bool tooDeep() const { return tooDeep_; }

private:
    std::string open_;  // the brackets still open, innermost last
    bool tooDeep_ = false;
    size_t scanned_ = 0;
    size_t leading_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    Result state_ = Result::kNeedMore;
};

// Writes every byte, repeating short, interrupted and would-block writes until
// timeoutMs has passed. Never raises SIGPIPE. Failures are logged.
bool SendAll(int fd, const void* data, size_t size, int timeoutMs);

// True when the server at the other end of the connected unix socket fd runs
// as our own uid or root, by its credentials (SO_PEERCRED), which no swap of
// the file at path can change; path only names it in the log. A client
// calls it after connecting and before it sends a secret; a refusal is
// logged.
bool CheckServerOwner(int fd, const std::string& path);

// Why a server of ours cannot take the fixed name path in the shared run
// folder: a message naming the file and its owner, e.g.
// "/run/morvane/hastor/hastor.sock is held by uid 65534 (nobody)", while a
// server of another user listens there; "" otherwise (the name is free,
// ours, or holds what another user left and root puts aside when the
// listener asks: Torvin/SharedName.h). A start that needs the name ends at
// once when it is held.
std::string NameHeldByAnother(const std::string& path);
// The same for the first of paths that is held, all judged by one read of
// the kernel's table where one is needed.
std::string NameHeldByAnother(const std::vector<std::string>& paths);
// The same look at path in parts, for a program that tells the person in the
// words of its interface language: the socket path, and the uid and name of
// the user whose server listens on it. text is what NameHeldByAnother says
// (for a log line); all empty when the name is not held.
struct HeldName {
    std::string path;
    uid_t uid = 0;
    std::string userName;  // "" when the uid has no name
    std::string text;
};
HeldName HolderOfName(const std::string& path);
HeldName HolderOfNames(const std::vector<std::string>& paths);
// The user's name in the password database, "" when the uid has none.
std::string UserName(uid_t uid);
// "uid N (name)", or "uid N" when the user has no name, for records that
// name a file's owner.
std::string OwnerText(uid_t uid);

// One connection, with its read buffer. Owns the descriptor; move-only.
class LocalConnection {
public:
    LocalConnection() = default;
    LocalConnection(int fd, const PeerCredentials& peer);
    ~LocalConnection();
    LocalConnection(LocalConnection&& other) noexcept;
    LocalConnection& operator=(LocalConnection&& other) noexcept;
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    // Connects to the unix socket at path within timeouts.connectMs; the send
    // and receive time-outs become those of the connection. On failure
    // (logged) the result is not open.
    static LocalConnection Connect(const std::string& path, const LocalTimeouts& timeouts = {});

    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const PeerCredentials& peer() const { return peer_; }
    void SetTimeouts(const LocalTimeouts& timeouts);
    void Close();

    // Writes all of data within the send time-out.
    bool SendAll(const std::string& data);
    // The next complete JSON value (without the white space before it), within
    // the receive time-out counted from the call.
    SocketStatus ReadJson(std::string& message, size_t maxSize = kMaxJsonMessage);
    // For a one-shot answer: one complete JSON value, or else everything that
    // arrived until the peer closed (possibly empty, possibly not JSON) with kOk.
    // A value nested beyond kMaxJsonDepth is refused here too (kBadFraming).
    SocketStatus ReadJsonOrClose(std::string& message, size_t maxSize = kMaxJsonMessage);

private:
    SocketStatus Read(std::string& message, size_t maxSize, bool untilClose);
    void Drop();

    int fd_ = -1;
    PeerCredentials peer_;
    LocalTimeouts timeouts_;
    std::string buffer_;  // received, not yet handed out; scanner_ has seen a prefix of it
    JsonFrameScanner scanner_;
};

// Where one request to a peer's socket stopped.
enum class LocalRequestStatus {
    kOk,
    kNotConnected,  // the connect failed, or the server is not our own user's or root's
    kSendFailed,
    kReadFailed,
};

// One request to a peer's unix socket, sent only once the server proved to
// run as our own user or root (a request may carry a secret). When reply is given,
// one answer is read as LocalConnection::ReadJsonOrClose reads it.
LocalRequestStatus SendLocalRequest(const std::string& path, const std::string& request,
                                    const LocalTimeouts& timeouts, std::string* reply,
                                    size_t maxReply = kMaxJsonMessage);

// A listening socket whose accepted peers are checked by SO_PEERCRED.
class LocalListener {
public:
    LocalListener() = default;
    ~LocalListener();
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    // Listens at path (mode 0600, or 0666 for kAnyLocalUser). The socket is
    // bound under a random name beside path and moved there once it listens,
    // so a client that waits for the file is never refused and nobody can
    // take the name ahead of us. What stands at path already: a stale socket
    // of ours is removed; whatever another user left in the shared run
    // folder, but a socket a server of theirs listens on, is put aside by
    // root (Torvin/SharedName.h). Anything else makes Listen fail with a
    // logged error naming the holder, which failure() then tells.
    bool Listen(const std::string& path, PeerPolicy policy = PeerPolicy::kSameUser,
                int backlog = 10);
    // Why the last Listen failed, as logged ("" after a success).
    const std::string& failure() const { return failure_; }
    // Whether path() is still the socket this listener made, seen without
    // following a link. Removed or replaced while we listen (the folder is
    // sticky: by our own user or root; another user may then make it
    // anew), the name leads our clients elsewhere or nowhere.
    bool StillHoldsName() const;
    // When the name is no longer ours, listens again at path() as the last
    // Listen did: a new socket takes the name as Listen takes it (fd()
    // changes) and the old one is closed, whatever the outcome. False, with
    // failure() naming the holder, when the name cannot be taken; the
    // listener then no longer listens, and a later Retake tries again.
    bool Retake();
    // Waits up to waitMs for one connection. kOk: `connection` holds it, with
    // the peer's credentials. kRefused: a peer the policy does not allow was
    // closed (logged). kTimeout: nothing came. kError: accept failed (logged).
    SocketStatus Accept(LocalConnection& connection, int waitMs);
    // For a server that polls fd() in its own loop: takes one pending
    // connection without waiting, checked as Accept checks it. kOk: *fd is
    // the accepted descriptor (non-blocking, close-on-exec, now the caller's)
    // and *peer its credentials; kTimeout: none was pending.
    SocketStatus AcceptPending(int* fd, PeerCredentials* peer);

    bool IsListening() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Stops listening and removes the socket file while it is still the one
    // this listener made: in the shared, sticky run folder a file left behind
    // would hold the name against every other user. A forked child's copy
    // never removes it.
    void Close();

private:
    bool Fail(const std::string& why);

    int fd_ = -1;
    std::string path_;
    PeerPolicy policy_ = PeerPolicy::kSameUser;
    int backlog_ = 10;
    std::string failure_;
    // The file made at path_ (inode 0: none), and the process that made it.
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
    pid_t boundBy_ = -1;
};

// Removes the socket files this process's listeners serve, each only while it
// is still the socket bound there, for a program that ends at once on a
// signal without closing them. Safe on any thread.
void RemoveServedSocketFiles();

}  // namespace torvin
