// hastor's central object: the hastor.sock server thread with its method
// table, the session state its methods hand out, and the senders that carry
// hastor's messages to the other programs of the session.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "Torvin/ECThread.h"
#include "garvo/MvJsonRpc.h"

// A hastor.sock method: reads the request record, writes the complete reply
// text (empty: no reply) and returns 0 or a negative value.
typedef int (*RpcHandler)(_MvJsonParamsObj& request, std::string& reply);

class TupalClient : public ECThread {
public:
    // The process-wide session state.
    static TupalClient* GetInstance();

    TupalClient();
    ~TupalClient() override;

    bool Init() override;
    void Uninit() override;
    void Run() override;

    // Checks and dispatches one request text: 0, a handler's negative result,
    // or -1 for a refused request (which gets no reply).
    int ProcessMsg(const std::string& request, std::string& reply);

    // Senders. Each checks that the listening socket belongs to our own user
    // or root before it writes anything.
    // Blocking, 60 s time-outs; reads one answer when `answer` is given.
    static int SendLocalMessage(const std::string& message, const std::string& path,
                                std::string* answer = nullptr);
    // Fire and forget: gives up when the peer does not take the data within 10 ms.
    static int LocalMessageSendOnly(const std::string& message, const std::string& path);
    // Never waits for the peer.
    static int SendLocalMessageNoBlock(const std::string& message, const std::string& path);

    // Starts pelgrim's error window for an error number.
    static void ShowErrMsg(int number);
    // killsignal to wardeck: ask the supervisor to signal one of our processes.
    static int SendKillSignal(int signal, int pid, const std::string& path);
    static void BuildKillSignalMsg(int signal, int pid, std::string& out);
    // clear_bar to wardeck: end every running session bar.
    static int SendClearBar();

    // Notices for the tray agent. Some are found before the tray runs: they are
    // recorded as pending and sent once it runs (and again at every flush).
    static void SetShowSetPhonePending();
    static void SetShowResetShortcutPending();
    static void SetSBCConfiguredPending();
    static void FlushPendingTrayNotices();
    static void NotifyStartProgress(int rcType);
    static void NotifyCloseProgress(int code);
    static void NotifyShowSetPhoneHint();
    static void NotifyShowResetShortcut();
    static void NotifyTraySBCConfigured();
    static void NotifyBrowserType();
    static int SendTraySBCReport(const std::string& message, int errCode, std::string* reply);

    // Leaves the VDC signed in to in UDM mode (nothing to do when none is).
    static void LogoutVDC(bool active, bool keepTimeQuery);
    std::string GetVdcSessionId() const;

    // The sockets of the other programs.
    static std::string QuorinSocketPath();
    static std::string FennigSocketPath();
    static std::string KimbalSocketPath();
    static std::string WardeckSocketPath();
    static std::string LomacySocketPath(int sequence);
    static std::string SpiceSocketPath(int vmid);  // corvel's control socket

private:
    std::map<std::string, RpcHandler> RpcMethodTable;

    std::atomic<bool> showSetPhonePending_{false};
    std::atomic<bool> showResetShortcutPending_{false};
    std::atomic<bool> sbcConfiguredPending_{false};

    mutable std::mutex vdcMutex_;  // guards the current UDM VDC record
    std::string vdcSessionId_;
};
