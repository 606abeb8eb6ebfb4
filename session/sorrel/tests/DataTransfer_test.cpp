// Clipboard data on demand, both ways, between a scripted local clipboard
// and the clipboard peer: text and images converted, the text limit, the
// size notice, a changed clipboard, a host that never answers, and a large
// answer streamed to the host as it arrives.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "ClipdrConvert.h"
#include "OperationTestUtil.h"
#include "SorrelExports.h"

using namespace sorreltest;

namespace {

// The local clipboard as the host keeps it, and what the library told the
// host. Process-wide: the callbacks carry no context.
struct LocalClipboard {
    // One streaming callback as the host saw it; total is filled only for a start, which alone
    // carries it.
    struct Piece {
        std::string kind;
        uint32_t type;
        uint32_t length;
        uint32_t total;
    };
    // Guards every field below; the callbacks may run on the library's threads while the test
    // reads.
    std::mutex mutex;
    // 7 is the serial number Ask uses for requests that should be served; a request carrying 6
    // finds the clipboard changed.
    uint32_t serial = 7;
    std::map<uint32_t, Bytes> content;
    // With answers false, Request accepts but sends nothing, so the library waits for data that
    // never comes; with refuses true, Request returns false without sending.
    bool answers = true;
    bool refuses = false;
    // Host types asked for, in order, including refused ones.
    std::vector<uint32_t> asked;
    std::vector<std::pair<uint32_t, Bytes>> set;
    std::vector<Piece> pieces;
    // The start's bytes followed by every slice and the end, in arrival order.
    Bytes streamed;

    // A function-local static, built on first use and shared by every test in the process, hence
    // Reset.
    static LocalClipboard& Get() {
        static LocalClipboard clipboard;
        return clipboard;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        serial = 7;
        content.clear();
        answers = true;
        refuses = false;
        asked.clear();
        set.clear();
        pieces.clear();
        streamed.clear();
    }
    static uint32_t SerialNum() {
        std::lock_guard<std::mutex> lock(Get().mutex);
        return Get().serial;
    }
    // Answers from inside the call, as a host may.
    static bool Request(uint32_t type) {
        // The type and data are copied under the lock and the send happens after it is released;
        // std::mutex is not recursive, so holding it across the send would deadlock if the library
        // called one of these callbacks back on this thread. content[type] inserts an empty entry
        // for an unset type, so such a type is answered with no bytes.
        Bytes data;
        bool answer;
        {
            std::lock_guard<std::mutex> lock(Get().mutex);
            Get().asked.push_back(type);
            if (Get().refuses) {
                return false;
            }
            answer = Get().answers;
            data = Get().content[type];
        }
        if (answer) {
            sendClipboardDataTolibSorrel(type, data.data(), static_cast<uint32_t>(data.size()));
        }
        return true;
    }
    static void Set(uint32_t type, void* data, uint32_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> lock(Get().mutex);
        // A null data pointer is recorded as empty bytes.
        Get().set.emplace_back(type, bytes != nullptr ? Bytes(bytes, bytes + size) : Bytes());
    }
    static void Start(uint32_t type, void* data, uint32_t length, uint32_t total) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().pieces.push_back(Piece{"start", type, length, total});
        // assign, not append: a start begins a new stream and drops any earlier streamed bytes.
        Get().streamed.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    }
    static void Slice(uint32_t type, void* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().pieces.push_back(Piece{"slice", type, length, 0});
        Get().streamed.insert(Get().streamed.end(), static_cast<uint8_t*>(data),
                              static_cast<uint8_t*>(data) + length);
    }
    static void End(uint32_t type, void* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().pieces.push_back(Piece{"end", type, length, 0});
        Get().streamed.insert(Get().streamed.end(), static_cast<uint8_t*>(data),
                              static_cast<uint8_t*>(data) + length);
    }
    // Returns a copy, so callers can inspect it without holding the lock.
    std::vector<std::pair<uint32_t, Bytes>> Sets() {
        std::lock_guard<std::mutex> lock(mutex);
        return set;
    }
    std::vector<uint32_t> Asked() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
};

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Turns the event's hex back into characters, two digits each, stopping at the first zero byte; a
// trailing odd digit is ignored.
std::string DetailText(const PeerEvent& event) {
    std::string text;
    for (size_t i = 0; i + 1 < event.hex.size(); i += 2) {
        char c = static_cast<char>(std::stoi(event.hex.substr(i, 2), nullptr, 16));
        if (c == 0) {
            break;
        }
        text += c;
    }
    return text;
}

