/*
 * Serves hastor.sock on an ECThread. Run takes the socket (unless Listen already did) and starts
 * the RpcServer, whose accept thread calls Dispatch for each caller, then sleeps on stopWake_
 * until Uninit signals it. Dispatch enforces the connection limit and starts a Worker thread
 * running Serve; workers live in workers_ under mutex_ and are joined by JoinWorkers: the finished
 * ones on each new caller, and all of them at the end of Run and in the destructor. Uninit sets
 * stopping_ and shuts down each worker's duplicate descriptor, so a worker blocked on its request
 * returns.
 */
#include "HastorSockServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ServiceManager.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "TupalClient.h"

HastorSockServer::HastorSockServer(TupalClient& client, size_t maxConnections, int requestTimeoutMs)
    : ECThread("HastorSock"),
      client_(client),
      maxConnections_(maxConnections),
      requestTimeoutMs_(requestTimeoutMs) {
    // Dispatch runs on the RpcServer's accept thread, not on this ECThread, which is why the
    // worker list is guarded by mutex_.
    server_.SetConnectionHandler(
        [this](torvin::LocalConnection& connection) { Dispatch(connection); });
}

HastorSockServer::~HastorSockServer() {
    // Joins every worker, finished or not; a worker still waiting for its request holds this up
    // unless Uninit has already woken it.
    JoinWorkers(true);
}

bool HastorSockServer::Init() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset because WakeWorkers set it; a server started again after Uninit would otherwise
        // refuse every caller.
        stopping_ = false;
    }
    // Drops a signal left by an earlier Uninit, which would otherwise end Run's wait at once.
    stopWake_.Clear();
    if (!stopWake_.IsValid()) {
        MV_LOGE("hastor.sock cannot be served without its stop event");
        return false;
    }
    return client_.Init();
}

void HastorSockServer::Uninit() {
    MV_LOGD("start Uninit client");
    running_ = false;
    stopWake_.Signal();
    WakeWorkers();
}

bool HastorSockServer::Listen() {
    torvin::EnsureRunDir();
    return server_.Listen(torvin::paths::Shared(morvane::shared::kHastorSocket));
}

void HastorSockServer::Run() {
    const bool listening = server_.listener().IsListening() || Listen();
    if (listening && server_.Start()) {
        listening_ = true;
        // The server's own thread takes the callers; this one sleeps until Uninit.
        while (running_ && !stopWake_.Wait(-1)) {
        }
        // Stops the accept thread before the listening socket it accepts on is closed.
        server_.Stop();
        listening_ = false;
        server_.listener().Close();
    }
    // Also reached when listening failed; stopping_ is set first so no late Dispatch adds a worker
    // while all of them are joined.
    WakeWorkers();
    JoinWorkers(true);
}

size_t HastorSockServer::ActiveConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t active = 0;
    for (const auto& worker : workers_) {
        // A worker counts until Serve sets done, even if it has not been joined yet.
        active += worker->done ? 0 : 1;
    }
    return active;
}

void HastorSockServer::Dispatch(torvin::LocalConnection& connection) {
    // Reaps finished workers before counting, outside the lock because joining may wait, so the
    // list does not grow with every caller.
    JoinWorkers(false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;  // closed by the connection's destructor
    }
    size_t active = 0;
    for (const auto& worker : workers_) {
        active += worker->done ? 0 : 1;
    }
    // With the default limit of 32 and 32 workers not done, the 33rd caller is refused; its
    // connection is never moved into a worker.
    if (active >= maxConnections_) {
        MV_LOGE("hastor.sock serves %zu connections already, pid %d refused", active,
                static_cast<int>(connection.peer().pid));
        return;
    }
    // A descriptor of the worker's own for waking it: the connection's may be
    // closed on its thread (a broken request) while Uninit shuts the socket down.
    int wakeFd = fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0);
    if (wakeFd < 0) {
        MV_LOGE("hastor.sock cannot serve pid %d: %s", static_cast<int>(connection.peer().pid),
                strerror(errno));
        return;
    }
    std::unique_ptr<Worker> worker(new Worker);
    worker->fd = wakeFd;
    Worker* raw = worker.get();
    // raw stays valid for Serve because the unique_ptr moved into workers_ owns it until
    // JoinWorkers has joined this thread; mutex_ is held until Dispatch returns, so Serve's final
    // lock cannot run before the worker is in the list.
    worker->thread = std::thread(&HastorSockServer::Serve, this, raw, std::move(connection));
    workers_.push_back(std::move(worker));
}

void HastorSockServer::Serve(Worker* worker, torvin::LocalConnection connection) {
    // The same limit for each of the three timeouts bounds how long a silent caller keeps its
    // worker busy.
    connection.SetTimeouts({requestTimeoutMs_, requestTimeoutMs_, requestTimeoutMs_});
    garvo::RpcServeOptions options;
    // The exchange is recorded whole, with its reply, below.
    options.logRequest = false;
    options.onExchange = [](const std::string& request, const std::string& reply,
                            garvo::RpcOutcome outcome, int handlerResult) {
        // Refusals, unknown methods and negative handler results are logged as errors; each
        // exchange is then logged with both texts passed through RedactJson.
        if (outcome == garvo::RpcOutcome::kRefused ||
            outcome == garvo::RpcOutcome::kUnknownMethod || handlerResult < 0) {
            MV_LOGE("Process msg error");
        }
        MV_LOGI("recv :%s , send: %s, send len: %d", torvin::RedactJson(request).c_str(),
                torvin::RedactJson(reply).c_str(), static_cast<int>(reply.size()));
    };
    garvo::ServeRpcConnection(client_.methods(), connection, options);
    connection.Close();
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed under the lock: WakeWorkers never touches a descriptor number
    // that may already name something else.
    close(worker->fd);
    worker->fd = -1;
    // done stops the worker from counting against the limit and lets the next Dispatch join it.
    worker->done = true;
}

void HastorSockServer::WakeWorkers() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const auto& worker : workers_) {
        if (worker->fd >= 0) {
            // shutdown acts on the socket itself, not on this descriptor, so the worker's read on
            // its own descriptor returns.
            shutdown(worker->fd, SHUT_RDWR);
        }
    }
}

void HastorSockServer::JoinWorkers(bool all) {
    // Workers are moved out under the lock and joined after it is released, because a finishing
    // Serve needs the lock to set done.
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // With all, unfinished workers are taken as well, and join waits for each of them to
            // end.
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : finished) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}
