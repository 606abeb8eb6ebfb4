// The remote-application information reply of the VDC's SSL VPN service, as
// received (masked, any length): decoded, turned into lomacy's JSON text and
// into its log form. Every field must stay within what arrived and within its
// own field, and both texts must be JSON that parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RemoteAppProtocol.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    WINSBC_REMOTEAPP_INFO info;
    RAPP_ParseReply(data, size, &info);
    if (info.User.size() > 363 || info.Pwd.size() > 97 || info.AppPath.size() > 260 ||
        info.AppParam.size() > 720 || info.AppDirectory.size() > 260 ||
        (info.HasNgs2port && size < RAPP_REPLY_LEN)) {
        abort();
    }
    const std::string json = RAPP_BuildInfoJson(info, "0123456789abcdef");
    if (!fuzzsupport::ParsesAsObject(json) ||
        !fuzzsupport::ParsesAsObject(RAPP_InfoJsonForLog(json))) {
        abort();
    }
    return 0;
}
