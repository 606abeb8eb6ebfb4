// The portal's replies read into ConfigData. Each parser reads into a copy of
// the values held and stores its group from that copy at once: a reply that
// ends early changes only what it named, and a reply that fails (not XML,
// another document, a value beyond its bound) changes nothing. Server texts
// are kept as sent; every label that shows one draws it as plain text.
#include <QCoreApplication>
#include <QString>

#include <rapidjson/document.h>

#include <memory>

#include "ConfigData.h"
#include "Torvin/ECXmlReader.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace {

// Looks the text up in the "QObject" translation context, the same context the QT_TRANSLATE_NOOP
// marks in this file register, so each marked string finds its translation here.
std::string Tr(const char* text) {
    return qStringToStdString(QCoreApplication::translate("QObject", text));
}

// Result texts of a password change, by code.
const char* const resultMsgList[] = {
    QT_TRANSLATE_NOOP("QObject", "Updated successfully."),
    QT_TRANSLATE_NOOP("QObject", "User timed out."),
    QT_TRANSLATE_NOOP(
        "QObject",
        "The password cannot be changed because your account is not logged in using a username and "
        "password or is a public account."),
    QT_TRANSLATE_NOOP("QObject", "Failed to obtain the user information."),
    QT_TRANSLATE_NOOP("QObject", "Password is incorrect. Please enter again."),
    QT_TRANSLATE_NOOP("QObject", "Failed to update the user information. The server may be busy."),
    QT_TRANSLATE_NOOP(
        "QObject",
        "You cannot change the password because your account has not passed the password "
        "authentication."),
    QT_TRANSLATE_NOOP("QObject", "The password is too short."),
    QT_TRANSLATE_NOOP("QObject", "The password cannot contain the username."),
    QT_TRANSLATE_NOOP("QObject", "The password must contain digits."),
    QT_TRANSLATE_NOOP("QObject", "The password must contain letters."),
    QT_TRANSLATE_NOOP("QObject", "The password must contain special characters."),
    QT_TRANSLATE_NOOP("QObject", "The new password must be different from the current one."),
    QT_TRANSLATE_NOOP(
        "QObject",
        "You have no permission to change the password. Please contact the administrator."),
    QT_TRANSLATE_NOOP(
        "QObject",
        "You have no permission to change the user description. Please contact the administrator."),
    QT_TRANSLATE_NOOP(
        "QObject",
        "The changed password does not comply with the password policies. Please contact the "
        "administrator."),
};
// Counted from the array itself: sixteen texts, codes 0 to 15. GetPwdPolicyNote sends any higher
// change code to index kResultMsgCount - 1.
constexpr int kResultMsgCount = sizeof(resultMsgList) / sizeof(resultMsgList[0]);

// Lists longer than this are cut: no VDC grants that many.
constexpr size_t kMaxListEntries = 10000;

// A parsed XML reply whose document element has the expected name.
class Reply {
public:
    // False (logged) when the text is too large, not XML, or another document.
    bool Parse(const std::string& text, const char* rootName) {
        // The size bound is checked before any parsing, so an oversized reply never reaches the
        // XML reader.
        if (text.size() > ConfigData::kMaxReplyBytes) {
            MV_LOGE("reply of %zu bytes refused", text.size());
            return false;
        }
        // The nothrow new turns an allocation failure into a null check instead of an exception.
        // reset drops any reader from an earlier Parse on this Reply.
        reader_.reset(new (std::nothrow) ECXmlReader());
        if (!reader_) {
            MV_LOGE("ConfigData new ECXmlReader failed.");
            return false;
        }
        // The length is passed explicitly, so the reader takes exactly the reply's bytes.
        root_ = reader_->InitXmlData(text.data(), static_cast<int>(text.size()));
        if (root_ == nullptr) {
            MV_LOGE("ConfigData init xmldata failed.");
            return false;
        }
        // Finding the root name confirms the document is the reply that was asked for. For
        // example, an error page parses as markup but holds no "Auth" element, so it is refused
        // here.
        if (ECXmlReader::FindECNodeByName(root_, rootName) == nullptr) {
            // HTML or another document where the reply should be.
            MV_LOGE("ConfigData init xmldata failed: no %s document", rootName);
            return false;
        }
        return true;
    }
    // Paths are dotted from the document element, such as "Auth.TwfID". The result is null when
    // nothing by that name exists.
    ECXmlNode* Find(const std::string& path) const {
        return ECXmlReader::FindECNodeByName(root_, path);
    }

private:
    // Kept for as long as the Reply lives, because root_ and the nodes Find returns came from this
    // reader. A later Parse replaces it.
    std::unique_ptr<ECXmlReader> reader_;
    ECXmlNode* root_ = nullptr;
};

// How one value of a reply stands.
enum class Value { kRead, kMissing, kRefused };

// A text value fit to be kept: bounded. Markup in it stays text: the pages
// show server texts with Qt::PlainText.
bool AcceptableText(const std::string& text, const std::string& what) {
    // Only the length is bounded. An empty string passes and is kept as an empty value.
    if (text.size() > ConfigData::kMaxTextValue) {
        MV_LOGE("value of %s refused: %zu bytes", what.c_str(), text.size());
        return false;
    }
    return true;
}

