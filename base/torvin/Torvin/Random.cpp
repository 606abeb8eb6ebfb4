/*
 * Fills a buffer from getrandom(), retrying when a signal interrupts the call and continuing after
 * short reads until every byte is filled, and turns such bytes into lower-case hex text. On
 * failure the whole buffer is zeroed and errno is logged, so RandomHex returns "" rather than
 * partial digits.
 */
#include "Torvin/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Torvin/LogFile.h"

namespace torvin {

bool RandomBytes(void* data, size_t size) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    size_t filled = 0;
    while (filled < size) {
        ssize_t n = getrandom(bytes + filled, size - filled, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 would never advance filled and the loop would spin forever, so it fails
        // here like an error does.
        if (n <= 0) {
            MV_LOGE("no random bytes from the system: %d, %s", errno, strerror(errno));
            memset(data, 0, size);
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

std::string RandomHex(size_t bytes) {
    std::vector<uint8_t> random(bytes);
    if (!RandomBytes(random.data(), random.size())) {
        return std::string();
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (uint8_t byte : random) {
        // Each byte becomes two digits, high half first: 0x3c gives "3c", so n bytes yield 2n
        // characters.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace torvin
