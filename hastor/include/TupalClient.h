// hastor's central object: the hastor.sock method table, the session state
// its methods hand out, and the senders that carry hastor's messages to the
// other programs of the session. The socket itself is served by
// HastorSockServer, which dispatches here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Torvin/AgentProtocol.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcServer.h"

class TiXmlElement;

// ---- the VDC link -----------------------------------------------------------

// One request's connection to the VDC: the socket and the link key (the 32
// upper-case hexadecimal characters of the handshake's key digest, no
// terminator). Lives on the requesting function's stack; the key is wiped
// when it goes.
struct sock_ctx {
    int fd = -1;
    unsigned char key[32] = {};
    ~sock_ctx();
};

// The 5-byte head of every record after the handshake: 23, 3, 1 and the
// body length (big-endian on the wire, host order here once read).
struct ssl_header {
    uint8_t content_type = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t ssl_dlen = 0;
};

// Record head and message head of a request: the payload starts here.
constexpr size_t VDI_REQUEST_HEAD_LEN = 25;
// The desktop query and its reply.
constexpr uint16_t VDI_MSG_VDESKTOP_QUERY = 0xF101;
constexpr size_t VDI_VDESKTOP_QUERY_LEN = 81;
// VM power and snapshots.
constexpr uint16_t VDI_MSG_VM_POWER = 0xF103;
constexpr uint16_t VDI_MSG_SNAPSHOT_LIST = 0xF105;
constexpr uint16_t VDI_MSG_SNAPSHOT_RESTORE = 0xF106;
constexpr uint16_t VDI_MSG_RESTORE_STATUS = 0xF107;
constexpr uint8_t VDI_VM_POWER_RESET = 4;
constexpr uint8_t VDI_VM_POWER_OFF = 2;
// The message head at the start of every decrypted record body.
constexpr size_t VDI_MSG_HEAD_LEN = 20;
// In a decrypted desktop-query reply the XML text follows the message head
// and 4 bytes that are not read.
constexpr size_t VDI_VDESKTOP_REPLY_XML_OFFSET = 24;

// 2 x len upper-case hexadecimal characters, high nibble first, no terminator.
void hex_encode(const unsigned char* in, size_t len, unsigned char* out);
// Hexadecimal text to bytes; returns (len + 1) / 2. A character that is not a
// digit counts as 0; with an odd len the first digit alone makes the first byte.
int hex_decode(const unsigned char* in, size_t len, unsigned char* out);

// The login arguments of the last resource-information reply. Texts are
// terminated; a 512-byte field holds at most 511 characters.
struct LoginArgs {
    uint32_t os_type;
    uint16_t port;
    uint64_t vmid;
    uint64_t vmtag;
    uint32_t res_state;
    uint32_t error_mode;
    uint32_t ex_code;
    uint32_t login_mode;
    uint32_t rc_mode;
    uint32_t graphic;
    uint32_t add_type;
    uint32_t bind_flag;
    char safe_pwd[10];
    char title[512];
    char user[512];
    char password[512];        // the Pwd text, then masked in place
    char password_text[1026];  // the masked password in upper-case hexadecimal
    char domain[512];
    char error_message[512];
    char add_domain[512];
    char bind_domain[512];
    char bind_user[512];
    uint32_t password_length;
};

// A hastor.sock method: reads the request record, answers (nothing: no
// reply) and returns 0 or a negative value.
typedef int (*RpcHandler)(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);

class TupalClient {
public:
    // The process-wide session state.
    static TupalClient* GetInstance();

    TupalClient();
    ~TupalClient();
    TupalClient(const TupalClient&) = delete;
    TupalClient& operator=(const TupalClient&) = delete;

    // Builds the method table; true.
    bool Init();

