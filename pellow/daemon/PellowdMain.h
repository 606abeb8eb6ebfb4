// pellowd's start-up, loop and stop, on a device source given by its main.
#pragma once

#include <event2/event.h>

#include <functional>
#include <memory>

#include "LibeventUtil.h"
#include "Server.h"
#include "UsbSource.h"

namespace pellow {

struct DaemonOptions {
    ServerOptions server;
    // Map orders wait this long after a start that follows an abnormal end.
    int map_service_delay_ms = 5000;
    // Called on the loop's thread once the server listens (tests stop the
    // loop through the base).
    std::function<void(event_base*, Server*)> started;
};

// 0 when the loop ended after a successful start (SIGTERM, SIGINT or
// SIGHUP), -1 on any start-up failure.
int pellowd_main(UsbSource& source, const DaemonOptions& options = DaemonOptions());

event_base* init_libevent();
bool is_normal_start();
std::shared_ptr<libevent_util::Timer> handle_unnormal_start(event_base* base,
                                                            std::shared_ptr<Server> server,
                                                            int delay_ms);

}  // namespace pellow
