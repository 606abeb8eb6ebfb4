/*
 * Turns X key events into RDP keyboard input and keeps the local input method placed at the remote
 * caret. Press and release record each keycode in xfc->keyboardState. A press then goes through an
 * optional action script and the Ctrl+Alt+C control toggle, Alt presses are held back, and
 * everything ends in xf_keyboard_send_key, which maps the key to a scan code and treats Pause and
 * Caps Lock specially. Lock-key state is read through the modifier map loaded at init and is sent
 * when it differs from g_lastLockState. Each application window gets one input context, created on
 * first use. xf_keyboard_init must run before any key handling, because ModifierBits and the
 * script lists depend on it.
 */
#include "xf_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <freerdp/input.h>
#include <freerdp/locale/keyboard.h>
#include <freerdp/scancode.h>
#include <strings.h>
#include <winpr/collections.h>
#include <winpr/path.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "xf_client.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11"

namespace {

// Bound for every keyboardState index in this file; X keycodes fit in a byte, and OutOfRange
// rejects anything at or above it.
constexpr unsigned kKeycodes = 256;
// A script output line keeps at most the limit minus one characters: a 2000-character line keeps
// its first 1023.
constexpr size_t kScriptLineMax = 1024;

// The lock-key state last sent to the server, for the whole process.
std::atomic<UINT32> g_lastLockState{0};

// Gives 0 when no key on this keyboard produces the keysym; every caller treats 0 as "no such
// key".
unsigned KeycodeOf(xf_context* xfc, KeySym keysym) {
    return XKeysymToKeycode(xfc->display, keysym);
}

// True only when the keysym maps to a key and that key's entry is set; the keycode is
// range-checked before indexing.
bool Held(xf_context* xfc, KeySym keysym) {
    const unsigned keycode = KeycodeOf(xfc, keysym);
    return keycode != 0 && keycode < kKeycodes && xfc->keyboardState[keycode];
}

// A keycode an event may carry but the state table cannot hold.
bool OutOfRange(unsigned keycode) {
    if (keycode < kKeycodes) {
        return false;
    }
    WLog_ERR(TAG, "Unknown key with X keycode 0x%02x", keycode);
    return true;
}

// The modifier bits whose keys include the keysym's key.
unsigned ModifierBits(xf_context* xfc, KeySym keysym) {
    // The X modifier map has 8 rows (Shift, Lock, Control, Mod1 to Mod5) of max_keypermod keycodes
    // each, and entry modifier*max_keypermod+k is the k-th key of that row. For example, a key
    // listed in row 4 (Mod2) yields 0x10. A null map or an unmapped keysym yields 0.
    const XModifierKeymap* map = xfc->modifierMap;
    const KeyCode keycode = static_cast<KeyCode>(KeycodeOf(xfc, keysym));
    if (map == nullptr || keycode == 0) {
        return 0;
    }
    unsigned bits = 0;
    for (int modifier = 0; modifier < 8; modifier++) {
        for (int k = 0; k < map->max_keypermod; k++) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == keycode) {
                bits |= 1u << modifier;
            }
        }
    }
    return bits;
}

// Pairs each lock keysym with its synchronize flag; kLockKeys drives both reading the local state
// and setting the local indicators.
struct LockKey {
    KeySym keysym;
    UINT32 flag;
};
constexpr LockKey kLockKeys[] = {
    {XK_Scroll_Lock, KBD_SYNC_SCROLL_LOCK},
    {XK_Num_Lock, KBD_SYNC_NUM_LOCK},
    {XK_Caps_Lock, KBD_SYNC_CAPS_LOCK},
    {XK_Kana_Lock, KBD_SYNC_KANA_LOCK},
};

// The state is recorded before sending, so xf_sync_kbd_state compares against what the server was
// last told. The record is process-wide, not per context.
void SendLockState(xf_context* xfc, UINT32 state) {
    g_lastLockState = state;
    freerdp_input_send_synchronize_event(xfc->common.context.input, state);
}

// The list owns its strings: fnObjectFree releases each strdup'd entry when the list is freed.
// FALSE asks winpr for an unsynchronized list.
wArrayList* NewList() {
    wArrayList* list = ArrayList_New(FALSE);
    if (list != nullptr) {
        ArrayList_Object(list)->fnObjectFree = free;
    }
    return list;
}

// The pointer is nulled, so a later init or free finds nothing left to release.
void FreeList(wArrayList** list) {
    if (*list != nullptr) {
        ArrayList_Free(*list);
        *list = nullptr;
    }
}

