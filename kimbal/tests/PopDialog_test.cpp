// The pop dialog itself on the offscreen platform: its window over the whole
// screen with the face in the middle, where each face puts its buttons, the
// Return key, the network-detail labels and the line edit's presses.
#include <QButtonGroup>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "QtFixture.h"
#include "TupalPopDialog.h"

namespace {

using kimbal::TupalPopDialog;

class PopDialog : public qttest::QtFixture {
protected:
    // App() is called in the constructor so that the application exists before any widget in the
    // test body is built.
    PopDialog() { qttest::App(); }
};

// Each row gives a face size and the ok, cancel and close offsets from the face origin. Kind 14
// moves ok down to 158 while cancel stays at 90. Kind 16's face is 1280 by 720.
TEST_F(PopDialog, EachFaceHasItsSizeAndButtonPlaces) {
    struct Case {
        int kind;
        QSize face;
        QPoint ok, cancel, close;
    } cases[] = {
        {0, {474, 138}, {274, 90}, {370, 90}, {434, 0}},
        {3, {474, 138}, {274, 90}, {370, 90}, {434, 0}},
        {14, {474, 138}, {274, 158}, {370, 90}, {434, 0}},
        {8, {574, 414}, {374, 368}, {470, 368}, {534, 0}},
        {9, {504, 318}, {306, 270}, {402, 270}, {464, 0}},
        {13, {574, 499}, {470, 449}, {370, 158}, {534, 0}},
        {15, {574, 435}, {374, 389}, {470, 389}, {534, 0}},
        {16, {1280, 720}, {274, 158}, {370, 158}, {434, 0}},
        {17, {504, 288}, {304, 241}, {400, 240}, {465, 0}},
        {1, {474, 206}, {274, 158}, {370, 158}, {434, 0}},
    };
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TupalPopDialog dialog(c.kind, 0, nullptr);
        EXPECT_EQ(dialog.getDialogType(), c.kind);
        // The dialog window always covers the primary screen; only its face is centred.
        EXPECT_EQ(dialog.geometry(), screen);
        // Centred; a face larger than the screen starts above and left of it.
        const QPoint origin((screen.width() - c.face.width()) >> 1,
                            (screen.height() - c.face.height()) >> 1);
        // The origin is half of screen minus face. For a 474-wide face, x = (screen width − 474)
        // >> 1.
        EXPECT_EQ(dialog.faceOrigin(), origin);
        EXPECT_EQ(dialog.okButton()->pos(), origin + c.ok);
        EXPECT_EQ(dialog.cancelButton()->pos(), origin + c.cancel);
        EXPECT_EQ(dialog.closeButton()->pos(), origin + c.close);
        // The button sizes are the same on every face.
        EXPECT_EQ(dialog.okButton()->size(), QSize(88, 32));
        EXPECT_EQ(dialog.closeButton()->size(), QSize(40, 40));
        // Kind 16 is the only face checked here that is not application modal.
        EXPECT_EQ(dialog.windowModality() == Qt::ApplicationModal, c.kind != 16);
    }
}

