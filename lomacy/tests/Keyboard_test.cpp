// The keyboard on a bare X server, with the RDP input interface recording what
// would go to the server: the lazy Alt key, Pause, the Windows key on a focus
// change, the Right-Ctrl and Ctrl+Alt+C control requests, keycodes that have
// no scan code or cannot be held, the lock keys in both directions, the
// action script's claimed combinations and the input contexts of the
// application windows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_client.h"
#include "xf_event.h"
#include "xf_keyboard.h"
#include "xf_window.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>

namespace {

// Points at the fixture's sent_ from SetUp to TearDown; every recorder below appends through it,
// so none may run outside a test.
std::vector<std::string>* g_sent = nullptr;

// Upper-case hex without prefix or padding: 0x2D gives "2D", 0x0278 gives "278", matching the
// expected strings.
std::string Hex(unsigned value) {
    std::ostringstream out;
    out << std::hex << std::uppercase << value;
    return out.str();
}

// One line per key event: "down" or "up", "e" when extended, then the scan code; release and
// extended flags with code 0x38 give "up e38".
BOOL OnKey(rdpInput*, UINT16 flags, UINT16 code) {
    g_sent->push_back(std::string((flags & KBD_FLAGS_RELEASE) != 0 ? "up " : "down ") +
                      ((flags & KBD_FLAGS_EXTENDED) != 0 ? "e" : "") + Hex(code));
    return TRUE;
}

// Only the pointer flags are kept, so cases compare which button or wheel event went out, not
// where.
BOOL OnMouse(rdpInput*, UINT16 flags, UINT16, UINT16) {
    g_sent->push_back("mouse " + Hex(flags));
    return TRUE;
}

BOOL OnPause(rdpInput*) {
    g_sent->push_back("pause");
    return TRUE;
}

// Flags in decimal, so Caps Lock alone reads "sync 4".
BOOL OnSync(rdpInput*, UINT32 flags) {
    g_sent->push_back("sync " + std::to_string(flags));
    return TRUE;
}

// Records the multiparty channel's control request with its flags in decimal, e.g. "control 3".
UINT OnControlLevel(EncomspClientContext*,
                    const ENCOMSP_CHANGE_PARTICIPANT_CONTROL_LEVEL_PDU* pdu) {
    g_sent->push_back("control " + std::to_string(pdu->Flags));
    return CHANNEL_RC_OK;
}

// Each name must also parse back to its keysym through Xlib, so the names are exactly the ones
// XStringToKeysym accepts, Unicode keysyms included in their U form.
TEST(KeysymNames, AreXlibsOwnWithoutItsAllocations) {
    struct Case {
        KeySym keysym;
        const char* name;
    } const cases[] = {
        {XK_a, "a"},    {XK_Caps_Lock, "Caps_Lock"}, {0x1002603, "U2603"}, {0x101F600, "U0001F600"},
        {NoSymbol, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xf_keyboard_keysym_name(c.keysym), c.name) << c.keysym;
        EXPECT_EQ(XStringToKeysym(c.name), c.keysym) << c.name;
    }
}

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A bare 320x240 X server of the test's own, so the keymap and lock keys are not shared
        // with any desktop.
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(320, 240)));
        // The scan-code table is read from the display the library opens itself.
        const char* display = getenv("DISPLAY");
        // An unset DISPLAY is saved as empty, and TearDown then unsets it instead of restoring a
        // value.
        savedDisplay_ = display != nullptr ? display : "";
        setenv("DISPLAY", x_.display().c_str(), 1);
        // Set before anything can produce input, since every recorder writes through g_sent.
        g_sent = &sent_;
        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        client_.CreateLocks();
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        // XkbQueryExtension checks the compiled Xkb version against the server's and writes the
        // server's version back into major and minor; its result is kept for the keyboard code.
        xfc_->xkbAvailable =
            XkbQueryExtension(xfc_->display, nullptr, nullptr, nullptr, &major, &minor);
        rdpContext* context = client_.rdp();
        ASSERT_NE(client_.Settings(), nullptr);
        // The setting owns its string, so it is freed before being cleared; with no script every
        // key goes to the server unless a test installs one.
        free(context->settings->ActionScript);
        context->settings->ActionScript = nullptr;
        context->settings->KeyboardLayout = 0x409;
        // Routes each input event to the recorders instead of a connection.
        input_.context = context;
        input_.KeyboardEvent = OnKey;
        input_.KeyboardPauseEvent = OnPause;
        input_.MouseEvent = OnMouse;
        input_.SynchronizeEvent = OnSync;
        context->input = &input_;
        // Used only while a case points xfc_->encomsp at it.
        encomsp_.ChangeParticipantControlLevel = OnControlLevel;
        ASSERT_TRUE(xf_keyboard_init(xfc_));
        // The server learns the lock keys once; later only their changes.
        SetLocks(0);
        xf_keyboard_focus_in(xfc_);
        // Cleared so the lock synchronisation sent by focus_in does not appear in any test's
        // expectations.
        sent_.clear();
    }
    void TearDown() override {
        // A SetUp that failed before the display opened leaves it null, and then there is no
        // keyboard to free.
        if (xfc_->display != nullptr) {
            xf_keyboard_free(xfc_);
        }
        g_sent = nullptr;
        if (savedDisplay_.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", savedDisplay_.c_str(), 1);
        }
    }

    // Yields 0 when the keysym has no keycode on this server.
    unsigned Keycode(const std::string& name) {
        return XKeysymToKeycode(xfc_->display, XStringToKeysym(name.c_str()));
    }

    // Plays "+Name" (press), "-Name" (release), "+#N"/"-#N" (a raw keycode),
    // "click" (a mouse click's Alt synchronisation) and "focus" (a focus
    // change), separated by blanks.
    void Play(const std::string& steps) {
        std::istringstream in(steps);
        std::string step;
        while (in >> step) {
            if (step == "click") {
                // "click" is recorded after the synchronisation, so an Alt press it sends shows up
                // before the click.
                xf_keyboard_sync_alt_key(xfc_, "mouse click");
                sent_.push_back("click");
                continue;
            }
            if (step == "focus") {
                xf_keyboard_release_all(xfc_);
                continue;
            }
            // Any step not starting with '+' counts as a release.
            const bool press = step[0] == '+';
            const std::string key = step.substr(1);
            unsigned keycode = 0;
            KeySym keysym = NoSymbol;
            // Raw keycodes go with NoSymbol, so the keyboard code must work from the keycode
            // alone.
            if (key[0] == '#') {
                keycode = static_cast<unsigned>(std::stoul(key.substr(1)));
            } else {
                keysym = XStringToKeysym(key.c_str());
                keycode = XKeysymToKeycode(xfc_->display, keysym);
                // A failing fatal assertion leaves Play only; the test goes on and its comparison
                // of sent_ then fails.
                ASSERT_NE(keycode, 0u) << key;
            }
            if (press) {
                xf_keyboard_key_press(xfc_, keycode, keysym);
            } else {
                xf_keyboard_key_release(xfc_, keycode, keysym);
            }
        }
    }

    // Sets the X server's lock keys from the flags (scroll 1, num 2, caps 4).
    void SetLocks(UINT16 flags) {
        ASSERT_TRUE(xf_keyboard_set_leds(&xfc_->common.context, flags));
        // XSync makes sure the server has applied the lock change before anything reads it back.
        XSync(xfc_->display, False);
    }

    std::string WriteScript(const std::string& body) {
        // Written under the temporary root and made executable, so the keyboard code can run it
        // directly.
        return root_.WriteFile("action.sh", "#!/bin/sh\n" + body, 0755);
    }

    testsupport::TempRoot root_;
    testsupport::XSession x_;
    testsupport::LomacyClientContext client_;
    // client_ is declared earlier and so constructed first, which makes this initialiser valid.
    xf_context* xfc_ = client_.get();
    rdpInput input_{};
    EncomspClientContext encomsp_{};
    std::vector<std::string> sent_;
    std::string savedDisplay_;
};

