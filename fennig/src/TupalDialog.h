// The frameless message dialog of peripheral conflicts: a title strip with a
// close button, an alert icon beside the text, OK and Cancel. One style sheet
// from the program's resources draws it; every button only closes it.
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

namespace fennig {

// Declared ahead so the strips' SetupUI methods can take the dialog whose slot they connect to.
class TupalDialog;

// Top strip with a title label and a close button in one row. Its children exist only after
// SetupUI has returned 0.
class TitleBar : public QFrame {
    Q_OBJECT

public:
    explicit TitleBar(QWidget* parent) : QFrame(parent) {}
    int SetupUI(TupalDialog* dialog);
    QLabel* title() const { return mTitle; }
    QPushButton* closeButton() const { return mClose; }

private:
    QHBoxLayout* mLayout = nullptr;
    QLabel* mTitle = nullptr;
    QPushButton* mClose = nullptr;
};

// Middle strip with an icon and a word-wrapped plain-text label. SetMessage needs SetupUI to have
// run first.
class MessageBox : public QFrame {
    Q_OBJECT

public:
    explicit MessageBox(QWidget* parent) : QFrame(parent) {}
    int SetupUI();
    int SetMessage(const QString& text);
    QLabel* text() const { return mText; }

private:
    QHBoxLayout* mLayout = nullptr;
    QLabel* mIcon = nullptr;
    QLabel* mText = nullptr;
};

// Bottom strip holding the right-aligned OK and Cancel buttons.
class ButtonBox : public QFrame {
    Q_OBJECT

public:
    explicit ButtonBox(QWidget* parent) : QFrame(parent) {}
    int SetupUI(TupalDialog* dialog);
    QPushButton* okButton() const { return mOk; }
    QPushButton* cancelButton() const { return mCancel; }

private:
    QHBoxLayout* mLayout = nullptr;
    QPushButton* mOk = nullptr;
    QPushButton* mCancel = nullptr;
};

class TupalDialog : public QFrame {
    Q_OBJECT

public:
    // A resource path that a caller can pass to ApplyQssStyleSheet.
    static constexpr const char* kStyleSheet = "://Resources/qss/tupaldialoguieffect.qss";

    // A top-level widget with no parent. Nothing inside it is built until SetupUI runs.
    TupalDialog() : QFrame(nullptr) {}
    ~TupalDialog() override;

    int SetupUI();
    int ApplyQssStyleSheet(const QString& path);
    int SetMessage(const QString& text);
    int MoveToScreenCenter();

    // These accessors return null until SetupUI has created the parts.
    TitleBar* titleBar() const { return mTitleBar; }
    MessageBox* messageBox() const { return mMessageBox; }
    ButtonBox* buttonBox() const { return mButtonBox; }

public slots:
    // Closes the dialog. Every button in the dialog is connected to this slot.
    void ActionClicked();

private:
    QVBoxLayout* mLayout = nullptr;
    TitleBar* mTitleBar = nullptr;
    MessageBox* mMessageBox = nullptr;
    ButtonBox* mButtonBox = nullptr;
};

}  // namespace fennig
