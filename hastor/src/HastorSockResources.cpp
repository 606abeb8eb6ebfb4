#include "HastorSockResources.h"

#include <cstdint>

#include "RcParser.h"
#include "Torvin/LogFile.h"
#include "TupalClient.h"

int HandlerGetRcList(_MvJsonParamsObj& request, std::string& reply) {
    const rapidjson::Value& params = request.params;
    if (!params.IsObject() || !params.HasMember("pid")) {
        MV_LOGE("Local message don't have member pid");
        return -1;
    }
    const rapidjson::Value& pid = params["pid"];
    if (!pid.IsInt64()) {
        MV_LOGE("Local message params type is error");
        return -1;
    }
    TupalClient* client = TupalClient::GetInstance();
    client->SetSessionBarPid(static_cast<int32_t>(static_cast<uint32_t>(pid.GetInt64())));

    std::string list;
    if (!RcParser::GetInstance()->GetRcListString(request.id, list, client->GetCurVdcId())) {
        MV_LOGE("get resource list string failed!");
        return -1;
    }
    if (list.empty()) {
        MV_LOGE("get resource list failed");
    }
    reply = list;
    return 0;
}
