/*
 * Builds each of quorin's windows with fixed sample data, shows it, and hands it to a Look
 * callback under a fixed name, hiding it again afterwards. ShowEachWindow is the entry point:
 * message boxes, start refusals, title bars, server address and login, then the password-retrieval
 * wizard, the settings page, and the portal and sign-in pages through helpers. Every helper and
 * step combines its result into one flag, so a failed look never stops the windows after it.
 * WindowNames returns the names the windows are handed under, and SampleTexts the sample strings
 * put in them, including the paths HeldPath, LockPath and SampleUserFolder build.
 */
#include "QuorinWindows.h"

#include <sys/types.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>
#include <string>

#include "ConfigData.h"
#include "HardIDAuthDialog.h"
#include "LoginDialog.h"
#include "Morvane/SharedNames.h"
#include "PortalResources.h"
#include "PreLoginDialog.h"
#include "QtStart/StartRefusal.h"
#include "RefusedStartSample.h"
#include "ResourcePage.h"
#include "RetrievePasswdDialog.h"
#include "SMSAuthDialog.h"
#include "StartUp.h"
#include "Torvin/LocalSocket.h"
#include "TotpDialogs.h"
#include "TupalWidget.h"
#include "UserAgreementDialog.h"
#include "UserSettingDialog.h"
#include "UserSettingUpdateSubDialog.h"
#include "WeakPasswdDialog.h"

