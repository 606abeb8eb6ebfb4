// Loads one library alone, as a process that loaded nothing for it first
// would (RTLD_NOW, RTLD_LOCAL), and prints as JSON lines whether it loaded,
// which of the named symbols it resolves and which shared objects the
// process holds afterwards. It links nothing of the suite, so what the
// library needs must come with the library itself.
//
// Usage: corvel_load_probe LIBRARY [SYMBOL...]
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <string>

namespace {

// Prints one shared object of the process, tagged "before" or "object".
int PrintObject(dl_phdr_info* info, size_t, void* tag) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        printf("{\"event\":\"%s\",\"name\":\"%s\"}\n", static_cast<const char*>(tag),
               info->dlpi_name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: corvel_load_probe LIBRARY [SYMBOL...]\n");
        return 2;
    }
    dl_iterate_phdr(PrintObject, const_cast<char*>("before"));
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        printf("{\"event\":\"loaded\",\"ok\":false}\n");
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    printf("{\"event\":\"loaded\",\"ok\":true}\n");
    for (int i = 2; i < argc; ++i) {
        printf("{\"event\":\"symbol\",\"name\":\"%s\",\"found\":%s}\n", argv[i],
               dlsym(library, argv[i]) != nullptr ? "true" : "false");
    }
    dl_iterate_phdr(PrintObject, const_cast<char*>("object"));
    return 0;
}
