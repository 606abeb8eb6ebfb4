/*
 * Exports the flat functions of garvo/conf.h over pcxx::ConfFile. Most handle functions return
 * early on a null pointer argument, then cast the opaque handle back to the store and forward the
 * call. Each path function builds a local store, loads the file, acts on it and, for a change,
 * saves it back to the same path. Every read ends in one copy routine. That routine writes the
 * value with its terminator into the caller's buffer, or leaves the buffer untouched. The unsized
 * reads also log a refusal for values that cannot fit CONF_GET_BUFFER_SIZE.
 */
#include "garvo/conf.h"

#include <cstring>
#include <memory>
#include <new>

#include "Torvin/LogFile.h"
#include "garvo/ConfFile.h"

namespace {

// Only casts, so a null handle gives a null pointer. Every caller that dereferences it checks the
// handle first, while conf_delete relies on delete of null doing nothing.
pcxx::ConfFile* Store(void* handle) {
    return static_cast<pcxx::ConfFile*>(handle);
}

// Copies the value with its terminator when it is shorter than outSize.
int CopyValue(const std::string& value, char* out, int outSize) {
    // Returns 0 without writing for an empty value, and for any value that would leave no room for
    // the terminator. A zero or negative outSize therefore refuses every value. With outSize 8,
    // "abcdefg" (7 characters) is copied as 8 bytes and returns 7, while "abcdefgh" (8) returns 0.
    if (value.empty() || static_cast<long long>(value.size()) >= outSize) {
        return 0;
    }
    memcpy(out, value.c_str(), value.size() + 1);
    return static_cast<int>(value.size());
}

// conf_get without a size from the caller: the buffer is CONF_GET_BUFFER_SIZE.
int CopyUnsized(const std::string& value, const char* section, const char* key, char* out) {
    // Logs the same values that CopyValue would refuse, so an oversized value differs from an
    // absent one only in the log. A value of 1023 characters still fits 1024 bytes with its
    // terminator; one of 1024 is refused.
    if (value.size() >= static_cast<size_t>(CONF_GET_BUFFER_SIZE)) {
        MV_LOGE("value of [%s] %s is %zu characters, too long to read", section, key, value.size());
        return 0;
    }
    return CopyValue(value, out, CONF_GET_BUFFER_SIZE);
}

}  // namespace

extern "C" {

void* conf_new(void) {
    // With std::nothrow a failed allocation returns null, so no exception crosses the C interface.
    return new (std::nothrow) pcxx::ConfFile();
}

void* conf_new_ex(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    // The unique_ptr frees the store when the load fails, so only a loaded store is released to
    // the caller as a handle.
    std::unique_ptr<pcxx::ConfFile> store(new (std::nothrow) pcxx::ConfFile());
    if (!store || !store->loadFromFile(path)) {
        return nullptr;
    }
    return store.release();
}

void conf_delete(void* handle) {
    delete Store(handle);
}

bool conf_load(void* handle, const char* path) {
    if (handle == nullptr || path == nullptr) {
        return false;
    }
    return Store(handle)->loadFromFile(path);
}

bool conf_save(void* handle, const char* path) {
    if (handle == nullptr || path == nullptr) {
        return false;
    }
    return Store(handle)->saveToFile(path);
}

void conf_clear(void* handle) {
    if (handle != nullptr) {
        Store(handle)->clear();
    }
}

bool conf_empty(void* handle) {
    return handle == nullptr || Store(handle)->empty();
}

int conf_get(void* handle, const char* section, const char* key, char* out) {
    if (handle == nullptr || section == nullptr || key == nullptr || out == nullptr) {
        return 0;
    }
    return CopyUnsized(Store(handle)->getValue(section, key), section, key, out);
}

int conf_get_ex(void* handle, const char* section, const char* key, char* out, int outSize) {
    if (handle == nullptr || section == nullptr || key == nullptr || out == nullptr) {
        return 0;
    }
    return CopyValue(Store(handle)->getValue(section, key), out, outSize);
}

void conf_set(void* handle, const char* section, const char* key, const char* value) {
    if (handle == nullptr || section == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    Store(handle)->setValue(section, key, value);
}

bool conf_modify(void* handle, const char* section, const char* key, const char* value) {
    if (handle == nullptr || section == nullptr || key == nullptr || value == nullptr) {
        return false;
    }
    return Store(handle)->modiValue(section, key, value);
}

void conf_rm_key(void* handle, const char* section, const char* key) {
    if (handle == nullptr || section == nullptr || key == nullptr) {
        return;
    }
    Store(handle)->rmKey(section, key);
}

void conf_rm_section(void* handle, const char* section) {
    if (handle == nullptr || section == nullptr) {
        return;
    }
    Store(handle)->rmSection(section);
}

void conf_mv_section(void* handle, const char* from, const char* to) {
    if (handle == nullptr || from == nullptr || to == nullptr) {
        return;
    }
    Store(handle)->mvSection(from, to);
}

// Takes std::string references, so despite its unmangled name only C++ callers can use it.
bool conf_query_case_section(void* handle, const std::string& name, std::string& out) {
    if (handle == nullptr) {
        return false;
    }
    return Store(handle)->queryCaseSection(name, out);
}

// Unlike conf_file_get, it ignores a failed load and looks up in the empty store, so an unreadable
// file and an absent key both give 0.
int config_file_get(const char* path, const char* section, const char* key, char* out) {
    if (path == nullptr || section == nullptr || key == nullptr || out == nullptr) {
        return 0;
    }
    pcxx::ConfFile store;
    store.loadFromFile(path);  // a missing file is an empty store
    return CopyUnsized(store.getValue(section, key), section, key, out);
}

int conf_file_get(const char* path, const char* section, const char* key, char* out, int outSize) {
    if (path == nullptr || section == nullptr || key == nullptr || out == nullptr) {
        return 0;
    }
    pcxx::ConfFile store;
    if (!store.loadFromFile(path)) {
        return 0;
    }
    return CopyValue(store.getValue(section, key), out, outSize);
}

bool conf_file_set(const char* path, const char* section, const char* key, const char* value) {
    if (path == nullptr || section == nullptr || key == nullptr || value == nullptr) {
        return false;
    }
    pcxx::ConfFile store;
    if (!store.loadFromFile(path)) {
        return false;
    }
    // Saving rewrites the whole file from the loaded store, so the untouched lines also go back in
    // the form that loading keeps, with spacing, line ends and unreadable lines normalised or
    // dropped.
    store.setValue(section, key, value);
    return store.saveToFile(path);
}

bool conf_file_rmkey(const char* path, const char* section, const char* key) {
    if (path == nullptr || section == nullptr || key == nullptr) {
        return false;
    }
    pcxx::ConfFile store;
    if (!store.loadFromFile(path)) {
        return false;
    }
    store.rmKey(section, key);
    return store.saveToFile(path);
}

bool conf_file_rmsection(const char* path, const char* section) {
    if (path == nullptr || section == nullptr) {
        return false;
    }
    pcxx::ConfFile store;
    if (!store.loadFromFile(path)) {
        return false;
    }
    store.rmSection(section);
    return store.saveToFile(path);
}

bool conf_file_mvsection(const char* path, const char* from, const char* to) {
    if (path == nullptr || from == nullptr || to == nullptr) {
        return false;
    }
    pcxx::ConfFile store;
    if (!store.loadFromFile(path)) {
        return false;
    }
    store.mvSection(from, to);
    return store.saveToFile(path);
}

}  // extern "C"
