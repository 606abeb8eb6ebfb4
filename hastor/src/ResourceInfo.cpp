// The VDC's resource information for a desktop: the XML reply of the desktop
// query read into the login arguments and the session parameters, and the
// session title from the resource list.
#include <openssl/crypto.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "RcParser.h"
#include "ServiceManager.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Redact.h"
#include "Torvin/VDIConn.h"
#include "TupalClient.h"
#include "tinyxml/load_xml.h"

namespace {

// The VmId of the last reply that carried one.
std::atomic<uint64_t> g_lastVmId{0};

// Folders of the user's session are read into this much (with the terminator).
constexpr size_t kUserDirBuffer = 128;

// Copies text into a field of size bytes, cut so that it stays terminated.
template <size_t N>
void CopyField(char (&field)[N], const char* text, size_t length) {
    // Cuts to N - 1 bytes so the terminator always fits: with N = 64 and a 100-byte text, 63 bytes
    // are copied and field[63] becomes '\0'; a zero length leaves an empty string.
    size_t n = length < N - 1 ? length : N - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

// The element's text (its leading text child; empty without one).
std::string ElementText(TiXmlElement* element) {
    char* text = nullptr;
    unsigned length = 0;
    // A failed read and a null text both give an empty string, so callers cannot tell a missing
    // text child from an empty one.
    if (!ReadNodeConfig(element, &text, &length) || text == nullptr) {
        return std::string();
    }
    // Exactly length bytes are copied, so the text need not end in a terminator.
    return std::string(text, length);
}

// Leaves value untouched on failure; ParseResourceInfoNode reuses one string, so after a failed
// read it still holds the previous attribute's text.
bool ReadAttr(TiXmlElement* element, const char* name, std::string& value) {
    char* text = nullptr;
    unsigned length = 0;
    if (!ReadNodeAttrConfig(element, name, &text, &length) || text == nullptr) {
        return false;
    }
    value.assign(text, length);
    return true;
}

uint64_t Decimal(const std::string& text) {
    // Used for VmId and vm_tag, which keep the full 64-bit result; callers narrow the other
    // numeric attributes to 32 or 16 bits.
    return torvin::LeadingUnsigned(text);
}

// The first output line of a program the session runs for us, at most 127
// characters; empty when it cannot be run.
std::string FirstLine(const std::vector<std::string>& argv) {
    torvin::CommandResult result = torvin::Runner().Run(argv, true);
    // A program that cannot be started gives an empty text, which the callers still store in
    // VdMap.
    if (!result.started) {
        MV_LOGE("run %s failed", argv[0].c_str());
        return std::string();
    }
    // Without a newline find gives npos, so the whole output is kept.
    std::string line = result.output.substr(0, result.output.find('\n'));
    // 127 characters at most, so the text fits kUserDirBuffer with its terminator.
    return line.substr(0, kUserDirBuffer - 1);
}

// The password travels masked: RC4 keyed with the VM id's 8 bytes, least
// significant first, written in hexadecimal.
bool MaskPassword(LoginArgs& args) {
    // The length is taken from the plain text before masking and is the byte count that is
    // processed and hex-encoded.
    args.password_length = static_cast<uint32_t>(strlen(args.password));
    // Cleared first so that an empty password leaves an empty hex text.
    memset(args.password_text, 0, sizeof(args.password_text));
    if (args.password_length == 0) {
        return true;
    }
    unsigned char key[8];
    for (int i = 0; i < 8; ++i) {
        // Byte i holds bits 8i to 8i+7 of the id: a vmid of 0x0102 gives the key 02 01 00 00 00 00
        // 00 00.
        key[i] = static_cast<unsigned char>(args.vmid >> (8 * i));
    }
    VdRc4State rc4;
    auto* bytes = reinterpret_cast<unsigned char*>(args.password);
    // Source and destination are the same buffer, so after success args.password holds the masked
    // bytes instead of the plain text.
    if (!rc4.SetKey(key, sizeof(key)) || !rc4.Process(bytes, bytes, args.password_length)) {
        MV_LOGE("mask the password failed");
        return false;
    }
    // Each byte becomes two hexadecimal characters: a 5-byte password becomes 10 characters in
    // password_text, the form InsertLogonFields puts into VdMap.
    hex_encode(bytes, args.password_length, reinterpret_cast<unsigned char*>(args.password_text));
    return true;
}

}  // namespace

// The texts of a reply as sent: the table takes them whole, the record cut to
// its fields.
struct TupalClient::LogonTexts {
    std::string user;
    std::string domain;
    // Set only when the optErrorMessage node exists, so an empty message is still sent and a
    // missing one sends nothing.
    bool hasErrorMessage = false;
    std::string errorMessage;
};

// Set as soon as ParseResourceInfoNode reads a VmId, before the rest of the reply is checked, so
// it can hold the id of a reply that mLoginArgs never took; atomic, so no lock is needed.
uint64_t TupalClient::GetLastVmId() {
    return g_lastVmId.load();
}

LoginArgs TupalClient::GetLoginArgs() const {
    // Returns a copy under sessionMutex_, so callers never share the record that ParseResourceInfo
    // and SetTitle write.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return mLoginArgs;
}

std::string TupalClient::GetDesktopPolicy() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return desktopPolicy_;
}

