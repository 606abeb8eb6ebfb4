// The Chinese interface: under "zh_CN" the bar's translation reaches its menu
// entries (built from a table), its dialogs' titles, the pop dialog's own
// buttons and the device table's headers and places; every other language
// setting keeps them English.
#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QTextDocumentFragment>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "BarFixture.h"
#include "BarLanguage.h"
#include "ForeignServer.h"
#include "TupalButton.h"
#include "TupalPopDialog.h"
#include "TupalTable.h"

namespace {

class KimbalLanguage : public BarFixture, public ::testing::WithParamInterface<const char*> {
protected:
    ~KimbalLanguage() override {
        bar_.reset();
        if (translator_) {
            QCoreApplication::removeTranslator(translator_.get());
        }
    }
    void Load() {
        qttest::UseLanguage(GetParam());
        translator_ = std::make_unique<QTranslator>();
        EXPECT_EQ(kimbal::LoadInterfaceLanguage(*translator_), std::string(GetParam()) == "zh_CN");
    }
    std::vector<std::string> Texts() {
        Load();
        kimbal::Tupalbar& bar = Make();
        std::vector<std::string> texts;
        bar.menuButtonClickSlot();
        EXPECT_NE(bar.menuList(), nullptr);
        if (bar.menuList() != nullptr) {
            for (const char* name : {"Power Off", "Switch Dual Screen"}) {
                auto* entry = bar.menuList()->findChild<kimbal::TupalBarButton*>(name);
                texts.push_back(entry != nullptr ? entry->text().toStdString() : "(none)");
            }
            // The menu is as wide as its longest entry needs, in each language.
            for (auto* entry : bar.menuList()->findChildren<kimbal::TupalBarButton*>()) {
                EXPECT_GE(entry->width(), entry->fontMetrics().horizontalAdvance(entry->text()))
                    << entry->text().toStdString();
                EXPECT_EQ(entry->width(), bar.menuList()->width());
            }
            bar.menuList()->close();
        }
        bar.receivStdinData(
            "{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":\"0781\",\"pid\":\"5567\","
            "\"bus_port\":\"1-1\",\"state\":0}");
        bar.showUsbManagerUISlot(4);
        kimbal::TupalPopDialog* dialog = bar.popDialog();
        EXPECT_NE(dialog, nullptr);
        EXPECT_NE(bar.usbTable(), nullptr);
        if (dialog != nullptr && bar.usbTable() != nullptr) {
            texts.push_back(dialog->titleLabel()->text().toStdString());
            texts.push_back(dialog->okButton()->text().toStdString());
            auto* model = qobject_cast<QStandardItemModel*>(bar.usbTable()->model());
            texts.push_back(model->headerData(3, Qt::Horizontal).toString().toStdString());
            texts.push_back(model->item(0, 7)->text().toStdString());
        }
        return texts;
    }
    std::unique_ptr<QTranslator> translator_;
};

TEST_P(KimbalLanguage, ChineseOnlyUnderZhCn) {
    const std::vector<std::string> chinese = {"    关机", "    切换双屏", "USB设备",
                                              "确定",     "设备名称",     "虚拟桌面-"};
    const std::vector<std::string> english = {"    Power Off", "    Switch Dual Screen",
                                              "USB Devices",   "OK",
                                              "Device Name",   "Virtual Desktop-"};
    EXPECT_EQ(Texts(), std::string(GetParam()) == "zh_CN" ? chinese : english);
}

// The IP-conflict notice: its text wraps over several lines in either
// language, and the face grows so that the text stays clear of its button
// and inside the face.
TEST_P(KimbalLanguage, TheIpConflictNoticeKeepsItsTextClearOfItsButton) {
    Load();
    kimbal::Tupalbar& bar = Make();
    bar.initPopDialog(kimbal::kPopIpConflict);
    kimbal::TupalPopDialog* dialog = bar.popDialog();
    ASSERT_NE(dialog, nullptr);
    QLabel* message = dialog->messageLabel();
    ASSERT_NE(message, nullptr);
    QPushButton* button = dialog->cancelButton();  // it reads OK
    EXPECT_FALSE(button->isHidden());
    EXPECT_EQ(button->text().toStdString(), std::string(GetParam()) == "zh_CN" ? "确定" : "OK");
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_FALSE(message->geometry().intersects(button->geometry()))
        << "text " << message->geometry().top() << ".." << message->geometry().bottom()
        << ", button at " << button->y();
    const QRect face(dialog->faceOrigin(), dialog->faceSize());
    for (QWidget* part : std::vector<QWidget*>{message, button, dialog->titleLabel(),
                                               dialog->iconLabel(), dialog->closeButton()}) {
        EXPECT_TRUE(face.contains(part->geometry())) << part->metaObject()->className();
    }
    // The title band keeps the title and the close button.
    EXPECT_EQ(dialog->titleLabel()->pos(), dialog->faceOrigin() + QPoint(15, 10));
    EXPECT_EQ(dialog->closeButton()->pos(), dialog->faceOrigin() + QPoint(434, 0));
    // One sentence with the address in it, spaced in English.
    const bool chinese = std::string(GetParam()) == "zh_CN";
    EXPECT_TRUE(QRegularExpression(chinese ? "（[0-9.]+），请联系网络管理员"
                                           : "\\([0-9.]+\\) Please contact the network")
                    .match(message->text())
                    .hasMatch())
        << message->text().toStdString();
}

// The restore question: one sentence in the interface language, the time in
// it and the word to type set off by blanks in English.
TEST_P(KimbalLanguage, TheRestoreQuestionIsOneSentence) {
    Load();
    kimbal::Tupalbar& bar = Make();
    bar.recvSnatshotList(
        R"({"res":1,"data":{"success":true,"data":[)"
        R"({"name":"Weekly backup","description":"","snapid":"s2","type":1,"snaptime":1615799100,"costtime":1}]}})");
    bar.initPopDialog(kimbal::kPopSnapshotList);
    ASSERT_NE(bar.popDialog(), nullptr);
    QAbstractItemModel* rows = bar.popDialog()->snatshotTable()->model();
    rows->setData(rows->index(0, 1), Qt::Checked, Qt::CheckStateRole);
    bar.snatshopDialogNextButtonSlot();
    ASSERT_NE(bar.popDialog(), nullptr);
    ASSERT_EQ(bar.popDialog()->getDialogType(), kimbal::kPopSnapshotConfirm);
    const QString text =
        QTextDocumentFragment::fromHtml(bar.popDialog()->messageLabel()->text()).toPlainText();
    const QString when = QDateTime::fromSecsSinceEpoch(1615799100).toString("yyyy-MM-dd hh:mm:ss");
    EXPECT_TRUE(text.contains(when)) << text.toStdString();
    EXPECT_TRUE(text.contains(std::string(GetParam()) == "zh_CN" ? "输入“OK”确认操作"
                                                                 : "Enter \"OK\" to confirm"))
        << text.toStdString();
}

// Another user's bar serves kimbal.sock: the bar builds nothing else and
// shows a box naming that user, its fixed words in the interface's language
// and only the path and the user as they are; its OK ends the bar.
TEST_P(KimbalLanguage, HostileAnotherUsersBarAtKimbalSockIsNamedInABoxThatEndsTheBar) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    ASSERT_EQ(chmod(root().path().c_str(), 0755), 0);
    const std::string path = torvin::paths::Shared(morvane::shared::kKimbalSocket);
    testsupport::ForeignServer foreign(path);
    ASSERT_TRUE(foreign.ok());
    Load();
    kimbal::Tupalbar& bar = Make();
    EXPECT_TRUE(bar.startRefused());
    kimbal::TupalPopDialog* dialog = bar.popDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->getDialogType(), kimbal::kPopIpConflictFace);
    EXPECT_EQ(bar.popDialogKind(), kimbal::kPopNameHeld);
    ASSERT_NE(dialog->messageLabel(), nullptr);
    const bool chinese = std::string(GetParam()) == "zh_CN";
    EXPECT_EQ(
        dialog->messageLabel()->text().toStdString(),
        chinese ? "会话栏现在无法启动：\n" + path + " 正被另一位用户 nobody（用户 ID 65534）使用。"
                : "The session bar cannot start now:\n" + path +
                      " is in use by another user, nobody (user ID 65534).");
    QPushButton* ok = dialog->cancelButton();
    EXPECT_FALSE(ok->isHidden());
    EXPECT_EQ(ok->text().toStdString(), chinese ? "确定" : "OK");
    EXPECT_FALSE(bar.quitting());
    ok->click();
    EXPECT_TRUE(bar.quitting());
    EXPECT_EQ(bar.popDialog(), nullptr);
}

