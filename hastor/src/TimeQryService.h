// The service that owns hastor's long-lived VDC links: the time-query link,
// the terminal-manager worker and, in UDM mode, the heartbeat. It decides
// what starts and stops them and in which order; the links do the talking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ECService.h"
#include "TcmgrdWorker.h"

class TimeQry;
class UDMHeartBeat;

class TimeQryService : public ECService {
public:
    static TimeQryService* GetInstance();
    ~TimeQryService() override;
    // Creates the worker (and in UDM mode the heartbeat); no link runs yet.
    bool InitService() override;
    // Stops and joins every link the service started, the heartbeat included.
    void UninitService() override;

    // The time query, then the terminal-manager worker; once until stopped.
    void StartTimeQueryThread();
    // Stops the worker and, unless keepTimeQuery, the time query.
    void StopTimeQueryThread(bool keepTimeQuery);
    // Keeps a running time query the VDC has not logged out, else starts a new one.
    bool startTimeQry();
    void stopTimeQry();
    void StartHeartBeatWithUDM();
    void StopHeartBeatWithUDM();
    // Tells the running time query whether a session is active.
    void SetTimeQryUpdate(bool update);

    bool IsStarted() const { return started_.load(); }
    bool HasTimeQuery();

    // The terminal-manager worker; null while there is none.
    std::shared_ptr<CLongConnTcmgrdWorker> GetTcmgrdWorker();
    // Creates the worker (once) and returns it.
    std::shared_ptr<CLongConnTcmgrdWorker> CreateTcmgrdWorker();
    void DestroyTcmgrdWorker();
    std::shared_ptr<UDMHeartBeat> GetHeartBeat();

    // Whether the time query asks the VDC for its time, and when it last did
    // (seconds since 1970; 0: ask at the next cycle).
    void SetVdcTimeWanted(bool wanted);
    bool IsVdcTimeWanted() const { return vdcTimeWanted_.load(); }
    int64_t GetLastVdcTimeQuery() const { return lastVdcTimeQuery_.load(); }
    void SetLastVdcTimeQuery(int64_t seconds) { lastVdcTimeQuery_ = seconds; }

    // Tests: the timing every worker made from now on takes.
    void SetWorkerTimingForTesting(const CLongConnTcmgrdWorker::Timing& timing);

private:
    TimeQryService() = default;
    // Joins the time queries that were told to stop, except the calling thread's own.
    void JoinRetired();
    // Tells the running time query to stop and keeps it for a later join.
    void RetireTimeQuery();

    // Guards the thread members; never held while a thread is joined, so
    // that a link stopping another link cannot wait on a thread that waits on it.
    std::mutex mutex_;
    std::shared_ptr<CLongConnTcmgrdWorker> worker_;
    std::shared_ptr<TimeQry> timeQry_;
    std::vector<std::shared_ptr<TimeQry>> retired_;
    std::shared_ptr<UDMHeartBeat> heartBeat_;
    bool inited_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> vdcTimeWanted_{false};
    std::atomic<int64_t> lastVdcTimeQuery_{0};
    bool workerTimingSet_ = false;
    CLongConnTcmgrdWorker::Timing workerTiming_;
};