// Reads the root's attributes in a fixed order into args and VdMap; the first missing required one
// ends with false, yet every value read before it is already in VdMap and in args.
bool TupalClient::ParseResourceInfoNode(TiXmlElement* node, LoginArgs& args) {
    if (node == nullptr) {
        MV_LOGE("ResourceInfoNode is NULL");
        return false;
    }
    std::string value;
    // Each required attribute in turn; what was read before a missing one stays.
    auto required = [&](const char* name, const char* logName) {
        if (!ReadAttr(node, name, value)) {
            MV_LOGE("read node attr config <%s> failed", logName);
            return false;
        }
        return true;
    };

    if (!required("State", "State")) {
        return false;
    }
    // A cast keeps only the low 32 bits of the parsed number, as for every uint32 field below;
    // VdMap gets the narrowed value.
    args.res_state = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("res_state", static_cast<uint64_t>(args.res_state));

    if (!required("ErrorCode", "ErrorCode")) {
        return false;
    }
    args.error_mode = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("errormode", static_cast<uint64_t>(args.error_mode));

    // ExCode is optional: when absent args.ex_code becomes 0, but VdMap's excode entry is neither
    // set nor removed.
    if (ReadAttr(node, "ExCode", value)) {
        args.ex_code = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
        InsertMap("excode", static_cast<uint64_t>(args.ex_code));
    } else {
        args.ex_code = 0;
        MV_LOGE("read node attr config <ExCode> failed");
    }

    if (!required("VmId", "VmId")) {
        return false;
    }
    args.vmid = Decimal(value);
    g_lastVmId = args.vmid;
    InsertMap("vmid", args.vmid);

    if (!required("vm_tag", "VmTag")) {
        return false;
    }
    args.vmtag = Decimal(value);
    InsertMap("vmtag", args.vmtag);

    if (!required("SafePwd", "SafePwd")) {
        return false;
    }
    // args gets the text cut to its field, VdMap the whole text; the log below shows it masked.
    CopyField(args.safe_pwd, value.data(), value.size());
    InsertMap("safepwd", value.c_str());

    if (!required("SpiceIp", "SpiceIp")) {
        return false;
    }
    InsertMap("host", value.c_str());
    // Copied because value is reused for the next attributes and the log at the end shows the
    // address; the host goes only into VdMap, not into args.
    const std::string spiceIp = value;

    if (!required("SpicePort", "SpicePort")) {
        return false;
    }
    unsigned long long port = torvin::LeadingUnsigned(value);
    // The cast keeps the low 16 bits: a SpicePort of 70000 gives args.port 4464, while VdMap's
    // port entry keeps 70000.
    args.port = static_cast<uint16_t>(port);
    InsertMap("port", static_cast<uint64_t>(port));

    if (!required("Graphic", "Graphic")) {
        return false;
    }
    args.graphic = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("graphic", static_cast<uint64_t>(args.graphic));

    if (!required("OS", "OS")) {
        return false;
    }
    args.os_type = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("os_type", static_cast<uint64_t>(args.os_type));

    if (!required("LoginMode", "LoginMode")) {
        return false;
    }
    args.login_mode = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("loginmode", static_cast<uint64_t>(args.login_mode));

    if (!required("rc_mode", "rc_mode")) {
        return false;
    }
    args.rc_mode = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("rcmode", static_cast<uint64_t>(args.rc_mode));

    MV_LOGI("ResourceInfoNode: State[%u] ErrorCode[%u] ExCode[%u] VmId[%" PRIu64 "] vm_tag[%" PRIu64
            "] SafePwd[%s] SpiceIp[%s] SpicePort[%u] Graphic[%u] OS[%u] "
            "LoginMode[%u] rc_mode[%u]",
            args.res_state, args.error_mode, args.ex_code, args.vmid, args.vmtag,
            torvin::MaskSecret(args.safe_pwd).c_str(), spiceIp.c_str(),
            static_cast<unsigned>(args.port), args.graphic, args.os_type, args.login_mode,
            args.rc_mode);
    return true;
}

