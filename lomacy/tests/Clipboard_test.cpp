// The clipboard between the local X selection and the server's clipboard:
// the format list another instance leaves on its window, read back or
// refused; and the lomacy program against the RDP test server's clipboard,
// with xclip as the local application, for each setting of the copy policy.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LomacyProgramFixture.h"
#include "TestSupport.h"
#include "xf_cliprdr.h"
#include "Torvin/Paths.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using lomacytest::ConfDocument;
using lomacytest::Has;

std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

std::string Le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; i++) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

TEST(RawFormatList, WhatIsWrittenIsReadBack) {
    const std::vector<xf_raw_format> formats = {
        {13, false, ""}, {0xC0A1, true, "HTML Format"}, {0xC0B2, true, "FileGroupDescriptorW"}};
    const std::vector<BYTE> bytes = xf_cliprdr_serialize_server_format_list(formats);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              Le32(3) + Le32(13) + std::string(1, '\0') + Le32(0xC0A1) +
                  std::string("HTML Format\0", 12) + Le32(0xC0B2) +
                  std::string("FileGroupDescriptorW\0", 21));
    std::vector<xf_raw_format> read;
    ASSERT_TRUE(xf_cliprdr_parse_server_format_list(bytes.data(), bytes.size(), &read));
    ASSERT_EQ(read.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(read[i].id, formats[i].id);
        EXPECT_EQ(read[i].named, formats[i].named);
        EXPECT_EQ(read[i].name, formats[i].name);
    }
    // An empty list and 255 records are both lists.
    const std::vector<BYTE> empty = Bytes(Le32(0));
    EXPECT_TRUE(xf_cliprdr_parse_server_format_list(empty.data(), empty.size(), &read));
    EXPECT_TRUE(read.empty());
    std::string most = Le32(255);
    for (int i = 0; i < 255; i++) {
        most += Le32(i) + std::string(1, '\0');
    }
    const std::vector<BYTE> mostBytes = Bytes(most);
    EXPECT_TRUE(xf_cliprdr_parse_server_format_list(mostBytes.data(), mostBytes.size(), &read));
    EXPECT_EQ(read.size(), 255u);
}

TEST(RawFormatList, ListsThatDoNotHoldWhatTheyAnnounceAreRefused) {
    std::string tooMany = Le32(256);
    for (int i = 0; i < 256; i++) {
        tooMany += Le32(i) + std::string(1, '\0');
    }
    struct Case {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"nothing", ""},
        {"a count cut short", std::string("\x01\x00\x00", 3)},
        {"more records than the list holds", Le32(3) + Le32(13) + std::string(1, '\0')},
        {"an id cut short", Le32(1) + std::string("\x0D\x00", 2)},
        {"a name without its terminator", Le32(1) + Le32(0xC0A1) + "HTML Format"},
        {"an id and no name byte", Le32(1) + Le32(13)},
        {"256 records", tooMany},
        {"a count beyond any list", Le32(0xFFFFFFFF)},
    };
    for (const Case& c : cases) {
        std::vector<xf_raw_format> read = {{1, false, ""}};
        const std::vector<BYTE> bytes = Bytes(c.bytes);
        EXPECT_FALSE(xf_cliprdr_parse_server_format_list(bytes.data(), bytes.size(), &read))
            << c.what;
        EXPECT_TRUE(read.empty()) << c.what;
    }
}

// UTF-16LE of an ASCII text with its terminator, as hex.
std::string Utf16Hex(const std::string& text) {
    std::string wide;
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return testsupport::HexText(wide + std::string(2, '\0'));
}

class ClipboardSessionTest : public lomacytest::LomacyProgramTest {
protected:
    // No application runs in these sessions: on a loaded machine a large
    // transfer outlasts the session's own idle time, which would log it off.
    ClipboardSessionTest() { idleMs_ = "600000"; }

