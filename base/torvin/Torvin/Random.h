// Random values from the system's CSPRNG, for whatever another user must not
// guess: tokens, nonces, names made in shared folders.
#pragma once

#include <cstddef>
#include <string>

namespace torvin {

// Fills size bytes from getrandom(); false (logged) when the system gives
// none. Never falls back to anything predictable.
bool RandomBytes(void* data, size_t size);

// bytes random bytes as lower-case hexadecimal digits; "" when the system
// gives none.
std::string RandomHex(size_t bytes);

}  // namespace torvin
