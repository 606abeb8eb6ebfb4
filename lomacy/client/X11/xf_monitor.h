// The local monitors: the one under the pointer becomes the session's
// monitor, and its work area sizes the remote desktop.
#pragma once

#include <winpr/wtypes.h>

struct xf_context;

// Fills the context's work area and virtual screen and the settings'
// monitor array; false only when an argument or the settings are missing.
BOOL xf_detect_monitors(xf_context* xfc, UINT32* maxWidth, UINT32* maxHeight);
// The window manager's work area of the current desktop; false when it
// announces none.
BOOL xf_GetCurrentWorkArea(xf_context* xfc);