    // Makes xclip the owner of the clipboard, holding `text`.
    bool CopyLocally(const std::string& text) {
        return StartOwner(text) &&
               testsupport::WaitUntil([&] { return Paste().second == text; }, 30000);
    }
    bool StartOwner(const std::string& text, const std::string& target = "UTF8_STRING") {
        const std::string file = root_.path() + "/copied-" + std::to_string(copies_++);
        root_.WriteFile(file.substr(root_.path().size()), text, 0600);
        return x_.StartClient(
            {"xclip", "-i", "-quiet", "-selection", "clipboard", "-t", target, file});
    }
    // What a local paste of the clipboard gives: xclip's exit code and text.
    std::pair<int, std::string> Paste() const {
        return x_.Run({"timeout", "30", "xclip", "-o", "-selection", "clipboard"});
    }
    std::string Recorded() const {
        std::string all;
        for (const std::string& line : peer_.Record()) {
            all += line + "\n";
        }
        return all + Log();
    }
    std::string Log() const {
        return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/lomacy_8.log");
    }
    bool StartSession(unsigned mapClipboard, const std::string& script) {
        conf_ = ConfDocument(mapClipboard);
        return peer_.Start(root_.MakeDir("/peer-" + std::to_string(sessions_++)), script) &&
               StartLomacy({"-s", "8"}) && peer_.WaitFor("\"event\":\"connected\"", 1, 60000);
    }

    int copies_ = 0;
    int sessions_ = 0;
};

