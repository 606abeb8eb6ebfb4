// The loopback VDC portal (tests/peers/vdc_portal.py) as the HTTPS tests use
// it: certificates made by the peer, the peer started on a port of its own
// choice, its script rewritten per test and its request log read back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace portaltest {

// Runs "vdc_portal.py make-cert" with the extra arguments; true when the
// certificate and key were written.
bool MakeCert(const std::string& cert, const std::string& key,
              const std::vector<std::string>& extra = {});
// Runs "vdc_portal.py make-certs" with a JSON list of certificates; outputs
// names every file the list makes.
bool MakeCerts(const std::string& specJson, const std::vector<std::string>& outputs);

// One request as the peer recorded it.
struct Record {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasCookie = false;
    std::string cookie;
    std::string body;                                   // the exact bytes
    std::string Header(const std::string& name) const;  // first match, any case
};

class PortalPeer {
public:
    // Files go into dir (script.json, requests.jsonl, port).
    PortalPeer(std::string dir, std::string cert, std::string key);
    ~PortalPeer();
    // Starts the peer and waits until it listens. False when it does not.
    bool Start();
    int port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by pathAndQuery.
    std::string Url(const std::string& pathAndQuery) const;
    // Replaces the script (read again by the peer for every request).
    void SetScript(const std::string& json) const;
    std::vector<Record> Requests() const;

private:
    std::string dir_;
    std::string cert_;
    std::string key_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A plain TCP listener on 127.0.0.1 that stands where a proxy would: it
// records the head of each connection and answers 502.
class FakeProxy {
public:
    FakeProxy();
    ~FakeProxy();
    int port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Heads() const;

private:
    void Loop();
    int fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace portaltest
