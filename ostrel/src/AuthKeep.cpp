/*
 * Keeps a sign-in key so that a later request can open a VDC session again without the user
 * signing in. AuthKeyService runs one worker thread that takes the newest record, GETs a key from
 * the portal with the session cookie, hands it to the manager and, once the start run has ended,
 * saves the record with that key. AuthService holds the key from the start run; on a keep-auth
 * request it decrypts the kept key, appends the serial, encrypts it again, posts it to the login
 * page and, on success, sets up the agent's session and starts hastor, answering the socket
 * connection either way. AuthKeepManager is the single owner of both: it runs the start thread
 * (key derivation, folders, loading the kept record), guards the kept record with mutex_ and runs
 * at most one sign-in thread at a time.
 */
#include "AuthKeep.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "AuthReplies.h"
#include "SocketServer.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/AESCBCSafeKey.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"
#include "Torvin/VdcAddress.h"
#include "WebServer.h"

namespace {

// The block size buffers are rounded up to before AgentCbc: a 20-byte cipher text becomes 32
// bytes, zero-filled.
constexpr size_t kBlock = 16;
// Seconds, passed as the time-out of the portal requests below.
constexpr int kKeyRequestTimeout = 60;
constexpr int kSignInTimeout = 30;
// The longest serial MakeRequestParameter accepts before it builds "key+serial".
constexpr size_t kMaxSerial = 256;
// How long a new key waits for the start run (the work key's derivation).
constexpr int64_t kStartRunWaitMs = 120000;

// The one-time code goes into a form only as what a code is made of.
bool IsPlainCode(const std::string& code) {
    // Accepts 1 to 512 bytes, each printable ASCII other than the blank (0x21 to 0x7e). "ab c", a
    // tab or any non-ASCII byte is refused.
    if (code.empty() || code.size() > 512) {
        return false;
    }
    for (unsigned char c : code) {
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Key service -------------------------------------------------------------

void AuthKeyService::SetAuthKeepData(const AuthKeepData& record) {
    // An empty record is dropped without waking or starting the worker.
    if (record.IsEmpty()) {
        MV_LOGE("error:authKeepData is empty");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Once Uninit has set stopping_, no record is queued and no thread is started.
    if (stopping_) {
        return;
    }
    // pending_ holds only the newest record: a second call before the worker takes it replaces the
    // first.
    pending_ = record;
    if (!running_) {
        // Seeing running_ false under mutex_ means the worker already passed its last use of the
        // lock, so this join cannot wait on the lock held here. It must come first, because
        // assigning to a joinable std::thread calls std::terminate.
        if (thread_.joinable()) {
            thread_.join();
        }
        running_ = true;
        thread_ = std::thread(&AuthKeyService::Run, this);
        MV_LOGI("GetAuthKeyAsyncv start new Thread");
    } else {
        MV_LOGI("GetAuthKeyAsyncv SetAuthKeepData");
    }
    wake_.notify_all();
}

bool AuthKeyService::IsRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void AuthKeyService::Uninit() {
    // The thread is moved out under the lock and joined outside it, since Run must take mutex_
    // again to see stopping_.
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        MV_LOGI("AuthKeyService::Uninit");
        thread.join();
    }
}

void AuthKeyService::Run() {
    MV_LOGI("AuthKeyService::Run");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        MV_LOGD("AuthKeyService::Run wait");
        // stopping_ is tested before the record, so a record still pending at stop is dropped.
        wake_.wait(lock, [this] { return stopping_ || !pending_.IsEmpty(); });
        if (stopping_) {
            break;
        }
        // The record is copied and pending_ is cleared under the lock, so the same record is never
        // served twice.
        AuthKeepData record = pending_;
        pending_.Clean();
        pending_.mAuthkey.clear();
        // The lock is released during Serve, so SetAuthKeepData can queue the next record while a
        // request is in flight.
        lock.unlock();
        Serve(record);
        lock.lock();
    }
    // Set under the lock, so SetAuthKeepData sees either a running worker or one that will take no
    // more records.
    running_ = false;
}

// Request, parse, store, wait for the start run, save: any failed step ends the round with a log
// line and the worker waits for the next record.
void AuthKeyService::Serve(const AuthKeepData& record) {
    std::string response;
    if (!RequestAuthKey(record, response)) {
        MV_LOGE("RequestAuthKey is failed");
        return;
    }
    std::string key;
    if (!authreplies::ParseAuthKeyResponse(response, key)) {
        MV_LOGE("ParseAuthKeyResponse is failed");
        return;
    }
    // kept_ gets the key at once, so a key sign-in reading GetAuthKeepData has it even while
    // saving waits or fails.
    manager_.SetAuthKey(key);
    // The work key comes with the start run: a key that arrives before it
    // ended waits for it rather than be lost.
    if (!manager_.WaitStarted(kStartRunWaitMs)) {
        MV_LOGE("SaveToFile is failed: the start run has not ended");
        return;
    }
    // The file gets the record this key was requested for, not kept_, which a later sign-in may
    // have replaced meanwhile.
    AuthKeepData copy = record;
    copy.mAuthkey = key;
    if (!manager_.SaveConfToFile(copy)) {
        MV_LOGE("SaveToFile is failed");
    }
    OPENSSL_cleanse(&key[0], key.size());
}

// True only when the call returns 0, the status is 200 and the body is not empty; the session id
// goes as the TWFID cookie.
bool AuthKeyService::RequestAuthKey(const AuthKeepData& record, std::string& response) {
    if (record.mVDCIP.empty() || record.mSessionId.empty()) {
        MV_LOGE("authKeepData is empty");
        return false;
    }
    std::string url =
        "https://" + record.mVDCIP + ":" + record.mVDCPort + "/por/client_auth_retain_msg.csp";
    std::map<std::string, std::string> cookies{{"TWFID", record.mSessionId}};
    long status = 0;
    std::string err;
    if (ECHttpRequest::SendSynRequest(url, cookies, 1, kKeyRequestTimeout, response, status, err) !=
        0) {
        MV_LOGE("requst failed status(%ld): error(%s)", status, err.c_str());
        return false;
    }
    MV_LOGI("request success status(%ld): error(%s)", status, err.c_str());
    if (status != 200) {
        MV_LOGE("http response is error,status(%ld)", status);
        return false;
    }
    if (response.empty()) {
        MV_LOGE("response is empty");
        return false;
    }
    return true;
}

// ---- Key sign-in and the pendra requests --------------------------------------

AuthService::~AuthService() {
    // The key copied from the start run is wiped when the service ends.
    OPENSSL_cleanse(key_, sizeof(key_));
}

bool AuthService::SetEncKey(const unsigned char* key, size_t length) {
    // Only a key of exactly kAgentKeyLength bytes is taken; nothing here clears keySet_ again.
    if (key == nullptr || length != ostrel::kAgentKeyLength) {
        return false;
    }
    std::lock_guard<std::mutex> lock(keyMutex_);
    memcpy(key_, key, sizeof(key_));
    keySet_ = true;
    MV_LOGI("AuthService set key success!");
    return true;
}

bool AuthService::HasKey() {
    std::lock_guard<std::mutex> lock(keyMutex_);
    return keySet_;
}

// Every path answers the connection exactly once (when a socket server exists): false on a bad
// record or missing key, otherwise the result of the whole chain below.
void AuthService::Run(uint64_t connection, const AuthKeepData& record) {
    SocketServerThread* sockets = server_.GetSocketServer();
    auto answer = [&](bool passed) {
        if (sockets != nullptr) {
            sockets->ReplyVDIShort(connection, passed);
        }
    };
    if (record.mVDCIP.empty() || record.mAuthkey.empty() || record.mVDCPort.empty()) {
        MV_LOGE("authKeepData is empty!");
        answer(false);
        return;
    }
    if (!HasKey()) {
        MV_LOGE("error: key not inited");
        answer(false);
        return;
    }
    progress_.ShowUpdate(record.mVDCIP, record.mVDCPort);
    Agent& agent = server_.GetAgent();
    bool passed = false;
    std::string twfid;
    if (!RequestAuth(record, twfid)) {
        MV_LOGE("requestAuth failed!");
    } else {
        // SetVDCAddress takes "host port" separated by a blank.
        std::string address = record.mVDCIP + " " + record.mVDCPort;
        MV_LOGI("vdcAddress:%s", address.c_str());
        agent.SetVDCAddress(address);
        agent.SetSessionId(twfid);
        // The record's language is used only when the agent has none yet.
        if (agent.GetLanguage().empty()) {
            agent.SetLanguage(record.mLanguage);
        }
        MV_LOGI("AuthService get XML_CONFIG");
        if (!agent.GetConfig(XML_CONFIG)) {
            MV_LOGE("Get XML_CONFIG failed");
        } else {
            MV_LOGI("AuthService get XML_RESOURCE");
            if (!agent.GetConfig(XML_RESOURCE)) {
                MV_LOGE("Get XML_RESOURCE failed");
            } else {
                MV_LOGI("AuthService StartHastor");
                if (!StartHastor(record.mVDCIP, record.mVDCPort)) {
                    MV_LOGE("StartHastor failed");
                } else {
                    passed = true;
                }
            }
        }
        // Once the session id is set, any later failure logs the session out, so no half-made
        // session stays behind.
        if (!passed) {
            agent.Logout();
        }
    }
    // Wiped whether or not the sign-in worked; for an empty id the size is 0 and nothing is
    // written.
    OPENSSL_cleanse(&twfid[0], twfid.size());
    progress_.DismissProgress(passed);
    answer(passed);
}

bool AuthService::StartHastor(const std::string& address, const std::string& port) {
    Agent& agent = server_.GetAgent();
    MV_LOGI("update_session");
    // Its reply is not used; a failed report does not stop the start.
    agent.update_session();
    MV_LOGI("start hastor...");
    EventWait wait;
    // The wait is locked before StartMorvaneHastor, so it already exists when the new hastor runs;
    // it is then bound to the generation that start moved on to.
    server_.LockEvent(wait, kEventServiceStarted);
    int error = 0;
    int ret = agent.StartMorvaneHastor(address, port, error);
    if (ret != 0) {
        MV_LOGE("start hastor failed,ret:%d, errCode:%d, errno:%d", ret, error, errno);
        return false;  // nothing started, so no notice can come
    }
    MV_LOGI("hastor starting...");
    server_.BindToHastor(wait, agent.GetHastorGeneration());
    // A time-out returns false, and Run then logs the session out.
    if (!server_.WaitEvent(wait, hastorWaitMs_)) {
        MV_LOGE("wait service event timeout !");
        return false;
    }
    MV_LOGI("start hastor success!");
    return true;
}

// Decrypts the kept key with the service key, appends "+serial", encrypts again and gives the
// result as hex.
bool AuthService::MakeRequestParameter(const AuthKeepData& record, std::string& out) {
    if (record.mAuthkey.empty() || record.mSn.empty()) {
        MV_LOGE("authkey or sn is null");
        return false;
    }
    std::vector<unsigned char> cipher;
    // The hex must decode to 1 to 1024 bytes; odd or non-hex text fails.
    if (!ostrel::DecodeHex(record.mAuthkey, cipher) || cipher.empty() || cipher.size() > 1024) {
        MV_LOGE("decrypt authkey is failed!");
        return false;
    }
    // A decoded 40-byte cipher is rounded up to 48 and zero-padded so AgentCbc gets whole blocks.
    size_t rounded = (cipher.size() + kBlock - 1) / kBlock * kBlock;
    cipher.resize(rounded, 0);
    // One byte more than the cipher text and zero, so the plain text is always terminated when it
    // is read as a C string.
    std::vector<unsigned char> plain(rounded + 1, 0);
    unsigned char key[ostrel::kAgentKeyLength];
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        // A local copy, so keyMutex_ is not held during the cipher work; it is wiped before the
        // return.
        memcpy(key, key_, sizeof(key));
    }
    bool ok = ostrel::AgentCbc(key, false, cipher.data(), plain.data(), rounded);
    if (!ok) {
        MV_LOGE("decrypt authkey is failed!");
    } else if (record.mSn.size() > kMaxSerial || record.mSn.size() + rounded + 1 > 1023) {
        MV_LOGE("length of inBuf is not enough!");
        ok = false;
    }
    if (ok) {
        // Reading as a C string stops at the first zero, which drops the padding.
        std::string text(reinterpret_cast<const char*>(plain.data()));
        text += "+" + record.mSn;
        // A 20-character key with "+" and a 12-character serial makes 33 bytes, padded to 48 and
        // encoded as 96 hex characters.
        size_t padded = (text.size() + kBlock - 1) / kBlock * kBlock;
        std::vector<unsigned char> in(padded, 0);
        memcpy(in.data(), text.data(), text.size());
        std::vector<unsigned char> enc(padded);
        OPENSSL_cleanse(&text[0], text.size());
        if (!ostrel::AgentCbc(key, true, in.data(), enc.data(), padded)) {
            MV_LOGE("encrypt is failed!");
            ok = false;
        } else {
            // The hex buffer has room for a terminator; out takes exactly two characters per byte.
            std::vector<char> hex(padded * 2 + 1);
            SafeKey::ToHex(enc.data(), static_cast<int>(padded), hex.data(),
                           static_cast<int>(hex.size()));
            out.assign(hex.data(), padded * 2);
        }
        OPENSSL_cleanse(in.data(), in.size());
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}

// Success needs a 0 return, status 200, a reply ParseAuthResponse accepts and a non-empty TWFID
// among the reply cookies; the reply note is not used.
bool AuthService::RequestAuth(const AuthKeepData& record, std::string& twfid) {
    if (record.mVDCIP.empty() || record.mAuthkey.empty() || record.mSn.empty()) {
        MV_LOGE("mVDCIP or authKey is empty");
        return false;
    }
    std::string authKey;
    if (!MakeRequestParameter(record, authKey)) {
        MV_LOGE("MakeRequestParameter is failed!");
        return false;
    }
    std::string url =
        "https://" + record.mVDCIP + ":" + record.mVDCPort + "/por/login_client.csp?type=cs";
    std::map<std::string, std::string> fields{
        {"sn_num", record.mSn},
        {"auth_key", authKey},
        {"client_version", server_.GetAgent().GetClientVersion()},
        {"dev", "linux-pc"}};
    std::string response;
    std::vector<std::string> cookies;
    long status = 0;
    std::string err;
    int ret = ECHttpRequest::SendSynPostRequest(url, fields, {}, 1, kSignInTimeout, response,
                                                cookies, status, err);
    OPENSSL_cleanse(&authKey[0], authKey.size());
    // operator[] reaches the map's own copy of the existing auth_key entry, which is wiped as
    // well.
    OPENSSL_cleanse(&fields["auth_key"][0], fields["auth_key"].size());
    if (ret != 0) {
        MV_LOGE("RequestAuth status(%ld): error(%s), url(%s)", status, err.c_str(), url.c_str());
        return false;
    }
    if (status != 200) {
        MV_LOGE("http response is error,status(%ld)", status);
        return false;
    }
    std::string note;
    if (!authreplies::ParseAuthResponse(response, note)) {
        MV_LOGE("auth failed!");
        return false;
    }
    twfid = authreplies::SessionIdFromCookies(cookies);
    if (twfid.empty()) {
        MV_LOGE("TWFID is empty");
        return false;
    }
    return true;
}

// POSTs with no fields and takes the reply body as the version text.
bool AuthService::getVersion(const std::string& address, std::string& version) {
    std::string url = "https://" + address + "/com/linux_client_version";
    std::string response;
    std::vector<std::string> cookies;
    long status = 0;
    std::string err;
    if (ECHttpRequest::SendSynPostRequest(url, {}, {}, 1, kSignInTimeout, response, cookies, status,
                                          err) != 0) {
        MV_LOGE("[pendra-start-vdi] RequestVersion status(%ld): error(%s), url(%s)", status,
                err.c_str(), url.c_str());
        return false;
    }
    if (status != 200) {
        MV_LOGE("[pendra-start-vdi] http response is error,status(%ld)", status);
        return false;
    }
    // The version goes into a reply and a comparison: a short line of text.
    std::string text;
    for (char c : response.substr(0, 64)) {
        if (c != '\n') {
            text += c;
        }
    }
    MV_LOGI("[pendra-start-vdi] RequestVersion  response(%s)", text.c_str());
    version = text;
    return true;
}

// Parses the address, then asks the agent for its local addresses towards that host, which also
// sets the agent's VDC host; both outputs are cleared on failure.
bool AuthService::getRealIp(const std::string& address, std::string& ipv4, std::string& ipv6) {
    torvin::VdcAddress vdc;
    if (!vdc.Parse(address, 0)) {
        MV_LOGE("convert port str(%s) to uint16_t failed.", address.c_str());
        return false;
    }
    int ret = server_.GetAgent().GetClientIpAddr(vdc.host(), vdc.port(), ipv4, ipv6);
    if (ret != 0) {
        ipv4.clear();
        ipv6.clear();
        MV_LOGE("get real ip failed, ret=%d.", ret);
        return false;
    }
    return true;
}

bool AuthService::AuthByPendraCode(const std::string& code, const std::string& address,
                                   std::string& twfid, std::string& note) {
    if (code.empty() || address.empty()) {
        // The code itself is never logged, only whether one was given.
        MV_LOGE("invalid param code = %s, authurl = %s", code.empty() ? "(empty)" : "(given)",
                address.c_str());
        return false;
    }
    // A code that fails this check never reaches the form fields.
    if (!IsPlainCode(code)) {
        MV_LOGE("[pendra-start-vdi] the one-time code holds characters a code has not");
        return false;
    }
    std::string ipv4;
    std::string ipv6;
    if (!getRealIp(address, ipv4, ipv6)) {
        return false;
    }
    Agent& agent = server_.GetAgent();
    std::string sn = agent.GetSN();
    std::string mac = agent.GetMac();
    std::string url = "https://" + address +
                      "/por/pendra_sso_login.csp?type=cs&dev=linux-pc&language=zh_CN&encrypt=1";
    // The serial and MAC go both as form fields and as cookies, the local addresses only as
    // cookies.
    std::map<std::string, std::string> fields{{"dev_sn", sn}, {"dev_mac", mac}, {"code", code}};
    std::map<std::string, std::string> cookies{
        {"real_ip", ipv4}, {"real_ipv6", ipv6}, {"dev_mac", mac}, {"devSN", sn}};
    std::string response;
    std::vector<std::string> cookieLines;
    long status = 0;
    std::string err;
    if (ECHttpRequest::SendSynPostRequest(url, fields, cookies, 1, kSignInTimeout, response,
                                          cookieLines, status, err) != 0) {
        MV_LOGE("RequestAuth status(%ld): error(%s), url(%s)", status, err.c_str(), url.c_str());
        return false;
    }
    if (status != 200) {
        MV_LOGE("http response is error,status(%ld)", status);
        return false;
    }
    if (!authreplies::ParseAuthResponse(response, note)) {
        MV_LOGE("[pendra-start-vdi]auth failed!");
        return false;
    }
    // Success needs the same as RequestAuth: status 200, an accepted reply and a non-empty TWFID.
    twfid = authreplies::SessionIdFromCookies(cookieLines);
    if (twfid.empty()) {
        MV_LOGE("[pendra-start-vdi] TWFID is empty");
        return false;
    }
    return true;
}

// ---- Manager -------------------------------------------------------------------

AuthKeepManager* AuthKeepManager::GetInstance() {
    // Built on the first call from the WebServer instance; C++ makes that construction happen once
    // even with concurrent callers. At exit its destructor runs Uninit.
    static AuthKeepManager instance(*WebServer::GetInstance());
    return &instance;
}

// keyService_ keeps a reference to this manager, used for SetAuthKey, WaitStarted and
// SaveConfToFile.
AuthKeepManager::AuthKeepManager(WebServer& server)
    : server_(server), authService_(server), keyService_(*this) {}

AuthKeepManager::~AuthKeepManager() {
    Uninit();
}

void AuthKeepManager::Start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // A second call is ignored, and so is any call after Uninit.
    if (startThread_.joinable() || stopping_) {
        return;
    }
    // Marks that a start run exists, so WaitStarted waits for it instead of answering at once.
    startRequested_ = true;
    startThread_ = std::thread([this] {
        Run();
        std::lock_guard<std::mutex> done(threadMutex_);
        // Set when Run returns, including after an early failure.
        startDone_ = true;
        threadCond_.notify_all();
    });
}

bool AuthKeepManager::WaitStarted(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(threadMutex_);
    threadCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return startDone_ || !startRequested_ || stopping_; });
    // True when the start run ended (even after a failure) or was never requested; false on
    // time-out or when a stop ended the wait first.
    return startDone_ || !startRequested_;
}

