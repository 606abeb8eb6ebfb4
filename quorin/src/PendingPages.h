// Stand-ins for the pages whose own layouts follow: each is a window with
// its title and a Cancel button that sends the controller back a page.
#pragma once

#include <QString>

#include "TupalWidget.h"

class QLabel;
class QPushButton;

// The settings or password-retrieval page: its own layout and input wait
// for the pages' issue.
class PendingPage : public TupalWidget {
    Q_OBJECT
public:
    // cancelLogout: what Cancel hands back (true on the sign-in pages).
    PendingPage(int kind, const QString& title, bool cancelLogout, QWidget* parent = nullptr);
    int setupUI();
    int pageType() override { return mKind; }
    QPushButton* cancelButton() const { return mCancelButton; }
    QLabel* noteLabel() const { return mNoteLabel; }
    void setNote(const QString& text);

signals:
    void cancelButtonClicked(bool logoutSession);

private:
    int mKind;
    QString mTitle;
    bool mCancelLogout;
    QLabel* mTitleLabel = nullptr;
    QLabel* mNoteLabel = nullptr;
    QPushButton* mCancelButton = nullptr;
};
