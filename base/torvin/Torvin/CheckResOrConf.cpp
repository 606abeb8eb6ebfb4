#include "Torvin/CheckResOrConf.h"

#include <cstring>

#include "Torvin/CheckSha1.h"
#include "Torvin/LogFile.h"

namespace {

const char kMarker[] = "hashmac=";
constexpr int kMarkerLen = 8;
constexpr int kDigestChars = 40;
// The bytes before the marker that belong to the trailer, not to the hashed text.
constexpr int kTrailerOpening = 4;
// The marker is looked for only this close to the end of the text.
constexpr int kSearchWindow = 110;
constexpr int kMinLen = 56;

}  // namespace

bool CheckRcOrConfSha1(RES_OR_CONF_TYPE type, const char* data, int len) {
    if ((type != RES_TYPE && type != CONF_TYPE) || data == nullptr || len <= 0) {
        MV_LOGE("invalid param!");
        return false;
    }
    if (len < kMinLen) {
        MV_LOGE("[MorvaneServiceClient] nDataLen(%d) is wrong!", len);
        return false;
    }

    const int start = len > kSearchWindow ? len - kSearchWindow : 0;
    const char* marker = FindRandMac(data + start, static_cast<size_t>(len - start), kMarker);
    if (marker == nullptr) {
        MV_LOGI(" not found hashmac!");
        return true;
    }
    const int m = static_cast<int>(marker - data);
    // The expected digest must stand whole inside the text.
    if (len - (m + kMarkerLen) < kDigestChars) {
        MV_LOGE("hashmac value is cut short!");
        return false;
    }
    char expected[kDigestChars + 1];
    memcpy(expected, data + m + kMarkerLen, kDigestChars);
    expected[kDigestChars] = '\0';

    if (m < kTrailerOpening) {
        MV_LOGE("Content is wrong!");
        return false;
    }

    char computed[kDigestChars + 1] = {};
    bool ok;
    if (type == RES_TYPE) {
        GetResKey key;
        ok = key.GetHexSha1Value(data, m - kTrailerOpening, computed, sizeof(computed));
        if (!ok) {
            MV_LOGE("2 failed!");
        }
    } else {
        GetConfKey key;
        ok = key.GetHexSha1Value(data, m - kTrailerOpening, computed, sizeof(computed));
        if (!ok) {
            MV_LOGE("1 failed!");
        }
    }
    if (!ok) {
        return false;
    }
    CheckValue compare;
    return compare.CheckCompare(expected, computed) == 0;
}
