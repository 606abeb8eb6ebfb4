// The authentication keep: after a sign-in the agent asks the VDC for a key
// bound to this device and keeps it encrypted in the user's configuration
// folder; later the shortcut launcher dunmoor asks over ostrel.sock for a
// sign-in with that key, which the agent makes while pelgrim shows its key
// sign-in window. The pendra scene's two VDC requests live here as well.
//
// Threads: the manager's start run (work key, folder, kept file), the key
// service (fetches and saves keys, woken per record) and one key sign-in at
// a time; the owner stops and joins all three.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "AuthKeepConf.h"
#include "AuthProgressClient.h"

class WebServer;
class AuthKeepManager;

class AuthKeyService {
public:
    explicit AuthKeyService(AuthKeepManager& manager) : manager_(manager) {}
    ~AuthKeyService() { Uninit(); }
    AuthKeyService(const AuthKeyService&) = delete;
    AuthKeyService& operator=(const AuthKeyService&) = delete;

    // Hands over the record to fetch a key for (starting the thread when it
    // does not run); an empty record is refused. A record is never dropped:
    // a newer one replaces one not yet taken.
    void SetAuthKeepData(const AuthKeepData& record);
    bool IsRunning();
    // Stops and joins the thread.
    void Uninit();

    // The key request; true on HTTP status 200 with the body in response.
    bool RequestAuthKey(const AuthKeepData& record, std::string& response);

private:
    void Run();
    // One record: request, read, keep and save the key.
    void Serve(const AuthKeepData& record);

    AuthKeepManager& manager_;
    std::mutex mutex_;
    std::condition_variable wake_;
    AuthKeepData pending_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class AuthService {
public:
    explicit AuthService(WebServer& server) : server_(server) {}
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    bool SetEncKey(const unsigned char* key, size_t length);
    bool HasKey();

    // One key sign-in with the kept record; answers the requesting
    // connection "1" or "0" and pelgrim "auth_finish".
    void Run(uint64_t connection, const AuthKeepData& record);
    // Starts hastor for the signed-in session and waits for its tray agent.
    bool StartHastor(const std::string& address, const std::string& port);
    // The form value auth_key: the kept key decrypted, "+", the serial
    // number, encrypted again, in hexadecimal.
    bool MakeRequestParameter(const AuthKeepData& record, std::string& out);
    // The key sign-in request; the session cookie value in twfid.
    bool RequestAuth(const AuthKeepData& record, std::string& twfid);
    // The VDC's client version at address ("host:port" or "[v6]:port").
    bool getVersion(const std::string& address, std::string& version);
    // The local addresses used towards the VDC at "host:port".
    bool getRealIp(const std::string& address, std::string& ipv4, std::string& ipv6);
    // The pendra sign-in with a one-time code; the cookie value in twfid, or
    // the VDC's note on a refusal.
    bool AuthByPendraCode(const std::string& code, const std::string& address, std::string& twfid,
                          std::string& note);

    AuthProgressClient& progress() { return progress_; }
    // How long StartHastor waits for hastor's tray agent (tests).
    void SetHastorWaitMs(int64_t ms) { hastorWaitMs_ = ms; }
    // The agent stops: pelgrim's connection tries end.
    void Cancel() { progress_.Cancel(); }

private:
    WebServer& server_;
    AuthProgressClient progress_;
    std::mutex keyMutex_;
    unsigned char key_[ostrel::kAgentKeyLength] = {};
    bool keySet_ = false;
    std::atomic<int64_t> hastorWaitMs_{10000};
};

class AuthKeepManager {
public:
    // The process's keep, bound to the process's endpoint.
    static AuthKeepManager* GetInstance();

    explicit AuthKeepManager(WebServer& server);
    ~AuthKeepManager();
    AuthKeepManager(const AuthKeepManager&) = delete;
    AuthKeepManager& operator=(const AuthKeepManager&) = delete;

    // Runs the start run (Run) on a thread of its own.
    void Start();
    // The work key, the configuration folder and the kept file.
    void Run();
    // True once the start run has ended within timeoutMs, or when none was
    // started; false when the keep stops first.
    bool WaitStarted(int64_t timeoutMs);
    // After a sign-in: the record of the session, then a key for it.
    bool InitAuthKeyManager();
    // dunmoor's request on a connection: true when the answer follows later
    // (or was sent), false makes the socket server answer "0" at once.
    bool KeepAuthAsync(uint64_t connection, const std::string& address);

    void SetAuthKeepData(const AuthKeepData& record);
    void SetAuthKey(const std::string& key);
    AuthKeepData GetAuthKeepData();
    void GetAuthKeyAsync();
    bool SaveConfToFile(const AuthKeepData& record);
    bool initConfFile();
    static bool MkConfDir(const std::string& path);
    // Stops the key service and the key sign-in and joins every thread.
    void Uninit();

    AuthService& authService() { return authService_; }
    AuthKeyService& keyService() { return keyService_; }
    bool IsSignInRunning() const { return signInRunning_; }
    // True once no key sign-in runs within timeoutMs (tests).
    bool WaitSignInDone(int64_t timeoutMs);

private:
    // Whether the address dunmoor names is the kept VDC: the kept address,
    // alone or with the kept port after ":" or a blank.
    static bool SameVdc(const std::string& requested, const AuthKeepData& kept);

    WebServer& server_;
    std::mutex mutex_;  // the kept record and the folder
    AuthKeepData kept_;
    std::string confDir_;
    pcxx::AuthKeepConf conf_;
    AuthService authService_;
    AuthKeyService keyService_;

    std::mutex threadMutex_;  // the threads below
    std::condition_variable threadCond_;
    std::thread startThread_;
    bool startRequested_ = false;
    bool startDone_ = false;
    std::thread signInThread_;
    std::atomic<bool> signInRunning_{false};
    bool stopping_ = false;
};
