// The pictures, style sheet and terms of use of the portal and the sign-in
// pages are a resource file of their own inside the static library; the
// helpers the pages share for their set-up and release.
#pragma once

#include <Qt>

#include <initializer_list>
#include <new>

#include "Torvin/LogFile.h"

class QLabel;
class QString;
class QWidget;
class TupalWidget;

namespace quorin {

// Registers the resources once; every page that uses them calls it first.
void InitPortalPageResources();

// Shows the image file scaled into the label (aspect ratio kept); logs a
// file that cannot be read and leaves the label empty.
void ShowScaledImage(QLabel* label, const QString& path, bool smooth);

// The frameless window of a sign-in page: icon, title, object name, size,
// centred on the screen of the window it follows.
void SetupPageWindow(TupalWidget* page, const char* objectName, int width, int height);

// Schedules each widget made so far for deletion and clears its pointer.
template <typename... W>
void DropLater(W*&... widgets) {
    auto drop = [](auto*& widget) {
        if (widget != nullptr) {
            widget->deleteLater();
            widget = nullptr;
        }
    };
    (drop(widgets), ...);
}

// Makes one widget of type W on parent for each member, without keyboard
// focus when noFocus; false (logged as "new <kind> failed.") at the first
// allocation that fails, the members made before it left to the caller.
template <typename W>
bool NewWidgets(QWidget* parent, std::initializer_list<W**> members, const char* kind,
                bool noFocus = false) {
    for (W** member : members) {
        *member = new (std::nothrow) W(parent);
        if (*member == nullptr) {
            MV_LOGE("new %s failed.", kind);
            return false;
        }
        if (noFocus) {
            (*member)->setFocusPolicy(Qt::NoFocus);
        }
    }
    return true;
}

}  // namespace quorin
