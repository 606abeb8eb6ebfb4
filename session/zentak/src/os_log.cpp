/*
 * Keeps each thread's last error in a thread_local, checked on write so the message lookup stays
 * inside the table, and implements the check reporter, which writes the failed expression and a
 * backtrace to standard error.
 */
#include "zentak/os_log.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "check.h"

namespace tos {
namespace {

// Each thread starts at IO_SUCCEED until it sets its own value.
thread_local int s_tls_last_error = IO_SUCCEED;

// Indexed by the IO_ values; IO_MAX sizes it.
const char* const kErrorTexts[IO_MAX] = {
    "IO Succeed!",           "IO occur APC",     "io bind port failed",
    "io listen port failed", "IO select failed", "IO failed",
};

}  // namespace

namespace detail {

void report_check(const char* source, const char* expression) {
    fprintf(stderr, "\n[E][%s]%s", source, expression);
    // Flushing after each write puts every line out before the next step of the report.
    fflush(stderr);
    void* frames[20];
    int count = backtrace(frames, 20);
    fprintf(stderr, "\n[E]backtrace() returned %d addresses\n", count);
    fflush(stderr);
    // backtrace_symbols returns one allocated block, released below with free; when it returns
    // null only the frame count has been printed.
    char** symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        fprintf(stderr, "\n[E]%s\n", symbols[i]);
        fflush(stderr);
    }
    free(symbols);
}

}  // namespace detail

int get_last_error() {
    return s_tls_last_error;
}

void set_last_error(int err) {
    if (!detail::check(err >= 0 && err < IO_MAX, "os_log", "err >= 0 && err < IO_MAX")) {
        return;
    }
    s_tls_last_error = err;
}

const char* get_last_err_str() {
    // set_last_error keeps the value in range, so the table always answers.
    return kErrorTexts[s_tls_last_error];
}

}  // namespace tos
