// Saves a picture of each of quorin's windows into the folder named on the
// command line, so that a person can look at what users see. Runs under a
// real X server (scripts/screens.sh starts Xvfb and a window manager).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTranslator>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "ConfigData.h"
#include "HardIDAuthDialog.h"
#include "Language.h"
#include "LoginDialog.h"
#include "PreLoginDialog.h"
#include "ResourcePage.h"
#include "RetrievePasswdDialog.h"
#include "SMSAuthDialog.h"
#include "StartUp.h"
#include "TotpDialogs.h"
#include "TupalWidget.h"
#include "UserAgreementDialog.h"
#include "UserSettingDialog.h"
#include "UserSettingUpdateSubDialog.h"
#include "WeakPasswdDialog.h"

namespace {

bool Save(QWidget& window, const QString& folder, const char* name) {
    window.show();
    window.raise();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    const QString path = folder + "/" + name + ".png";
    const bool ok = window.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    window.hide();
    return ok;
}

// The portal, the second-factor pages and the password change.
bool SavePortalAndSignInPages(const QString& folder) {
    bool ok = true;
    ResourcePage portal;
    portal.setupUI();
    RcInfo desk{11, 0, "Demo desktop", "", 1};
    RcInfo lab{12, 0, "Engineering workstation with a long name", "", 1};
    portal.setResourceInfoData({{1, "Office", {desk, lab}}, {2, "Laboratory", {}}});
    portal.setLoginUserInfo("demo.user");
    portal.showWidget();
    ok = Save(portal, folder, "quorin-portal") && ok;

    SMSAuthDialog sms;
    sms.setupUI();
    sms.setWorkMode(0);
    sms.setStateNote(QCoreApplication::translate("ClientController",
                                                 "The SMS verification code is still valid."));
    sms.setPhoneNumber("138****8000");
    sms.setSmsInterval(60);
    sms.showWidget();
    ok = Save(sms, folder, "quorin-sms") && ok;
    sms.setWorkMode(1);
    sms.showWidget();
    ok = Save(sms, folder, "quorin-sms-bind-phone") && ok;

    TOKENAuthDialog token;
    token.setupUI();
    token.showWidget();
    ok = Save(token, folder, "quorin-dynamic-token") && ok;

    HardIDAuthDialog hardId;
    hardId.setupUI();
    hardId.showWidget();
    ok = Save(hardId, folder, "quorin-hardware-id") && ok;

    UserAgreementDialog agreement;
    agreement.setupUI();
    agreement.showWidget();
    ok = Save(agreement, folder, "quorin-terms-of-use") && ok;

    TotpAuthDialog totpAuth;
    totpAuth.setupUI();
    totpAuth.showWidget();
    ok = Save(totpAuth, folder, "quorin-totp") && ok;

    TotpBindDialog totpBind;
    totpBind.setupUI();
    totpBind.setBindInfo("Morvane VDC", "demo.user");
    totpBind.refresh();
    totpBind.showWidget();
    ok = Save(totpBind, folder, "quorin-totp-bind") && ok;
    QMetaObject::invokeMethod(&totpBind, "dealWithUserClickLink", Q_ARG(QString, "manual"));
    ok = Save(totpBind, folder, "quorin-totp-bind-manual") && ok;

    WeakPasswdDialog weak;
    weak.setupUI();
    // The policy items of a refused login, as the reply parser builds them.
    std::string note;
    ConfigData::getInstance()->GetPwdPolicyNote("456", note, false);
    QString shown = QString::fromStdString(note);
    weak.setNoteInfo(shown);
    weak.showWidget();
    ok = Save(weak, folder, "quorin-change-password") && ok;
    return ok;
}

// The forgotten-password wizard in each of its three steps, as the worker's
// results leave it (no worker: the page alone).
bool SaveRetrieval(const QString& folder) {
    RetrievePasswdDialog wizard;
    if (wizard.setupUI() != 0) {
        return false;
    }
    wizard.showWidget();
    wizard.retrieveBegunSlot(-1);
    wizard.userFrame()->userNameInput()->setText("alice");
    bool ok = Save(wizard, folder, "quorin-retrieve-password-user");
    wizard.show();
    wizard.randCodeVerifiedSlot(0, "139****0000");
    wizard.smsCodeUpdatedSlot(0, 60);
    wizard.smsFrame()->onRetrieveTimerTimeout();
    ok = Save(wizard, folder, "quorin-retrieve-password-sms") && ok;
    wizard.show();
    wizard.smsCodeVerifiedSlot(0, 456, 8);
    wizard.pwdResetSlot(13);
    ok = Save(wizard, folder, "quorin-retrieve-password-new") && ok;
    return ok;
}

// The settings page with an account, and its two small dialogs.
bool SaveSettings(const QString& folder) {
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
    bool ok = Save(settings, folder, "quorin-user-settings");
    PhoneNumUpdateDialog* phone = settings.accountInfo()->phoneDialog();
    phone->showWidget();
    ok = Save(*phone, folder, "quorin-user-settings-mobile") && ok;
    PersonalDescriptionUpdateDialog* note = settings.accountInfo()->descriptionDialog();
    note->showWidget();
    note->noteInput()->setPlainText(QString(100, 'x'));
    note->confirmButton()->click();
    ok = Save(*note, folder, "quorin-user-settings-description") && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The language of the root's lang_config.ini, as at start-up: English
    // unless it says "zh_CN" (scripts/screens.sh --lang).
    QTranslator translator;
    quorin::InitLanguage(translator);
    QApplication::installTranslator(&translator);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorin_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = true;

    // The texts the controller and the worker show.
    MorvaneMessageDialog notice(
        1, QCoreApplication::translate("ClientController", "Message"),
        QObject::tr("Login error. Please check the network connection and server address."));
    ok = Save(notice, folder, "quorin-message-box") && ok;

    MorvaneMessageDialog question(nullptr, true);
    question.setMessage(
        2, QCoreApplication::translate("ResourcePage", "Whether to log out immediately?"),
        QCoreApplication::translate("ResourcePage",
                                    "If any remote application or shared desktop "
                                    "is opened, please save the data before "
                                    "logging out to avoid data loss."));
    question.setConfirmButtonText("Log Out");
    ok = Save(question, folder, "quorin-message-box-with-cancel") && ok;

    TupalWidget titled;
    titled.resize(420, 120);
    MorvaneSimpleTittleBar bar(&titled);
    bar.setGeometry(1, 1, 418, 47);
    bar.setTittle("Morvane tUpal VDI");
    TittleButtonBar buttons(&titled);
    buttons.setupUI();
    buttons.setGeometry(0, 60, 420, 36);
    titled.setStyleSheet("TupalWidget{border:1px solid gray;background-color:#FFFFFF;}");
    ok = Save(titled, folder, "quorin-title-bars") && ok;

    PreLoginDialog preLogin;
    preLogin.setupUI();
    preLogin.setAddressList({"https://vdc.example.com:443", "https://10.0.0.5:8443"});
    preLogin.showWidget();
    ok = Save(preLogin, folder, "quorin-server-address") && ok;
    preLogin.addressBox()->setEditText("");
    preLogin.clickLink();
    ok = Save(preLogin, folder, "quorin-server-address-empty") && ok;

    LoginDialog login;
    login.setupUI();
    PreLoginConfig plain;
    plain.enablesavepwd = true;
    plain.enableautologin = true;
    plain.allowresetpwd = true;
    login.setPreLoginConfig(plain);
    login.setVdcLabel("https://vdc.example.com:443");
    login.setAdAuthsvr(0, false);
    login.setUserLoginInfo("", "alice", "", false, true, true);
    login.showWidget();
    ok = Save(login, folder, "quorin-login") && ok;

    PreLoginConfig every = plain;
    every.RndImg = true;
    every.daasEnabled = true;
    every.adAuthsvrs = {{3, "corp.example", true}, {5, "old.example", false}};
    login.setPreLoginConfig(every);
    login.setAdAuthsvr(3, true);
    login.showWidget();
    ok = Save(login, folder, "quorin-login-every-row") && ok;

    ok = SaveRetrieval(folder) && ok;
    ok = SaveSettings(folder) && ok;
    ok = SavePortalAndSignInPages(folder) && ok;
    return ok ? 0 : 1;
}
