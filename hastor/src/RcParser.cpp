/*
 * Parses the resource list and the configuration document into RcParser's state and serves copies
 * of it. ParseRcList takes either XML (Resource.Rcs.Rc elements and Resource.Other) or UDM JSON
 * (rc_list of VDCs, each with rc_info). It builds fresh RcTables outside the lock and moves them
 * in whole, so readers see either the old list or the new one. ParseConfXml keeps the raw text and
 * fills otherConf_ and spiceConf_ from Conf.Other and Conf.SpiceConf. Every reader takes lock_ and
 * returns a copy, and format_str escapes single quotes for a shell word.
 */
#include "RcParser.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <utility>

#include "Torvin/ECXmlReader.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"
#include "rapidjson/document.h"

namespace {

// shellLogo of an XML resource, with its terminator.
constexpr int kShellLogoSize = 512;
// The size of the buffer GetRandom asks for at least.
constexpr uint32_t kMinRandomSize = 16;
// The attr bit stored as allowCreate, as the masked value itself: attr 1025 gives 1024, attr 1
// gives 0.
constexpr int kAllowCreateMask = 0x400;

const char kRemoteApp[] = "REMOTEAPP";
const char kWorkstation[] = "WORKSTATION";
const char kShareDesk[] = "SHAREDESK";

// A JSON member the list needs is missing or of the wrong type.
#define RC_JSON_REQUIRE(condition)                                                         \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            MV_LOGE("Assertion failed at %s:%d", ECLogHandler::GetFN(__FILE__), __LINE__); \
            return false;                                                                  \
        }                                                                                  \
    } while (0)

// A resource key fit for the log: a UDM key begins with the VDC's access key.
std::string LoggableKey(const std::string& key) {
    // Only an all-digit key is logged as it stands; any other character masks the whole key, and
    // an empty key is logged unmasked.
    for (char c : key) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return torvin::MaskSecret(key);
        }
    }
    return key;
}

std::string JsonText(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

// Gives nullptr when the member is absent, so the Has* helpers test presence and type in one step.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

bool HasString(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* member = Member(object, name);
    return member != nullptr && member->IsString();
}

bool HasInt(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* member = Member(object, name);
    return member != nullptr && member->IsInt();
}

bool HasInt64(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* member = Member(object, name);
    return member != nullptr && member->IsInt64();
}

void LogShortcut(const ShortcutRc& record) {
    MV_LOGI("[RcParse] name[ %s ], id[ %d ], rc_logo[ %s ], realName[ %s ], allow_create[ %d ]",
            record.name.c_str(), record.id, record.logo.c_str(), record.realName.c_str(),
            record.allowCreate);
}

}  // namespace

RcParser* RcParser::GetInstance() {
    static RcParser instance;
    return &instance;
}

// ---- resource list -----------------------------------------------------------

bool RcParser::ParseRcList(const std::string& text, bool json) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The raw text is kept even when it is empty or fails to parse.
        rcListText_ = text;
    }
    if (text.empty()) {
        MV_LOGE("RcParser init has no data.");
        return false;
    }
    // Parsed into locals without the lock and then moved in whole, so a failed parse leaves the
    // previous tables untouched.
    RcTables tables;
    RcAttrMap other;
    bool hasOther = false;
    bool parsed = json ? ParseRcJson(text, tables) : ParseRcXml(text, tables, other, hasOther);
    if (!parsed) {
        MV_LOGE("RcParser read RcList failed");
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    tables_ = std::move(tables);
    // A new list: every VDC in it counts as not yet signed on to.
    signedOnVdcs_.clear();
    // Only the XML form sets hasOther; a JSON list keeps the previous resourceOther_.
    if (hasOther) {
        resourceOther_ = std::move(other);
    }
    return true;
}

