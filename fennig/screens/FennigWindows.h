// Each window, box and menu of the tray agent as a user meets it, opened by
// the requests its peers send to fennig.sock (and the tray menu), one after
// the other: the picture tool saves each, and the window check of the tests
// looks at each. Each window is hidden again before the next one opens.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace fennig {
namespace screens {

// Called with each window while it is shown, with the part a user sees
// (empty: the whole window); false stops the walk.
using Look = std::function<bool(QWidget& window, const QString& name, const QRect& area)>;

// Builds the tray object under the private root that MORVANE_ROOT and HOME
// name (its run folder made) and opens each window in turn; false when one
// did not open or a look said false.
bool ShowEachWindow(const Look& look);

// The name of each window ShowEachWindow shows, as it hands them to the
// look: what the window check holds the walk to.
QStringList WindowNames();

// The sample data the windows hold: shown as given in every language.
QStringList SampleTexts();

}  // namespace screens
}  // namespace fennig