bool TupalClient::ParseDomainUserAuthNode(TiXmlElement* node, LoginArgs& args) {
    // Expects a non-null node, since ReadLogonFields calls it only with a child it found; when
    // AuthDomain is missing, add_type and addtype have already been stored.
    std::string value;
    if (!ReadAttr(node, "IsAddToUserGroup", value)) {
        MV_LOGE("read node attr config <IsAddToUserGroup> failed");
        return false;
    }
    args.add_type = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("addtype", static_cast<uint64_t>(args.add_type));
    TiXmlElement* child = nullptr;
    if (!GetChildNodeByName(node, &child, "AuthDomain") || child == nullptr) {
        MV_LOGE("get AuthDomain node fail");
        return false;
    }
    value = ElementText(child);
    CopyField(args.add_domain, value.data(), value.size());
    InsertMap("adddomain", value.c_str());
    return true;
}

// Three parts in order: the is_bind_vm_user attribute, then the username and bind_domain children;
// each value found before a missing part stays in args and VdMap.
bool TupalClient::ParseBindDomainUserNode(TiXmlElement* node, LoginArgs& args) {
    std::string value;
    if (!ReadAttr(node, "is_bind_vm_user", value)) {
        MV_LOGE("read node attr config <is_bind_vm_user> failed");
        return false;
    }
    args.bind_flag = static_cast<uint32_t>(torvin::LeadingUnsigned(value));
    InsertMap("bisbind", static_cast<uint64_t>(args.bind_flag));
    TiXmlElement* child = nullptr;
    if (!GetChildNodeByName(node, &child, "username") || child == nullptr) {
        MV_LOGE("get username node fail");
        return false;
    }
    value = ElementText(child);
    CopyField(args.bind_user, value.data(), value.size());
    InsertMap("binduser", value.c_str());
    // Reset so that a lookup which fails without writing child is not mistaken for a found
    // element.
    child = nullptr;
    if (!GetChildNodeByName(node, &child, "bind_domain") || child == nullptr) {
        MV_LOGE("get bind_domain node fail");
        return false;
    }
    value = ElementText(child);
    CopyField(args.bind_domain, value.data(), value.size());
    InsertMap("binddomain", value.c_str());
    return true;
}

