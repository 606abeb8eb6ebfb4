/*
 * Holds the single hastor.sock server, built on demand over TupalClient's session state and shared
 * by Listen and InitService: Listen builds it and takes the socket name early, InitService reuses
 * it (or builds it) and starts it, and UninitService, also run by the destructor, stops and drops
 * it.
 */
#include "ClientService.h"

#include <new>

#include "HastorSockServer.h"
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

bool ClientService::MakeServer() {
    if (!server_) {
        // It serves the one session state every handler works on.
        server_.reset(new (std::nothrow) HastorSockServer(*TupalClient::GetInstance()));
    }
    if (!server_) {
        MV_LOGE("init TupalClient socket client failed");
        return false;
    }
    return true;
}

bool ClientService::Listen(std::string* why) {
    if (!MakeServer()) {
        *why = "hastor.sock cannot be served: out of memory";
        return false;
    }
    if (!server_->Listen()) {
        *why = server_->failure();
        // A server that failed to listen is dropped, so the next MakeServer builds a fresh one
        // instead of reusing it.
        server_.reset();
        return false;
    }
    return true;
}

bool ClientService::InitService() {
    if (!MakeServer()) {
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
