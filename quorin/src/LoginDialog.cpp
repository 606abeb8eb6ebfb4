/*
 * Builds the login page by hand and places each widget on it. setupUI makes the widgets with
 * InitDialog, wires their signals, sets texts and geometry, then shows or hides the optional rows.
 * Settings stored by setPreLoginConfig and setVdcLabel take effect only when setupUI or showWidget
 * next runs the layout and visibility steps. Log In checks the input, disables the inputs and
 * emits passwdLogin. The inputs are enabled again by LoginRandCodeUpdatedSlot or by the next
 * showWidget. Release deletes the widgets with deleteLater and nulls every pointer, so it can run
 * more than once.
 */
#include "LoginDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMovie>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRegExpValidator>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <new>

#include "Language.h"
#include "RemoteWebRequester.h"
#include "Torvin/LogFile.h"

namespace {

// Style rules are picked by the object names that InitDialog sets. A name with no rule here, such
// as Normal on the check boxes or AdAuthsvrWarnLabel on the hint, keeps the default look. The
// QPushButton#NoteLable rule styles the verification-code button.
const char kStyle[] =
    "QFrame#SpiceColorBackground{background-color:rgb(32,53,118);}"
    "QLabel#TitleStyle{color:#FFFFFF;font-family:'PingFang SC';font-size:17px;font-weight:600;}"
    "QLabel#NoteLable, QLabel#StyleOfNote, QLabel#StyleOfNote1{color:rgb(51,51,51);"
    "font-family:'PingFang SC';font-size:15px;}"
    "QLabel#StyleOfNote1{font-size:14px;}"
    "QPushButton#SpiceColorBackground{background-color:rgb(21,106,217);"
    "border:1px solid rgb(23,112,230);border-radius:2px;color:#FFFFFF;font-size:15px;}"
    "QPushButton#NormalBackGround{background-color:#FFFFFF;color:rgb(51,51,51);font-size:15px;}"
    "QPushButton#NoBackGround{background:transparent;border:none;color:rgb(54,98,236);"
    "font-size:14px;}"
    "QPushButton#NoteLable{background-color:#FFFFFF;border:1px solid rgb(204,207,217);}"
    "QLineEdit#NormalBackGround{background-color:#FFFFFF;border:1px solid rgb(204,207,217);"
    "border-radius:2px;font-size:15px;}"
    "QComboBox#AdAuthsvrcombobox{background-color:#FFFFFF;border:1px solid rgb(204,207,217);"
    "font-size:14px;}"
    "QToolTip{background-color:#FFFFFF;border:1px solid rgb(118,118,118);}";

// Allocates with nothrow new and logs the failure text when it gets null. Callers chain it as ok
// && Make(...), so after the first failure nothing more is allocated.
template <typename T>
bool Make(T*& member, QWidget* parent, const char* failure) {
    member = new (std::nothrow) T(parent);
    if (member == nullptr) {
        MV_LOGE("%s", failure);
        return false;
    }
    return true;
}

}  // namespace

// Creates no child widgets. setupUI must run before any method that touches them.
LoginDialog::LoginDialog(QWidget* parent) : TupalWidget(parent) {}

// Deletion of the children is deferred through deleteLater in Release. Members that InitDialog
// already released are null, so nothing is released twice.
LoginDialog::~LoginDialog() {
    Release();
}

void LoginDialog::Release() {
    QObject* const children[] = {
        mServerCaption, mVdcLabel,         mCorpCaption,     mCorpEdit,
        mUserCaption,   mUserEdit,         mPasswordCaption, mPasswordEdit,
        mForgetButton,  mRandCodeCaption,  mRandCodeEdit,    mRandCodeButton,
        mRandCodeImage, mRandCodeMovie,    mSavePasswordBox, mSavePasswordCaption,
        mAutoLoginBox,  mAutoLoginCaption, mAgreementBox,    mAgreementCaption,
        mAgreementLink, mDomainCaption,    mAdBox,           mAdModel,
        mAdHint,        mLoginButton,      mBackButton};
    for (QObject* child : children) {
        if (child != nullptr) {
            child->deleteLater();
        }
    }
    // Nulling after deleteLater makes a second call a no-op. The destructor calls Release again
    // after a failed InitDialog.
    mServerCaption = mVdcLabel = mCorpCaption = mUserCaption = mPasswordCaption = nullptr;
    mRandCodeCaption = mRandCodeImage = mSavePasswordCaption = mAutoLoginCaption = nullptr;
    mAgreementCaption = mDomainCaption = mAdHint = nullptr;
    mCorpEdit = mUserEdit = mPasswordEdit = mRandCodeEdit = nullptr;
    mForgetButton = mRandCodeButton = mAgreementLink = mLoginButton = mBackButton = nullptr;
    mRandCodeMovie = nullptr;
    mSavePasswordBox = mAutoLoginBox = mAgreementBox = nullptr;
    mAdBox = nullptr;
    mAdModel = nullptr;
    mHeader.Release();
}

