// A test program as libvorn's host, set up the way corvel sets itself up:
// before any test runs, the libraries libvorn takes its functions from are
// loaded into the process globally (and libvorn itself, for a program that
// drives it by name as libqiro does). A function the program itself defines
// under the same name (a stand-in) is found first.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void LoadGlobally(const char* library) {
    if (dlopen(library, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        fprintf(stderr, "the test host cannot load %s: %s\n", library, dlerror());
        abort();
    }
}

const bool g_loaded = [] {
    LoadGlobally("libcrypto.so.3");
    LoadGlobally("libsrt.so.1.5");
    LoadGlobally("libz.so.1");
    LoadGlobally("liblzo2.so.2");
    LoadGlobally(TORVIN_LIBRARY);
#ifdef VORN_LIBRARY
    LoadGlobally(VORN_LIBRARY);
#endif
    return true;
}();

}  // namespace
