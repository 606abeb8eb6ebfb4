/*
 * Reads hastor's resource-list reply into records and computes pixel geometry: the bar menu's
 * entry positions, the switch window's tile grid, its scroll range and wheel steps. The functions
 * share no state.
 */
#include "ResourceList.h"

#include <syslog.h>

#include <rapidjson/document.h>

#include "BarLog.h"

namespace kimbal {

int parseJsonDataForRcList(const std::string& reply, std::vector<RcRecord>* out) {
    out->clear();
    rapidjson::Document doc;
    doc.Parse(reply.c_str(), reply.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        KIMBAL_LOG(LOG_ERR, "resource list reply is no JSON object\n");
        return -8;
    }
    auto result = doc.FindMember("result");
    if (result == doc.MemberEnd()) {
        KIMBAL_LOG(LOG_ERR, "resource list reply without result\n");
        return -8;
    }
    if (!result->value.IsArray()) {
        KIMBAL_LOG(LOG_INFO, "key[rclist]'type  is not Array but %d\n",
                   static_cast<int>(result->value.GetType()));
        return -8;
    }
    int ret = 0;
    for (const rapidjson::Value& element : result->value.GetArray()) {
        if (!element.IsObject()) {
            // A non-object element stops the loop but keeps what was read, unlike an incomplete
            // record below, which empties the list.
            ret = -8;
            break;
        }
        auto id = element.FindMember("id");
        auto name = element.FindMember("name");
        // A record that is not whole shows nothing at all.
        if (id == element.MemberEnd() || name == element.MemberEnd() || !id->value.IsInt64() ||
            !name->value.IsString()) {
            KIMBAL_LOG(LOG_ERR, "resource record without id or name\n");
            out->clear();
            return -8;
        }
        out->push_back({id->value.GetInt64(),
                        std::string(name->value.GetString(), name->value.GetStringLength())});
    }
    for (const RcRecord& r : *out) {
        KIMBAL_LOG(LOG_INFO, "id:%d, name:%s\n", static_cast<int>(r.id), r.name.c_str());
    }
    return ret;
}

MenuLayout layoutMenuList(bool snapshots, bool selfService) {
    MenuLayout m;
    // e.g. both options: height 291, restore 118, network status 150, self-service 182, last
    // separator 218, power off 223, reset 255.
    m.height = 227 + (snapshots ? 32 : 0) + (selfService ? 32 : 0);
    m.separators = {40, 113};
    int b = 150;
    if (snapshots) {
        m.restore = 118;
        m.networkStatus = 150;
        b = 182;
    } else {
        m.networkStatus = 118;
    }
    if (selfService) {
        m.selfService = b;
        b += 32;
    }
    m.separators.push_back(b + 4);
    m.powerOff = b + 9;
    m.reset = b + 41;
    return m;
}

RcLayout showResourceList(const std::vector<RcRecord>& records, int64_t currentId,
                          const std::string& title, int64_t rcsLength) {
    RcLayout l;
    if (rcsLength == 2) {
        l.width = 353;
        l.shiftRight = 82;
    }
    l.height = records.size() > 3 ? 250 : 125;
    l.tiles.push_back({currentId, title, kTileLeft, kTileTop, true});
    int n = 1, x = kTileLeft + kColumnStep, y = kTileTop;
    for (const RcRecord& r : records) {
        if (r.id == currentId) {
            continue;
        }
        l.tiles.push_back({r.id, r.name, x, y, false});
        ++n;
        // n counts placed tiles, the current one included; every third tile wraps the next to a
        // new row, so the fourth goes to (48, 141).
        if (n % 3 == 0) {
            x = kTileLeft;
            y = kTileTop + (n / 3) * kRowStep;
        } else {
            x += kColumnStep;
        }
    }
    const int rows = (n + 2) / 3;
    l.scrollBar = n >= 7;
    // Two rows are visible; from seven tiles on the rest scroll by whole rows: 7 tiles make 3 rows
    // and a range of 113.
    l.scrollMax = l.scrollBar ? (rows - 2) * kRowStep : 0;
    return l;
}

bool TileHidden(int y) {
    // The unsigned cast folds both bounds into one test: y = -57 wraps to a huge value and is
    // hidden, y = 250 gives 306 and shows, 251 is hidden.
    return static_cast<unsigned>(y + 56) > 306u;
}

int WheelScroll(int value, int delta, bool vertical, int tiles, int* accumulator) {
    *accumulator += delta;
    if (vertical && tiles > 6 && (*accumulator < -119 || *accumulator > 119)) {
        // Each full 120 of delta moves the value 10 against the wheel's sign and the remainder is
        // dropped: 250 moves it by -20. Turns that do not scroll still add to the accumulator.
        value -= (*accumulator / 120) * 10;
        *accumulator = 0;
    }
    return value;
}

}  // namespace kimbal