TEST_F(KeyboardTest, KeyScenariosSendTheExpectedScanCodes) {
    struct Case {
        const char* what;
        const char* steps;
        std::vector<std::string> sent;
        bool multiparty = false;
        bool fullscreen = false;
    } const cases[] = {
        {"a lone Alt tap goes at its release", "+Alt_L -Alt_L", {"down 38", "up 38"}},
        {"Alt held for F goes before F, once",
         "+Alt_L +f -f -Alt_L",
         {"down 38", "down 21", "up 21", "up 38"}},
        {"Alt held for a click goes before it",
         "+Alt_L click -Alt_L",
         {"down 38", "click", "up 38"}},
        {"an auto-repeated Alt reaches the server", "+Alt_L +Alt_L -Alt_L", {"down 38", "up 38"}},
        {"the right Alt is extended",
         "+Alt_R +x -x -Alt_R",
         {"down e38", "down 2D", "up 2D", "up e38"}},
        {"Alt released on a focus change is caught up at the next click",
         "+Alt_L +f focus click",
         {"down 38", "down 21", "up 21", "up 38", "up 38", "click"}},
        {"Pause sends the pause sequence at the press only", "+Pause -Pause", {"pause"}},
        {"Ctrl+Pause is an extended key",
         "+Control_L +Pause -Pause -Control_L",
         {"down 1D", "down e46", "up e46", "up 1D"}},
        {"Break is released after Ctrl too",
         "+Control_L +Pause -Control_L -Pause +Pause -Pause",
         {"down 1D", "down e46", "up 1D", "up e46", "pause"}},
        {"a pause sequence is not released as Break",
         "+Pause +Control_L -Pause -Control_L",
         {"pause", "down 1D", "up 1D"}},
        {"the Windows key is covered by Tab when the focus leaves",
         "+Super_L focus",
         {"down e5B", "up F", "up e5B"}},
        {"keys held at a focus change are released",
         "+a +b focus -a",
         {"down 1E", "down 30", "up 1E", "up 30", "up 1E"}},
        {"keycodes below 8 are ignored", "+#3 -#3 +#7", {}},
        {"keycodes past the table are ignored", "+#300 -#300", {}},
        {"a keycode without scan code sends nothing", "+#8 -#8 +#8 focus", {}},
        {"Ctrl+Alt+C without the multiparty channel goes to the server",
         "+Control_L +Alt_L +c -c -Alt_L -Control_L",
         {"down 1D", "down 38", "down 2E", "up 2E", "up 38", "up 1D"}},
        {"Ctrl+Alt+C with the multiparty channel asks for control",
         "+Control_L +Alt_L +c -c -Alt_L -Control_L",
         {"down 1D", "down 38", "control 3", "up 2E", "up 38", "up 1D"},
         true},
        {"a second Right-Ctrl tap asks for control at its release",
         "+Control_R -Control_R +Control_R -Control_R",
         {"down e1D", "up e1D", "down e1D", "control 3", "up e1D"},
         true},
        {"another key inside the second tap disarms it",
         "+Control_R -Control_R +Control_R +a -a -Control_R",
         {"down e1D", "up e1D", "down e1D", "down 1E", "up 1E", "up e1D"},
         true},
        {"full screen never asks",
         "+Control_R -Control_R +Control_R -Control_R",
         {"down e1D", "up e1D", "down e1D", "up e1D"},
         true,
         true},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh keyboard: init again, and the Alt, Right-Ctrl, Pause and
        // control flags are also cleared directly, because the previous case may end with any of
        // them set.
        ASSERT_TRUE(xf_keyboard_init(xfc_));
        xfc_->serverAltL = xfc_->serverAltR = FALSE;
        xfc_->rightCtrlReleased = xfc_->ungrabOnRightCtrl = FALSE;
        xfc_->pauseSentAsBreak = FALSE;
        xfc_->controlRequested = FALSE;
        // The control-request cases expect "control 3" only when the multiparty channel is set,
        // and never in full screen.
        xfc_->encomsp = c.multiparty ? &encomsp_ : nullptr;
        xfc_->fullscreen = c.fullscreen;
        sent_.clear();
        Play(c.steps);
        EXPECT_EQ(sent_, c.sent) << c.what;
    }
    // Keeps later tests from reaching this test's encomsp_ through xfc_.
    xfc_->encomsp = nullptr;
}

