/*
 * Reads a local socket service's JSON replies about snapshots (the list, a restore request and a
 * restore's status) into snatshotNode records and result codes, and keeps the restore flag file
 * and a copy of the list on disk. SnatshotThread's constructor starts a worker that takes queued
 * work in order, makes one request/reply exchange per item and passes the reply to done on that
 * worker thread. initSnatshotList is the entry point for a list reply. Stop, also run by the
 * destructor, ends the worker and drops any work still queued.
 */
#include "SnapshotRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "BarLog.h"
#include "BarRequests.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"

namespace kimbal {
namespace {

bool ReadObject(const std::string& text, rapidjson::Document* doc) {
    doc->Parse(text.c_str(), text.size());
    return !doc->HasParseError() && doc->IsObject();
}

// TextOf and IntOf read a value of the wrong type as empty or 0 instead of failing, so a key that
// is present with the wrong type still parses.
std::string TextOf(const rapidjson::Value& v) {
    return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
}

int64_t IntOf(const rapidjson::Value& v) {
    // Int64 is tried first; a double, a string or a number beyond int64 reads as 0.
    return v.IsInt64() ? v.GetInt64() : (v.IsInt() ? v.GetInt() : 0);
}

int parseSnatshotNode(const rapidjson::Value& item, snatshotNode* node) {
    static const char* const kKeys[] = {"name", "description", "snapid",
                                        "type", "snaptime",    "costtime"};
    // All six keys are checked before any field is written, so a failing entry leaves node
    // untouched; e.g. an entry without costtime returns -8.
    for (const char* key : kKeys) {
        if (!item.HasMember(key)) {
            return -8;
        }
    }
    node->name = TextOf(item["name"]);
    node->description = TextOf(item["description"]);
    node->snapid = TextOf(item["snapid"]);
    node->type = static_cast<int>(IntOf(item["type"]));
    node->snaptime = IntOf(item["snaptime"]);
    node->costtime = static_cast<int>(IntOf(item["costtime"]));
    return 0;
}

int parseSnatshotList(const rapidjson::Value& doc, std::vector<snatshotNode>* list,
                      std::string* message) {
    // Called with the reply's data member, so success, message and data are looked for one level
    // down.
    if (!doc.IsObject()) {
        return -7;
    }
    // Without success, the service's message is passed on with -9, which parseSnapInfoResult keeps
    // whatever res says.
    if (!doc.HasMember("success")) {
        if (doc.HasMember("message")) {
            *message = TextOf(doc["message"]);
        }
        return -9;
    }
    if (!doc.HasMember("data")) {
        KIMBAL_LOG(LOG_INFO, "Snatshot list is empty\n");
        return 0;
    }
    const rapidjson::Value& data = doc["data"];
    if (!data.IsArray()) {
        KIMBAL_LOG(LOG_INFO, "key[%s]'type  is not Array but %d\n", "data",
                   static_cast<int>(data.GetType()));
        return -8;
    }
    // Broken entries end the list; the good ones before them stay.
    for (const auto& item : data.GetArray()) {
        snatshotNode node;
        // E.g. [good, not-an-object, good] keeps only the first entry.
        if (!item.IsObject() || parseSnatshotNode(item, &node) != 0) {
            break;
        }
        list->push_back(node);
    }
    return 0;
}

}  // namespace

int parseSnapInfoResult(const std::string& reply, std::vector<snatshotNode>* list,
                        std::string* message) {
    rapidjson::Document doc;
    int result = 0;
    if (!ReadObject(reply, &doc)) {
        KIMBAL_LOG(LOG_INFO, "parse json failed! jsonRoot = %p\n", static_cast<void*>(nullptr));
        result = -4;
    } else if (!doc.HasMember("res")) {
        KIMBAL_LOG(LOG_INFO, "get key[%s] failed!\n", "res");
        result = -4;
    } else {
        const int64_t res = IntOf(doc["res"]);
        KIMBAL_LOG(LOG_INFO, "res = %d !\n", static_cast<int>(res));
        if (!doc.HasMember("data")) {
            KIMBAL_LOG(LOG_INFO, "get key[%s] failed!\n", "data");
            result = -4;
        } else {
            // The list is parsed before res is looked at, so it can hold entries even when the
            // result is not 0; initSnatshotList clears it in that case.
            result = parseSnatshotList(doc["data"], list, message);
            // res overrides the list's result. res 0 with a good list gives -7, and res 0 with a
            // -8 list also gives -7. Only -9 passes through unchanged, and res 1 keeps the list's
            // own result.
            if (res != 1 && result != -9) {
                result = -7;
            }
        }
    }
    if (result != 0) {
        KIMBAL_LOG(LOG_INFO, "parse json failed! result = %s\n", reply.c_str());
    }
    return result;
}

int initSnatshotList(const std::string& reply, std::vector<snatshotNode>* list,
                     std::string* chosenId, std::string* message) {
    // Clearing first keeps entries from an earlier reply out. Clearing again on failure drops
    // entries that were parsed before res turned the result into an error.
    list->clear();
    int result = parseSnapInfoResult(reply, list, message);
    if (result != 0) {
        list->clear();
        return result;
    }
    if (list->empty()) {
        KIMBAL_LOG(LOG_INFO, "snapshot list count = 0, no snapshot, ret = %d\n", result);
        return 0;
    }
    // Newest first by snaptime. stable_sort keeps the reply's order among equal times, which
    // settles the default choice; e.g. ids a, b, c at times 5, 9, 9 sort to b, c, a.
    std::stable_sort(list->begin(), list->end(), [](const snatshotNode& a, const snatshotNode& b) {
        return a.snaptime > b.snaptime;
    });
    // A choice already made is kept even when its id is not in this list; otherwise the newest
    // snapshot is chosen.
    if (chosenId->empty()) {
        *chosenId = list->front().snapid;
    }
    // row is the position after sorting, so it follows the newest-first order and not the reply's
    // order.
    for (size_t i = 0; i < list->size(); ++i) {
        (*list)[i].row = static_cast<int>(i);
    }
    KIMBAL_LOG(LOG_INFO, "list count = %u, m_choosedSnatshotId = %s, ret = %d\n",
               static_cast<unsigned>(list->size()), chosenId->c_str(), result);
    return 0;
}

int parseRecoverResult(const std::string& reply, std::string* message) {
    rapidjson::Document doc;
    // A reply that is unparsable, not an object or without res gives -8; res 1 is success whatever
    // else the reply holds.
    if (!ReadObject(reply, &doc) || !doc.HasMember("res")) {
        return -8;
    }
    if (IntOf(doc["res"]) == 1) {
        return 0;
    }
    // A failure with msg gives -9 and that text; without msg it gives -7 and leaves message
    // untouched.
    if (doc.HasMember("msg")) {
        *message = TextOf(doc["msg"]);
        return -9;
    }
    return -7;
}

int parseRecoverStatus(const std::string& reply, std::string* message) {
    rapidjson::Document doc;
    if (!ReadObject(reply, &doc) || !doc.HasMember("res")) {
        // Returns the service's status number on success, otherwise 5 (unreadable, or res or
        // status missing) or 4 (res other than 1).
        return 5;
    }
    if (IntOf(doc["res"]) != 1) {
        return 4;
    }
    if (!doc.HasMember("status")) {
        return 5;
    }
    if (doc.HasMember("msg")) {
        *message = TextOf(doc["msg"]);
    }
    return static_cast<int>(IntOf(doc["status"]));
}

std::string RecoverCmd(const snatshotNode& node) {
    // Only type 4 maps to "0"; every other type, including a mistyped one read as 0, maps to "1".
    return node.type == 4 ? "0" : "1";
}

std::string RecoverFlagPath(const std::string& vmid) {
    // The vmid names a file in a shared folder: digits only ("" otherwise).
    return torvin::paths::Shared(morvane::shared::kRecoverFlag, vmid);
}

bool createRecoverFlagFile(const std::string& path) {
    // /tmp is shared: the flag is written in one step, never through a link
    // or into a pipe another user planted, and over whatever another user
    // left at its name (Torvin/AtomicFile.h).
    if (path.empty() || !torvin::WriteFileAtomic(path, "", 0644)) {
        KIMBAL_LOG(LOG_ERR, "fopen recover flag file [%s] failed, errno:%d\n", path.c_str(), errno);
        return false;
    }
    KIMBAL_LOG(LOG_INFO, "create flag = [%s]\n", path.c_str());
    return true;
}

void destroyRecoverFlagFile(const std::string& path) {
    KIMBAL_LOG(LOG_INFO, "destroy flag = [%s]\n", path.c_str());
    // Another user's file at the name (the sticky /tmp refuses its removal)
    // is not this restore's flag: said, not taken for done.
    if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT) {
        KIMBAL_LOG(LOG_ERR, "remove recover flag [%s] failed, errno:%d\n", path.c_str(), errno);
    }
}