// Returns -1 and leaves every widget released if creation fails. The connections below need the
// widgets, so InitDialog must come first.
int LoginDialog::setupUI() {
    setWindowFlags(windowFlags() | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle("Morvane tUpal VDI");
    // Uses the default 480 x 310 until setConfigureableComponentLocation sets the real height.
    resize(mPageWidth, mPageHeight);
    if (InitDialog() != 0) {
        MV_LOGE("init dialog failed.");
        return -1;
    }
    connect(mLoginButton, &QPushButton::clicked, this, &LoginDialog::handleLoginBtnClick);
    connect(mBackButton, &QPushButton::clicked, this, &LoginDialog::handleBackBtnClick);
    connect(mHeader.closeButton, &QPushButton::clicked, this, &LoginDialog::handleExitBtnClick);
    connect(mHeader.minButton, &QPushButton::clicked, this, &LoginDialog::handleMinBtnClick);
    connect(mForgetButton, &QPushButton::clicked, this, &LoginDialog::handleForgetPswBtnClick);
    connect(mAutoLoginBox, &QCheckBox::clicked, this, &LoginDialog::handleAutoLoginBtnClick);
    connect(mSavePasswordBox, &QCheckBox::clicked, this, &LoginDialog::handleSavePswBtnClick);
    connect(mAgreementBox, &QCheckBox::clicked, this, &LoginDialog::handleUserAgreementCbClick);
    connect(mAgreementLink, &QPushButton::clicked, this, &LoginDialog::handleUserAgreementBtnClick);
    SetFixComponetLocation();
    updateComponentVisibility();
    return 0;
}

// Any allocation failure releases everything made so far and returns -1. Widgets are only
// configured once all of them exist.
int LoginDialog::InitDialog() {
    if (!mHeader.Build(this)) {
        Release();
        return -1;
    }
    bool ok = true;
    for (QLabel** label : {&mServerCaption, &mVdcLabel, &mCorpCaption, &mUserCaption,
                           &mPasswordCaption, &mRandCodeCaption, &mSavePasswordCaption,
                           &mAutoLoginCaption, &mAgreementCaption, &mDomainCaption, &mAdHint}) {
        // Once ok is false, the short-circuit skips the remaining Make calls.
        ok = ok && Make(*label, this, "new QLabel failed");
    }
    for (QLineEdit** edit : {&mCorpEdit, &mUserEdit, &mPasswordEdit, &mRandCodeEdit}) {
        ok = ok && Make(*edit, this, "new QLineEdit failed");
    }
    for (QPushButton** button :
         {&mForgetButton, &mRandCodeButton, &mAgreementLink, &mLoginButton, &mBackButton}) {
        ok = ok && Make(*button, this, "new QPushButton failed");
    }
    for (QCheckBox** box : {&mSavePasswordBox, &mAutoLoginBox, &mAgreementBox}) {
        ok = ok && Make(*box, this, "new QCheckBox failed");
    }
    ok = ok && Make(mAdBox, this, "new QComboBox failed");
    // The image label is a child of the verification button, so it depends on mRandCodeButton
    // having been created above.
    ok = ok && Make(mRandCodeImage, mRandCodeButton, "new QLabel failed");
    if (ok) {
        // The model is parented to mAdBox. The movie is tried only if the model was created.
        mAdModel = new (std::nothrow) QStandardItemModel(mAdBox);
        mRandCodeMovie = mAdModel != nullptr ? new (std::nothrow) QMovie(this) : nullptr;
        if (mRandCodeMovie == nullptr) {
            MV_LOGE("new QStandardItemModel failed");
            ok = false;
        }
    }
    if (!ok) {
        Release();
        return -1;
    }
    for (QLabel* caption :
         {mCorpCaption, mUserCaption, mPasswordCaption, mRandCodeCaption, mDomainCaption}) {
        caption->setObjectName("NoteLable");
    }
    mServerCaption->setObjectName("StyleOfNote");
    mVdcLabel->setObjectName("StyleOfNote");
    mVdcLabel->setTextFormat(Qt::PlainText);
    mRandCodeCaption->setWordWrap(true);  // the longest caption takes two lines
    for (QLabel* caption : {mSavePasswordCaption, mAutoLoginCaption, mAgreementCaption}) {
        caption->setObjectName("StyleOfNote1");
    }
    for (QLineEdit* edit : {mCorpEdit, mUserEdit, mPasswordEdit, mRandCodeEdit}) {
        edit->setObjectName("NormalBackGround");
        edit->setFocusPolicy(Qt::WheelFocus);
    }
    mPasswordEdit->setEchoMode(QLineEdit::Password);
    mForgetButton->setObjectName("NoBackGround");
    mAgreementLink->setObjectName("NoBackGround");
    mRandCodeButton->setObjectName("NoteLable");
    mLoginButton->setObjectName("SpiceColorBackground");
    mBackButton->setObjectName("NormalBackGround");
    for (QCheckBox* box : {mSavePasswordBox, mAutoLoginBox, mAgreementBox}) {
        // No kStyle rule names Normal, so the check boxes keep their default style.
        box->setObjectName("Normal");
    }
    mAdBox->setObjectName("AdAuthsvrcombobox");
    mAdBox->setModel(mAdModel);
    mAdBox->setView(new QListView(mAdBox));
    mAdBox->setMaxVisibleItems(4);
    mAdHint->setObjectName("AdAuthsvrWarnLabel");
    for (QPushButton* button :
         {mForgetButton, mRandCodeButton, mAgreementLink, mLoginButton, mBackButton}) {
        // Buttons stay out of keyboard focus, so Tab moves only through the fields.
        button->setFocusPolicy(Qt::NoFocus);
    }
    // With the QValidator partial-match rule, shorter text counts as intermediate and can still be
    // typed. Text beyond 49 characters (4 for the verification code) is refused.
    mUserEdit->setValidator(new QRegExpValidator(QRegExp(".{49}"), mUserEdit));
    mCorpEdit->setValidator(new QRegExpValidator(QRegExp(".{49}"), mCorpEdit));
    mRandCodeEdit->setValidator(new QRegExpValidator(QRegExp(".{4}"), mRandCodeEdit));
    mRandCodeImage->setAlignment(Qt::AlignCenter);
    mRandCodeImage->setText(tr("Refresh Verification Code"));
    mRandCodeImage->setWordWrap(true);
    return 0;
}

// The window background comes from the palette, which needs autoFillBackground. The stylesheet
// covers only the named widgets.
void LoginDialog::applyStyleSheet() {
    setStyleSheet(kStyle);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor("#F7F8FA"));
    setPalette(colours);
    setAutoFillBackground(true);
}

