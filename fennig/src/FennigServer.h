// The fennig.sock server on the GUI thread: takes connections of our own user
// (and root), reads one whole JSON request from each under a size cap, hands
// it to the handler and writes back what the handler answers, then closes.
#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "garvo/RpcQtServer.h"

namespace fennig {

class FennigServer : public QObject {
    Q_OBJECT

public:
    // The handler gets the whole request text and returns the reply ("" for none).
    typedef std::function<std::string(const std::string& text)> Handler;

    // Connections served at once; one more is closed at once (logged).
    static constexpr size_t kMaxConnections = 32;

    explicit FennigServer(Handler handler, QObject* parent = nullptr);
    ~FennigServer() override;

    bool Listen(const std::string& path);
    // Stops listening, drops open connections and removes the socket file.
    void Close();
    bool IsListening() const { return server_.IsListening(); }

    // How long a connection may take to deliver its request (default 10 s).
    void SetRequestTimeoutMs(int ms);

private:
    Handler handler_;
    garvo::RpcQtLimits limits_;
    garvo::RpcQtServer server_;
};

}  // namespace fennig
