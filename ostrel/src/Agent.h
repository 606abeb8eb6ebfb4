// The agent's session state: the VDC address, the session cookie, the start
// type and language handed to hastor, the browser type, the UDM mode, the
// terminal's hardware identity as wardeck reports it, the client addresses
// seen by the VDC, the installed client version, the configuration and
// resource-list XML fetched from the VDC portal and the pid of the hastor the
// agent started. It also makes the agent's own requests: HTTPS GETs to the
// portal, the hardware request to wardeck and the notices to quorin.
//
// One Agent exists, owned by the WebServer. The endpoint thread changes it;
// other threads read it and change parts of it, so every field is guarded.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Torvin/ECLock.h"
#include "Torvin/FileLock.h"
#include "Torvin/StartReport.h"
#include "rapidjson/document.h"

// What GetConfig fetches.
enum AgentConfigKind : int {
    XML_CONFIG = 0,        // the configuration, integrity-checked
    XML_RESOURCE = 1,      // the resource list, integrity-checked
    XML_UDM_RESOURCE = 2,  // the UDM resource list, taken as it is
};

// The MAC address wardeck reports while it knows no interface address.
extern const char* const kZeroMac;

class Agent {
public:
    // Reads the browser type from hastor.conf.
    Agent();
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The hardware identity from wardeck, then the installed version; 0 or -1.
    int Initialize();
    void UnInitial();

    // ---- Address and session

    // "host port" (blank separated, further words ignored). False, with the
    // address unchanged, for fewer than two words or an invalid host or port.
    bool SetVDCAddress(const std::string& text);
    // "host:port", or "[IPv6]:port".
    bool SetServiceAddress(const std::string& text);
    std::string GetVdcHost();
    std::string GetVdcPort();
    void SetVdcHost(const std::string& host);

    void SetSessionId(const std::string& id);
    std::string GetSessionId();

    void SetStartType(const std::string& type);
    std::string GetStartType();
    void SetLanguage(const std::string& language);
    std::string GetLanguage();
    void SetPendraUser(const std::string& user);
    std::string GetPendraUser();
    void SetUdmMode(bool on);
    bool IsUdmMode();
    void SetUdmAccessKey(const std::string& key);
    std::string GetUdmAccessKey();

    // Saves the type to hastor.conf, then keeps it.
    void SetBrowserType(int type);
    int GetBrowserType();

    std::string GetSN();
    std::string GetMac();
    std::string GetHardId();
    std::string GetAllHardId();
    std::string GetClientIp();  // the client address wardeck reported
    std::string GetRealIp();
    std::string GetRealIpv6();
    std::string GetClientVersion();

    // The XML texts. Readers hold the XML lock while they use a text.
    void LockXml();
    void UnlockXml();
    const std::string& GetConfXml();  // the configuration as fetched
    const std::string& GetRcXml();
    const std::string& GetCheckedConfXml();
    void SetRcXml(const std::string& text);
    void SetConfXml(const std::string& text);
    void SetCheckedConfXml(const std::string& text);

    // The hastor this agent started: its pid while it runs (-1 once it ended
    // or before any start), the pid of the one started last (kept after it
    // ended, replaced by the next start), and the start generation, which
    // every start moves on when it begins.
    void SetHastorPid(pid_t pid);  // records pid as running and as started last
    pid_t GetHastorPid();
    // At the agent's stop, after the logout went out: the hastor this agent
    // started gets logoutWaitMs to end on its own (a start in flight can
    // hold it), then SIGTERM and termWaitMs, then SIGKILL; its children end
    // with it. Only the child this agent started and has not reaped is
    // signalled, through a pidfd. True when no hastor is left.
    bool EndHastorAtStop(int64_t logoutWaitMs, int64_t termWaitMs);
    pid_t GetStartedHastorPid();
    uint64_t GetHastorGeneration();

    // ---- Portal requests