// The box of a refused start says who holds kimbal.sock in the words of the
// session's other programs: by name when the uid has one, else by the uid
// alone, a whole sentence in either language.
TEST_P(KimbalLanguage, ARefusedStartTellsTheHolderByNameOrByUserIdAlone) {
    Load();
    kimbal::Tupalbar& bar = Make();
    const bool chinese = std::string(GetParam()) == "zh_CN";
    const std::string path = "/run/morvane/hastor/kimbal.sock";
    const struct {
        const char* userName;
        const char* english;
        const char* chinese;
    } cases[] = {
        {"jdoe", " is in use by another user, jdoe (user ID 1001).",
         " 正被另一位用户 jdoe（用户 ID 1001）使用。"},
        {"", " is in use by another user (user ID 1001).", " 正被另一位用户（用户 ID 1001）使用。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userName);
        torvin::HeldName held;
        held.path = path;
        held.uid = 1001;
        held.userName = c.userName;
        held.text = "not shown";
        bar.refuseStart(held);
        ASSERT_NE(bar.popDialog(), nullptr);
        ASSERT_NE(bar.popDialog()->messageLabel(), nullptr);
        EXPECT_EQ(bar.popDialog()->messageLabel()->text().toStdString(),
                  chinese ? "会话栏现在无法启动：\n" + path + c.chinese
                          : "The session bar cannot start now:\n" + path + c.english);
        bar.closePopDialog();
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, KimbalLanguage,
                         ::testing::Values("zh_CN", "en_US", "zh_cn", ""));

}  // namespace