namespace {

// One Rc element: its attributes in the order the list is read by. A missing
// attribute ends the element where it is missing.
void ParseRcElement(const ECXmlNode* node, std::map<std::string, RcAttrMap>& resources,
                    std::vector<RcBrief>& rcList, std::vector<ShortcutRc>& shortcutRcs,
                    int& rcCount) {
    if (node->attrs == nullptr) {
        MV_LOGE("RcParser rc node is invalid.");
        return;
    }
    const RcAttrMap& attrs = *node->attrs;
    RcBrief brief;
    ShortcutRc record;
    // A missing attribute logs its name and ends the element; whatever was read before it stays
    // recorded.
    auto take = [&attrs](const char* name, std::string& value) {
        auto found = attrs.find(name);
        if (found == attrs.end()) {
            MV_LOGE("RcParser rc node not found %s.", name);
            return false;
        }
        value = found->second;
        return true;
    };
    std::string value;
    if (!take("id", value)) {
        return;
    }
    // The numeric id comes from LeadingInt of the id text, while the map key below stays the full
    // text.
    brief.id = record.id = torvin::LeadingInt(value);
    // The map gets the element before name and the rest are checked, so an element missing a later
    // attribute is in the map but not in rcList.
    resources.emplace(value, attrs);  // the first element of an id keeps the key
    if (!take("name", value)) {
        return;
    }
    brief.name = record.name = value;
    if (!take("rc_logo", value)) {
        return;
    }
    record.logo = value;
    char shellLogo[kShellLogoSize];
    // shellLogo receives the logo with its quotes escaped; a logo needing more than 511 characters
    // ends the element.
    if (!format_str(shellLogo, sizeof(shellLogo), value.c_str())) {
        MV_LOGE("format rc logo error: %s", value.c_str());
        return;
    }
    record.shellLogo = shellLogo;
    if (!take("rapps_path", value)) {
        return;
    }
    record.realName = GetFileName(value.c_str());
    if (!take("attr", value)) {
        return;
    }
    record.allowCreate = torvin::LeadingInt(value) & kAllowCreateMask;
    if (!take("svc", value)) {
        return;
    }
    brief.svc = value;
    // Only REMOTEAPP elements become shortcuts, but every complete element goes into rcList and
    // the count.
    if (brief.svc == kRemoteApp) {
        LogShortcut(record);
        shortcutRcs.push_back(record);
        TupalClient::SetSBCConfiguredPending();
    }
    rcList.push_back(brief);
    ++rcCount;
    MV_LOGI("[RcParse] count :%d,  id[ %d ], name[ %s ], type[ %s ]", rcCount, brief.id,
            brief.name.c_str(), brief.svc.c_str());
}

// Parses a whole XML text; the tree belongs to the reader.
ECXmlNode* LoadXml(ECXmlReader& reader, const std::string& text) {
    // InitXmlData takes an int length, so a text longer than INT_MAX is refused instead of being
    // cut.
    ECXmlNode* root = text.size() > static_cast<size_t>(INT_MAX)
                          ? nullptr
                          : reader.InitXmlData(text.data(), static_cast<int>(text.size()));
    if (root == nullptr) {
        MV_LOGE("RcParser init xmldata failed.");
    }
    return root;
}

}  // namespace

bool RcParser::ParseRcXml(const std::string& text, RcTables& tables, RcAttrMap& other,
                          bool& hasOther) {
    ECXmlReader reader;
    ECXmlNode* root = LoadXml(reader, text);
    if (root == nullptr) {
        return false;
    }
    const ECXmlNode* rcs = ECXmlReader::FindECNodeByName(root, "Resource.Rcs.Rc");
    if (rcs == nullptr) {
        MV_LOGE("RcParser ParseRcNode not found rc node.");
    } else if (const ECXmlNodeList* list = rcs->List()) {
        for (const ECXmlNode* element : *list) {
            ParseRcElement(element, tables.resources, tables.rcList, tables.shortcutRcs,
                           tables.rcCount);
        }
    } else {
        ParseRcElement(rcs, tables.resources, tables.rcList, tables.shortcutRcs, tables.rcCount);
    }

    const ECXmlNode* otherNode = ECXmlReader::FindECNodeByName(root, "Resource.Other");
    if (otherNode == nullptr) {
        MV_LOGE("RcParser ParseResourceOtherNode not found other node.");
    } else if (otherNode->attrs == nullptr) {
        MV_LOGE("RcParser Resource Other node is invalid.");
    } else {
        other = *otherNode->attrs;
        hasOther = true;
    }
    MV_LOGI("client get resource has finished!");
    return true;
}

