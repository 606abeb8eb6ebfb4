// Format lists: the host's lists announced to the desktop as Windows formats
// within the copy policy, and the desktop's lists handed to the host as host
// clipboard types.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "OperationTestUtil.h"

using namespace sorreltest;

namespace {

// One expected announced item: the Windows format id, its tymed and its name, empty for the ids
// that are sent without one.
struct Item {
    int64_t id;
    int64_t tymed;
    std::string name;
};

// One announcement case. uMode and revCpySize go to StartEngine, hostTypes are the host's
// clipboard types, and result is what SendFormatList returns.
struct SendCase {
    const char* name;
    uint32_t uMode;
    uint32_t revCpySize;
    std::vector<uint32_t> hostTypes;
    uint32_t result;
    size_t clears;  // OPERATION_CLEAR_CLIPBOARD records sent
    bool listSent;
    int64_t recordSize;       // of the list, when sent
    std::vector<Item> items;  // the filled items, in order
};

class SendFormatList : public EngineFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendFormatList, AnnouncesTheAllowedTypes) {
    const SendCase& c = GetParam();
    StartEngine(c.uMode, c.revCpySize);
    EXPECT_EQ(engine_.SendFormatList(MakeHostList(0x100000007ull, c.hostTypes)), c.result);
    // A clear sent after it marks the end of what it sent.
    engine_.SendClearClipboard();
    // A NONE entry produces one clear before the list. With clears at 1, two clear records must
    // arrive before every record the list produced is known to be in.
    ASSERT_TRUE(peer_.WaitForOp(9, c.clears + 1));
    std::vector<PeerEvent> lists = peer_.Ops(3);
    // A list record appears only when at least one type maps to an allowed format. Results 1 and 5
    // separate the sent and refused cases.
    ASSERT_EQ(lists.size(), c.listSent ? 1u : 0u);
    if (!c.listSent) {
        return;
    }
    const PeerEvent& list = lists[0];
    EXPECT_EQ(list.size, c.recordSize);
    EXPECT_EQ(list.serial, 7);
    EXPECT_EQ(list.count, static_cast<int64_t>(c.items.size()));
    ASSERT_EQ(list.items.size(), c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
        EXPECT_EQ(list.items[i].id, c.items[i].id) << i;
        EXPECT_EQ(list.items[i].tymed, c.items[i].tymed) << i;
        // Every announced item carries aspect 1, whatever its host type.
        EXPECT_EQ(list.items[i].aspect, 1) << i;
        EXPECT_EQ(list.items[i].name, c.items[i].name) << i;
    }
    // The clear a NONE entry gives goes before the list.
    if (c.clears > 0) {
        std::vector<PeerEvent> ops =
            peer_.Matching([](const PeerEvent& e) { return e.ev == "op"; });
        ASSERT_GE(ops.size(), 2u);
        // Ops come in the order the peer received them, so the NONE clear must lead the list
        // record.
        EXPECT_EQ(ops[0].op, 9);
        EXPECT_EQ(ops[1].op, 3);
    }
}

