// The plug-in's INI reader and its flag file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The value of the first line whose key begins with `key` in `section` of
// the file: its full length (value gets at most size - 1 characters and a
// NUL, and is emptied first), or 0 when nothing was found or on a failure.
int config_file_get(const char* file, const char* section, const char* key, char* value, int size);
// The same lookup in a stream, read from where it stands to its end.
int config_stream_get(FILE* stream, const char* section, const char* key, char* value, int size);

// The plug-in's flag file under the installed root.
std::string qiro_flag_file_path();

// Takes g_log_level_flag from section "log_level", key "log_level_flag" of
// the flag file when the value is a number above 0; otherwise it stays.
void qiro_conf_log_level(const char* flag_file);

// Sets *target from the key when its value is a number above 0 (a file can
// switch options on, never off); logs "<name>[value], ret[lookup]" and gives
// the lookup's result.
int qiro_conf_uint(const char* flag_file, const char* section, const char* key, const char* name,
                   uint32_t* target);

struct qiro_manager;
struct _qiro_presentation;
// The manager's keys, read afresh at every start.
void qiro_manager_conf(qiro_manager* manager, const char* flag_file);
// The keys of one display (the key name followed by the display id).
void qiro_display_conf(_qiro_presentation* presentation, const char* flag_file);
