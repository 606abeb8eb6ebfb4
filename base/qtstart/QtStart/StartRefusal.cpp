/*
 * Builds the translated texts that say why a program cannot start, namely a name or lock held by
 * another user or a lock file that will not open, and a box that shows a program's lead line above
 * them. ShowStartRefusal ties the box's closing to the application's quit, so exec returns once
 * the box is dismissed.
 */
#include "QtStart/StartRefusal.h"

#include <QApplication>
#include <QMessageBox>

#include "Torvin/LocalSocket.h"

namespace qtstart {

QString HeldNameText(const torvin::HeldName& held) {
    const QString path = QString::fromStdString(held.path);
    const QString uid = QString::number(held.uid);
    // An empty user name drops the name from the sentence and keeps the numeric uid, so the text
    // always names the holder somehow.
    if (held.userName.empty()) {
        return QCoreApplication::translate("StartRefusal",
                                           "%1 is in use by another user (user ID %2).")
            .arg(path, uid);
    }
    return QCoreApplication::translate("StartRefusal",
                                       "%1 is in use by another user, %2 (user ID %3).")
        .arg(path, QString::fromStdString(held.userName), uid);
}

QString LockRefusalText(const std::string& path, const torvin::HeldName& holder) {
    // An empty holder path means no other user's file was found in the lock's place, so the
    // refusal given is that the lock file cannot be opened.
    if (!holder.path.empty()) {
        return HeldNameText(holder);
    }
    return QCoreApplication::translate("StartRefusal", "The lock file %1 cannot be opened.")
        .arg(QString::fromStdString(path));
}

QString StartRefusalText(const QString& lead, const QString& why) {
    return lead + "\n" + why;
}

std::unique_ptr<QMessageBox> StartRefusalBox(const QString& lead, const QString& why) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Critical);
    box->setWindowTitle(QCoreApplication::translate("StartRefusal", "Message"));
    // The path and the user's name come from the system: never markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(StartRefusalText(lead, why));
    box->addButton(QCoreApplication::translate("StartRefusal", "OK"), QMessageBox::AcceptRole);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    return box;
}

int ShowStartRefusal(const QString& lead, const QString& why) {
    std::unique_ptr<QMessageBox> box = StartRefusalBox(lead, why);
    // finished fires however the box is closed, by OK or by the window's close, and ends the loop
    // that exec runs; the box itself is destroyed when this function returns.
    QObject::connect(box.get(), &QMessageBox::finished, qApp, &QCoreApplication::quit);
    box->show();
    return QApplication::exec();
}

}  // namespace qtstart
