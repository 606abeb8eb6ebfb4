#include "ClientService.h"

#include <new>

#include "Torvin/LogFile.h"
#include "TupalClient.h"

ClientService* ClientService::GetInstance() {
    static ClientService instance;
    return &instance;
}

ClientService::ClientService() {}

ClientService::~ClientService() {
    UninitService();
}

bool ClientService::InitService() {
    server_.reset(new (std::nothrow) TupalClient());
    if (!server_) {
        MV_LOGE("init TupalClient socket client failed");
        return false;
    }
    MV_LOGI("InitService");
    server_->Start(0);
    return true;
}

void ClientService::UninitService() {
    MV_LOGI("Client UninitService");
    if (server_) {
        server_->Stop();
        server_.reset();
    }
}