// Texts are set before the layout call because the widths there are measured from the text in the
// current language.
void LoginDialog::SetFixComponetLocation() {
    applyStyleSheet();
    mServerCaption->setText(tr("Server IP:"));
    mCorpCaption->setText(tr("CorpID:"));
    mUserCaption->setText(tr("Username:"));
    mPasswordCaption->setText(tr("Password:"));
    mForgetButton->setText(tr("Forgot Password"));
    mRandCodeCaption->setText(tr("Verification Code:"));
    mSavePasswordCaption->setText(tr("Remember me"));
    mAutoLoginCaption->setText(tr("Auto login"));
    mAgreementCaption->setText(tr("I have read and accept"));
    mAgreementLink->setText(tr("Terms of Use"));
    mDomainCaption->setText(tr("Domain:"));
    mAdHint->setPixmap(QPixmap(":/Resources/images/prompt.png"));
    mAdHint->setToolTip(
        tr("User authentication will be performed for the specified domain if "
           "specified, otherwise in round-robin mode for all domains"));
    mLoginButton->setText(tr("Log In"));
    mBackButton->setText(tr("Back"));
    setConfigureableComponentLocation();
}

void LoginDialog::setConfigureableComponentLocation() {
    // Example: with the corporation row off and the verification row on, 380 - 40 - 0 = 340. With
    // both off the height is 310, the same as the default mPageHeight.
    const int height = 380 - (mCorpIdEnabled ? 0 : 40) - (mRndImg ? 0 : 30);
    mPageHeight = height;
    setMinimumSize(mPageWidth, height);
    setMaximumSize(mPageWidth, height);
    resize(mPageWidth, height);
    moveToCenter(mPageWidth, height);

    // The captions line up on the left and the fields after the widest of
    // them, up to the right edge of Back; every size is the least a part
    // gets, and it grows to its text in the interface language.
    constexpr int captionX = 40;
    constexpr int right = 440;
    constexpr int gap = 8;
    int captionW = 81;
    for (QLabel* caption : {mServerCaption, mCorpCaption, mUserCaption, mPasswordCaption}) {
        // The running width is passed back in as the least size, so it carries forward from
        // caption to caption.
        captionW = TextWidth(caption, captionW);
    }
    // The longest caption takes two lines.
    const QSize randCaption = WrappedTextSize(mRandCodeCaption, {0, 40}, 2);
    captionW = std::max(captionW, randCaption.width());
    // With all captions at 81: editX = 40 + 81 + 8 = 129 and editW = 440 - 129 = 311.
    const int editX = captionX + captionW + gap;
    const int editW = right - editX;
    // corp, checks and bottom push the later rows down only when the optional rows they belong to
    // are present.
    const int corp = mCorpIdEnabled ? 40 : 0;
    const int checks = mRndImg ? 42 : 0;
    const int bottom = mRndImg ? 35 : 0;

    mServerCaption->setGeometry(captionX, 71, captionW, 24);
    mVdcLabel->setGeometry(editX, 71, editW, 24);
    mVdcLabel->setText(mVdcLabelText);
    mCorpCaption->setGeometry(captionX, 115, captionW, 32);
    mCorpEdit->setGeometry(editX, 115, editW, 32);
    mUserCaption->setGeometry(captionX, 115 + corp, captionW, 32);
    mUserEdit->setGeometry(editX, 115 + corp, editW, 32);
    mPasswordCaption->setGeometry(captionX, 155 + corp, captionW, 32);
    mPasswordEdit->setGeometry(editX, 155 + corp, editW, 32);
    // The link sits inside the right end of the password box.
    const int linkW = TextWidth(mForgetButton, 110);
    // With linkW 110 and editX 129, the link starts at 129 + 311 - 110 - 2 = 328, inside the
    // password box's right end.
    mForgetButton->setGeometry(editX + editW - linkW - 2, 156 + corp, linkW, 30);
    // Reserves room on the right so typed text does not run under the link. The margin is set only
    // when the link is visible.
    mPasswordEdit->setTextMargins(0, 0, mAllowResetPwd ? linkW + 2 : 0, 0);
    mRandCodeCaption->setGeometry(captionX, 191 + corp, captionW, 40);
    // The picture, or the text that stands for it, in its button at the row's end.
    const QSize image = WrappedTextSize(mRandCodeImage, {78, 32}, 2);
    // At the least image size of 78 x 32, the button is 81 x 40 at x = 359, and the image sits at
    // y = (40 - 32) / 2 = 4.
    const QSize button(image.width() + 3, std::max(40, image.height() + 8));
    mRandCodeButton->setGeometry(right - button.width(), 191 + corp, button.width(),
                                 button.height());
    mRandCodeImage->setGeometry(1, (button.height() - image.height()) / 2, image.width(),
                                image.height());
    // Fills the space left of the button. With the numbers above: 440 - 81 - 8 - 129 = 222.
    mRandCodeEdit->setGeometry(editX, 195 + corp, right - button.width() - gap - editX, 32);
    const int saveW = TextWidth(mSavePasswordCaption, 120);
    mSavePasswordBox->setGeometry(captionX, 202 + corp + checks, 18, 18);
    mSavePasswordCaption->setGeometry(captionX + 22, 199 + corp + checks, saveW, 24);
    // With saveW 120: max(190, 40 + 22 + 120 + 8 = 190) = 190. A longer translation pushes Auto
    // login to the right.
    const int autoX = std::max(captionX + 150, captionX + 22 + saveW + gap);
    mAutoLoginBox->setGeometry(autoX, 202 + corp + checks, 18, 18);
    mAutoLoginCaption->setGeometry(autoX + 22, 199 + corp + checks,
                                   TextWidth(mAutoLoginCaption, 120), 24);
    const int agreementW = TextWidth(mAgreementCaption, 170);
    mAgreementBox->setGeometry(captionX, 232 + corp + checks, 18, 18);
    mAgreementCaption->setGeometry(captionX + 22, 229 + corp + checks, agreementW, 24);
    mAgreementLink->setGeometry(captionX + 22 + agreementW, 229 + corp + checks,
                                TextWidth(mAgreementLink, 110), 24);
    // The domain row ends before Log In, its hint icon last.
    const int domainW = TextWidth(mDomainCaption, 36);
    mDomainCaption->setGeometry(captionX, 268 + corp + bottom, domainW, 32);
    const int boxX = captionX + domainW + 4;
    // With domainW 36: boxX = 80 and boxW = max(140, 272 - 28 - 80) = 164. The hint then sits at
    // 248–264, 8 pixels before Log In at 272.
    const int boxW = std::max(140, 272 - gap - 16 - 4 - boxX);
    mAdBox->setGeometry(boxX, 268 + corp + bottom, boxW, 32);
    mAdHint->setGeometry(boxX + boxW + 4, 276 + corp + bottom, 16, 16);
    mLoginButton->setGeometry(272, 268 + corp + bottom, 80, 32);
    mBackButton->setGeometry(360, 268 + corp + bottom, 80, 32);
    if (mRndImg) {
        // The counter makes the connection only on the first layout with the code row. showWidget
        // repeats this layout, and another connect would emit LoginRandCode once per connection.
        if (mRandCodeLayouts++ == 0) {
            connect(mRandCodeButton, &QPushButton::clicked, this,
                    &LoginDialog::LoginRandCodeButtonClicked);
        }
        reloadRandCodeImage();
    }
}

