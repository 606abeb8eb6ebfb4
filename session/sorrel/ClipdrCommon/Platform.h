// Small platform helpers of the clipboard library: release functions of
// posted data, the monotonic clock, the global lock and the one libtorvin
// function taken from the host process.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "SorrelHost.h"

// The host's listener while the library is initialised, else null.
extern std::atomic<SorrelListener*> g_sorrel_listener;

// Frees a buffer allocated as an array of bytes; null is ignored.
void delete_fun(void* data);
// Frees a buffer allocated with malloc; null is ignored.
void free_fun(void* data);

// The monotonic clock in milliseconds, truncated to 32 bits: differences are
// taken modulo 2^32.
uint32_t GetTickMs();
// The monotonic clock now plus nanoseconds, as the deadline of a timed wait.
timespec GetAbsDeadline(uint64_t nanoseconds);

// The library's one process-wide lock (not recursive).
void GlobalLock();
void GlobalUnlock();

void ZeroFill(void* data, size_t size);
int GetLastErrno();
int FileStat(const char* path, struct stat* record);

// Whole seconds of the monotonic clock, from getSinceStartedUpS of the
// libtorvin the host has loaded; 0 when the host did not load it.
uint64_t HostSinceStartedUpS();