    // The hastor.sock method table, as Init builds it.
    garvo::RpcMethodTable& methods() { return methods_; }
    // Checks and dispatches one request text that did not come over
    // hastor.sock (no caller): 0, a handler's negative result, or -1 for a
    // refused request (which gets no reply).
    int ProcessMsg(const std::string& request, std::string& reply);

    // Senders. Each checks that the listening socket belongs to our own user
    // or root before it writes anything.
    // Blocking, 60 s time-outs; reads one answer when `answer` is given.
    static int SendLocalMessage(const std::string& message, const std::string& path,
                                std::string* answer = nullptr);
    // Fire and forget: gives up when the peer does not take the data within 10 ms.
    static int LocalMessageSendOnly(const std::string& message, const std::string& path);
    // Never waits for the peer.
    static int SendLocalMessageNoBlock(const std::string& message, const std::string& path);

    // Starts pelgrim's error window for an error number.
    static void ShowErrMsg(int number);
    // killsignal to wardeck: ask the supervisor to signal one of our processes.
    static int SendKillSignal(int signal, int pid, const std::string& path);
    static void BuildKillSignalMsg(int signal, int pid, std::string& out);
    // clear_bar to wardeck: end every running session bar.
    static int SendClearBar();

    // Notices for the tray agent. Some are found before the tray runs: they are
    // recorded as pending and sent once it runs (and again at every flush).
    static void SetShowSetPhonePending();
    static void SetShowResetShortcutPending();
    static void SetSBCConfiguredPending();
    static void FlushPendingTrayNotices();
    // Tests: forgets the pending notices (a session keeps them to its end).
    static void ResetPendingTrayNoticesForTesting();
    static void NotifyStartProgress(int rcType);
    static void NotifyCloseProgress(int code);
    static void NotifyShowSetPhoneHint();
    static void NotifyShowResetShortcut();
    static void NotifyTraySBCConfigured();
    static void NotifyBrowserType();
    static int SendTraySBCReport(const std::string& message, int errCode, std::string* reply);

    // Leaves the VDC signed in to in UDM mode: ends the desktop and remote
    // applications, asks the portal to log the session out (active: the user
    // chose to) and resets the current-VDC record, even when the request fails.
    static void LogoutVDC(bool active, bool keepTimeQuery);
    // The current UDM VDC back to none (id -1, port 443, no session id).
    void ResetCurVdc();
    // Records a VDC address ("host" or "host:port"; an IPv6 literal in
    // brackets, with or without a port) as the current UDM VDC's: false
    // (logged, record unchanged) when it cannot be split or resolved.
    bool SetVdcIPPort(const std::string& address);
    // Stores the value of the first cookie line named TWFID that
    // torvin::FindCookie takes as the session id: 0, or -1 when there is none.
    int UpdateTwfID(const std::vector<std::string>& cookieLines);
    // The UDM sign-on at a VDC address with an authorisation code and the
    // VDC's access key: 0 signed on (session id and address recorded), -2
    // the request failed or an argument was empty, -3 refused (the tray was
    // told) or no session id in the reply.
    int AuthVDCByUDM(const std::string& address, const std::string& authCode,
                     const std::string& accessKey);
    // Auth.Result and Auth.Note of an XML reply; both untouched when the text
    // is empty, no XML or the node is missing.
    static void parseLoginXml(const std::string& xml, int& result, std::string& note);
    // Sends the client information to the current VDC.
    void UpdateSession();
    // The VDC's configuration document and required client version; empty on
    // any failure (an empty address asks nothing).
    std::string GetVdcConf(const std::string& address);
    std::string GetVdcClientVersion(const std::string& address);
    // Tests: how long the sign-on, client-information and configuration
    // requests may take (60 s, 60 s, 1000 s).
    void SetPortalTimeoutsForTesting(int signOn, int conf) {
        signOnTimeout_ = signOn;
        confTimeout_ = conf;
    }
    // The cookies every portal request of the current VDC carries.
    std::map<std::string, std::string> MakeVdcCookies() const;
    // How long the portal logout of a UDM VDC may take; tests set another.
    static constexpr int kLogoutTimeoutSeconds = 2;
    void SetLogoutTimeoutForTesting(int seconds) { logoutTimeout_ = seconds; }
    std::string GetVdcSessionId() const;
    // The current UDM VDC: its id (-1 when none) and access key.
    int GetCurVdcId() const;
    std::string GetCurVdcAccessKey() const;
    void SetCurVdc(int id, const std::string& accessKey);

