#include "OstrelTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "EventFile.h"
#include "Torvin/CommandRunner.h"

namespace ostreltest {
namespace {

// Made on first use and kept for the whole process. If the lambda throws, the static stays
// uninitialized, and the next call tries again.
const testsupport::PemPair& MadePems() {
    static const testsupport::PemPair pems = [] {
        // An EC P-256 key without a passphrase, valid for 365 days, whose subject and
        // subjectAltName both name the loopback address the clients connect to.
        testsupport::PemPair made = testsupport::MakeSelfSigned(
            {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "365",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (made.cert.empty()) {
            throw std::runtime_error("openssl could not make a certificate");
        }
        return made;
    }();
    return pems;
}

std::string PeersDir() {
    return MORVANE_PEERS_DIR;
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline DeadlineIn(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

int MsLeft(Deadline deadline) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count());
}

enum class Received { kBytes, kClosed, kTimedOut, kFailed };

// One read from the agent's socket within the time left, appended to into.
Received ReceiveBefore(int fd, Deadline deadline, std::string* into) {
    // A socket of -1, meaning a client that never connected, reports a timeout rather than a
    // failure.
    int left = MsLeft(deadline);
    if (left <= 0 || fd < 0) {
        return Received::kTimedOut;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll error and a poll timeout both count as timed out.
    if (poll(&p, 1, left) <= 0) {
        return Received::kTimedOut;
    }
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    // A reset by the peer counts as a close, just like an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return Received::kClosed;
    }
    if (n < 0) {
        return Received::kFailed;
    }
    into->append(chunk, static_cast<size_t>(n));
    return Received::kBytes;
}

}  // namespace

const std::string& EndpointCertPem() {
    return MadePems().cert;
}
const std::string& EndpointKeyPem() {
    return MadePems().key;
}
const std::string& EndpointPem() {
    // The certificate followed by the key in one text, built once from the shared pair.
    static const std::string pem = EndpointCertPem() + EndpointKeyPem();
    return pem;
}

void InstallAgentFiles(const testsupport::TempRoot& root, const std::string& version) {
    root.MakeDir("/var/log/morvane/hastor");
    root.WriteFile("/etc/morvane/hastor/version", version + "\n");
    // The combined PEM is written with mode 0600.
    root.WriteFile(kUserCertFile, EndpointPem(), 0600);
}

uint16_t PickBasePort() {
    // A base of zero means no free range was found. Throwing stops the setup instead of letting it
    // run against port 0.
    uint16_t base = testsupport::FreeLoopbackPorts(8, 11);
    if (base == 0) {
        throw std::runtime_error("no base port");
    }
    return base;
}

WardeckPeer::WardeckPeer(const testsupport::TempRoot& root, const std::string& script) {
    scriptPath_ = root.path() + "/wardeck-script.json";
    recordPath_ = root.path() + "/wardeck-requests.jsonl";
    std::string ready = root.path() + "/wardeck.ready";
    // A stand-in started before this one left its mark.
    unlink(ready.c_str());
    // An empty script is written as an empty JSON object.
    SetScript(script.empty() ? "{}" : script);
    process_.Start({"python3", PeersDir() + "/wardeck_peer.py", "--socket",
                    root.path() + "/run/morvane/hastor/wardeck.sock", "--script", scriptPath_,
                    "--record", recordPath_, "--ready", ready});
    // The peer is ok only when its ready file appears within 30 seconds.
    ok_ = process_.pid() > 0 &&
          testsupport::WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, 30000);
}

// The script is written to a side file and renamed over the script path, so a peer reading it sees
// either the old script or the new one, never half of one.
void WardeckPeer::SetScript(const std::string& script) {
    std::string tmp = scriptPath_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << script;
    rename(tmp.c_str(), scriptPath_.c_str());
}

std::vector<std::string> WardeckPeer::Requests() const {
    return testsupport::EventFile(recordPath_).RecordLines();
}

PortalPeer::PortalPeer(const testsupport::TempRoot& root, const std::string& script) {
    std::string folder = root.MakeDir("/portal");
    scriptPath_ = folder + "/script.json";
    logPath_ = folder + "/requests.jsonl";
    std::string portFile = folder + "/port";
    std::string cert = folder + "/cert.pem";
    std::string key = folder + "/key.pem";
    SetScript(script);
    // Without the certificate pair no server starts, and port_ is not set here.
    if (!testsupport::RunCachedMaker(
            {"python3", PeersDir() + "/vdc_portal.py", "make-cert", "--cert", cert, "--key", key},
            {cert, key})) {
        return;
    }
    process_.Start({"python3", PeersDir() + "/vdc_portal.py", "serve", "--cert", cert, "--key", key,
                    "--port-file", portFile, "--script", scriptPath_, "--log", logPath_});
    if (process_.pid() > 0 &&
        testsupport::WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30000)) {
        // atoi gives 0 for text that does not start with a number.
        port_ = static_cast<uint16_t>(atoi(testsupport::ReadFile(portFile).c_str()));
    }
}

// Replaces the script by rename, the same way WardeckPeer::SetScript does.
void PortalPeer::SetScript(const std::string& script) {
    std::string tmp = scriptPath_ + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << script;
    rename(tmp.c_str(), scriptPath_.c_str());
}

std::vector<std::string> PortalPeer::Requests() const {
    return testsupport::EventFile(logPath_).RecordLines();
}

// -q ignores curl's configuration file, -i puts the response head into the output, -k skips the
// certificate check against the self-signed test servers, and --noproxy "*" keeps any proxy from
// the environment away from the request. ok means only that curl exited with 0; it says nothing of
// the HTTP status.
HttpReply Curl(const std::string& url, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl",      "-q", "-s",         "-k", "-i",
                                     "--noproxy", "*",  "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    torvin::CommandResult result = torvin::SystemCommandRunner().Run(argv, true);
    HttpReply reply;
    reply.ok = result.exitCode == 0;
    // The head ends at the first blank line, keeps its final CRLF, and the body starts after the
    // four bytes. Example: "HTTP/1.1 200 OK\r\n\r\nhi" gives the head "HTTP/1.1 200 OK\r\n" and
    // the body "hi". Output without a blank line is all head.
    size_t end = result.output.find("\r\n\r\n");
    if (end == std::string::npos) {
        reply.head = result.output;
    } else {
        reply.head = result.output.substr(0, end + 2);
        reply.body = result.output.substr(end + 4);
    }
    return reply;
}

// Hashes the salt chosen by kind, followed by the body, with SHA-1 and appends the 40 uppercase
// hex digits as a trailing comment. kind indexes kSalts, so only 0 and 1 are in range.
std::string Marked(int kind, const std::string& body) {
    // The salts the VDC shares, spelt here independently of the library.
    static const char* const kSalts[] = {"Rc#mv4Tq9Lx2", "Conf@mv7Wp3Kz8"};
    std::string input = std::string(kSalts[kind]) + body;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    return body + "<!--hashmac=" + hex + "-->";
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            snprintf(code, sizeof(code), "\\u%04x", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// fd_ is set only when connect succeeds. Otherwise the socket is closed, and later reads on the
// client report a timeout.
AgtClient::AgtClient(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        fd_ = fd;
    } else if (fd >= 0) {
        close(fd);
    }
}

AgtClient::~AgtClient() {
    Close();
}

void AgtClient::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// The fields follow in this order: the magic, cut or padded with NUL bytes to four, then version,
// reserved, type and length, the last two as Bytes writes them.
std::string AgtClient::Head(uint16_t type, uint32_t length, const std::string& magic,
                            uint8_t version, uint8_t reserved) {
    std::string head = magic.substr(0, 4);
    head.resize(4, '\0');
    head += static_cast<char>(version);
    head += static_cast<char>(reserved);
    head += Bytes(type);
    head += Bytes(length);
    return head;
}

std::string AgtClient::Frame(uint16_t type, const std::string& payload) {
    return Head(type, static_cast<uint32_t>(payload.size())) + payload;
}

// Loops because send may accept fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test.
bool AgtClient::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Looks in the buffer first, so frames left over from an earlier call come out without waiting.
// Only when no whole frame is buffered does it receive more, and one deadline covers the whole
// call.
bool AgtClient::Read(AgtFrame& frame, int timeoutMs) {
    const Deadline deadline = DeadlineIn(timeoutMs);
    for (;;) {
        if (buffer_.size() >= 16) {
            uint16_t type;
            uint32_t length;
            // The type is taken from offset 6 and the length from offset 8, both copied in host
            // byte order; the payload starts at offset 16.
            memcpy(&type, buffer_.data() + 6, 2);
            memcpy(&length, buffer_.data() + 8, 4);
            // A head without the magic, or with a version other than 1, fails the read and leaves
            // the buffer unchanged.
            if (buffer_.compare(0, 4, std::string("AGT\0", 4)) != 0 || buffer_[4] != 1) {
                return false;
            }
            // Example: a length of 5 needs 21 buffered bytes. Those 21 bytes are erased, and
            // anything after them stays for the next call.
            if (buffer_.size() >= 16 + static_cast<size_t>(length)) {
                frame.type = type;
                frame.payload = buffer_.substr(16, length);
                buffer_.erase(0, 16 + static_cast<size_t>(length));
                return true;
            }
        }
        if (ReceiveBefore(fd_, deadline, &buffer_) != Received::kBytes) {
            return false;
        }
    }
}

// Frames of other types are read and dropped, all within the one deadline.
bool AgtClient::ReadType(uint16_t type, AgtFrame& frame, int timeoutMs) {
    const Deadline deadline = DeadlineIn(timeoutMs);
    for (;;) {
        int left = MsLeft(deadline);
        if (left <= 0 || !Read(frame, left)) {
            return false;
        }
        if (frame.type == type) {
            return true;
        }
    }
}

// Anything that arrives is thrown away; only an orderly close or a reset returns true.
bool AgtClient::WaitClosed(int timeoutMs) {
    const Deadline deadline = DeadlineIn(timeoutMs);
    std::string dropped;
    for (;;) {
        dropped.clear();
        switch (ReceiveBefore(fd_, deadline, &dropped)) {
            case Received::kClosed:
                return true;
            case Received::kBytes:
                break;
            case Received::kTimedOut:
            case Received::kFailed:
                return false;
        }
    }
}

// Sends type 1 and needs 0xF001 back, then sends type 2 and needs 0xF002, 0xF006, 0xF008, 0xF00B
// (left out when udm is set) and 0xF00C in exactly that order. Any other frame in between fails
// the greeting, and each read gets its own 20 seconds.
bool AgtClient::Greet(bool udm) {
    AgtFrame frame;
    if (!Send(Frame(1)) || !Read(frame, 20000) || frame.type != 0xF001) {
        return false;
    }
    if (!Send(Frame(2))) {
        return false;
    }
    std::vector<uint16_t> expected = {0xF002, 0xF006, 0xF008};
    if (!udm) {
        expected.push_back(0xF00B);
    }
    expected.push_back(0xF00C);
    for (uint16_t type : expected) {
        if (!Read(frame, 20000) || frame.type != type) {
            return false;
        }
    }
    return true;
}

// The reply must begin with exactly this text, and the 32 characters after it are returned. A
// shorter or differently opening reply gives an empty string, and the closing quote is not
// checked.
std::string TokenOf(const std::string& reply) {
    const std::string prefix = R"({"type":"GET_TOKEN","success":true,"msg":")";
    if (reply.compare(0, prefix.size(), prefix) != 0 || reply.size() < prefix.size() + 32) {
        return std::string();
    }
    return reply.substr(prefix.size(), 32);
}

// With an empty token the URL gets no token parameter at all.
std::string AgentUrl(int port, const std::string& query, const std::string& token) {
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/CSAgent?" + query;
    if (!token.empty()) {
        url += "&token=" + token;
    }
    return url;
}

namespace {

// The salt of the key-store scheme, spelled here independently of the library.
const char kSaltHex[] = "5be81c0a47d3f9926e04b7a1c58d3e60f29a4c7b1e85d03f6a92c4e7b10d58f3";

// parts are three hex texts, each written to its own file. workKey is the raw 16-byte key the
// tests use, and workKeyText is that key encrypted under the root key, in hex.
struct AgentKeySet {
    std::string parts[3];
    std::string workKey;
    std::string workKeyText;
};

// Made once per process, so every root gets the same files and AgentIv matches them. The password
// is the XOR of the three random 32-byte parts. PBKDF2-HMAC-SHA256 over it, with the fixed salt
// and 100000 rounds, gives the 32-byte root key.
const AgentKeySet& SharedAgentKeys() {
    static const AgentKeySet set = [] {
        AgentKeySet made;
        unsigned char password[32] = {};
        for (auto& part : made.parts) {
            unsigned char raw[32];
            // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
            // a value. A failure is recorded, and the set is still made.
            EXPECT_EQ(RAND_bytes(raw, sizeof(raw)), 1);
            part = HexOf(std::string(reinterpret_cast<char*>(raw), sizeof(raw)));
            for (size_t i = 0; i < sizeof(raw); ++i) {
                password[i] ^= raw[i];
            }
        }
        std::string salt = testsupport::BytesOfHex(kSaltHex);
        unsigned char rootKey[32];
        EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), 32,
                                    reinterpret_cast<const unsigned char*>(salt.data()), 32, 100000,
                                    EVP_sha256(), 32, rootKey),
                  1);
        unsigned char work[16];
        EXPECT_EQ(RAND_bytes(work, sizeof(work)), 1);
        made.workKey.assign(reinterpret_cast<char*>(work), sizeof(work));
        unsigned char iv[16] = {};
        // The IV is the first 15 characters of part 0's hex text followed by a zero byte, built
        // the same way as AgentIv.
        memcpy(iv, made.parts[0].data(), 15);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char out[32];
        int n = 0;
        int m = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, rootKey, iv, 1);
        // No padding: the 16-byte work key is exactly one AES block, so the ciphertext is 16 bytes
        // and workKeyText is 32 hex digits.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, out, &n, work, sizeof(work));
        EVP_CipherFinal_ex(ctx, out + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        made.workKeyText = HexOf(std::string(reinterpret_cast<char*>(out), n + m));
        return made;
    }();
    return set;
}

}  // namespace

