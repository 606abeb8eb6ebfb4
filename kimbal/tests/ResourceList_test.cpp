// The resource list reply, the menu's entries and the switch window's tiles.
#include <gtest/gtest.h>

#include "ResourceList.h"

namespace {

using kimbal::RcRecord;

// Wraps a result value in a JSON-RPC 2.0 reply with id 1, so each case below spells out only its
// result.
std::string Reply(const std::string& result) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + result + "}";
}

TEST(RcList, RepliesGoodAndBad) {
    // The list starts with a stale record; after a good reply it holds exactly the two new
    // records, so the old one is replaced rather than appended to, and the non-ASCII name comes
    // through unchanged.
    std::vector<RcRecord> list = {{99, "old"}};
    ASSERT_EQ(kimbal::parseJsonDataForRcList(
                  Reply("[{\"id\":3,\"name\":\"Win 10\"},{\"id\":4,\"name\":\"Büro\"}]"), &list),
              0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, 4);
    EXPECT_EQ(list[1].name, "Büro");

    // Every malformed reply returns -8, and kept is the size of the list afterwards: 0 shows the
    // stale record is gone even on failure. The cases cover a missing result, a result that is an
    // object, an element without an id, an id given as a string, text that is not JSON, and an
    // array with no reply around it.
    const struct {
        std::string reply;
        size_t kept;
    } bad[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":1}", 0},
        {Reply("{\"id\":3}"), 0},
        {Reply("[{\"id\":3,\"name\":\"a\"},{\"name\":\"b\"}]"), 0},
        {Reply("[{\"id\":\"3\",\"name\":\"a\"}]"), 0},
        {Reply("[{\"id\":3,\"name\":\"a\"},7,{\"id\":5,\"name\":\"c\"}]"), 1},
        {"not json", 0},
        {"[]", 0},
    };
    for (const auto& c : bad) {
        // Reset before each case, so kept is always measured from the same one stale record.
        list = {{99, "old"}};
        EXPECT_EQ(kimbal::parseJsonDataForRcList(c.reply, &list), -8) << c.reply;
        EXPECT_EQ(list.size(), c.kept) << c.reply;
    }
    // An empty result array is a success, not an error, and leaves the list empty.
    EXPECT_EQ(kimbal::parseJsonDataForRcList(Reply("[]"), &list), 0);
    EXPECT_TRUE(list.empty());
}

TEST(RcList, MenuHeightsAndEntries) {
    // The first flag adds the restore entry and the second the self-service entry; -1 marks an
    // entry that is absent. Each entry present adds 32 to the height, so 227 grows to 259 with one
    // and 291 with both.
    auto plain = kimbal::layoutMenuList(false, false);
    EXPECT_EQ(plain.height, 227);
    EXPECT_EQ(plain.restore, -1);
    EXPECT_EQ(plain.selfService, -1);
    EXPECT_EQ(plain.networkStatus, 118);
    EXPECT_EQ(plain.powerOff, 159);
    EXPECT_EQ(plain.reset + 32, 223);  // the entry ends inside the menu
    // Separators sit at 40, 113 and 154; power off starts 5 below the last one, at 159, and reset
    // ends 4 above the bottom, 223 of 227.
    EXPECT_EQ(plain.separators, (std::vector<int>{40, 113, 154}));

    auto both = kimbal::layoutMenuList(true, true);
    EXPECT_EQ(both.height, 291);
    // With both entries, restore takes 118, where network status sits in the plain menu, and
    // network status and self-service follow in 32-pixel steps, at 150 and 182.
    EXPECT_EQ(both.restore, 118);
    EXPECT_EQ(both.networkStatus, 150);
    EXPECT_EQ(both.selfService, 182);
    EXPECT_EQ(both.reset + 32, 287);
    EXPECT_LE(both.reset + 32, both.height);

    auto self = kimbal::layoutMenuList(false, true);
    EXPECT_EQ(self.height, 259);
    // Self-service alone comes straight after network status, at 118 + 32 = 150, and pushes power
    // off down by the same 32, from 159 to 191.
    EXPECT_EQ(self.selfService, 150);
    EXPECT_EQ(self.powerOff, 191);
}

