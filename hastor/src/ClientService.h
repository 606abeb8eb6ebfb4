// The service that owns the hastor.sock server thread.
#pragma once

#include <memory>
#include <string>

#include "ECService.h"

class HastorSockServer;

class ClientService : public ECService {
public:
    static ClientService* GetInstance();
    ~ClientService() override;
    // Takes hastor.sock before any service runs, so that a name that cannot
    // be served ends the start at once; false with *why when it cannot.
    bool Listen(std::string* why);
    bool InitService() override;
    void UninitService() override;

private:
    ClientService();
    bool MakeServer();
    std::unique_ptr<HastorSockServer> server_;  // serves hastor.sock while running
};
