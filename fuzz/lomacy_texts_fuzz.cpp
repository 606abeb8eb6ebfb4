// The texts a remote-application start reads: the MapDisk value of the
// configuration document (GetDiskMapStatus) and the VDC's remote-application
// information record, whose AppParam is replaced (ReplaceAppParam). The
// first byte picks the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "LomacySessions.h"
#include "rapidjson/document.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        abort();
    }
}

const std::string kAppParam = "\"\\\\tsclient\\home\\\\a \"b\".txt\"";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("lomacy-texts-fuzz");
        return true;
    }();
    (void)prepared;
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        int flag = -12345;
        int result = GetDiskMapStatus(text, &flag);
        Check(result == 0 || (result == -1 && flag == -12345));
        return 0;
    }
    std::string out = "unchanged";
    if (!ReplaceAppParam(text, kAppParam, out)) {
        Check(out == "unchanged");
        return 0;
    }
    // What lomacy gets is one JSON object carrying the new parameters.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(out.c_str(), out.size());
    Check(!doc.HasParseError() && doc.IsObject() && doc.HasMember("AppParam") &&
          doc["AppParam"].IsString() && kAppParam == doc["AppParam"].GetString());
    return 0;
}
