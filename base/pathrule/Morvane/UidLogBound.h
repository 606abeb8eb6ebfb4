// The one bound of what root's daemons log of another user's input, in libc
// and the standard library alone, so that wardeck (through libtorvin) and
// pellowd (which may not link it) bound their logs the same way. Any local
// user can send them a refused request or a broken frame as fast as the
// socket takes it; a line for each would rotate root's own history, the
// record of that very attempt included, out of the log within minutes.
//
// Each line is known by its uid and its site (the place in the code that
// writes it): of one uid and site, the first line of an interval is written
// and the rest are counted; once that interval is over, the count is written
// as one line before anything else. Root's own lines are never held back.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace morvane {

class UidLogBound {
public:
    // Entries of uid and site; when all are taken, the one used longest ago
    // gives way (its count, if any, is reported first).
    static constexpr int kEntries = 64;
    static constexpr int64_t kDefaultIntervalNs = 60LL * 1000 * 1000 * 1000;
    static constexpr unsigned kDefaultAllowance = 1;

    // The clock of the bound: CLOCK_MONOTONIC, the same in every process.
    static int64_t Now() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }

    // allowance lines of one uid and site are written in each interval.
    explicit UidLogBound(int64_t intervalNs = kDefaultIntervalNs,
                         unsigned allowance = kDefaultAllowance)
        : intervalNs_(intervalNs), allowance_(allowance) {
        // Shared between processes (see CreateShared), and robust: a process
        // that ends while it holds the lock leaves it to the next.
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~UidLogBound() { pthread_mutex_destroy(&mutex_); }
    UidLogBound(const UidLogBound&) = delete;
    UidLogBound& operator=(const UidLogBound&) = delete;

    // A bound in memory that the processes this one forks afterwards share,
    // for a server that serves each request in a child of its own (the
    // counts of one child are then the next one's). Never unmapped: it lives
    // as long as the process. Null when the memory cannot be had.
    static UidLogBound* CreateShared(int64_t intervalNs = kDefaultIntervalNs,
                                     unsigned allowance = kDefaultAllowance) {
        void* memory = mmap(nullptr, sizeof(UidLogBound), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return memory == MAP_FAILED ? nullptr : new (memory) UidLogBound(intervalNs, allowance);
    }

    // Whether the line of uid from site may be written at now. First, report
    // (uid, site, count) is called for every count whose interval is over,
    // this line's own among them, so that it is written before the line.
    // site is kept by its address: a string literal of the program, the same
    // in its forked children.
    template <typename Report>
    bool Admit(uid_t uid, const char* site, int64_t now, Report&& report) {
        if (uid == 0) {
            return true;
        }
        Hold hold(mutex_);
        ReportEnded(now, report);
        Entry& entry = Find(uid, site, now, report);
        entry.lastUse = now;
        if (now - entry.start >= intervalNs_) {
            entry.start = now;
            entry.written = 0;
        }
        if (entry.written < allowance_) {
            ++entry.written;
            return true;
        }
        ++entry.unlogged;
        return false;
    }

    // Reports every count whose interval is over, for a loop that calls it
    // now and then so that the count of a uid that went quiet is not held
    // back until its next line.
    template <typename Report>
    void Flush(int64_t now, Report&& report) {
        Hold hold(mutex_);
        ReportEnded(now, report);
    }

    // Forgets every entry and count, for a test that starts afresh.
    void Forget() {
        Hold hold(mutex_);
        for (Entry& entry : entries_) {
            entry = Entry();
        }
    }

private:
    struct Entry {
        const char* site = nullptr;  // null: free
        uid_t uid = 0;
        int64_t start = 0;    // of the interval
        int64_t lastUse = 0;  // the entry used longest ago gives way
        unsigned written = 0;
        unsigned long long unlogged = 0;
    };

    class Hold {
    public:
        explicit Hold(pthread_mutex_t& mutex) : mutex_(mutex) {
            if (pthread_mutex_lock(&mutex_) == EOWNERDEAD) {
                // A count may be a line short; the table is whole at any step.
                pthread_mutex_consistent(&mutex_);
            }
        }
        ~Hold() { pthread_mutex_unlock(&mutex_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        pthread_mutex_t& mutex_;
    };

    template <typename Report>
    void ReportEnded(int64_t now, Report& report) {
        for (Entry& entry : entries_) {
            if (entry.site != nullptr && entry.unlogged != 0 && now - entry.start >= intervalNs_) {
                report(entry.uid, entry.site, entry.unlogged);
                entry.unlogged = 0;
            }
        }
    }

    template <typename Report>
    Entry& Find(uid_t uid, const char* site, int64_t now, Report& report) {
        Entry* oldest = &entries_[0];
        for (Entry& entry : entries_) {
            if (entry.site == site && entry.uid == uid) {
                return entry;
            }
            if (entry.site == nullptr) {
                oldest = &entry;
            } else if (oldest->site != nullptr && entry.lastUse < oldest->lastUse) {
                oldest = &entry;
            }
        }
        if (oldest->site != nullptr && oldest->unlogged != 0) {
            report(oldest->uid, oldest->site, oldest->unlogged);
        }
        *oldest = Entry{site, uid, now, now, 0, 0};
        return *oldest;
    }

    pthread_mutex_t mutex_;
    const int64_t intervalNs_;
    const unsigned allowance_;
    Entry entries_[kEntries];
};

}  // namespace morvane