void AuthKeepManager::Run() {
    torvin::paths::KeyFiles files = torvin::paths::AgentKeyFiles();
    unsigned char key[ostrel::kAgentKeyLength] = {};
    SafeKey safeKey;
    // The key is derived from the three part files and the work key file; on failure neither
    // service gets a key and no folder is made.
    if (!safeKey.GetEncryptKey(files.part1.c_str(), files.part2.c_str(), files.part3.c_str(),
                               files.workKey.c_str(), reinterpret_cast<char*>(key), sizeof(key))) {
        MV_LOGE("get encKey faield! ");
        return;
    }
    MV_LOGI("AuthKeepManager GetEncryKey success!");
    authService_.SetEncKey(key, sizeof(key));
    conf_.SetEncKey(key, sizeof(key));
    // Both services keep their own copy, so the local one is wiped.
    OPENSSL_cleanse(key, sizeof(key));
    if (!initConfFile()) {
        MV_LOGE("initConfFile is failed!");
        return;
    }
    AuthKeepData loaded;
    // The file's record is loaded with the agent's all-hard-id text; a failed load leaves kept_ as
    // it was.
    if (conf_.LoadConfFromConf(torvin::paths::AuthKeepFile(), loaded,
                               server_.GetAgent().GetAllHardId())) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.mVDCIP.empty()) {  // a sign-in meanwhile has the newer record
            kept_ = loaded;
        }
        MV_LOGI("config load success!");
    } else {
        MV_LOGW("config load failed!");
    }
}

