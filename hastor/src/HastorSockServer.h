// The hastor.sock server: accepts the session's programs and serves each
// connection on a thread of its own, so that a slow or idle caller delays no
// other. Each connection is served as every socket of the suite is
// (garvo::ServeRpcConnection): one whole request, dispatched to the one
// TupalClient's method table with the caller's credentials.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Torvin/ECThread.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/WakeEvent.h"
#include "garvo/RpcServer.h"

class TupalClient;

class HastorSockServer : public ECThread {
public:
    // Connections served at once; a caller beyond them is closed at once.
    static constexpr size_t kMaxConnections = 32;
    // How long a connection may take to send its request.
    static constexpr int kRequestTimeoutMs = 60 * 1000;

    explicit HastorSockServer(TupalClient& client, size_t maxConnections = kMaxConnections,
                              int requestTimeoutMs = kRequestTimeoutMs);
    // The owner stops the server first.
    ~HastorSockServer() override;

    // Takes hastor.sock now, before the thread starts serving it (Run takes
    // it itself otherwise). False when it cannot, as failure() tells.
    bool Listen();
    const std::string& failure() const { return server_.listener().failure(); }

    // Builds the client's method table.
    bool Init() override;
    // Stops taking callers and wakes every connection that waits for its
    // request; a request being handled is finished first.
    void Uninit() override;
    void Run() override;

    // Connections being served now.
    size_t ActiveConnections();
    // Whether hastor.sock takes connections (from listen() to the loop's end).
    bool IsListening() const { return listening_; }

private:
    struct Worker {
        std::thread thread;
        int fd = -1;  // a duplicate of its connection for waking it; -1 once it is done
        bool done = false;
    };

    // Hands an accepted connection to a worker of its own (on the server's thread).
    void Dispatch(torvin::LocalConnection& connection);
    void Serve(Worker* worker, torvin::LocalConnection connection);
    // Joins the workers that are done (all of them when `all`).
    void JoinWorkers(bool all);
    void WakeWorkers();

    TupalClient& client_;
    const size_t maxConnections_;
    const int requestTimeoutMs_;
    std::mutex mutex_;  // guards the fields below
    std::list<std::unique_ptr<Worker>> workers_;
    bool stopping_ = false;
    std::atomic<bool> listening_{false};
    torvin::WakeEvent stopWake_;  // signalled by Uninit
    // Accepts on hastor.sock; its thread sleeps until a caller or its Stop.
    garvo::RpcServer server_;
};