namespace {

// One resource of a UDM VDC; false (logged) when a required member is missing.
bool ParseJsonRc(const rapidjson::Value& item, const VdcInfo& vdc,
                 std::map<std::string, RcAttrMap>& resources, std::vector<RcBrief>& rcList,
                 std::vector<ShortcutRc>& shortcutRcs, int& rcCount) {
    // A failed requirement returns before anything is added, so a bad item leaves nothing in the
    // tables.
    RC_JSON_REQUIRE(item.IsObject());
    RC_JSON_REQUIRE(HasInt(item, "rcid"));
    RC_JSON_REQUIRE(HasString(item, "name"));
    RC_JSON_REQUIRE(HasString(item, "rclogo"));
    RC_JSON_REQUIRE(HasString(item, "service"));

    RcBrief brief;
    brief.id = item["rcid"].GetInt();
    brief.name = JsonText(item["name"]);
    brief.svc = JsonText(item["service"]);
    brief.vdcId = vdc.vdcId;
    RcAttrMap attrs;
    // A resource that is not a remote application gets rapps_type 0; a remote application gets 1
    // when any rapps member is missing, otherwise the VDC's own values.
    if (brief.svc != kRemoteApp) {
        attrs["rapps_type"] = "0";
    } else {
        MV_LOGI("rc item is remote app ");
        ShortcutRc record;
        record.id = brief.id;
        record.name = brief.name;
        record.shellLogo = JsonText(item["rclogo"]);
        record.realName = brief.name;
        if (HasString(item, "rclogo_contents")) {
            record.logo = JsonText(item["rclogo_contents"]);
        }
        // All five members must be present with their types; if one is missing, the others are not
        // stored either.
        bool complete = HasInt64(item, "rappstype") && HasInt64(item, "rappsid") &&
                        HasInt64(item, "attr") && HasString(item, "rappsparam") &&
                        HasString(item, "rappspath");
        if (complete) {
            int64_t attr = item["attr"].GetInt64();
            record.allowCreate = static_cast<int>(attr & kAllowCreateMask);
            attrs["rapps_type"] = std::to_string(item["rappstype"].GetInt64());
            attrs["rapps_param"] = JsonText(item["rappsparam"]);
            attrs["rapps_path"] = JsonText(item["rappspath"]);
            attrs["rapps_id"] = std::to_string(item["rappsid"].GetInt64());
            attrs["attr"] = std::to_string(attr);
        } else {
            attrs["rapps_type"] = "1";
        }
        LogShortcut(record);
        shortcutRcs.push_back(record);
        TupalClient::SetSBCConfiguredPending();
    }
    MV_LOGI("[RcParse] name[%s], id[%d]", brief.name.c_str(), brief.id);
    rcList.push_back(brief);
    attrs["name"] = brief.name;
    attrs["svc"] = brief.svc;
    if (HasString(item, "apppath")) {
        attrs["app_path"] = JsonText(item["apppath"]);
    }
    // Keyed by the VDC's access key followed by the id: key "ab" and rcid 12 give "ab12", so equal
    // ids of different VDCs stay apart. emplace keeps the first item with a given key.
    resources.emplace(vdc.accessKey + std::to_string(brief.id), std::move(attrs));
    ++rcCount;
    return true;
}

// One VDC object with its resources; false (logged) when it is skipped.
bool ParseJsonVdc(const rapidjson::Value& object, std::map<std::string, RcAttrMap>& resources,
                  std::vector<RcBrief>& rcList, std::vector<ShortcutRc>& shortcutRcs,
                  std::map<int, VdcInfo>& vdcs, int& rcCount) {
    RC_JSON_REQUIRE(object.IsObject());
    RC_JSON_REQUIRE(HasInt(object, "vdcid"));
    // site_name only has to exist; its value is never read.
    RC_JSON_REQUIRE(object.HasMember("site_name"));
    RC_JSON_REQUIRE(HasString(object, "access_key"));
    RC_JSON_REQUIRE(HasString(object, "lan_addr"));
    RC_JSON_REQUIRE(HasString(object, "wan_addr"));
    VdcInfo vdc;
    vdc.vdcId = object["vdcid"].GetInt();
    vdc.accessKey = JsonText(object["access_key"]);
    vdc.lanAddr = JsonText(object["lan_addr"]);
    vdc.wanAddr = JsonText(object["wan_addr"]);
    // The VDC is recorded before rc_info is checked, so a VDC without an rc_info array is kept
    // with no resources.
    vdcs.emplace(vdc.vdcId, vdc);
    const rapidjson::Value* items = Member(object, "rc_info");
    RC_JSON_REQUIRE(items != nullptr && items->IsArray());
    for (const rapidjson::Value& item : items->GetArray()) {
        // A failing resource is skipped, and the rest of the VDC is still read.
        ParseJsonRc(item, vdc, resources, rcList, shortcutRcs, rcCount);
    }
    return true;
}

}  // namespace

bool RcParser::ParseRcJson(const std::string& text, RcTables& tables) {
    MV_LOGI("[UDM] parseRCJson");
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        MV_LOGE("json object parse error.");
        // A text that is not a JSON object still returns true with empty tables, which then
        // replace the old ones in ParseRcList.
        return true;
    }
    const rapidjson::Value* list = Member(document, "rc_list");
    if (list == nullptr || !list->IsArray()) {
        // Read as a list without VDCs, like a text that is no object.
        MV_LOGE("Assertion failed at %s:%d", ECLogHandler::GetFN(__FILE__), __LINE__);
        return true;
    }
    // A VDC that fails its checks is skipped; the other VDCs are still read.
    for (const rapidjson::Value& vdc : list->GetArray()) {
        ParseJsonVdc(vdc, tables.resources, tables.rcList, tables.shortcutRcs, tables.vdcs,
                     tables.rcCount);
    }
    return true;
}