// The script's output as lines, each cut at its first newline and to the
// line limit.
std::vector<std::string> Lines(const std::string& output) {
    // Splits only on '\n'. "a\n\nb" gives {"a", "", "b"}; a trailing newline adds no empty line
    // ("a\n" gives {"a"}); empty output gives no lines.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            end = output.size();
        }
        lines.push_back(output.substr(at, std::min(end - at, kScriptLineMax - 1)));
        at = end + 1;
    }
    return lines;
}

// Runs the action script with its arguments (never through a shell); false
// when it could not be started or its end could not be learnt.
bool RunScript(xf_context* xfc, const std::vector<std::string>& arguments,
               std::vector<std::string>* lines) {
    // The script path from settings becomes argv[0], followed by a verb such as "key" or "xevent"
    // and its arguments.
    std::vector<std::string> argv = {xfc->common.context.settings->ActionScript};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const torvin::CommandResult result = torvin::Runner().Run(argv, true);
    if (!result.started || result.waitStatus == -1) {
        return false;
    }
    *lines = Lines(result.output);
    return true;
}

// Copies each line into list; false (with the list freed) when one cannot be
// kept.
bool FillList(wArrayList** list, const std::vector<std::string>& lines) {
    *list = NewList();
    if (*list == nullptr) {
        return false;
    }
    for (const std::string& line : lines) {
        char* copy = strdup(line.c_str());
        if (copy == nullptr || ArrayList_Add(*list, copy) < 0) {
            free(copy);
            FreeList(list);
            return false;
        }
    }
    return true;
}

// Can be run again: it drops the lists from an earlier init, then asks the script for the
// combinations it claims, one per line. If that run or the copy fails, the script is disabled and
// xeventNames stays null.
void ActionScriptInit(xf_context* xfc) {
    FreeList(&xfc->keyCombinations);
    FreeList(&xfc->xeventNames);
    const char* script = xfc->common.context.settings->ActionScript;
    xfc->actionScriptExists = script != nullptr && winpr_PathFileExists(script);
    if (!xfc->actionScriptExists) {
        return;
    }
    std::vector<std::string> lines;
    if (!RunScript(xfc, {"key"}, &lines) || !FillList(&xfc->keyCombinations, lines)) {
        xfc->actionScriptExists = FALSE;
        return;
    }
    // The X event names are kept but no event of this program is reported;
    // a script that cannot be asked leaves the list empty.
    if (!RunScript(xfc, {"xevent"}, &lines)) {
        // lines still holds the "key" answer, because RunScript leaves it untouched on failure;
        // clearing it keeps the key combinations out of the event list.
        lines.clear();
    }
    // The result is ignored: a failed copy leaves xeventNames null while the script stays enabled.
    FillList(&xfc->xeventNames, lines);
}

// 1 sends the key, 0 leaves it to the local desktop, -1 the script failed.
int RunActionScript(xf_context* xfc, KeySym keysym) {
    // The key goes to the server when there is no script, when it is a bare Shift, Ctrl or Alt
    // key, when its keysym has no name, or when the combination is unclaimed. Only a claimed
    // combination starts the script a second time.
    if (!xfc->actionScriptExists) {
        return 1;
    }
    switch (keysym) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
            return 1;
        default:
            break;
    }
    const std::string name = xf_keyboard_keysym_name(keysym);
    if (name.empty()) {
        return 1;
    }
    // Prefixes come in the fixed order Shift, Ctrl, Alt, Super, then the keysym name, so
    // Ctrl+Shift+F5 becomes "Shift+Ctrl+F5". The pressed key is already marked held, so pressing
    // Super_L alone yields "Super+Super_L".
    std::string combination;
    if (Held(xfc, XK_Shift_L) || Held(xfc, XK_Shift_R)) {
        combination += "Shift+";
    }
    if (Held(xfc, XK_Control_L) || Held(xfc, XK_Control_R)) {
        combination += "Ctrl+";
    }
    if (Held(xfc, XK_Alt_L) || Held(xfc, XK_Alt_R)) {
        combination += "Alt+";
    }
    if (Held(xfc, XK_Super_L) || Held(xfc, XK_Super_R)) {
        combination += "Super+";
    }
    combination += name;
    bool claimed = false;
    wArrayList* list = xfc->keyCombinations;
    const int count = list != nullptr ? ArrayList_Count(list) : 0;
    // Matching ignores case and stops at the first equal entry.
    for (int i = 0; i < count && !claimed; i++) {
        const char* entry = static_cast<const char*>(ArrayList_GetItem(list, i));
        claimed = entry != nullptr && strcasecmp(entry, combination.c_str()) == 0;
    }
    if (!claimed) {
        return 1;
    }
    std::vector<std::string> lines;
    // The combination is passed as the second argument. Only an output line exactly equal to
    // "key-local" keeps the key local.
    if (!RunScript(xfc, {"key", combination}, &lines)) {
        return -1;
    }
    for (const std::string& line : lines) {
        if (line == "key-local") {
            return 0;
        }
    }
    return 1;
}

