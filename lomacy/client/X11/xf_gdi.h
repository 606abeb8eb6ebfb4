// The raster operations of the drawing orders as X graphics-context
// functions, and the hatch patterns of hatched brushes. The order handlers
// that draw with them wait for their part of the client.
#pragma once

#include <winpr/wtypes.h>

struct xf_context;

// The X function of a three-operand code (as gdi_rop3_code gives it); false
// with GXclear for a code outside the 29 supported ones.
bool xf_rop3_function(UINT32 rop3, int* function);
// The X function of a pen operation 1 to 16; false for any other value.
bool xf_rop2_function(int rop2, int* function);

// Set the function of the context's drawing GC (under the X lock, held by
// the caller). An unsupported ROP3 logs "Unsupported ROP3: 0x%08X", sets
// GXclear and returns false; an unsupported ROP2 logs "Unsupported ROP2: %d"
// and leaves the function as it was (true: the drawing goes ahead).
bool xf_set_rop3(xf_context* xfc, UINT32 rop3);
bool xf_set_rop2(xf_context* xfc, int rop2);

// The eight rows of a hatch pattern 0 to 5, or null for another value.
const BYTE* xf_hatch_pattern(UINT32 hatch);
