// Feeds arbitrary text to the device policy reader: it never throws, and what
// it gives is an object that is empty or holds both lists.
#include <log4cplus/loglevel.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "PellowLog.h"
#include "Policies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        pellow::log_logger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document policies;
    pellow::parse_policies(text.c_str(), policies);
    if (!policies.IsObject() ||
        (policies.MemberCount() != 0 &&
         (!policies.HasMember("white_list") || !policies.HasMember("black_list")))) {
        abort();
    }
    return 0;
}
