// Flat interface over pcxx::ConfFile, exported under plain (unmangled) names.
//
// A handle is an opaque pointer to a pcxx::ConfFile, or to a store derived from
// it, whose own loadFromFile and saveToFile are then used. Strings passed in
// are copied; values passed out are copied, with their terminator, into the
// caller's buffer. A null argument makes a function return its failure result
// (0, false or nothing) without any other effect.
#pragma once

#include <string>

extern "C" {

// ---- On a handle

// A new empty store.
void* conf_new(void);
// A new store loaded from the file; null when the file cannot be read.
void* conf_new_ex(const char* path);
void conf_delete(void* handle);
// Merges the file into the store (nothing is cleared first).
bool conf_load(void* handle, const char* path);
bool conf_save(void* handle, const char* path);
void conf_clear(void* handle);
// True for an empty store and for a null handle.
bool conf_empty(void* handle);

// The value's length, after copying it with its terminator into `out`; 0 when
// the key is absent or its value empty, `out` then untouched. `out` must hold
// CONF_GET_BUFFER_SIZE bytes: a longer value is refused (0, with a logged
// error). Values read from a file always fit.
int conf_get(void* handle, const char* section, const char* key, char* out);
// As conf_get, but a value of outSize characters or more yields 0 with `out`
// untouched.
int conf_get_ex(void* handle, const char* section, const char* key, char* out, int outSize);
void conf_set(void* handle, const char* section, const char* key, const char* value);
// True when the value was changed; false when it already was `value` (an
// absent key counts as the empty value).
bool conf_modify(void* handle, const char* section, const char* key, const char* value);
void conf_rm_key(void* handle, const char* section, const char* key);
void conf_rm_section(void* handle, const char* section);
void conf_mv_section(void* handle, const char* from, const char* to);
// The first section whose name equals `name` ignoring ASCII case, as stored.
bool conf_query_case_section(void* handle, const std::string& name, std::string& out);

// ---- One call per file operation: load, act, (save,) forget.

// As conf_get on the file's content; a missing file reads as empty.
int config_file_get(const char* path, const char* section, const char* key, char* out);
// 0 when the file cannot be read; else as conf_get_ex.
int conf_file_get(const char* path, const char* section, const char* key, char* out, int outSize);
// The following fail, without creating a file, when the file cannot be read;
// else they return the result of saving.
bool conf_file_set(const char* path, const char* section, const char* key, const char* value);
bool conf_file_rmkey(const char* path, const char* section, const char* key);
bool conf_file_rmsection(const char* path, const char* section);
bool conf_file_mvsection(const char* path, const char* from, const char* to);

}  // extern "C"

// The buffer size conf_get and config_file_get rely on.
constexpr int CONF_GET_BUFFER_SIZE = 1024;