TEST_F(KeyboardTest, AHeldAltReachesTheServerBeforeAClickButNotBeforeTheWheel) {
    // Button 1 maps to the left-button flag and button 4 to the raw flags 0x0278, which the
    // recorder writes as "mouse 278".
    xfc_->buttonMap[0] = {1, PTR_FLAGS_BUTTON1};
    xfc_->buttonMap[1] = {4, 0x0278};
    struct Case {
        unsigned button;
        std::vector<std::string> sent;
    } const cases[] = {
        {4, {"mouse 278"}}, {1, {"down 38"}},  // the click itself has no window to go to
    };
    for (const Case& c : cases) {
        // Alt is held and sent_ cleared so only what the button event adds is compared; releasing
        // it afterwards keeps the next case from starting with Alt down.
        Play("+Alt_L");
        sent_.clear();
        // The wheel case expects only "mouse 278", with no Alt before it; the click case only
        // "down 38", since the root window has no application window to take the click.
        xf_generic_ButtonEvent(xfc_, 5, 5, c.button, DefaultRootWindow(xfc_->display), true, true);
        EXPECT_EQ(sent_, c.sent) << c.button;
        Play("-Alt_L");
    }
}

TEST_F(KeyboardTest, TheRightCtrlRequestClearsTheMouseGrab) {
    xfc_->encomsp = &encomsp_;
    xfc_->mouseActive = TRUE;
    // The first tap only arms the request; the second, at its release, sends it and drops the
    // mouse grab.
    Play("+Control_R -Control_R");
    EXPECT_TRUE(xfc_->mouseActive);
    Play("+Control_R -Control_R");
    EXPECT_FALSE(xfc_->mouseActive);
    xfc_->encomsp = nullptr;
}