// The plain text of the element at path: an element with text alone, or an
// empty one. An element with child elements or a repeated name does not
// count as present.
Value ReadText(const Reply& reply, const std::string& path, std::string& out) {
    // An absent element is kMissing, and the caller decides whether that ends its reading.
    ECXmlNode* node = reply.Find(path);
    if (node == nullptr) {
        return Value::kMissing;
    }
    std::string text;
    // Text() is non-null only for an element holding text. Otherwise only an empty element is
    // accepted, and it reads as "".
    if (node->Text() != nullptr) {
        text = *node->Text();
    } else if (node->nodeType != ECXmlNode::kEmpty) {
        MV_LOGW("%s holds no plain text", path.c_str());
        return Value::kMissing;
    }
    // A refused value leaves out untouched, and every caller turns kRefused into a failed reply.
    if (!AcceptableText(text, path)) {
        return Value::kRefused;
    }
    // out is written only on kRead. A parser's field therefore keeps its snapshot value whenever
    // the element is missing or refused.
    out = text;
    return Value::kRead;
}

// Shares ReadText's outcome. out changes only when the text was read, and LeadingInt then turns
// that text into the number.
Value ReadNumber(const Reply& reply, const std::string& path, int& out) {
    std::string text;
    const Value v = ReadText(reply, path, text);
    if (v == Value::kRead) {
        out = torvin::LeadingInt(text);
    }
    return v;
}

// Returns null when the node is null, has no attribute map, or lacks the name. The pointer refers
// to the value inside the node's own map.
const std::string* Attr(ECXmlNode* node, const char* name) {
    if (node == nullptr || node->attrs == nullptr) {
        return nullptr;
    }
    auto found = node->attrs->find(name);
    return found == node->attrs->end() ? nullptr : &found->second;
}

// The element itself, or each element of a repeated name, in document order.
std::vector<ECXmlNode*> Elements(ECXmlNode* node) {
    // A null node gives an empty vector, so the callers' loops simply do nothing.
    std::vector<ECXmlNode*> out;
    if (node == nullptr) {
        return out;
    }
    // A non-null List() marks a name repeated in the reply. Its items are taken in order, up to
    // kMaxListEntries (10000), and a warning is logged when the list is cut.
    if (node->List() != nullptr) {
        for (ECXmlNode* item : *node->List()) {
            if (out.size() >= kMaxListEntries) {
                MV_LOGW("list cut at %zu entries", kMaxListEntries);
                break;
            }
            out.push_back(item);
        }
    } else {
        out.push_back(node);
    }
    return out;
}

// Matches by substring in table order, and the first hit wins. "VIRTUALDESK" gives 0, and a
// service text holding both "REMOTEAPP" and "WORKSTATION" gives 1. The match is case-sensitive.
int RcTypeOf(const std::string& svc) {
    static const std::pair<const char*, int> kTypes[] = {{"VIRTUALDESK", 0},
                                                         {"REMOTEAPP", 1},
                                                         {"Terminal Service", 2},
                                                         {"SHAREDESK", 3},
                                                         {"WORKSTATION", 4}};
    for (const auto& type : kTypes) {
        if (svc.find(type.first) != std::string::npos) {
            return type.second;
        }
    }
    // An unknown service gives -1, and the resource is still kept with that type.
    MV_LOGW("unkown rc type:%s", svc.c_str());
    return -1;
}

// The member must exist and be a JSON string. A wrong type counts as absent, just like a missing
// member.
bool JsonString(const rapidjson::Value& object, const char* name, std::string& out) {
    auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return false;
    }
    // Built with the explicit length, so characters after an embedded NUL are kept and then
    // bounded along with the rest.
    std::string text(member->value.GetString(), member->value.GetStringLength());
    if (!AcceptableText(text, name)) {
        return false;
    }
    out = text;
    return true;
}

// rapidjson's IsInt accepts only integers that fit in int. A fraction, a larger number or a quoted
// number makes this return false.
bool JsonInt(const rapidjson::Value& object, const char* name, int& out) {
    auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsInt()) {
        return false;
    }
    out = member->value.GetInt();
    return true;
}

}  // namespace

// --- pre-login --------------------------------------------------------------------

