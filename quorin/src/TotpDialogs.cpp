#include "TotpDialogs.h"

#include <QByteArray>
#include <QFrame>
#include <QIcon>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>

#include <new>

#include <qrcodegen/qrcodegen.hpp>

#include "PortalResources.h"
#include "Torvin/LogFile.h"

namespace {

// Fixed window size; the title bar's minimize and close buttons are placed from kWidth's right
// edge, so changing it moves them too.
constexpr int kWidth = 480;
constexpr int kHeight = 296;
// 20 bytes make 160 bits, which Base32 turns into exactly 32 characters (160 / 5) with no partial
// group left over.
constexpr int kSecretBytes = 20;

// The Back button also uses this style, even though it stays enabled.
const char* const kOkDisabledStyle = "background-color:#FFFFFF;font-size:16px;";
const char* const kOkEnabledStyle =
    "background-color:#1770E6;color:rgb(255,255,255);font-size:16px;";

}  // namespace

// --- the secret, its URI and QR code -------------------------------------------------

namespace totp {

// Emits 5-bit groups, most significant first, with no '=' padding, and an empty input gives an
// empty string. Leftover bits are shifted left and zero-filled. Example: one byte 0xFF emits index
// 31 ('7'), leaving 3 bits; the tail is (0xFF << 2) & 0x1f = 28 ('4'), so the result is "74". The
// unsigned buffer may wrap as it shifts, but the mask reads only the low bits, and at most 12 bits
// are ever pending.
QString Base32(const QByteArray& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    if (bits > 0) {
        out += QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
    }
    return out;
}

// Builds a 32-character Base32 key from kSecretBytes random bytes.
QString NewSecretKey() {
    // The secret binds an authenticator to the account: it comes from the
    // system's CSPRNG, never from a time-seeded generator.
    QByteArray bytes(kSecretBytes, '\0');
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    const QString key = Base32(bytes);
    // Wipes the raw bytes once they are encoded, so only the returned string still holds the key.
    bytes.fill('\0');
    return key;
}

// The account and issuer are converted to the local 8-bit encoding and then percent-encoded. The
// secret goes in as it is, because Base32 letters and digits need no escaping.
QString OtpauthUri(const QString& account, const QString& secret, const QString& issuer) {
    return "otpauth://totp/" + QString::fromLatin1(account.toLocal8Bit().toPercentEncoding()) +
           "?secret=" + secret +
           "&issuer=" + QString::fromLatin1(issuer.toLocal8Bit().toPercentEncoding());
}

// Draws one pixel per module, with no quiet-zone border added, at the highest error-correction
// level. The caller scales the result. On failure, image is left null and false is returned, so a
// caller can never show a half-drawn image.
bool QrImage(const QString& text, QImage& image) {
    try {
        const QByteArray latin = text.toLatin1();
        const qrcodegen::QrCode code =
            qrcodegen::QrCode::encodeText(latin.constData(), qrcodegen::QrCode::Ecc::HIGH);
        const int size = code.getSize();
        image = QImage(size, size, QImage::Format_RGB32);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // ARGB opaque black for a dark module and opaque white for a light one.
                image.setPixel(x, y, code.getModule(x, y) ? 0xff000000u : 0xffffffffu);
            }
        }
        return true;
    } catch (const qrcodegen::data_too_long&) {
        MV_LOGE("the otpauth uri is over the qr code's capacity (%d bytes)", text.size());
    } catch (const std::exception& e) {
        MV_LOGE("qr code not made: %s", e.what());
    }
    image = QImage();
    return false;
}

}  // namespace totp

// --- TotpCodePage ----------------------------------------------------------------------

TotpCodePage::TotpCodePage(QWidget* parent) : TupalWidget(parent) {
    quorin::InitPortalPageResources();
}