TEST_F(ClipboardSessionTest, EachDirectionIsOpenedByItsPolicyBit) {
    struct Case {
        unsigned policy;
        bool fromServer, toServer;
    } const cases[] = {
        {7, true, true},
        {1, false, false},
        {3, true, false},
        {5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        ASSERT_TRUE(CopyLocally("local text"));
        ASSERT_TRUE(StartSession(
            c.policy,
            "clip_wait format_list\n"
            "clip_request 13\n"  // what xclip holds
            "clip_wait data\n"
            "clip_offer 13 utf16:from_server 0xC0A1/HTML_Format hex:3C623E\n"
            // Answered after the offer: both kinds of file contents at once are refused.
            "clip_contents 7 0 3 8\n"
            "clip_wait contents\n"
            "clip_wait_list 13\n"  // the second local copy
            "clip_request 13\n"));
        ASSERT_TRUE(peer_.WaitFor("\"what\":\"contents\"", 1, 60000)) << Recorded();
        const std::string data = peer_.Lines("\"what\":\"data\"")[0];
        if (c.toServer) {
            // The whole client table, then what the client window holds: the
            // copy made before the session is not announced.
            const auto lists = peer_.Lines("\"what\":\"format_list\"");
            ASSERT_GE(lists.size(), 2u);
            EXPECT_TRUE(Has(lists[0], "\"formats\":9,")) << lists[0];
            EXPECT_TRUE(Has(lists[1], "\"formats\":0,")) << lists[1];
            EXPECT_TRUE(
                Has(data, "\"ok\":true,\"length\":22,\"body\":\"" + Utf16Hex("local text") + "\""))
                << data;
        } else {
            EXPECT_TRUE(Has(data, "\"ok\":false,\"length\":0")) << data;
        }
        EXPECT_TRUE(
            Has(peer_.Lines("\"what\":\"contents\"")[0], "\"stream\":7,\"ok\":false,\"length\":0"));
        if (c.fromServer) {
            EXPECT_TRUE(peer_.WaitFor("\"what\":\"format_list_response\",\"ok\":true"));
            EXPECT_EQ(Paste(), std::make_pair(0, std::string("from server")));
            // A second paste is served from what the first fetched.
            EXPECT_EQ(Paste(), std::make_pair(0, std::string("from server")));
            EXPECT_EQ(peer_.Lines("\"what\":\"data_request\"").size(), 1u);
            // The server's HTML has no local target.
            const auto targets =
                x_.Run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
            EXPECT_FALSE(Has(targets.second, "text/html")) << targets.second;
            EXPECT_TRUE(Has(targets.second, "UTF8_STRING")) << targets.second;
        } else {
            EXPECT_EQ(Paste(), std::make_pair(0, std::string("local text")));
            EXPECT_TRUE(peer_.Lines("\"what\":\"format_list_response\"").empty());
        }

        // A second local copy is announced and read when the server asks.
        ASSERT_TRUE(CopyLocally("second copy"));
        if (c.toServer) {
            ASSERT_TRUE(peer_.WaitFor("\"what\":\"data\"", 2, 60000));
            EXPECT_TRUE(Has(peer_.Lines("\"what\":\"data\"")[1], Utf16Hex("second copy")))
                << Recorded();
        } else {
            // Whatever was announced named no format.
            for (const std::string& list : peer_.Lines("\"what\":\"format_list\"")) {
                EXPECT_TRUE(Has(list, "\"formats\":0,")) << list;
            }
        }
        lomacy_.Kill();
        peer_.Stop();
    }
}

// Another instance of the client as the owner of the clipboard: its
// raw-transfer marker and the format list it leaves on its window; it
// answers TARGETS with UTF8_STRING (or refuses it, when asked to) and a raw
// request with "raw:" and the format id the requester left on its own window.
class OtherInstance {
public:
    explicit OtherInstance(bool refuseTargets = false) : refuseTargets_(refuseTargets) {}

    ~OtherInstance() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }

    bool Start(const std::string& displayName, const std::string& formatList) {
        display_ = XOpenDisplay(displayName.c_str());
        if (display_ == nullptr) {
            return false;
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        long marker = 1;
        XChangeProperty(display_, window_, Intern("_FREERDP_CLIPRDR_RAW"), XA_INTEGER, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&marker), 1);
        const Atom listType = Intern("_FREERDP_CLIPRDR_FORMATS");
        XChangeProperty(display_, window_, listType, listType, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(formatList.data()),
                        static_cast<int>(formatList.size()));
        XSetSelectionOwner(display_, Intern("CLIPBOARD"), window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    // How often TARGETS was asked for, counting every request the X server
    // had queued for this window when the call came; -1 when that was not
    // learnt in time.
    int TargetsAskedSoFar() {
        syncAsked_ = true;
        if (!testsupport::WaitUntil([this] { return synced_.load(); }, 30000)) {
            return -1;
        }
        return targetsAsked_;
    }

private:
    Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

    void Serve() {
        while (!stop_) {
            if (syncAsked_ && !synced_) {
                XSync(display_, False);
                for (int queued = XQLength(display_); queued > 0; queued--) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    Handle(event);
                }
                synced_ = true;
                continue;
            }
            if (XPending(display_) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling only
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            Handle(event);
        }
    }

    void Handle(const XEvent& event) {
        const Atom targets = Intern("TARGETS");
        const Atom utf8 = Intern("UTF8_STRING");
        const Atom raw = Intern("_FREERDP_RAW");
        const Atom wanted = Intern("_FREERDP_CLIPRDR");
        if (event.type != SelectionRequest) {
            return;
        }
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = request.property;
        reply.xselection.time = request.time;
        if (request.target == targets) {
            targetsAsked_++;
        }
        if (request.target == targets && refuseTargets_) {
            reply.xselection.property = None;
        } else if (request.target == targets) {
            Atom offered[] = {targets, utf8};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(offered), 2);
        } else if (request.target == raw) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display_, request.requestor, wanted, 0, 1, False, XA_INTEGER, &type,
                               &format, &count, &after, &data);
            const std::string text =
                "raw:" + std::to_string(count == 1 ? *reinterpret_cast<long*>(data) : -1);
            if (data != nullptr) {
                XFree(data);
            }
            XChangeProperty(display_, request.requestor, request.property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
        } else {
            reply.xselection.property = None;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    const bool refuseTargets_;
    Display* display_ = nullptr;
    Window window_ = None;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> targetsAsked_{0};
    std::atomic<bool> syncAsked_{false};
    std::atomic<bool> synced_{false};
};

TEST_F(ClipboardSessionTest, AnotherInstancesListIsPassedOnAsItStands) {
    const std::string named =
        Le32(2) + Le32(13) + std::string(1, '\0') + Le32(0xC0A1) + std::string("HTML Format\0", 12);
    struct Case {
        const char* what;
        std::string list;
        const char* announced;  // the list the server is to hear
        const char* logged;     // nullptr: no error
    } const cases[] = {
        {"a whole list", named, "13,49313", nullptr},
        // Falls back to what TARGETS offers.
        {"a list with fewer records than it counts", Le32(3) + Le32(13) + std::string(1, '\0'),
         "13", "unexpected end of serialized format list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(StartSession(7, std::string("clip_wait format_list\nclip_wait_list ") +
                                        c.announced + "\nclip_request 13\n"));
        ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list\""));
        OtherInstance other;
        ASSERT_TRUE(other.Start(x_.display(), c.list));
        // The data passes unconverted, for the format the server asked.
        ASSERT_TRUE(peer_.WaitFor("\"what\":\"data\"", 1, 60000)) << Recorded();
        EXPECT_TRUE(
            Has(peer_.Lines("\"what\":\"data\"")[0],
                "\"ok\":true,\"length\":6,\"body\":\"" + testsupport::HexText("raw:13") + "\""))
            << Recorded();
        if (c.logged != nullptr) {
            EXPECT_TRUE(Has(Log(), c.logged)) << Log();
        } else {
            EXPECT_TRUE(
                Has(peer_.Lines("\"ids\":[13,49313]")[0], "\"names\":[null,\"HTML Format\"]"));
        }
        lomacy_.Kill();
        peer_.Stop();
    }
}

