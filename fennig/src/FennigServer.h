// The fennig.sock server on the GUI thread: takes connections of our own user
// (and root), reads one whole JSON request from each under a size cap, hands
// it to the method of its name and writes back what the method answers, then
// closes. Texts that are not JSON-RPC (the automation requests) go to the
// automation hook first.
#pragma once

#include <QObject>
#include <string>

#include "garvo/RpcQtServer.h"

namespace fennig {

class FennigServer : public QObject {
    Q_OBJECT

public:
    // Connections served at once; one more is closed at once (logged).
    static constexpr size_t kMaxConnections = 32;

    explicit FennigServer(QObject* parent = nullptr);
    ~FennigServer() override;

    // Fill before Listen.
    garvo::RpcMethodTable& methods() { return server_.methods(); }
    // Takes a text before the methods see it; true when it took it.
    void SetAutomationHook(garvo::RpcQtServer::TextHook hook) {
        server_.SetTextHook(std::move(hook));
    }

    bool Listen(const std::string& path);
    // Stops listening, drops open connections and removes the socket file.
    void Close();
    bool IsListening() const { return server_.IsListening(); }
    // Why Listen failed.
    const std::string& failure() const { return server_.failure(); }

    // How long a connection may take to deliver its request (default 10 s).
    void SetRequestTimeoutMs(int ms);

private:
    garvo::RpcQtLimits limits_;
    garvo::RpcQtServer server_;
};

}  // namespace fennig
