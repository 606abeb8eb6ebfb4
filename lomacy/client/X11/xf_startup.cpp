/*
 * Fetches the client's startup data over a local socket and fills the client context from it. The
 * data comes in three replies: a configuration XML (RemoteApp, Other and TcConf sections), a JSON
 * with the desktop-controller address, and a JSON with the server login and the application to
 * start. The last one becomes a start request handed to the controller manager. Each get_* routine
 * sends one Fetch and passes the reply to a matching xf_read_* routine, which works on the text
 * alone. Parsing stops at the first missing field and returns false, and fields read before the
 * failure keep their values. The file also reads the OS identifier from os-release and lists
 * mounted hot-plug disks from lsblk.
 */
#include "xf_startup.h"

#include "rapidjson/document.h"

#include <freerdp/client/cmdline.h>
#include <winpr/wlog.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "Torvin/CommandRunner.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "garvo/MvJsonRpc.h"
#include "tinyxml/load_xml.h"
#include "xf_client.h"
#include "xf_controller.h"
#include "xf_requests.h"

#define TAG "com.freerdp.client.client.message"

namespace {

// One fetch: a request named after its method, with one string member of
// the same name and value; the reply text, empty when none came.
std::string Fetch(const char* method) {
    // The request has id 0, and its parameters are one member named and valued after the method.
    const std::string request =
        JsonRpcRequestText(method, 0, [method](MvJsonRpc& params) { params.Add(method, method); });
    std::string reply;
    // Any non-zero result becomes an empty string, so callers see a failed send and an empty reply
    // alike.
    if (send_unixsocket_message(request, xf_hastor_socket_path(), &reply) != 0) {
        return std::string();
    }
    return reply;
}

// A text that carries secrets is not logged even masked: a broken one could
// hide them from the mask.
bool ParseJson(const std::string& text, rapidjson::Document& document, bool logText) {
    // The top level must be an object; an array or scalar reply fails here too.
    document.Parse(text.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        WLog_ERR(TAG, "json parse error: (%d), error offset %lu, local_msg:%s",
                 static_cast<int>(document.GetParseError()),
                 static_cast<unsigned long>(document.GetErrorOffset()),
                 logText ? torvin::RedactJson(text).c_str() : "(not logged)");
        return false;
    }
    return true;
}

// Copies at most max characters; the field is terminated.
template <size_t N>
void CopyCut(char (&field)[N], const char* text, size_t max) {
    static_assert(N > 0, "field");
    // Zeroing the field first and copying at most N - 1 characters keeps the last byte a
    // terminator. With N 32 and max 31, up to 31 characters are kept, fewer if the text ends
    // sooner.
    memset(field, 0, N);
    strncpy(field, text, std::min(max, N - 1));
}

bool ReadUnsigned(TiXmlElement* element, const char* name, UINT32* out) {
    // *out is written only when the attribute was read.
    unsigned value = 0;
    if (!ReadNodeDwordAttr(element, name, value)) {
        return false;
    }
    *out = value;
    return true;
}

bool ReadRemoteApp(xf_context* xfc, TiXmlElement* element) {
    // All six outputs are zeroed first, so attributes after a failed one stay 0.
    xfc->MapDisk = xfc->ImeMode = xfc->VirtualPrinter = xfc->MapClipboard = 0;
    xfc->account_policy = xfc->session_keeptime = 0;
    UINT32 printer = 0;
    struct Attribute {
        const char* name;
        UINT32* into;
    } const attributes[] = {
        {"MapDisk", &xfc->MapDisk},
        {"ImeMode", &xfc->ImeMode},
        {"VirtualPrinter", &printer},
        {"MapClipboard", &xfc->MapClipboard},
        {"account_policy", &xfc->account_policy},
        {"session_keeptime", &xfc->session_keeptime},
    };
    bool ok = true;
    for (const Attribute& a : attributes) {
        // The loop stops at the first attribute that cannot be read, while the values are still
        // logged after it.
        if (!ReadUnsigned(element, a.name, a.into)) {
            WLog_ERR(TAG, "ReadNodeAttrConfig  %s fail", a.name);
            ok = false;
            break;
        }
        if (a.into == &printer) {
            // VirtualPrinter becomes 1 only for the value 1; every other value becomes 0.
            xfc->VirtualPrinter = printer == 1 ? 1 : 0;
        }
    }
    WLog_INFO(TAG, "VirtualPrinter=%d", static_cast<int>(xfc->VirtualPrinter));
    WLog_INFO(TAG, "ImeMode=%d", static_cast<int>(xfc->ImeMode));
    WLog_INFO(TAG, "ClipboardMap=%d", static_cast<int>(xfc->MapClipboard));
    WLog_INFO(TAG, "DiskMap=%d", static_cast<int>(xfc->MapDisk));
    WLog_INFO(TAG, "AccountPolicy=%d", static_cast<int>(xfc->account_policy));
    WLog_INFO(TAG, "SessionKeepTime=%d", static_cast<int>(xfc->session_keeptime));
    if (!ok) {
        WLog_ERR(TAG, "parse_remote_app_config failed");
    }
    return ok;
}

bool ReadOther(xf_context* xfc, TiXmlElement* element) {
    char* value = nullptr;
    unsigned length = 0;
    if (!ReadNodeAttrConfig(element, "login_name", &value, &length)) {
        WLog_ERR(TAG, "ReadNodeAttrConfig  login_name fail");
        return false;
    }
    // A login name over 100 characters is skipped, and szVdiUser keeps whatever it held. The
    // reported length also bounds the copy.
    if (length <= 100) {
        CopyCut(xfc->szVdiUser, value, length);
    }
    bool ok = ReadNodeAttrConfig(element, "sslctx", &value, &length);
    // A missing sslctx still logs the user name and makes the section fail.
    if (!ok) {
        WLog_ERR(TAG, "ReadNodeAttrConfig  sslctx fail");
    } else if (length <= 256) {
        CopyCut(xfc->sslctx, value, length);
    }
    WLog_INFO(TAG, "szVdiUser:%s", xfc->szVdiUser);
    if (!ok) {
        WLog_ERR(TAG, "parse_other_config failed");
    }
    return ok;
}

bool ReadTcConf(xf_context* xfc, TiXmlElement* element) {
    char* value = nullptr;
    unsigned length = 0;
    bool ok = true;
    // IP text longer than 16 characters is skipped. After the first failure the later attributes
    // are not read, since each read is guarded by ok.
    if (!ReadNodeAttrConfig(element, "vdc_lan_ip", &value, &length)) {
        WLog_ERR(TAG, "ReadNodeAttrConfig  vdc_lan_ip fail");
        ok = false;
    } else if (length <= 16) {
        CopyCut(xfc->szVdcHost, value, length);
    }
    if (ok && !ReadUnsigned(element, "vdc_lan_port", &xfc->nVdcPort)) {
        WLog_ERR(TAG, "ReadNodeAttrConfig  vdc_lan_port fail");
        ok = false;
    }
    if (ok && !ReadUnsigned(element, "vdc_force_link", &xfc->nLinkMode)) {
        WLog_ERR(TAG, "ReadNodeAttrConfig  vdc_force_link fail");
        ok = false;
    }
    WLog_INFO(TAG, "szVdcHost:%s", xfc->szVdcHost);
    WLog_INFO(TAG, "nVdcPort:%u", xfc->nVdcPort);
    WLog_INFO(TAG, "nLinkMode:%u", xfc->nLinkMode);
    if (!ok) {
        WLog_ERR(TAG, "parse_tc_config failed");
    }
    return ok;
}

bool ParseConfDocument(xf_context* xfc, TiXmlDocument* document) {
    // The sections are read in a fixed order, and one element pointer is reused for each; the
    // first missing or failing section ends the parse.
    TiXmlElement* root = GetRootNode(document);
    if (root == nullptr) {
        WLog_ERR(TAG, "get user root node <conf> fail");
        return false;
    }
    TiXmlElement* element = nullptr;
    if (!GetChildNodeByName(root, &element, "RemoteApp")) {
        WLog_ERR(TAG, "<RemoteApp> node not found");
        return false;
    }
    if (!ReadRemoteApp(xfc, element)) {
        return false;
    }
    if (!GetChildNodeByName(root, &element, "Other")) {
        WLog_ERR(TAG, "<Other> node not found");
        return false;
    }
    if (!ReadOther(xfc, element)) {
        return false;
    }
    if (!GetChildNodeByName(root, &element, "TcConf")) {
        WLog_ERR(TAG, "<TcConf> node not found");
        return false;
    }
    return ReadTcConf(xfc, element);
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return it != object.MemberEnd() ? &it->value : nullptr;
}

bool GetInt(const rapidjson::Value& object, const char* name, int64_t* out) {
    const rapidjson::Value* v = Member(object, name);
    // Only numbers representable as int64 pass; a number given as a string or with a fraction
    // fails, and *out is left as it was.
    if (v == nullptr || !v->IsInt64()) {
        return false;
    }
    *out = v->GetInt64();
    return true;
}

bool GetString(const rapidjson::Value& object, const char* name, std::string* out) {
    const rapidjson::Value* v = Member(object, name);
    if (v == nullptr || !v->IsString()) {
        return false;
    }
    *out = std::string(v->GetString(), v->GetStringLength());
    return true;
}

bool ParseServerInfo(xf_context* xfc, const rapidjson::Value& object) {
    // Every server field is cleared before the chain of reads. Each read runs only if the one
    // before succeeded, and missing names the first absent key. The numbers are narrowed by cast:
    // SvpnId and Port to 32 bits, Ngs2port to 16.
    xfc->SvpnId = 0;
    memset(xfc->Twfid, 0, sizeof xfc->Twfid);
    xfc->Port = 0;
    memset(xfc->ServerIp, 0, sizeof xfc->ServerIp);
    memset(xfc->User, 0, sizeof xfc->User);
    memset(xfc->Pwd, 0, sizeof xfc->Pwd);
    xfc->Ngs2port = 0;
    int64_t number = 0;
    std::string text;
    bool ok = true;
    const char* missing = nullptr;
    if (!GetInt(object, "SvpnId", &number)) {
        missing = "SvpnId";
    } else {
        xfc->SvpnId = static_cast<UINT32>(number);
        if (!GetString(object, "Twfid", &text)) {
            missing = "Twfid";
        } else {
            CopyCut(xfc->Twfid, text.c_str(), 31);
            if (!GetString(object, "ServerIp", &text)) {
                missing = "ServerIp";
            } else {
                CopyCut(xfc->ServerIp, text.c_str(), 265);
                if (!GetString(object, "User", &text)) {
                    missing = "User";
                } else {
                    CopyCut(xfc->User, text.c_str(), 265);
                    if (!GetString(object, "Pwd", &text)) {
                        missing = "Pwd";
                    } else {
                        CopyCut(xfc->Pwd, text.c_str(), 99);
                        if (!GetInt(object, "Port", &number)) {
                            missing = "Port";
                        } else {
                            xfc->Port = static_cast<UINT32>(number);
                        }
                    }
                }
            }
        }
    }
    // The password's copy in this frame is no longer needed.
    std::fill(text.begin(), text.end(), '\0');
    // text has already been zeroed on every path, the failing ones included.
    if (missing != nullptr) {
        WLog_ERR(TAG, "the key %s is not exist", missing);
        WLog_INFO(TAG, "parse_rapp_serv_json failed!");
        WLog_ERR(TAG, "parse_serv_info_json failed");
        ok = false;
        return ok;
    }
    // Ngs2port is optional: without it, 9999 is stored and the parse still succeeds.
    if (GetInt(object, "Ngs2port", &number)) {
        xfc->Ngs2port = static_cast<UINT16>(number);
    } else {
        xfc->Ngs2port = 9999;
        WLog_ERR(TAG, "the key Ngs2port is not exist");
    }
    WLog_INFO(TAG, "nSvpnId:0x%x", xfc->SvpnId);
    // Only Twfid's length goes to the log.
    WLog_INFO(TAG, "szTwfId:(%zu characters, not logged)", strlen(xfc->Twfid));
    WLog_INFO(TAG, "szServer:%s", xfc->ServerIp);
    WLog_INFO(TAG, "nPort:%u", xfc->Port);
    return ok;
}

}  // namespace

