/*
 * Keeps one process-wide service that owns a terminal-manager worker, the current time query, the
 * time queries told to stop but not yet joined, and in UDM mode a heartbeat, all behind one mutex.
 * Starting runs InitService, then startTimeQry, then the worker. The worker then starts and stops
 * time queries itself through the hooks set in InitService. Every stop path ends the worker before
 * the time query, because the worker can start a new query until it ends. A replaced query is
 * retired: it is asked to stop, kept in retired_, and later joined outside the lock by a thread
 * other than its own.
 */
#include "TimeQryService.h"

#include <pthread.h>

#include "ServiceManager.h"
#include "TimeQry.h"
#include "Torvin/LogFile.h"
#include "udmheartbeat.h"

namespace {

// An id of 0 counts as no thread, so this returns false without comparing it to the caller.
bool IsCallingThread(ECThread& thread) {
    const pthread_t id = thread.GetThreadId();
    return id != 0 && pthread_equal(id, pthread_self());
}

// Stops a thread and waits for it, unless the caller is that thread: it then
// only ends its loop, and returns to it.
void StopAndJoin(ECThread& thread) {
    // A thread cannot join itself, so when the caller is that thread the loop is only asked to
    // end, and the thread finishes once control returns to it.
    if (IsCallingThread(thread)) {
        thread.RequestStop();
        return;
    }
    thread.Stop();
}

}  // namespace

TimeQryService* TimeQryService::GetInstance() {
    // A function-local static is built on the first call, with initialization that is thread-safe
    // in C++11, and destroyed at exit, which runs the destructor below.
    static TimeQryService instance;
    return &instance;
}

TimeQryService::~TimeQryService() {
    MV_LOGI("~TimeQryService");
    // No thread may outlive the objects it runs on, at exit either.
    UninitService();
    // UninitService joins the threads but keeps their objects; this then drops the worker and
    // heartbeat and clears inited_.
    DestroyTcmgrdWorker();
}

bool TimeQryService::InitService() {
    std::lock_guard<std::mutex> lock(mutex_);
    // inited_ covers only the worker and its hooks. The heartbeat check below runs on every call,
    // so any call made while IsUDMMode holds creates one.
    if (!inited_) {
        if (!worker_) {
            worker_ = std::make_shared<CLongConnTcmgrdWorker>();
            // A timing set earlier through SetWorkerTimingForTesting also reaches a worker created
            // afterwards.
            if (workerTimingSet_) {
                worker_->SetTimingForTesting(workerTiming_);
            }
        }
        // The hooks capture this; the destructor stops the worker before the service is destroyed.
        worker_->SetTimeQueryHooks([this] { return startTimeQry(); }, [this] { stopTimeQry(); });
        inited_ = true;
    }
    if (ServiceManager::GetInstance()->IsUDMMode() && !heartBeat_) {
        heartBeat_ = std::make_shared<UDMHeartBeat>();
    }
    // Every path returns true.
    return true;
}

void TimeQryService::UninitService() {
    MV_LOGI("TimeQry UninitService");
    // Copies are taken under the lock and used after it is released, because the mutex must not be
    // held while a thread is joined. The copies also keep the objects alive if DestroyTcmgrdWorker
    // clears the members meanwhile.
    std::shared_ptr<CLongConnTcmgrdWorker> worker;
    std::shared_ptr<UDMHeartBeat> heartBeat;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker = worker_;
        heartBeat = heartBeat_;
    }
    // The worker first: it starts time queries of its own until it ends.
    if (worker) {
        StopAndJoin(*worker);
    }
    stopTimeQry();
    // The heartbeat is joined here too: no thread outlives the services.
    if (heartBeat) {
        StopAndJoin(*heartBeat);
    }
    // When this runs on the worker's own thread, stopTimeQry above skips its join, so the retired
    // queries are joined here instead, except one that is the calling thread.
    JoinRetired();
    started_ = false;
}

void TimeQryService::RetireTimeQuery() {
    // Called with mutex_ held.
    if (timeQry_) {
        MV_LOGI("[timeqry] stopTimeQry");
        // The query is kept rather than dropped, so its thread can be joined later without holding
        // mutex_.
        timeQry_->RequestStop();
        retired_.push_back(std::move(timeQry_));
        timeQry_.reset();
    }
}

void TimeQryService::JoinRetired() {
    std::vector<std::shared_ptr<TimeQry>> joinable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // erase returns the next iterator. A retired query that is the calling thread stays in
        // retired_ for a later call made from another thread.
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (IsCallingThread(**it)) {
                ++it;
            } else {
                joinable.push_back(std::move(*it));
                it = retired_.erase(it);
            }
        }
    }
    for (auto& timeQry : joinable) {
        // Stop is called outside the lock, so a query that calls back into the service while it
        // ends can still take mutex_.
        timeQry->Stop();
    }
}

