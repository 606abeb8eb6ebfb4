/*
 * Process-wide helpers behind Platform.h. They provide two release functions for posted buffers, a
 * millisecond tick and absolute wait deadlines from CLOCK_MONOTONIC, one static mutex behind
 * GlobalLock and GlobalUnlock, and thin wrappers of errno and stat. A clock function is also
 * looked up by symbol in the host process.
 */
#include "Platform.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "SorrelLog.h"

std::atomic<SorrelListener*> g_sorrel_listener{nullptr};

namespace {

// Statically initialised, so GlobalLock works before any setup. It is a default mutex, so a thread
// must not lock it again while holding it.
pthread_mutex_t g_global_lock = PTHREAD_MUTEX_INITIALIZER;

// libtorvin's function, by its C++ symbol: the library may not link
// libtorvin and takes it from the process that loaded both.
constexpr const char kSinceStartedUpSymbol[] = "_Z18getSinceStartedUpSv";
typedef int64_t (*SinceStartedUpFunction)();

}  // namespace

void delete_fun(void* data) {
    SORREL_LOG_ENTRY();
    delete[] static_cast<uint8_t*>(data);
}

void free_fun(void* data) {
    SORREL_LOG_ENTRY();
    free(data);
}

uint32_t GetTickMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

timespec GetAbsDeadline(uint64_t nanoseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Whole seconds of the wait are added apart, so the nanosecond field never passes one second.
    // Example: now at 5 s + 900,000,000 ns with a wait of 1,500,000,000 ns gives total
    // 1,400,000,000, hence 5 + 1 + 1 = 7 s and 400,000,000 ns.
    uint64_t total = static_cast<uint64_t>(deadline.tv_nsec) + nanoseconds % 1000000000;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000 + total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    return deadline;
}

void GlobalLock() {
    pthread_mutex_lock(&g_global_lock);
}

void GlobalUnlock() {
    pthread_mutex_unlock(&g_global_lock);
}

void ZeroFill(void* data, size_t size) {
    if (data != nullptr) {
        memset(data, 0, size);
    }
}

int GetLastErrno() {
    return errno;
}

int FileStat(const char* path, struct stat* record) {
    return stat(path, record);
}

uint64_t HostSinceStartedUpS() {
    // Looked up once, on the first call. A null result is kept too, so a library the host loads
    // later is never seen.
    static const SinceStartedUpFunction function =
        reinterpret_cast<SinceStartedUpFunction>(dlsym(RTLD_DEFAULT, kSinceStartedUpSymbol));
    if (function == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "the host has not loaded getSinceStartedUpS");
        return 0;
    }
    return static_cast<uint64_t>(function());
}