// ---- configuration document ------------------------------------------------------

bool RcParser::MarkVdcSignedOn(int vdcId) {
    std::lock_guard<std::mutex> guard(lock_);
    // True only the first time a VDC is marked since the list was last parsed, because ParseRcList
    // clears the set.
    return signedOnVdcs_.insert(vdcId).second;
}

std::string RcParser::GetConfXmlText() const {
    std::lock_guard<std::mutex> guard(lock_);
    return confXmlText_;
}

bool RcParser::ParseConfXml(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stored before any check; an empty text is accepted without touching otherConf_ or
        // spiceConf_.
        confXmlText_ = text;
    }
    if (text.empty()) {
        MV_LOGE("XmlParser init has no data.");
        return true;
    }
    if (!ParseConfigXml(text)) {
        MV_LOGE("RcParser read ConfXml failed");
        return false;
    }
    return true;
}

bool RcParser::ParseConfigXml(const std::string& text) {
    ECXmlReader reader;
    ECXmlNode* root = LoadXml(reader, text);
    if (root == nullptr) {
        return false;
    }
    // The copy that hastor.sock serves to corvel and lomacy is handed over here.
    MV_LOGD("confXML:%s", torvin::RedactXmlAttributes(text).c_str());

    const ECXmlNode* other = ECXmlReader::FindECNodeByName(root, "Conf.Other");
    if (other == nullptr) {
        MV_LOGE("RcParser ParseOtherNode not found other node.");
    } else if (other->attrs == nullptr) {
        MV_LOGI("RcParser Other node is invalid.");
    } else {
        // Each map is replaced only when its node is found with attributes; a missing node keeps
        // the previous values.
        std::lock_guard<std::mutex> guard(lock_);
        otherConf_ = *other->attrs;
    }
    const ECXmlNode* spice = ECXmlReader::FindECNodeByName(root, "Conf.SpiceConf");
    if (spice == nullptr) {
        MV_LOGE("RcParser ParseSpiceConfNode not found  node.");
    } else if (spice->attrs == nullptr) {
        MV_LOGI("RcParser Other node is invalid.");
    } else {
        std::lock_guard<std::mutex> guard(lock_);
        spiceConf_ = *spice->attrs;
    }
    return true;
}

// ---- readers -------------------------------------------------------------------

RcAttrMap RcParser::GetRcById(const std::string& key) const {
    {
        // The copy is made under the lock, and the log line for a miss runs after the lock is
        // released.
        std::lock_guard<std::mutex> guard(lock_);
        auto found = tables_.resources.find(key);
        if (found != tables_.resources.end()) {
            return found->second;
        }
    }
    MV_LOGI("can't get resource by id[%s]", LoggableKey(key).c_str());
    return RcAttrMap();
}

std::string RcParser::GetDefaultId() const {
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = resourceOther_.find("defaultRcId");
        if (found != resourceOther_.end()) {
            return found->second;
        }
    }
    MV_LOGE("get default id fail, defaultRcId node no exists");
    return std::string();
}

RcAttrMap RcParser::GetOtherConf() const {
    std::lock_guard<std::mutex> guard(lock_);
    return otherConf_;
}

