// Feeds arbitrary bytes to the shell-message reader: first through the
// chunk reassembly (in chunks whose size the first byte picks, announcing a
// total the second byte may falsify), then as one received message. Whatever
// arrives, the reader touches nothing past the bytes it was given, a message
// comes out of the chunks only whole, a header whose length reaches beyond
// the bytes is refused, and a message it accepts converts back to exactly the
// bytes that arrived. The session's handlers then take the message: they
// read nothing past it and whatever they answer is whole.
#include <cstdint>
#include <algorithm>
#include <cstring>

#include <winpr/wtsapi.h>
#include <vector>

#include "LomacyFuzzSupport.h"
#include "xf_shell_chunks.h"
#include "xf_shell_msg.h"
#include "xf_shell_session.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lomacyfuzz::QuietLog();
    if (size == 0) {
        Check(RdpMsg_NetworkToHost(nullptr, 0) == nullptr);
        return 0;
    }
    if (size >= 2) {
        const size_t piece = data[0] % 64 + 1;
        const bool lie = (data[1] & 0x80) != 0;
        const UINT32 total = static_cast<UINT32>(lie ? size + data[1] - 0x80 + 1 : size);
        ShellChunkReader reader;
        std::vector<BYTE> whole;
        int complete = 0;
        for (size_t at = 0; at < size; at += piece) {
            const size_t n = std::min(piece, size - at);
            std::vector<BYTE> chunk(data + at, data + at + n);
            UINT32 flags =
                (at == 0 ? CHANNEL_FLAG_FIRST : 0) | (at + n == size ? CHANNEL_FLAG_LAST : 0);
            if (reader.Add(chunk.data(), static_cast<UINT32>(n), total, flags, &whole) ==
                ShellChunkReader::kMessage) {
                complete++;
            }
        }
        Check(complete == (lie ? 0 : 1));
        Check(lie || (whole.size() == size && std::memcmp(whole.data(), data, size) == 0));
    }
    // An exact-size copy, so that the sanitizer sees any access past it.
    std::vector<BYTE> message(data, data + size);
    BYTE* converted = RdpMsg_NetworkToHost(message.data(), size);
    if (converted == nullptr) {
        Check(std::memcmp(message.data(), data, size) == 0);
        return 0;
    }
    CMSG_HEADER header;
    std::memcpy(&header, converted, sizeof header);
    Check(size >= kShellHeaderSize && header.length <= size - kShellHeaderSize);
    static xf_shell_settings settings;
    static XfShellSession session(nullptr, &settings, [](const BYTE* m, size_t n) {
        CMSG_HEADER answer;
        Check(n >= kShellHeaderSize);
        std::memcpy(&answer, m, sizeof answer);
        Check(answer.length == n - kShellHeaderSize);
        return true;
    });
    {
        std::vector<BYTE> exact(converted, converted + size);
        session.handle_message(exact.data(), exact.size());
    }
    Check(RdpMsg_HostToNetwork(converted, size) == converted);
    Check(std::memcmp(message.data(), data, size) == 0);
    return 0;
}