bool TotpCodePage::initCommon() {
    // Each allocation is nothrow and checked. On any failure, releaseCommon gets every member,
    // including those still nullptr, and false is returned before layoutCommon can touch them.
    mTitleFrame = new (std::nothrow) QFrame(this);
    if (mTitleFrame == nullptr) {
        MV_LOGE("new Frame failed.");
        return false;
    }
    // The title label, and later the minimize and close buttons, are children of the title frame,
    // not of the page.
    mTitleLabel = new (std::nothrow) QLabel(mTitleFrame);
    if (mTitleLabel == nullptr) {
        MV_LOGE("new Qlable failed.");
        releaseCommon();
        return false;
    }
    mCaption = new (std::nothrow) QLabel(this);
    if (mCaption == nullptr) {
        MV_LOGE("new QLabel failed.");
        releaseCommon();
        return false;
    }
    mCodeInput = new (std::nothrow) QLineEdit(this);
    // The validator is only made when the input exists. It is parented to the input, so it goes
    // when the input does.
    auto* validator =
        mCodeInput != nullptr ? new (std::nothrow) QIntValidator(mCodeInput) : nullptr;
    if (mCodeInput == nullptr || validator == nullptr) {
        MV_LOGE("new QLineEdit failed.");
        releaseCommon();
        return false;
    }
    mCodeInput->setValidator(validator);
    // Both button groups must be made, or the whole common part is released.
    if (!quorin::NewWidgets<QPushButton>(this, {&mConfirmButton, &mReturnButton}, "QPushButton",
                                         true) ||
        !quorin::NewWidgets<QPushButton>(mTitleFrame, {&mMinButton, &mCloseButton}, "QPushButton",
                                         true)) {
        releaseCommon();
        return false;
    }
    return true;
}

void TotpCodePage::releaseCommon() {
    quorin::DropLater(mCloseButton, mMinButton, mReturnButton, mConfirmButton, mCodeInput, mCaption,
                      mTitleLabel, mTitleFrame);
}

// Dereferences every common widget, so it must run only after initCommon has returned true.
void TotpCodePage::layoutCommon() {
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle("Morvane tUpal VDI");
    mTitleFrame->setObjectName("titleFrame");
    mTitleFrame->setGeometry(0, 0, kWidth, 32);
    mTitleLabel->setObjectName("titlelable");
    mTitleLabel->setText(tr("Hastor"));
    mTitleLabel->setGeometry(16, 0, 200, 32);
    mMinButton->setObjectName("NoBackGround");
    mMinButton->setIcon(QIcon(":/Resources/images/whiteminimizepic.png"));
    mMinButton->setGeometry(kWidth - 56, 8, 16, 16);
    mCloseButton->setObjectName("NoBackGround");
    mCloseButton->setIcon(QIcon(":/Resources/images/whiteclosepic.png"));
    mCloseButton->setGeometry(kWidth - 28, 8, 16, 16);
    mCaption->setObjectName("titletext");
    mCaption->setText(tr("TOTP Authentication"));
    mCaption->setGeometry(20, 44, 300, 24);
    mCodeInput->setObjectName("codeinput");
    // Together with the integer validator, this limits entry to six characters. A leading sign is
    // still possible, and authCodeTextChanged removes it.
    mCodeInput->setMaxLength(6);
    mCodeInput->setGeometry(20, 212, 200, 32);
    mConfirmButton->setObjectName("confirmbutton");
    mConfirmButton->setText(tr("Log In"));
    mConfirmButton->setGeometry(288, 250, 80, 32);
    // Confirm starts disabled; authCodeTextChanged enables it once six characters are present.
    mConfirmButton->setEnabled(false);
    mConfirmButton->setStyleSheet(kOkDisabledStyle);
    mReturnButton->setObjectName("cancelbutton");
    mReturnButton->setText(tr("Back"));
    mReturnButton->setGeometry(380, 250, 80, 32);
    mReturnButton->setStyleSheet(kOkDisabledStyle);
}

// All connections are attempted, and their results are ANDed. One warning covers any failure, and
// setup goes on regardless.
void TotpCodePage::registerCommonSlots() {
    bool ok = bool(connect(mConfirmButton, &QPushButton::clicked, this,
                           &TotpCodePage::onConfirmButtonClicked));
    ok = bool(connect(mCloseButton, &QPushButton::clicked, this,
                      &TotpCodePage::onTittlebarCloseButtonClicked)) &&
         ok;
    ok = bool(connect(mReturnButton, &QPushButton::clicked, this,
                      &TotpCodePage::onReturnButtonClicked)) &&
         ok;
    ok = bool(connect(mCodeInput, &QLineEdit::textChanged, this,
                      &TotpCodePage::authCodeTextChanged)) &&
         ok;
    ok = bool(connect(mMinButton, &QPushButton::clicked, this, &TotpCodePage::minWindow)) && ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
}

