// The VDC's replies to the key sign-in and the pendra sign-in, and the key
// request's reply: XML read for Auth.Result, Auth.Note, Auth.Status and
// Auth.AuthKeyData, and the cookie lines the TWFID is taken from. The first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AuthReplies.h"
#include "FuzzSupport.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = (fuzzsupport::PrepareProcess("pendra-reply-fuzz"), true);
    (void)prepared;
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            std::string note;
            bool passed = authreplies::ParseAuthResponse(text, note);
            Check(note.size() <= authreplies::kMaxNote);
            Check(!passed || note.empty());
            break;
        }
        case 1: {
            std::string key;
            bool got = authreplies::ParseAuthKeyResponse(text, key);
            Check(got == !key.empty());
            Check(key.size() <= authreplies::kMaxAuthKey && key.size() % 2 == 0);
            break;
        }
        default: {
            std::vector<std::string> lines;
            size_t start = 0;
            while (start <= text.size()) {
                size_t end = text.find('\n', start);
                lines.push_back(
                    text.substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
            std::string id = authreplies::SessionIdFromCookies(lines);
            Check(id.size() <= authreplies::kMaxSessionId);
            for (unsigned char c : id) {
                Check(c > 0x20 && c < 0x7f && c != ';');
            }
            break;
        }
    }
    return 0;
}
