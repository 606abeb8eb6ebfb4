/*
 * Builds the user settings page. AccountInfo lays out the account values in a grid and owns three
 * parentless sub-dialogs, one per Change button. Each button shows its dialog, and each dialog's
 * request signal is re-emitted by the panel and again by UserSettingDialog, with the same
 * arguments. setupUI must run before setAccountInfo, showWidget or handleSettingUpdate have any
 * effect, since each of them skips a null panel. Showing or hiding the page also hides any
 * sub-dialog left open.
 */
#include "UserSettingDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <new>

#include "PasswdChangeForm.h"
#include "WeakPasswdDialog.h"
#include "Torvin/LogFile.h"
#include "UserSettingUpdateSubDialog.h"

namespace {

// The page's fixed size. Title bar and content are inset by one pixel, so the stylesheet's 1px
// gray border stays visible: 546 wide, with content 389 - 48 = 341 tall.
constexpr int kWidth = 548;
constexpr int kHeight = 389;

// Set on the AccountInfo panel, so it reaches every caption, value and Change button in it.
const char kPanelStyle[] =
    "QLabel{font-size:14px;color:#3D3D3D;}"
    "QPushButton{color:#3662EC;background-color:#FFFFFF;border:none;font-size:14px;}";

}  // namespace

// --- AccountInfo ---------------------------------------------------------------------------

AccountInfo::AccountInfo(QWidget* parent) : QFrame(parent) {}

// The null checks also cover a setupUI that returned early before all three dialogs were made.
AccountInfo::~AccountInfo() {
    // The three dialogs have no parent: they go with the panel.
    for (QWidget* dialog :
         std::initializer_list<QWidget*>{mPhoneDialog, mDescriptionDialog, mPwdDialog}) {
        if (dialog != nullptr) {
            dialog->deleteLater();
        }
    }
}