std::string RcParser::GetOtherConfValue(const std::string& key) const {
    if (key.empty()) {
        return std::string();
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto found = otherConf_.find(key);
    return found == otherConf_.end() ? std::string() : found->second;
}

RcAttrMap RcParser::GetSpiceConf() const {
    std::lock_guard<std::mutex> guard(lock_);
    return spiceConf_;
}

bool RcParser::GetRandom(char* buffer, uint32_t size) const {
    // A null buffer or one under 16 bytes is refused before sslctx is read.
    if (buffer == nullptr || size < kMinRandomSize) {
        return false;
    }
    std::string sslctx = GetOtherConfValue("sslctx");
    if (sslctx.empty()) {
        MV_LOGE("[RcParser] sslctx is empty.");
        return false;
    }
    // sslctx must be strictly shorter than the buffer: 15 bytes fit a 16-byte buffer, but 16 do
    // not.
    if (sslctx.size() >= size) {
        MV_LOGE("[RcParser] sslctx too long: %zu bytes for a buffer of %u", sslctx.size(), size);
        return false;
    }
    MV_LOGI("sslctx.c_str:%s, %lu", torvin::MaskSecret(sslctx).c_str(),
            static_cast<unsigned long>(sslctx.size()));
    std::memcpy(buffer, sslctx.data(), sslctx.size());
    return true;
}

std::string RcParser::GetAllocateVip() const {
    // Works on a copy, so the lock is not held during the lookup.
    RcAttrMap other = GetOtherConf();
    if (other.empty()) {
        MV_LOGE("[conf] Get other configure failed.");
        return std::string();
    }
    auto found = other.find("allocateVip");
    if (found == other.end()) {
        MV_LOGE("[conf] Get allocate ip failed.");
        return std::string();
    }
    return found->second;
}

std::optional<VdcInfo> RcParser::GetVdcByAccessKey(const std::string& accessKey) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Linear search by access key; the map iterates in vdcId order, so the lowest vdcId with that
    // key wins.
    for (const auto& entry : tables_.vdcs) {
        if (entry.second.accessKey == accessKey) {
            return entry.second;
        }
    }
    return std::nullopt;
}

int RcParser::GetRcCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.rcCount;
}

std::vector<RcBrief> RcParser::GetRcList() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.rcList;
}

std::vector<ShortcutRc> RcParser::GetShortcutRcList() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.shortcutRcs;
}

bool RcParser::GetRcListString(int requestId, std::string& out, int curVdcId) const {
    garvo::RpcAnswer answer(requestId);
    // out is written only on success.
    if (!AnswerRcList(answer, curVdcId)) {
        return false;
    }
    out = answer.Text();
    return true;
}

bool RcParser::AnswerRcList(garvo::RpcAnswer& answer, int curVdcId) const {
    std::vector<RcBrief> list = GetRcList();
    // An empty list is the only failure; a list whose entries are all filtered out answers an
    // empty array.
    if (list.empty()) {
        MV_LOGE("get resource list error");
        return false;
    }
    MvJsonRpc& builder = answer.OpenResult();
    builder.StartArray();
    for (const RcBrief& brief : list) {
        if (brief.svc == kRemoteApp) {
            MV_LOGI("filter remote app id is %d, name is %s", brief.id, brief.name.c_str());
            continue;
        }
        if (brief.svc == kWorkstation) {
            MV_LOGI("filter workstation id is %d, name is %s", brief.id, brief.name.c_str());
            continue;
        }
        if (brief.svc == kShareDesk) {
            MV_LOGI("filter share desk id is %d, name is %s", brief.id, brief.name.c_str());
            continue;
        }
        // A curVdcId of -1 means no VDC filter; any other value lists only that VDC's resources.
        if (curVdcId != -1 && brief.vdcId != curVdcId) {
            MV_LOGI("[UDM] filter other vdc res, cur vdc[%d], res vdc[%d], res id[%d]", curVdcId,
                    brief.vdcId, brief.id);
            continue;
        }
        builder.StartObject();
        builder.Add("id", static_cast<int32_t>(brief.id));
        builder.Add("name", brief.name);
        builder.EndObject();
    }
    builder.EndArray();
    MV_LOGI("resource list string :[ %s ]", answer.Text().c_str());
    return true;
}

// ---- shell words -------------------------------------------------------------------

bool format_str(char* out, int size, const char* in) {
    // size counts the terminator, so below 1 nothing can be written.
    if (out == nullptr || in == nullptr || size < 1) {
        return false;
    }
    // An empty input becomes the two-character word '' so that the shell still sees an argument;
    // this needs size 3.
    if (*in == '\0') {
        if (size < 3) {
            out[0] = '\0';
            return false;
        }
        std::memcpy(out, "''", 3);
        return true;
    }
    int count = 0;
    for (const char* c = in; *c != '\0'; ++c) {
        // Each quote becomes '\'', which closes the quoted text, adds an escaped quote and reopens
        // it: a'b becomes a'\''b.
        if (*c == '\'') {
            // Four bytes at count..count+3 plus the terminator must fit. With size 8 and count 3,
            // 6 >= 7 is false, so bytes 3..6 are written and byte 7 stays free for the terminator.
            if (count + 3 >= size - 1) {
                out[0] = '\0';
                return false;
            }
            std::memcpy(out + count, "'\\''", 4);
            count += 4;
        } else {
            // On failure out is left as an empty string rather than a word cut short.
            if (count >= size - 1) {
                out[0] = '\0';
                return false;
            }
            out[count++] = *c;
        }
    }
    out[count] = '\0';
    return true;
}