int ConfigData::ParsePreLoginXml(const std::string& reply) {
    {
        // The raw reply, cut at kMaxReplyBytes, is kept before any check, so even a refused reply
        // stays available afterwards.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s_.lastPreLoginReply = reply.substr(0, kMaxReplyBytes);
    }
    Reply xml;
    // A failed parse returns before Snapshot, so no stored value changes.
    if (!xml.Parse(reply, "Auth")) {
        return -1;
    }
    // Values the reply does not name keep what the snapshot holds when the new values are stored.
    State fresh = Snapshot();

    // The chain: each step reads one value; the first missing one ends it.
    struct Step {
        // path is carried with each step; the log on a missing value uses the step's missing text.
        const char* path;
        const char* missing;
        std::function<Value()> read;
    };
    // One scratch number serves every sw reader. This works because the chain runs its steps one
    // after another.
    int number = 0;
    // Turns a numeric flag into a bool, where any non-zero value is true: "0" gives false and "2"
    // gives true. path is copied into the inner lambda because the parameter ends when sw returns.
    auto sw = [&](const char* path, bool& field) {
        return [&, path] {
            Value v = ReadNumber(xml, path, number);
            if (v == Value::kRead) {
                field = number != 0;
            }
            return v;
        };
    };
    // The order matters. With TwfID and allowresetpwd present but enablesavepwd missing, only
    // twfid and allowresetpwd change, the later steps and the tail are skipped, and the method
    // still returns 0.
    const std::vector<Step> chain = {
        {"Auth.TwfID", "parse root node failed",
         [&] { return ReadText(xml, "Auth.TwfID", fresh.twfid); }},
        {"Auth.allowresetpwd", "parse allowrest passwd failed",
         sw("Auth.allowresetpwd", fresh.preLogin.allowresetpwd)},
        {"Auth.enablesavepwd", "parse savepasswd  failed",
         sw("Auth.enablesavepwd", fresh.preLogin.enablesavepwd)},
        {"Auth.enableautologin", "parse autologin failed",
         sw("Auth.enableautologin", fresh.preLogin.enableautologin)},
        {"Auth.RSA_ENCRYPT_KEY", "parse publick key failed",
         [&] { return ReadText(xml, "Auth.RSA_ENCRYPT_KEY", fresh.rsaKey); }},
        {"Auth.RndImg", "parse randcode verify failed", sw("Auth.RndImg", fresh.preLogin.RndImg)},
        {"Auth.StartAuth", "parse current auth type failed",
         [&] { return ReadNumber(xml, "Auth.StartAuth", fresh.curAuth); }},
        {"Auth.SmsInterval", "parse smsinterval failed",
         [&] { return ReadNumber(xml, "Auth.SmsInterval", fresh.smsInterval); }},
    };
    bool complete = true;
    // complete doubles as the loop guard, so the first missing value stops the chain after its
    // log.
    for (size_t i = 0; complete && i < chain.size(); ++i) {
        const Value v = chain[i].read();
        // A refused value anywhere drops fresh entirely, including steps already read.
        if (v == Value::kRefused) {
            return -1;
        }
        if (v == Value::kMissing) {
            MV_LOGE("%s", chain[i].missing);
            complete = false;
        }
    }
    // The AD text is only collected here. It is parsed after StorePreLogin, because that store
    // replaces preLogin and would overwrite any list appended earlier.
    std::string adText;
    bool haveAdText = false;
    // The tail runs only after a complete chain. Each missing tail value is handled on its own.
    if (complete) {
        // From here on a missing value does not end the reading.
        Value v = ReadNumber(xml, "Auth.DAAS_ENABLE", fresh.daasValue);
        if (v == Value::kRefused) {
            return -1;
        }
        if (v == Value::kMissing) {
            MV_LOGE("parse daas enable failed");
        } else {
            // Only exactly 1 enables DAAS. When the element is missing, both daasValue and
            // daasEnabled keep their snapshot values.
            fresh.preLogin.daasEnabled = fresh.daasValue == 1;
        }
        v = ReadNumber(xml, "Auth.enableUDM", fresh.udm);
        if (v == Value::kRefused) {
            return -1;
        }
        if (v == Value::kMissing) {
            // Unlike the other tail values, a missing enableUDM resets to 0 instead of keeping the
            // old value. ParseRcList later chooses between XML and JSON from this value.
            fresh.udm = 0;
        }
        MV_LOGI("server is UDM? %d", fresh.udm);
        // Clearing inside fresh empties the stored list through StorePreLogin. An incomplete chain
        // skips this, so the old list survives.
        fresh.preLogin.adAuthsvrs.clear();
        v = ReadText(xml, "Auth.AD_SERVER", adText);
        if (v == Value::kRefused) {
            return -1;
        }
        if (v == Value::kMissing) {
            MV_LOGE("parse AD auth server failed");
        }
        // Set only when the element was read. An empty AD_SERVER element reads as "", fails in
        // ParseAdAuthsvr, and is only logged.
        haveAdText = v == Value::kRead;
        v = ReadText(xml, "Auth.VDI_LINUX_CLIENT_VERSION", fresh.clientVersion);
        if (v == Value::kRefused) {
            return -1;
        }
        if (v == Value::kMissing) {
            MV_LOGW("parse client version failed, reuse old value:%s", fresh.clientVersion.c_str());
        }
    }
    // One lock covers both the store and the append. Because the mutex is recursive, StorePreLogin
    // and ParseAdAuthsvr can lock it again, and no reader sees the cleared list in between.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    StorePreLogin(fresh);
    if (haveAdText && ParseAdAuthsvr(adText) != 0) {
        MV_LOGE("parse AD auth server list failed");
    }
    return 0;
}

