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
//
// The table of uids and sites has a fixed size, as it lives in memory that
// forked children share. An entry gives way only once its interval is over:
// a table that forgot a running interval would write its next line again,
// and one user cycling more sites than the table holds would write them all.
// What finds no room is counted too, and told as one line once its interval
// is over.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace morvane {

class UidLogBound {
public:
    // wardeck writes from some 85 bounded sites (its own and its request
    // server's), pellowd from some 75: every one of them for six users at
    // once.
    static constexpr int kEntries = 512;
    // The uids told apart in the count of lines that found no room.
    static constexpr unsigned kUnplacedUids = 64;
    static constexpr int64_t kDefaultIntervalNs = 60LL * 1000 * 1000 * 1000;
    static constexpr unsigned kDefaultAllowance = 1;

    // Lines that were not written in an interval: of one uid and site, or
    // (site null) of every uid and site that found no room in the table.
    struct Unwritten {
        uid_t uid = 0;
        const char* site = nullptr;
        unsigned long long lines = 0;
        // Of lines that found no room: how many uids, up to kUnplacedUids;
        // moreUids when there were more.
        unsigned uids = 0;
        bool moreUids = false;
    };

    // The line that tells of them, in the same words in every daemon.
    static void Describe(const Unwritten& unwritten, char* text, size_t size) {
        if (unwritten.site == nullptr) {
            snprintf(text, size,
                     "%llu lines of %s%u uids were not logged: more uids and sites wrote at once "
                     "than the log bound tells apart",
                     unwritten.lines, unwritten.moreUids ? "more than " : "", unwritten.uids);
            return;
        }
        const char* slash = strrchr(unwritten.site, '/');
        snprintf(text, size, "%llu more lines like [%s] from uid %u were not logged",
                 unwritten.lines, slash != nullptr ? slash + 1 : unwritten.site,
                 static_cast<unsigned>(unwritten.uid));
    }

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

    // Whether the line of uid from site may be written at now. First,
    // report(const Unwritten&) is called for every count whose interval is
    // over, this line's own among them, so that it is written before the
    // line. site is kept by its address: a string literal of the program,
    // the same in its forked children.
    template <typename Report>
    bool Admit(uid_t uid, const char* site, int64_t now, Report&& report) {
        if (uid == 0) {
            return true;
        }
        Hold hold(mutex_);
        Entry* entry = ReportEndedAndFind(uid, site, now, report);
        if (entry == nullptr) {
            CountUnplaced(uid, now);
            return false;
        }
        if (now - entry->start >= intervalNs_) {
            entry->start = now;
            entry->written = 0;
        }
        if (entry->written < allowance_) {
            ++entry->written;
            return true;
        }
        ++entry->unlogged;
        return false;
    }

    // Reports every count whose interval is over, for a loop that calls it
    // now and then so that the count of a uid that went quiet is not held
    // back until its next line.
    template <typename Report>
    void Flush(int64_t now, Report&& report) {
        Hold hold(mutex_);
        ReportEndedAndFind(0, nullptr, now, report);
    }

    // Forgets every entry and count, for a test that starts afresh.
    void Forget() {
        Hold hold(mutex_);
        for (Entry& entry : entries_) {
            entry = Entry();
        }
        unplaced_ = Unplaced();
    }

private:
    struct Entry {
        const char* site = nullptr;  // null: free
        uid_t uid = 0;
        int64_t start = 0;  // of the interval
        unsigned written = 0;
        unsigned long long unlogged = 0;
    };

    // The lines that found no room in the table, in an interval of their own
    // that their first line starts.
    struct Unplaced {
        int64_t start = 0;
        unsigned long long lines = 0;
        unsigned uidCount = 0;
        bool moreUids = false;
        uid_t uids[kUnplacedUids] = {};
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

    bool Ended(int64_t start, int64_t now) const { return now - start >= intervalNs_; }

    // Reports the counts whose interval is over, and gives the entry of uid
    // and site (site not null): its own, or one that may give way, taken
    // afresh; null when none may. One pass, as it runs for every line.
    template <typename Report>
    Entry* ReportEndedAndFind(uid_t uid, const char* site, int64_t now, Report& report) {
        if (unplaced_.lines != 0 && Ended(unplaced_.start, now)) {
            Unwritten unwritten;
            unwritten.lines = unplaced_.lines;
            unwritten.uids = unplaced_.uidCount;
            unwritten.moreUids = unplaced_.moreUids;
            report(unwritten);
            unplaced_ = Unplaced();
        }
        Entry* own = nullptr;
        Entry* vacant = nullptr;
        for (Entry& entry : entries_) {
            if (entry.site == nullptr) {
                vacant = vacant != nullptr ? vacant : &entry;
                continue;
            }
            const bool ended = Ended(entry.start, now);
            if (ended && entry.unlogged != 0) {
                Unwritten unwritten;
                unwritten.uid = entry.uid;
                unwritten.site = entry.site;
                unwritten.lines = entry.unlogged;
                report(unwritten);
                entry.unlogged = 0;
            }
            if (entry.site == site && entry.uid == uid) {
                own = &entry;
            } else if (ended && vacant == nullptr) {
                vacant = &entry;
            }
        }
        if (own != nullptr || site == nullptr || vacant == nullptr) {
            return own;
        }
        *vacant = Entry{site, uid, now, 0, 0};
        return vacant;
    }

    void CountUnplaced(uid_t uid, int64_t now) {
        if (unplaced_.lines == 0) {
            unplaced_.start = now;
        }
        ++unplaced_.lines;
        for (unsigned i = 0; i < unplaced_.uidCount; ++i) {
            if (unplaced_.uids[i] == uid) {
                return;
            }
        }
        if (unplaced_.uidCount < kUnplacedUids) {
            unplaced_.uids[unplaced_.uidCount++] = uid;
        } else {
            unplaced_.moreUids = true;
        }
    }

    pthread_mutex_t mutex_;
    const int64_t intervalNs_;
    const unsigned allowance_;
    Entry entries_[kEntries];
    Unplaced unplaced_;
};

}  // namespace morvane
