/*
 * Watches the input-device folder with inotify on its own thread and ends the user's session when
 * no file read is seen within the time-out. Run polls a non-blocking descriptor every 5 ms.
 * HasInputEvent scans each read for access records, and NoteInput stamps lastInput_. The loop ends
 * either when running_ is cleared through StopWatch or when the time-out passes, and only the
 * second case calls OnTimeout.
 */
#include "InputWatch.h"

#include <errno.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "AgentService.h"
#include "ClientState.h"
#include "ServiceManager.h"
#include "Torvin/LogFile.h"
#include "Torvin/Util.h"
#include "TupalClient.h"
#include "Torvin/ProcessSignal.h"

namespace {

// Offsets inside that head: wd at 0, mask at 4, cookie at 8 and name length at 12, each 4 bytes.
constexpr size_t kEventHead = 16;  // wd, mask, cookie, name length
// One read takes at most 256 bytes; records still queued in the kernel are read on the next pass
// of the loop.
constexpr size_t kReadSize = 256;

// Copies the 4 bytes out with memcpy, so a field at an offset not aligned for uint32_t is still
// read correctly.
uint32_t Word(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

}  // namespace

InputWatch* InputWatch::GetInstance() {
    static InputWatch instance;
    return &instance;
}

InputWatch::InputWatch() : ECThread("InputWatch") {}

InputWatch::~InputWatch() {
    // A watch still running at exit is stopped before its object goes.
    StopWatch();
    Release();
}

void InputWatch::SetWatchedFolderForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> lock(folderMutex_);
    folder_ = folder;
}

void InputWatch::NoteInput() {
    lastInput_ = getSinceStartedUpS();
}

bool InputWatch::HasInputEvent(const uint8_t* data, size_t length) {
    bool input = false;
    size_t at = 0;
    // at never passes length, because the bound check below stops before such a step, so length -
    // at cannot wrap. A null buffer gives false.
    while (data != nullptr && length - at >= kEventHead) {
        const uint32_t mask = Word(data + at + 4);
        const uint32_t nameLength = Word(data + at + 12);
        // Only an access to a named entry counts; an event on the watched folder itself carries a
        // name length of 0.
        if (nameLength != 0 && (mask & IN_ACCESS) != 0) {
            input = true;
        }
        if (nameLength > length - at - kEventHead) {
            break;  // a record cut off by the end of the read
        }
        // Example: with length 40, one record with a 16-byte name moves at to 32, and the 8 bytes
        // left are shorter than a head and end the loop.
        at += kEventHead + nameLength;
    }
    return input;
}

bool InputWatch::Init() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        folder = folder_.empty() ? "/dev/input" : folder_;
    }
    // Closes any descriptor left from an earlier start before a new one is opened.
    Release();
    // Non-blocking, so ReadEvents returns at once when no event waits and the loop can go back to
    // check running_ and the time-out.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        MV_LOGE("inotify init failed");
        return false;
    }
    watchFd_ = inotify_add_watch(inotifyFd_, folder.c_str(), IN_ALL_EVENTS);
    if (watchFd_ < 0) {
        MV_LOGE("add watch failed");
        close(inotifyFd_);
        inotifyFd_ = -1;
        return false;
    }
    MV_LOGI("init watch thread");
    return true;
}

void InputWatch::Release() {
    // Nothing is open, so a second call returns here.
    if (inotifyFd_ < 0) {
        return;
    }
    if (watchFd_ >= 0 && inotify_rm_watch(inotifyFd_, watchFd_) != 0) {
        MV_LOGE("notify_rm_watch error!");
    }
    watchFd_ = -1;
    close(inotifyFd_);
    inotifyFd_ = -1;
    MV_LOGI("uinit watch thread");
}

void InputWatch::ReadEvents() {
    // Aligned for the event records the kernel writes.
    alignas(struct inotify_event) uint8_t buffer[kReadSize];
    ssize_t n = read(inotifyFd_, buffer, sizeof(buffer));
    if (n <= 0) {
        return;
    }
    if (HasInputEvent(buffer, static_cast<size_t>(n))) {
        NoteInput();
    }
}

void InputWatch::Run() {
    MV_LOGI("InputWatch begin running");
    const int initial = timeout_.load();
    if (initial == 0) {
        MV_LOGD("Close no input timeout event!(%d)", initial);
        Release();
        return;
    }
    // Starting counts as input, so the full time-out is measured from now.
    NoteInput();
    // Example: a time-out of 300 with the last input stamped at 1000 keeps the loop going until
    // getSinceStartedUpS passes 1300.
    while (running_ && getSinceStartedUpS() <= lastInput_.load() + timeout_.load()) {
        ReadEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The descriptor is closed only here, after the loop's last read.
    Release();
    if (!running_) {
        // Stopped by the end of the sessions: nobody is logged out.
        return;
    }
    OnTimeout();
    // Ended by itself: the next session start watches again.
    running_ = false;
}

void InputWatch::OnTimeout() {
    const int timeout = timeout_.load();
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        MV_LOGI("[UDM] no input timeout, logout vdc");
        TupalClient::LogoutVDC(false, false);
        return;
    }
    AgentService* agent = AgentService::GetInstance();
    // Neither a desktop session nor any lomacy is left, so there is no one to log out.
    if (agent->GetSessionPid() < 1 && !agent->HasLomacyPid()) {
        MV_LOGI("InputWatch end running, timeout[ %d ] normal quit", timeout);
        return;
    }
    pid_t tray = ClientState::GetInstance()->GetTrayPid();
    if (tray < 1) {
        MV_LOGE("tray already abnormal exit !!");
    } else {
        torvin::SignalChild(tray, SIGTERM);
    }
    MV_LOGI("InputWatch end running, timeout[ %d ] logout user success", timeout);
}

bool InputWatch::StartWatch() {
    const pthread_t id = GetThreadId();
    // Joins only a different thread; a thread waiting for itself would never return.
    if (id != 0 && !pthread_equal(id, pthread_self())) {
        Join();  // a watch that ended on its time-out
    }
    return Start(0);
}

void InputWatch::StopWatch() {
    const pthread_t id = GetThreadId();
    // From the watch thread itself the loop can only be asked to end, since Stop would wait for
    // the very thread that calls it.
    if (id != 0 && pthread_equal(id, pthread_self())) {
        RequestStop();
        return;
    }
    Stop();
}