    // The session bar that last asked for the resource list (-1: none yet).
    int32_t GetSessionBarPid() const { return sessionBarPid_; }
    void SetSessionBarPid(int32_t pid) { sessionBarPid_ = pid; }

    // The sockets of the other programs.
    static std::string QuorinSocketPath();
    static std::string FennigSocketPath();
    static std::string KimbalSocketPath();
    static std::string WardeckSocketPath();
    static std::string LomacySocketPath(int sequence);
    static std::string SpiceSocketPath(uint64_t vmid);  // corvel's control socket

    // The VDC as every VDC user of hastor reaches it: the current UDM VDC's
    // values in UDM mode, else those hastor was started with.
    std::string GetVdcConnectHost() const;  // numeric, without brackets
    std::string GetVdcHost() const;         // URL form: an IPv6 address in brackets
    std::string GetVdcOriginHost() const;   // as configured
    int GetVdcPort() const;

    // ---- the session-parameter table (SessionParams.cpp) ----------------------
    // The 42 keys get_session_params answers with, in order.
    static const char* const VdMapKeys[42];
    void InsertMap(const char* key, const char* value);
    void InsertMap(const char* key, uint64_t value);
    // One entry; false when the key has none.
    bool GetVdMapValue(const std::string& key, std::string& value) const;
    std::map<std::string, std::string> GetVdMap() const;

    // ---- the VDC link (TupalClientVdc.cpp) -------------------------------------
    // Connects to the VDC and runs the handshake: 0 (ctx holds the socket and
    // the key), -1 failure, -2 time-out, -3 cancelled. Cancellable: every wait
    // looks at the cancel flag at least every 400 ms.
    int VDOpen(sock_ctx* ctx, bool cancellable);
    int VDClose(sock_ctx* ctx);
    // Writes the record head and the message head of a request of msg_size
    // bytes in all into the first 25 bytes of msg.
    static void BuildMsgHead(uint8_t* msg, size_t msg_size, uint16_t msgtype);
    // Reads and checks a reply's record head (len is 5): 0, -1 invalid or
    // failed, -2 time-out; the non-blocking form -3 when cancelled (a null
    // cancel reads like RecvHead).
    int RecvHead(int fd, ssl_header* sh, ssize_t len);
    int RecvHeadNonBlock(int fd, ssl_header* sh, ssize_t len, const std::atomic<int32_t>* cancel);
    // Raises (1) or clears (0) the flag that stops a running VDC request.
    void SetQueryCancel(int32_t value) { queryCancel_ = value; }
    int32_t GetQueryCancel() const { return queryCancel_.load(); }
    // Seconds every connect, send and receive of the VDC link may take (60).
    void SetVdcIoTimeout(int seconds) { vdcIoTimeout_ = seconds; }
    int GetVdcIoTimeout() const { return vdcIoTimeout_.load(); }

    // One request in the blocking style: opens the link, writes the record of
    // msgtype whose payload fill writes (given the session id), reads the reply
    // record and hands back its payload after the message head. 0, or -1
    // failure, -2 time-out, or the link's negative result. sent, when given,
    // runs once the request is out.
    typedef std::function<void(uint8_t* payload, const std::string& twfid)> PayloadFiller;
    int VdcRoundTrip(uint16_t msgtype, size_t payloadLength, const PayloadFiller& fill,
                     std::vector<uint8_t>& payload, const std::function<void()>& sent = nullptr);

