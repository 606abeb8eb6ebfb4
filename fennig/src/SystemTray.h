// The tray agent's one object: the tray icon with its menu and actions, the
// fennig.sock server and its method table, the session progress dialog with
// its timers and the error boxes, the notices, the update prompt, the framed
// message dialog and the USB device mapping with its manager window. It lives
// on the GUI thread; every handler and slot runs there, except libpellow's
// map-information callback, which only hands the text over.
//
// Its member functions are defined by job: SystemTray.cpp (construction,
// start-up, fennig.sock's entry), SystemTrayHandlers.cpp (the method table and
// its handlers), SystemTrayProgress.cpp (the session progress),
// SystemTrayNotices.cpp (notices and the framed message dialog),
// SystemTrayUsb.cpp (USB device mapping), SystemTrayUpdate.cpp (the update
// prompt) and SystemTrayMenu.cpp (the menu and its actions).
#pragma once

#include <QAction>
#include <QByteArray>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QProgressDialog>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FennigServer.h"
#include "Notices.h"
#include "ProgressHints.h"
#include "ReconnectDialog.h"
#include "TrayMenu.h"
#include "UsbMapping.h"
#include "garvo/MvJsonRpc.h"

namespace fennig {

// What a test or the program chooses at construction.
struct TrayOptions {
    bool queryConfig = true;  // ask ostrel for the configuration document
    // The <RemoteApp> children to use when ostrel is not asked.
    std::vector<std::string> remoteAppConfig;
    bool notifyHastor = true;  // send has_started_tray
    int startTimeoutMs = 120000;
    int sbcTimeoutMs = 180000;
    int loopShowMs = 50;
    // Runs a modal box; the default is exec().
    std::function<void(QMessageBox*)> runModal;
    // Start libpellow's map-control client (the USB daemon's view).
    bool mapControl = true;
    // Shows a balloon on the tray icon; the default is the icon's own.
    std::function<void(const QString& title, const QString& text)> showBalloon;
    // Asks for the file the logs go to; the default is the save-file dialog.
    std::function<QString(const QString& proposed)> askSaveFile;
};

class TupalDialog;
class USBDeviceManager;

class SystemTray : public QWidget {
    Q_OBJECT

public:
    typedef int (*Handler)(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);

    explicit SystemTray(const TrayOptions& options = TrayOptions());
    ~SystemTray() override;

    // The one object, from the end of its construction to its destruction.
    static SystemTray* Instance() { return sInstance; }

    // Whole request text in, reply text out ("" for none), as fennig.sock
    // serves it for our own user: the automation request, the checks and the
    // dispatch by method name.
    std::string HandleRequest(const std::string& text);
    // The checks and the dispatch: what the method returned, -1 when none ran.
    int ProcessMessage(const std::string& text, std::string& reply);

    void SetCommandLine(const std::string& host, const std::string& port,
                        const std::string& sessionId, const std::string& startType);
    void ShowTrayIcon();
    // The SIGTERM path: tells the session bar, ends our lomacy processes.
    void PrepareTermination();

    // State the tests and other parts look at.
    const std::string& host() const { return mHost; }
    const std::string& sessionId() const { return mSessionId; }
    const std::string& browser() const { return mBrowser; }
    int32_t screenId() const { return mScreenId; }
    int32_t sessionScreenId() const { return mSessionScreenId; }
    bool is3dVM() const { return mIs3dVM; }
    bool sbcConfigured() const { return mSbcConfigured; }
    bool progressHidden() const { return mPrgHidden; }
    bool progressCancelled() const { return mPrgCancelled; }
    QProgressDialog* progressDialog() const { return mProgressDlg; }
    QMessageBox* errorBox() const { return mErrorBox; }
    QMessageBox* reportBox() const { return mReportBox; }
    const std::vector<std::string>& remoteAppConfig() const { return mRemoteAppConfig; }
    bool startTimerActive() const { return mPrgTimeoutTimer->isActive(); }
    bool sbcTimerActive() const { return mSbcTimeoutTimer->isActive(); }
    bool loopShowActive() const { return mLoopShowTimer->isActive(); }
    uint32_t progressValue() const { return mPrgValue; }
    FennigServer* server() const { return mLocalServer; }
    // Why fennig.sock could not be served ("" while it is): such a tray
    // reports nothing to hastor and is to end.
    const std::string& serverFailure() const { return mServerFailure; }

