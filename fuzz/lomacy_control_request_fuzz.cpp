// lomacy.sock's requests: the checks of a request and the handlers of every
// method with whatever params, on a stand-in session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "LomacyFuzzSupport.h"
#include "xf_control.h"
#include "xf_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("lomacy-control-fuzz");
        return true;
    }();
    (void)prepared;
    // A request may change the level; every input starts silent again.
    lomacyfuzz::QuietLog();
    if (size > kControlRequestMax) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    xf_control_hooks hooks;
    hooks.startApp = [](const std::shared_ptr<rapp_start_req>& request) {
        fuzzsupport::Check(request != nullptr);
        return (request->ResId & 1) == 0;
    };
    hooks.logOff = [] {};
    hooks.isIdle = [size] { return (size & 1) != 0; };
    std::string reply;
    const int result = xf_control_process_msg(text, reply, hooks);
    // Only the idle query answers, and its answer is JSON.
    fuzzsupport::Check(reply.empty() || (result == 0 && fuzzsupport::ParsesAsObject(reply)));
    return 0;
}
