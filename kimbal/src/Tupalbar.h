// The bar object: its window at the top of a screen with its auto-hide, its
// pop dialogs and the session actions they confirm, kimbal.sock, the reader
// of standard input, the parent watch, the orderly shut-down and the messages
// to hastor, fennig and corvel.
#pragma once

#include <sys/types.h>

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "BarMenu.h"
#include "BarRequests.h"
#include "BarMethods.h"
#include "UsbConflict.h"
#include "garvo/RpcQtServer.h"
#include "ForceExit.h"
#include "SnapshotRestore.h"
#include "LaunchParams.h"
#include "NetQuality.h"
#include "ResourceList.h"
#include "StdinReader.h"
#include "Torvin/LocalSocket.h"
#include "TupalButton.h"
#include "TupalPopDialog.h"
#include "TupalTable.h"
#include "UsbDeviceList.h"

class QSocketNotifier;
class QTimer;

namespace kimbal {

struct DataSignal;
struct PopKindRow;
struct StdinHandler;

// Where the bar finds its peers and reads its input; tests point these at
// their own stand-ins.
struct BarEnvironment {
    int stdinFd = 0;
    int parentPollMs = 40;        // the cursor poll that also watches the parent
    int forceKillDelayMs = 3000;  // SIGTERM to corvel, then SIGKILL after this
    int recreateDelayMs = 1000;   // a dialog comes back this long after a screen resize
    int passwordRetryDelayMs =
        1000;                      // OK stays off this long after a wrong exit password, doubling
    int restorePollDelaySec = 30;  // between the status polls of a restore
    int snapshotReplyWaitMs = 50000;  // hastor's answer to a snapshot request
    // The global cursor position; the pointer's own when empty.
    std::function<QPoint()> cursorPos;
    // The parent's pid, at start and as the watch sees it; getppid() when empty.
    std::function<pid_t()> parentPid;
};

// Listens at path as the bar serves kimbal.sock on its GUI thread: what a
// caller may send and how long it is given, our own user or root only.
bool ListenBarSocket(garvo::RpcQtServer& server, const std::string& path);

// Where the bar writes the records of pellow::CheckUSBManagementConflict.
void LogConflictRecord(pellow::ConflictRecord level, const std::string& text);

class Tupalbar : public QWidget {
public:
    // Bar states of the auto-hide machine.
    enum { kInitial = -1, kHidden = 0, kPeek = 1, kShown = 2, kHiding = 3 };
    // Where the cursor is: on the bar or its tab, the strips left and right
    // of the tab along the screen's top edge, or elsewhere.
    enum { kAreaBar = 0, kAreaLeft = 1, kAreaRight = 2, kAreaElsewhere = 3 };

    explicit Tupalbar(const barLaunchParams& params, const BarEnvironment& environment = {});
    ~Tupalbar() override;

    // False when the bar could not be built (the signal socket pair failed):
    // the program then ends with -1.
    bool ok() const { return ok_; }
    // Set once quitBar ran: the event loop is told to end.
    bool quitting() const { return quitting_; }
    // Set when another user's bar serves kimbal.sock: the bar built nothing
    // else and shows only the box that says so, then ends with status 1.
    bool startRefused() const { return nameHeld_; }
    // The box naming the user whose bar serves kimbal.sock (held: its path,
    // uid and name as torvin::HolderOfName gives them).
    void refuseStart(const torvin::HeldName& held);
    const BarSettings& settings() const { return settings_; }
    bool fullScreen() const { return settings_.fullScreen; }

    // The line dispatch of standard input, on the GUI thread.
    void receivStdinData(const std::string& line);

    // Ends the session: SIGTERM to corvel, SIGKILL after the delay while it
    // is still our parent, then quitBar.
    void terminateSession();
    void sendKillSigToSpicec();
    // Stops the workers and ends the event loop with status 0.
    void quitBar();
    // Asks the bar to end in order from any thread (a stop signal taken on
    // the signal watcher's thread): one byte on the signal socket pair, which
    // the GUI thread answers with quitBar.
    void requestTermination();