void printSnatShotListToFile(const std::string& reply, const std::string& path) {
    // Read by other programs: whole or not at all.
    if (!torvin::WriteFileAtomic(path, reply + "\n", 0600)) {
        KIMBAL_LOG(LOG_WARNING, "open file [%s] failed \n", path.c_str());
    }
}

SnatshotThread::SnatshotThread(std::string hastorSocket, Done done, int replyWaitMs)
    : socket_(std::move(hastorSocket)), done_(std::move(done)), replyWaitMs_(replyWaitMs) {
    // The thread is started in the body, after socket_, done_ and replyWaitMs_ are set, so run()
    // reads initialised members.
    thread_ = std::thread([this] { run(); });
}

SnatshotThread::~SnatshotThread() {
    Stop();
}

void SnatshotThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under the mutex, so the worker cannot miss it between testing its predicate
        // and going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SnatshotThread::addSnatshotWork(const SnatshotWork& work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(work);
    }
    wake_.notify_all();
}

bool SnatshotThread::exchange(const std::string& request, std::string* reply) {
    // Connect and send get one second each; the reply wait is the value given to the constructor.
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 1000;
    timeouts.sendMs = 1000;
    timeouts.receiveMs = replyWaitMs_;
    auto status = torvin::SendLocalRequest(socket_, request, timeouts, reply);
    if (status == torvin::LocalRequestStatus::kNotConnected) {
        KIMBAL_LOG(LOG_ERR, "connect to server failed\n");
        return false;
    }
    // An empty reply counts as failure, so done never receives an empty reply for a list or status
    // query.
    if (status != torvin::LocalRequestStatus::kOk || reply->empty()) {
        KIMBAL_LOG(LOG_ERR, "receivLocalSocketData error\n");
        return false;
    }
    KIMBAL_LOG(LOG_INFO, "[SnatshotThread] recive local socket data:%s\n", reply->c_str());
    return true;
}

