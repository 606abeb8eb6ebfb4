// The local JSON-RPC server for a program with a Qt event loop: the listening
// socket and every open connection are watched by QSocketNotifier on the
// thread of the server object, so handlers run on that thread (the GUI
// thread) and may touch widgets. Requests are checked and dispatched by the
// method table of garvo/RpcServer.h. In its own library, so that programs
// without Qt do not link it.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "garvo/RpcServer.h"

namespace garvo {

struct RpcQtLimits {
    size_t maxRequest = torvin::kMaxJsonMessage;  // bytes of one request
    int requestTimeoutMs = 10000;                 // for the whole request to arrive
    size_t maxConnections = 32;                   // open at once; one more is closed at once
    int sendMs = 5000;                            // for the reply to leave
};

class RpcQtServer : public QObject {
    Q_OBJECT

public:
    // Takes a whole request text before the table sees it (for a message that
    // is not JSON-RPC); true when it took it, with reply ("" for none).
    typedef std::function<bool(const std::string& text, std::string& reply)> TextHook;

    explicit RpcQtServer(JsonRpcLog log = JsonRpcLog(),
                         JsonRpcIdRule idRule = JsonRpcIdRule::kLow32Bits,
                         QObject* parent = nullptr);
    ~RpcQtServer() override;

    RpcMethodTable& methods() { return table_; }
    void SetTextHook(TextHook hook) { hook_ = std::move(hook); }
    void SetLimits(const RpcQtLimits& limits) { limits_ = limits; }

    // Listens at path as torvin::LocalListener::Listen does (the run folder
    // is made when missing).
    bool Listen(const std::string& path, torvin::PeerPolicy policy = torvin::PeerPolicy::kSameUser);
    // Stops listening, drops the open connections and removes the socket file.
    void Close();
    bool IsListening() const { return listener_.IsListening(); }
    // Why the last Listen failed.
    const std::string& failure() const { return listener_.failure(); }

private:
    struct Connection {
        int fd = -1;
        torvin::PeerCredentials peer;
        std::unique_ptr<RpcRequestReader> reader;
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> timer;
    };

    void OnAcceptable();
    void OnReadable(int fd);
    void Serve(int fd, const std::string& text);
    void Drop(int fd);
    void Record(int level, const std::string& text) const;

    RpcMethodTable table_;
    TextHook hook_;
    RpcQtLimits limits_;
    torvin::LocalListener listener_;
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::string path_;
    std::string name_;  // the socket's file name, for the records
};

}  // namespace garvo
