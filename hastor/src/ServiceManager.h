// hastor's start-up login state and the start and stop of its services.
#pragma once

#include <atomic>
#include <string>

// What the command line gives hastor.
struct StartParams {
    std::string host;
    std::string port;
    std::string sessionid;  // the TWFID of the VDC portal session
    std::string startType;
    std::string language = "zh_CN";
    bool isEnableUDM = false;
};

class ServiceManager {
public:
    static ServiceManager* GetInstance();
    virtual ~ServiceManager() = default;

    bool SetPort(const std::string& port);
    bool SetHost(const std::string& host);
    bool SetSessionId(const std::string& sessionId);
    bool SetLanguage(const std::string& language);
    bool SetStartType(const std::string& startType);
    void SetUDMMode(bool on) { udm_ = on; }

    const std::string& GetHost() const { return host_; }  // connect form: IPv6 in brackets
    const std::string& GetConnectHost() const { return resolvedHost_; }  // no brackets
    const std::string& GetOriginHost() const { return originHost_; }
    int GetPort() const { return port_; }
    const std::string& GetSessionId() const { return sessionId_; }
    const std::string& GetLanguage() const { return language_; }
    const std::string& GetStartType() const { return startType_; }
    bool IsUDMMode() const { return udm_; }
    bool GetActiveLogout() const { return activeLogout_; }
    void SetActiveLogout(bool on) { activeLogout_ = on; }

    bool StartServices();
    void StopServices();
    void LogoutSession();
    // The portal's authorisation code for a UDM sign-on; empty (the tray told
    // why) on any failure.
    std::string GetAuthCode();

    // How long the portal logout and the authorisation code may take.
    static constexpr int kShortRequestTimeoutSeconds = 2;
    // Tests: back to the state of a fresh process; another time-out for the
    // portal logout and the authorisation code.
    void ResetForTesting();
    void SetShortRequestTimeoutForTesting(int seconds) { shortRequestTimeout_ = seconds; }

private:
    ServiceManager() = default;

    std::string host_;
    int port_ = 0;
    std::string sessionId_;
    std::string language_ = "zh_CN";
    std::string startType_;
    std::atomic<bool> activeLogout_{false};
    bool udm_ = false;
    std::string originHost_;
    std::string resolvedHost_;
    std::atomic<int> shortRequestTimeout_{kShortRequestTimeoutSeconds};
};

// Fills a StartParams record from the command line and loads it into the
// service manager: 0, or -1 when the command line is refused.
int ProcessCmdLine(int argc, char** argv);
bool LoadPortHostSessionID(ServiceManager* manager, const StartParams& params);

// The run flag of hastor's service threads (the hastor.sock server, the agent
// link, the terminal-manager worker); cleared when the services stop.
bool IsServiceRunning();
void SetServiceRunning(bool running);