bool get_conf_from_client(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    const std::string reply = Fetch("lomacy_get_conf");
    // An empty reply, whether from a failed send or from the client, ends the startup read.
    if (reply.empty()) {
        WLog_ERR(TAG, "return_msg is confXml and Non-secure, exit !");
        return false;
    }
    return xf_read_conf_document(xfc, reply);
}

bool xf_read_conf_document(xf_context* xfc, const std::string& reply) {
    // The whole reply text is kept in appPolcies, replacing any earlier copy, before parsing. It
    // stays stored even when the XML fails. calloc's extra zero byte terminates it.
    free(xfc->appPolcies);
    xfc->appPolcies = static_cast<char*>(calloc(reply.size() + 1, 1));
    if (xfc->appPolcies == nullptr) {
        WLog_ERR(TAG, "xfc->appPolcies malloc failed");
        return false;
    }
    memcpy(xfc->appPolcies, reply.data(), reply.size());
    TiXmlDocument* document = LoadXMLFromMem(reply.data(), static_cast<long>(reply.size()));
    if (document == nullptr) {
        WLog_ERR(TAG, "LoadXmlUserFile fail");
        return false;
    }
    const bool ok = ParseConfDocument(xfc, document);
    // The document is closed whether the parse succeeded or not.
    CloseXMLMem(document);
    return ok;
}

