// The two small dialogs of the settings page: a new mobile number (with the
// password), and a new personal description under its length limit.
#pragma once

#include <QString>

#include "TupalWidget.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// What both dialogs share: the frameless window, the title bar, OK and
// Cancel; Cancel and the title bar's close hide the dialog without a signal.
class SettingSubDialog : public TupalWidget {
    Q_OBJECT
public:
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }

protected:
    explicit SettingSubDialog(QWidget* parent) : TupalWidget(parent) {}
    // The shared part of setupUI; false after logging when a widget cannot be made.
    bool MakeFrame(const char* objectName, const QString& caption);

protected slots:
    virtual void onConfirmButtonClicked() = 0;
    void onTittlebarCloseButtonClicked() { hide(); }
    void onCancleButtonClicked() { hide(); }

private:
    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
};

class PhoneNumUpdateDialog : public SettingSubDialog {
    Q_OBJECT
public:
    explicit PhoneNumUpdateDialog(QWidget* parent = nullptr);
    int setupUI();
    QLineEdit* passwordInput() const { return mPwdInput; }
    QLineEdit* numberInput() const { return mNumInput; }

signals:
    void phoneNumUpdateSignal(QString pwd, QString newNum);

public slots:
    void showWidget() override;

protected slots:
    void onConfirmButtonClicked() override;

private:
    QLabel* mPwdLabel = nullptr;
    QLineEdit* mPwdInput = nullptr;
    QLabel* mNumLabel = nullptr;
    QLineEdit* mNumInput = nullptr;
};

class PersonalDescriptionUpdateDialog : public SettingSubDialog {
    Q_OBJECT
public:
    // The description's limit in UTF-8 bytes, after its white space is simplified.
    static constexpr int kMaxDescriptionBytes = 96;

    explicit PersonalDescriptionUpdateDialog(QWidget* parent = nullptr);
    int setupUI();
    QPlainTextEdit* noteInput() const { return mNoteInput; }
    QLabel* notifyLabel() const { return mNotifyLabel; }

signals:
    void personNoteUpdateSignal(QString newNote);

public slots:
    void showWidget() override;

protected slots:
    void onConfirmButtonClicked() override;

private:
    QLabel* mNoteLabel = nullptr;
    QPlainTextEdit* mNoteInput = nullptr;
    QLabel* mNotifyLabel = nullptr;
};
