#define QIRO_LOG_MODULE "qiro_conf_file"
#include "qiro_conf_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Morvane/PathRule.h"
#include "qiro_log.h"

namespace {

bool is_trimmed(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// The part of [begin, end) without trimmed characters at either end.
void trim(const char** begin, const char** end) {
    while (*begin < *end && is_trimmed(**begin)) {
        ++*begin;
    }
    while (*end > *begin && is_trimmed(*(*end - 1))) {
        --*end;
    }
}

}  // namespace

int config_file_get(const char* file, const char* section, const char* key, char* value, int size) {
    if (value == nullptr || size < 1) {
        return 0;
    }
    value[0] = '\0';
    if (file == nullptr || section == nullptr || key == nullptr) {
        return 0;
    }
    FILE* stream = fopen(file, "re");
    if (stream == nullptr) {
        return 0;
    }
    const size_t key_length = strlen(key);
    bool inside = false;
    char line[1024];
    int found = 0;
    while (fgets(line, sizeof(line), stream) != nullptr) {
        const char* begin = line;
        const char* end = line + strlen(line);
        while (end > begin && is_trimmed(*(end - 1))) {
            --end;
        }
        if (begin == end || *begin == '#') {
            continue;
        }
        if (*begin == '[' && *(end - 1) == ']' && end - begin >= 2) {
            size_t name_length = static_cast<size_t>(end - begin - 2);
            inside = !inside && name_length == strlen(section) &&
                     strncmp(begin + 1, section, name_length) == 0;
            continue;
        }
        const char* equals = static_cast<const char*>(memchr(begin, '=', end - begin));
        if (!inside || equals == nullptr) {
            continue;
        }
        const char* key_begin = begin;
        const char* key_end = equals;
        trim(&key_begin, &key_end);
        if (key_begin == key_end || static_cast<size_t>(key_end - key_begin) < key_length ||
            strncmp(key_begin, key, key_length) != 0) {
            continue;
        }
        const char* value_begin = equals + 1;
        const char* value_end = end;
        trim(&value_begin, &value_end);
        size_t length = static_cast<size_t>(value_end - value_begin);
        size_t copied = length < static_cast<size_t>(size - 1) ? length : size - 1;
        memcpy(value, value_begin, copied);
        value[copied] = '\0';
        found = static_cast<int>(length);
        break;
    }
    fclose(stream);
    return found;
}

std::string qiro_flag_file_path() {
    return morvane::pathrule::RootFromEnvironment() + morvane::pathrule::kEtcDir +
           "/qiro_file_flags.ini";
}

void qiro_conf_log_level(const char* flag_file) {
    char value[1024];
    int ret = config_file_get(flag_file, "log_level", "log_level_flag", value, sizeof(value));
    if (ret > 0) {
        long long number = strtoll(value, nullptr, 10);
        int flag = number > INT_MAX   ? INT_MAX
                   : number < INT_MIN ? INT_MIN
                                      : static_cast<int>(number);
        QIRO_LOG(QIRO_LOG_INFO, "log_level_flag[%d]", flag);
        if (flag > 0) {
            g_log_level_flag = flag;
        }
    }
    QIRO_LOG(QIRO_LOG_INFO, "g_log_level_flag[%d], ret[%d]", g_log_level_flag.load(), ret);
}
