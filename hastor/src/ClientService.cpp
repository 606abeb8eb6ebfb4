#include "ClientService.h"

#include "Torvin/LogFile.h"

ClientService* ClientService::GetInstance() {
    static ClientService instance;
    return &instance;
}

ClientService::~ClientService() { UninitService(); }

bool ClientService::InitService() {
    MV_LOGI("InitService");
    return true;
}

void ClientService::UninitService() { MV_LOGI("Client UninitService"); }
