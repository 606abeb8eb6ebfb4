// The VDC's reply to the UDM sign-on (udm_sso_auth.csp): the Auth XML and the
// cookie lines of the same reply, any bytes. The reader takes what the XML
// holds or leaves its outputs alone; the session id comes only from a line
// whose name field is TWFID and is that line's last field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "TupalClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    const std::string text(reinterpret_cast<const char*>(data), size);
    int result = -12345;
    std::string note = "unchanged";
    TupalClient::parseLoginXml(text, result, note);
    const bool noteTaken = note != "unchanged";
    // A note is only taken with a result, and it comes from the input.
    if ((noteTaken && (result == -12345 || note.size() > size))) {
        abort();
    }

    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    static TupalClient* client = new TupalClient;
    client->ResetCurVdc();
    if (client->UpdateTwfID(lines) == 0) {
        bool named = false;
        for (const std::string& line : lines) {
            size_t last = line.rfind('\t');
            if (last != std::string::npos && line.find("TWFID") != std::string::npos) {
                named = true;
            }
        }
        if (!named) {
            abort();
        }
    }
    return 0;
}
