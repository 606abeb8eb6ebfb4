#include "PortalPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <rapidjson/document.h>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

namespace portaltest {
namespace {

const std::string kPeer = std::string(MORVANE_PEERS_DIR) + "/vdc_portal.py";

// Standard Base64, as the peer writes it.
std::string DecodeBase64(const std::string& text) {
    // Decoding stops at the first character outside the alphabet, so '=' padding or a line end
    // ends it. For "TWE=", T and W give 12 bits whose top 8 are 0x4D ('M'); E adds 6, leaving 10
    // whose top 8 are 0x61 ('a'); '=' then stops with 2 bits dropped, giving "Ma".
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            break;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // The unsigned char cast keeps tolower defined for bytes above 0x7F.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

bool MakeCert(const std::string& cert, const std::string& key,
              const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"python3", kPeer, "make-cert", "--cert", cert, "--key", key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::RunCachedMaker(argv, {cert, key});
}

bool MakeCerts(const std::string& certsJson, const std::vector<std::string>& outputs) {
    return testsupport::RunCachedMaker({"python3", kPeer, "make-certs", certsJson}, outputs);
}

std::string Record::Header(const std::string& name) const {
    for (const auto& header : headers) {
        // Both sides are lowered, so "content-type" finds "Content-Type"; an absent header and an
        // empty one both give "".
        if (Lower(header.first) == Lower(name)) {
            return header.second;
        }
    }
    return std::string();
}

PortalPeer::PortalPeer(std::string dir, std::string cert, std::string key)
    : dir_(std::move(dir)), cert_(std::move(cert)), key_(std::move(key)) {}

PortalPeer::~PortalPeer() {
    // Only a peer not yet reaped is killed, and waitpid reaps it so no zombie is left.
    if (pid_ > 0) {
        torvin::SignalChild(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool PortalPeer::Start() {
    std::string portFile = dir_ + "/port";
    // Removing the old file keeps a number from an earlier Start from being read as the new port.
    unlink(portFile.c_str());
    torvin::SpawnOptions options;
    // The peer is killed as well if the test process dies first.
    options.parentDeathSignal = SIGKILL;
    pid_ = torvin::SystemCommandRunner().Spawn(
        {"python3", kPeer, "serve", "--cert", cert_, "--key", key_, "--port", "0", "--port-file",
         portFile, "--script", dir_ + "/script.json", "--log", dir_ + "/requests.jsonl"},
        options);
    if (pid_ <= 0) {
        return false;
    }
    // python3 with its TLS start slowly on a busy machine; a peer that ended
    // ends the wait at once.
    bool ended = false;
    testsupport::WaitUntil(
        [&] {
            std::string text = testsupport::ReadFile(portFile);
            // atoi gives 0 for a missing or empty file, so the wait continues until a number
            // appears.
            port_ = atoi(text.c_str());
            int status = 0;
            // waitpid is tried only while no port is known, and it reaps a peer that has already
            // exited.
            ended = port_ <= 0 && waitpid(pid_, &status, WNOHANG) == pid_;
            return port_ > 0 || ended;
        },
        120000);
    if (ended) {
        // That peer is already reaped, so the destructor must not signal or wait on its pid; after
        // a time-out with the peer still alive, pid_ stays set and the destructor kills it.
        pid_ = -1;
    }
    return port_ > 0;
}

std::string PortalPeer::Url(const std::string& pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void PortalPeer::SetScript(const std::string& json) const {
    std::string path = dir_ + "/script.json";
    std::string temporary = path + ".tmp";
    // The stream is closed at the end of this statement, before the rename, which swaps the file
    // in one step so the peer never reads half a script.
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << json;
    rename(temporary.c_str(), path.c_str());
}

std::vector<Record> PortalPeer::Requests() const {
    std::vector<Record> records;
    for (const rapidjson::Document& doc :
         testsupport::EventFile(dir_ + "/requests.jsonl").Records()) {
        Record record;
        record.method = doc["method"].GetString();
        record.path = doc["path"].GetString();
        record.query = doc["query"].GetString();
        for (const auto& pair : doc["headers"].GetArray()) {
            record.headers.emplace_back(pair[0].GetString(), pair[1].GetString());
        }
        // A cookie value that is not a string leaves hasCookie false, which sets it apart from an
        // empty cookie string.
        record.hasCookie = doc["cookie"].IsString();
        if (record.hasCookie) {
            record.cookie = doc["cookie"].GetString();
        }
        record.body = DecodeBase64(doc["body_base64"].GetString());
        records.push_back(std::move(record));
    }
    return records;
}

FakeProxy::FakeProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, so bind takes a free port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(wake_) != 0) {
        // On any failure port_ stays 0 and no thread runs; the destructor closes whichever
        // descriptors were opened.
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&FakeProxy::Loop, this);
}

FakeProxy::~FakeProxy() {
    if (thread_.joinable()) {
        // One byte in the wake pipe makes Loop's poll return and exit, so join does not block.
        ssize_t ignored = write(wake_[1], "x", 1);
        (void)ignored;
        thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::vector<std::string> FakeProxy::Heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

void FakeProxy::Loop() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before accepting, so a connection still pending at shutdown is left unanswered.
        if (fds[1].revents != 0) {
            return;
        }
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::string head;
        char buffer[1024];
        // The head ends at the blank line, at 8192 bytes, after 2 s without data, or at close; it
        // may hold bytes past the blank line or be incomplete, and it is recorded either way.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            pollfd one = {client, POLLIN, 0};
            if (poll(&one, 1, 2000) <= 0) {
                break;
            }
            ssize_t n = read(client, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
        }
        static const char kAnswer[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        ssize_t ignored = write(client, kAnswer, sizeof(kAnswer) - 1);
        (void)ignored;
        close(client);
    }
}

}  // namespace portaltest
