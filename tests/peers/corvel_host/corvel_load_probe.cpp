// Loads one library alone, as a process that loaded nothing for it first
// would (RTLD_NOW, RTLD_LOCAL), and prints as JSON lines whether it loaded,
// which of the named symbols it resolves and which shared objects the
// process holds afterwards. It links nothing of the suite, so what the
// library needs must come with the library itself.
//
// Usage: corvel_load_probe OUTPUT LIBRARY [SYMBOL...]
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <string>

namespace {

// Prints one shared object of the process, tagged "before" or "object".
FILE* g_out = stdout;

int PrintObject(dl_phdr_info* info, size_t, void* tag) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        fprintf(g_out, "{\"event\":\"%s\",\"name\":\"%s\"}\n", static_cast<const char*>(tag),
                info->dlpi_name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (g_out = fopen(argv[1], "we")) == nullptr) {
        fprintf(stderr, "usage: corvel_load_probe OUTPUT LIBRARY [SYMBOL...]\n");
        return 2;
    }
    dl_iterate_phdr(PrintObject, const_cast<char*>("before"));
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(g_out, "{\"event\":\"loaded\",\"ok\":false}\n");
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    fprintf(g_out, "{\"event\":\"loaded\",\"ok\":true}\n");
    for (int i = 3; i < argc; ++i) {
        fprintf(g_out, "{\"event\":\"symbol\",\"name\":\"%s\",\"found\":%s}\n", argv[i],
                dlsym(library, argv[i]) != nullptr ? "true" : "false");
    }
    dl_iterate_phdr(PrintObject, const_cast<char*>("object"));
    fclose(g_out);
    return 0;
}
