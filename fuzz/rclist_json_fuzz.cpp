// hastor's resource list in its UDM JSON form over arbitrary texts; then every
// reader over what was taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RcParser.h"
#include "Torvin/LogFile.h"

namespace {

void Quiet(int, const char*) {}

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// One parser is made on the first call and kept for every later input; the log callback goes to
// Quiet before it is made, so its lines are dropped.
RcParser& Parser() {
    static RcParser* parser = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        return new RcParser();
    }();
    return *parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RcParser& parser = Parser();

    // With true the text is read as the JSON form, and that read must succeed exactly when the
    // text is not empty.
    Check(parser.ParseRcList(text, true) == !text.empty());
    Check(parser.GetRcCount() == static_cast<int>(parser.GetRcList().size()));
    const std::vector<RcBrief> list = parser.GetRcList();
    // Only the first four resources are asked for their list string, each by its own id and VDC
    // id.
    for (size_t i = 0; i < list.size() && i < 4; ++i) {
        const RcBrief& brief = list[i];
        std::string reply;
        Check(parser.GetRcListString(brief.id, reply, brief.vdcId));
        Check(reply.find("\"result\":[") != std::string::npos);
    }
    for (const ShortcutRc& rc : parser.GetShortcutRcList()) {
        // A shortcut's creation flags may hold no bit but 0x400.
        Check((rc.allowCreate & ~0x400) == 0);
    }
    // The access key is the input's first 16 bytes, or all of it when shorter.
    parser.GetVdcByAccessKey(text.substr(0, 16));
    return 0;
}