// True when the key is consumed here.
bool SpecialKeys(xf_context* xfc, KeySym keysym) {
    // Any other key disarms a pending ungrab. A Right Ctrl press arms it only when the previous
    // Right Ctrl release was seen, and xf_keyboard_key_release acts on it.
    if (keysym != XK_Control_R) {
        xfc->ungrabOnRightCtrl = FALSE;
    } else if (xfc->rightCtrlReleased) {
        xfc->rightCtrlReleased = FALSE;
        xfc->ungrabOnRightCtrl = TRUE;
    }
    // Only 0 consumes the key; 1 and -1 both go on to the toggle check and then to the server.
    if (RunActionScript(xfc, keysym) == 0) {
        return true;
    }
    const bool ctrl = Held(xfc, XK_Control_L) || Held(xfc, XK_Control_R);
    const bool alt = Held(xfc, XK_Alt_L) || Held(xfc, XK_Alt_R);
    // Ctrl+Alt+C with either case of C toggles control, and the toggle's result decides whether
    // the C is consumed.
    if (ctrl && alt && (keysym == XK_c || keysym == XK_C)) {
        return xf_request_control_toggle(xfc);
    }
    return false;
}

// The pointer-to-member selects the xf_context flag recording whether the server has that Alt key
// down, so one loop serves both Alt keys.
struct AltKey {
    KeySym keysym;
    BOOL xf_context::*server;
    const char* name;
};
constexpr AltKey kAltKeys[] = {
    {XK_Alt_L, &xf_context::serverAltL, "Alt_L"},
    {XK_Alt_R, &xf_context::serverAltR, "Alt_R"},
};

// Puts the input method's window at the window's spot.
void SetSpot(XIC xic, const xfAppWindow* w) {
    XPoint spot = {static_cast<short>(w->ime_x), static_cast<short>(w->ime_y)};
    // The nested list is freed with XFree after use. XSetICValues returns the name of the first
    // value it could not set, or null.
    XVaNestedList list = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
    if (list == nullptr) {
        WLog_ERR(TAG, "XVaCreateNestedList failed for XNSpotLocation");
        return;
    }
    const char* failed = XSetICValues(xic, XNPreeditAttributes, list, nullptr);
    if (failed != nullptr) {
        WLog_ERR(TAG, "XSetICValues %s failed", failed);
    }
    XFree(list);
}

}  // namespace

std::string xf_keyboard_keysym_name(KeySym keysym) {
    // Unicode keysyms are 0x01000000 plus a code point, and this range covers U+0100 to U+10FFFF.
    // For example, 0x010020AC gives "U20AC", and 0x0101F600, being above 0xFFFF, gives
    // "U0001F600".
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
        char name[16] = {};
        const unsigned long code = keysym & 0xFFFFFF;
        snprintf(name, sizeof name, code > 0xFFFF ? "U%08lX" : "U%04lX", code);
        return name;
    }
    const char* name = XKeysymToString(keysym);
    return name != nullptr ? name : "";
}

BOOL xf_keyboard_init(xf_context* xfc) {
    rdpSettings* settings = xfc->common.context.settings;
    // No key counts as held after init.
    memset(xfc->keyboardState, 0, sizeof xfc->keyboardState);
    xfc->keyboardLayout =
        freerdp_keyboard_init_ex(settings->KeyboardLayout, settings->KeyboardRemappingList);
    // Written back, so settings hold the layout actually chosen rather than the one requested.
    settings->KeyboardLayout = xfc->keyboardLayout;
    WLog_INFO(TAG, "xf_keyboard_init: %u (0x%08XX)", static_cast<unsigned>(xfc->keyboardLayout),
              static_cast<unsigned>(xfc->keyboardLayout));
    // The old map is freed first, so a second init does not leak it; both calls run under the X
    // lock.
    xf_x11_lock(xfc, __func__);
    if (xfc->modifierMap != nullptr) {
        XFreeModifiermap(xfc->modifierMap);
    }
    xfc->modifierMap = XGetModifierMapping(xfc->display);
    xf_x11_unlock(xfc, __func__);
    // Without a map every lock key would have no modifier bits, so init fails here, before the
    // script is asked.
    if (xfc->modifierMap == nullptr) {
        return FALSE;
    }
    ActionScriptInit(xfc);
    return TRUE;
}