// Writes the three parts and the encrypted work key under fixed names and returns the raw work
// key, which tests pass to AgentCbc.
std::string InstallAgentKeys(const testsupport::TempRoot& root) {
    const AgentKeySet& set = SharedAgentKeys();
    const std::string dir = "/etc/morvane/hastor/7c1be3f0k92ad6w14e8b5c0f3ad27m5e/";
    root.WriteFile(dir + "9f2d64b1e8c05a37d9e1f6b2c04a83d5", set.parts[0]);
    root.WriteFile(dir + "c7a0f53e82d16b49f0c3a7e25d18b64f", set.parts[1]);
    root.WriteFile(dir + "5b8e2d07c4f19a63e2b07d5c81f4a96e", set.parts[2]);
    root.WriteFile(dir + "e03f6a1c9b27d8540fa3c6e18b29d7f4", set.workKeyText);
    return set.workKey;
}

// Sixteen bytes: 15 hex characters of part 0 followed by a zero.
std::string AgentIv() {
    return SharedAgentKeys().parts[0].substr(0, 15) + std::string(1, '\0');
}

// AES-128-CBC with the key store's IV and no padding, so the first 16 bytes of key are used and in
// should be a whole number of 16-byte blocks. The output is sized in.size() + 16 and cut down to
// what the cipher wrote; for example, 32 bytes in give 32 bytes out.
std::string AgentCbc(const std::string& key, const std::string& in, bool encrypt) {
    std::string iv = AgentIv();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 16, '\0');
    int n = 0;
    int m = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                      reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                     reinterpret_cast<const unsigned char*>(in.data()),
                     static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Whatever case HexText uses, the result is lowercase, so the byte 0xAB becomes "ab".
std::string HexOf(const std::string& bytes) {
    std::string hex = testsupport::HexText(bytes);
    for (char& c : hex) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

}  // namespace ostreltest
