// The service that owns the hastor.sock server thread.
#pragma once

#include <memory>

#include "ECService.h"

class HastorSockServer;

class ClientService : public ECService {
public:
    static ClientService* GetInstance();
    ~ClientService() override;
    bool InitService() override;
    void UninitService() override;

private:
    ClientService();
    std::unique_ptr<HastorSockServer> server_;  // serves hastor.sock while running
};
