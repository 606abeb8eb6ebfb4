// The bar object: its state from the launch record, kimbal.sock, the reader
// of standard input, the parent watch, the orderly shut-down and the messages
// to hastor, fennig and corvel.
// Waiting for the bar window's issue: layout, placement, auto-hide, menu, buttons, pop dialogs and
// the snapshot and link workers.
#pragma once

#include <sys/types.h>

#include <QWidget>

#include <memory>
#include <string>

#include "BarRequests.h"
#include "BarServer.h"
#include "LaunchParams.h"
#include "StdinReader.h"

class QSocketNotifier;
class QTimer;

namespace kimbal {

// Where the bar finds its peers and reads its input; tests point these at
// their own stand-ins.
struct BarEnvironment {
    int stdinFd = 0;
    int parentPollMs = 40;        // the cursor poll that also watches the parent
    int forceKillDelayMs = 3000;  // SIGTERM to corvel, then SIGKILL after this
};

class Tupalbar : public QWidget {
public:
    explicit Tupalbar(const barLaunchParams& params, const BarEnvironment& environment = {});
    ~Tupalbar() override;

    // False when the bar could not be built (the signal socket pair failed):
    // the program then ends with -1.
    bool ok() const { return ok_; }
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

    // The senders; a new connection for each request.
    void sendSocketMessage(const std::string& message, const std::string& path);
    void sendSocketMessageToSpice(const std::string& message);
    void usbDeviceButtonClickSlot();
    void sendGetAllUsbDevicesMsg();
    void sendScreenIdToTray(int screenId);
    void sendStartVdesktopMsg();

private:
    void initLocalServer();
    void InitHandlerMap();
    void ServeConnections();
    void initSignalSocketPair();
    void watchParent();
    void parseJsonData(const std::string& line);

    BarSettings settings_;
    BarEnvironment environment_;
    bool ok_ = true;
    bool quitting_ = false;
    pid_t pid_ = 0;  // the parent, recorded at construction
    std::string hastorSocket_, fennigSocket_, barSocket_, corvelSocket_;
    BarServer server_;
    QSocketNotifier* serverNotifier_ = nullptr;
    std::unique_ptr<StdinReader> pipeThread_;
    QTimer* parentTimer_ = nullptr;
    QTimer* killTimer_ = nullptr;
    int termPair_[2] = {-1, -1};
    QSocketNotifier* termNotifier_ = nullptr;
    // Counts of the link probes and the latest delay sample.
    int64_t m_detectSentPack = 0, m_detectRecvPack = 0, m_currentDelay = 0;
    int linkProto_ = 0;
    std::string m_choosedSnatshotId;
    bool isInwating = false;
};

}  // namespace kimbal