namespace quorin {
namespace screens {

namespace {

// Shows the window, lets its layouts run, hands it over and hides it again.
bool Shown(QWidget& window, const Look& look, const char* name) {
    // Raises the window and processes pending events so its layout and paint work is done before
    // the look sees it. An empty QRect goes along with the name.
    window.show();
    window.raise();
    QApplication::processEvents();
    const bool ok = look(window, QString::fromLatin1(name), QRect());
    // Hidden whether or not the look succeeded, so each later window is shown on its own.
    window.hide();
    return ok;
}

// A page that shows what it holds from its set-up alone.
template <typename Page>
bool ShownPage(const Look& look, const char* name) {
    // Default-constructed, set up and shown with no data: for pages whose look comes from setupUI
    // alone.
    Page page;
    page.setupUI();
    page.showWidget();
    return Shown(page, look, name);
}

// The portal, the second-factor pages and the password change.
bool ShowPortalAndSignInPages(const Look& look) {
    // Each line calls Shown before "&& ok", so a failed look never skips a later window; with the
    // operands reversed, short-circuiting would stop the rest.
    bool ok = true;
    ResourcePage portal;
    portal.setupUI();
    // The Office group holds two resources, one with a long name; the Laboratory group holds none.
    RcInfo desk{11, 0, "Demo desktop", "", 1};
    RcInfo lab{12, 0, "Engineering workstation with a long name", "", 1};
    portal.setResourceInfoData({{1, "Office", {desk, lab}}, {2, "Laboratory", {}}});
    portal.setLoginUserInfo("demo.user");
    portal.showWidget();
    ok = Shown(portal, look, "quorin-portal") && ok;

    SMSAuthDialog sms;
    sms.setupUI();
    sms.setWorkMode(0);
    // Translated in the ClientController context, so it matches the text
    // handleSmsPreRequstFinishedSignal sets on the same page.
    sms.setStateNote(QCoreApplication::translate("ClientController",
                                                 "The SMS verification code is still valid."));
    sms.setPhoneNumber("138****8000");
    sms.setSmsInterval(60);
    sms.showWidget();
    ok = Shown(sms, look, "quorin-sms") && ok;
    // A second into the countdown, and in the binding mode once the VDC took the number.
    QMetaObject::invokeMethod(&sms, "onRetrieveTimerTimeout");
    ok = Shown(sms, look, "quorin-sms-countdown") && ok;
    sms.setWorkMode(1);
    sms.showWidget();
    ok = Shown(sms, look, "quorin-sms-bind-phone") && ok;
    // A number is typed, then the reply is handed to the slot that ClientWorker's
    // PhoneBindResultSignal is connected to in ClientController.
    sms.phoneInput()->setText("13800138000");
    sms.onPhoneBindResponse(0, QString(), 60);
    QMetaObject::invokeMethod(&sms, "onRetrieveTimerTimeout");
    ok = Shown(sms, look, "quorin-sms-bind-phone-countdown") && ok;

    ok = ShownPage<TOKENAuthDialog>(look, "quorin-dynamic-token") && ok;
    ok = ShownPage<HardIDAuthDialog>(look, "quorin-hardware-id") && ok;
    ok = ShownPage<UserAgreementDialog>(look, "quorin-terms-of-use") && ok;
    ok = ShownPage<TotpAuthDialog>(look, "quorin-totp") && ok;

    TotpBindDialog totpBind;
    totpBind.setupUI();
    totpBind.setBindInfo("Morvane VDC", "demo.user");
    totpBind.refresh();
    totpBind.showWidget();
    ok = Shown(totpBind, look, "quorin-totp-bind") && ok;
    // The "manual" link switches the bind page to its other view, which is then looked at under
    // its own name.
    QMetaObject::invokeMethod(&totpBind, "dealWithUserClickLink", Q_ARG(QString, "manual"));
    ok = Shown(totpBind, look, "quorin-totp-bind-manual") && ok;

    WeakPasswdDialog weak;
    weak.setupUI();
    // The policy items of a refused login, as the reply parser builds them.
    std::string note;
    // The same call ClientController makes with the code found after "pwp_errorcode" in a refused
    // login's note, here with "456".
    ConfigData::getInstance()->GetPwdPolicyNote("456", note, false);
    QString shown = QString::fromStdString(note);
    weak.setNoteInfo(shown);
    weak.showWidget();
    ok = Shown(weak, look, "quorin-change-password") && ok;
    return ok;
}

// The forgotten-password wizard in each of its three steps, as the worker's
// results leave it (no worker: the page alone).
bool ShowRetrieval(const Look& look) {
    // A failed set-up returns false with no look taken.
    RetrievePasswdDialog wizard;
    if (wizard.setupUI() != 0) {
        return false;
    }
    wizard.showWidget();
    // The slots are called directly, in the order RetrievePwdWorker's signals drive them in
    // ClientController, to bring the wizard to each step.
    wizard.retrieveBegunSlot(-1);
    wizard.userFrame()->userNameInput()->setText("alice");
    bool ok = Shown(wizard, look, "quorin-retrieve-password-user");
    // Shown hid the wizard, so it is shown again before the next step.
    wizard.show();
    wizard.randCodeVerifiedSlot(0, "139****0000");
    wizard.smsCodeUpdatedSlot(0, 60);
    wizard.smsFrame()->onRetrieveTimerTimeout();
    ok = Shown(wizard, look, "quorin-retrieve-password-sms") && ok;
    wizard.show();
    wizard.smsCodeVerifiedSlot(0, 456, 8);
    wizard.pwdResetSlot(13);
    ok = Shown(wizard, look, "quorin-retrieve-password-new") && ok;
    return ok;
}

// The settings page with an account, and its two small dialogs.
bool ShowSettings(const Look& look) {
    // A set-up failure ends the helper with false. All three changeable flags are set, with sample
    // name, phone number and description.
    UserSettingDialog settings;
    if (settings.setupUI() != 0) {
        return false;
    }
    AccountInfoData info;
    info.pwdChangeable = info.descriptionChangeable = info.phoneChangeable = true;
    info.userName = "alice";
    info.phoneNumber = "139****0000";
    info.description = "Design team, second floor";
    settings.setAccountInfo(info);
    settings.showWidget();
    bool ok = Shown(settings, look, "quorin-user-settings");
    // The phone and description dialogs are reached through the settings page's account frame and
    // looked at in turn.
    PhoneNumUpdateDialog* phone = settings.accountInfo()->phoneDialog();
    phone->showWidget();
    ok = Shown(*phone, look, "quorin-user-settings-mobile") && ok;
    PersonalDescriptionUpdateDialog* note = settings.accountInfo()->descriptionDialog();
    note->showWidget();
    // 100 characters are typed and confirm is clicked before the look, so the picture shows the
    // dialog as it stands after that confirm.
    note->noteInput()->setPlainText(QString(100, 'x'));
    note->confirmButton()->click();
    ok = Shown(*note, look, "quorin-user-settings-description") && ok;
    return ok;
}

}  // namespace

namespace {

using walksample::kSampleHolder;
using walksample::SampleHeldBy;
using walksample::SampleUserFolder;

// The run folder's socket of this program, held by another user.
std::string HeldPath() {
    // Built from the shared socket name with With(0), turned into a run path under the install.
    return walksample::InstalledRunPath(morvane::shared::kQuorinSocket.With(0));
}

// The single-instance lock in the user's own folder.
std::string LockPath() {
    return walksample::SampleLockPath(SingleInstanceLockFile());
}

// A start that cannot go on, its box under the given name.
bool ShownRefusal(const Look& look, const char* name, const QString& why) {
    // The refusal box is owned by the unique_ptr and freed once its look is done.
    std::unique_ptr<MorvaneMessageDialog> refused = StartRefusalBox(why);
    return Shown(*refused, look, name);
}

}  // namespace

// The sample strings placed in the windows. The last four are built by the same helpers the
// refusal boxes use, so they match what those boxes show.
QStringList SampleTexts() {
    return {"https://vdc.example.com:443",
            "https://10.0.0.5:8443",
            "Demo desktop",
            "Engineering workstation with a long name",
            "Office",
            "Laboratory",
            "demo.user",
            "alice",
            "Morvane VDC",
            "Design team, second floor",
            QString::fromStdString(HeldPath()),
            QString::fromStdString(LockPath()),
            QString::fromStdString(SampleUserFolder()),
            kSampleHolder};
}

// One name per window looked at, 28 in all, matching the names passed to Shown and ShownRefusal
// below.
QStringList WindowNames() {
    return {"quorin-message-box",
            "quorin-message-box-with-cancel",
            "quorin-start-refused",
            "quorin-start-refused-lock-held",
            "quorin-start-refused-lock-unopened",
            "quorin-title-bars",
            "quorin-server-address",
            "quorin-server-address-empty",
            "quorin-login",
            "quorin-login-every-row",
            "quorin-retrieve-password-user",
            "quorin-retrieve-password-sms",
            "quorin-retrieve-password-new",
            "quorin-user-settings",
            "quorin-user-settings-mobile",
            "quorin-user-settings-description",
            "quorin-portal",
            "quorin-sms",
            "quorin-sms-countdown",
            "quorin-sms-bind-phone",
            "quorin-sms-bind-phone-countdown",
            "quorin-dynamic-token",
            "quorin-hardware-id",
            "quorin-terms-of-use",
            "quorin-totp",
            "quorin-totp-bind",
            "quorin-totp-bind-manual",
            "quorin-change-password"};
}

// Each step's look is combined into ok after the call, so one failure still lets every later
// window be shown.
bool ShowEachWindow(const Look& look) {
    bool ok = true;

    // The texts the controller and the worker show.
    MorvaneMessageDialog notice(
        1, QCoreApplication::translate("ClientController", "Message"),
        QObject::tr("Login error. Please check the network connection and server address."));
    ok = Shown(notice, look, "quorin-message-box") && ok;

    // Built with a null parent and true, then given its texts in the ResourcePage translation
    // context and a "Log Out" confirm label.
    MorvaneMessageDialog question(nullptr, true);
    question.setMessage(
        2, QCoreApplication::translate("ResourcePage", "Whether to log out immediately?"),
        QCoreApplication::translate("ResourcePage",
                                    "If any remote application or shared desktop "
                                    "is opened, please save the data before "
                                    "logging out to avoid data loss."));
    question.setConfirmButtonText("Log Out");
    ok = Shown(question, look, "quorin-message-box-with-cancel") && ok;

    // A start that another user's quorin holds up; one whose single-instance
    // lock cannot be taken, as another user's folder stands in the place of
    // the user's own, or as the lock file cannot be opened.
    ok = ShownRefusal(look, "quorin-start-refused",
                      qtstart::HeldNameText(SampleHeldBy(HeldPath()))) &&
         ok;
    // The lock refusal, with the holder found from the sample user folder; the next refusal uses
    // torvin::HeldName() instead.
    ok = ShownRefusal(look, "quorin-start-refused-lock-held",
                      qtstart::LockRefusalText(LockPath(), SampleHeldBy(SampleUserFolder()))) &&
         ok;
    ok = ShownRefusal(look, "quorin-start-refused-lock-unopened",
                      qtstart::LockRefusalText(LockPath(), torvin::HeldName())) &&
         ok;

    // A 420x120 window with a one-pixel gray border. The title bar at (1,1) is 418 wide, 420 less
    // the border's two pixels, and the button bar sits at y=60.
    TupalWidget titled;
    titled.resize(420, 120);
    MorvaneSimpleTittleBar bar(&titled);
    bar.setGeometry(1, 1, 418, 47);
    bar.setTittle("Morvane tUpal VDI");
    TittleButtonBar buttons(&titled);
    buttons.setupUI();
    buttons.setGeometry(0, 60, 420, 36);
    // The buttons' pictures come from the portal's style sheet, as the portal shows them.
    InitPortalPageResources();
    QFile portalStyle(":/Resources/qss/resourcepageuieffect.qss");
    // If the style sheet cannot be opened, the buttons get an empty style and the window is still
    // shown.
    const QString buttonStyle = portalStyle.open(QIODevice::ReadOnly)
                                    ? QString::fromUtf8(portalStyle.readAll())
                                    : QString();
    buttons.setStyleSheet(buttonStyle);
    titled.setStyleSheet("TupalWidget{border:1px solid gray;background-color:#FFFFFF;}");
    ok = Shown(titled, look, "quorin-title-bars") && ok;

    PreLoginDialog preLogin;
    preLogin.setupUI();
    preLogin.setAddressList({"https://vdc.example.com:443", "https://10.0.0.5:8443"});
    preLogin.showWidget();
    ok = Shown(preLogin, look, "quorin-server-address") && ok;
    // Clearing the address and clicking the link shows the page in its empty-address state.
    preLogin.addressBox()->setEditText("");
    preLogin.clickLink();
    ok = Shown(preLogin, look, "quorin-server-address-empty") && ok;

    LoginDialog login;
    login.setupUI();
    // Saving the password, automatic login and password reset are all turned on. "alice" is filled
    // in with the saved-password and auto-login flags set.
    PreLoginConfig plain;
    plain.enablesavepwd = true;
    plain.enableautologin = true;
    plain.allowresetpwd = true;
    login.setPreLoginConfig(plain);
    login.setVdcLabel("https://vdc.example.com:443");
    login.setAdAuthsvr(0, false);
    login.setUserLoginInfo("", "alice", "", false, true, true);
    login.showWidget();
    ok = Shown(login, look, "quorin-login") && ok;

    // A copy of the plain settings plus the random image, daasEnabled and two AD servers, with id
    // 3 chosen. The same login page is reused and shown again, since Shown hid it.
    PreLoginConfig every = plain;
    every.RndImg = true;
    every.daasEnabled = true;
    every.adAuthsvrs = {{3, "corp.example", true}, {5, "old.example", false}};
    login.setPreLoginConfig(every);
    login.setAdAuthsvr(3, true);
    login.showWidget();
    ok = Shown(login, look, "quorin-login-every-row") && ok;

    // Each helper runs before "&& ok", so all three run even after an earlier failure.
    ok = ShowRetrieval(look) && ok;
    ok = ShowSettings(look) && ok;
    ok = ShowPortalAndSignInPages(look) && ok;
    return ok;
}

}  // namespace screens
}  // namespace quorin
