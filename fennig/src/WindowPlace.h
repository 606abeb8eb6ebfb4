// Where fennig's windows go on the desktop.
#pragma once

class QWidget;

namespace fennig {

// Moves the window to the centre of screen number screenId (the primary
// screen when there is no such screen). False when there is no screen at all.
bool CentreOnScreen(QWidget* widget, int screenId = -1);

}  // namespace fennig