void LoginDialog::updateComponentVisibility() {
    mCorpCaption->setVisible(mCorpIdEnabled);
    mCorpEdit->setVisible(mCorpIdEnabled);
    mForgetButton->setVisible(mAllowResetPwd);
    mRandCodeCaption->setVisible(mRndImg);
    mRandCodeEdit->setVisible(mRndImg);
    mRandCodeButton->setVisible(mRndImg);
    mSavePasswordBox->setVisible(mEnableSavePwd);
    mSavePasswordCaption->setVisible(mEnableSavePwd);
    mAutoLoginBox->setVisible(mEnableAutoLogin);
    mAutoLoginCaption->setVisible(mEnableAutoLogin);
    // The domain row shows whenever the stored server list is non-empty.
    if (mAdAuthsvrs.empty()) {
        hideAdAuthsvrRow();
    } else {
        showAdAuthsvrRow();
    }
}

void LoginDialog::showAdAuthsvrRow() {
    mDomainCaption->show();
    mAdBox->show();
    mAdHint->show();
}

void LoginDialog::hideAdAuthsvrRow() {
    mDomainCaption->hide();
    mAdBox->hide();
    mAdHint->hide();
}

// The typed code belongs to the old picture, so it is cleared first. If the file is not a valid
// movie, the label keeps what it showed before.
void LoginDialog::reloadRandCodeImage() {
    mRandCodeEdit->clear();
    mRandCodeMovie->stop();
    mRandCodeMovie->setFileName(QString::fromStdString(RemoteWebRequester::RandCodeFile()));
    mRandCodeMovie->setScaledSize(QSize(78, 32));
    if (mRandCodeMovie->isValid()) {
        mRandCodeImage->setMovie(mRandCodeMovie);
        mRandCodeMovie->start();
    }
}

