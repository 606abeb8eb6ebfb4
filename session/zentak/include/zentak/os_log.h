// The per-thread last error of libzentak's waits.
#pragma once

namespace tos {

enum {
    IO_SUCCEED = 0,        // a descriptor the caller waited for is readable
    IO_OCCUR_APC = 1,      // a procedure call ran
    IO_BIND_FAILED = 2,    // (not set by this library)
    IO_LISTEN_FAILED = 3,  // (not set by this library)
    IO_SELECT_FAILED = 4,  // the wait itself failed
    IO_FAILED = 5,         // the call was refused (misuse)
    IO_MAX = 6,
};

int get_last_error();
// Values outside 0 to IO_MAX - 1 are refused with an error on standard error.
void set_last_error(int err);
const char* get_last_err_str();

}  // namespace tos
