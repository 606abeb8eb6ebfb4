// hastor's resource list in its XML form, and the configuration document,
// over arbitrary texts; then every reader over what was taken.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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
// Quiet before it is made.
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

    // With false the text is read as the XML form; the result is not checked, only what the
    // readers find afterwards.
    parser.ParseRcList(text, false);
    Check(parser.GetRcCount() == static_cast<int>(parser.GetRcList().size()));
    for (const RcBrief& brief : parser.GetRcList()) {
        // Each listed id is looked up again in its text form.
        parser.GetRcById(std::to_string(brief.id));
    }
    for (const ShortcutRc& rc : parser.GetShortcutRcList()) {
        Check(rc.shellLogo.size() < 512);
    }
    std::string reply;
    // Id 1 and VDC id -1 are fixed, so this lookup runs even when no resource was read.
    parser.GetRcListString(1, reply, -1);
    parser.GetDefaultId();

    // The same text is read again as the configuration document, into the parser that still holds
    // the resource list.
    parser.ParseConfXml(text);
    char buffer[8192] = {0};
    // The buffer starts zeroed, so on success its last byte must still be zero: what was written
    // stays terminated within the 8192 bytes.
    if (parser.GetRandom(buffer, sizeof(buffer))) {
        Check(buffer[sizeof(buffer) - 1] == '\0');
    }
    parser.GetAllocateVip();
    parser.GetSpiceConf();
    return 0;
}
