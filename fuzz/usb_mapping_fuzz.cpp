// The USB daemon's mapping text as fennig's model takes it, and hastor's
// used-resources answer: whatever arrives is bounded and refused or kept
// element by element.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "UsbMapping.h"
#include "garvo/JsonRpcRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("usb-mapping-fuzz");
        return true;
    }();
    (void)prepared;
    std::string text(reinterpret_cast<const char*>(data), size);
    static fennig::UsbMappingModel model;
    model.Update(text);
    for (const fennig::USBDeviceData& device : model.devices()) {
        if (device.name.size() > fennig::kMaxNameBytes || device.allowedSessions.empty() ||
            device.allowedSessions.back() != fennig::kLocalPc) {
            __builtin_trap();
        }
    }
    rapidjson::Document params;
    if (ParseJsonObject(text, params)) {
        pellow::CheckUSBManagementConflict(params, nullptr);
    }
    return 0;
}