    // The senders; a new connection for each request.
    void sendSocketMessage(const std::string& message, const std::string& path);
    void sendSocketMessageToSpice(const std::string& message);
    void usbDeviceButtonClickSlot();
    void sendGetAllUsbDevicesMsg();
    void sendScreenIdToTray(int screenId);
    void sendStartVdesktopMsg();
    void showUsbManagerUISlot(int result);

    // The window: placement, the cursor poll and its machine.
    void setGuibarPos(int mode, int screen);
    void handleScreenResized(int screen);
    int parseJsonDataForUpdateLocation(const std::string& line);
    void globalMousePosSlot();
    void hideBarWindows();
    void startShowBar();
    void startHideBar();
    int barState() const { return barState_; }
    int mouseArea() const { return mouseArea_; }
    bool locked() const { return locked_; }
    bool shownOnce() const { return shownOnce_; }
    QPoint recordedPos() const { return QPoint(barX_, barY_); }
    QRect screenRect() const { return screenRect_; }
    QRect leftStrip() const { return leftStrip_; }
    QRect tabStrip() const { return tabStrip_; }
    QRect rightStrip() const { return rightStrip_; }
    int screenId() const { return screenId_; }

    // The bar's buttons.
    void lockButtonClickSlot();
    void maximizeButtonClickSlot();
    void minimizeButtonClickSlot();
    void closeButtonClickSlot();
    TupalBarButton* lockButton() const { return lockBtn_; }
    TupalBarButton* maximizeButton() const { return maxBtn_; }
    TupalBarButton* closeButton() const { return closeBtn_; }
    TupalBarButton* minimizeButton() const { return minBtn_; }
    TupalBarButton* switchTriangle() const { return switchTriangle_; }
    TupalLabel* titleLabel() const { return titleLabel_; }

    // Pop dialogs and the session actions they confirm.
    void initPopDialog(int kind);
    void closePopDialog();
    void recreatePopDialog();
    TupalPopDialog* popDialog() const { return popDialog_.data(); }
    // The kind the bar asked for, which a rebuilt dialog keeps.
    int popDialogKind() const { return popKind_; }
    bool dialogShown() const { return dialogShown_; }
    bool waiting() const { return isInwating; }
    void resetButtonClickSlot();
    void shutdownButtonClickSlot();
    void setdpiSlot();
    void vmlockscreenSlot();
    int SwitchRcSlot(const MvJsonParamsObj& params, garvo::RpcAnswer& answer);

    // The menu and the resource window (BarMenuSlots.cpp).
    void menuButtonClickSlot();
    void buildMenuList();
    void layoutMenuList();
    void updateScreenSwitchEntry();
    void ctrlAltDelBtnClickSlot();
    void switchButtonClickSlot();
    void recoverButtonClickSlot();
    void selfServiceBtnClickSlot();
    // The self-service window (BarSelfService.cpp): a kind-16 dialog apart
    // from the pop dialog, shown and hidden with the bar.
    void createSelfServiceDialog();
    void selfServiceCloseBtnClickSlot();
    void setSelfServiceVisible(bool visible);
    TupalPopDialog* selfServiceDialog() const { return selfServiceDialog_.data(); }
    bool selfServiceShown() const { return selfServiceShown_; }
    void settingButtonClickSlot();
    MenuListWidget* menuList() const { return menuList_.data(); }
    void resourceButtonClickSlot();
    void createResourceWidget();
    // The reply of get_all_rclist: 0 or -8.
    int parseJsonDataForRcList(const std::string& reply);
    void showResourceList();
    void switchRcButtonClickSlot(int64_t id);
    ResourceWidget* resourceWidget() const { return resourceWidget_.data(); }
    const std::vector<RcRecord>& resources() const { return resources_; }

    // The network display (BarNetwork.cpp).
    void pingTimerSlot();
    void setNetDelaysButtonShow();
    void updateNetDelaysDialogShow();
    void NetDelaysButtonClickSlot();
    // The status dialog with every row filled.
    void showNetStatusDialog();
    void netStateSetClickSlot();
    void recvLinkStatus(int status);
    // Starts the watch of the interfaces on a source; false when there is nothing to watch.
    bool startEthWatch(std::unique_ptr<LinkSource> source, int periodMs = 50);
    int netState() const { return m_netState; }
    int displayMode() const { return displayMode_; }
    const NetLevelTable& levelTable() const { return levelTable_; }
    TupalBarButton* latencyButton() const { return latencyText_; }
    TupalBarButton* signalButton() const { return signal_; }
    TupalBarButton* netTipButton() const { return tabFront_; }