    // GET https://host[:port]path with the session cookie. 0 when the status
    // is 200; the body goes to text, the status to status.
    int FetchFromVDC(const std::string& path, std::string& text, long& status);
    // The path of a kind; false for a kind without one.
    bool GetConfigPath(int kind, std::string& path);
    // Fetches and stores a document; a kind without a path gives true.
    bool GetConfig(int kind);
    // Whether the VDC allows automatic updates ("result" "1").
    bool GetAutoUpdateSetting();
    // The client report to the VDC; its reply is not used.
    void update_session();

    // The local addresses used towards the VDC: the IPv4 text and the IPv6
    // text. 0 or -1. Also sets the VDC host to the address that answered.
    int GetClientIpAddr(const std::string& address, uint16_t port, std::string& ipv4,
                        std::string& ipv6);

    // The time-outs of the portal requests (seconds); tests shorten them.
    void SetPortalTimeouts(long fetchSeconds, long reportSeconds);

    // What the agent's own requests reach the network through: the portal's
    // HTTPS GET (as ECHttpRequest::SendSynRequest with a time-out), the name
    // look-up of the client address detection (as getaddrinfo; its list is
    // freed with freeaddrinfo) and its connect (as ConnectToAddr). Tests and
    // fuzz targets put stand-ins in their place; an empty member keeps the
    // real one.
    struct Network {
        std::function<int(const std::string& url, const std::map<std::string, std::string>& cookies,
                          int timeout, std::string& out, long& status, std::string& err)>
            get;
        std::function<int(const char* host, const char* service, const struct addrinfo* hints,
                          struct addrinfo** list)>
            resolve;
        std::function<int(const struct addrinfo* address, long timeoutUs)> connect;
    };
    void SetNetworkForTesting(const Network& network);

    // ---- Installed state

    bool LoadCurrentVersion();
    void SaveBrowserTypeToConf(int type);
    int GetBrowserTypeFromConf();

    // ---- wardeck and quorin

    bool LocalCurrentHWFeature();
    bool HandleHWFeatureMsg(const std::string& text, int id);
    // Sends one request to a local socket (after checking its owner) and,
    // when reply is given, reads one answer.
    static bool SendLocalMessage(const std::string& request, const std::string& path,
                                 std::string* reply);
    bool NotifyLocalClientForceQuit();
    bool NotifyLocalClientQuit();

    // ---- Version rules and launches

    // Starts hastor for the session: waits out the hastor started before
    // (then kills it), tests the update lock and starts the program. 0, or -1
    // with error 1 (host, port or session id empty), 2 (the program could not
    // be started) or 13 (an update is running).
    // When another user holds one of the session's fixed names in the run
    // folder, nothing is started: error 2 and *why (when given) names the file
    // and its owner.
    int StartMorvaneHastor(const std::string& host, const std::string& port, int& error,
                           std::string* why = nullptr);
    // "" when the names hastor's session serves are free or ours; else why not.
    static std::string SessionNamesHeld();
    // Why the hastor started last could not start, as it (or its tray agent)
    // reported before ending; "" when it said nothing.
    std::string HastorStartFailure();
    // Whether root's updater is installing the suite's package (its mark
    // stands in root's own run folder), or whether that cannot be told
    // (logged; taken as an update).
    bool ClientIsUpdating();
    // Whether the client may update to the server's client version.
    bool CheckUpgrade(const std::string& version);
    // The same rule in the pendra scene.
    bool checkVersionUpdatePendraScene(const std::string& version);
    // The first three dot-separated numbers of a version; empty unless the
    // text holds at least three separators.
    static void SplitVersion(const std::string& text, std::vector<long>& numbers,
                             const std::string& separator);
    // Starts pelgrim to run an update (no wait).
    void Upgrade(const std::string& host, const std::string& port, const std::string& sValue);
    // Starts pelgrim to show an error (no wait).
    void ShowErrorMsg(int code);
    // True for a language code: a letter, then letters, "_" and "-", at most
    // kMaxLanguageCode characters in all ("zh_CN", "en-US").
    static bool IsLanguageCode(const std::string& text);
    static constexpr size_t kMaxLanguageCode = 16;
    // Runs the language switch script with the language; true when it ran and
    // exited with 0. A text that is not a language code is refused (logged)
    // without starting anything.
    bool RunLanguageSwitch(const std::string& language);
    // How long a start gives the hastor started before it (tests).
    void SetHastorExitWait(int64_t ms);

