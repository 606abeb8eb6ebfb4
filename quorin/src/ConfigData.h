// quorin's one record of the sign-in session: the VDC addressed and its
// label, what the VDC announced at pre-login, the last authentication step,
// the user's portal configuration, the resource lists, what the local agent
// reported and the saved logins in memory. The same class reads the portal's
// replies into it.
//
// The GUI thread and the worker thread both use the instance, so every field
// is behind one lock and getters hand out copies, never a live reference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Localconf;
class QString;
struct ECXmlNode;

struct UserLoginInfo {
    std::string vdcaddr;
    std::string corpid;
    std::string username;
    std::string userpwd;
    int32_t adAuthsvrID = 0;
    bool adAuthsvrSpecified = false;
    bool autologin = false;
    bool savepwd = false;
    uint64_t lastusedtime = 0;
    bool acceptuseragreement = false;
};

struct AdAuthsvr {
    int32_t id = 0;
    std::string name;
    bool enable = false;
};

struct PreLoginConfig {
    bool RndImg = false;
    bool allowresetpwd = false;
    bool enablesavepwd = false;
    bool enableautologin = false;
    bool daasEnabled = false;
    std::vector<AdAuthsvr> adAuthsvrs;
};

struct RcInfo {
    int32_t rcid = 0;
    int32_t type =
        -1;  // 0 desktop, 1 remote app, 2 terminal service, 3 shared desktop, 4 workstation
    std::string name;
    std::string logo;
    int32_t groupId = 0;
};

struct RcGroupInfo {
    std::string name;
    int32_t id = 0;
    std::string accessKey;
    std::string lanAddr;
    std::string wanAddr;
    // The first of the two that served a logo; later logos come from it.
    std::string confirmedAddr;
};

struct GroupRcInfo {
    int32_t groupId = 0;
    std::string groupName;
    std::vector<RcInfo> resources;
};

// Authentication types and step results of the VDC's replies.
enum AuthType { kAuthPassword = 1, kAuthSms = 2, kAuthHardId = 4, kAuthToken = 7, kAuthTotp = 13 };
enum AuthResult { kAuthRefused = 0, kAuthSignedIn = 1, kAuthNextFactor = 2 };

// QString to UTF-8 bytes.
std::string qStringToStdString(const QString& text);

class ConfigData {
public:
    static ConfigData* getInstance();

    // Replies larger than this are refused unread: no portal reply of the
    // sign-in or resource flows comes near it.
    static constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
    // A single text value (a note, a name, a key) longer than this is refused.
    static constexpr size_t kMaxTextValue = 16 * 1024;

    // Back to the state of a fresh start (tests; a new sign-in keeps values).
    void Reset();

    // --- server address ---------------------------------------------------
    // 0 when the address the user typed is accepted; -1 with a translated
    // errText otherwise. Resolves and probes the host (at most probeSeconds
    // per address) and hands host and port to the portal client.
    int ParserVDCAddress(const std::string& url, std::string& errText);
    // The real-address probe of the stored host and port.
    void GetVdcRealIpAddr();
    // A connected, blocking descriptor; -1 failure, -2 time-out.
    static int ConnectToAddr(const struct addrinfo* addr, int timeoutSeconds);
    void setProbeTimeoutSeconds(int seconds);

    std::string getVdcLabel() const;
    std::string getHost() const;
    std::string getPort() const;

    // --- saved logins -------------------------------------------------------
    // Opens the saved-logins file (the user's own, or path) and loads it; the
    // newest saved login becomes the current one. -1 when it cannot be opened.
    int init();
    int init(const std::string& path);
    int LoadLoclConfig();
    // Saves the current login (password only when kept) and reloads the list.
    void SaveLoginConfig();

    // Takes every saved login (any order), keeps the newest per server label.
    void setSavedLogins(std::vector<UserLoginInfo> logins);
    std::vector<std::string> getVdcAddrList() const;
    std::vector<UserLoginInfo> getSavedLogins() const;
    void LoadCurVdcLoginInfo();
    UserLoginInfo getUserLoginInfo() const;
    void setUserLoginInfo(const std::string& corpid, const std::string& username,
                          const std::string& userpwd, int adAuthsvrID, bool adAuthsvrSpecified,
                          bool savepwd, bool autologin, bool acceptuseragreement);
    // The copy that a save writes: label set, password emptied unless kept.
    // False when there is no current server.
    bool LoginToSave(UserLoginInfo& out) const;

    // --- reply parsers ----------------------------------------------------
    int ParsePreLoginXml(const std::string& reply);
    int ParseAdAuthsvr(const std::string& json);
    int ParseLoginXml(const std::string& reply);
    int ParseBindPhoneNumXml(const std::string& reply);
    int ParseTotpParamsXml(const std::string& reply);
    int ParseConfXml(const std::string& reply);
    int ParseRcList(const std::string& reply);
    int GetPwdPolicyNote(const std::string& code, std::string& out, bool changeResult) const;
    int ParsPhoneNumUpdateContent(const std::string& code, std::string& out) const;
    int ParsPersonNoteUpdateContent(const std::string& code, std::string& out) const;

