// The service that owns the hastor.sock server thread.
#pragma once

#include "ECService.h"

class ClientService : public ECService {
public:
    static ClientService* GetInstance();
    ~ClientService() override;
    bool InitService() override;
    void UninitService() override;

private:
    ClientService() = default;
};