    // Notices.
    QString lastBalloon() const { return mLastBalloon; }
    const std::vector<std::string>& msgHistory() const { return mMsgHistory; }
    QDialog* broadcastWindow() const { return mAdminDlg; }
    QTextBrowser* broadcastText() const { return mAdminText; }
    QDialog* historyWindow() const { return mHisDlg; }
    QTextBrowser* historyText() const { return mHisText; }
    QLabel* historyTotal() const { return mHisTotal; }
    QProgressDialog* fileTransferDialog() const { return mFileTspDlg; }
    const FileTransferProgress& fileTransfer() const { return mFileTsp; }
    bool fileTransferTimerActive() const { return mFileStpDlgTimer->isActive(); }
    // A message box of the given kind (0 information, 1 question, 2 warning,
    // kErrorBox the error icon of a failure), not shown.
    static constexpr int kErrorBox = 3;
    QMessageBox* InitMessageBox(int type, const QString& text);
    void ShowBalloon(const QString& text);
    void ShowAdminMsg(const std::string& text);

    // Framed message dialog and update prompt.
    TupalDialog* tupalDialog() const { return mTupalPopDialog; }
    QMessageBox* upgradeBox() const { return mUpgradeBox; }
    int32_t upgradeEventId() const { return mUpgradeEventId; }
    int32_t upgradeRcId() const { return mUpgradeRcId; }
    int32_t upgradePort() const { return mUpgradePort; }
    const std::string& upgradeAddress() const { return mUpgradeAddress; }
    bool quitRequested() const { return mQuitRequested; }
    const ReconnectDialogMap& reconnectDialogs() const { return mReconnectDialogs; }

    // USB device mapping.
    const UsbMappingModel& usbModel() const { return mUsbModel; }
    USBDeviceManager* usbManager() const { return mUsbDeviceManager; }
    bool usbManagerShown() const { return mUsbManagerShown; }
    void* mapControl() const { return mMapControl; }
    // libpellow's map-information callback; runs on libpellow's thread.
    static void usb_mapping_info_cb(void* context, const char* text, size_t length);