bool get_vdcinfo_from_client(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    WLog_INFO(TAG, "get_vdcinfo_from_client begin");
    const std::string reply = Fetch("lomacy_get_vdcinfo");
    if (reply.empty()) {
        WLog_ERR(TAG, "get_vdcinfo_from_client: no reply");
        return false;
    }
    return xf_read_vdcinfo(xfc, reply);
}

bool xf_read_vdcinfo(xf_context* xfc, const std::string& reply) {
    // This reply is logged masked; it does not carry the password.
    WLog_INFO(TAG, "get_vdcinfo_from_client strconf:%s", torvin::RedactJson(reply).c_str());
    rapidjson::Document document;
    if (!ParseJson(reply, document, true)) {
        return false;
    }
    std::string ip;
    std::string port;
    if (!GetString(document, "vdc_ip", &ip)) {
        WLog_ERR(TAG, "the key vdc_ip is not exist");
        return false;
    }
    if (!GetString(document, "vdc_port", &port)) {
        WLog_ERR(TAG, "the key vdc_port is not exist");
        return false;
    }
    CopyCut(xfc->szVdcHost, ip.c_str(), 15);
    // vdc_port arrives as a string and is read in base 10; text that is not a number gives 0. The
    // host is cut at 15 characters.
    xfc->nVdcPort = static_cast<UINT32>(strtol(port.c_str(), nullptr, 10));
    WLog_INFO(TAG, "get_vdcinfo_from_client vdc_ip:%s vdc_port:%s", ip.c_str(), port.c_str());
    WLog_INFO(TAG, "szVdcHost:%s", xfc->szVdcHost);
    WLog_INFO(TAG, "nVdcPort:%u", xfc->nVdcPort);
    return true;
}

