/*
 * Runs the worker thread of each active object. CVDThread starts a pthread through the replaceable
 * creation hook, and ThreadProc records the thread's own handle before calling Run. CClipdrLoop's
 * Run drains a list of posted messages in FIFO order, giving each one to the derived HandleMessage
 * outside the list mutex. Any thread may post, and Stop clears the run flag under that same mutex
 * so the waiting loop wakes. The owner then joins with WaitThread, and the destructor releases and
 * deletes any messages still queued.
 */
#include "ClipdrLoop.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "SorrelLog.h"

// Defaults to pthread_create; a test may swap in another function, which is atomically loaded on
// each Start.
std::atomic<SorrelThreadCreate> g_sorrel_thread_create{&pthread_create};

CVDThread::~CVDThread() {
    // The destructor joins, so it blocks until Run returns unless the thread was stopped or never
    // started.
    waitThread();
}

uint32_t CVDThread::Start() {
    // Refuses only when both the flag and the handle are set; this refusal returns 0, the same
    // value as a failed creation.
    if (m_bRunning.load() != 0 && m_hThread.load() != 0) {
        SORREL_LOG(SORREL_LOG_INFO, "Start failed, m_bRunning:%d, m_hThread:%lu", m_bRunning.load(),
                   static_cast<unsigned long>(m_hThread.load()));
        return 0;
    }
    // The flag is set before creation so that the new thread's loop sees Running() as true on its
    // first check.
    m_bRunning.store(1);
    pthread_t thread = 0;
    int error = g_sorrel_thread_create.load()(&thread, nullptr, &CVDThread::ThreadProc, this);
    if (error != 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "create thread failed:%d, errno:%d, strerror:%s", error, errno,
                   strerror(error));
        // The flag is reset on failure, so the return value below is 0.
        m_bRunning.store(0);
    } else {
        m_hThread.store(thread);
    }
    SORREL_LOG(SORREL_LOG_INFO, "thread Start m_bRunning:%d, m_hThread:%lu", m_bRunning.load(),
               static_cast<unsigned long>(m_hThread.load()));
    // Returns the run flag: 1 after a successful creation, 0 otherwise.
    return static_cast<uint32_t>(m_bRunning.load());
}

uint32_t CVDThread::Stop() {
    // Only clears the flag; this base version wakes no waiter.
    m_bRunning.store(0);
    SORREL_LOG(SORREL_LOG_INFO, "thread Stop m_bRunning:%d, m_hThread:%lu", m_bRunning.load(),
               static_cast<unsigned long>(m_hThread.load()));
    return 1;
}

void CVDThread::waitThread() {
    pthread_t thread = m_hThread.load();
    SORREL_LOG(SORREL_LOG_TRACE, "m_hThread:%lu", static_cast<unsigned long>(thread));
    if (thread != 0) {
        pthread_join(thread, nullptr);
    }
    // Clearing the handle after the join makes IsSelfExecute false and keeps a later call from
    // joining again.
    m_hThread.store(0);
}

void* CVDThread::ThreadProc(void* object) {
    CVDThread* self = static_cast<CVDThread*>(object);
    if (self == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "NULL == pThis");
        return nullptr;
    }
    // The creator stores the handle only once creation has returned; the
    // thread may already be handling messages by then and must know itself.
    self->m_hThread.store(pthread_self());
    self->Run();
    SORREL_LOG(SORREL_LOG_INFO, "thread exit");
    return nullptr;
}

void CVDThread::printStatus() {
    SORREL_LOG(SORREL_LOG_INFO, "m_bRunning:%d, m_hThread:%u", m_bRunning.load(),
               static_cast<unsigned>(m_hThread.load()));
}

namespace CLIPDR {

// A null name becomes an empty string, so the c_str calls in the logs always have a valid string.
CClipdrLoop::CClipdrLoop(const char* subName) : mSubName(subName != nullptr ? subName : "") {
    SORREL_LOG(SORREL_LOG_INFO, "subName:%s", mSubName.c_str());
}

CClipdrLoop::~CClipdrLoop() {
    SORREL_LOG(SORREL_LOG_INFO, "mSubName:%s", mSubName.c_str());
    // The owner has stopped and joined the thread; this is the last resort.
    if (m_hThread.load() != 0) {
        Stop();
        waitThread();
    }
    int index = 0;
    for (ChannelMsgSt* message : mMsgList) {
        SORREL_LOG(SORREL_LOG_INFO, "mMsgList[%d]:%p->type:%u,Callback:%p", index++,
                   static_cast<void*>(message), message->msg,
                   reinterpret_cast<void*>(message->Callback));
        // The data is released only when both a release function and data exist; the record itself
        // is always deleted.
        if (message->Callback != nullptr && message->data != nullptr) {
            message->Callback(message->data);
        }
        delete message;
    }
    mMsgList.clear();
}

uint32_t CClipdrLoop::Start() {
    uint32_t started = CVDThread::Start();
    if (started == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "Call Start failed");
    }
    return started;
}