void SnatshotThread::run() {
    for (;;) {
        SnatshotWork work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // stop_ is checked before any work is taken, so items still queued are dropped once
            // Stop is called.
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) {
                return;
            }
            KIMBAL_LOG(LOG_INFO, "work count = %d\n", static_cast<int>(queue_.size()));
            work = queue_.front();
            queue_.pop_front();
            // wait_for releases the mutex while waiting, so the delay does not block
            // addSnatshotWork.
            if (work.kind == kQueryStatus && work.delaySec > 0) {
                // The poll delay; Stop() cuts it short.
                KIMBAL_LOG(LOG_INFO, "query status! m_delay = %d\n", work.delaySec);
                if (wake_.wait_for(lock, std::chrono::seconds(work.delaySec),
                                   [this] { return stop_; })) {
                    return;
                }
            }
        }
        // The exchange and done run without the lock, so done can queue more work without
        // blocking.
        std::string reply;
        switch (work.kind) {
            case kGetList:
                KIMBAL_LOG(LOG_INFO, "get list!\n");
                if (exchange(SnatshotGetlistRequest(), &reply)) {
                    done_(kGetList, reply);
                } else {
                    KIMBAL_LOG(LOG_ERR, "get vm snapshot info failed!\n");
                }
                break;
            case kRecover:
                KIMBAL_LOG(LOG_INFO, "do recover!\n");
                if (!exchange(SnatshotRecoverRequest(work.node.snapid, RecoverCmd(work.node),
                                                     work.node.name),
                              &reply)) {
                    KIMBAL_LOG(LOG_ERR, "do vm recover failed\n");
                    // A failed restore still reaches done, with an empty reply, whereas the other
                    // two kinds call nothing on failure.
                    reply.clear();
                }
                done_(kRecover, reply);
                break;
            case kQueryStatus:
                if (exchange(SnatshotQueryStatusRequest(), &reply)) {
                    done_(kQueryStatus, reply);
                } else {
                    KIMBAL_LOG(LOG_INFO, "query vm recover status failed\n");
                }
                break;
        }
    }
}

}  // namespace kimbal