class DataTransfer : public EngineFixture {
protected:
    // Resets the shared clipboard, starts the engine and points the host callbacks at the static
    // LocalClipboard functions, so the host's serial number is 7.
    void Start(uint32_t uMode, uint32_t revCpySize = 0) {
        LocalClipboard::Get().Reset();
        StartEngine(uMode, revCpySize);
        host_.listener.hClipChannel = &host_.channel;
        host_.listener.getClipSerialNum = &LocalClipboard::SerialNum;
        host_.listener.requestClipboardData = &LocalClipboard::Request;
        host_.listener.setClipboardData = &LocalClipboard::Set;
        host_.listener.setClipboardSliceStart = &LocalClipboard::Start;
        host_.listener.setClipboardSlice = &LocalClipboard::Slice;
        host_.listener.setClipboardSliceEnd = &LocalClipboard::End;
    }
    void Local(uint32_t type, const Bytes& data) {
        std::lock_guard<std::mutex> lock(LocalClipboard::Get().mutex);
        LocalClipboard::Get().content[type] = data;
    }
    // The peer asks for a format; the engine's answer, data or error.
    PeerEvent Ask(uint32_t serial, uint32_t format, int64_t op = -1) {
        // Each request gets a fresh key from 100 up, so answers to earlier requests cannot match.
        // An answer is op 5 or op 2 with errType 4; op, when not -1, narrows it to one of the two.
        // The last match is returned, or an empty event after a failure.
        uint32_t key = nextKey_++;
        peer_.SendDataRequest(serial, key, format);
        auto answered = [key, op](const PeerEvent& e) {
            return e.ev == "op" && e.key == key && (op < 0 || e.op == op) &&
                   (e.op == 5 || (e.op == 2 && e.errType == 4));
        };
        if (!peer_.WaitFor(answered)) {
            ADD_FAILURE() << "no answer to key " << key;
            return PeerEvent();
        }
        return peer_.Matching(answered).back();
    }
    // The remote offers one format and the host asks for its type.
    void Offer(uint32_t formatId, const std::string& name, uint32_t hostType) {
        // The host's count of format lists before the offer, so the wait ends only once this list
        // has arrived; the peer sends it under serial 9 with one entry.
        size_t before = HostCalls::Get().FormatLists().size();
        peer_.SendFormatList(9, {std::make_tuple(formatId, 1u, name)});
        ASSERT_TRUE(testsupport::WaitUntil(
            [before] { return HostCalls::Get().FormatLists().size() > before; }, kWaitMs));
        // The request is posted only after the list has arrived, since a type missing from the
        // received list is not asked for.
        engine_.PostMessageToThread(MSG_REQUEST_CLIP_DATA, hostType, nullptr, nullptr);
    }
    // Waits for at least count setClipboardData calls since the last Reset.
    bool WaitForSet(size_t count = 1) {
        return testsupport::WaitUntil(
            [count] { return LocalClipboard::Get().Sets().size() >= count; }, kWaitMs);
    }
    uint32_t nextKey_ = 100;
};

