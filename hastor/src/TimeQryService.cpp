#include "TimeQryService.h"

#include "Torvin/LogFile.h"

TimeQryService* TimeQryService::GetInstance() {
    static TimeQryService instance;
    return &instance;
}

bool TimeQryService::InitService() {
    return true;
}

void TimeQryService::UninitService() {
    DestroyTcmgrdWorker();
}

std::shared_ptr<CLongConnTcmgrdWorker> TimeQryService::GetTcmgrdWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    return worker_;
}

std::shared_ptr<CLongConnTcmgrdWorker> TimeQryService::CreateTcmgrdWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (!worker_) {
        worker_ = std::make_shared<CLongConnTcmgrdWorker>();
    }
    return worker_;
}

void TimeQryService::DestroyTcmgrdWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    worker_.reset();
}

void TimeQryService::SetVdcTimeWanted(bool wanted) {
    vdcTimeWanted_ = wanted;
    lastVdcTimeQuery_ = 0;
}