    // ---- VM power and snapshots (TupalClientPower.cpp) --------------------------
    // 0 when the VDC's answer was read (whatever it says), else negative.
    int VDesktopDoVmPower(int resid, uint8_t operation);
    int VDesktopReset(int resid) { return VDesktopDoVmPower(resid, VDI_VM_POWER_RESET); }
    int VDesktopPowerOff(int resid) { return VDesktopDoVmPower(resid, VDI_VM_POWER_OFF); }
    // Each fills its result text (an empty JSON string when it fails): 0 or negative.
    int SnatshotQuery(int resid);
    int SnatshotRecover(int32_t resid, const char* snatshot_id, uint16_t cmd,
                        const char* snatshot_name);
    int SnatshotQueryStatus(int resid);
    std::string GetSnapshotList() const;
    std::string GetSnapshotRecoverResult() const;
    std::string GetSnapshotProgress() const;

    // ---- session control for hastor.sock -----------------------------------------
    // Ends the running desktop session (one SIGTERM) and cancels a running VDC query.
    static void ClearSpicec();
    // Asks the lomacy of a sequence number whether it is idle: 0 idle, else -1.
    static int QueryIdleState(int sequence);
    // Checks a JSON-RPC answer whose result holds method: "success": 0, else -1.
    static int parse_query_rep(const char* method, int64_t id, const std::string& answer);

    // ---- the resource-information reply (ResourceInfo.cpp) -------------------
    // Fills the login arguments and the session parameters from the reply's
    // XML text; true when every required part was read.
    bool ParseResourceInfo(const char* vmInfoXml);
    // The session title from the resource's name in the resource list.
    void SetTitle(int rcid);
    // The VmId of the last reply that carried one (0 before any).
    static uint64_t GetLastVmId();
    LoginArgs GetLoginArgs() const;
    // The DesktopPolicyXML document of the last reply that had one.
    std::string GetDesktopPolicy() const;

    // ---- the desktop query (TupalClientVdc.cpp) --------------------------------
    // One query (0 success, -1 failure, -2 time-out, -3 cancelled).
    int VDesktopQuery(int resid, bool needStart);
    // Reads, decrypts and takes in the reply record of a desktop query sent
    // on the link fd with the link key: 0, -1, -2, -3 as VDesktopQuery.
    int RecvVDesktopReply(int fd, const unsigned char key[32], bool needStart);
    // Queries while the VM is being powered on, deployed, rebooted or is
    // offline: the last query's result, or -4 when the overall limit ran out.
    int LoopQueryVMState(int resid, bool needStart);
    bool ContinueStateFilter();
    // The start path of a desktop: 0 when the session may start, else -1.
    int QueryVMState(int resid, int rc_type);
    // The result JSON of the last successful query (query_vdesktop).
    std::string GetVDesktopQueryResult() const;
    // Tests: the overall limit of the polling (120 s) and its pause (5 ms).
    void SetQueryLoopLimitForTesting(int limitMs, int pauseMs);

    // ---- reports to the tray (TrayReports.cpp) --------------------------------
    // update_vm_state / update_rc_state: 0 when the tray answered success, else -1.
    int SendVMState2Tray(int ret);
    static int SendRCState2Tray(int ret, int res_error);
    // corvel_expired and vdi_need_update: the answer is read and ignored.
    static void SendErrorMsg2Tray(const std::string& error_msg, int error_msg_type, bool exit);
    static void SendUpgradeMsg2Tray(const std::string& vdc_ip, int vdc_port, int event_id, int rcid,
                                    const std::string& vdi_access_key);
    static bool HandleTrayVMStateResponse(const std::string& reply, int64_t id);
    static int CheckProgressUpdate(const rapidjson::Value& result);

    // Tests: the VDC and session-parameter state of a fresh process.
    void ResetVdcStateForTesting();