bool TimeQryService::startTimeQry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (timeQry_ && !timeQry_->IsServerLogout()) {
            // A live query is reused without starting a second one.
            return true;
        }
        RetireTimeQuery();
        auto timeQry = std::make_shared<TimeQry>();
        if (!timeQry->Start(0)) {
            MV_LOGE("[timeqry] Start failed.");
            // A query whose Start failed still goes to retired_, so a later JoinRetired calls its
            // Stop like any other.
            retired_.push_back(timeQry);
            return false;
        }
        timeQry_ = timeQry;
        MV_LOGI("[timeqry] startTimeQry success");
    }
    return true;
}

void TimeQryService::stopTimeQry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RetireTimeQuery();
    }
    // The worker calls this while its own link is down; it must not wait for
    // a time query that may itself be waiting for the worker to stop.
    std::shared_ptr<CLongConnTcmgrdWorker> worker = GetTcmgrdWorker();
    // In that case the retired query stays in retired_ until UninitService or a later stopTimeQry
    // from another thread joins it.
    if (worker && IsCallingThread(*worker)) {
        return;
    }
    JoinRetired();
}

bool TimeQryService::HasTimeQuery() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(timeQry_);
}

void TimeQryService::StartTimeQueryThread() {
    MV_LOGI("StartTimeQuery thread");
    // started_ is set only after both threads have started, so after a failed start the next call
    // tries again, and startTimeQry reuses a live query.
    if (started_) {
        return;
    }
    if (!InitService()) {
        MV_LOGE("[timequery] InitService failed");
        return;
    }
    if (!startTimeQry()) {
        MV_LOGE("[timeqry] service thread start failed.");
        return;
    }
    std::shared_ptr<CLongConnTcmgrdWorker> worker = GetTcmgrdWorker();
    // If the worker fails here, the time query started above keeps running and started_ stays
    // false.
    if (!worker || !worker->Start(0)) {
        MV_LOGE("[tcmgrd] service thread start failed");
        return;
    }
    started_ = true;
}

void TimeQryService::StopTimeQueryThread(bool keepTimeQuery) {
    MV_LOGI("[UDM] TimeQryService Stop VDC connect");
    // The worker first: it starts time queries of its own until it ends.
    std::shared_ptr<CLongConnTcmgrdWorker> worker = GetTcmgrdWorker();
    if (worker) {
        StopAndJoin(*worker);
    }
    // With keepTimeQuery the query keeps running. started_ is still cleared, so a later
    // StartTimeQueryThread runs again and reuses that query.
    if (!keepTimeQuery) {
        stopTimeQry();
    }
    started_ = false;
}

void TimeQryService::StartHeartBeatWithUDM() {
    MV_LOGI("[UDM] start heartbeat thread with udm");
    if (!InitService()) {
        MV_LOGE("[UDM] Init TimeQryService failed");
        return;
    }
    std::shared_ptr<UDMHeartBeat> heartBeat = GetHeartBeat();
    // Outside UDM mode InitService makes no heartbeat, so this logs a failure.
    if (!heartBeat || !heartBeat->Start(0)) {
        MV_LOGE("[UDM] heartbeat thread start failed");
    }
}

void TimeQryService::StopHeartBeatWithUDM() {
    MV_LOGI("[UDM] stop heartbeat thread with udm");
    std::shared_ptr<UDMHeartBeat> heartBeat = GetHeartBeat();
    if (heartBeat) {
        StopAndJoin(*heartBeat);
    }
}

void TimeQryService::SetTimeQryUpdate(bool update) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no query this does nothing, and the flag is not kept for a later query.
    if (timeQry_) {
        timeQry_->SetUpdateFlag(update);
    }
}

std::shared_ptr<CLongConnTcmgrdWorker> TimeQryService::GetTcmgrdWorker() {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_;
}

std::shared_ptr<UDMHeartBeat> TimeQryService::GetHeartBeat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heartBeat_;
}

std::shared_ptr<CLongConnTcmgrdWorker> TimeQryService::CreateTcmgrdWorker() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_) {
        worker_ = std::make_shared<CLongConnTcmgrdWorker>();
        if (workerTimingSet_) {
            worker_->SetTimingForTesting(workerTiming_);
        }
    }
    return worker_;
}

void TimeQryService::DestroyTcmgrdWorker() {
    std::shared_ptr<CLongConnTcmgrdWorker> worker;
    std::shared_ptr<UDMHeartBeat> heartBeat;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker = std::move(worker_);
        worker_.reset();
        heartBeat = std::move(heartBeat_);
        heartBeat_.reset();
        // With worker_ null and inited_ false, the next InitService creates a fresh worker and
        // sets its hooks again.
        inited_ = false;
    }
    if (worker) {
        StopAndJoin(*worker);
    }
    if (heartBeat) {
        StopAndJoin(*heartBeat);
    }
    started_ = false;
}

void TimeQryService::SetWorkerTimingForTesting(const CLongConnTcmgrdWorker::Timing& timing) {
    std::lock_guard<std::mutex> lock(mutex_);
    workerTiming_ = timing;
    workerTimingSet_ = true;
    if (worker_) {
        worker_->SetTimingForTesting(timing);
    }
}

void TimeQryService::SetVdcTimeWanted(bool wanted) {
    vdcTimeWanted_ = wanted;
    // The time is reset when the query is turned off as well, so a later enable never waits out an
    // old interval.
    lastVdcTimeQuery_ = 0;
}
