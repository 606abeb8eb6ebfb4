// The session bar and each of its pop dialog kinds, its menu, switch window,
// USB and snapshot tables and status dialog as a user meets them, filled
// with sample data, one after the other: the picture tool saves each, and
// the window check of the tests looks at each.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace kimbal {
namespace screens {

// Called with each window while it is shown, with the part a user sees
// (empty: the whole window); false stops the walk.
using Look = std::function<bool(QWidget& window, const QString& name, const QRect& area)>;

// Builds and shows each window in turn under the private root that
// MORVANE_ROOT names; false when one could not be built or a look said false.
bool ShowEachWindow(const Look& look);

// The name of each window ShowEachWindow shows, as it hands them to the
// look: what the window check holds the walk to.
QStringList WindowNames();

// The sample data the windows hold: shown as given in every language.
QStringList SampleTexts();

}  // namespace screens
}  // namespace kimbal
