// The two small dialogs of the settings page: a new mobile number (with the
// password), and a new personal description under its length limit.
#pragma once

#include <QString>

#include "TupalWidget.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class PhoneNumUpdateDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit PhoneNumUpdateDialog(QWidget* parent = nullptr);
    int setupUI();
    QLineEdit* passwordInput() const { return mPwdInput; }
    QLineEdit* numberInput() const { return mNumInput; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }

signals:
    void phoneNumUpdateSignal(QString pwd, QString newNum);

public slots:
    void showWidget() override;

private slots:
    void onConfirmButtonClicked();
    void onTittlebarCloseButtonClicked() { hide(); }
    void onCancleButtonClicked() { hide(); }

private:
    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QLabel* mPwdLabel = nullptr;
    QLineEdit* mPwdInput = nullptr;
    QLabel* mNumLabel = nullptr;
    QLineEdit* mNumInput = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
};

class PersonalDescriptionUpdateDialog : public TupalWidget {
    Q_OBJECT
public:
    // The description's limit in UTF-8 bytes, after its white space is simplified.
    static constexpr int kMaxDescriptionBytes = 96;

    explicit PersonalDescriptionUpdateDialog(QWidget* parent = nullptr);
    int setupUI();
    QPlainTextEdit* noteInput() const { return mNoteInput; }
    QLabel* notifyLabel() const { return mNotifyLabel; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }

signals:
    void personNoteUpdateSignal(QString newNote);

public slots:
    void showWidget() override;

private slots:
    void onConfirmButtonClicked();
    void onTittlebarCloseButtonClicked() { hide(); }
    void onCancleButtonClicked() { hide(); }

private:
    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QLabel* mNoteLabel = nullptr;
    QPlainTextEdit* mNoteInput = nullptr;
    QLabel* mNotifyLabel = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
};
