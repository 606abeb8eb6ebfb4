// The lists and files the bar reads from outside: hastor's resource list
// reply, the latency thresholds document and the USB device reports. Whatever
// the input, the resource view stays whole, every level keeps at least one
// millisecond and the device list holds each device once.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "NetQuality.h"
#include "ResourceList.h"
#include "StdinSignals.h"
#include "UsbDeviceList.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<kimbal::RcRecord> records;
    const int rc = kimbal::parseJsonDataForRcList(text, &records);
    Check(rc == 0 || rc == -8);
    const kimbal::RcLayout layout = kimbal::showResourceList(records, 1, "current", 3);
    Check(!layout.tiles.empty() && layout.tiles[0].linked);
    Check(layout.tiles.size() <= records.size() + 1);

    kimbal::NetLevelTable table;
    table.syncNetDetectText(text);
    for (int proto = 0; proto < kimbal::kLinkProtocols; ++proto) {
        for (int level = 0; level < kimbal::kNetLevels; ++level) {
            Check(table.row(proto, level).lower < table.row(proto, level).upper);
        }
    }

    kimbal::UsbDeviceList list;
    for (int round = 0; round < 2; ++round) {
        kimbal::DataSignal signal;
        const int parsed = kimbal::ParseDataSignal(text, &signal, nullptr);
        list.parseJsonDataForUsbDevice(&signal, parsed);
    }
    Check(list.devices().size() <= 1);
    kimbal::UsbListStatusText(list.devices());
    return 0;
}
