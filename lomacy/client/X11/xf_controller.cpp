/*
 * Routes application starts from any thread to one controller thread, which sends each start to
 * the server only after the server's shell side is reported ready. Callers post a StartRappMsg and
 * block on its promise until the thread decides. A server-ready message releases a start held
 * while waiting. The thread also launches the control socket and idle check through hooks. Use one
 * instance: start it, post messages, then stop and join it; exit does all of these. When the loop
 * ends, queued starts are refused rather than left waiting.
 */
#include "xf_controller.h"

#include <sys/prctl.h>
#include <winpr/wlog.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "xf_control.h"
#include "xf_idle.h"
#include "xf_transport_queue.h"

#define TAG "ControllerMgr"

namespace {

// Producers only reach the controller thread through queue_. pending_ and servInited_ are touched
// only by msg_handle on that thread.
class ControllerMgr {
public:
    // The promise lets the posting thread wait for the controller's answer to this one request.
    struct StartRappMsg : TransportMsg {
        explicit StartRappMsg(std::shared_ptr<rapp_start_req> r)
            : TransportMsg(kStartRapp), request(std::move(r)) {}
        std::shared_ptr<rapp_start_req> request;
        std::promise<bool> taken;  // the controller's decision
    };

    ControllerMgr(xf_context* xfc, xf_controller_hooks hooks)
        : xfc_(xfc), hooks_(std::move(hooks)), queue_(3) {}

    void start() {
        thread_ = std::thread([this] { Loop(); });
    }

    // Clears running_ and stops the queue so Loop ends, then stops the idle-check and socket
    // threads. It does not wait for any of them; join() does that.
    bool stop() {
        running_ = false;
        queue_.stop();
        stop_idel_check_thread();
        stop_uds_thread();
        // The start-request watch stops here too, once it exists.
        return true;
    }

    // Call after stop(). Otherwise Loop keeps waiting on the queue and the join blocks.
    bool join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        join_idel_check_thread();
        join_uds_thread();
        return true;
    }

    // Blocks the caller until the controller thread sets the promise. It must not be called from
    // the controller thread itself, which would then wait on its own answer.
    bool on_rapp_start(const std::shared_ptr<rapp_start_req>& request) {
        auto msg = std::make_shared<StartRappMsg>(request);
        std::future<bool> decision = msg->taken.get_future();
        if (!queue_.send_msg(msg, kControllerSendSeconds)) {
            WLog_ERR(TAG, "send StartRappMsg failed!");
            return false;
        }
        // A start the controller drops is a refused start for its requester.
        // Every queued start is answered: handled, or refused at the stop.
        return decision.get();
    }

    bool on_serv_inited() {
        if (!queue_.send_msg(std::make_shared<TransportMsg>(TransportMsg::kServInited),
                             kControllerSendSeconds)) {
            WLog_ERR(TAG, "send serv_inited msg failed!");
            return false;
        }
        return true;
    }

private:
    // Failures of the control socket and the idle check are logged only. The loop runs either way.
    void Loop() {
        prctl(PR_SET_NAME, "controller_mgr");
        // A session without them still starts its applications: the
        // requests waiting on this thread's answers are not left hanging.
        if (hooks_.startControlSocket && !hooks_.startControlSocket()) {
            WLog_ERR(TAG, "satrt_uds_thread failed!");
        }
        if (hooks_.startIdleCheck && !hooks_.startIdleCheck()) {
            WLog_ERR(TAG, "start_idel_check_thread failed!");
        }
        running_ = true;
        for (;;) {
            std::shared_ptr<TransportMsg> msg;
            if (!queue_.get_msg_wait(msg)) {
                break;
            }
            if (!msg_handle(msg)) {
                WLog_ERR(TAG, "msg_handle failed!");
            }
            // Checked after each message, so a stop() that arrives during handling ends the loop
            // after the current message.
            if (!running_) {
                break;
            }
        }
        // Whatever is still queued is refused, not left waiting.
        for (;;) {
            std::shared_ptr<TransportMsg> left;
            if (!queue_.take_left(left)) {
                break;
            }
            if (left->type == TransportMsg::kStartRapp) {
                static_cast<StartRappMsg*>(left.get())->taken.set_value(false);
            }
        }
    }

