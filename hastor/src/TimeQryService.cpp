#include "TimeQryService.h"

#include "Torvin/LogFile.h"

TimeQryService* TimeQryService::GetInstance() {
    static TimeQryService instance;
    return &instance;
}

bool TimeQryService::InitService() {
    return true;
}

void TimeQryService::UninitService() {}