TEST_F(DataTransfer, LocalTextAndImagesAreServedConverted) {
    Start(2);
    Local(1, Text("a\xF0\x9F\x98\x80"));
    // "a" and the four-byte character go out as four units, 61 00, 3D D8, 00 DE and the zero unit:
    // dataLen 8, with the request's serial number repeated.
    PeerEvent text = Ask(7, 13);
    EXPECT_EQ(text.op, 5);
    EXPECT_EQ(text.format, 13);
    EXPECT_EQ(text.serial, 7);
    EXPECT_EQ(text.dataLen, 8);
    EXPECT_EQ(text.hex, "61003dd800de0000");

    Local(1, Text("abc"));
    EXPECT_EQ(Ask(7, 13).hex, "6100620063000000");

    // A 2 × 2 top-down 32-bit BMP goes as a bottom-up 24-bit DIB.
    Bytes bmp = {'B', 'M', 70, 0, 0, 0, 0, 0,    0,    0,    54,   0, 0, 0,  40,
                 0,   0,   0,  2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 32, 0};
    // Resizing to 54 zero-fills the rest of the 40-byte info header, so rows start at the offset
    // 54 written at byte 10; bytes 22 to 25 give height 0xFFFFFFFE, that is -2.
    bmp.resize(54, 0);
    const Bytes rows = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 255};
    bmp.insert(bmp.end(), rows.begin(), rows.end());
    Local(2, bmp);
    PeerEvent image = Ask(7, 8);
    ASSERT_EQ(image.op, 5);
    ASSERT_EQ(image.dataLen, 56);
    // The first 40 bytes, 80 hex digits, are the header; the rows follow bottom row first at
    // stride 8, with the alpha-0 pixel turned white.
    EXPECT_EQ(image.hex.substr(80), "0708090a0b0c0000010203ffffff0000");
    // Other types go as the host gave them.
    Local(9, Text("\x89PNG"));
    EXPECT_EQ(Ask(7, 49383).hex, "89504e47");
    // The host is asked anew on each request: type 1 twice for format 13, then 2 for format 8 and
    // 9 for 49383.
    EXPECT_EQ(LocalClipboard::Get().Asked(), (std::vector<uint32_t>{1, 1, 2, 9}));
}

TEST_F(DataTransfer, TextOverTheWordLimitIsCutAfterANotice) {
    Start(4, 3);  // copying to the desktop closed; three words of text allowed
    Local(1, Text("abcdef"));
    // Only the data answer, op 5, is waited for; the cut keeps three units and the zero unit.
    PeerEvent answer = Ask(7, 13, 5);
    EXPECT_EQ(answer.hex, "6100620063000000");
    auto notices = peer_.Matching([](const PeerEvent& e) { return e.op == 2 && e.errClass == 3; });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].errType, 2);
    EXPECT_EQ(notices[0].errCode, 2);
    // The detail starts with two little-endian words, 6 and 3: the six characters offered and the
    // three allowed.
    EXPECT_EQ(notices[0].hex.substr(0, 16), "0600000003000000");
}

TEST_F(DataTransfer, RequestsThatCannotBeServedAreRefusedWithTheirCode) {
    Start(2);
    Local(1, Text("abc"));
    // The local clipboard changed since the list went out: the host is not asked.
    PeerEvent changed = Ask(6, 13);
    EXPECT_EQ(changed.errClass, 0);
    EXPECT_EQ(changed.errCode, 26);
    EXPECT_TRUE(LocalClipboard::Get().Asked().empty());

    // A format this side never offers.
    EXPECT_EQ(Ask(7, 4242).errCode, 2);

    // The host refuses.
    LocalClipboard::Get().refuses = true;
    EXPECT_EQ(Ask(7, 13).errCode, 23);
    LocalClipboard::Get().refuses = false;

    // The host never answers.
    engine_.SetShareWait(5, 20);
    // With answers off, Request accepts but never sends, and the request ends with code 28.
    LocalClipboard::Get().answers = false;
    EXPECT_EQ(Ask(7, 13).errCode, 28);
    LocalClipboard::Get().answers = true;

    // Not a bitmap.
    Local(2, Bytes(60, 0));
    // Sixty zero bytes under host type 2 fail conversion, with errClass 3 and code 1; op 2 narrows
    // the wait to the error.
    PeerEvent broken = Ask(7, 8, 2);
    EXPECT_EQ(broken.errClass, 3);
    EXPECT_EQ(broken.errCode, 1);
}

TEST_F(DataTransfer, AnAnswerAboveTheLimitGetsTheSizeNoticeAndAClear) {
    Start(2);
    Local(2, Bytes(60000000, 0x42));
    PeerEvent notice = Ask(7, 8);
    EXPECT_EQ(notice.op, 2);
    EXPECT_EQ(notice.errType, 4);
    EXPECT_EQ(notice.errClass, 3);
    EXPECT_EQ(notice.errCode, 1);
    // The detail "50.0MB" matches 52428800 bytes, 50 × 1024 × 1024, which 60,000,000 exceeds.
    EXPECT_EQ(DetailText(notice), "50.0MB");
    EXPECT_TRUE(peer_.WaitForOp(9));
    // Empties the shared entry so the 60 MB buffer is released now rather than at the next Reset.
    Local(2, Bytes());
}