// Appends to the stored AD list rather than replacing it. Calling it twice without a clear between
// calls leaves duplicates.
int ConfigData::ParseAdAuthsvr(const std::string& json) {
    rapidjson::Document doc;
    // kParseStopWhenDoneFlag ends parsing after the first complete value, so text after the
    // closing brace is not an error.
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        MV_LOGE("parse AD auth server list: not a JSON object");
        return -1;
    }
    // Every failure before the loop returns -1 with the stored list unchanged.
    auto list = doc.FindMember("authsvr");
    if (list == doc.MemberEnd()) {
        MV_LOGE("parse AD auth server field:authsvr not exist");
        return -1;
    }
    if (!list->value.IsArray()) {
        MV_LOGE("parse AD auth server field:authsvr is not a list");
        return -1;
    }
    std::vector<AdAuthsvr> servers;
    // Entries that are not objects, or that lack an int id, a string name or an int enable, are
    // skipped one by one. Reading stops at kMaxListEntries servers.
    for (const auto& item : list->value.GetArray()) {
        if (servers.size() >= kMaxListEntries) {
            break;
        }
        AdAuthsvr server;
        int enable = 0;
        if (!item.IsObject() || !JsonInt(item, "id", server.id)) {
            MV_LOGE("parse AD auth server failed:field id is not exist");
            continue;
        }
        if (!JsonString(item, "name", server.name)) {
            MV_LOGE("parse AD auth server failed:field name is not exist");
            continue;
        }
        if (!JsonInt(item, "enable", enable)) {
            MV_LOGE("parse AD auth server failed:field enable is not exist");
            continue;
        }
        // Any non-zero enable counts as enabled.
        server.enable = enable != 0;
        servers.push_back(server);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.preLogin.adAuthsvrs.insert(s_.preLogin.adAuthsvrs.end(), servers.begin(), servers.end());
    return 0;
}

// --- login steps --------------------------------------------------------------------

int ConfigData::ParseLoginXml(const std::string& reply) {
    // Only the size is logged, not the content.
    MV_LOGD("LoginXml: %zu bytes", reply.size());
    Reply xml;
    if (!xml.Parse(reply, "Auth")) {
        return -1;
    }
    // Fields the chain does not reach keep the snapshot values when everything is stored below.
    State fresh = Snapshot();
    // The chain: the first value that is missing ends it, without a log.
    const std::function<Value()> chain[] = {
        [&] { return ReadNumber(xml, "Auth.Result", fresh.authResult); },
        [&] { return ReadText(xml, "Auth.Note", fresh.authNote); },
        [&] { return ReadNumber(xml, "Auth.NextAuth", fresh.nextAuth); },
        [&] { return ReadNumber(xml, "Auth.CurAuth", fresh.curAuth); },
        [&] {
            // Kept only for a step that asks for the SMS code next.
            int stillValid = 0;
            // The SMS flag is stored only when this same reply's NextAuth, read two steps earlier,
            // asks for the SMS code. Moving NextAuth after this step would compare against the old
            // value.
            const Value v = ReadNumber(xml, "Auth.SmsIsStillValid", stillValid);
            if (v == Value::kRead && fresh.nextAuth == kAuthSms) {
                fresh.smsStillValid = stillValid;
            }
            return v;
        },
        [&] { return ReadNumber(xml, "Auth.IsNeedBindTel", fresh.needBindTel); },
        [&] { return ReadText(xml, "Auth.Phone", fresh.phone); },
        [&] { return ReadNumber(xml, "Auth.IsBindTOTP", fresh.bindTotp); },
        [&] { return ReadNumber(xml, "Auth.AuthAvrID", fresh.authAvrId); },
    };
    // refused reflects only the step that ended the chain, because the loop breaks at the first
    // value that is not read.
    bool refused = false;
    bool complete = true;
    for (const auto& step : chain) {
        const Value v = step();
        refused = v == Value::kRefused;
        if (v != Value::kRead) {
            complete = false;
            break;
        }
    }
    // The summary is logged only when every value was read.
    if (complete) {
        MV_LOGI("auth result is %d, NextAuht auth is %d, ad authsvr id is:%d, note msg is %s",
                fresh.authResult, fresh.nextAuth, fresh.authAvrId, fresh.authNote.c_str());
    }
    // A refused value stores nothing at all.
    if (refused) {
        return -1;
    }
    // A partial reply still stores every field. For example, a reply with only Result and Note
    // changes those two, and the rest are rewritten with their own snapshot values.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.authResult = fresh.authResult;
    s_.authNote = fresh.authNote;
    s_.nextAuth = fresh.nextAuth;
    s_.curAuth = fresh.curAuth;
    s_.smsStillValid = fresh.smsStillValid;
    s_.needBindTel = fresh.needBindTel;
    s_.phone = fresh.phone;
    s_.bindTotp = fresh.bindTotp;
    s_.authAvrId = fresh.authAvrId;
    MV_LOGI("client get resource has finished!");
    return 0;
}

// Reads Result, then SmsIntervalTime, then Note, and each step runs only when the one before it
// was read.
int ConfigData::ParseBindPhoneNumXml(const std::string& reply) {
    Reply xml;
    if (!xml.Parse(reply, "Auth")) {
        return -1;
    }
    State fresh = Snapshot();
    // A missing Result ends the reading without a log. The method still returns 0 with nothing
    // new.
    Value v = ReadNumber(xml, "Auth.Result", fresh.authResult);
    if (v == Value::kRead) {
        v = ReadNumber(xml, "Auth.SmsIntervalTime", fresh.smsInterval);
        if (v == Value::kMissing) {
            MV_LOGE("parse smsinterval failed");
        }
    }
    if (v == Value::kRead) {
        v = ReadText(xml, "Auth.Note", fresh.authNote);
        if (v == Value::kRead) {
            MV_LOGI("auth result is %d, note msg is %s, mSmsInterval is %d", fresh.authResult,
                    fresh.authNote.c_str(), fresh.smsInterval);
        }
    }
    // A refused value at any step returns -1 before the store.
    if (v == Value::kRefused) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.authResult = fresh.authResult;
    s_.smsInterval = fresh.smsInterval;
    s_.authNote = fresh.authNote;
    return 0;
}

