// The three replies lomacy reads from hastor before it connects: the
// configuration document (XML), the VDC address and the resource data (JSON).
// The first byte picks the reader; the rest is the reply. Every text field of
// the context stays terminated whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "LomacyFuzzSupport.h"
#include "xf_client.h"
#include "xf_controller.h"
#include "xf_startup.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        abort();
    }
}

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
    Check(memchr(field, '\0', N) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("lomacy-startup-fuzz");
        lomacyfuzz::QuietLog();
        return true;
    }();
    (void)prepared;
    if (size == 0) {
        return 0;
    }
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto* xfc = static_cast<xf_context*>(calloc(1, sizeof(xf_context)));
    switch (data[0] % 3) {
        case 0:
            if (xf_read_conf_document(xfc, reply)) {
                Check(xfc->VirtualPrinter <= 1);
            }
            break;
        case 1:
            xf_read_vdcinfo(xfc, reply);
            Check(strlen(xfc->szVdcHost) <= 15);
            break;
        default:
            if (auto request = xf_read_rapp_info(xfc, reply)) {
                Check(xfc->Ngs2port != 0 || reply.find("Ngs2port") != std::string::npos);
            }
            break;
    }
    CheckTerminated(xfc->Twfid);
    CheckTerminated(xfc->ServerIp);
    CheckTerminated(xfc->User);
    CheckTerminated(xfc->Pwd);
    CheckTerminated(xfc->szVdiUser);
    CheckTerminated(xfc->sslctx);
    CheckTerminated(xfc->szVdcHost);
    free(xfc->appPolcies);
    free(xfc);
    return 0;
}
