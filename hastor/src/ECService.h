// The interface of hastor's services: started once by the service manager,
// stopped once when hastor ends.
#pragma once

class ECService {
public:
    virtual ~ECService() = default;
    virtual bool InitService() = 0;
    virtual void UninitService() = 0;
};