// Host type 4 expands into three file formats, and 0 gives a clear rather than an item. With uMode
// 4, type 1 goes only when revCpySize is non-zero. Sizes with one item per type are 8 plus 76 per
// item: 8 + 76 = 84 for one, and 8 + 6 × 76 = 464 for six.
INSTANTIATE_TEST_SUITE_P(
    Lists, SendFormatList,
    ::testing::Values(
        SendCase{"TextAndFiles",
                 2,
                 0,
                 {1, 4},
                 1,
                 0,
                 true,
                 312,
                 {{13, 1, ""},
                  {49371, 1, "FileGroupDescriptorW"},
                  {49372, 4, "FileContents"},
                  {49373, 1, "Preferred DropEffect"}}},
        SendCase{"NoneThenText", 2, 0, {0, 1}, 1, 1, true, 160, {{13, 1, ""}}},
        SendCase{"OnlyNone", 8, 0, {0}, 1, 1, false, 0, {}},
        SendCase{"ImagesAndRegisteredFormats",
                 8,
                 0,
                 {2, 3, 7, 9, 16, 5},
                 1,
                 0,
                 true,
                 8 + 6 * 76,
                 {{8, 1, ""},
                  {2, 1, ""},
                  {49381, 1, "Rich Text Format"},
                  {49383, 1, "PNG"},
                  {49390, 1, "Art::GVML ClipFormat"},
                  {49379, 1, ""}}},
        SendCase{"ReverseCopyLetsOnlyTextGo", 4, 100, {2, 1, 8}, 1, 0, true, 84, {{13, 1, ""}}},
        SendCase{"UnknownTypeIsSkipped", 2, 0, {17, 11}, 1, 0, true, 84, {{49385, 1, "GIF"}}},
        SendCase{"NothingAllowed", 4, 0, {1, 2}, 5, 0, false, 0, {}},
        SendCase{"EmptyList", 2, 0, {}, 5, 0, false, 0, {}}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// Posting hands the list and free_fun to the engine's thread, and 0 means the post was accepted.
// The loop then sends it with serial 3.
TEST_F(EngineFixture, AHostListPostedToTheLoopIsAnnouncedAndAFailedSendClearsInstead) {
    StartEngine(2);
    ASSERT_EQ(engine_.PostMessageToThread(MSG_SEND_FORMATLIST, 0, MakeHostList(3, {1}), free_fun),
              0u);
    ASSERT_TRUE(peer_.WaitForOp(3));
    EXPECT_EQ(peer_.Ops(3)[0].serial, 3);

    // A null list is refused with 5 and an error-level line, with nothing sent.
    EXPECT_EQ(engine_.SendFormatList(nullptr), 5u);
    EXPECT_TRUE(log_.Has(3, "SendFormatList list is null"));

    // Without a send interface the list cannot go, and neither can the clear.
    TestEngine unsent;
    unsent.UseStrategy(&strategy_);
    EXPECT_EQ(unsent.SendFormatList(MakeHostList(4, {1})), 0u);
    EXPECT_TRUE(log_.Has(1, "now send clipclipboard empty request to maped"));
    EXPECT_TRUE(log_.Has(3, "isendoperation not init"));
}

// Received lists: what the host is told.
struct ReceiveCase {
    const char* name;
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> items;
    std::vector<uint32_t> hostTypes;
};

class ReceiveFormatList : public EngineFixture,
                          public ::testing::WithParamInterface<ReceiveCase> {};

// Each case sends serial 21 and waits for exactly one setClipFormatList call to the host, then
// compares its types in order.
TEST_P(ReceiveFormatList, ReachesTheHostAsHostTypes) {
    const ReceiveCase& c = GetParam();
    StartEngine(2);
    peer_.SendFormatList(21, c.items);
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return HostCalls::Get().FormatLists().size() == 1; }, kWaitMs));
    EXPECT_EQ(HostCalls::Get().FormatLists()[0], c.hostTypes);
}

// In IdBeforeName the known id 13 decides the type even though the name "PNG" would map elsewhere.
// An unrecognised list, or an empty one, still reaches the host as an empty call.
INSTANTIATE_TEST_SUITE_P(
    Lists, ReceiveFormatList,
    ::testing::Values(ReceiveCase{"PlainIds", {{13, 1, ""}, {8, 1, ""}, {2, 1, ""}}, {1, 2}},
                      ReceiveCase{"NamesRegardlessOfCase",
                                  {{50001, 1, "html format"},
                                   {50002, 1, "HTML FORMAT"},
                                   {50003, 1, "rich text FORMAT"}},
                                  {8, 8, 7}},
                      ReceiveCase{"EveryRegisteredName",
                                  {{1, 1, "PNG"},
                                   {1, 1, "JPG"},
                                   {1, 1, "GIF"},
                                   {1, 1, "Kingsoft Image Data"},
                                   {1, 1, "Kingsoft WPS 9.0 Format"},
                                   {1, 1, "XML Spreadsheet"},
                                   {1, 1, "WPS Drawing Shape Format"},
                                   {1, 1, "Art::GVML ClipFormat"}},
                                  {9, 10, 11, 12, 13, 14, 15, 16}},
                      ReceiveCase{"IdBeforeName", {{13, 1, "PNG"}}, {1}},
                      ReceiveCase{"NothingRecognised", {{2, 1, ""}, {49999, 1, "PNGX"}}, {}},
                      ReceiveCase{"Empty", {}, {}}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// "PNG" and "png" both map to host type 9. The host gets 9 twice, but the engine's held map keeps
// only the later item, id 50011 with its name as sent.
TEST_F(EngineFixture, ADuplicateFormatKeepsTheLastItemAndBothTypes) {
    StartEngine(2);
    peer_.SendFormatList(21, {{50010, 1, "PNG"}, {50011, 1, "png"}});
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return HostCalls::Get().FormatLists().size() == 1; }, kWaitMs));
    EXPECT_EQ(HostCalls::Get().FormatLists()[0], (std::vector<uint32_t>{9, 9}));
    std::vector<std::string> held = StatusLines(log_, engine_, "formatName:");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], "type:9, formatId:50011, tymed:1, dwAspect:1, formatName:png");
    EXPECT_EQ(StatusLines(log_, engine_, "mRecvClipDataSerialNum:21,").size(), 1u);
}