// Unlike the "Auth" replies, this one expects a "Config" document.
int ConfigData::ParseTotpParamsXml(const std::string& reply) {
    Reply xml;
    if (!xml.Parse(reply, "Config")) {
        return -1;
    }
    State fresh = Snapshot();
    const std::pair<const char*, std::function<Value()>> chain[] = {
        {"Config.UserName", [&] { return ReadText(xml, "Config.UserName", fresh.totpUser); }},
        {"Config.ServiceName",
         [&] { return ReadText(xml, "Config.ServiceName", fresh.totpService); }},
        {"Config.ErrCode", [&] { return ReadNumber(xml, "Config.ErrCode", fresh.totpErrCode); }},
        {"Config.ErrMsg", [&] { return ReadText(xml, "Config.ErrMsg", fresh.totpErrMsg); }},
    };
    // A missing value is logged and stops the reading. Values read before it are still stored
    // below, and the method then returns -1.
    bool ok = true;
    for (const auto& step : chain) {
        const Value v = step.second();
        // A refused value returns before the store, so nothing changes.
        if (v == Value::kRefused) {
            return -1;
        }
        if (v == Value::kMissing) {
            MV_LOGE("parse %s failed.", step.first);
            ok = false;
            break;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.totpUser = fresh.totpUser;
    s_.totpService = fresh.totpService;
    s_.totpErrCode = fresh.totpErrCode;
    s_.totpErrMsg = fresh.totpErrMsg;
    if (!ok) {
        MV_LOGE("client get totp params has finished! ErrCode:%d", fresh.totpErrCode);
        return -1;
    }
    MV_LOGI("client get totp params success. msg:%s", fresh.totpErrMsg.c_str());
    return 0;
}

// --- configuration --------------------------------------------------------------------

int ConfigData::ParseConfXml(const std::string& reply) {
    {
        // The raw reply is kept before it is parsed, as with the pre-login reply.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s_.lastConfReply = reply.substr(0, kMaxReplyBytes);
    }
    MV_LOGD("conf reply: %zu bytes", reply.size());
    Reply xml;
    // Both a failed parse and a refused attribute value give -1. A missing Conf.Other does not.
    if (!xml.Parse(reply, "Conf") || !ParseConfOtherNode(xml.Find("Conf.Other"))) {
        return -1;
    }
    MV_LOGI("client get resource has finished!");
    return 0;
}

bool ConfigData::ParseConfOtherNode(ECXmlNode* node) {
    // When the node is null, the method returns true without StoreUserConf, so the user settings
    // stay as they were.
    State fresh = Snapshot();
    if (node == nullptr) {
        MV_LOGE("ConfigData ParseRcNode not found rc node.");
        return true;
    }
    // Each repeated Other element writes into the same fresh copy, so a later element overwrites
    // the fields an earlier one set.
    for (ECXmlNode* other : Elements(node)) {
        if (other->attrs == nullptr) {
            MV_LOGE("ConfigData rc node is invalid.");
            continue;
        }
        struct Field {
            const char* name;
            std::string* text;
            int* number;
        };
        // Each entry sets exactly one of text and number, which picks whether the attribute is
        // kept as text or read as a number.
        const Field fields[] = {
            {"pwp_remind_msg", &fresh.pwpRemindMsg, nullptr},
            {"psw_minlen", nullptr, &fresh.pswMinLen},
            {"chg_pwd_enable", nullptr, &fresh.chgPwd},
            {"chg_note_enable", nullptr, &fresh.chgNote},
            {"chg_phone_enable", nullptr, &fresh.chgPhone},
            {"mobilephone", &fresh.mobilePhone, nullptr},
            {"user_note", &fresh.userNote, nullptr},
            {"isaduser", nullptr, &fresh.isAdUser},
            {"adenablechgpwd", nullptr, &fresh.adEnableChgPwd},
            {"is_vdc_local_user", nullptr, &fresh.isVdcLocalUser},
        };
        // The first missing attribute ends this element's fields. Those read before it are kept.
        for (const Field& field : fields) {
            const std::string* value = Attr(other, field.name);
            if (value == nullptr) {
                MV_LOGE("ConfigData rc node not found %s.", field.name);
                break;
            }
            // One oversized value refuses the whole reply, returning before StoreUserConf, so even
            // earlier elements store nothing.
            if (!AcceptableText(*value, field.name)) {
                return false;
            }
            if (field.text != nullptr) {
                *field.text = *value;
            } else {
                *field.number = torvin::LeadingInt(*value);
            }
        }
    }
    // Only the user-settings group is copied back from fresh.
    StoreUserConf(fresh);
    return true;
}

// A full copy is taken under the lock, so parsers fill it without holding the mutex while they
// read XML.
ConfigData::State ConfigData::Snapshot() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return s_;
}

// Copies back the pre-login group alone. Fields outside it, changed meanwhile by another thread,
// are not overwritten by the stale values in fresh.
void ConfigData::StorePreLogin(const State& fresh) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.twfid = fresh.twfid;
    s_.preLogin = fresh.preLogin;
    s_.rsaKey = fresh.rsaKey;
    s_.curAuth = fresh.curAuth;
    s_.smsInterval = fresh.smsInterval;
    s_.daasValue = fresh.daasValue;
    s_.udm = fresh.udm;
    s_.clientVersion = fresh.clientVersion;
}

