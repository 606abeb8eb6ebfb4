// Whether the resources a session has in use let USB devices be redirected:
// the one check of the answer hastor gives to get_used_reses_info, for the
// tray and the session bar alike. Apart from the rest of libpellow, so that
// the bar needs no USB stack for it.
#pragma once

#include <functional>
#include <string>

#include <rapidjson/document.h>

namespace pellow {

enum class ConflictRecord { kError, kWarning, kInfo };

// Where the check writes its records: their level and text (no line end).
using ConflictLog = std::function<void(ConflictRecord level, const std::string& text)>;

// The params of usb_manage_used_res_info, as received: an object whose
// "result" array lists the resources in use, each an object with an unsigned
// "rc_type" (0 a virtual desktop, 1 a remote application on a virtual
// machine, 2 one on a Windows server). The value is 7 for all three kinds, 6
// for the two kinds of remote application, 5 for a desktop with a Windows
// server application, 4 for a desktop with a virtual machine's application,
// 3, 2 and 1 for one kind alone (server, virtual machine, desktop), and 0 for
// none: from 5 on the devices cannot be redirected. Elements of another shape
// are logged and skipped; params that are not an object with a "result"
// array give -1 (logged).
int CheckUSBManagementConflict(const rapidjson::Value& params, const ConflictLog& log);

}  // namespace pellow