    // ---- remote applications: the VDC's SSL VPN service (SslVpn.cpp, RemoteAppInfo.cpp)
    // Opens a connection to the SSL VPN service: the connected socket (the
    // caller closes it), -1 failure, -2 the connect timed out, -3 cancelled.
    int ConnectSSLVpn(bool cancellable);
    // Asks which application server serves a remote application and with
    // which account: 0, -1 failure, -2 time-out, -3 cancelled.
    int QueryAppResInternal(int resid);
    // The same after clearing the cancel flag; -4 when it took over 120 s.
    int QueryAppRes(int resid);
    // The ErrorId of the last reply (0 before any).
    uint32_t GetAppResError() const { return appResError_.load(); }
    void SetAppResError(uint32_t errorId) { appResError_ = errorId; }
    // What the last successful query left: the JSON record handed to lomacy
    // (lomacy_get_rcinfo), the application parameters and the server id.
    std::string GetRappRcInfo() const;
    void SetRappRcInfo(const std::string& info);
    std::string GetAppParam() const;
    uint32_t GetRappServerId() const { return rappServerId_.load(); }
    // Tests: the clock (whole seconds) against which QueryAppRes measures its
    // 120 s (null: the real one), and the state of a fresh process.
    void SetAppResClockForTesting(int64_t (*clock)());
    void ResetRappStateForTesting();

private:
    garvo::RpcMethodTable methods_;

    bool ParseResourceInfoNode(TiXmlElement* node, LoginArgs& args);
    bool ParseDomainUserAuthNode(TiXmlElement* node, LoginArgs& args);
    bool ParseBindDomainUserNode(TiXmlElement* node, LoginArgs& args);
    bool ParseDesktopPolicy(TiXmlElement* root);
    // A desktop query's reply is read, its password masked, then its logon
    // texts go into the table.
    struct LogonTexts;
    bool ReadLogonFields(TiXmlElement* root, LoginArgs& args, LogonTexts& texts);
    void InsertLogonFields(const LoginArgs& args, const LogonTexts& texts);
    // Both InsertMap: sets the entry and logs it (secrets masked) at level.
    void StoreInMap(const char* key, const std::string& value, int level);

    // The session state that the agent thread (resource starts) and the
    // hastor.sock thread both read and write.
    mutable std::mutex sessionMutex_;
    std::map<std::string, std::string> VdMap;
    LoginArgs mLoginArgs{};
    std::string vdesktopQueryResult_;
    std::string desktopPolicy_;
    std::string snapshotList_;
    std::string snapshotProgress_;
    std::string snapshotRecoverResult_;

    std::atomic<int32_t> vdcIoTimeout_{60};
    std::atomic<int32_t> queryCancel_{0};
    std::atomic<int32_t> queryLoopLimitMs_{torvin::kDesktopStartLimitMs};
    std::atomic<int32_t> queryLoopPauseMs_{5};

    std::atomic<bool> showSetPhonePending_{false};
    std::atomic<bool> showResetShortcutPending_{false};
    std::atomic<bool> sbcConfiguredPending_{false};

    std::atomic<int32_t> sessionBarPid_{-1};

    mutable std::mutex vdcMutex_;  // guards the current UDM VDC record
    std::string vdcSessionId_;
    std::string vdcConnectHost_;
    std::string vdcOriginHost_;
    int vdcPort_ = 443;
    int curVdcId_ = -1;
    std::string curVdcAccessKey_;
    std::atomic<int> logoutTimeout_{kLogoutTimeoutSeconds};
    std::atomic<int> signOnTimeout_{60};
    std::atomic<int> confTimeout_{1000};

    // The last remote-application information reply.
    mutable std::mutex rappMutex_;  // guards the texts
    std::string rappRcInfo_;
    std::string appParam_;
    std::atomic<uint32_t> rappServerId_{0};
    std::atomic<uint32_t> appResError_{0};
    std::atomic<int64_t (*)()> appResClock_{nullptr};
};
