// What the tray object's files share: the context its texts are translated
// in, the readers of a request's params and the font of its boxes.
#pragma once

#include <QCoreApplication>
#include <QFont>
#include <algorithm>
#include <cstdint>
#include <string>

#include "garvo/MvJsonRpc.h"

namespace fennig {

// The tray's texts keep the context its translation file names them by.
struct TrayTexts {
    Q_DECLARE_TR_FUNCTIONS(SystemTray)
};

inline constexpr char kPrivateDesktopLabel[] =
    QT_TRANSLATE_NOOP("SystemTray", "Requesting private desktop resource...\t\t\t ");
inline constexpr char kRemoteAppLabel[] =
    QT_TRANSLATE_NOOP("SystemTray", "Requesting remote application resource...\t\t\t ");

// A member of an object params value; null when params is not an object or
// lacks it.
inline const rapidjson::Value* Member(const rapidjson::Value& params, const char* name) {
    if (!params.IsObject()) {
        return nullptr;
    }
    auto found = params.FindMember(name);
    return found == params.MemberEnd() ? nullptr : &found->value;
}

inline bool GetString(const rapidjson::Value& params, const char* name, std::string* out) {
    const rapidjson::Value* value = Member(params, name);
    if (value == nullptr || !value->IsString()) {
        return false;
    }
    out->assign(value->GetString(), value->GetStringLength());
    return true;
}

inline bool GetInt64(const rapidjson::Value& params, const char* name, int64_t* out) {
    const rapidjson::Value* value = Member(params, name);
    if (value == nullptr || !value->IsInt64()) {
        return false;
    }
    *out = value->GetInt64();
    return true;
}

inline QFont YaHei(int pointSize, int weight = QFont::Normal) {
    QFont font("Microsoft YaHei");
    font.setPointSize(std::max(1, pointSize));
    font.setWeight(weight);
    return font;
}

}  // namespace fennig
