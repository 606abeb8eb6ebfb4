// The checks every hastor.sock method makes on its params, each logged in the
// words the callers' logs are searched for.
#pragma once

#include <cstdint>
#include <string>

#include "Torvin/LogFile.h"
#include "garvo/MvJsonRpc.h"

namespace hastorsock {

// The params object; null (logged) when the request had none.
inline const rapidjson::Value* ParamsObject(const _MvJsonParamsObj& request) {
    if (!request.params.IsObject()) {
        MV_LOGE("local message params type is not object");
        return nullptr;
    }
    return &request.params;
}

// A member; null (logged) when it is missing.
inline const rapidjson::Value* Member(const rapidjson::Value& params, const char* name) {
    auto it = params.FindMember(name);
    if (it == params.MemberEnd()) {
        MV_LOGE("local message member is error");
        return nullptr;
    }
    return &it->value;
}

// An integer member (a negative one refused when minimum is 0).
inline bool Int64Member(const _MvJsonParamsObj& request, const char* name, int64_t& out,
                        int64_t minimum = INT64_MIN) {
    const rapidjson::Value* params = ParamsObject(request);
    const rapidjson::Value* value = params != nullptr ? Member(*params, name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    if (!value->IsInt64() || value->GetInt64() < minimum) {
        MV_LOGE("local message params type is not int64");
        return false;
    }
    out = value->GetInt64();
    return true;
}

// A text member.
inline bool StringMember(const _MvJsonParamsObj& request, const char* name, std::string& out) {
    const rapidjson::Value* params = ParamsObject(request);
    const rapidjson::Value* value = params != nullptr ? Member(*params, name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    if (!value->IsString()) {
        MV_LOGE("local message params type is not string");
        return false;
    }
    out.assign(value->GetString(), value->GetStringLength());
    return true;
}

}  // namespace hastorsock
