// A tray whose single-instance lock cannot be taken says why in a box, as the
// suite's other programs do: the tray's lead line above the words they share,
// in the interface language, until the person closes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <string>

#include "InterfaceLanguage.h"
#include "QtFixture.h"
#include "RefusedStart.h"
#include "TestSupport.h"
#include "Torvin/FileLock.h"
#include "Torvin/Paths.h"

namespace {

class RefusedStartTest : public qttest::QtFixture,
                         public ::testing::WithParamInterface<const char*> {
protected:
    // What the box showed; its text stays empty when no box showed.
    struct Shown {
        int code = 0;
        std::string text;
        std::string title;
        std::string button;
        Qt::TextFormat format = Qt::AutoText;
    };

    void SetUp() override {
        qttest::App();
        root().MakeDir("/run/morvane/hastor");
        qttest::UseLanguage(GetParam());
        fennig::SetLanguage(translator_);
        ASSERT_EQ(mkdir(torvin::paths::UserRunDir(geteuid()).c_str(), 0700), 0);
    }
    void TearDown() override { QCoreApplication::removeTranslator(&translator_); }
    bool Chinese() const { return std::string(GetParam()) == "zh_CN"; }

    // Refuses the start for lock; the box is read and closed by its button
    // once the event loop runs.
    Shown Refuse(const torvin::FileLock& lock) {
        Shown shown;
        QTimer::singleShot(0, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(window);
                if (box != nullptr && box->isVisible() &&
                    box->text().contains(QString::fromStdString(lockPath_))) {
                    shown.text = box->text().toStdString();
                    shown.title = box->windowTitle().toStdString();
                    shown.button = box->buttons().front()->text().toStdString();
                    shown.format = box->textFormat();
                    box->buttons().front()->click();
                    return;
                }
            }
            QCoreApplication::quit();
        });
        shown.code = fennig::RefuseStart(lockPath_, lock);
        return shown;
    }

    const std::string lockPath_ = torvin::paths::UserRun("fennig_running.lock");
    QTranslator translator_;
};

TEST_P(RefusedStartTest, ALockThatCannotBeTakenIsToldInABoxUntilItIsClosed) {
    const struct {
        const char* name;
        bool needsRoot;
        // Puts what stands in the lock file's place.
        std::function<bool(const std::string& path)> plant;
        const char* english;  // below the lead line, around the path
        const char* chinese;
    } cases[] = {
        // No lock file whoever the user is: told as a file that cannot be opened.
        {"a FIFO", false, [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; },
         "The lock file %1 cannot be opened.", "无法打开锁文件 %1。"},
        {"another user's file", true,
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             return fd >= 0 && close(fd) == 0 &&
                    chown(path.c_str(), testsupport::kOtherUser, testsupport::kOtherUser) == 0;
         },
         "%1 is in use by another user, nobody (user ID 65534).",
         "%1 正被另一位用户 nobody（用户 ID 65534）使用。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        unlink(lockPath_.c_str());
        ASSERT_TRUE(c.plant(lockPath_));
        torvin::FileLock lock(lockPath_, false);
        ASSERT_FALSE(lock.IsLocked());
        ASSERT_FALSE(lock.failure().empty());

        const Shown shown = Refuse(lock);
        EXPECT_EQ(shown.code, 1);
        const QString why = QString::fromUtf8(Chinese() ? c.chinese : c.english)
                                .arg(QString::fromStdString(lockPath_));
        EXPECT_EQ(shown.text,
                  (Chinese() ? "托盘程序现在无法启动：\n" : "The tray agent cannot start now:\n") +
                      why.toStdString());
        EXPECT_EQ(shown.title, Chinese() ? "提示" : "Message");
        EXPECT_EQ(shown.button, Chinese() ? "确定" : "OK");
        // The path comes from the system: never markup.
        EXPECT_EQ(shown.format, Qt::PlainText);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, RefusedStartTest, ::testing::Values("en_US", "zh_CN"));

}  // namespace