TEST_F(ClipboardSessionTest, AnOwnerThatRefusesTargetsIsAskedOnce) {
    // The lists at the channel's start (the whole table, then the empty
    // one), then the whole table again for the new owner.
    ASSERT_TRUE(StartSession(5,
                             "clip_wait format_list 2\nclip_wait format_list 3\n"
                             "clip_request 13\n"));
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list\"", 2, 60000)) << Recorded();
    OtherInstance owner(true);
    ASSERT_TRUE(owner.Start(x_.display(), ""));
    // The refusal came back before the owner was asked for the data, and
    // the data left lomacy after it had handled the refusal.
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"data\"", 1, 60000)) << Recorded();
    EXPECT_TRUE(Has(peer_.Lines("\"what\":\"data\"")[0],
                    "\"ok\":true,\"length\":6,\"body\":\"" + testsupport::HexText("raw:13") + "\""))
        << Recorded();
    EXPECT_EQ(owner.TargetsAskedSoFar(), 1);
}

TEST_F(ClipboardSessionTest, LocalFilesReachTheServerOnlyWhenCopyingToItIsOpen) {
    root_.WriteFile("/shared/report.txt", "hello world", 0600);
    const std::string uri = "file://" + root_.path() + "/shared/report.txt\r\n";
    struct Case {
        unsigned policy;
        bool toServer;
    } const cases[] = {{5, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        ASSERT_TRUE(StartOwner(uri, "text/uri-list"));
        // The file list, then the size of its first file.
        ASSERT_TRUE(StartSession(c.policy,
                                 "clip_wait format_list\nclip_request 0xD014\nclip_wait data\n"
                                 "clip_contents 1 0 1 8\n"));
        ASSERT_TRUE(peer_.WaitFor("\"what\":\"contents\"", 1, 60000)) << Recorded();
        const std::string list = peer_.Lines("\"what\":\"data\"")[0];
        const std::string size = peer_.Lines("\"what\":\"contents\"")[0];
        if (c.toServer) {
            // A count and one 592-byte descriptor.
            EXPECT_TRUE(Has(list, "\"ok\":true,\"length\":596,\"body\":\"01000000")) << list;
            EXPECT_TRUE(Has(size,
                            "\"stream\":1,\"ok\":true,\"length\":8,\"body\":"
                            "\"0B00000000000000\""))
                << size;
        } else {
            EXPECT_TRUE(Has(list, "\"ok\":false,\"length\":0")) << list;
            EXPECT_TRUE(Has(size, "\"stream\":1,\"ok\":false,\"length\":0")) << size;
        }
        lomacy_.Kill();
        peer_.Stop();
    }
}

TEST_F(ClipboardSessionTest, APasteWhileAnotherWaitsForTheServerIsRefusedAtOnce) {
    const std::string released = root_.path() + "/second-paste-done";
    ASSERT_TRUE(StartSession(7,
                             "clip_wait format_list\nclip_hold\nclip_offer 13 utf16:held\n"
                             "clip_wait data_request\nclip_wait_file " +
                                 released + "\nclip_release\n"));
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list_response\"", 1, 60000));
    std::pair<int, std::string> first;
    std::thread waiting([&] { first = Paste(); });
    // The first paste ends by itself within its timeout whatever happens.
    const bool requested = peer_.WaitFor("\"what\":\"data_request\"", 1, 60000);
    const auto second = requested ? Paste() : std::make_pair(-1, std::string());
    root_.WriteFile("/second-paste-done", "", 0600);
    waiting.join();
    ASSERT_TRUE(requested);
    EXPECT_EQ(second.first, 1) << second.second;
    EXPECT_EQ(first, std::make_pair(0, std::string("held")));
    EXPECT_EQ(peer_.Lines("\"what\":\"data_request\"").size(), 1u);
}