    // --- accessors ----------------------------------------------------------
    std::string getTwfid() const;
    void setTwfid(const std::string& twfid);
    PreLoginConfig getPreLoginConfig() const;
    bool getRndImg() const;
    void setRndImg(bool on);
    std::string getRsaEncryptKey() const;
    int getCurAuth() const;
    int getSmsInterval() const;
    int getDaasEnable() const;
    bool isUdmMode() const;
    std::string getClientVersion() const;
    void setClientVersion(const std::string& version);

    int getAuthResult() const;
    std::string getAuthNote() const;
    int getNextAuth() const;
    int getSmsIsStillValid() const;
    int getIsNeedBindTel() const;
    void setIsNeedBindTel(int value);
    std::string getBindPhone() const;
    bool isBindTotp() const;
    int getAuthAvrId() const;

    std::string getTotpUserName() const;
    std::string getTotpServiceName() const;
    int getTotpErrCode() const;
    std::string getTotpErrMsg() const;

    std::string getPwpRemindMsg() const;
    int getPswMinLen() const;
    int getChgPwdEnable() const;
    int getChgNoteEnable() const;
    int getChgPhoneEnable() const;
    std::string getMobilePhone() const;
    void setMobilePhone(const std::string& phone);
    std::string getUserNote() const;
    void setUserNote(const std::string& note);
    int getIsAdUser() const;
    int getAdEnableChgPwd() const;
    int getIsVdcLocalUser() const;

    std::vector<RcInfo> getRcList() const;
    std::vector<RcGroupInfo> getRcGroupList() const;
    bool findRcGroup(int id, RcGroupInfo& out) const;
    std::string getRcGroupAccessKey(int id) const;
    void setRcGroupConfirmedAddr(int id, const std::string& address);
    std::vector<GroupRcInfo> getGroupRcList() const;
    void setGroupRcList(const std::vector<GroupRcInfo>& list);
    int getDefaultRcId() const;
    int getRcCount() const;
    int getLastOpenedRcId() const;
    void setLastOpenedRcId(int id);

    bool isAgentLoggedIn() const;
    void setAgentLoggedIn(bool on);
    void setAgentAlive(bool on);
    bool isVersionAccepted() const;
    void setVersionAccepted(bool on);
    std::string getHardwareId() const;
    void setHardwareId(const std::string& id);
    std::string getHostName() const;
    void setHostName(const std::string& name);
    void setAgentClientVersion(const std::string& version);

private:
    ConfigData();
    ~ConfigData();

    // Every field, with the value it has at start.
    struct State {
        std::string label, host, port;
        UserLoginInfo current;
        std::string twfid;
        PreLoginConfig preLogin;
        std::string rsaKey;
        int curAuth = -1, smsInterval = 0, daasValue = 0, udm = 0;
        std::string clientVersion;
        int authResult = -1;
        std::string authNote;
        int nextAuth = -1, smsStillValid = -1, needBindTel = -1;
        std::string phone;
        int bindTotp = 0, authAvrId = -1;
        std::string totpUser, totpService;
        int totpErrCode = 0;
        std::string totpErrMsg;
        std::string pwpRemindMsg;
        int pswMinLen = -1, chgPwd = 0, chgNote = 0, chgPhone = 0;
        std::string mobilePhone, userNote;
        int isAdUser = 0, adEnableChgPwd = 0, isVdcLocalUser = 1;
        std::vector<RcInfo> rcList;
        std::vector<RcGroupInfo> groupList;
        std::vector<GroupRcInfo> groupRcList;
        int defaultRcId = -1, rcCount = 0, lastOpenedRcId = -1;
        bool agentLoggedIn = false, agentAlive = true, versionAccepted = true;
        std::string hardwareId, hostName, agentClientVersion;
        std::vector<UserLoginInfo> saved;
        std::map<std::string, UserLoginInfo> savedByLabel;
        std::vector<std::string> addrHistory;
        std::string lastPreLoginReply, lastRcReply, lastConfReply;
    };
    int ParseRcXml(const std::string& reply);
    int ParseRcJson(const std::string& reply);
    void ParseRcNode(ECXmlNode* node);
    void ParseRcGrpNode(ECXmlNode* node);
    void ParseRcOtherNode(ECXmlNode* node);
    // False when a value of the element is refused (nothing is stored then).
    bool ParseConfOtherNode(ECXmlNode* node);
    // A copy of every value held, for a parser to read a reply into.
    State Snapshot() const;
    // Store the pre-login group (with the TWFID and the client version) and
    // the user-configuration group of fresh.
    void StorePreLogin(const State& fresh);
    void StoreUserConf(const State& fresh);
    void ApplyAddress(const std::string& host, const std::string& port);

    std::unique_ptr<Localconf> localconf_;
    mutable std::recursive_mutex mutex_;
    State s_;
    int probeSeconds_ = 5;
};
