/*
 * Splits a query string into key=value pairs separated by "&", URL-decodes each value and routes
 * it by key into the request's fields. Unknown keys are logged with secrets masked.
 */
#include "Torvin/Params.h"

#include <cctype>

#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"

int Params::ParseQuery(std::string& query) {
    MV_LOGD("%s[Enter]", "[Params]");
    size_t pos = 0;
    // Repeated keys overwrite op, token, type and callback, while each key beginning with "arg"
    // appends: "arg1=a&arg1=b" gives args ["a", "b"].
    while (pos < query.size()) {
        size_t eq = query.find('=', pos);
        if (eq == std::string::npos) {
            // When no "=" follows pos, parsing stops and the pairs already read are kept.
            break;
        }
        std::string key = query.substr(pos, eq - pos);
        size_t amp = query.find('&', eq + 1);
        size_t valueEnd = amp == std::string::npos ? query.size() : amp;
        std::string value;
        if (!DecodeURLComponent(query.substr(eq + 1, valueEnd - eq - 1), value)) {
            // A value that does not decode is never guessed at.
            MV_LOGE("[Params] malformed value of (%s) refused", key.c_str());
            return -1;
        }

        if (key == "op") {
            // "op=%20list%20" decodes to " list " and is stored as "list".
            op = ECStringUtil::Trim(value);
        } else if (key == "token") {
            for (char& c : value) {
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            token = value;
        } else if (key.compare(0, 3, "arg") == 0) {
            args.push_back(value);
        } else if (key == "type") {
            type = value;
        } else if (key == "callback") {
            callback = value;
        } else {
            // An unknown key may still carry a secret: mask such values.
            std::string shown = torvin::RedactQuery(key + "=" + value).substr(key.size() + 1);
            MV_LOGD("[Params] parse param : (%s)=(%s)", key.c_str(), shown.c_str());
        }

        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    // An op made only of blanks trims to empty and fails like a missing op.
    return op.empty() ? -1 : 0;
}

bool Params::ReqClientType() {
    return type == "EC";
}