    // ---- Session end and children

    int Logout();
    void PendraForceLogout();
    void Reset();
    void ResetSession();
    // A child of the agent ended: wakes a wait for it and forgets hastor's pid;
    // when it was hastor, the handler below hears the start generation it had.
    void OnChildExit(pid_t pid);
    // Called on the reaper's thread, with no lock of the Agent held.
    void SetHastorEndHandler(std::function<void(uint64_t generation)> handler);

    // Whether the active desktop user is the user the agent runs as.
    bool CheckIsSameUser();
    // Reads one systemd user file: the user name and whether it is active.
    static void getSysUser(FILE* file, std::string& name, bool& active);
    // The non-empty pieces of text between any of the separator characters.
    static void SplitText(const std::string& text, const std::string& separators,
                          std::vector<std::string>& pieces);

    // Helpers of GetClientIpAddr.
    // "address:port" ("[address]:port" for IPv6) and the address alone.
    static bool GetAddrInfoStrPresent(const struct sockaddr* address, std::string& text,
                                      std::string& host);
    // A connected socket, -1 on error, -2 on time-out.
    static int ConnectToAddr(const struct addrinfo* address, long timeoutUs);
    // With family AF_INET6, fills ipv6 from the interface that holds ipv4;
    // with AF_INET the other way round.
    static void GetIpInfo(std::string& ipv4, std::string& ipv6, int family);
    static std::string GetNetIpInfo(const std::string& name, int family);
    static bool IsLinkLocalV6(const struct in6_addr& address);

private:
    // Stores the members of a hardware result; 0, or -1 at the first unfit one.
    int GetHWFeature(const rapidjson::Value& value);
    std::string PortalBase();
    // A portal GET through the network in use.
    int HttpsGet(const std::string& url, const std::map<std::string, std::string>& cookies,
                 int timeout, std::string& out, long& status, std::string& err);
    Network GetNetwork();

    std::mutex fields_;  // every plain field below
    std::string vdcHost_;
    std::string vdcPort_;
    std::string startType_ = "browser";
    std::string language_;
    std::string pendraUser_;
    bool udmMode_ = false;
    std::string udmAccessKey_;
    int browserType_ = 0;
    std::string sn_;
    std::string mac_;
    std::string hardId_;
    std::string allHardId_;
    std::string clientIp_;
    std::string realIp_;
    std::string realIpv6_;
    std::string clientVersion_;
    long fetchTimeout_ = 300;
    long reportTimeout_ = 60;
    Network network_;

    ECLock sessionLock_;
    std::string sessionId_;

    ECLock xmlLock_;
    std::string confXml_;
    std::string checkedConfXml_;
    std::string rcXml_;

    // Waits up to the exit wait for the hastor recorded as pid to end; kills
    // it when it has not.
    void WaitForHastorExit(pid_t pid);

    std::mutex pidMutex_;  // the hastor pids and the generation
    pid_t hastorPid_ = -1;
    pid_t startedHastorPid_ = -1;
    uint64_t hastorGeneration_ = 0;
    // The generation hastorPid_ was started in (a later start counts up
    // before the earlier hastor has ended).
    uint64_t hastorPidGeneration_ = 0;
    std::function<void(uint64_t)> hastorEnded_;
    // What the hastor started last reports should its start fail.
    torvin::ChildStartReport hastorReport_;

    std::mutex startLock_;  // one hastor start at a time
    int64_t hastorExitWaitMs_;
};
