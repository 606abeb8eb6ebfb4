// The bar logs to the system log alone, as "kimbal" with its process id.
// Records above the threshold are dropped: before logs_init the threshold is
// debug, after it information (so debug records are never written), after
// logs_close nothing is written.
#pragma once

namespace kimbal {

int logs_init(const char* ident);
void logs_write(int level, const char* file, const char* function, int line, const char* format,
                ...) __attribute__((format(printf, 5, 6)));
void logs_close();
// The current threshold (7, 6 or -1).
int logs_threshold();

}  // namespace kimbal

#define KIMBAL_LOG(level, ...) \
    ::kimbal::logs_write(level, __FILE__, __func__, __LINE__, __VA_ARGS__)