TEST(RcList, TilesCurrentFirstRowsAndScrollBar) {
    std::vector<RcRecord> five;
    for (int i = 1; i <= 5; ++i) {
        five.push_back({i, "d" + std::to_string(i)});
    }
    // The current desktop is not in the list: it still takes the first tile.
    auto l = kimbal::showResourceList(five, 42, "Mine", 6);
    ASSERT_EQ(l.tiles.size(), 6u);
    EXPECT_TRUE(l.tiles[0].linked);
    EXPECT_EQ(l.tiles[0].name, "Mine");
    EXPECT_EQ(l.tiles[0].id, 42);
    EXPECT_EQ(l.width, 518);
    EXPECT_EQ(l.height, 250);
    EXPECT_FALSE(l.scrollBar);
    // Six tiles fill two rows of three: columns at x 48, 206 and 364, 158 apart, and rows at y 28
    // and 141, 113 apart, which fits the height of 250 without a scroll bar.
    const int xy[6][2] = {{48, 28}, {206, 28}, {364, 28}, {48, 141}, {206, 141}, {364, 141}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(l.tiles[i].x, xy[i][0]) << i;
        EXPECT_EQ(l.tiles[i].y, xy[i][1]) << i;
    }

    // A listed current desktop is skipped; a seventh tile brings the scroll bar.
    auto six = five;
    six.push_back({6, "d6"});
    six.push_back({42, "listed"});
    // Seven records with the current id 42 among them: 42 is dropped and the current desktop is
    // put first, so 1 + 6 = 7 tiles. The seventh starts a third row at 28 + 2 × 113 = 254, and
    // scrollMax is one row, 113.
    l = kimbal::showResourceList(six, 42, "Mine", 7);
    ASSERT_EQ(l.tiles.size(), 7u);
    EXPECT_EQ(l.tiles[0].name, "Mine");
    EXPECT_TRUE(l.scrollBar);
    EXPECT_EQ(l.scrollMax, 113);
    EXPECT_EQ(l.tiles[6].y, 254);
    // The bounds of hiding: 250 is still shown and 254 hidden below; -56 is still shown and -57
    // hidden above.
    EXPECT_TRUE(kimbal::TileHidden(254));
    EXPECT_FALSE(kimbal::TileHidden(250));
    EXPECT_FALSE(kimbal::TileHidden(-56));
    EXPECT_TRUE(kimbal::TileHidden(-57));

    // Id 42 is both current and listed, so only Mine and other remain, in one row. The width
    // shrinks from 518 to 353, 165 less, and shiftRight is half of that rounded down, 82; one row
    // is 125 high.
    auto two = kimbal::showResourceList({{42, "x"}, {7, "other"}}, 42, "Mine", 2);
    EXPECT_EQ(two.width, 353);
    EXPECT_EQ(two.shiftRight, 82);
    EXPECT_EQ(two.height, 125);
    EXPECT_EQ(two.tiles.size(), 2u);
}

TEST(RcList, WheelAccumulates) {
    int acc = 0;
    // WheelScroll gets the position (50 each time here) and returns the new one, summing the wheel
    // delta in acc; a full 120 moves the position 10 toward the top and empties the sum.
    EXPECT_EQ(kimbal::WheelScroll(50, 120, true, 7, &acc), 40);
    EXPECT_EQ(acc, 0);
    // 60 and then 59 make 119, short of a step, so the position stays at 50 until the next 1
    // completes 120 and moves it to 40.
    EXPECT_EQ(kimbal::WheelScroll(50, 60, true, 7, &acc), 50);
    EXPECT_EQ(kimbal::WheelScroll(50, 59, true, 7, &acc), 50);
    EXPECT_EQ(acc, 119);
    EXPECT_EQ(kimbal::WheelScroll(50, 1, true, 7, &acc), 40);
    // A negative delta scrolls the other way: -240 is two steps, 50 + 20 = 70.
    EXPECT_EQ(kimbal::WheelScroll(50, -240, true, 7, &acc), 70);
    // Six tiles or a horizontal wheel: nothing scrolls, the sum is kept.
    EXPECT_EQ(kimbal::WheelScroll(50, 240, true, 6, &acc), 50);
    // The sum reads 240, so the two steps of -240 had left it at 0.
    EXPECT_EQ(acc, 240);
    acc = 0;
    // A horizontal wheel does not scroll even with nine tiles.
    EXPECT_EQ(kimbal::WheelScroll(50, 240, false, 9, &acc), 50);
}

}  // namespace
