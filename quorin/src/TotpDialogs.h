// The TOTP second factor: TotpAuthDialog takes the six-digit code of an
// authenticator already bound to the account; TotpBindDialog binds a new one
// with a fresh secret shown as an otpauth QR code and as text, and sends
// the first code with the secret.
#pragma once

#include <QImage>
#include <QList>
#include <QString>

#include "TupalWidget.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace totp {

// RFC 4648 base32 without padding characters (20 bytes give 32 characters).
QString Base32(const QByteArray& bytes);
// A new secret: 20 bytes of the system's CSPRNG in base32.
QString NewSecretKey();
// otpauth://totp/<account>?secret=<secret>&issuer=<issuer>, names percent-encoded.
QString OtpauthUri(const QString& account, const QString& secret, const QString& issuer);
// The QR code of text at error-correction level HIGH, one pixel per module;
// false when the text is over the code's capacity.
bool QrImage(const QString& text, QImage& image);

}  // namespace totp

// The widgets and the code entry both pages share.
class TotpCodePage : public TupalWidget {
    Q_OBJECT
public:
    explicit TotpCodePage(QWidget* parent = nullptr);

    void doKeyEnterResponse() override;
    void showWidget() override;

    QLineEdit* codeInput() const { return mCodeInput; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* returnButton() const { return mReturnButton; }
    QPushButton* closeButton() const { return mCloseButton; }
    QPushButton* minButton() const { return mMinButton; }

signals:
    void confirmButtonClicked(QString verificationCode, QString keyString);
    void cancelButtonClicked(bool logoutSession);

private slots:
    void onConfirmButtonClicked();
    void onTittlebarCloseButtonClicked();
    void onReturnButtonClicked();
    void authCodeTextChanged(QString text);
    void minWindow();

protected:
    // The key sent with the code: empty on the auth page.
    virtual QString keyString() const { return QString(); }
    // Called before Back or close sends the page back.
    virtual void leaving() {}
    // Creates the common widgets; false (logged) on a failed allocation.
    bool initCommon();
    void layoutCommon();
    void registerCommonSlots();
    void releaseCommon();

    QFrame* mTitleFrame = nullptr;
    QLabel* mTitleLabel = nullptr;
    QLabel* mCaption = nullptr;
    QLineEdit* mCodeInput = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mReturnButton = nullptr;
    QPushButton* mMinButton = nullptr;
    QPushButton* mCloseButton = nullptr;
};

class TotpAuthDialog : public TotpCodePage {
    Q_OBJECT
public:
    explicit TotpAuthDialog(QWidget* parent = nullptr);
    ~TotpAuthDialog() override;
    int setupUI();
    int pageType() override { return 8; }

private:
    QLabel* mNote = nullptr;
};

class TotpBindDialog : public TotpCodePage {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 180000;

    explicit TotpBindDialog(QWidget* parent = nullptr);
    ~TotpBindDialog() override;
    int setupUI();
    int pageType() override { return 7; }
    void setBindInfo(const QString& serviceName, const QString& accountName);
    void showWidget() override;

    const QString& secretKey() const { return mSecretKey; }
    QLabel* qrLabel() const { return mQrLabel; }
    QLabel* secretLabel() const { return mSecretLabel; }
    QLabel* issuerLabel() const { return mIssuerLabel; }
    QLabel* userLabel() const { return mUserLabel; }
    QLabel* instructions() const { return mInstructions; }
    QTimer* refreshTimer() const { return mTimer; }
    // Whether the QR view (not the manual one) is shown.
    bool qrView() const { return mQrView; }

public slots:
    void refresh();

private slots:
    void dealWithUserClickLink(QString url);

protected:
    QString keyString() const override { return mSecretKey; }
    void leaving() override;

private:
    int initUI();
    void registerSlots();
    void showView(bool qr);
    void makeKeyAndCode();

    QLabel* mInstructions = nullptr;
    QLabel* mViewTitle = nullptr;
    QLabel* mCaptions = nullptr;
    QLabel* mIssuerLabel = nullptr;
    QLabel* mUserLabel = nullptr;
    QLabel* mSecretLabel = nullptr;
    QLabel* mQrLabel = nullptr;
    QList<QWidget*> mManualGroup;
    QTimer* mTimer = nullptr;
    QString mSecretKey;
    QString mServiceName;
    QString mAccountName;
    bool mQrView = true;
};
