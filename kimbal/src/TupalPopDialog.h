// The bar's one dialog class: a transparent window over its whole screen with
// a face in the middle that holds the parts a dialog kind uses. The bar fills
// it, wires its buttons to its own slots and reads it back; the dialog itself
// only closes on its close button and clicks OK on Return.
// The tables are TupalTable.h's; kind 16's page is SelfServicePage.h's.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <array>
#include <string>

#include "SnapshotRestore.h"
#include "TupalButton.h"

class QButtonGroup;
class QMovie;

namespace kimbal {

class TupalTableView;
class SelfServicePage;

// The pop dialog kinds of the bar; kinds 0 and 5 are not used.
enum popDialogType {
    kPopIpConflictFace = 0,
    kPopReset = 1,
    kPopShutdown = 2,
    kPopReconnecting = 3,
    kPopRestarting = 4,
    kPopPassword = 6,
    kPopIpConflict = 7,
    kPopSnapshotList = 8,
    kPopSnapshotConfirm = 9,
    kPopRestoreNotice = 10,
    kPopRestoreWait = 11,
    kPopLoading = 12,
    kPopNetStatus = 13,
    kPopLinkDown = 14,
    kPopUsb = 15,
    kPopSelfService = 16,
    kPopNetSetting = 17,
    kPopSetDpi = 18,
    kPopVmLock = 19,
    kPopVdiToDesktop = 20,
    kPopVdiToApp = 21,
    kPopAppToDesktop = 22,
    kPopAppToApp = 23,
    kPopNameHeld = 24,  // another user's bar serves kimbal.sock: the bar ends
};

// A line edit whose presses never place the cursor: a left press goes on to
// the dialog, which gives it the focus; other presses are dropped.
class TupalLineEdit : public QLineEdit {
public:
    explicit TupalLineEdit(QWidget* parent) : QLineEdit(parent) {}

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class TupalPopDialog : public QWidget {
    Q_OBJECT
public:
    TupalPopDialog(int kind, int screen, QWidget* parent);
    ~TupalPopDialog() override;

    int getDialogType() const { return kind_; }
    QPoint faceOrigin() const { return origin_; }
    QSize faceSize() const { return faceSize_; }

    void setTitleText(const QString& text);
    void setMessageText(const QString& text);
    void setIconPixmap(const QString& path);
    void setLevelPixmap(const QString& path);
    void setGifMovie(const QString& path);
    void initPasswdLineEdit();
    void initNormalLineEdit();
    void initRadioGroup();
    void addTipLabel(const QString& text, int x, int y, int w, int h);
    void setDescibeNet(const QString& text, int index, bool highlight);
    // Kind 8's table at (x, y) of the face, w x h, filled at once.
    void initSnatshotTable(const std::vector<snatshotNode>& snapshots, int x, int y, int w, int h);
    void updateSnatshotTable(const std::vector<snatshotNode>& snapshots);
    // The checked row's snapid; empty without a table or a checked row.
    std::string getChoosedSnatshotId() const;
    TupalTableView* snatshotTable() const { return snapTable_; }

    TupalBarButton* okButton() const { return ok_; }
    TupalBarButton* cancelButton() const { return cancel_; }
    TupalBarButton* closeButton() const { return close_; }
    TupalLineEdit* lineEdit() const { return lineEdit_; }
    QButtonGroup* radioGroup() const { return radioGroup_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    QLabel* iconLabel() const { return icon_; }
    QLabel* gifLabel() const { return gif_; }
    QLabel* netLabel(int index) const;
    QLabel* levelLabel() const { return level_; }

    // Kind 16: builds the self-service page and lays the window out.
    void initSelfServiceWebView(const std::string& vdcIp, const std::string& vdcPort,
                                const std::string& vmidInVdc, const std::string& twfid,
                                const std::string& vmid);
    SelfServicePage* selfServicePage() const { return selfService_; }

public slots:
    void topCloseButtonClickSlot();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPoint At(int dx, int dy) const { return origin_ + QPoint(dx, dy); }
    void focusLineEdit();
    QLabel* Translucent(QLabel* label);
    void initSnatshotNotice();
    // Moves the buttons below `text` down until they clear it by gap,
    // growing the face by as much.
    void makeRoomBelow(const QWidget* text, int gap);
    void growFace(int height);

    const int kind_;
    QRect screenRect_;
    QPoint origin_;
    QSize faceSize_;
    QString faceImage_;  // the face's picture; empty for kind 16
    bool faceStretched_ = false;
    TupalBarButton* ok_ = nullptr;
    TupalBarButton* cancel_ = nullptr;
    TupalBarButton* close_ = nullptr;
    TupalLineEdit* lineEdit_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* level_ = nullptr;
    QLabel* gif_ = nullptr;
    QMovie* movie_ = nullptr;
    std::array<QLabel*, 19> net_{};
    QButtonGroup* radioGroup_ = nullptr;
    TupalTableView* snapTable_ = nullptr;
    SelfServicePage* selfService_ = nullptr;
    bool dragging_ = false;
    QPoint dragOffset_;
};

}  // namespace kimbal
