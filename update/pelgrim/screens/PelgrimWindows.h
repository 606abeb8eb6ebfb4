// Each of pelgrim's windows as a user meets it (update, installation, error
// and key sign-in windows in their steps), one after the other: the picture
// tool saves each, and the window check of the tests looks at each.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace pelgrim {
namespace screens {

// Called with each window while it is shown; false stops the walk.
using Look = std::function<bool(QWidget& window, const QString& name, const QRect& area)>;

// Builds and shows each window in turn, in the interface language chinese
// says, under the private root that MORVANE_ROOT names (its run and log
// folders made); false when one could not be built or a look said false.
bool ShowEachWindow(const Look& look, bool chinese);

// The name of each window ShowEachWindow shows, as it hands them to the
// look: what the window check holds the walk to.
QStringList WindowNames();

// The name another user's pelgrim holds in the walk's refusal box, and that
// user: sample data, shown as given in either language.
extern const char* const kHeldPath;
extern const char* const kHolder;

}  // namespace screens
}  // namespace pelgrim
