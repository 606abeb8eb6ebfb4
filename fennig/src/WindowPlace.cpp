/*
 * Centres a widget on the screen picked by its index in Qt's screen list, or on the primary screen
 * when the index is out of range.
 */
#include "WindowPlace.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace fennig {

bool CentreOnScreen(QWidget* widget, int screenId) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QList<QScreen*> screens = QGuiApplication::screens();
    if (screenId >= 0 && screenId < screens.size()) {
        screen = screens[screenId];
    }
    if (screen == nullptr) {
        return false;
    }
    QRect area = screen->geometry();
    // The leftover space is halved on each axis: a 520-wide window on a 1920-wide screen at x 0
    // gets its left edge at 700.
    widget->move(area.left() + (area.width() - widget->width()) / 2,
                 area.top() + (area.height() - widget->height()) / 2);
    return true;
}

}  // namespace fennig