// A list holding file formats is parked and not pushed to the host. MSG_GET_FORMATLIST announces
// it as 4, 5, 1 in the received order, and afterwards getFormatList finds nothing and returns 0.
TEST_F(EngineFixture, AListWithFilesWaitsForTheHostToAsk) {
    StartEngine(2);
    peer_.SendFormatList(
        9, {{49500, 1, "FileGroupDescriptorW"}, {49501, 4, "FileContents"}, {13, 1, ""}});
    ASSERT_TRUE(log_.WaitFor(1, "has file type delay map!"));
    ASSERT_TRUE(log_.WaitFor(1, "mRecvClipDataSerialNum:9, type_count:3"));
    EXPECT_TRUE(HostCalls::Get().FormatLists().empty());
    engine_.PostMessageToThread(MSG_GET_FORMATLIST, 0, nullptr, nullptr);
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return HostCalls::Get().FormatLists().size() == 1; }, kWaitMs));
    EXPECT_EQ(HostCalls::Get().FormatLists()[0], (std::vector<uint32_t>{4, 5, 1}));
    // Asked again, nothing is left to announce.
    EXPECT_EQ(engine_.getFormatList(), 0u);
}

// The third StartEngine argument turns preloading on. The host's request then makes the engine ask
// the peer for format 49500 under the list's serial 9, and after a round trip the host has still
// been told of no list.
TEST_F(EngineFixture, WithPreloadTheFileListIsHeldWhileTheFilesAreFetched) {
    StartEngine(2, 0, 1);
    peer_.SendFormatList(9, {{49500, 1, "FileGroupDescriptorW"}});
    ASSERT_TRUE(log_.WaitFor(1, "mRecvClipDataSerialNum:9, type_count:1"));
    engine_.PostMessageToThread(MSG_GET_FORMATLIST, 0, nullptr, nullptr);
    // The fetch starts at once with the remote's list of files.
    ASSERT_TRUE(peer_.WaitForOp(4));
    EXPECT_EQ(peer_.Ops(4).at(0).format, 49500);
    EXPECT_EQ(peer_.Ops(4).at(0).serial, 9);
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_TRUE(HostCalls::Get().FormatLists().empty());
}

// Serial 0 is accepted and the list still reaches the host. The status line shows serial 0.
TEST_F(EngineFixture, AListWithSerialZeroLeavesNoSerial) {
    StartEngine(2);
    peer_.SendFormatList(0, {{13, 1, ""}});
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return HostCalls::Get().FormatLists().size() == 1; }, kWaitMs));
    EXPECT_EQ(StatusLines(log_, engine_, "mRecvClipDataSerialNum:0,").size(), 1u);
}

// strncpy pads the rest of the 8-byte buffer with '\0', so "PNG" ends terminated. For 49379, which
// has no fixed name, the buffer keeps every 'x' and a level-1 line names the id.
TEST(FormatNames, FixedNamesAreCopiedAsStrncpyDoes) {
    SorrelLogCapture log;
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    CLIPDR::CClipdrOperation::getFormatNameById(49383, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "PNG");
    memset(buffer, 'x', sizeof(buffer));
    CLIPDR::CClipdrOperation::getFormatNameById(49379, buffer, sizeof(buffer));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(log.Has(1, "unknow formatId:49379"));
}

}  // namespace