TEST_F(KeyboardTest, LockKeysFollowTheServerAndAreSentOnlyWhenChanged) {
    struct Case {
        UINT16 leds;
        UINT32 state;
    } const cases[] = {
        {KBD_SYNC_CAPS_LOCK, KBD_SYNC_CAPS_LOCK},
        {KBD_SYNC_NUM_LOCK | KBD_SYNC_CAPS_LOCK, KBD_SYNC_NUM_LOCK | KBD_SYNC_CAPS_LOCK},
        {KBD_SYNC_NUM_LOCK, KBD_SYNC_NUM_LOCK},
        {0, 0},
    };
    for (const Case& c : cases) {
        // lock_state reads the server's locks back in the same bits SetLocks writes, e.g. num and
        // caps give 2 | 4 = 6.
        SetLocks(c.leds);
        EXPECT_EQ(xf_keyboard_lock_state(xfc_), c.state) << c.leds;
    }

    // Releasing Caps Lock synchronises once the state changed, not before.
    Play("+Caps_Lock -Caps_Lock");
    EXPECT_EQ(sent_, (std::vector<std::string>{"down 3A", "up 3A"}));
    sent_.clear();
    // The server's Caps Lock changes only between the two plays, so just the second release finds
    // a change and adds "sync 4".
    SetLocks(KBD_SYNC_CAPS_LOCK);
    Play("+Caps_Lock -Caps_Lock");
    EXPECT_EQ(sent_, (std::vector<std::string>{"down 3A", "up 3A", "sync 4"}));
    sent_.clear();
    // A focus change resends only a change too; the focus the server asks
    // for sends it whatever was sent.
    Play("focus");
    // release_all sends no sync here, because the locks have not changed since the last one.
    EXPECT_TRUE(sent_.empty());
    xf_keyboard_focus_in(xfc_);
    EXPECT_EQ(sent_, (std::vector<std::string>{"sync 4"}));
    // Leaves the locks off, as SetUp set them.
    SetLocks(0);
}

TEST_F(KeyboardTest, TheActionScriptKeepsTheCombinationsItClaims) {
    struct Case {
        const char* what;
        const char* answer;
        std::vector<std::string> sent;
    } const cases[] = {
        {"claimed and kept local", "key-local", {"down 1D", "down 38", "up e53", "up 38", "up 1D"}},
        {"claimed but let through",
         "key-remote",
         {"down 1D", "down 38", "down e53", "up e53", "up 38", "up 1D"}},
    };
    for (const Case& c : cases) {
        // Called as "key" with no second argument, the script lists two combinations; as "xevent"
        // it names one event; asked about "Ctrl+Alt+Delete" it prints the case's answer. Init
        // counts the first two lists.
        const std::string script = WriteScript(
            std::string("if [ \"$1\" = key ] && [ -z \"$2\" ]; then echo ctrl+alt+delete; "
                        "echo Super+l; fi\n"
                        "if [ \"$1\" = xevent ]; then echo KeyPress; fi\n"
                        "if [ \"$2\" = Ctrl+Alt+Delete ]; then echo ") +
            c.answer + "; fi\n");
        xfc_->common.context.settings->ActionScript = strdup(script.c_str());
        // Init is what runs the script and fills keyCombinations and xeventNames.
        ASSERT_TRUE(xf_keyboard_init(xfc_));
        EXPECT_TRUE(xfc_->actionScriptExists);
        ASSERT_NE(xfc_->keyCombinations, nullptr);
        EXPECT_EQ(ArrayList_Count(xfc_->keyCombinations), 2);
        ASSERT_NE(xfc_->xeventNames, nullptr);
        EXPECT_EQ(ArrayList_Count(xfc_->xeventNames), 1);
        // Cleared so Alt starts unsent and is sent lazily, like in the scan-code scenarios.
        xfc_->serverAltL = FALSE;
        sent_.clear();
        Play("+Control_L +Alt_L +Delete -Delete -Alt_L -Control_L");
        // With "key-local" the Delete press is kept back while its release still goes out as "up
        // e53"; with "key-remote" both go out.
        EXPECT_EQ(sent_, c.sent) << c.what;
        // Freed at each case's end, so the last init below finds no script.
        free(xfc_->common.context.settings->ActionScript);
        xfc_->common.context.settings->ActionScript = nullptr;
    }
    // Without the script every key is sent.
    ASSERT_TRUE(xf_keyboard_init(xfc_));
    EXPECT_FALSE(xfc_->actionScriptExists);
    EXPECT_EQ(xfc_->keyCombinations, nullptr);
}