TEST_F(ClipboardSessionTest, LargeLocalDataArrivesInPiecesAndWhole) {
    // More than xclip hands over at once: it sends it incrementally.
    std::string text;
    size_t lines = 0;
    for (; text.size() < (3u << 19); lines++) {
        text += "line " + std::to_string(lines) + "\n";
    }
    ASSERT_TRUE(StartSession(5, "clip_wait format_list\nclip_wait_list 13\nclip_request 13\n"));
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list\""));
    ASSERT_TRUE(StartOwner(text));  // too long to read back through the command runner
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"data\"", 1, 60000)) << Recorded();
    const std::string data = peer_.Lines("\"what\":\"data\"")[0];
    // UTF-16 with CRLF line ends and its terminator; the record keeps the
    // first 4096 bytes.
    EXPECT_TRUE(
        Has(data, "\"ok\":true,\"length\":" + std::to_string(2 * (text.size() + lines) + 2) +
                      ",\"body\":\"" + Utf16Hex("line 0\r\nline 1\r\n").substr(0, 64)))
        << data.substr(0, 200) << Recorded();
}

TEST_F(ClipboardSessionTest, ServerAnswersWithNothingToPasteAreRefusedAtOnce) {
    struct Case {
        const char* what;
        const char* data;
        const char* logged;
    } const cases[] = {
        {"no data", "hex:", nullptr},
        {"a failed request", "none", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            StartSession(7, std::string("clip_wait format_list\nclip_offer 13 ") + c.data + "\n"));
        ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list_response\"", 1, 60000));
        // xclip hears at once that there is nothing; it does not wait for ever.
        const auto pasted = Paste();
        EXPECT_EQ(pasted.first, 1) << pasted.second.substr(0, 200);
        EXPECT_EQ(pasted.second.find("AAAA"), std::string::npos);
        EXPECT_EQ(peer_.Lines("\"what\":\"data_request\"").size(), 1u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(Has(Log(), c.logged)) << Log();
        }
        lomacy_.Kill();
        peer_.Stop();
    }
}

