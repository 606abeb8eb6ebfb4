// One record body deciphered on its own, inside the library.
#pragma once

#include <cstdint>

#include "vorn/vorn_crypto.h"

// Deciphers body_len received bytes at `body` into `out` (which may be
// `body`), under the header last read; the decoded length or -1 (logged).
// `chain` is the cipher block before `body` in a CBC record, nullptr where
// `body` opens the record (its chain starts from the record's IV).
int32_t vorn_crypto_decrypt(vorn_crypto_instance* handle, uint8_t* out, const uint8_t* body,
                            uint32_t body_len, const uint8_t* chain);