    bool msg_handle(const std::shared_ptr<TransportMsg>& msg) {
        switch (msg->type) {
            case TransportMsg::kStartRapp: {
                auto* start = static_cast<StartRappMsg*>(msg.get());
                WLog_INFO(TAG, "recved start_rapp!");
                bool taken = false;
                // At most one start is held: while one waits in pending_, or while a start awaits
                // its result, any new one is refused.
                if (!pending_.empty()) {
                    WLog_WARN(TAG, "request is not empty!");
                } else if (hooks_.isOpenResource && hooks_.isOpenResource()) {
                    WLog_WARN(TAG, "is open resource ...");
                } else if (servInited_) {
                    WLog_INFO(TAG, "start_remote_application ...");
                    if (hooks_.startRemoteApplication) {
                        hooks_.startRemoteApplication(start->request);
                    }
                    taken = true;
                } else {
                    WLog_INFO(TAG, "push start rapp req to queue ...");
                    pending_.push_back(start->request);
                    taken = true;
                }
                start->taken.set_value(taken);
                return taken;
            }
            // servInited_ never goes back to false. The one held start is sent now, and any later
            // start goes out directly.
            case TransportMsg::kServInited:
                WLog_INFO(TAG, "recved serv_inited!");
                servInited_ = true;
                if (!pending_.empty()) {
                    std::shared_ptr<rapp_start_req> request = pending_.front();
                    pending_.pop_front();
                    if (request && hooks_.startRemoteApplication) {
                        WLog_INFO(TAG, "start_remote_application ...");
                        hooks_.startRemoteApplication(request);
                    }
                }
                return true;
            default:
                WLog_ERR(TAG, "unknown msg type!");
                return false;
        }
    }

    [[maybe_unused]] xf_context* xfc_;  // the client context's work arrives with it
    xf_controller_hooks hooks_;
    TransportQueue queue_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool servInited_ = false;  // the controller thread's alone, as is pending_
    std::deque<std::shared_ptr<rapp_start_req>> pending_;
};

// The one controller. Start refuses to make a second while this is set, and exit resets it.
std::shared_ptr<ControllerMgr> s_ctrl_mgr;

}  // namespace

bool xf_controller_mgr_start(xf_context* xfc, const xf_controller_hooks& hooks) {
    if (xfc == nullptr || s_ctrl_mgr) {
        WLog_ERR(TAG, "xf_controller_mgr_start parm error");
        return false;
    }
    s_ctrl_mgr = std::make_shared<ControllerMgr>(xfc, hooks);
    s_ctrl_mgr->start();
    return true;
}

bool xf_controller_mgr_start_rapp(const std::shared_ptr<rapp_start_req>& request) {
    if (!s_ctrl_mgr || !request) {
        WLog_ERR(TAG, "s_ctrl_mgr has been deleted!");
        return false;
    }
    return s_ctrl_mgr->on_rapp_start(request);
}

bool xf_controller_mgr_on_serv_inited() {
    if (!s_ctrl_mgr) {
        WLog_ERR(TAG, "s_ctrl_mgr has been deleted!");
        return false;
    }
    return s_ctrl_mgr->on_serv_inited();
}

bool xf_controller_mgr_stop() {
    if (!s_ctrl_mgr) {
        WLog_ERR(TAG, "s_ctrl_mgr has been deleted!");
        return false;
    }
    return s_ctrl_mgr->stop();
}

// Stops, joins, then drops the instance so a new start is possible. It returns true even when no
// instance exists.
bool xf_controller_mgr_exit() {
    if (!s_ctrl_mgr) {
        return true;
    }
    s_ctrl_mgr->stop();
    s_ctrl_mgr->join();
    s_ctrl_mgr.reset();
    return true;
}
