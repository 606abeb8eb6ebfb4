// Worker threads and their message loops: every active object of the
// clipboard library owns one thread that handles posted messages one by one,
// in posting order.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

// How a thread is created; replaceable so that a test can make creation fail.
typedef int (*SorrelThreadCreate)(pthread_t* thread, const pthread_attr_t* attributes,
                                  void* (*body)(void*), void* argument);
extern std::atomic<SorrelThreadCreate> g_sorrel_thread_create;

class CVDThread {
public:
    CVDThread() = default;
    virtual ~CVDThread();
    CVDThread(const CVDThread&) = delete;
    CVDThread& operator=(const CVDThread&) = delete;

    // 1 when the thread was started, 0 when it runs already or cannot start.
    virtual uint32_t Start();
    // Asks the thread to end; does not wait.
    virtual uint32_t Stop();
    virtual void printStatus();

protected:
    virtual void Run() = 0;
    void waitThread();
    bool Running() const { return m_bRunning.load() != 0; }

    std::atomic<int> m_bRunning{0};
    std::atomic<pthread_t> m_hThread{0};

private:
    static void* ThreadProc(void* object);
};

// Message codes of the library's loops.
enum ClipdrLoopMessage : uint32_t {
    MSG_SEND = 100,
    MSG_CONNECT = 101,
    MSG_DISCONNECT = 102,
    MSG_RECV_DATA = 103,
    MSG_NOTIFY = 200,
    MSG_PROCESS_OPERATION = 300,
    MSG_SEND_FORMATLIST = 301,
    MSG_SAVE_FILE_DATA = 302,
    MSG_SET_FILES_TO_CLIPBOARD = 303,
    MSG_REQUEST_CLIP_DATA = 304,
    MSG_CANCEL_COPY_FILE = 305,
    MSG_CLEAR_CLIPBOARD = 306,
    MSG_GET_FORMATLIST = 307,
    MSG_DROP_FILE = 308,
};

typedef void (*ChannelMsgRelease)(void* data);

// One queued message. Its handler owns it and its data; the release function
// frees the data only of a message that is destroyed unhandled.
struct ChannelMsgSt {
    uint32_t msg;
    uint32_t value;
    void* data;
    ChannelMsgRelease Callback;
};

namespace CLIPDR {

class CClipdrLoop : public CVDThread {
public:
    explicit CClipdrLoop(const char* subName);
    ~CClipdrLoop() override;

    uint32_t Start() override;
    // Clears the run flag under the loop mutex and wakes the loop, so that a
    // stop is never missed; messages still queued stay queued.
    uint32_t Stop() override;
    void printStatus() override;
    virtual void WaitThread();
    // Queues a message whether or not the thread runs; 4 when no record can
    // be allocated (the caller keeps its data).
    uint32_t PostMessageToThread(uint32_t msg, uint32_t value, void* data,
                                 ChannelMsgRelease release);
    virtual uint32_t PushMessage(ChannelMsgSt* message);
    virtual bool IsSelfExecute();

protected:
    void Run() override;
    // Handles the message and frees it (and its data, as its code says).
    virtual void HandleMessage(ChannelMsgSt* message) = 0;
    virtual void MessageLoop();
    // The most-derived class name of the object, for the loop's logs.
    std::string LoopClassName();
    // Calls body(index, message) for each queued message, under the loop mutex.
    template <typename Body>
    void ForEachQueued(Body body) {
        std::lock_guard<std::mutex> lock(m_listMutex);
        int index = 0;
        for (ChannelMsgSt* message : mMsgList) {
            body(index++, message);
        }
    }

private:
    std::list<ChannelMsgSt*> mMsgList;
    std::string mSubName;
    std::mutex m_listMutex;
    std::condition_variable m_listCondition;
};

}  // namespace CLIPDR