bool AuthKeepManager::MkConfDir(const std::string& path) {
    if (path.empty()) {
        MV_LOGE("filename is null!");
        return false;
    }
    struct stat st;
    // lstat does not follow links: a symbolic link at the path is refused even when it points to a
    // folder.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            MV_LOGE("create config dir:%s failed! it is not a folder", path.c_str());
            return false;
        }
        MV_LOGD("config dir is existing");
        return true;
    }
    // EEXIST is accepted, since the folder may have been made between the lstat and here.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        MV_LOGE("create config dir:%s failed!", path.c_str());
        return false;
    }
    return true;
}

bool AuthKeepManager::initConfFile() {
    MV_LOGI("initConfFile");
    // The folder chain down to the configuration folder, each made when missing.
    const std::string dir = torvin::paths::UserConfigDir();
    std::vector<std::string> chain;
    // With the folder "/home/u/.config/x" and the home "/home/u", the chain is "/home/u/.config",
    // then "/home/u/.config/x". A folder outside the home is walked up to its first component.
    for (std::string at = dir; at.size() > 1 && at != torvin::paths::HomeDir();) {
        chain.insert(chain.begin(), at);
        size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            break;
        }
        at = at.substr(0, slash);
    }
    for (const std::string& folder : chain) {
        if (!MkConfDir(folder)) {
            return false;
        }
    }
    // The kept key is encrypted, but a folder another user can change would
    // let them swap the file the next sign-in trusts.
    std::string why;
    if (!torvin::MakeOwnFolders(dir, why)) {
        MV_LOGE("create config dir:%s failed! %s", dir.c_str(), why.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // confDir_ is set only once every folder exists and passed MakeOwnFolders.
    confDir_ = dir;
    MV_LOGI("create conf dir success! ");
    return true;
}

bool AuthKeepManager::InitAuthKeyManager() {
    MV_LOGI("InitAuthKeyManager");
    Agent& agent = server_.GetAgent();
    std::string port = agent.GetVdcPort();
    std::string hardId = agent.GetAllHardId();
    std::string sessionId = agent.GetSessionId();
    std::string sn = agent.GetSN();
    // Port, all-hard-id, session id and serial must all be known before a record is made.
    if (port.empty() || hardId.empty() || sessionId.empty() || sn.empty()) {
        MV_LOGE("hardId, vdcPort, sessionId or sn is empty!");
        return false;
    }
    std::string host = agent.GetVdcHost();
    if (host.empty()) {
        MV_LOGE("vdcIp is empty");
        return false;
    }
    torvin::VdcAddress vdc;
    if (!vdc.SetHost(host)) {
        MV_LOGE("Failed to get real ip!");
        return false;
    }
    std::string resolved;
    std::string address;
    if (!vdc.Resolve(resolved, address)) {
        MV_LOGE("Failed to resolve domain name!");
        return false;
    }
    MV_LOGI("addr:%s, ip host:%s", host.c_str(), address.c_str());
    // The record keeps the resolved address as its VDC address, and SameVdc compares later
    // requests with that, not with the host name.
    AuthKeepData record(address, hardId, sessionId, agent.GetLanguage(), port, sn);
    // kept_ is replaced before the key request, so it holds the new session's data until the key
    // arrives.
    SetAuthKeepData(record);
    GetAuthKeyAsync();
    return true;
}

void AuthKeepManager::SetAuthKeepData(const AuthKeepData& record) {
    MV_LOGD("AuthKeepManager::SetAuthKeepData");
    std::lock_guard<std::mutex> lock(mutex_);
    kept_ = record;
}

void AuthKeepManager::SetAuthKey(const std::string& key) {
    // An empty key is ignored; kept_ keeps the key it had.
    if (key.empty()) {
        MV_LOGE("authKey is empty!");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.mAuthkey = key;
}

AuthKeepData AuthKeepManager::GetAuthKeepData() {
    MV_LOGD("AuthKeepManager::GetAuthKeepData");
    AuthKeepData copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy = kept_;
    }
    // A missing serial is filled from the agent in the copy only; kept_ is not changed.
    if (copy.mSn.empty()) {
        copy.mSn = server_.GetAgent().GetSN();
    }
    return copy;
}

void AuthKeepManager::GetAuthKeyAsync() {
    MV_LOGI("AuthKeepManager::GetAuthKeyAsync");
    AuthKeepData record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record = kept_;
    }
    // The key service gets a snapshot; later changes of kept_ do not reach it.
    keyService_.SetAuthKeepData(record);
}