TEST_F(DataTransfer, RemoteTextAndImagesReachTheHostConverted) {
    Start(2);
    ASSERT_TRUE(peer_.AnswerWith("data", {0x61, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    Offer(13, "", 1);
    ASSERT_TRUE(WaitForSet());
    // The units are turned back into UTF-8 before setClipboardData: type 1, "a" and the four-byte
    // character.
    EXPECT_EQ(LocalClipboard::Get().Sets()[0], std::make_pair(1u, Text("a\xF0\x9F\x98\x80")));
    // The peer's record of the request may come after its answer took effect.
    ASSERT_TRUE(peer_.WaitForOp(4));
    EXPECT_EQ(peer_.Ops(4).at(0).format, 13);
    EXPECT_EQ(peer_.Ops(4).at(0).serial, 9);

    // A 1 × 1, 24-bit DIB: a 40-byte header with size 40, width 1, height 1, planes 1 and 24 bits,
    // then one 4-byte row.
    Bytes dib = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
    dib.resize(40, 0);
    dib.insert(dib.end(), {1, 2, 3, 0});
    ASSERT_TRUE(peer_.AnswerWith("data", dib));
    Offer(8, "", 2);
    ASSERT_TRUE(WaitForSet(2));
    const Bytes bmp = LocalClipboard::Get().Sets()[1].second;
    // 14 + 44 = 58 bytes, with rows at 14 + 40 = 54.
    ASSERT_EQ(bmp.size(), 58u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[10], 54);
    EXPECT_EQ(Bytes(bmp.begin() + 14, bmp.end()), dib);
}

TEST_F(DataTransfer, RefusedAndFailedRemoteReadsAreNoticedToTheHost) {
    Start(2);
    ASSERT_TRUE(peer_.AnswerWith("error", {}, 0, 5));
    Offer(13, "", 1);
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return !HostCalls::Get().Notices().empty(); }, kWaitMs));
    // An error answer with code 5 reaches the host as notice 19 for host type 1.
    EXPECT_EQ(HostCalls::Get().Notices()[0].code, 19u);
    EXPECT_EQ(HostCalls::Get().Notices()[0].hostType, 1u);
    // A type the remote did not offer is not asked for.
    engine_.PostMessageToThread(MSG_REQUEST_CLIP_DATA, 2, nullptr, nullptr);
    EXPECT_TRUE(log_.WaitFor(2, "no type:2 in mRecvFormatLists"));
}

TEST_F(DataTransfer, ALargeAnswerStreamsToTheHostAsItArrives) {
    Start(2);
    // A 600,000-byte record: its 24-byte head and 599,976 bytes of data.
    ASSERT_TRUE(peer_.AnswerWithPattern(599976, 5));
    Offer(49383, "PNG", 9);
    ASSERT_TRUE(WaitForSet());
    LocalClipboard& clipboard = LocalClipboard::Get();
    std::lock_guard<std::mutex> lock(clipboard.mutex);
    // The 599,976 bytes arrive in three callbacks: a start of 263,144, which is 263,168 less the
    // 24-byte head, a slice of 263,168 and an end of 73,664, summing to 599,976. setClipboardData
    // still gets the whole data once.
    ASSERT_EQ(clipboard.pieces.size(), 3u);
    EXPECT_EQ(clipboard.pieces[0].kind, "start");
    EXPECT_EQ(clipboard.pieces[0].type, 9u);
    EXPECT_EQ(clipboard.pieces[0].length, 263144u);
    EXPECT_EQ(clipboard.pieces[0].total, 599976u);
    EXPECT_EQ(clipboard.pieces[1].kind, "slice");
    EXPECT_EQ(clipboard.pieces[1].length, 263168u);
    EXPECT_EQ(clipboard.pieces[2].kind, "end");
    EXPECT_EQ(clipboard.pieces[2].length, 73664u);
    const Bytes expected = Pattern(599976, 5);
    EXPECT_EQ(clipboard.streamed, expected);
    ASSERT_EQ(clipboard.set.size(), 1u);
    EXPECT_EQ(clipboard.set[0].first, 9u);
    EXPECT_EQ(clipboard.set[0].second, expected);
}