void xf_keyboard_free(xf_context* xfc) {
    if (xfc->modifierMap != nullptr) {
        XFreeModifiermap(xfc->modifierMap);
        xfc->modifierMap = nullptr;
    }
    FreeList(&xfc->xeventNames);
    FreeList(&xfc->keyCombinations);
    xfc->actionScriptExists = FALSE;
}

// Sends only the difference between local held state and the server's Alt flags, so repeated calls
// send nothing. Because each key press calls it, a held Alt reaches the server before the key it
// modifies.
void xf_keyboard_sync_alt_key(xf_context* xfc, const char* origin) {
    if (xfc == nullptr || origin == nullptr) {
        WLog_ERR(TAG, "Invalid parameter");
        return;
    }
    for (const AltKey& alt : kAltKeys) {
        const unsigned keycode = KeycodeOf(xfc, alt.keysym);
        const bool held = Held(xfc, alt.keysym);
        BOOL& server = xfc->*alt.server;
        if (held && !server) {
            xf_keyboard_send_key(xfc, TRUE, keycode);
            server = TRUE;
            WLog_INFO(TAG, "Server %s key pressed, sync from %s", alt.name, origin);
        } else if (!held && server) {
            xf_keyboard_send_key(xfc, FALSE, keycode);
            server = FALSE;
            WLog_INFO(TAG, "Server %s key released, sync from %s", alt.name, origin);
        }
    }
}

void xf_keyboard_key_press(xf_context* xfc, unsigned keycode, KeySym keysym) {
    // X never gives keys a keycode below 8.
    if (keycode < 8 || OutOfRange(keycode)) {
        return;
    }
    // The sync runs before the new key is marked held. When the new key is Alt itself, it is not
    // yet held, so neither the sync nor the check below sends it.
    xf_keyboard_sync_alt_key(xfc, "key press");
    xfc->keyboardState[keycode] = TRUE;
    if (SpecialKeys(xfc, keysym)) {
        return;
    }
    // Alt presses stop here: they reach the server through the next sync or, for a lone tap, on
    // release.
    if (keycode == KeycodeOf(xfc, XK_Alt_L) || keycode == KeycodeOf(xfc, XK_Alt_R)) {
        WLog_INFO(TAG, "Ignore Alt key press");
        return;
    }
    xf_keyboard_send_key(xfc, TRUE, keycode);
}

void xf_keyboard_key_release(xf_context* xfc, unsigned keycode, KeySym keysym) {
    if (keycode < 8 || OutOfRange(keycode)) {
        return;
    }
    // Each Alt key's server flag is cleared on its release. The release itself is sent at the end,
    // like every other key.
    for (const AltKey& alt : kAltKeys) {
        if (keycode != KeycodeOf(xfc, alt.keysym)) {
            continue;
        }
        BOOL& server = xfc->*alt.server;
        // A lone tap: the server learns of the press only now.
        if (xfc->keyboardState[keycode] && !server) {
            xf_keyboard_send_key(xfc, TRUE, keycode);
            WLog_INFO(TAG, "Server %s key pressed", alt.name);
        }
        WLog_INFO(TAG, "Server %s key released", alt.name);
        server = FALSE;
    }
    // Cleared before the Right Ctrl check that follows.
    xfc->keyboardState[keycode] = FALSE;
    if (keysym == XK_Control_R) {
        xfc->rightCtrlReleased = TRUE;
        if (xfc->ungrabOnRightCtrl && !Held(xfc, XK_Control_R)) {
            // In fullscreen the armed ungrab is only disarmed. Otherwise control is toggled, the
            // mouse is marked inactive and the keyboard grab is released.
            if (!xfc->fullscreen) {
                xf_request_control_toggle(xfc);
                xfc->mouseActive = FALSE;
                XUngrabKeyboard(xfc->display, CurrentTime);
            }
            xfc->ungrabOnRightCtrl = FALSE;
        }
    }
    // Every release is sent, including those of keys whose press was consumed by SpecialKeys or
    // held back as Alt.
    xf_keyboard_send_key(xfc, FALSE, keycode);
}