// Only stores the values and always returns 0. They take effect at the next layout and visibility
// pass.
int LoginDialog::setPreLoginConfig(const PreLoginConfig& config) {
    mRndImg = config.RndImg;
    mAllowResetPwd = config.allowresetpwd;
    mEnableSavePwd = config.enablesavepwd;
    mEnableAutoLogin = config.enableautologin;
    mCorpIdEnabled = config.daasEnabled;
    mAdAuthsvrs = config.adAuthsvrs;
    return 0;
}

// Shown by the next setConfigureableComponentLocation. mVdcLabel is plain text, so markup in the
// label is shown as typed.
void LoginDialog::setVdcLabel(const std::string& label) {
    mVdcLabelText = QString::fromStdString(label);
}

void LoginDialog::setUserLoginInfo(const std::string& corpId, const std::string& userName,
                                   const std::string& password, bool autoLogin, bool savePassword,
                                   bool acceptAgreement) {
    mCorpEdit->setText(QString::fromStdString(corpId));
    mUserEdit->setText(QString::fromStdString(userName));
    // The password field is filled only when it was saved; otherwise it is left empty.
    mPasswordEdit->setText(savePassword ? QString::fromStdString(password) : QString());
    mAutoLoginBox->setChecked(autoLogin);
    mSavePasswordBox->setChecked(savePassword);
    mAgreementBox->setChecked(acceptAgreement);
}