uint32_t CClipdrLoop::Stop() {
    {
        // The loop tests Running() and waits while holding this mutex, so clearing the flag here
        // cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(m_listMutex);
        CVDThread::Stop();
        m_listCondition.notify_all();
    }
    SORREL_LOG(SORREL_LOG_INFO, "now stop thread %s ", LoopClassName().c_str());
    return 1;
}

void CClipdrLoop::WaitThread() {
    waitThread();
    SORREL_LOG(SORREL_LOG_INFO, "now thread %s is Exited", LoopClassName().c_str());
}

void CClipdrLoop::Run() {
    SORREL_LOG(SORREL_LOG_INFO, "loop thread start %s", mSubName.c_str());
    MessageLoop();
    SORREL_LOG(SORREL_LOG_INFO, "thread exit %s", mSubName.c_str());
}

uint32_t CClipdrLoop::PostMessageToThread(uint32_t msg, uint32_t value, void* data,
                                          ChannelMsgRelease release) {
    // A failed allocation is returned as an error code instead of throwing.
    ChannelMsgSt* message = new (std::nothrow) ChannelMsgSt;
    if (message == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "new(std::nothrow)ChannelMsgSt failed");
        return SORREL_NO_MESSAGE_MEMORY;
    }
    message->msg = msg;
    message->value = value;
    message->data = data;
    message->Callback = release;
    SORREL_LOG(SORREL_LOG_TRACE, "Msg-TYPE:%u", msg);
    // If queueing fails, only the record is freed; the data and its release function are left to
    // the caller.
    if (PushMessage(message) == 0) {
        delete message;
        return SORREL_NO_MESSAGE_MEMORY;
    }
    return SORREL_OK;
}

uint32_t CClipdrLoop::PushMessage(ChannelMsgSt* message) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    try {
        // push_back may throw bad_alloc, which is reported as 0 while the list stays unchanged.
        mMsgList.push_back(message);
    } catch (const std::bad_alloc&) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory to queue message %u", message->msg);
        return 0;
    }
    // One notify is enough, because only the loop thread waits on this condition.
    m_listCondition.notify_one();
    return 1;
}

bool CClipdrLoop::IsSelfExecute() {
    pthread_t thread = m_hThread.load();
    // A zero handle, before the thread starts or after the join, gives false. ThreadProc stores
    // the handle itself, so this is already true when the thread handles its first message.
    return thread != 0 && pthread_equal(thread, pthread_self()) != 0;
}

void CClipdrLoop::printStatus() {
    CVDThread::printStatus();
    ForEachQueued([](int index, ChannelMsgSt* message) {
        SORREL_LOG(SORREL_LOG_INFO, "mMsgList[%d]=%p", index, static_cast<void*>(message));
    });
}

void CClipdrLoop::MessageLoop() {
    while (Running()) {
        std::unique_lock<std::mutex> lock(m_listMutex);
        SORREL_LOG(SORREL_LOG_TRACE, "pthread_mutex_lock subName:%s, size:%u", mSubName.c_str(),
                   static_cast<unsigned>(mMsgList.size()));
        // The loop re-checks after every wake-up, so a spurious wake or a wake caused by Stop
        // never pops from an empty list.
        while (mMsgList.empty() && Running()) {
            SORREL_LOG(SORREL_LOG_TRACE, "pthread_cond_wait subName:%s", mSubName.c_str());
            m_listCondition.wait(lock);
        }
        // A stop wins even when messages remain queued; they stay in the list for the destructor.
        if (!Running()) {
            SORREL_LOG(SORREL_LOG_TRACE, "pthread_mutex_unlock subName:%s", mSubName.c_str());
            break;
        }
        ChannelMsgSt* message = mMsgList.front();
        mMsgList.pop_front();
        SORREL_LOG(SORREL_LOG_TRACE, "pop_front subName:%s", mSubName.c_str());
        // The mutex is released before handling, so posters do not block. A handler may also post
        // to its own loop without deadlocking on this non-recursive mutex.
        lock.unlock();
        SORREL_LOG(SORREL_LOG_TRACE, "HandleMessage subName:%s", mSubName.c_str());
        // Running out of memory must not end the host process: the message
        // is dropped and the loop goes on.
        try {
            HandleMessage(message);
        } catch (const std::bad_alloc&) {
            SORREL_LOG(SORREL_LOG_ERROR, "out of memory, a message of %s dropped",
                       mSubName.c_str());
        }
    }
    SORREL_LOG(SORREL_LOG_TRACE, "exit subName:%s", mSubName.c_str());
}

std::string CClipdrLoop::LoopClassName() {
    // typeid on *this gives the most-derived type. If demangling fails, the mangled name is used,
    // and free(nullptr) is harmless.
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    free(demangled);
    return name;
}

}  // namespace CLIPDR
