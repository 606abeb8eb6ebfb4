/*
 * Moves the session id from the command line into the environment of the program started next,
 * with libc calls alone. TakeSessionIdArgument must run first, because it fills the entry that
 * BarEnvironment then puts into a copy of the environment. BarProgramPath gives the program to
 * start.
 */
#include "SessionIdHandover.h"

#include <cstdlib>
#include <cstring>

#include "Morvane/PathRule.h"
#include "Torvin/CommandRunner.h"

namespace kimbal {

namespace {

const char kSessionIdOption[] = "--twfid";
const char kBarName[] = "/kimbal";

// "NAME=" at the start of an environment entry.
bool NamesVariable(const char* entry, const char* name) {
    const size_t length = strlen(name);
    // entry[length] is read only after the first length bytes matched, so it is at most the
    // entry's terminator; "NAMEX=1" does not match NAME.
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

}  // namespace

bool TakeSessionIdArgument(int argc, char** argv, char* entry, size_t entrySize) {
    entry[0] = '\0';
    bool taken = false;
    bool fits = true;
    // From the end: a wiped value is never compared again, and the first
    // name met is the last one given, whose value the bar's scan keeps.
    for (int i = argc - 2; i >= 1; --i) {
        if (strcmp(argv[i], kSessionIdOption) != 0) {
            continue;
        }
        char* value = argv[i + 1];
        const size_t length = strlen(value);
        if (!taken) {
            taken = true;
            const size_t nameLength = strlen(torvin::kSessionIdEnv);
            // The test is strictly less, which leaves one byte for the terminator that the copy of
            // length+1 bytes brings along.
            fits = nameLength + 1 + length < entrySize;
            if (fits) {
                memcpy(entry, torvin::kSessionIdEnv, nameLength);
                entry[nameLength] = '=';
                memcpy(entry + nameLength + 1, value, length + 1);
            }
        }
        memset(value, 0, length);
    }
    return fits;
}

char** BarEnvironment(char* const* environment, char* entry) {
    size_t count = 0;
    bool handedOver = false;
    for (char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
        ++count;
        if (NamesVariable(*e, torvin::kSessionIdEnv) &&
            (*e)[strlen(torvin::kSessionIdEnv) + 1] != '\0') {
            handedOver = true;
        }
    }
    // count slots hold the kept pointers, plus one for entry and one for the closing null; e.g. 3
    // strings give 5 slots. The array points at the caller's strings and does not copy them.
    char** out = static_cast<char**>(malloc((count + 2) * sizeof(char*)));
    if (out == nullptr) {
        return nullptr;
    }
    const bool add = entry[0] != '\0' && !handedOver;
    size_t n = 0;
    for (char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
        if (!(add && NamesVariable(*e, torvin::kSessionIdEnv))) {
            out[n++] = *e;
        }
    }
    if (add) {
        out[n++] = entry;
    }
    out[n] = nullptr;
    return out;
}

bool BarProgramPath(char* buffer, size_t size) {
    const char* root = getenv(morvane::pathrule::kRootVariable);
    const size_t rootLength = morvane::pathrule::RootPrefixLength(root);
    const size_t folderLength = strlen(morvane::pathrule::kLibexecDir);
    const size_t nameLength = strlen(kBarName);
    // The +1 is for the terminator, which the last copy brings along with kBarName.
    if (rootLength + folderLength + nameLength + 1 > size) {
        return false;
    }
    if (rootLength > 0) {
        memcpy(buffer, root, rootLength);
    }
    memcpy(buffer + rootLength, morvane::pathrule::kLibexecDir, folderLength);
    memcpy(buffer + rootLength + folderLength, kBarName, nameLength + 1);
    return true;
}

}  // namespace kimbal
