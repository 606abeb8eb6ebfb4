#include "HastorSockTray.h"

#include "AgentService.h"
#include "Torvin/LogFile.h"

int HandlerHasStartedTray(_MvJsonParamsObj& /*request*/, std::string& /*reply*/) {
    AgentService* agent = AgentService::GetInstance();
    agent->NotifyIconThread();
    if (!agent->HandleTrayStart()) {
        MV_LOGE("send tray started to the agent failed");
    }
    if (AgentService::GetOsType() == 1) {
        AgentService::uos_disable_force_quit();
    }
    return 0;
}
