// The service that owns hastor's VDC links: the terminal-manager worker, the
// time-query link and, in UDM mode, the heartbeat. Its links come with the
// server links; until then it starts and stops empty.
#pragma once

#include "ECService.h"

class TimeQryService : public ECService {
public:
    static TimeQryService* GetInstance();
    bool InitService() override;
    void UninitService() override;

private:
    TimeQryService() = default;
};