// Returns false only when the policy parses but lacks a root or DiskMapConf; a missing
// DesktopPolicyXML, an unparsable policy or a missing LocalDiskRight all give true, so
// ParseResourceInfo still takes the reply.
bool TupalClient::ParseDesktopPolicy(TiXmlElement* root) {
    TiXmlElement* node = nullptr;
    if (!GetChildNodeByName(root, &node, "DesktopPolicyXML") || node == nullptr) {
        MV_LOGE("get DesktopPolicyXML node fail");
        return true;
    }
    // Stored before parsing, so GetDesktopPolicy returns the raw text even when it does not parse.
    const std::string policy = ElementText(node);
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        desktopPolicy_ = policy;
    }
    MV_LOGI("confBufferstr size:%lu", static_cast<unsigned long>(policy.size()));
    TiXmlDocument* document = LoadXMLFromMem(policy.c_str(), static_cast<long>(policy.size()));
    if (document == nullptr) {
        MV_LOGE("LoadXmlDesktopFile %s fail", policy.c_str());
        return true;
    }
    // Closes the parsed policy on every return after this point.
    struct CloseDocument {
        TiXmlDocument* document;
        ~CloseDocument() { CloseXMLMem(document); }
    } closeDocument{document};
    TiXmlElement* conf = GetRootNode(document);
    if (conf == nullptr) {
        MV_LOGE("get desktop root node <conf> fail");
        return false;
    }
    TiXmlElement* diskMap = nullptr;
    if (!GetChildNodeByName(conf, &diskMap, "DiskMapConf") || diskMap == nullptr) {
        MV_LOGE("<DiskMapConf> node no found");
        return false;
    }
    std::string value;
    // -1 marks a missing attribute; a LocalDiskRight of -1 is treated the same and leaves
    // pathaccess unset.
    long right = -1;
    if (ReadAttr(diskMap, "LocalDiskRight", value)) {
        right = static_cast<long>(torvin::LeadingDecimal(value, LONG_MIN, LONG_MAX));
    }
    MV_LOGI("Get LocalDiskRight %d", static_cast<int>(right));

    // Both folders are stored whether or not LocalDiskRight was read; a program that cannot be run
    // leaves an empty entry.
    InsertMap("homepath", FirstLine({"xdg-user-dir"}).c_str());
    InsertMap("desktoppath", FirstLine({"xdg-user-dir", "DESKTOP"}).c_str());
    if (right == -1) {
        MV_LOGE("Get LocalDiskRight error");
        return true;
    }
    // Bit 0: the local disks are mapped; bit 1: they may be written as well.
    const char* access = (right & 1) != 0 ? ((right & 2) != 0 ? "7" : "4") : "0";
    // Worked cases: 3 gives 7, 1 gives 4, and 2 and 0 both give 0, since bit 1 counts only when
    // bit 0 is set.
    InsertMap("pathaccess", access);
    return true;
}

// Parses the whole reply: defaults, logon fields, masking, then the desktop policy; mLoginArgs is
// replaced only when all of them succeed, but VdMap keeps every entry inserted before a failure.
bool TupalClient::ParseResourceInfo(const char* vmInfoXml) {
    if (vmInfoXml == nullptr) {
        MV_LOGE("vmInfoXml is NULL");
        return false;
    }
    TiXmlDocument* document = LoadXMLFromMem(vmInfoXml, static_cast<long>(strlen(vmInfoXml)));
    if (document == nullptr) {
        MV_LOGE("LoadXMLFromMem [vmInfoXml] failed");
        return false;
    }
    struct CloseDocument {
        TiXmlDocument* document;
        ~CloseDocument() { CloseXMLMem(document); }
    } closeDocument{document};
    TiXmlElement* root = GetRootNode(document);
    if (root == nullptr) {
        MV_LOGE("get ResourceInfo root node fail");
        return false;
    }
    MV_LOGD("ResourceInfo root node value = %s", root->Value());

    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // emplace keeps an existing entry, so these are defaults that a value already stored
        // overrides.
        VdMap.emplace("corvel", "corvel");
        VdMap.emplace("securestart", "securestart");
        VdMap.emplace("fullscreen", "true");
    }

    // Filled on a copy that replaces the record when the whole reply was read.
    LoginArgs args = GetLoginArgs();
    // Wipes the local copy on every return, after it has been assigned to mLoginArgs and logged,
    // so this copy of the password does not outlive the call.
    struct WipeArgs {
        LoginArgs& args;
        ~WipeArgs() { OPENSSL_cleanse(&args, sizeof(args)); }
    } wipeArgs{args};

    LogonTexts texts;
    // Short-circuit: the password is masked only when all fields were read.
    const bool read = ReadLogonFields(root, args, texts) && MaskPassword(args);
    if (read) {
        // Runs after masking, so the password entry in VdMap is the hex text.
        InsertLogonFields(args, texts);
    }
    // The policy is read only for a complete logon reply; if it fails, the old mLoginArgs stays.
    const bool result = read && ParseDesktopPolicy(root);
    if (result) {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        mLoginArgs = args;
    }
    // The password is left out of this line; user, domain and error message are the cut copies in
    // args.
    MV_LOGI("parse result: %d, User: %s, Domain: %s, optErrorMessage: %s", result ? 1 : 0,
            args.user, args.domain, args.error_message);
    return result;
}