TEST_F(KeyboardTest, AnApplicationWindowGetsOneInputContext) {
    xfAppWindow window{};
    window.xfc = xfc_;
    // A 50x40 window under the root, never mapped; the input context code needs only its handle.
    window.handle =
        XCreateSimpleWindow(xfc_->display, DefaultRootWindow(xfc_->display), 0, 0, 50, 40, 0, 0, 0);
    // Without an input method or a window under the pointer there is none.
    EXPECT_EQ(xf_xim_get_ic(xfc_), nullptr);
    // "@im=none" selects Xlib's built-in input method, so no input method server is needed; the
    // test is skipped if even that cannot be opened.
    XSetLocaleModifiers("@im=none");
    xfc_->xim = XOpenIM(xfc_->display, nullptr, nullptr, nullptr);
    if (xfc_->xim == nullptr) {
        GTEST_SKIP() << "no input method on this display";
    }
    // An input method alone is not enough: there is still no application window to attach a
    // context to.
    EXPECT_EQ(xf_xim_get_ic(xfc_), nullptr);
    xfc_->appWindow = &window;
    // A style the input method refuses leaves the window without context.
    xfc_->ximStyle = XIMPreeditCallbacks | XIMStatusCallbacks;
    EXPECT_EQ(xf_xim_get_ic(xfc_), nullptr);
    xfc_->ximStyle = XIMPreeditNothing | XIMStatusNothing;
    xfc_->focused = TRUE;
    // With a style the method accepts and the focus set, a context is created and stored on the
    // window; the next call returns that same context.
    XIC xic = xf_xim_get_ic(xfc_);
    ASSERT_NE(xic, nullptr);
    EXPECT_EQ(window.xic, xic);
    EXPECT_EQ(xf_xim_get_ic(xfc_), xic);
    xf_xim_focus_in(xfc_);
    xf_xim_focus_out(xfc_);

    // The server's caret becomes the spot just above it, with the position
    // style only.
    window.x = 100;
    window.y = 50;
    const XIMStyle position = XIMPreeditPosition | XIMStatusNothing;
    struct Case {
        const char* what;
        bool underPointer, hasContext;
        XIMStyle style;
        INT32 x, y, spotX, spotY;
    } const cases[] = {
        {"no window under the pointer", false, true, position, 130, 90, 0, 0},
        {"a window without context", true, false, position, 130, 90, 0, 0},
        {"a style without position", true, true, XIMPreeditNothing, 130, 90, 0, 0},
        {"a caret in the window", true, true, position, 130, 90, 30, 25},
        {"a caret far off, cut to 16 bits", true, true, position, INT32_MAX, INT32_MIN, -101, -65},
    };
    for (const Case& c : cases) {
        // Reset so the cases that must not set a spot can expect 0.
        window.ime_x = window.ime_y = 0;
        window.xic = c.hasContext ? xic : nullptr;
        xfc_->appWindow = c.underPointer ? &window : nullptr;
        xfc_->ximStyle = c.style;
        xf_xim_set_caret(xfc_, c.x, c.y);
        EXPECT_EQ(window.ime_x, c.spotX) << c.what;
        EXPECT_EQ(window.ime_y, c.spotY) << c.what;
    }
    // The context is destroyed before its input method is closed, and both pointers are cleared so
    // TearDown's free does not reach them.
    XDestroyIC(xic);
    XCloseIM(xfc_->xim);
    xfc_->xim = nullptr;
    xfc_->appWindow = nullptr;
}

}  // namespace