bool AuthKeepManager::SaveConfToFile(const AuthKeepData& record) {
    // The hard id, VDC address, port and key must all be present before anything is written.
    if (record.mHardId.empty() || record.mVDCIP.empty() || record.mVDCPort.empty() ||
        record.mAuthkey.empty()) {
        MV_LOGE("authKeepData msg is empty");
        return false;
    }
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dir = confDir_;
    }
    struct stat st;
    // The folder is made again when it was never set up or has gone away while the agent ran.
    if (dir.empty() || stat(dir.c_str(), &st) != 0) {
        // The folder went away while the agent ran: made again.
        if (!initConfFile()) {
            MV_LOGE("error:no config file");
            return false;
        }
    }
    return conf_.SaveConfToFile(torvin::paths::AuthKeepFile(), record);
}

bool AuthKeepManager::SameVdc(const std::string& requested, const AuthKeepData& kept) {
    // A kept record without an address never matches.
    if (kept.mVDCIP.empty()) {
        return false;
    }
    return requested == kept.mVDCIP || requested == kept.mVDCIP + ":" + kept.mVDCPort ||
           requested == kept.mVDCIP + " " + kept.mVDCPort;
}

// False means nothing answers the connection from here; true means it was answered at once
// (already signed in) or the sign-in thread will answer it.
bool AuthKeepManager::KeepAuthAsync(uint64_t connection, const std::string& address) {
    MV_LOGI("AuthKeepManager::DoKeepAuthSync vdcIp:%s", address.c_str());
    AuthKeepData record = GetAuthKeepData();
    if (address.empty() || record.mVDCIP.empty()) {
        MV_LOGE("vdcIp is NULL");
        return false;
    }
    if (!SameVdc(address, record)) {
        MV_LOGE("KeepAuthAsync vdcip:%s is error, local vdcIp:%s", address.c_str(),
                record.mVDCIP.c_str());
        return false;
    }
    MV_LOGI("check vdcip ok");
    // A session id already set counts as signed in: the connection gets true and no sign-in runs.
    if (!server_.GetAgent().GetSessionId().empty()) {
        MV_LOGI("client has logined!");
        if (SocketServerThread* sockets = server_.GetSocketServer()) {
            sockets->ReplyVDIShort(connection, true);
        }
        return true;
    }
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (stopping_) {
        return false;
    }
    // One key sign-in at a time: two would share the agent's session.
    if (signInRunning_) {
        MV_LOGE("a key sign-in runs already; this request is refused");
        return false;
    }
    // signInRunning_ is false, and its thread clears it under threadMutex_ as its last step, so
    // this join only waits for the thread to leave.
    if (signInThread_.joinable()) {
        signInThread_.join();  // the last one has ended
    }
    MV_LOGI("check login state: not login. begin login...");
    signInRunning_ = true;
    // The record is captured by value, so later changes of kept_ do not affect this sign-in.
    signInThread_ = std::thread([this, connection, record] {
        authService_.Run(connection, record);
        std::lock_guard<std::mutex> done(threadMutex_);
        signInRunning_ = false;
        threadCond_.notify_all();
    });
    return true;
}

// Returns true at once when no sign-in runs, false when one is still running at the time-out.
bool AuthKeepManager::WaitSignInDone(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(threadMutex_);
    return threadCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return !signInRunning_; });
}

// stopping_ makes Start and KeepAuthAsync refuse work and ends WaitStarted; the threads are moved
// out and joined outside threadMutex_, which their last steps take. A second call, as from the
// destructor, finds no threads to join.
void AuthKeepManager::Uninit() {
    std::thread start;
    std::thread signIn;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        stopping_ = true;
        threadCond_.notify_all();
        start = std::move(startThread_);
        signIn = std::move(signInThread_);
    }
    authService_.Cancel();
    if (start.joinable()) {
        start.join();
    }
    if (signIn.joinable()) {
        signIn.join();
    }
    // The key service stops after the sign-in thread is joined, and kept_ is cleared last.
    keyService_.Uninit();
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.Clean();
}
