// One record body deciphered on its own, inside the library.
#pragma once

#include <cstdint>

#include "vorn/vorn_crypto.h"

// Deciphers a received body in place, under the header last read; the
// decoded length or -1 (logged).
int32_t vorn_crypto_decrypt(vorn_crypto_instance* handle, uint8_t* body, uint32_t body_len);
