// Restoring the desktop to one of its snapshots: the replies of hastor's
// snapshot methods read into results, the list in its order, the flag file
// that marks a restore this bar ordered, and the worker that runs the
// exchanges with hastor one at a time off the GUI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kimbal {

struct snatshotNode {
    std::string name;
    std::string snapid;
    std::string description;
    int64_t snaptime = 0;  // seconds since 1970-01-01 UTC
    int type = 0;          // 4 restores with cmd "0"
    int costtime = 0;
    int row = 0;  // 0 for the newest
};

// The list reply {"res":N,"data":D}: 0, or -4 (unreadable, no res or data),
// -7, -8, -9 as the list document D reads; message receives D's "message"
// when D lacks "success".
int parseSnapInfoResult(const std::string& reply, std::vector<snatshotNode>* list,
                        std::string* message);
// parseSnapInfoResult, then newest first with rows numbered; chosenId is set to
// the newest snapid when empty.
int initSnatshotList(const std::string& reply, std::vector<snatshotNode>* list,
                     std::string* chosenId, std::string* message);
// The restore reply: 0 accepted, -9 refused with msg (into message), -7 refused
// without one, -8 unreadable or none.
int parseRecoverResult(const std::string& reply, std::string* message);
// The status reply: the status (0 running, 2 not performed, else finished), 4
// when res is not 1, 5 when unreadable or none; msg goes into message.
int parseRecoverStatus(const std::string& reply, std::string* message);
// "0" for a snapshot of type 4, "1" for every other.
std::string RecoverCmd(const snatshotNode& node);

// /tmp/vm_recover_flag<vmid>; empty when the vmid is not a plain number.
std::string RecoverFlagPath(const std::string& vmid);
bool createRecoverFlagFile(const std::string& path);
void destroyRecoverFlagFile(const std::string& path);
// The last list reply, as received, for a look afterwards.
void printSnatShotListToFile(const std::string& reply, const std::string& path);

enum SNATSHOT_WORK_TYPE { kGetList = 1, kRecover = 2, kQueryStatus = 3 };

struct SnatshotWork {
    SNATSHOT_WORK_TYPE kind = kGetList;
    snatshotNode node;  // kRecover
    int delaySec = 0;   // kQueryStatus: waited before asking
};

// Runs the jobs in arrival order on a thread of its own. done receives the job's
// kind and hastor's reply; a list or status request without an answer delivers
// nothing, a restore order without one delivers an empty reply (read as timed
// out), so the wait dialog never stays for good.
class SnatshotThread {
public:
    using Done = std::function<void(SNATSHOT_WORK_TYPE, const std::string& reply)>;
    SnatshotThread(std::string hastorSocket, Done done, int replyWaitMs = 50000);
    ~SnatshotThread();
    SnatshotThread(const SnatshotThread&) = delete;
    SnatshotThread& operator=(const SnatshotThread&) = delete;

    void addSnatshotWork(const SnatshotWork& work);
    void Stop();

private:
    void run();
    bool exchange(const std::string& request, std::string* reply);

    std::string socket_;
    Done done_;
    int replyWaitMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SnatshotWork> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kimbal