    // The USB devices (BarUsb.cpp).
    const std::vector<usbDeviceNode>& usbDevices() const { return usbList_.devices(); }
    void usbMapDialogButtonSlot();
    void processUsbOperationMsg(const std::vector<usbDeviceNode>& changes);
    TupalTableView* usbTable() const { return usbTable_.data(); }

    // The exit shortcut: at once, or after the password policy.conf asks for.
    void forceExitRequest();
    void passwdDialogConfirmButtonSlot();

    // Snapshot restore: the list, the typed confirmation, the order and its polls.
    void queueSnapshotListWork(int delaySec);
    void queueRecoverStatusWork(int delaySec);
    void recvSnatshotList(const std::string& reply);
    void recvRecoverResult(const std::string& reply);
    void recvRecoverStatus(const std::string& reply);
    void snatshopDialogNextButtonSlot();
    void snatshopDialogCancelButtonSlot();
    void snatshopDialogCheckTextSlot();
    void snatshopDialogConfirmButtonSlot();
    void toRecoverSnatshot(int delaySec);
    const std::vector<snatshotNode>& snapshots() const { return snapshots_; }
    const std::string& chosenSnapshotId() const { return m_choosedSnatshotId; }
    const QString& snapshotMessage() const { return snapMessage_; }
    std::string recoverFlagPath() const { return RecoverFlagPath(settings_.vmid); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void initBarFrame();
    void initWidget();
    void initLocalServer();
    // The refusal's box was closed: the event loop ends with status 1.
    void endRefusedStart();
    void InitHandlerMap();
    void initSignalSocketPair();
    // What each line signal of standard input does, a row each.
    static const StdinHandler kStdinHandlers[];
    // Opens a link wait unless one is already up.
    void openLinkWait(int kind);
    void closeLinkWait();
    void parseJsonData(const std::string& line);
    int applyBarLocation(const DataSignal& signal, int parsed);
    int HandlerUSBManagerUsedResConflict(const MvJsonParamsObj& params);

    QPoint cursor() const;
    pid_t currentParent() const;
    // Sends signal to the watched parent while it is still the one recorded at start.
    bool signalParent(int signal);
    void rebuildStrips();
    void updateMouseArea();
    void checkMouseArea();
    void updateBarShowState();
    bool checkIsShowBar();
    void mouseStaySlot();
    void mouseLeaveSlot();
    void autoPopHideTimeoutSlot();
    void animationShowBarSlot();
    void animationHideBarSlot();
    void updateWindowModeButton();
    void updateScreenLocation();
    TupalBarButton* imageButton(const QString& normal, const QString& hover, QSize size, QPoint at);

    // Session actions.
    // A request that carries the vmid; not sent (logged) when the vmid is no number.
    void sendVmidRequest(VmidRequest kind, const char* method);
    void resetDialogConfirmButtonSlot();
    void shutDownDialogConfirmButtonSlot();
    void vmlockConfirmButtonSlot();
    void setdpiConfirmButtonSlot();
    void Sbc2OtherRcConfirmButtonSlot();
    void Vdi2OtherRcConfirmButtonSlot();
    void Sbc2OtherRcCloseButtonSlot();
    void closeDialogCancelButtonSlot();
    void closeUsbDialogButtonSlot();
    void waitDialogCancelButtonSlot();
    QString ipConflictAddress() const;
    // The pop dialog kinds, a row each, and how a row dresses its dialog.
    static const PopKindRow kPopKinds[];
    void dressPopDialog(TupalPopDialog* dialog, const PopKindRow& row);
    QString popMessage(const PopKindRow& row) const;
    void fillPopDialog(TupalPopDialog* dialog, const PopKindRow& row);

    BarSettings settings_;
    BarEnvironment environment_;
    bool ok_ = true;
    bool quitting_ = false;
    bool nameHeld_ = false;
    torvin::HeldName holder_;
    pid_t pid_ = 0;  // the parent, recorded at construction
    std::string hastorSocket_, fennigSocket_, barSocket_, corvelSocket_;
    // kimbal.sock, served on the GUI thread: its handlers touch the window.
    garvo::RpcQtServer server_;
    std::unique_ptr<StdinReader> pipeThread_;
    QTimer* killTimer_ = nullptr;
    int termPair_[2] = {-1, -1};
    QSocketNotifier* termNotifier_ = nullptr;
    // Counts of the link probes and the latest delay sample.
    int64_t m_detectSentPack = 0, m_detectRecvPack = 0, m_currentDelay = 0;
    int linkProto_ = 0;
    std::string m_choosedSnatshotId;
    bool isInwating = false;

    // Placement and the auto-hide machine.
    QRect screenRect_, leftStrip_, tabStrip_, rightStrip_;
    int minX_ = 0, maxX_ = 0, barX_ = 0, barY_ = 0, tabLeft_ = 0;
    int barState_ = kInitial;
    int mouseArea_ = kAreaElsewhere, prevMouseArea_ = kAreaElsewhere;
    bool dragging_ = false;
    QPoint dragOffset_;
    bool locked_ = false;
    bool shownOnce_ = false;
    bool showAnimRunning_ = false;
    bool firstShowPending_ = true;
    bool hideMode_ = false;
    // The display mode of netStateSet.conf.
    int displayMode_ = 0;
    int screenStatus_ = 0, dualScreen_ = 0, screenId_ = 0;
    QTimer* pollTimer_ = nullptr;
    QTimer* showTimer_ = nullptr;
    QTimer* hideTimer_ = nullptr;
    QTimer* leaveTimer_ = nullptr;
    QTimer* stayTimer_ = nullptr;
    QTimer* autoPopTimer_ = nullptr;
    QTimer* recreateTimer_ = nullptr;

    // The widgets on the bar.
    TupalBarButton* closeBtn_ = nullptr;
    TupalBarButton* menuBtn_ = nullptr;
    TupalBarButton* lockBtn_ = nullptr;
    TupalLabel* titleLabel_ = nullptr;
    TupalBarButton* minBtn_ = nullptr;
    TupalBarButton* switchTriangle_ = nullptr;
    TupalBarButton* maxBtn_ = nullptr;
    TupalBarButton* latencyText_ = nullptr;
    TupalBarButton* tabFront_ = nullptr;
    QString caption_;  // the whole caption, for dialog texts

    QPointer<MenuListWidget> menuList_;
    QPointer<ResourceWidget> resourceWidget_;
    std::vector<RcRecord> resources_;
    NetLevelTable levelTable_;
    int m_netState = 5;
    uint32_t elapsedSeconds_ = 0;
    QTimer* pingTimer_ = nullptr;
    TupalBarButton* signal_ = nullptr;
    std::unique_ptr<EthWatchThread> ethWatch_;
    UsbDeviceList usbList_;
    QPointer<TupalTableView> usbTable_;
    void initNetworkDisplay();
    void receiveUsbDevice(const DataSignal& signal, int parsed);
    void fillUsbDialog(TupalPopDialog* dialog);

    QPointer<TupalPopDialog> popDialog_;
    QPointer<TupalPopDialog> selfServiceDialog_;
    bool selfServiceShown_ = false;
    int popKind_ = -1;
    bool dialogShown_ = false;
    bool usbDialogOpen_ = false;
    ForceExitPolicy exitPolicy_;
    std::vector<snatshotNode> snapshots_;
    bool m_isShowSnatshot = false, m_isRecoving = false, m_isNeedExit = false;
    // A restore order is queued and its reply not yet in: the worker answers
    // in job order, so a status reply now is that of a query asked before the
    // order and says nothing of this restore.
    bool orderPending_ = false;
    int pollCount_ = 1;
    int m_delay = 30;
    QString snapMessage_;
    void initSnapshots();
    void queueSnapshotWork(int kind, int delaySec);
    void wireSnapshotDialog(TupalPopDialog* dialog, int kind);
    void setRestoreEntriesEnabled(bool enabled);
    // Cleared while a restore runs; a menu built meanwhile takes it too.
    bool restoreEntriesEnabled_ = true;
    // Last: stopped before the rest of the bar goes.
    std::unique_ptr<SnatshotThread> snatshotThread_;
    int passwordFailures_ = 0;
};

}  // namespace kimbal
