// Test helpers: a tos::thread that runs a test body, and a record of the
// procedure calls that ran.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zentak/zentak.h"

namespace zentaktest {

// Runs body on a tos::thread started by the constructor.
class OnThread {
public:
    explicit OnThread(std::function<void()> body) : body_(std::move(body)), thread_(&Run, this) {}
    tos::thread& thread() { return thread_; }
    tos::thread* get() { return &thread_; }

private:
    static void* Run(OnThread* self) {
        self->body_();
        return nullptr;
    }
    std::function<void()> body_;
    tos::thread thread_;
};

// Collects the names of calls in the order they ran, with the thread each
// ran on.
class CallLog {
public:
    struct Call {
        CallLog* log;
        std::string name;
        std::function<void()> extra;
    };

    // A call argument that lives as long as the log.
    Call* Make(const std::string& name, std::function<void()> extra = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::unique_ptr<Call>(new Call{this, name, std::move(extra)}));
        return calls_.back().get();
    }

    static void Run(void* arg) {
        auto* call = static_cast<Call*>(arg);
        if (call->extra) {
            call->extra();
        }
        std::lock_guard<std::mutex> lock(call->log->mutex_);
        call->log->ran_.push_back(call->name);
        call->log->threads_.push_back(tos::get_current_thread());
    }

    std::vector<std::string> Ran() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ran_;
    }
    std::vector<tos::thread*> Threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    size_t Count() const { return Ran().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Call>> calls_;
    std::vector<std::string> ran_;
    std::vector<tos::thread*> threads_;
};

}  // namespace zentaktest
