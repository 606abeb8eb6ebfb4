// hastor.sock methods on the session and its configuration, the reports of
// the desktop session and the small orders passed on to the terminal-manager
// link and the time query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

// One exception report as the terminal manager takes it: 114 bytes in the
// client's little-endian order, user_name zero-padded without a terminator
// when it fills its 97 bytes.
constexpr size_t kExceptionRecordSize = 114;
constexpr size_t kExceptionUserNameSize = 97;
struct ExceptionReport {
    uint32_t eventTime = 0;
    uint32_t serverIp = 0;
    uint16_t delay = 0;
    uint16_t jitter = 0;
    uint8_t linkProto = 0;
    uint32_t vmTag = 0;
    std::string userName;
};
void BuildExceptionRecord(const ExceptionReport& report, uint8_t record[kExceptionRecordSize]);

int HandlerGetClientSN(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSessionGetRcConf(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSessionGetConfXml(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerRappGetConf(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerRappGetRcInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandRappGetVDCInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerExceptionLogParse(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerNetDetectParmSync(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerGetVdcTime(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerCloseGetVdcTime(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerUpdateClientName(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerResetShortcuts(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