bool parse_res_info_from_json(rapp_start_req& request, const rapidjson::Value& object) {
    int64_t resId = 0;
    // ResId and the four strings are all required, in this order; a missing one returns false with
    // the earlier members already set.
    if (!GetInt(object, "ResId", &resId)) {
        WLog_ERR(TAG, "the key ResId is not exist");
        return false;
    }
    request.ResId = static_cast<INT32>(resId);
    struct Text {
        const char* name;
        std::string* into;
    } const texts[] = {{"AppPath", &request.AppPath},
                       {"AppParam", &request.AppParam},
                       {"AppDirectory", &request.AppDirectory},
                       {"ResName", &request.ResName}};
    for (const Text& t : texts) {
        if (!GetString(object, t.name, t.into)) {
            WLog_ERR(TAG, "the key %s is not exist", t.name);
            return false;
        }
    }
    WLog_INFO(TAG, "nAppResId: %d", request.ResId);
    WLog_INFO(TAG, "szAppPath: %s", request.AppPath.c_str());
    WLog_INFO(TAG, "szAppParam: %s", request.AppParam.c_str());
    WLog_INFO(TAG, "szAppDirectory: %s", request.AppDirectory.c_str());
    WLog_INFO(TAG, "szResName: %s", request.ResName.c_str());
    return true;
}