// All widgets are allocated first and checked together. It returns -1 on any null, and also when a
// sub-dialog cannot be made or set up.
int AccountInfo::setupUI() {
    auto* outer = new (std::nothrow) QVBoxLayout(this);
    auto* heading = new (std::nothrow) QHBoxLayout();
    auto* grid = new (std::nothrow) QGridLayout();
    mPicture = new (std::nothrow) QLabel(this);
    mUserName = new (std::nothrow) QLabel(tr("welcome"), this);
    mPwdCaption = new (std::nothrow) QLabel(tr("Password:"), this);
    mPwdValue = new (std::nothrow) QLabel("******", this);
    mPwdButton = new (std::nothrow) QPushButton(tr("Change"), this);
    mPhoneCaption = new (std::nothrow) QLabel(tr("Mobile Number:"), this);
    mPhoneValue = new (std::nothrow) QLabel("-", this);
    mPhoneButton = new (std::nothrow) QPushButton(tr("Change"), this);
    mDescriptionCaption = new (std::nothrow) QLabel(tr("Description:"), this);
    mDescriptionValue = new (std::nothrow) QLabel(this);
    mDescriptionButton = new (std::nothrow) QPushButton(tr("Change"), this);
    if (outer == nullptr || heading == nullptr || grid == nullptr || mPicture == nullptr ||
        mUserName == nullptr || mPwdCaption == nullptr || mPwdValue == nullptr ||
        mPwdButton == nullptr || mPhoneCaption == nullptr || mPhoneValue == nullptr ||
        mPhoneButton == nullptr || mDescriptionCaption == nullptr || mDescriptionValue == nullptr ||
        mDescriptionButton == nullptr) {
        MV_LOGE("new QWidget failed.");
        // Only heading and grid still have no parent. outer and every widget were created with
        // this as parent, so the panel owns them.
        delete heading;
        delete grid;
        return -1;
    }
    mPicture->setObjectName("userpicture");
    mPicture->setPixmap(QPixmap("://Resources/images/usersettingusericon.png").scaled(40, 40));
    // Pairs each label with its stylesheet object name, so one loop can name it and force plain
    // text.
    const struct {
        QLabel* label;
        const char* name;
    } labels[] = {{mUserName, "usernamelabel"},
                  {mPwdCaption, "pwdlabel"},
                  {mPwdValue, "pwdinput"},
                  {mPhoneCaption, "phonenumlabel"},
                  {mPhoneValue, "phonenuminput"},
                  {mDescriptionCaption, "personaldescriptionlabel"},
                  {mDescriptionValue, "personaldescriptioninput"}};
    for (const auto& l : labels) {
        l.label->setObjectName(l.name);
        // The user's values come from the VDC: never drawn as rich text.
        l.label->setTextFormat(Qt::PlainText);
    }
    // Long descriptions wrap instead of widening the grid.
    mDescriptionValue->setWordWrap(true);
    mPwdButton->setObjectName("pwdmidifybutton");
    mPhoneButton->setObjectName("phonenummidifybutton");
    mDescriptionButton->setObjectName("personaldescriptmidifybutton");
    heading->addWidget(mPicture);
    // Stretch 1 gives the user name all width left after the 40-pixel picture.
    heading->addWidget(mUserName, 1);
    grid->setVerticalSpacing(16);
    grid->addWidget(mPwdCaption, 0, 0);
    grid->addWidget(mPwdValue, 0, 1);
    grid->addWidget(mPwdButton, 0, 2);
    grid->addWidget(mPhoneCaption, 1, 0);
    grid->addWidget(mPhoneValue, 1, 1);
    grid->addWidget(mPhoneButton, 1, 2);
    grid->addWidget(mDescriptionCaption, 2, 0);
    grid->addWidget(mDescriptionValue, 2, 1);
    grid->addWidget(mDescriptionButton, 2, 2);
    // Only the value column stretches, so captions and Change buttons keep their natural widths at
    // the edges.
    grid->setColumnStretch(1, 1);
    outer->addLayout(heading);
    outer->addSpacing(25);
    outer->addLayout(grid);
    // Pushes the rows to the top of the panel.
    outer->addStretch(1);

    // Each sub-dialog is its own top-level window, made without a parent and hidden until its
    // Change button is clicked. That is why the destructor frees them.
    mPhoneDialog = new (std::nothrow) PhoneNumUpdateDialog();
    if (mPhoneDialog == nullptr) {
        MV_LOGE("new PhoneNumUpdateDialog failed.");
        return -1;
    }
    mPhoneDialog->setFollowedWidget(this);
    if (mPhoneDialog->setupUI() != 0) {
        return -1;
    }
    mPhoneDialog->hide();
    connect(mPhoneButton, &QPushButton::clicked, mPhoneDialog, &PhoneNumUpdateDialog::showWidget);
    connect(mPhoneDialog, &PhoneNumUpdateDialog::phoneNumUpdateSignal, this,
            &AccountInfo::phoneNumUpdateSlot);

    mDescriptionDialog = new (std::nothrow) PersonalDescriptionUpdateDialog();
    if (mDescriptionDialog == nullptr) {
        MV_LOGE("new PersonalDescriptionUpdateDialog failed.");
        return -1;
    }
    mDescriptionDialog->setFollowedWidget(this);
    if (mDescriptionDialog->setupUI() != 0) {
        return -1;
    }
    mDescriptionDialog->hide();
    connect(mDescriptionButton, &QPushButton::clicked, mDescriptionDialog,
            &PersonalDescriptionUpdateDialog::showWidget);
    connect(mDescriptionDialog, &PersonalDescriptionUpdateDialog::personNoteUpdateSignal, this,
            &AccountInfo::personNoteUpdateSlot);

    // setOldValid(true) must come before setupUI. WeakPasswdDialog reads mOldValid when laying
    // out, to show the current-password row, and setNoteInfo uses it to add 335 rather than 275 to
    // the height.
    mPwdDialog = new (std::nothrow) WeakPasswdDialog();
    if (mPwdDialog == nullptr) {
        MV_LOGE("new WeakPasswdDialog failed.");
        return -1;
    }
    mPwdDialog->setFollowedWidget(this);
    mPwdDialog->setOldValid(true);
    if (mPwdDialog->setupUI() != 0) {
        return -1;
    }
    // setNoteInfo takes a non-const reference, hence the named empty string. It measures the empty
    // policy note and resizes the dialog to match.
    QString empty;
    mPwdDialog->setNoteInfo(empty);
    // Replaces the weak-password warning that InitDialog puts in the header note.
    mPwdDialog->setNotifyLableText(
        tr("After you change the password, please remember the new one."));
    mPwdDialog->hide();
    connect(mPwdButton, &QPushButton::clicked, mPwdDialog, &PasswdChangeForm::showWidget);
    connect(mPwdDialog, &PasswdChangeForm::changePsw, this, &AccountInfo::pwdUpdateSlot);
    // Cancel and the close icon emit backupPreWin, which only hides the dialog, so nothing reaches
    // the panel.
    connect(mPwdDialog, &PasswdChangeForm::backupPreWin, mPwdDialog, &PasswdChangeForm::hideWidget);
    setStyleSheet(kPanelStyle);
    return 0;
}