// Order matters: the resource attributes, the DomainUserAuth and BindDomainUser children, then
// User, Domain and Pwd, and last the optional optErrorMessage; args starts as a copy of the stored
// record, so any field a reply does not set keeps its old value.
bool TupalClient::ReadLogonFields(TiXmlElement* root, LoginArgs& args, LogonTexts& texts) {
    if (!ParseResourceInfoNode(root, args)) {
        MV_LOGE("ParseResourceInfoNode failed");
        return false;
    }
    struct Child {
        const char* name;
        const char* missing;
        const char* failed;
        bool (TupalClient::*parse)(TiXmlElement*, LoginArgs&);
    };
    // Each entry pairs a required child of root with the member that parses it and the messages
    // logged when the child is missing or refused.
    const Child children[] = {
        {"DomainUserAuth", "get DomainUserAuth node fail", "ParseDomainUserAuthNode failed",
         &TupalClient::ParseDomainUserAuthNode},
        {"BindDomainUser", "get BindDomainUserNode node fail", "ParseBindDomainUserNode failed",
         &TupalClient::ParseBindDomainUserNode},
    };
    TiXmlElement* node = nullptr;
    for (const Child& child : children) {
        node = nullptr;
        if (!GetChildNodeByName(root, &node, child.name) || node == nullptr) {
            MV_LOGE("%s", child.missing);
            MV_LOGE("%s", child.failed);
            return false;
        }
        if (!(this->*child.parse)(node, args)) {
            MV_LOGE("%s", child.failed);
            return false;
        }
    }

    // A local copy of the plain password, wiped once it has been copied into args.
    std::string password;
    for (const auto& [name, out] : {std::pair<const char*, std::string*>{"User", &texts.user},
                                    {"Domain", &texts.domain},
                                    {"Pwd", &password}}) {
        node = nullptr;
        if (!GetChildNodeByName(root, &node, name) || node == nullptr) {
            MV_LOGE("get %s node fail", name);
            return false;
        }
        *out = ElementText(node);
    }
    CopyField(args.user, texts.user.data(), texts.user.size());
    CopyField(args.domain, texts.domain.data(), texts.domain.size());
    CopyField(args.password, password.data(), password.size());
    // For an empty password &password[0] is valid and the size is 0, so nothing is written.
    OPENSSL_cleanse(&password[0], password.size());

    node = nullptr;
    // When the node is absent, args.error_message keeps the value from the copied record and no
    // errmessage entry is written.
    if (GetChildNodeByName(root, &node, "optErrorMessage") && node != nullptr) {
        texts.hasErrorMessage = true;
        texts.errorMessage = ElementText(node);
        CopyField(args.error_message, texts.errorMessage.data(), texts.errorMessage.size());
    } else {
        MV_LOGE("get optErrorMessage node fail");
    }
    return true;
}

void TupalClient::InsertLogonFields(const LoginArgs& args, const LogonTexts& texts) {
    // The password entry is args.password_text, the hex form MaskPassword wrote, never the plain
    // text.
    InsertMap("user", texts.user.c_str());
    InsertMap("domain", texts.domain.c_str());
    InsertMap("password", args.password_text);
    if (texts.hasErrorMessage) {
        InsertMap("errmessage", texts.errorMessage.c_str());
    }
}

void TupalClient::SetTitle(int rcid) {
    // The key is the decimal rcid, prefixed in UDM mode with the current VDC access key: rcid 12
    // gives "12", or that key followed by "12".
    std::string key = std::to_string(rcid);
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        key = GetCurVdcAccessKey() + key;
    }
    RcAttrMap resource = RcParser::GetInstance()->GetRcById(key);
    if (resource.empty()) {
        MV_LOGE("get rcMap failed");
        return;
    }
    // Cut to 511 characters for VdMap; CopyField may cut the title further to fit its field.
    const std::string name = resource["name"].substr(0, 511);
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // Written straight into mLoginArgs; ParseResourceInfo copies the record before parsing and
        // writes it back whole, and ReadLogonFields sets no title, so a title set earlier stays.
        CopyField(mLoginArgs.title, name.data(), name.size());
    }
    InsertMap("title", name.c_str());
    MV_LOGD("parse result title : %s", name.c_str());
}