void xf_keyboard_send_key(xf_context* xfc, BOOL down, unsigned keycode) {
    rdpInput* input = xfc->common.context.input;
    const DWORD scancode = freerdp_keyboard_get_rdp_scancode_from_x11_keycode(keycode);
    if (scancode == RDP_SCANCODE_UNKNOWN) {
        WLog_ERR(TAG, "Unknown key with X keycode 0x%02x", keycode);
        return;
    }
    if (scancode == RDP_SCANCODE_PAUSE) {
        // With Ctrl held Pause goes as Break, an ordinary key. Its release
        // follows the press, whatever Ctrl does in between: a Break left
        // down would stay held on the server.
        if (down) {
            xfc->pauseSentAsBreak = Held(xfc, XK_Control_L) || Held(xfc, XK_Control_R);
        }
        if (!xfc->pauseSentAsBreak) {
            // The pause sequence carries its own release.
            if (down) {
                freerdp_input_send_keyboard_pause_event(input);
            }
            return;
        }
        if (!down) {
            xfc->pauseSentAsBreak = FALSE;
        }
    }
    freerdp_input_send_keyboard_event_ex(input, down, scancode);
    // After a Caps Lock release the local lock state is read again and resent if it changed.
    if (!down && scancode == RDP_SCANCODE_CAPSLOCK) {
        xf_sync_kbd_state(xfc);
    }
}

void xf_keyboard_release_all(xf_context* xfc) {
    rdpInput* input = xfc->common.context.input;
    // Walks all 256 entries and clears each held key locally before telling the server.
    for (unsigned keycode = 0; keycode < kKeycodes; keycode++) {
        if (!xfc->keyboardState[keycode]) {
            continue;
        }
        xfc->keyboardState[keycode] = FALSE;
        const DWORD scancode = freerdp_keyboard_get_rdp_scancode_from_x11_keycode(keycode);
        // Its press was never sent either.
        if (scancode == RDP_SCANCODE_UNKNOWN) {
            continue;
        }
        // A Windows key released alone would open the server's start menu.
        if (scancode == RDP_SCANCODE_LWIN) {
            freerdp_input_send_keyboard_event_ex(input, FALSE, RDP_SCANCODE_TAB);
        }
        freerdp_input_send_keyboard_event_ex(input, FALSE, scancode);
    }
    // Resends the lock state only if it differs from the last one sent.
    xf_sync_kbd_state(xfc);
}

UINT32 xf_keyboard_lock_state(xf_context* xfc) {
    Window root = 0;
    Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    xf_x11_lock(xfc, __func__);
    // The returned mask holds the current modifier state, including lock modifiers. The call's
    // result is ignored, and on failure mask stays 0 and the state reads 0.
    XQueryPointer(xfc->display, DefaultRootWindow(xfc->display), &root, &child, &rx, &ry, &wx, &wy,
                  &mask);
    UINT32 state = 0;
    for (const LockKey& key : kLockKeys) {
        // For example, if Caps Lock's key sits on the Lock row (0x2) and that bit is set in mask,
        // KBD_SYNC_CAPS_LOCK is added.
        if ((mask & ModifierBits(xfc, key.keysym)) != 0) {
            state |= key.flag;
        }
    }
    xf_x11_unlock(xfc, __func__);
    return state;
}

void xf_sync_kbd_state(xf_context* xfc) {
    const UINT32 state = xf_keyboard_lock_state(xfc);
    if (state == g_lastLockState) {
        WLog_DBG(TAG, "Same toggle keys, no need sync");
        return;
    }
    WLog_DBG(TAG, "Toggle keys changed, need sync");
    SendLockState(xfc, state);
}

void xf_keyboard_focus_in(xf_context* xfc) {
    // Bypasses the comparison in xf_sync_kbd_state and updates g_lastLockState.
    SendLockState(xfc, xf_keyboard_lock_state(xfc));
}

BOOL xf_keyboard_set_leds(rdpContext* context, UINT16 ledFlags) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    // Without XKB the indicators are left alone, yet the call is reported as handled, and so is a
    // null context.
    if (xfc == nullptr || !xfc->xkbAvailable) {
        return TRUE;
    }
    xf_x11_lock(xfc, __func__);
    for (const LockKey& key : kLockKeys) {
        const unsigned bits = ModifierBits(xfc, key.keysym);
        if (bits != 0) {
            // XkbLockModifiers locks or unlocks exactly the given bits; lock keys bound to no
            // modifier are skipped.
            XkbLockModifiers(xfc->display, XkbUseCoreKbd, bits,
                             (ledFlags & key.flag) != 0 ? bits : 0);
        }
    }
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

