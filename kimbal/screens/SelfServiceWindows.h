// The self-service window as a user meets it: the page as the loopback VDC
// portal serves it, and the error panel when the portal's certificate is not
// trusted. The picture tool saves each, and the window check of the web
// tests looks at each.
#pragma once

#include "KimbalWindows.h"

namespace kimbal {
namespace screens {

// Starts the loopback portal under the private root that MORVANE_ROOT names
// and shows the window in each state in turn; false when the portal did not
// start, a page did not settle in time or a look said false.
bool ShowEachSelfServiceWindow(const Look& look);

// The name of each window ShowEachSelfServiceWindow shows, as it hands them
// to the look: what the window check holds the walk to.
QStringList SelfServiceWindowNames();

}  // namespace screens
}  // namespace kimbal
