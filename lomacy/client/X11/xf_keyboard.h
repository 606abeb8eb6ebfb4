// Local keys turned into RDP keyboard input: the lazy Alt key (a held Alt
// reaches the server only once it matters), Pause as the server expects it,
// the lock keys kept in step with the local keyboard, key combinations a
// local action script claims, and one input-method context per application
// window that puts the local input method's window at the remote caret.
// Everything here runs on the event pump thread with the X lock held, except
// the server's indicator and input-method status callbacks.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/freerdp.h>

#include <string>

struct xf_context;

// At pre-connect: the layout, the scan-code table and the modifier mapping;
// false when the modifier mapping cannot be read.
BOOL xf_keyboard_init(xf_context* xfc);
void xf_keyboard_free(xf_context* xfc);

// The keysym's name, "" when it has none. Xlib allocates the names of
// Unicode keysyms anew on each call and never frees them; they are made here.
std::string xf_keyboard_keysym_name(KeySym keysym);

void xf_keyboard_key_press(xf_context* xfc, unsigned keycode, KeySym keysym);
void xf_keyboard_key_release(xf_context* xfc, unsigned keycode, KeySym keysym);
// One key event to the server; a key without scan code is a logged error.
void xf_keyboard_send_key(xf_context* xfc, BOOL down, unsigned keycode);
// Releases on the server every key held locally (on each focus change).
void xf_keyboard_release_all(xf_context* xfc);
// Brings the server's Alt keys in line with the local ones; origin names the
// caller in the log.
void xf_keyboard_sync_alt_key(xf_context* xfc, const char* origin);
// Sends the lock keys' state when it differs from the one last sent.
void xf_sync_kbd_state(xf_context* xfc);
// Sends the lock keys' state whatever was sent before: the server asked for
// the focus again and may have forgotten it.
void xf_keyboard_focus_in(xf_context* xfc);
// The lock-key flags of the local keyboard (scroll 1, num 2, caps 4, kana 8).
UINT32 xf_keyboard_lock_state(xf_context* xfc);

// The input context of the application window under the pointer, created
// when needed; null when there is none.
XIC xf_xim_get_ic(xf_context* xfc);
void xf_xim_focus_in(xf_context* xfc);
void xf_xim_focus_out(xf_context* xfc);
// The server's caret (session coordinates) as the spot of the input context
// of the window under the pointer.
void xf_xim_set_caret(xf_context* xfc, INT32 x, INT32 y);

// The update interface's keyboard indicator and input-method status
// callbacks.
BOOL xf_keyboard_set_leds(rdpContext* context, UINT16 ledFlags);
BOOL xf_keyboard_set_ime_status(rdpContext* context, UINT16 imeId, UINT32 imeState,
                                UINT32 imeConvMode);
