// The desktop resources hastor lists for the bar's switch window, and where
// the menu's entries and the switch window's tiles go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kimbal {

struct RcRecord {
    int64_t id = 0;
    std::string name;
};

// Reads get_all_rclist's reply (the whole JSON-RPC text) into `out`, which is
// emptied first: 0, or -8 (logged) when "result" is missing, no array or an
// element lacks "id" or "name". Reading stops at the first element that is no
// object; what was read before it stays, and -8 is returned.
int parseJsonDataForRcList(const std::string& reply, std::vector<RcRecord>* out);

// The menu: its height and the y of every entry, from its two options.
struct MenuLayout {
    int height = 227;
    int ctrlAltDel = 4, usb = 45, screenSwitch = 77;
    int restore = -1;  // -1: not present
    int networkStatus = 118;
    int selfService = -1;
    int powerOff = 159, reset = 191;
    std::vector<int> separators;  // y of each line
};
MenuLayout layoutMenuList(bool snapshots, bool selfService);

constexpr int kTileLeft = 48, kTileTop = 28, kColumnStep = 158, kRowStep = 113;

struct RcTile {
    int64_t id = 0;
    std::string name;
    int x = 0, y = 0;
    bool linked = false;  // the current desktop: disabled, no badge
};

struct RcLayout {
    int width = 518, height = 125;
    int shiftRight = 0;  // 82 for the narrow window of two resources
    std::vector<RcTile> tiles;
    bool scrollBar = false;
    int scrollMax = 0;
};
// The current desktop first (named by the title), then every other record.
RcLayout showResourceList(const std::vector<RcRecord>& records, int64_t currentId,
                          const std::string& title, int64_t rcsLength);

// Whether a tile at y (after scrolling) is hidden: above -56 or below 250.
bool TileHidden(int y);

// The scroll bar's new value for a wheel turn; `accumulator` keeps what was
// not used. Returns the value unchanged when nothing scrolls.
int WheelScroll(int value, int delta, bool vertical, int tiles, int* accumulator);

}  // namespace kimbal
