// The framed message dialog: made once from its style sheet, shown by
// show_tupal_message_dialog whatever its params, reused for every message,
// closed alike by OK, Cancel and the title bar's button.
#include <gtest/gtest.h>

#include "FennigTestUtil.h"
#include "TupalDialog.h"

using fenniguitest::TrayTest;

namespace {

// The only text show_tupal_message_dialog shows, whatever its params; UsbMapping_test matches its
// first 34 characters when resources conflict.
const char kConflict[] =
    "It is not supported to open and use peripherals at the same time for VDI and remote "
    "applications. Please close the corresponding resources and try again.";

class FramedDialog : public TrayTest {};

// None of the three requests carries a text: one has no params, one has object params and one has
// string params with an id. Each ends without a reply and shows this same text.
TEST_F(FramedDialog, AnyParamsShowThePeripheralConflict) {
    const std::string requests[] = {
        R"({"jsonrpc":"2.0","method":"show_tupal_message_dialog"})",
        R"({"jsonrpc":"2.0","method":"show_tupal_message_dialog","params":{"x":[1,2]}})",
        R"({"jsonrpc":"2.0","id":3,"method":"show_tupal_message_dialog","params":"text"})",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(Request(request), "<closed>");
        fennig::TupalDialog* dialog = tray_->tupalDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->messageBox()->text()->text().toStdString(), kConflict);
        // The dialog is closed between rows, so each row's visibility check proves that its own
        // request showed it again.
        dialog->close();
    }
}

TEST_F(FramedDialog, ItIsBuiltFromItsStyleSheetWithTheNamedParts) {
    // The signal's first argument is the dialog type; type 1 is shown, and type 2 is refused in
    // the last test.
    emit tray_->ShowTupalMessageDialogSignal(1, "first");
    fennig::TupalDialog* dialog = tray_->tupalDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(dialog->styleSheet().indexOf("#tupalDialogWidget"), -1);
    EXPECT_NE(dialog->styleSheet().indexOf("popbackground.png"), -1);
    // The window is frameless, so its title and close button come from the dialog's own titleBar
    // widget.
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dialog->objectName(), "tupalDialogWidget");
    EXPECT_EQ(dialog->titleBar()->objectName(), "titleBarWidget");
    EXPECT_EQ(dialog->titleBar()->title()->text(), "Prompt");
    EXPECT_EQ(dialog->buttonBox()->okButton()->text(), "OK");
    EXPECT_EQ(dialog->buttonBox()->cancelButton()->text(), "Cancel");
    // The style sheet fixes its size.
    EXPECT_EQ(dialog->size(), QSize(474, 206));
    // Text from a peer is never markup.
    EXPECT_EQ(dialog->messageBox()->text()->textFormat(), Qt::PlainText);
}

// OK, Cancel and the title bar's close button each hide the dialog. They keep the same instance
// and send nothing to hastor.
TEST_F(FramedDialog, EveryButtonOnlyClosesIt) {
    emit tray_->ShowTupalMessageDialogSignal(1, "text");
    fennig::TupalDialog* dialog = tray_->tupalDialog();
    ASSERT_NE(dialog, nullptr);
    QPushButton* buttons[] = {dialog->buttonBox()->okButton(), dialog->buttonBox()->cancelButton(),
                              dialog->titleBar()->closeButton()};
    for (QPushButton* button : buttons) {
        emit tray_->ShowTupalMessageDialogSignal(1, "text");
        ASSERT_TRUE(dialog->isVisible());
        button->click();
        EXPECT_FALSE(dialog->isVisible()) << button->objectName().toStdString();
        // The pointer taken before the loop is still the tray's dialog, so closing it only hides
        // it and does not replace it.
        EXPECT_EQ(tray_->tupalDialog(), dialog);
    }
    EXPECT_EQ(hastor_->Messages().size(), 1u);  // has_started_tray alone
}

// A second message while the first is shown updates the same visible dialog; no second dialog is
// made.
TEST_F(FramedDialog, ASecondMessageReplacesTheTextInPlace) {
    emit tray_->ShowTupalMessageDialogSignal(1, "first");
    fennig::TupalDialog* dialog = tray_->tupalDialog();
    emit tray_->ShowTupalMessageDialogSignal(1, "second");
    EXPECT_EQ(tray_->tupalDialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->messageBox()->text()->text(), "second");
}

// Type 2 still builds and styles the dialog, but it stays hidden and the refused type is logged.
TEST_F(FramedDialog, AnUnsupportedTypeMakesTheDialogButShowsNothing) {
    testsupport::LogCapture log;
    emit tray_->ShowTupalMessageDialogSignal(2, "text");
    ASSERT_NE(tray_->tupalDialog(), nullptr);
    EXPECT_FALSE(tray_->tupalDialog()->isVisible());
    EXPECT_FALSE(tray_->tupalDialog()->styleSheet().isEmpty());
    // The log text is matched exactly as written, its spelling included.
    EXPECT_TRUE(log.Contains("unsuport message dialog type:2"));
}

}  // namespace