// mUserName stays null until setupUI has made it, so a call before then is ignored. Each Change
// button shows only when its flag allows that change.
void AccountInfo::setAccountInfo(const AccountInfoData& info) {
    if (mUserName == nullptr) {
        return;
    }
    mUserName->setText(info.userName);
    mPhoneValue->setText(info.phoneNumber);
    mDescriptionValue->setText(info.description);
    mPwdButton->setVisible(info.pwdChangeable);
    mDescriptionButton->setVisible(info.descriptionChangeable);
    mPhoneButton->setVisible(info.phoneChangeable);
}

// Called by the page on show and hide, so no dialog stays open or reappears with the page.
void AccountInfo::hideSubDialogs() {
    for (QWidget* dialog :
         std::initializer_list<QWidget*>{mPhoneDialog, mDescriptionDialog, mPwdDialog}) {
        if (dialog != nullptr) {
            dialog->hide();
        }
    }
}

void AccountInfo::phoneNumUpdateSlot(QString pwd, QString newNum) {
    emit phoneNumUpdateSignal(pwd, newNum);
}

void AccountInfo::personNoteUpdateSlot(QString newNote) {
    emit personNoteUpdateSignal(newNote);
}

// The inputs are unlocked before the request goes up, whatever the answer turns out to be.
void AccountInfo::pwdUpdateSlot(QString newPwd, QString oldPwd, bool OldValid) {
    // A refused change must be retried without opening the dialog again.
    if (mPwdDialog != nullptr) {
        mPwdDialog->enableChangeInputs();
    }
    emit changePsw(newPwd, oldPwd, OldValid);
}

// --- UserSettingDialog -----------------------------------------------------------------------

UserSettingDialog::UserSettingDialog(QWidget* parent) : TupalWidget(parent) {}

