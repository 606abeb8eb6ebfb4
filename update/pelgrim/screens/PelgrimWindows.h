// Each of pelgrim's windows as a user meets it (update, installation, error
// and key sign-in windows in their steps, and the boxes of a refused start),
// one after the other: the picture tool saves each, and the window check of
// the tests looks at each.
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

// The sample data the windows hold (a server, a failure's reason, what
// another user holds in the refusal boxes and that user): shown as given in
// either language.
QStringList SampleTexts();

}  // namespace screens
}  // namespace pelgrim