TEST_F(ClipboardSessionTest, ServerDataAboveTwentyMebibytesIsPastedUpToTheLimit) {
    // 25 MiB of UTF-16 text "ab" over and over: the first 20 MiB are
    // 10485760 characters, one byte each in UTF-8.
    ASSERT_TRUE(StartSession(7, "clip_wait format_list\nclip_offer 13 repeat:26214400:61006200\n"));
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list_response\"", 1, 60000));
    // Read here rather than through xclip, whose output the test's command
    // runner would cut short.
    Display* display = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "MORVANE_PASTE", False);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                      XInternAtom(display, "UTF8_STRING", False), property, window, CurrentTime);
    XFlush(display);
    XEvent notify{};
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return XCheckTypedWindowEvent(display, window, SelectionNotify, &notify) != 0; },
        60000));
    ASSERT_EQ(notify.xselection.property, property);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(display, window, property, 0, 0x1000000, False, AnyPropertyType,
                                 &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    const std::string pasted(reinterpret_cast<const char*>(data), count);
    XFree(data);
    XCloseDisplay(display);
    EXPECT_EQ(format, 8);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(pasted.size(), 10485760u);
    EXPECT_EQ(pasted.substr(0, 4), "abab");
    EXPECT_EQ(pasted.find_first_not_of("ab"), std::string::npos);
    EXPECT_EQ(pasted.substr(pasted.size() - 2), "ab");
    EXPECT_TRUE(Has(Log(), "clipboard data length(26214400) is too large,only keep 20971520"));
}

TEST_F(ClipboardSessionTest, WithoutTheClipboardBitThereIsNoChannel) {
    ASSERT_TRUE(StartSession(6, ""));
    EXPECT_TRUE(Has(peer_.Lines("\"event\":\"connected\"")[0], "\"cliprdr\":false"));
}

}  // namespace

// Replies larger than one X request can carry reach a local application in
// pieces, as the ICCCM's INCR transfer hands them over.
namespace {

// A local application that pastes as the ICCCM asks: a reply announced as
// INCR is read piece by piece, each deletion of the property asking for the
// next, until the empty piece. Read here rather than through xclip, whose
// output the test's command runner would cut short.
class PiecedPaste {
public:
    explicit PiecedPaste(const std::string& displayName)
        : display_(XOpenDisplay(displayName.c_str())) {
        if (display_ != nullptr) {
            window_ =
                XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display_, window_, PropertyChangeMask);
            property_ = Intern("MORVANE_PASTE");
        }
    }
    ~PiecedPaste() { Close(); }
    PiecedPaste(const PiecedPaste&) = delete;
    PiecedPaste& operator=(const PiecedPaste&) = delete;

    bool open() const { return display_ != nullptr; }

    // The type of the last piece read.
    std::string TypeName() {
        char* name = type != None ? XGetAtomName(display_, type) : nullptr;
        const std::string out = name != nullptr ? name : "";
        if (name != nullptr) {
            XFree(name);
        }
        return out;
    }

    // Asks for the clipboard as `target`; rawFormat >= 0 names the server
    // format wanted unconverted, as another instance of the client does.
    void Ask(const char* target, long rawFormat = -1) {
        if (rawFormat >= 0) {
            XChangeProperty(display_, window_, Intern("_FREERDP_CLIPRDR"), XA_INTEGER, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&rawFormat), 1);
        }
        XConvertSelection(display_, Intern("CLIPBOARD"), Intern(target), property_, window_,
                          CurrentTime);
        XFlush(display_);
    }

    // Waits for the answer; an INCR answer is acknowledged and, unless
    // `maxPieces` stops it early, read to its end.
    bool Read(int maxPieces = -1) {
        XEvent notify{};
        if (!testsupport::WaitUntil(
                [&] {
                    return XCheckTypedWindowEvent(display_, window_, SelectionNotify, &notify) != 0;
                },
                60000)) {
            return false;
        }
        answered = notify.xselection.property == property_;
        if (!answered) {
            return true;
        }
        // What the announcement itself stirred is behind us.
        XSync(display_, False);
        XEvent stale;
        while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &stale) != 0) {
        }
        ReadWhole(False);
        if (type != Intern("INCR")) {
            ended = true;
            return true;
        }
        incr = true;
        announced = data.size() >= sizeof(long) ? *reinterpret_cast<const long*>(data.data()) : -1;
        data.clear();
        XDeleteProperty(display_, window_, property_);
        XFlush(display_);
        while (maxPieces < 0 || pieces < maxPieces) {
            XEvent event{};
            const bool arrived = testsupport::WaitUntil(
                [&] {
                    while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event)) {
                        if (event.xproperty.atom == property_ &&
                            event.xproperty.state == PropertyNewValue) {
                            return true;
                        }
                    }
                    return false;
                },
                60000);
            if (!arrived) {
                return false;
            }
            const size_t before = data.size();
            ReadWhole(True);
            XFlush(display_);
            if (data.size() == before) {
                ended = true;
                return true;
            }
            pieces++;
        }
        return true;
    }

    // The requester goes away, whatever it was reading.
    void Close() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
    }

    bool answered = false;
    bool incr = false;
    bool ended = false;
    long announced = -1;
    int pieces = 0;
    Atom type = None;
    std::string data;

