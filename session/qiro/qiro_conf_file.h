// The plug-in's INI reader and its flag file.
#pragma once

#include <string>

// The value of the first line whose key begins with `key` in `section` of
// the file: its full length (value gets at most size - 1 characters and a
// NUL, and is emptied first), or 0 when nothing was found or on a failure.
int config_file_get(const char* file, const char* section, const char* key, char* value, int size);

// The plug-in's flag file under the installed root.
std::string qiro_flag_file_path();

// Takes g_log_level_flag from section "log_level", key "log_level_flag" of
// the flag file when the value is a number above 0; otherwise it stays. (The
// other keys of the flag file wait for the plug-in's manager.)
void qiro_conf_log_level(const char* flag_file);
