// Functions a plug-in takes from its host process instead of linking the
// library that has them (corvel loads that library before the plug-in).
// Header only, for the plug-ins that may not link libtorvin.
#pragma once

#include <dlfcn.h>

namespace morvane {

// Looks the name up among the process's global symbols; `complete` turns
// false when it is not there.
template <typename T>
void BindHostSymbol(T& slot, const char* name, bool& complete) {
    slot = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
    complete = complete && slot != nullptr;
}

}  // namespace morvane
