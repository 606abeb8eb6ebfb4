// quorin's client of the local agent ostrel: one HTTPS GET on the loopback
// address per operation, the agent's JSON reply checked member by member.
// The agent's certificate is pinned (its own, installed beside it) and the
// calls never go through a proxy.
#pragma once

#include <mutex>
#include <string>

struct AgentReply {
    std::string type;
    bool success = false;
    std::string msg;
    int errCode = -1;
};

class LocalWebRequester {
public:
    static constexpr int kAgentPort = 31113;

    // The agent waits up to 120 s for the client service to open a session;
    // the request waits beyond that so the agent's answer is what we see.
    static constexpr int kRemoteSessionTimeoutSeconds = 130;

    static LocalWebRequester* getInstance();
    // The time-out of one operation, given the configured one.
    static int TimeoutFor(const std::string& op, int configured);

    // The host as typed (not encoded: every value is encoded when sent) and
    // the port, "443" when empty.
    void SetServerAddress(const std::string& host, const std::string& port);
    // Tests point the client at another port and certificate.
    void SetAgentEndpoint(int port, const std::string& certFile);
    // Connect and total time-out of each request (60 s).
    void SetTimeoutSeconds(int seconds);
    std::string token() const;
    // Tests: back to the state of a new process (no token, no address, the
    // agent's own port and the 60 s time-out).
    void ResetForTesting();

    int SendHttpsMsgToOstrel(const std::string& op, const std::string& tail, AgentReply& reply);
    static std::string FormatReply(const AgentReply& reply);
    // Checks a reply body: one JSON object with "type", "success" (a
    // boolean), "msg" and "errCode" (an integer); 0 when all four are there.
    static int ParseReply(const std::string& body, AgentReply& reply);
    // Writes one message to a peer's unix socket (its owner checked first);
    // -1 when it cannot be delivered.
    static int SendSocketMessage(const std::string& message, const std::string& path);

    int SetOstrelLanguage(const std::string& language);
    int GetOstrelToken();
    int SetOstrelServer();
    int GetOstrelClientInfo();
    int GetOstrelHID();
    int CheckOstrelLogin();
    int CheckOstrelVer(const std::string& version, int screenId, bool& accepted);
    int SetOstrelBrowser(const std::string& browser);
    int SetOstrelStartType(const std::string& type);
    int SetOstrelTWFID();
    int StartOstrelService();
    int SetUDMConfig();
    int UDMStartHastorAndAuth(const std::string& accessKey);
    int StartOstrelRemoteSession(int rcId);
    int LogoutOstrel();
    int CheckOstrelAlive();
    int GetOstrelSessionID();
    int GetOstrelClientVer();
    int CheckOstrelLogout();
    int SetOstrelPendraFlag(const std::string& flag);

private:
    LocalWebRequester() = default;
    // The request with its check: reply (and success when asked).
    int Operate(const std::string& op, const std::string& tail, bool needSuccess,
                AgentReply& reply);
    std::string TokenTail() const;
    // The encoded host, the separator as it stands, the encoded port.
    std::string HostPort(const char* separator) const;

    mutable std::mutex mutex_;
    std::string token_;
    std::string host_;
    std::string port_;
    int agentPort_ = kAgentPort;
    std::string certFile_;
    int timeoutSeconds_ = 60;
};