TEST_F(DataTransfer, AnAnswerTooLargeToTakeInEndsThePasteAtOnceAndItsSenderIsAnswered) {
    Start(2);
    // The request's own time-out is far off: only the refusal can end it.
    engine_.SetResponseWait(1000000000ull, 3600);
    // A record one byte over the cap: its 24-byte head and the data.
    ASSERT_TRUE(peer_.AnswerWithPattern(kMaxReassemblySize - 24 + 1, 5));
    Offer(49383, "PNG", 9);
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return !HostCalls::Get().Notices().empty(); }, kWaitMs));
    // The oversize answer ends the paste with notice 11 for host type 9, and nothing is set.
    EXPECT_EQ(HostCalls::Get().Notices()[0].code, 11u);
    EXPECT_EQ(HostCalls::Get().Notices()[0].hostType, 9u);
    EXPECT_TRUE(LocalClipboard::Get().Sets().empty());
    EXPECT_TRUE(log_.Has(3, "above the cap"));
    // Every slice of it is acknowledged, so the remote side's send ends.
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "send_done"; }));
    // The next paste works.
    ASSERT_TRUE(peer_.AnswerWithPattern(1000, 6));
    Offer(49383, "PNG", 9);
    ASSERT_TRUE(WaitForSet());
    EXPECT_EQ(LocalClipboard::Get().Sets()[0].second, Pattern(1000, 6));
}

TEST_F(DataTransfer, TextAndUnstreamableAnswersAreNotStreamed) {
    Start(2);
    ASSERT_TRUE(peer_.AnswerWithPattern(599976, 5));
    // The same 599,976-byte answer offered as format 13, host type 1, reaches the host through
    // setClipboardData only, with no stream callbacks.
    Offer(13, "", 1);
    ASSERT_TRUE(WaitForSet());
    std::lock_guard<std::mutex> lock(LocalClipboard::Get().mutex);
    EXPECT_TRUE(LocalClipboard::Get().pieces.empty());
}

// ---- local files to the remote side ----------------------------------------------

struct Descriptor {
    uint32_t attributes;
    // Built from two 32-bit words, the high one at 64 and the low one at 68.
    uint64_t size;
    std::string name;
};

// Rebuilds the list from the event's hex: a 32-bit count, then 592-byte records, each starting
// with the word 0x4044, with attributes at 36, size at 64 and the name as UTF-16 units from 72. It
// stops at the count or when a whole record no longer fits, so a short block gives fewer entries.
std::vector<Descriptor> Descriptors(const std::string& hex) {
    const Bytes block = [&] {
        Bytes bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }();
    auto get32 = [&](size_t at) {
        return block[at] | block[at + 1] << 8 | block[at + 2] << 16 |
               static_cast<uint32_t>(block[at + 3]) << 24;
    };
    std::vector<Descriptor> out;
    if (block.size() < 4) {
        return out;
    }
    for (uint32_t i = 0; i < get32(0) && 4 + (i + 1) * 592 <= block.size(); ++i) {
        size_t at = 4 + i * 592;
        EXPECT_EQ(get32(at), 0x4044u);
        Bytes units;
        // The name ends at its first zero unit or at the record's end, 520 bytes after offset 72.
        for (size_t u = at + 72; u + 1 < at + 592 && (block[u] | block[u + 1]) != 0; u += 2) {
            units.push_back(block[u]);
            units.push_back(block[u + 1]);
        }
        uint32_t length = 0;
        uint8_t* text =
            CLIPDR::UnitsToText(units.data(), static_cast<uint32_t>(units.size()), &length);
        out.push_back(Descriptor{get32(at + 36),
                                 static_cast<uint64_t>(get32(at + 64)) << 32 | get32(at + 68),
                                 std::string(reinterpret_cast<char*>(text), length)});
        // UnitsToText's buffer belongs to the caller and is freed once copied.
        free(text);
    }
    return out;
}