// A leading '+' or '-' passes QIntValidator, so the input is cleared. clear() emits textChanged
// again, re-entering with empty text. Because maxLength is 6, only exactly six characters enable
// Confirm: "12345" stays red and disabled, while "123456" turns black and enabled.
void TotpCodePage::authCodeTextChanged(QString text) {
    if (text.startsWith('+') || text.startsWith('-')) {
        mCodeInput->clear();
    }
    if (mCodeInput->text().size() < 6) {
        mCodeInput->setStyleSheet("color:red;");
        mConfirmButton->setStyleSheet(kOkDisabledStyle);
        mConfirmButton->setEnabled(false);
    } else {
        mCodeInput->setStyleSheet("color:black;");
        mConfirmButton->setStyleSheet(kOkEnabledStyle);
        mConfirmButton->setEnabled(true);
    }
}

// Confirm and the input are disabled so the same code is not sent twice. Only showWidget enables
// the input again.
void TotpCodePage::onConfirmButtonClicked() {
    mConfirmButton->setEnabled(false);
    mConfirmButton->setStyleSheet(kOkDisabledStyle);
    mCodeInput->setEnabled(false);
    emit confirmButtonClicked(mCodeInput->text(), keyString());
}

void TotpCodePage::doKeyEnterResponse() {
    // Same six-character threshold as the one that enables Confirm.
    if (mCodeInput != nullptr && mCodeInput->text().size() > 5) {
        onConfirmButtonClicked();
    }
}

// Clearing and then calling authCodeTextChanged with empty text resets the page to its first
// state: empty, red and Confirm disabled.
void TotpCodePage::showWidget() {
    if (mCodeInput != nullptr) {
        mCodeInput->clear();
        authCodeTextChanged(QString());
        mCodeInput->setEnabled(true);
    }
    setVisible(true);
}

// Closing the title bar and pressing Back act the same way: leaving() runs first, so a subclass
// can stop its work before the cancel signal goes out.
void TotpCodePage::onTittlebarCloseButtonClicked() {
    leaving();
    emit cancelButtonClicked(true);
}

void TotpCodePage::onReturnButtonClicked() {
    leaving();
    emit cancelButtonClicked(true);
}

void TotpCodePage::minWindow() {
    showMinimized();
}

// --- TotpAuthDialog --------------------------------------------------------------------

TotpAuthDialog::TotpAuthDialog(QWidget* parent) : TotpCodePage(parent) {}

TotpAuthDialog::~TotpAuthDialog() = default;

// initCommon runs first, then the note, then layoutCommon. The code input's geometry is set
// afterwards, so it overrides the one layoutCommon gives. Returns 0, or -1 after releasing what
// was made.
int TotpAuthDialog::setupUI() {
    setObjectName("TotpAuthDialog");
    resize(kWidth, kHeight);
    moveToCenter(kWidth, kHeight, nullptr);
    if (!initCommon()) {
        return -1;
    }
    mNote = new (std::nothrow) QLabel(this);
    if (mNote == nullptr) {
        MV_LOGE("new QLabel failed.");
        releaseCommon();
        return -1;
    }
    layoutCommon();
    mNote->setObjectName("notetext");
    mNote->setWordWrap(true);
    mNote->setText(tr("Please check the TOTP in the TOTP authenticator."));
    mNote->setGeometry(20, 96, 440, 60);
    // Wider and higher than layoutCommon's default, taking the space left below the note.
    mCodeInput->setGeometry(20, 170, 440, 32);
    setStyleSheet(
        "TotpAuthDialog{background-color:#F7F8FA;}"
        "QFrame#titleFrame{background-color:rgb(32,53,118);}"
        "QLabel#titlelable{color:#FFFFFF;font-size:14px;font-weight:bold;}"
        "QPushButton#NoBackGround{border:none;background:transparent;}"
        "QLabel#titletext{font-size:16px;font-weight:bold;}");
    registerCommonSlots();
    MV_LOGI("setup TotpAuthDialog ui success.");
    return 0;
}

