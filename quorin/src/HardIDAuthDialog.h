// The hardware-id page: the account may only be used on authorised
// endpoints, and the user may submit this endpoint for approval.
#pragma once

#include "TupalWidget.h"

class QLabel;
class QPushButton;

class HardIDAuthDialog : public TupalWidget {
    Q_OBJECT
public:
    // Only loads the page resources; the widgets come from setupUI.
    explicit HardIDAuthDialog(QWidget* parent = nullptr);
    ~HardIDAuthDialog() override;

    int setupUI();
    int pageType() override { return 4; }
    // Sets the value that confirmButtonClicked carries; it is 0 until set.
    void setAuthFlag(int flag) { mAuthFlag = flag; }
    void doKeyEnterResponse() override;
    void showWidget() override;

    QLabel* note() const { return mNote; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    MorvaneSimpleTittleBar* tittleBar() const { return mTittleBar; }

signals:
    // Emitted on Submit Application or Enter, with the flag from setAuthFlag.
    void confirmButtonClicked(int flag);
    // Both Back and the title bar's close button emit it with false.
    void cancelButtonClicked(bool logoutSession);
    void pageBackRequest(bool logoutSession);

private slots:
    void onConfirmButtonClicked();
    void onTittlebarCloseButtonClicked();
    void onCancleButtonClicked();

private:
    void release();

    // Created by setupUI and null until then; the accessors return them as they are.
    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QLabel* mPicture = nullptr;
    QLabel* mNote = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
    int mAuthFlag = 0;
};
