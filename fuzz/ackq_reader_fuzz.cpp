// The VDC's replies on the time-query link: a 60-byte ACKQ head and the
// payload that follows it, any bytes. A head is taken only with the magic in
// some letter case and a payload that fits the reply buffer; the payload text
// never reaches past the bytes that arrived.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "TimeQryProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    if (size < kAckqHeadLength) {
        return 0;
    }
    // Exactly the bytes that arrived, so that ASan sees any overread.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const uint8_t* reply = reinterpret_cast<const uint8_t*>(bytes.data());
    AckqHead head;
    if (!ReadAckqHead(reply, head)) {
        return 0;
    }
    if (head.payloadLength > kAckqPayloadMax || toupper(reply[0]) != 'A' ||
        head.newSessionId.size() != 16) {
        abort();
    }
    size_t available = size - kAckqHeadLength;
    size_t length = head.payloadLength < available ? head.payloadLength : available;
    if (AckqPayloadText(reply + kAckqHeadLength, length).size() > length) {
        abort();
    }
    return 0;
}
