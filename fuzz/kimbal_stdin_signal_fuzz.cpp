// One line of the bar's standard input, as corvel would write it: classified,
// read as a restore request when it is one, else as a data signal. Whatever
// the line, a signal that reads fine names a known kind or none, and one that
// fails leaves its records.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "StdinSignals.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    int records = 0;
    kimbal::SignalLog log = [&records](bool, const std::string&) { ++records; };
    kimbal::StdinLine kind = kimbal::ClassifyStdinLine(line);
    if (kind == kimbal::StdinLine::kRecoverSnapshot) {
        std::string id;
        kimbal::ParseSnapshotRestore(line, &id, log);
    } else if (kind == kimbal::StdinLine::kDataSignal) {
        kimbal::DataSignal signal;
        if (kimbal::ParseDataSignal(line, &signal, log) != 0) {
            Check(records >= 2);
        } else {
            Check(records == 0);
        }
    }
    return 0;
}