// Copies back only the fields ParseConfOtherNode fills, under the recursive lock.
void ConfigData::StoreUserConf(const State& fresh) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.pwpRemindMsg = fresh.pwpRemindMsg;
    s_.pswMinLen = fresh.pswMinLen;
    s_.chgPwd = fresh.chgPwd;
    s_.chgNote = fresh.chgNote;
    s_.chgPhone = fresh.chgPhone;
    s_.mobilePhone = fresh.mobilePhone;
    s_.userNote = fresh.userNote;
    s_.isAdUser = fresh.isAdUser;
    s_.adEnableChgPwd = fresh.adEnableChgPwd;
    s_.isVdcLocalUser = fresh.isVdcLocalUser;
}

// --- resource lists ---------------------------------------------------------------------

int ConfigData::ParseRcList(const std::string& reply) {
    // The lists and the default id are cleared before parsing, so a reply that fails leaves them
    // empty rather than old.
    bool udm = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s_.rcList.clear();
        s_.groupList.clear();
        s_.defaultRcId = 0;
        // udm is read under the same lock. Its value comes from the last pre-login reply, where a
        // missing enableUDM makes it 0.
        udm = s_.udm != 0;
    }
    // A non-zero udm sends the reply to the JSON reader, and zero sends it to the XML reader.
    return udm ? ParseRcJson(reply) : ParseRcXml(reply);
}

int ConfigData::ParseRcXml(const std::string& reply) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The raw reply is kept even when it then fails to parse.
        s_.lastRcReply = reply.substr(0, kMaxReplyBytes);
    }
    Reply xml;
    // On failure, rcCount is also reset to 0, matching the lists ParseRcList already cleared.
    if (!xml.Parse(reply, "Resource")) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s_.rcCount = 0;
        return -1;
    }
    // A missing node is only logged. ParseRcNode and ParseRcGrpNode accept null and then add
    // nothing.
    ECXmlNode* rcs = xml.Find("Resource.Rcs.Rc");
    if (rcs == nullptr) {
        MV_LOGE("ConfigData ParseRcNode not found rc node.");
    }
    ParseRcNode(rcs);
    ECXmlNode* groups = xml.Find("Resource.RcGroups.Group");
    if (groups == nullptr) {
        MV_LOGE("ConfigData ParseRcNode not found rc node.");
    }
    ParseRcGrpNode(groups);
    ParseRcOtherNode(xml.Find("Resource.Other"));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The count is taken from the list after every append, under the lock.
    s_.rcCount = static_cast<int>(s_.rcList.size());
    MV_LOGI("client get resource has finished!");
    return 0;
}