// A message wider than its face wraps inside it; a short one keeps its line.
TEST_F(PopDialog, LongMessagesStayInsideTheFace) {
    const struct {
        int kind;
        QString text;
        bool wraps;
    } cases[] = {
        {19,
         "<font size='4'>current vm is locked</font><br><font size='4'>please contact "
         "administrator to close lock screen.</font>",
         true},
        {22,
         "<font size='4'>Are you sure to close current remoteapp, and switch to new "
         "desktop?</font><br><br><font color=\"#535353\">please save your application data "
         "before you switch! </font>",
         true},
        {20, "<font size='4'>short</font>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TupalPopDialog dialog(c.kind, 0, nullptr);
        dialog.setMessageText(c.text);
        QLabel* message = dialog.messageLabel();
        ASSERT_NE(message, nullptr);
        // The two long texts wrap, and the short one keeps its single line.
        EXPECT_EQ(message->wordWrap(), c.wraps);
        // The label's right edge stays within the face.
        EXPECT_LE(message->geometry().right(), dialog.faceOrigin().x() + dialog.faceSize().width());
        // The label is at least as tall as its wrapped text needs, so no line is cut off.
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    }
}

TEST_F(PopDialog, EveryFaceDrawsWithoutAStyleWarning) {
    // Each kind's face, the self-service window's plain one among them: a
    // style sheet that does not parse, or names a picture that cannot load,
    // makes Qt warn on stderr each time the dialog is drawn.
    qttest::QtMessages messages;
    for (int kind : {0, 1, 3, 8, 9, 13, 14, 15, 16, 17}) {
        SCOPED_TRACE(kind);
        TupalPopDialog dialog(kind, 0, nullptr);
        dialog.show();
        // Polishing every child applies the style sheets now, so any parse warning shows up inside
        // the loop.
        for (QWidget* widget : dialog.findChildren<QWidget*>()) {
            widget->ensurePolished();
        }
        // grab draws the dialog into a pixmap, so picture and style warnings appear even on the
        // offscreen platform.
        dialog.grab();
        dialog.close();
    }
    EXPECT_EQ(messages.Matching("Could not create pixmap"), "");
    EXPECT_EQ(messages.Matching("Could not parse stylesheet"), "");
}

TEST_F(PopDialog, ReturnClicksOkOnlyWhileItShowsAndTheCloseButtonCloses) {
    TupalPopDialog dialog(1, 0, nullptr);
    int clicks = 0;
    QObject::connect(dialog.okButton(), &QPushButton::clicked, [&] { ++clicks; });
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Return);
    QTest::keyClick(&dialog, Qt::Key_Enter);
    // Return and Enter each click ok.
    EXPECT_EQ(clicks, 2);
    dialog.okButton()->hide();
    QTest::keyClick(&dialog, Qt::Key_Return);
    QTest::keyClick(&dialog, Qt::Key_F12);
    // Once ok is hidden, Return clicks nothing; F12 never clicks.
    EXPECT_EQ(clicks, 2);
    dialog.closeButton()->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(PopDialog, PartsAreMadeOnFirstUseAndReplacedInPlace) {
    TupalPopDialog dialog(13, 0, nullptr);
    dialog.setTitleText("Status");
    QLabel* title = dialog.titleLabel();
    dialog.setTitleText("<b>Other</b>");
    // A second setTitleText reuses the same label and only replaces its text.
    EXPECT_EQ(dialog.titleLabel(), title);
    // Titles are plain text.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->pos(), dialog.faceOrigin() + QPoint(15, 10));
    dialog.setIconPixmap(":/png/nvabarres/network_icon.png");
    EXPECT_EQ(dialog.iconLabel()->geometry(),
              QRect(dialog.faceOrigin() + QPoint(189, 261), QSize(197, 80)));

    // Indices -1, 19 and 100 make no label; 18 and 5 do.
    for (int index : {-1, 19, 100}) {
        dialog.setDescibeNet("x", index, false);
        EXPECT_EQ(dialog.netLabel(index), nullptr);
    }
    dialog.setDescibeNet("12 ms", 18, true);
    ASSERT_NE(dialog.netLabel(18), nullptr);
    EXPECT_EQ(dialog.netLabel(18)->pos(), dialog.faceOrigin() + QPoint(395, 366));
    // A true third argument paints the text red.
    EXPECT_EQ(dialog.netLabel(18)->palette().color(QPalette::WindowText), QColor(Qt::red));
    dialog.setDescibeNet("Delay", 5, false);
    EXPECT_EQ(dialog.netLabel(5)->size(), QSize(280, 20));

    dialog.initRadioGroup();
    EXPECT_EQ(dialog.radioGroup()->buttons().size(), 3);
    // initRadioGroup adds three buttons and leaves none of them checked.
    EXPECT_EQ(dialog.radioGroup()->checkedId(), -1);
}

TEST_F(PopDialog, TheLineEditTakesNoCursorFromAPress) {
    TupalPopDialog dialog(6, 0, nullptr);
    dialog.initPasswdLineEdit();
    kimbal::TupalLineEdit* edit = dialog.lineEdit();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit->geometry(), QRect(dialog.faceOrigin() + QPoint(89, 110), QSize(220, 25)));
    edit->setText("secret");
    edit->setCursorPosition(6);
    // Clicking near the left edge would normally move the cursor to the start. Here the cursor has
    // to stay at 6 after both the right and the left press.
    QTest::mouseClick(edit, Qt::RightButton, {}, QPoint(3, 5));
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(3, 5));
    EXPECT_EQ(edit->cursorPosition(), 6);
}

}  // namespace
