// The service that owns hastor's VDC links: the terminal-manager worker, the
// time-query link and, in UDM mode, the heartbeat. Its links come with the
// server links; until then it starts and stops empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ECService.h"
#include "TcmgrdWorker.h"

class TimeQryService : public ECService {
public:
    static TimeQryService* GetInstance();
    bool InitService() override;
    void UninitService() override;

    // The terminal-manager worker; null while there is none.
    std::shared_ptr<CLongConnTcmgrdWorker> GetTcmgrdWorker();
    // Creates the worker (once) and returns it. Its connection, which fills the
    // settings, waits for the terminal-manager link.
    std::shared_ptr<CLongConnTcmgrdWorker> CreateTcmgrdWorker();
    void DestroyTcmgrdWorker();

    // Whether the time query asks the VDC for its time, and when it last did
    // (seconds since 1970; 0: ask at the next cycle).
    void SetVdcTimeWanted(bool wanted);
    bool IsVdcTimeWanted() const { return vdcTimeWanted_.load(); }
    int64_t GetLastVdcTimeQuery() const { return lastVdcTimeQuery_.load(); }
    void SetLastVdcTimeQuery(int64_t seconds) { lastVdcTimeQuery_ = seconds; }

private:
    TimeQryService() = default;

    std::mutex workerMutex_;
    std::shared_ptr<CLongConnTcmgrdWorker> worker_;
    std::atomic<bool> vdcTimeWanted_{false};
    std::atomic<int64_t> lastVdcTimeQuery_{0};
};
