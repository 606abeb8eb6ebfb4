// The terms of use that the login page's check box refers to, in the
// interface language read at set-up.
#pragma once

#include "TupalWidget.h"

class QFrame;
class QLabel;
class QPushButton;
class QTextBrowser;

class UserAgreementDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit UserAgreementDialog(QWidget* parent = nullptr);
    ~UserAgreementDialog() override;

    int setupUI();
    int pageType() override { return 12; }

    QTextBrowser* textView() const { return mTextView; }
    QPushButton* closeIconButton() const { return mCloseIconButton; }
    QPushButton* closeButton() const { return mCloseButton; }

signals:
    void gobackLogin(bool resetSession);

public slots:
    void exit();

private:
    int initDialog();
    void setDialogComponetAttribute();
    void loadAgreement();
    void release();

    QFrame* mFrame = nullptr;
    QTextBrowser* mTextView = nullptr;
    QLabel* mHeader = nullptr;
    QPushButton* mCloseIconButton = nullptr;
    QPushButton* mCloseButton = nullptr;
    int mWidth = 640;
    int mHeight = 650;
};
