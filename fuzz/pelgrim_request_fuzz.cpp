// One notice on pelgrim.sock, as wardeck, ostrel or the package installation
// would write it: checked over the whole method table. A refused message
// reaches no window; an accepted one reaches it at most once, with a method
// of the table. pelgrim never answers.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "UpdaterSocket.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    const std::string text(reinterpret_cast<const char*>(data), size);
    int notices = 0;
    std::string method;
    pelgrim::UpdaterSocket socket([&](const pelgrim::Notice& notice) {
        ++notices;
        method = notice.method;
    });
    std::string reply;
    int result = socket.ProcessMessage(text, reply);
    Check(reply.empty());
    Check(notices <= 1);
    Check(result == 0 || notices == 0);
    if (notices == 1) {
        bool known = false;
        for (const char* name : pelgrim::UpdaterSocket::kMethods) {
            known = known || method == name;
        }
        Check(known);
    }
    return 0;
}