class FilesOut : public DataTransfer {
protected:
    void MakeFile(const std::string& path, const Bytes& content) {
        // Creates or truncates with mode 0600; write is skipped for empty content, leaving an
        // empty file.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << path;
        if (!content.empty()) {
            ASSERT_EQ(write(fd, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
        }
        close(fd);
    }
    // The peer pulls a slice of a file; the answer, stream response or error.
    PeerEvent Pull(uint32_t serial, uint32_t index, uint64_t offset, uint32_t size = 184320) {
        uint32_t key = nextKey_++;
        // The words are op 6, 28, serial, key, 49372, index, size and the 64-bit offset as low
        // then high word; the answer is op 7 with data or op 2 with an error.
        peer_.SendPayloadBytes(
            Words({6, 28, serial, key, 49372, index, size, static_cast<uint32_t>(offset),
                   static_cast<uint32_t>(offset >> 32)}));
        auto answered = [key](const PeerEvent& e) {
            return e.ev == "op" && e.key == key && (e.op == 7 || e.op == 2);
        };
        EXPECT_TRUE(peer_.WaitFor(answered));
        auto all = peer_.Matching(answered);
        return all.empty() ? PeerEvent() : all.back();
    }
    testsupport::TempRoot root_;
};

TEST_F(FilesOut, AFolderIsListedWithItsFilesAndServedSliceBySlice) {
    Start(2);
    const std::string folder = root_.MakeDir("/copied dir");
    const Bytes big = Pattern(300000, 9);
    MakeFile(folder + "/b.bin", big);
    MakeFile(folder + "/a.txt", Text("hello"));
    MakeFile(folder + "/empty", {});
    Local(4, Text("copy\nfile://" + folder));
    PeerEvent list = Ask(7, 49371);
    ASSERT_EQ(list.op, 5);
    ASSERT_EQ(list.dataLen, 4 + 4 * 592);
    std::vector<Descriptor> items = Descriptors(list.hex);
    ASSERT_EQ(items.size(), 4u);
    // The folder comes first with attributes 0x10 and size 0; its files follow with 0x20 and names
    // joined to the folder by a backslash, in an order the test does not fix, hence the index map.
    EXPECT_EQ(items[0].name, "copied dir");
    EXPECT_EQ(items[0].attributes, 0x10u);
    EXPECT_EQ(items[0].size, 0u);
    std::map<std::string, size_t> index;
    for (size_t i = 1; i < items.size(); ++i) {
        EXPECT_EQ(items[i].attributes, 0x20u);
        index[items[i].name] = i;
    }
    ASSERT_EQ(index.size(), 3u);
    ASSERT_TRUE(index.count("copied dir\\b.bin"));
    EXPECT_EQ(items[index["copied dir\\b.bin"]].size, 300000u);
    EXPECT_EQ(items[index["copied dir\\empty"]].size, 0u);

    const uint32_t b = static_cast<uint32_t>(index["copied dir\\b.bin"]);
    // At 184,320 bytes a pull, the 300,000-byte file takes one full slice, then 300,000 − 184,320
    // = 115,680, then 0 at its end.
    PeerEvent first = Pull(7, b, 0);
    ASSERT_EQ(first.op, 7);
    EXPECT_EQ(first.index, b);
    EXPECT_EQ(first.dataLen, 184320);
    EXPECT_EQ(first.fnv, Fnv1a(big.data(), 184320));
    PeerEvent rest = Pull(7, b, 184320);
    EXPECT_EQ(rest.dataLen, 300000 - 184320);
    EXPECT_EQ(rest.fnv, Fnv1a(big.data() + 184320, 300000 - 184320));
    EXPECT_EQ(Pull(7, b, 300000).dataLen, 0) << "at the end";
    EXPECT_EQ(Pull(7, static_cast<uint32_t>(index["copied dir\\a.txt"]), 0).hex, "68656c6c6f");
    EXPECT_EQ(Pull(7, static_cast<uint32_t>(index["copied dir\\empty"]), 0).dataLen, 0);
    // A size beyond the bound is answered with the bound.
    EXPECT_EQ(Pull(7, b, 0, 0xFFFFFFFFu).dataLen, 300000);

    // An index past the list is answered with errType 6, errClass 0, code 5; a serial number with
    // no list gets code 5 too.
    PeerEvent pastIndex = Pull(7, 99, 0);
    EXPECT_EQ(pastIndex.op, 2);
    EXPECT_EQ(pastIndex.errType, 6);
    EXPECT_EQ(pastIndex.errClass, 0);
    EXPECT_EQ(pastIndex.errCode, 5);
    EXPECT_EQ(Pull(8, 0, 0).errCode, 5) << "no list under that serial number";
    // A file gone since the list was made.
    unlink((folder + "/a.txt").c_str());
    // A file removed since the list was built fails when read, with errClass 1 and the errno
    // ENOENT.
    PeerEvent gone = Pull(7, static_cast<uint32_t>(index["copied dir\\a.txt"]), 0);
    EXPECT_EQ(gone.errClass, 1);
    EXPECT_EQ(gone.errCode, ENOENT);

    // Asked again, the list is rebuilt, not added; released, it is gone.
    EXPECT_EQ(Ask(7, 49371).dataLen, 4 + 3 * 592);
    // The words 8, 4, 7 release the list made under serial 7; pulls then get code 5.
    peer_.SendPayloadBytes(Words({8, 4, 7}));
    EXPECT_EQ(Pull(7, b, 0).errCode, 5);
}

TEST_F(FilesOut, TenThousandEntriesGoAndOneMoreIsRefused) {
    Start(2);
    const std::string folder = root_.MakeDir("/many");
    // 9999 files plus the folder itself make 10,000 records, 4 + 10,000 × 592 bytes.
    for (int i = 0; i < 9999; ++i) {
        MakeFile(folder + "/" + std::to_string(i), {});
    }
    Local(4, Text("file://" + folder));
    PeerEvent list = Ask(7, 49371);
    EXPECT_EQ(list.op, 5);
    EXPECT_EQ(list.dataLen, 4 + 10000 * 592);

    MakeFile(folder + "/one more", {});
    // A 10,001st record refuses the list: op 2, errClass 3, code 0, followed by op 9.
    PeerEvent refused = Ask(7, 49371);
    EXPECT_EQ(refused.op, 2);
    EXPECT_EQ(refused.errClass, 3);
    EXPECT_EQ(refused.errCode, 0);
    EXPECT_EQ(refused.hex.substr(0, 4), "0100");
    EXPECT_TRUE(peer_.WaitForOp(9));
}

TEST_F(FilesOut, ListsWithoutFilesOrWithLongNamesAreNoticedToTheHost) {
    Start(2);
    // noticeClipStatus is hooked so the notices reach HostCalls.
    host_.listener.noticeClipStatus = &HostCalls::NoticeClipError;
    Local(4, Text("file://" + root_.path() + "/missing"));
    // A missing path yields no list: code 5 to the peer, and notice 15 for host type 4 to the
    // host.
    EXPECT_EQ(Ask(7, 49371).errCode, 5);
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return !HostCalls::Get().Notices().empty(); }, kWaitMs));
    EXPECT_EQ(HostCalls::Get().Notices()[0].code, 15u);
    EXPECT_EQ(HostCalls::Get().Notices()[0].hostType, 4u);

    // 200 + 1 + 60 characters: 522 bytes of units, cut to 512.
    const std::string folder = root_.MakeDir("/" + std::string(200, 'd'));
    MakeFile(folder + "/" + std::string(60, 'f'), Text("x"));
    Local(4, Text("file://" + folder));
    PeerEvent list = Ask(7, 49371);
    ASSERT_EQ(list.op, 5);
    std::vector<Descriptor> items = Descriptors(list.hex);
    ASSERT_EQ(items.size(), 2u);
    // 512 bytes are 256 units: 200 + 1 + 55 characters, so the file name loses 5 characters.
    EXPECT_EQ(items[1].name, std::string(200, 'd') + "\\" + std::string(55, 'f'));
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return HostCalls::Get().Notices().size() >= 2; }, kWaitMs));
    // The cut name brings notice 16.
    EXPECT_EQ(HostCalls::Get().Notices()[1].code, 16u);
}

}  // namespace
