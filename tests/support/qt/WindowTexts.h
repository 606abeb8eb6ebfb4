// A look at a shown window as a user meets it: every visible label, button,
// check box, radio button, tab, menu entry, column title, table cell and
// field hint must show its whole text (its size by the widget's font metrics
// against its contents rectangle, no elided text, nothing cut off by a
// parent), a column without a title must not show as a section of its own,
// no part the code created for showing may stay hidden, no text of the
// English interface may be Chinese, and in the Chinese interface no text may
// still be English beyond a short list of allowed words. A label whose property
// "scrollsWholeText" is true (a title that scrolls under the pointer) may
// show its text cut.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "QtFixture.h"

class QHeaderView;
class QTableView;
class QTranslator;
class QWidget;

namespace qttest {

struct WindowTextRules {
    // The interface is Chinese: a Latin word outside the allowed ones is a fault.
    bool chinese = false;
    // Product names, protocol names and the like, compared without regard to case.
    QStringList allowedWords;
    // What the window was filled with (user names, addresses, resource
    // names): shown as given in either language, so not a text to translate.
    QStringList sampleTexts;
};

// The words every program's Chinese interface keeps as they are.
QStringList CommonAllowedWords();

class WindowTextCheck {
public:
    explicit WindowTextCheck(WindowTextRules rules);

    // Looks at window (shown) and every visible widget in it. area, when not
    // empty, is the part of the window a user sees (a face drawn on a
    // transparent full-screen window); name says which window in the faults.
    void Check(QWidget* window, const QString& name, const QRect& area = QRect());

    int windows() const { return windows_; }
    int texts() const { return texts_; }
    // The walk against the windows it declares it shows: a line for each of
    // them the check was not handed (a walk that stopped early or lost a
    // window), and for each it was handed that they do not name.
    std::string WalkReport(const QStringList& declared) const;
    // One line a fault: window, widget, text and what is wrong with it.
    const std::vector<std::string>& faults() const { return faults_; }
    // The faults, one a line, for a test's failure message.
    std::string Report() const;

private:
    void CheckWidget(QWidget* widget, QWidget* window, const QRect& area, const QString& name);
    void CheckCells(QTableView* table, QWidget* window, const QRect& area, const QString& name);
    void CheckUntitledSections(QHeaderView* header, const QString& name);
    void CheckText(QWidget* widget, QWidget* window, const QRect& area, const QString& name,
                   const QString& text, const QSize& needed, const QRect& room, int flags,
                   const QString& what);
    void CheckLanguage(const QString& name, QWidget* widget, const QString& shown);
    void Fault(const QString& name, const QWidget* widget, const QString& text,
               const QString& what);

    WindowTextRules rules_;
    int windows_ = 0;
    int texts_ = 0;
    QStringList seen_;
    std::vector<std::string> faults_;
};

// What a program's window walk hands each shown window to (its picture tool
// saves it; the check looks at it), and the walk itself.
using WindowLook = std::function<bool(QWidget& window, const QString& name, const QRect& area)>;
using WindowWalk = std::function<bool(const WindowLook& look)>;

// The look of the picture tools (scripts/screens.sh): lets the window
// manager place and draw the window, then saves it (its area when given) as
// folder/name.png and says so on standard output.
WindowLook SavePicture(const QString& folder);

// The window check of one program in the interface language the test's
// parameter names ("en_US", "zh_CN"), on the X display of an XDisplay.
class WindowTextTest : public QtFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // Writes the language into the private root, lets start (the program's
    // own start-up step) install the translation, then walks the windows
    // with the check, waiting for each to be on screen. Fails the test on
    // every fault, naming each of windows (the names the walk declares it
    // shows) that it did not show and each it showed that windows does not
    // name (WalkReport); says how many windows and texts it looked at.
    void CheckEachWindow(const std::function<void(QTranslator&)>& start, const WindowWalk& walk,
                         const QStringList& sampleTexts, const QStringList& windows);
};

}  // namespace qttest