// --- TotpBindDialog --------------------------------------------------------------------

TotpBindDialog::TotpBindDialog(QWidget* parent) : TotpCodePage(parent) {}

// Stops the refresh timer. It then overwrites the secret in place with '0' characters before the
// string is freed.
TotpBindDialog::~TotpBindDialog() {
    if (mTimer != nullptr) {
        mTimer->stop();
    }
    mSecretKey.fill(QChar('0'));
}

// Builds the common widgets, then the bind labels and timer. releaseBind drops both sets, so a
// later failure leaves nothing half-made.
int TotpBindDialog::initUI() {
    if (!initCommon()) {
        return -1;
    }
    auto releaseBind = [this] {
        quorin::DropLater(mInstructions, mCaptions, mIssuerLabel, mUserLabel, mSecretLabel,
                          mViewTitle, mQrLabel);
        releaseCommon();
    };
    if (!quorin::NewWidgets<QLabel>(this,
                                    {&mInstructions, &mCaptions, &mIssuerLabel, &mUserLabel,
                                     &mSecretLabel, &mViewTitle, &mQrLabel},
                                    "QLabel")) {
        releaseBind();
        return -1;
    }
    // Parented to the page, so it is deleted with it.
    mTimer = new (std::nothrow) QTimer(this);
    if (mTimer == nullptr) {
        MV_LOGE("new QTimer failed.");
        releaseBind();
        return -1;
    }
    return 0;
}

