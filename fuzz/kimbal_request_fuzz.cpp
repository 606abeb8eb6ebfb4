// One request on kimbal.sock, as hastor or fennig would write it: checked and
// dispatched over a table of every method. A refused request calls no handler
// and leaves one error record; a handler runs at most once.
#include <cstdint>
#include <string>

#include "BarMethods.h"
#include "FuzzSupport.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    int errors = 0;
    garvo::RpcMethodTable table(kimbal::BarRpcLog([&errors](int level, const std::string&) {
        if (level <= 3) {
            ++errors;
        }
    }));
    int calls = 0;
    for (const char* method : {"deal_client_quit", "vdi_switch_rc", "usb_manage", "reboot",
                               "set_dpi", "vm_lock_screen", "usb_manage_used_res_info"}) {
        kimbal::AddBarHandler(table, method,
                              [&calls](const kimbal::MvJsonParamsObj& params, garvo::RpcAnswer&) {
                                  ++calls;
                                  return params.method.empty() ? -1 : 0;
                              });
    }
    std::string reply;
    int result = table.DispatchForResult(request, torvin::PeerCredentials(), reply);
    Check(calls <= 1);                                             // no handler runs twice
    Check(result == 0 ? errors == 0 && calls == 1 : errors >= 1);  // a refusal leaves its record
    Check(reply.empty());                                          // these handlers write no reply
    return 0;
}