// Returns -1 on any creation failure. Parts already made are released with deleteLater, and
// mAccountInfo is left null so the other methods skip it.
int UserSettingDialog::setupUI() {
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle(tr("Morvane tUpal VDI"));
    setObjectName("usersettingdialog");
    setFixedSize(kWidth, kHeight);
    moveToCenter(kWidth, kHeight);
    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    if (mTittleBar == nullptr) {
        MV_LOGE("new MorvaneSimpleTittleBar failed.");
        return -1;
    }
    mContent = new (std::nothrow) QFrame(this);
    if (mContent == nullptr) {
        MV_LOGE("new QFrame failed.");
        mTittleBar->deleteLater();
        return -1;
    }
    auto* layout = new (std::nothrow) QHBoxLayout(mContent);
    if (layout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        mContent->deleteLater();
        mTittleBar->deleteLater();
        return -1;
    }
    mSettingList = new (std::nothrow) QListWidget(mContent);
    if (mSettingList == nullptr) {
        MV_LOGE("new QWidgetList failed.");
        mContent->deleteLater();
        mTittleBar->deleteLater();
        return -1;
    }
    // The list holds one selected item. Nothing here connects to the list's signals, so the panel
    // is always the one shown.
    auto* item = new (std::nothrow) QListWidgetItem(tr("Account Info"), mSettingList);
    if (item == nullptr) {
        MV_LOGE("new QListWidgetItem failed.");
        mContent->deleteLater();
        mTittleBar->deleteLater();
        return -1;
    }
    mAccountInfo = new (std::nothrow) AccountInfo(mContent);
    // A panel whose setupUI failed is already a child of mContent, so it goes with mContent's
    // deleteLater. The pointer is cleared rather than deleted.
    if (mAccountInfo == nullptr || mAccountInfo->setupUI() != 0) {
        MV_LOGE("new AccountInfo failed.");
        mContent->deleteLater();
        mTittleBar->deleteLater();
        mAccountInfo = nullptr;
        return -1;
    }
    mTittleBar->setGeometry(1, 1, kWidth - 2, 46);
    mTittleBar->setTittle(tr("Personal Settings"));
    mContent->setObjectName("maincontentcontainer");
    mContent->setGeometry(1, 47, kWidth - 2, kHeight - 48);
    layout->setContentsMargins(0, 0, 0, 0);
    mSettingList->setObjectName("settinglist");
    // The list takes a fixed 160 pixels of the 546 width, and the panel's stretch 1 gives it the
    // rest, minus the layout spacing.
    mSettingList->setFixedWidth(160);
    // Pixel size 14 matches the font size kPanelStyle gives the panel's labels.
    QFont font = item->font();
    font.setPixelSize(14);
    item->setFont(font);
    mSettingList->setCurrentItem(item);
    layout->addWidget(mSettingList);
    layout->addWidget(mAccountInfo, 1);
    setStyleSheet(
        "UserSettingDialog#usersettingdialog{border:1px solid gray;background-color:#FFFFFF;}"
        "QListWidget#settinglist{border:none;background-color:#F7F8FA;}"
        "QListWidget#settinglist::item{height:40px;padding-left:16px;}"
        "QListWidget#settinglist::item:selected{background-color:#CDE1FD;color:#3D3D3D;"
        "border-left:4px solid #3662EC;}");
    // Closing from the title bar only hides the page; no signal goes out.
    if (!connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
                 &UserSettingDialog::onTittlebarCloseButtonClicked)) {
        MV_LOGW("connect failed");
    }
    connect(mAccountInfo, &AccountInfo::phoneNumUpdateSignal, this,
            &UserSettingDialog::phoneNumUpdateSlot);
    connect(mAccountInfo, &AccountInfo::personNoteUpdateSignal, this,
            &UserSettingDialog::personNoteUpdateSlot);
    connect(mAccountInfo, &AccountInfo::changePsw, this, &UserSettingDialog::pwdUpdateSlot);
    return 0;
}

// Always returns 0, even when the panel was never made.
int UserSettingDialog::setAccountInfo(const AccountInfoData& info) {
    if (mAccountInfo != nullptr) {
        mAccountInfo->setAccountInfo(info);
    }
    return 0;
}

// Stale sub-dialogs are hidden before the page appears.
void UserSettingDialog::showWidget() {
    if (mAccountInfo != nullptr) {
        mAccountInfo->hideSubDialogs();
        mAccountInfo->show();
    }
    TupalWidget::showWidget();
}

void UserSettingDialog::hideWidget() {
    if (mAccountInfo != nullptr) {
        mAccountInfo->hideSubDialogs();
        mAccountInfo->hide();
    }
    TupalWidget::hideWidget();
}

// Event codes: 0 closes the password dialog, 1 the mobile number dialog, 2 the description dialog.
// Any other value is logged and ignored.
void UserSettingDialog::handleSettingUpdate(int event) {
    if (mAccountInfo == nullptr) {
        return;
    }
    switch (event) {
        case 0:
            mAccountInfo->pwdDialog()->hide();
            return;
        case 1:
            mAccountInfo->phoneDialog()->hide();
            return;
        case 2:
            mAccountInfo->descriptionDialog()->hide();
            return;
        default:
            MV_LOGW("unknown event:%d", event);
            return;
    }
}

void UserSettingDialog::onTittlebarCloseButtonClicked() {
    hideWidget();
}

// Passes the panel's request on unchanged. The same holds for the two relays below.
void UserSettingDialog::phoneNumUpdateSlot(QString pwd, QString newNum) {
    emit phoneNumUpdateSignal(pwd, newNum);
}

void UserSettingDialog::personNoteUpdateSlot(QString newNote) {
    emit personNoteUpdateSignal(newNote);
}

void UserSettingDialog::pwdUpdateSlot(QString newPwd, QString oldPwd, bool oldValid) {
    emit pwdUpdateSignal(newPwd, oldPwd, oldValid);
}