// Row 0 is Not Specified, and server i is row i + 1. Example: servers [id 5, id 9], with id 9
// specified and enabled, select row 2. A disabled match leaves row 0 selected.
void LoginDialog::setAdAuthsvr(int id, bool specified) {
    mAdBox->clear();
    mAdModel->clear();
    if (mAdAuthsvrs.empty()) {
        hideAdAuthsvrRow();
        return;
    }
    mAdModel->appendRow(new QStandardItem(tr("Not Specified")));
    int chosen = 0;
    for (size_t i = 0; i < mAdAuthsvrs.size(); ++i) {
        const AdAuthsvr& server = mAdAuthsvrs[i];
        QStandardItem* item = new QStandardItem(QString::fromStdString(server.name));
        item->setSizeHint(QSize(item->sizeHint().width(), 24));
        if (!server.enable) {
            item->setToolTip(
                tr("The domain server has been disabled. Please contact the administrator."));
            item->setData(0, Qt::UserRole - 1);  // no flags: it cannot be chosen
        }
        // handleLoginBtnClick reads this id back from the current row.
        item->setData(server.id, Qt::UserRole);
        mAdModel->appendRow(item);
        if (specified && server.id == id) {
            MV_LOGI(
                "The AD auth server id:%d used in the last login is in the current AD "
                "server list",
                id);
            if (server.enable) {
                chosen = static_cast<int>(i) + 1;
            } else {
                MV_LOGI("The AD auth server id:%d used in the last login is been forbidden", id);
            }
        }
    }
    mAdBox->setCurrentIndex(chosen);
    showAdAuthsvrRow();
}

// A disabled Log In button is what handleLoginBtnClick checks to refuse a second submission.
void LoginDialog::setInputsDisabled(bool disabled) {
    for (QWidget* widget :
         {static_cast<QWidget*>(mForgetButton), static_cast<QWidget*>(mLoginButton),
          static_cast<QWidget*>(mBackButton), static_cast<QWidget*>(mSavePasswordBox),
          static_cast<QWidget*>(mAutoLoginBox), static_cast<QWidget*>(mAgreementBox),
          static_cast<QWidget*>(mCorpEdit), static_cast<QWidget*>(mUserEdit),
          static_cast<QWidget*>(mPasswordEdit), static_cast<QWidget*>(mRandCodeEdit),
          static_cast<QWidget*>(mAdBox)}) {
        widget->setDisabled(disabled);
    }
}