// Builds a local list and appends it under the lock once, so readers never see half a list.
void ConfigData::ParseRcNode(ECXmlNode* node) {
    std::vector<RcInfo> found;
    for (ECXmlNode* rc : Elements(node)) {
        if (rc->attrs == nullptr) {
            MV_LOGE("ConfigData rc node is invalid.");
            continue;
        }
        RcInfo info;
        const char* const names[] = {"id", "name", "rc_logo", "rc_grp_id", "svc"};
        const std::string* values[5] = {};
        bool whole = true;
        // All five attributes must be present and within bound. The first failure skips this
        // resource only, unlike the configuration reply, where one refused value fails everything.
        for (int i = 0; i < 5 && whole; ++i) {
            values[i] = Attr(rc, names[i]);
            if (values[i] == nullptr) {
                MV_LOGE("ConfigData rc node not found %s.", names[i]);
                whole = false;
            } else if (!AcceptableText(*values[i], names[i])) {
                whole = false;
            }
        }
        if (!whole) {
            continue;
        }
        // id and group id go through LeadingInt. name and logo are kept as sent.
        info.rcid = torvin::LeadingInt(*values[0]);
        info.name = *values[1];
        info.logo = *values[2];
        info.groupId = torvin::LeadingInt(*values[3]);
        info.type = RcTypeOf(*values[4]);
        MV_LOGD("rc group %d, id %d, icon %s, type %d", info.groupId, info.rcid, info.logo.c_str(),
                info.type);
        found.push_back(info);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The resources are appended, relying on ParseRcList to clear the list before each reply.
    s_.rcList.insert(s_.rcList.end(), found.begin(), found.end());
}

void ConfigData::ParseRcGrpNode(ECXmlNode* node) {
    std::vector<RcGroupInfo> found;
    for (ECXmlNode* group : Elements(node)) {
        if (group->attrs == nullptr) {
            MV_LOGE("ConfigData rc node is invalid.");
            continue;
        }
        const std::string* id = Attr(group, "id");
        // name is looked up only when id exists, so the log names the first attribute that is
        // missing.
        const std::string* name = id != nullptr ? Attr(group, "name") : nullptr;
        if (id == nullptr || name == nullptr) {
            MV_LOGE("ConfigData rc node not found %s.", id == nullptr ? "id" : "name");
            continue;
        }
        // Only name is bounded, since id is used only as a number.
        if (!AcceptableText(*name, "name")) {
            continue;
        }
        RcGroupInfo info;
        info.id = torvin::LeadingInt(*id);
        info.name = *name;
        // Groups whose id reads as -2 are left out of the list.
        if (info.id == -2) {
            continue;
        }
        MV_LOGI("get rc gropu name is %s, id is %d", info.name.c_str(), info.id);
        found.push_back(info);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.groupList.insert(s_.groupList.end(), found.begin(), found.end());
}

// Each early return leaves defaultRcId at the 0 that ParseRcList set.
void ConfigData::ParseRcOtherNode(ECXmlNode* node) {
    if (node == nullptr) {
        MV_LOGE("Resource.Other not found in rc node.");
        return;
    }
    if (node->attrs == nullptr) {
        MV_LOGE("Resource.Other node is invalid.");
        return;
    }
    const std::string* id = Attr(node, "defaultRcId");
    if (id == nullptr) {
        MV_LOGE("Resource.Other node not found %s.", "defaultRcId");
        return;
    }
    MV_LOGI("Resource.Other.defaultRcId:%s", id->c_str());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.defaultRcId = torvin::LeadingInt(*id);
}

int ConfigData::ParseRcJson(const std::string& reply) {
    MV_LOGI("[UDM] parse rc list");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The raw reply, cut, is kept before the size check below.
        s_.lastRcReply = reply.substr(0, kMaxReplyBytes);
    }
    // This path does not go through Reply::Parse, so the size bound is applied here.
    if (reply.size() > kMaxReplyBytes) {
        MV_LOGE("reply of %zu bytes refused", reply.size());
        return -1;
    }
    rapidjson::Document doc;
    // Without the stop flag, anything but whitespace after the object is a parse error, unlike the
    // AD server list.
    doc.Parse(reply.c_str(), reply.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        MV_LOGE("json object parse error.");
        return -1;
    }
    auto sites = doc.FindMember("rc_list");
    if (sites == doc.MemberEnd() || !sites->value.IsArray()) {
        MV_LOGE("json member rc_list missing or not a list");
        return -1;
    }
    std::vector<RcInfo> resources;
    std::vector<RcGroupInfo> groups;
    for (const auto& site : sites->value.GetArray()) {
        // Reading stops at kMaxListEntries sites.
        if (groups.size() >= kMaxListEntries) {
            break;
        }
        RcGroupInfo group;
        // A site needs an int vdcid and four string fields. If any is missing, the whole site and
        // its resources are skipped.
        if (!site.IsObject() || !JsonInt(site, "vdcid", group.id) ||
            !JsonString(site, "site_name", group.name) ||
            !JsonString(site, "access_key", group.accessKey) ||
            !JsonString(site, "lan_addr", group.lanAddr) ||
            !JsonString(site, "wan_addr", group.wanAddr)) {
            MV_LOGE(
                "assertion failed: site lacks vdcid, site_name, access_key, lan_addr or "
                "wan_addr");
            continue;
        }
        auto list = site.FindMember("rc_info");
        if (list == site.MemberEnd() || !list->value.IsArray()) {
            MV_LOGE("assertion failed: rc_info is not a list");
            continue;
        }
        // A site with an empty rc_info is left out of the groups. A site whose resources were all
        // filtered out below is still added.
        if (list->value.Empty()) {
            continue;
        }
        for (const auto& rc : list->value.GetArray()) {
            // The resource cap applies across all sites. Once it is reached, later sites are still
            // added as groups, with no resources.
            if (resources.size() >= kMaxListEntries) {
                break;
            }
            RcInfo info;
            std::string service;
            if (!rc.IsObject() || !JsonInt(rc, "rcid", info.rcid) ||
                !JsonString(rc, "name", info.name) || !JsonString(rc, "rclogo", info.logo) ||
                !JsonString(rc, "service", service)) {
                MV_LOGE("assertion failed: resource lacks rcid, name, rclogo or service");
                continue;
            }
            // Each resource is tied to its site through the site's vdcid.
            info.groupId = group.id;
            // The service name must match exactly, unlike RcTypeOf's substring match. Only these
            // two services are kept, and the rest are dropped.
            if (service == "VIRTUALDESK") {
                info.type = 0;
            } else if (service == "REMOTEAPP") {
                info.type = 1;
            } else {
                continue;
            }
            resources.push_back(info);
        }
        groups.push_back(group);
    }
    // Both lists are appended under one lock, so readers see resources and groups arrive together.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.rcList.insert(s_.rcList.end(), resources.begin(), resources.end());
    s_.groupList.insert(s_.groupList.end(), groups.begin(), groups.end());
    return 0;
}

// --- result texts -------------------------------------------------------------------------

int ConfigData::GetPwdPolicyNote(const std::string& codeText, std::string& out,
                                 bool changeResult) const {
    // out is cleared first, so every return leaves only this call's text.
    out.clear();
    const int code = torvin::LeadingInt(codeText);
    // In change mode, codes 1 to 19 map to a single result text. For example, 5 gives "Failed to
    // update the user information...", 17 gives index 15, and the method returns -1.
    if (changeResult && code >= 1 && code <= 19) {
        // The list ends at 15; the codes after it get the list's last, general text.
        out = Tr(resultMsgList[code < kResultMsgCount ? code : kResultMsgCount - 1]);
        return -1;
    }
    // Outside change mode, the code itself is the policy bit mask.
    long long bits = code;
    bool failure = false;
    if (changeResult && code != 0) {
        // Change codes of 20 and above carry the bits offset by 20. Code 20 leaves no bits, no
        // heading and a return of 0.
        bits = static_cast<long long>(code) - 20;
        if (code != 20) {
            out = Tr(QT_TRANSLATE_NOOP(
                "QObject",
                "Your password does not comply with the following password policies:\n"));
            failure = true;
        }
    }
    // A negative code keeps only its heading, if any. Outside change mode it gives an empty text
    // and 0.
    if (bits < 0) {
        bits = 0;  // no policy bits in a negative code
    }
    int minLen = -1;
    {
        // The minimum length is read under the lock, because the configuration reply writes it.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        minLen = s_.pswMinLen;
    }
    struct Item {
        int bit;
        const char* text;
    };
    // The table's order sets the order in the text, not the bit order. Bit 1 is listed fourth, and
    // bit 0 has no text because its line is built from minLen.
    static const Item kItems[] = {
        {0, nullptr},
        {3, QT_TRANSLATE_NOOP("QObject", ": The password cannot contain the username.\n")},
        {9, QT_TRANSLATE_NOOP("QObject",
                              ": The new password must be different from the current one.\n")},
        {1, QT_TRANSLATE_NOOP("QObject",
                              ": The current password has expired. Please change the password.\n")},
        {4, QT_TRANSLATE_NOOP("QObject", ": The initial password must be changed.\n")},
        {6, QT_TRANSLATE_NOOP("QObject", ": The password must contain digits.\n")},
        {7, QT_TRANSLATE_NOOP("QObject", ": The password must contain letters.\n")},
        {8, QT_TRANSLATE_NOOP("QObject", ": The password must contain special characters.\n")},
        {10,
         QT_TRANSLATE_NOOP(
             "QObject",
             ": Strings, such as morvane, tolvek, zepavot, \nzenpavot, tupal, vdi, vdc, and kzo, "
             "are not allowed.\n")},
    };
    // n counts only matching items, so the numbers run 1, 2, 3. For example, code 23 gives bits 3,
    // which yields "1: At least" followed by minLen, then "2: The current password has
    // expired...", and returns -1.
    int n = 1;
    for (const Item& item : kItems) {
        if ((bits & (1LL << item.bit)) == 0) {
            continue;
        }
        out += std::to_string(n);
        if (item.text == nullptr) {
            out += Tr(QT_TRANSLATE_NOOP("QObject", ": At least")) + std::to_string(minLen) +
                   Tr(QT_TRANSLATE_NOOP("QObject", "characters are required.\n"));
        } else {
            out += Tr(item.text);
        }
        ++n;
    }
    // -1 only when the failure heading was added. A pure bit mask outside change mode always
    // returns 0.
    return failure ? -1 : 0;
}

int ConfigData::ParsPhoneNumUpdateContent(const std::string& codeText, std::string& out) const {
    MV_LOGI("phone number update code %s", codeText.c_str());
    static const char* const kTexts[] = {
        QT_TRANSLATE_NOOP("QObject", "Mobile number changed successfully."),
        QT_TRANSLATE_NOOP("QObject", "User timed out."),
        (QT_TRANSLATE_NOOP(
            "QObject",
            "You cannot change the mobile number because your account has not passed the SMS "
            "authentication.")),
        QT_TRANSLATE_NOOP("QObject", "Failed to obtain the user information."),
        QT_TRANSLATE_NOOP("QObject",
                          "Failed to update the user information. The server may be busy."),
        QT_TRANSLATE_NOOP("QObject", "The mobile number is incorrect."),
        QT_TRANSLATE_NOOP("QObject",
                          "You have no permission to change the mobile number. Please contact the "
                          "administrator."),
        QT_TRANSLATE_NOOP("QObject", "Password is incorrect. Please enter again."),
    };
    // Codes 0 to 7 pick their own text. For example, 5 gives "The mobile number is incorrect.",
    // while negative or larger codes give the general failure text. The return is always 0.
    const int code = torvin::LeadingInt(codeText);
    out = code >= 0 && code < 8
              ? Tr(kTexts[code])
              : Tr(QT_TRANSLATE_NOOP("QObject", "Failed to change the mobile number."));
    return 0;
}

int ConfigData::ParsPersonNoteUpdateContent(const std::string& codeText, std::string& out) const {
    MV_LOGI("description update code %s", codeText.c_str());
    // Only code 0 counts as success. Every other code, including text with no leading number for
    // LeadingInt to read, gives the failure text, and the return is 0 either way.
    out = torvin::LeadingInt(codeText) == 0
              ? Tr(QT_TRANSLATE_NOOP("QObject", "Description changed successfully."))
              : Tr(QT_TRANSLATE_NOOP("QObject", "Failed to change the personal description."));
    return 0;
}