// The order matters. initUI makes the widgets, layoutCommon places the shared ones, and
// makeKeyAndCode needs mQrLabel and mSecretLabel. registerSlots needs the timer and instructions,
// and showView(true) opens on the QR view.
int TotpBindDialog::setupUI() {
    setObjectName("TotpBindDialog");
    resize(kWidth, kHeight);
    moveToCenter(kWidth, kHeight, nullptr);
    if (initUI() != 0) {
        MV_LOGE("initUI failed.");
        return -1;
    }
    layoutCommon();
    // The two hrefs, "automatical" and "manual", are what dealWithUserClickLink compares to choose
    // a view.
    const QString instructions =
        QString("<p>%1</p><p>%2<a href=\"automatical\">%3</a>%4<a href=\"manual\">%5</a>%6</p>")
            .arg(tr("1, Download and install a TOTP authenticator app."),
                 tr("2, Use the app to scan the "), tr("QR code"),
                 tr(" on the right to quickly bind a user, or "), tr("manually add"),
                 tr(" a user to the app."));
    mInstructions->setObjectName("notetext");
    mInstructions->setTextFormat(Qt::RichText);
    mInstructions->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    mInstructions->setWordWrap(true);
    mInstructions->setText(instructions);
    mInstructions->setGeometry(20, 72, 260, 130);
    mViewTitle->setObjectName("titletext1");
    mViewTitle->setText(tr("Manually Add"));
    mViewTitle->setGeometry(296, 40, 170, 20);
    mCaptions->setTextFormat(Qt::RichText);
    mCaptions->setText(
        QString("<html style=\"font-family:Source Han Sans CN;font-height:24px;font-size: 12px;"
                "font-weight: 400;\"><p>%1</p><p>%2</p><p>%3</p></html>")
            .arg(tr("Issuer:"), tr("UserName:"), tr("Secret Key:")));
    mCaptions->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    mCaptions->setGeometry(296, 64, 70, 130);
    // The names come from the server: never read as rich text.
    for (QLabel* value : {mIssuerLabel, mUserLabel, mSecretLabel}) {
        value->setObjectName("notetext");
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    mIssuerLabel->setGeometry(366, 62, 104, 20);
    mUserLabel->setGeometry(366, 89, 104, 20);
    mSecretLabel->setGeometry(296, 142, 176, 40);
    mQrLabel->setObjectName("codeinput");
    mQrLabel->setTextFormat(Qt::PlainText);
    mQrLabel->setWordWrap(true);
    mQrLabel->setAlignment(Qt::AlignCenter);
    mQrLabel->setGeometry(300, 40, 160, 160);
    // These widgets are shown only in the manual view, and mQrLabel only in the QR view.
    mManualGroup = {mCaptions, mIssuerLabel, mUserLabel, mSecretLabel, mViewTitle};
    // The key is made from whatever setBindInfo has stored so far. The issuer and user labels get
    // their text only in refresh.
    makeKeyAndCode();
    setStyleSheet(
        "TotpBindDialog{background-color:#F7F8FA;}"
        "QFrame#titleFrame{background-color:rgb(32,53,118);}"
        "QLabel#titlelable{color:#FFFFFF;font-size:14px;font-weight:bold;}"
        "QPushButton#NoBackGround{border:none;background:transparent;}"
        "QLabel#titletext, QLabel#titletext1{font-size:16px;font-weight:bold;}");
    registerSlots();
    showView(true);
    MV_LOGI("setup TotpBindDialog ui success.");
    return 0;
}

void TotpBindDialog::registerSlots() {
    registerCommonSlots();
    bool ok = bool(connect(mTimer, &QTimer::timeout, this, &TotpBindDialog::refresh));
    ok = bool(connect(mInstructions, &QLabel::linkActivated, this,
                      &TotpBindDialog::dealWithUserClickLink)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
}

// Keeps the QR label and the manual group mutually exclusive, and records which one is showing in
// mQrView.
void TotpBindDialog::showView(bool qr) {
    mQrView = qr;
    mQrLabel->setVisible(qr);
    for (QWidget* w : mManualGroup) {
        w->setVisible(!qr);
    }
}

// Any href other than "automatical", not just "manual", switches to the manual view.
void TotpBindDialog::dealWithUserClickLink(QString url) {
    showView(url == "automatical");
}

// Only stores the names. They reach the URI and labels at the next makeKeyAndCode, which runs in
// setupUI or on each refresh.
void TotpBindDialog::setBindInfo(const QString& serviceName, const QString& accountName) {
    mServiceName = serviceName;
    mAccountName = accountName;
}

// Each call replaces the secret, so the QR code and manual key shown always match the latest key.
// A 32-character key is shown as two lines of 16, and the full key appears in the tooltip.
void TotpBindDialog::makeKeyAndCode() {
    mSecretKey = totp::NewSecretKey();
    QImage image;
    if (totp::QrImage(totp::OtpauthUri(mAccountName, mSecretKey, mServiceName), image)) {
        // Scaling to the label's 160 by 160 with fast transformation keeps the module edges sharp
        // rather than blurred.
        mQrLabel->setPixmap(QPixmap::fromImage(image).scaled(160, 160, Qt::KeepAspectRatio,
                                                             Qt::FastTransformation));
    } else {
        // Clears any earlier QR image, so the label shows the message instead.
        mQrLabel->setPixmap(QPixmap());
        mQrLabel->setText(
            tr("The account and issuer names are too long for a QR code. Please "
               "add the user to the app manually."));
    }
    const int half = mSecretKey.size() / 2;
    mSecretLabel->setText(mSecretKey.left(half) + "\n" + mSecretKey.mid(half));
    mSecretLabel->setToolTip(mSecretKey);
}

// Runs on each timer tick. It returns early until the labels exist, then shows the names and makes
// a new secret and QR code.
void TotpBindDialog::refresh() {
    if (mIssuerLabel == nullptr) {
        return;
    }
    mIssuerLabel->setText(mServiceName);
    mIssuerLabel->setToolTip(PlainToolTip(mServiceName));
    mUserLabel->setText(mAccountName);
    mUserLabel->setToolTip(PlainToolTip(mAccountName));
    makeKeyAndCode();
}

// Restarts the timer each time the page is shown; QTimer::start restarts a timer that is already
// running.
void TotpBindDialog::showWidget() {
    if (mTimer != nullptr) {
        mTimer->start(kRefreshMs);
    }
    TotpCodePage::showWidget();
}

// Called before either cancel signal, so no new secret is made while the page is away. The next
// showWidget starts the timer again.
void TotpBindDialog::leaving() {
    if (mTimer != nullptr) {
        mTimer->stop();
    }
}