bool get_rapp_info(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    WLog_INFO(TAG, "enter get_rapp_info");
    std::string reply = Fetch("lomacy_get_rcinfo");
    if (reply.empty()) {
        WLog_ERR(TAG, "get_rapp_info: no reply");
        return false;
    }
    std::shared_ptr<rapp_start_req> request = xf_read_rapp_info(xfc, reply);
    // The reply is zeroed after parsing, whatever the outcome.
    std::fill(reply.begin(), reply.end(), '\0');  // it carries the password
    if (!request) {
        return false;
    }
    if (!xf_controller_mgr_start_rapp(request)) {
        WLog_ERR(TAG, "xf_controller_mgr_start_rapp failed");
        return false;
    }
    return true;
}

std::shared_ptr<rapp_start_req> xf_read_rapp_info(xf_context* xfc, const std::string& reply) {
    rapidjson::Document document;
    if (!ParseJson(reply, document, false)) {
        WLog_ERR(TAG, "parse_serv_info_json failed");
        return nullptr;
    }
    // The server fields are written into xfc before the resource fields are read. A failure in the
    // resource part therefore leaves xfc's server fields set.
    if (!ParseServerInfo(xfc, document)) {
        return nullptr;
    }
    auto request = std::make_shared<rapp_start_req>();
    if (!parse_res_info_from_json(*request, document)) {
        WLog_ERR(TAG, "parse_rapp_res_json failed");
        return nullptr;
    }
    return request;
}

int get_os_type() {
    torvin::CommandResult result = torvin::Runner().Run(
        {"grep", "-m", "1", "-oP", "(?<=^ID=).*", torvin::paths::System("/etc/os-release")}, true);
    const std::string id = result.output.substr(0, 255);
    // The test is a substring match, so a quoted ID still matches: deepin or uos gives 1, kylin 2,
    // anything else 0.
    if (id.find("deepin") != std::string::npos || id.find("uos") != std::string::npos) {
        return 1;
    }
    if (id.find("kylin") != std::string::npos) {
        return 2;
    }
    return 0;
}

std::string xf_hotplug_mount_paths(const std::string& lsblkOutput) {
    std::istringstream lines(lsblkOutput);
    std::string line;
    std::string paths;
    while (std::getline(lines, line)) {
        // "HOTPLUG MOUNTPOINT": a 1 in the first column and a mount point.
        size_t first = line.find_first_not_of(' ');
        // Example: "   1 /media/usb" gives "/media/usb\n". A "0 /boot" line, a lone "1" and the
        // header line are all skipped, as is any mount point that does not start with '/'.
        if (first == std::string::npos || line.compare(first, 2, "1 ") != 0) {
            continue;
        }
        size_t mount = line.find_first_not_of(' ', first + 1);
        if (mount == std::string::npos || line[mount] != '/') {
            continue;
        }
        paths += line.substr(mount) + "\n";
    }
    return paths;
}

void get_udisk_mount_paths(char* paths, int size) {
    if (paths == nullptr || size < 1) {
        WLog_ERR(TAG, "invalid parameter!");
        return;
    }
    // lsblk's listing is read here rather than through a shell pipeline.
    torvin::CommandResult result =
        torvin::Runner().Run({"lsblk", "-o", "HOTPLUG,MOUNTPOINT"}, true);
    if (!result.started) {
        WLog_ERR(TAG, "popen fail, errno=%d, strerror=%s", errno, strerror(errno));
        return;
    }
    std::istringstream lines(xf_hotplug_mount_paths(result.output));
    std::string line;
    // Paths are appended to what the buffer already holds, so it must be terminated on entry.
    size_t total = strlen(paths);
    while (std::getline(lines, line)) {
        line = line.substr(0, 8191);
        // A path is added only if it, its ';' and the terminator all fit. With size 20 and an
        // empty buffer, an 18-character path fits: it fills 19 bytes and the terminator takes the
        // last. Longer paths stop the loop.
        if (line.size() + total + 1 >= static_cast<size_t>(size)) {
            WLog_ERR(TAG, "Mount paths total length is too long!");
            break;
        }
        memcpy(paths + total, line.data(), line.size());
        total += line.size();
        paths[total++] = ';';
    }
    // The terminator is written even when no path was added.
    paths[total] = '\0';
    WLog_DBG(TAG, "path: %s", paths);
}