    // Menu.
    QMenu* menu() const { return mMenu; }
    QAction* menuAction(MenuItem item) const;
    const StoragePaths& pathInfo() const { return mPathInfo; }
    const std::string& resourceUrl() const { return mResourceUrl; }
    const std::string& userSettingUrl() const { return mUserSettingUrl; }
    const std::string& iconPath() const { return mIconPath; }
    QDialog* nameDialog() const { return mNameDlg; }
    QLineEdit* nameEdit() const { return mNameEdit; }
    QDialog* phoneDialog() const { return mPhoneDlg; }
    QCheckBox* phoneCheck() const { return mPhoneCheck; }
    QMessageBox* quitBox() const { return mQuitBox; }
    QMessageBox* nameWarning() const { return mNameWarning; }

signals:
    void ProgressDlgStart(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgStop(const QString& hint);
    void ProgressDlgClose(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgEnd(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgUpdate(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgWinSbcOK(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgWinSbcReport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressWinSbcError(const QString& message, int code);
    void ProgressDlgUpdateRcState(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressWinServerSbcError(const QString& message, int code);
    void ProgressDlgWinServerSbcReport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ShowErrorMsgSignal(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ShowTupalMessageDialogSignal(int type, const QString& text);
    void USBDeviceMappingInfoSignal(QByteArray text);
    void ShowUsbManagerUISignal(int type);
    void UsbMappingManagerUIRefreshSignal();

public slots:
    void ProgressDlgStartTimerSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgStopSlot(const QString& hint);
    void ProgressDlgCloseSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgEndSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgUpdateSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgWinSbcOKSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgWinSbcReportSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressWinSbcErrorSlot(const QString& message, int code);
    void ProgressDlgUpdateRcStateSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressWinServerSbcErrorSlot(const QString& message, int code);
    void ProgressDlgWinServerSbcReportSlot(const _MvJsonParamsObj& request,
                                           garvo::RpcAnswer& answer);
    void ShowErrorMsgSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    void ProgressDlgLoopShowSlot();
    void PrgDlgTimeoutSlot();
    void PrgWinSBCTimeoutSlot();

    // Notices.
    void updateFileTspDlgSlot();
    void CloseTimelyDlog();
    void ShowHisMsg();
    // Framed message dialog.
    void ShowTupalMessageDialogSlot(int type, const QString& text);
    // USB device mapping.
    void USBDeviceMappingInfoSlot(QByteArray text);
    void ShowUsbManagerUISlot(int type);
    void RefreshUsbMappingManagerUISlot();
    void ProcessUSBManagerEvent(USBManagerEvent event);
    // Update prompt.
    void OnUpgradeBtnClicked();
    void OnDirectOpenClicked();
    void SendLocalMsgCancelUpgrade();
    // Menu.
    void ActiveTray(QSystemTrayIcon::ActivationReason reason);
    void ShowMenu();
    void ShowWindow();
    void ShowPerSet();
    void ShowShortCut();
    void ShowNameDlog();
    void CloseNameDlog();
    void UpdateClientName();
    void ResetShortCuts();
    void UsbManager();
    void Reboot();
    void ExportLog();
    void OpenPrivatePath();
    void OpenPublicPath(QAction* item);
    void QuitWithConfirm();
    void CreateLogoutFlag();
    void CloseSetPhoneDialog();
    void ShowSetPhone();

private:
    // Shows the stop box once the answer to the report being handled is out.
    void StopAfterTheAnswer(const QString& hint);
    // A dated entry (Stamped) into the message history, the oldest dropped
    // past kMaxHistory.
    void AddToHistory(const std::string& entry);
    // fennig.sock handlers, in the order of the method table.
    static int HandlerStartProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerUpdateProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerEndProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerCloseProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerWinSbcOkProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerWinSbcReport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerStartFileTransport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerUpdateFileTransport(const _MvJsonParamsObj& request,
                                          garvo::RpcAnswer& answer);
    static int HandlerEndFileTransport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerCloseFileTransport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerClipboardError(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerAdminMsg(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerShowSetPhone(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerBrowserType(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerSyncSessionID(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerShowResetShortcut(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerShowBrowserResource(const _MvJsonParamsObj& request,
                                          garvo::RpcAnswer& answer);
    static int HandlerMoveWindowsScreenInfo(const _MvJsonParamsObj& request,
                                            garvo::RpcAnswer& answer);
    static int HandlerCorvelScreenInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerShowBrowserUserSetting(const _MvJsonParamsObj& request,
                                             garvo::RpcAnswer& answer);
    static int HandlerSbcResourcesConfigured(const _MvJsonParamsObj& request,
                                             garvo::RpcAnswer& answer);
    static int HandlerUpdateRcStateProgress(const _MvJsonParamsObj& request,
                                            garvo::RpcAnswer& answer);
    static int HandlerRappWinServerSbcReport(const _MvJsonParamsObj& request,
                                             garvo::RpcAnswer& answer);
    static int HandlerBubbleMsg(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerUSBManagerSessionAppAdd(const _MvJsonParamsObj& request,
                                              garvo::RpcAnswer& answer);
    static int HandlerUSBManagerSessionAppDel(const _MvJsonParamsObj& request,
                                              garvo::RpcAnswer& answer);
    static int HandlerDialogMsg(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerShowTupalMessageDialog(const _MvJsonParamsObj& request,
                                             garvo::RpcAnswer& answer);
    static int HandlerUSBManagerUsedResConflict(const _MvJsonParamsObj& request,
                                                garvo::RpcAnswer& answer);
    static int HandlerNeedUpdate(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerIs3dVM(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
    static int HandlerSessionExpired(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);

    // Enters the methods of fennig.sock.
    static void InitHandlerMap(garvo::RpcMethodTable& table);
    // Runs an automation request (a text that is not JSON-RPC); false when
    // text is none.
    bool HandleAutomation(const std::string& text);
    void InitMenu();
    void InitURL();
    void InitNoticeWindows();
    void InitNameDialog();
    void InitUsbMapping();
    void OpenURL(const std::string& url);
    // A page in the login client when it runs and was the start, else in the browser.
    void ShowPage(const char* quorinMethod, const std::string& url, const char* what);
    void OpenPathById(int32_t id);
    bool CheckQuorinStatus();
    void ShowUpgradeTipDialog(const std::string& address, int32_t port, int32_t eventId,
                              int32_t rcId, const std::string& accessKey);
    int UpdateSessionApp(const _MvJsonParamsObj& request, bool add);
    void Quit();
    void InitSessionConTimer();
    void InitLocalSlot();
    bool StartServer();
    void ShowProgress();
    void FinishProgress();
    void ProcessQueryStateSuccess(garvo::RpcAnswer& answer);
    void RunModal(QMessageBox* box);
    // The answer {"key":"success"} or {"key":"failed"}.
    static void Ack(garvo::RpcAnswer& answer, const std::string& key, bool success);
    static QString Tr(const std::string& text);

    static SystemTray* sInstance;

    TrayOptions mOptions;
    QSystemTrayIcon* mTrayIcon = nullptr;
    FennigServer* mLocalServer = nullptr;
    std::string mServerFailure;
    std::string mIconPath;
    std::string mHost, mSessionId, mStartType, mPort;
    std::string mBrowser;
    std::vector<std::string> mRemoteAppConfig;
    bool mSbcConfigured = false;
    bool mIs3dVM = false;
    int32_t mScreenId = 0;
    int32_t mSessionScreenId = 0;

    // Session progress.
    QProgressDialog* mProgressDlg = nullptr;
    QTimer* mLoopShowTimer = nullptr;
    QTimer* mPrgTimeoutTimer = nullptr;
    QTimer* mSbcTimeoutTimer = nullptr;
    uint32_t mPrgValue = 0;
    bool mPrgHidden = true;
    bool mPrgCancelled = false;
    QMessageBox* mStopBox = nullptr;
    QMessageBox* mReportBox = nullptr;
    QMessageBox* mErrorBox = nullptr;
    uint32_t mRcType = 0;
    bool mAppReady = false;
    bool mEndReceived = false;
    uint32_t mSbcRetry = 0;

    // Notices.
    QString mLastBalloon;
    std::vector<std::string> mMsgHistory;
    std::string mAdminMsg;
    QDialog* mAdminDlg = nullptr;
    QLabel* mAdminTitle = nullptr;
    QPushButton* mAdminClose = nullptr;
    QTextBrowser* mAdminText = nullptr;
    QDialog* mHisDlg = nullptr;
    QTextBrowser* mHisText = nullptr;
    QLabel* mHisTotal = nullptr;
    QProgressDialog* mFileTspDlg = nullptr;
    QTimer* mFileStpDlgTimer = nullptr;
    bool mFileTspDlgNeedShow = true;
    FileTransferProgress mFileTsp;

    // Reconnect dialogs by lomacy process.
    ReconnectDialogMap mReconnectDialogs;

    // Framed message dialog and update prompt.
    TupalDialog* mTupalPopDialog = nullptr;
    QMessageBox* mUpgradeBox = nullptr;
    int32_t mUpgradeEventId = 0;
    int32_t mUpgradeRcId = 0;
    std::string mUpgradeAddress;
    int32_t mUpgradePort = 443;
    std::string mUpgradeAccessKey;
    bool mQuitRequested = false;

    // USB device mapping.
    void* mMapControl = nullptr;
    UsbMappingModel mUsbModel;
    USBDeviceManager* mUsbDeviceManager = nullptr;
    bool mUsbManagerShown = false;

    // Menu.
    QMenu* mMenu = nullptr;
    QMenu* mSystemSettingsMenu = nullptr;
    QMenu* mPublicPathMenu = nullptr;
    std::map<MenuItem, QAction*> mActions;
    StoragePaths mPathInfo;
    std::string mResourceUrl, mUserSettingUrl;
    QDialog* mNameDlg = nullptr;
    QLineEdit* mNameEdit = nullptr;
    QMessageBox* mNameWarning = nullptr;
    QDialog* mPhoneDlg = nullptr;
    QCheckBox* mPhoneCheck = nullptr;
    QMessageBox* mQuitBox = nullptr;
};

// The size scaled for the desktop's resolution (96 DPI keeps it).
int adjustFontSize(int size);
// Whether the machine is x86_64.
bool Os_type_is_X86_64();

}  // namespace fennig
