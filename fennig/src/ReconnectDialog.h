// The reconnect dialog of a remote-application session whose network broke:
// it names the lomacy process it belongs to, and either of its buttons ends
// that process.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QPushButton>

namespace fennig {

class TupalTrayDialog;
typedef QMap<int, QPointer<TupalTrayDialog>> ReconnectDialogMap;

class TupalTrayDialog : public QDialog {
    Q_OBJECT

public:
    // Shown at once; freed when it closes.
    TupalTrayDialog(int pid, ReconnectDialogMap* owner);

    int pid() const { return mPid; }
    QPushButton* closeButton() const { return mClose; }
    QPushButton* cancelButton() const { return mCancel; }
    QLabel* textLabel() const { return mText; }

public slots:
    void QuitLomacy();

private:
    void BindQuitFunc(QPushButton* button);

    int mPid;
    ReconnectDialogMap* mOwner;
    QPushButton* mClose = nullptr;
    QPushButton* mCancel = nullptr;
    QLabel* mIcon = nullptr;
    QLabel* mText = nullptr;
};

}  // namespace fennig
