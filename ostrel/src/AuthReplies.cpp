/*
 * Turns the VDC's XML replies into values. Read refuses an empty reply or one over 64 KiB and
 * parses the rest into a tree owned by the caller's local ECXmlReader. The nodes, and the strings
 * TextAt points to, therefore last only as long as that reader. Each parser looks up dotted node
 * paths and reads the status or result as a whole decimal number in int range. It writes its
 * output only on the path that succeeds and leaves it unchanged otherwise.
 */
#include "AuthReplies.h"

#include <climits>

#include "Torvin/CookieList.h"
#include "Torvin/ECXmlReader.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Util.h"

namespace authreplies {
namespace {

// The largest reply read as XML.
constexpr size_t kMaxReply = 64 * 1024;

const std::string* TextAt(ECXmlNode* root, const char* path) {
    ECXmlNode* node = ECXmlReader::FindECNodeByName(root, path);
    return node == nullptr ? nullptr : node->Text();
}

// An empty string counts as hexadecimal here; ParseAuthKeyResponse refuses empty data before it
// calls this.
bool IsHex(const std::string& text) {
    for (char c : text) {
        if (HexDigitValue(static_cast<unsigned char>(c)) < 0) {
            return false;
        }
    }
    return true;
}

ECXmlNode* Read(ECXmlReader& reader, const std::string& response, const char* what) {
    if (response.empty()) {
        MV_LOGE("response is empty");
        return nullptr;
    }
    if (response.size() > kMaxReply) {
        MV_LOGE("%s reply of %zu bytes refused", what, response.size());
        return nullptr;
    }
    // The 64 KiB bound keeps the size within the int that the reader takes.
    ECXmlNode* root = reader.InitXmlData(response.data(), static_cast<int>(response.size()));
    if (root == nullptr) {
        MV_LOGE("%s parse init xmldata failed.", what);
    }
    return root;
}

}  // namespace

bool ParseAuthKeyResponse(const std::string& response, std::string& key) {
    ECXmlReader reader;
    ECXmlNode* root = Read(reader, response, "authKey");
    if (root == nullptr) {
        return false;
    }
    const std::string* status = TextAt(root, "Auth.Status");
    if (status == nullptr) {
        MV_LOGE("Auth Status node is invalid");
        return false;
    }
    long long value = 0;
    if (!torvin::ParseWholeDecimal(*status, INT_MIN, INT_MAX, value)) {
        MV_LOGE("error statusStr can not transform to integer");
        return false;
    }
    if (value != 0) {
        MV_LOGE("request authKey error, status:%lld", value);
        return false;
    }
    const std::string* data = TextAt(root, "Auth.AuthKeyData");
    if (data == nullptr || data->empty()) {
        MV_LOGE("Auth AuthKeyData node is invalid");
        return false;
    }
    // The key is decrypted as hexadecimal text later: anything else is not a key.
    if (data->size() > kMaxAuthKey || data->size() % 2 != 0 || !IsHex(*data)) {
        MV_LOGE("Auth AuthKeyData is not a key of hexadecimal digits (%zu characters)",
                data->size());
        return false;
    }
    key = *data;
    MV_LOGI("request authkey success!");
    return true;
}

bool ParseAuthResponse(const std::string& response, std::string& note) {
    ECXmlReader reader;
    ECXmlNode* root = Read(reader, response, "auth response");
    if (root == nullptr) {
        return false;
    }
    const std::string* result = TextAt(root, "Auth.Result");
    if (result == nullptr) {
        MV_LOGE("Auth Result node is invalid.");
        return false;
    }
    long long value = 0;
    if (!torvin::ParseWholeDecimal(*result, INT_MIN, INT_MAX, value)) {
        MV_LOGE("statusStr failed to tansform to integer");
        return false;
    }
    // Only 1 means success. Any other integer, such as 0 or -3, takes the failure path, where note
    // is set only when Auth.Note exists, cut to its first 1024 bytes.
    if (value == 1) {
        MV_LOGI("key auth success");
        return true;
    }
    const std::string* text = TextAt(root, "Auth.Note");
    if (text == nullptr) {
        MV_LOGE("Auth Note is invalid.");
    } else {
        note = text->substr(0, kMaxNote);
    }
    MV_LOGE("Key Auth is %lld.", value);
    return false;
}

std::string SessionIdFromCookies(const std::vector<std::string>& cookieLines) {
    std::string found;
    // The return of FindCookie is not checked: found starts empty and is returned however the call
    // leaves it.
    torvin::FindCookie(cookieLines, "TWFID", torvin::CookieMatch::kLast, found);
    return found;
}

}  // namespace authreplies