void LoginDialog::handleLoginBtnClick() {
    if (!mLoginButton->isEnabled()) {
        MV_LOGE("fired login already, wait for result!");
        return;
    }
    // The destructor clears mAutoLoginFlag on every return below, so a failed check ends the
    // automatic attempt.
    struct ClearAutoLogin {
        bool& flag;
        ~ClearAutoLogin() { flag = false; }
    } clearAutoLogin{mAutoLoginFlag};

    const QString corpId = mCorpEdit->text();
    const QString user = mUserEdit->text();
    const QString password = mPasswordEdit->text();
    const QString randCode = mRandCodeEdit->text();
    const bool savePassword = mSavePasswordBox->isChecked();
    const bool autoLogin = mAutoLoginBox->isChecked();
    // The saved login info is used only by the auto-login check below.
    const UserLoginInfo saved = ConfigData::getInstance()->getUserLoginInfo();

    // Checks run in this order: agreement, user name, verification code when its row is on, then
    // the remembered domain during auto-login. The corporation ID is not checked.
    if (!mAgreementBox->isChecked()) {
        emit error(tr("Please read and accept the 《Terms of Use》 first."));
        return;
    }
    if (user.isEmpty()) {
        MV_LOGI("user name can't input null");
        emit error(tr("Username is required."));
        return;
    }
    if (mRndImg && randCode.isEmpty()) {
        MV_LOGI("randcode can't input null");
        emit error(tr("Verification code is required."));
        return;
    }
    if (mAutoLoginFlag) {
        for (const AdAuthsvr& server : mAdAuthsvrs) {
            if (server.id == saved.adAuthsvrID && !server.enable) {
                MV_LOGI("This domain is forbidden.name:%s, id:%d", server.name.c_str(), server.id);
                emit error(tr("Login failed because the domain server (") +
                           QString::fromStdString(server.name) + tr(") has been disabled."));
                return;
            }
        }
    }
    setInputsDisabled(true);
    // The password was already read above, so clearing the field does not change what is emitted.
    if (!savePassword) {
        mPasswordEdit->clear();
    }
    int adId = 0;
    bool specified = false;
    // Row 0 means no domain: the id stays 0 and specified stays false.
    if (mAdBox->currentIndex() > 0) {
        adId = mAdBox->currentData(Qt::UserRole).toInt();
        specified = true;
    }
    // The last argument is always true, because an unchecked agreement returned earlier.
    emit passwdLogin(corpId, user, password, randCode, adId, specified, savePassword, autoLogin,
                     true);
}

void LoginDialog::doKeyEnterResponse() {
    // Enter takes the same path as a click, including the disabled-button guard.
    handleLoginBtnClick();
}

void LoginDialog::LoginRandCodeButtonClicked() {
    emit LoginRandCode();
}

void LoginDialog::LoginRandCodeUpdatedSlot(int errCode) {
    mLastRandCodeResult = errCode;
    if (errCode != 0) {
        emit error(
            tr("Failed to update the word for verification. Please click the word to "
               "refresh it."));
    } else {
        reloadRandCodeImage();
    }
    // Inputs are enabled again whether or not the update failed.
    setInputsDisabled(false);
}

void LoginDialog::handleMinBtnClick() {
    // Lets the next showWidget skip the re-layout, so the typed input survives a restore.
    mMinimized = true;
    showMinimized();
}

void LoginDialog::handleExitBtnClick() {
    showMinimized();
    // The window is minimised before quitClient is emitted.
    emit quitClient(true);
}

void LoginDialog::handleBackBtnClick() {
    // Inputs stay disabled until the next showWidget.
    setInputsDisabled(true);
    emit backup(false);
}

void LoginDialog::handleForgetPswBtnClick() {
    emit forgetPasswd();
}

void LoginDialog::handleAutoLoginBtnClick() {
    if (mAutoLoginBox->isChecked()) {
        // Keeps the rule that auto login implies a saved password. handleSavePswBtnClick enforces
        // the converse.
        mSavePasswordBox->setChecked(true);
    }
}

void LoginDialog::handleSavePswBtnClick() {
    if (!mSavePasswordBox->isChecked()) {
        mAutoLoginBox->setChecked(false);
    }
}

void LoginDialog::handleUserAgreementBtnClick() {
    emit showUserAgreement();
}

void LoginDialog::handleUserAgreementCbClick() {
    // The agreement counts only when Log In is pressed.
}

void LoginDialog::showWidget() {
    // A normal show re-applies style, layout, visibility and enabled state from the stored
    // settings. A restore from minimise skips all of this.
    if (!mMinimized) {
        applyStyleSheet();
        setConfigureableComponentLocation();
        updateComponentVisibility();
        setInputsDisabled(false);
    }
    mMinimized = false;
    TupalWidget::showWidget();
}