BOOL xf_keyboard_set_ime_status(rdpContext* context, UINT16 imeId, UINT32 imeState,
                                UINT32 imeConvMode) {
    if (context == nullptr) {
        return FALSE;
    }
    WLog_WARN(TAG, "KeyboardSetImeStatus(unitId=%04x, imeState=%08x, imeConvMode=%08x) ignored",
              static_cast<unsigned>(imeId), static_cast<unsigned>(imeState),
              static_cast<unsigned>(imeConvMode));
    return TRUE;
}

// The context is cached in w->xic and reused. With the position style and a font set, it is
// created with the window's stored spot. It gets focus at once when the client is focused.
XIC xf_xim_get_ic(xf_context* xfc) {
    if (xfc->xim == nullptr) {
        WLog_INFO(TAG, "invalid xim null");
        return nullptr;
    }
    xfAppWindow* w = xfc->appWindow;
    if (w == nullptr) {
        WLog_INFO(TAG, "null appWindow");
        return nullptr;
    }
    if (w->handle == 0) {
        WLog_ERR(TAG, "invalid window handle");
        return nullptr;
    }
    if (w->xic != nullptr) {
        return w->xic;
    }
    if ((xfc->ximStyle & XIMPreeditPosition) != 0 && xfc->fontSet != nullptr) {
        // The area's size is left to the input method.
        XRectangle area = {0, 0, 0, 0};
        XPoint spot = {static_cast<short>(w->ime_x), static_cast<short>(w->ime_y)};
        XVaNestedList list = XVaCreateNestedList(0, XNArea, &area, XNSpotLocation, &spot, XNFontSet,
                                                 xfc->fontSet, nullptr);
        if (list == nullptr) {
            WLog_ERR(TAG, "couldn't create NestedList for XIMPreeditPosition style");
            return nullptr;
        }
        w->xic = XCreateIC(xfc->xim, XNInputStyle, xfc->ximStyle, XNClientWindow, w->handle,
                           XNPreeditAttributes, list, nullptr);
        XFree(list);
    } else {
        w->xic =
            XCreateIC(xfc->xim, XNInputStyle, xfc->ximStyle, XNClientWindow, w->handle, nullptr);
    }
    if (w->xic == nullptr) {
        WLog_ERR(TAG, "couldn't create input context");
        return nullptr;
    }
    if (xfc->focused) {
        XSetICFocus(w->xic);
    }
    WLog_INFO(TAG, "Get input context xic = %p, handle=0x%x", static_cast<void*>(w->xic),
              static_cast<unsigned>(w->handle));
    return w->xic;
}

void xf_xim_focus_in(xf_context* xfc) {
    // Getting the context may create it. Focus is given, then the stored spot is applied again.
    XIC xic = xf_xim_get_ic(xfc);
    if (xic == nullptr) {
        WLog_DBG(TAG, "Get xic failed");
        return;
    }
    XSetICFocus(xic);
    xfAppWindow* w = xfc->appWindow;
    WLog_DBG(TAG, "input cursor x=%d, y=%d", w->ime_x, w->ime_y);
    SetSpot(xic, w);
}

void xf_xim_focus_out(xf_context* xfc) {
    // Getting the context may create one just to take its focus away.
    XIC xic = xf_xim_get_ic(xfc);
    if (xic != nullptr) {
        XUnsetICFocus(xic);
    }
}

// Never creates a context: the caret is applied only to an existing one in the position style.
void xf_xim_set_caret(xf_context* xfc, INT32 x, INT32 y) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "null xfc");
        return;
    }
    xfAppWindow* w = xfc->appWindow;
    if (w == nullptr) {
        WLog_ERR(TAG, "no current appwindow");
        return;
    }
    if (w->xic == nullptr) {
        WLog_ERR(TAG, "current appwindow has no input context");
        return;
    }
    if ((xfc->ximStyle & XIMPreeditPosition) == 0) {
        WLog_ERR(TAG, "current input style is not XIMPreeditPosition");
        return;
    }
    // The input method's window goes just above the caret. Any caret the
    // server names is cut to the 16 bits of a spot, without overflow.
    w->ime_x = static_cast<INT16>(static_cast<INT64>(x) - w->x);
    // For example, a caret at (500, 300) in a window at (100, 50) gives the spot (400, 235).
    w->ime_y = static_cast<INT16>(static_cast<INT64>(y) - 15 - w->y);
    SetSpot(w->xic, w);
}