private:
    Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

    void ReadWhole(Bool remove) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, 0x2000000, remove, AnyPropertyType,
                               &type, &format, &count, &after, &value) == Success &&
            value != nullptr) {
            const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
            data.append(reinterpret_cast<const char*>(value), count * unit);
        }
        if (value != nullptr) {
            XFree(value);
        }
    }

    Display* display_ = nullptr;
    Window window_ = None;
    Atom property_ = None;
};

TEST_F(ClipboardSessionTest, ServerDataBeyondOneXRequestIsPastedWholeInPieces) {
    // U+4E2D over and over: two bytes in UTF-16, three in UTF-8.
    const std::string han = "\xE4\xB8\xAD";
    struct Case {
        const char* what;
        const char* offer;
        const char* target;
        long rawFormat;
        size_t length;
        std::string unit;
    } const cases[] = {
        {"text that grows past 16 MiB as UTF-8", "repeat:12582912:2d4e", "UTF8_STRING", -1,
         18874368, han},
        {"unconverted data at the 20 MiB limit", "repeat:26214400:2d4e", "_FREERDP_RAW", 13,
         20971520, std::string("\x2D\x4E", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            StartSession(7, std::string("clip_wait format_list\nclip_offer 13 ") + c.offer + "\n"));
        ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list_response\"", 1, 60000));
        PiecedPaste paste(x_.display());
        ASSERT_TRUE(paste.open());
        paste.Ask(c.target, c.rawFormat);
        ASSERT_TRUE(paste.Read()) << Recorded().substr(0, 4000);
        ASSERT_TRUE(paste.answered);
        EXPECT_TRUE(paste.incr);
        EXPECT_TRUE(paste.ended);
        EXPECT_EQ(paste.announced, static_cast<long>(c.length));
        EXPECT_GT(paste.pieces, 1);
        EXPECT_EQ(paste.TypeName(), c.target);
        ASSERT_EQ(paste.data.size(), c.length);
        bool whole = true;
        for (size_t at = 0; at < paste.data.size() && whole; at += c.unit.size()) {
            whole = paste.data.compare(at, c.unit.size(), c.unit) == 0;
        }
        EXPECT_TRUE(whole);
        lomacy_.Kill();
        peer_.Stop();
    }
}

TEST_F(ClipboardSessionTest, ARequesterThatGoesAwayMidPasteLeavesTheNextOneWhole) {
    ASSERT_TRUE(StartSession(7, "clip_wait format_list\nclip_offer 13 repeat:12582912:2d4e\n"));
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list_response\"", 1, 60000));
    {
        PiecedPaste gone(x_.display());
        ASSERT_TRUE(gone.open());
        gone.Ask("UTF8_STRING");
        ASSERT_TRUE(gone.Read(2));
        EXPECT_TRUE(gone.incr);
        EXPECT_FALSE(gone.ended);
    }
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return Has(Log(), "went away during its reply"); }, 60000))
        << Log().substr(0, 4000);
    // The next paste comes from what lomacy kept, without the server.
    PiecedPaste next(x_.display());
    ASSERT_TRUE(next.open());
    next.Ask("UTF8_STRING");
    ASSERT_TRUE(next.Read());
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(next.data.size(), 18874368u);
    EXPECT_EQ(peer_.Lines("\"what\":\"data_request\"").size(), 1u);
}

}  // namespace
