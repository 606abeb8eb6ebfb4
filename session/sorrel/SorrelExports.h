// The library's exported functions, as the host calls them.
#pragma once

#include <cstdint>

#include "ClipdrCommon/SorrelHost.h"

extern "C" {
// 1 initialised; 0 for null records, a library already initialised, or a
// worker object that could not be made (nothing is left running then).
uint32_t initlibSorrel(SorrelListener* listener, SorrelStrategyIn* strategyIn);
void unInitlibSorrel();
// One message received on the virtual channel, copied before this returns:
// 0 queued, 1 the library is not initialised, 2 not queued.
uint32_t sendDvcData2libSorrel(void* data, uint32_t size);
void printlibSorrelStatus();
void sendFormatList2libSorrel(uint32_t* types, uint32_t count, int64_t serialNum);
void getFormatListfromlibSorrel();
void noticelibSorrelRelease();
void RequestClipDataFormlibSorrel(uint32_t type);
void sendClipboardDataTolibSorrel(uint32_t type, void* data, uint32_t size);
void noticelibSorrelCancelReceiveFiles(uint32_t unused);
void sendlibSorrelErr(uint32_t errorType, uint32_t code);
}
