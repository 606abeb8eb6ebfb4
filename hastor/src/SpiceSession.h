// The desktop session: corvel shows a virtual desktop (or an application of a
// desktop pool) and at most one runs. Here it is started after its VM is
// ready, ended, switched to another resource through the session bar kimbal,
// restarted, and sent the messages that show it again or start an application
// in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

// How a running session turns into the requested one (current type → new type).
enum SwitchRcType {
    SWITCH_RC_VDI2VDI = 0,
    SWITCH_RC_VDI2SBC = 1,
    SWITCH_RC_SBC2VDI = 2,
    SWITCH_RC_SBC2SBC = 3,
    SWITCH_RC_UNKOWN = 4,
};

// An application of a desktop pool to start inside the running session.
struct RemoteAppRecord {
    uint8_t showAppMax = 0;      // 0 or 1
    uint8_t singleInstance = 0;  // 0 or 1
    std::string appPath;         // at most kAppPathMax characters
    std::string appParam;        // at most kAppParamMax characters
    std::string appDirectory;    // at most kAppPathMax characters
    static constexpr size_t kAppPathMax = 259;
    static constexpr size_t kAppParamMax = 719;
};

// A local file to open with an application inside the running session.
struct RemoteFileAppRecord {
    std::string appPath;         // at most kPathMax characters each
    std::string relateFilePath;  // the file's path below the mapped home, "\" separated
    std::string mapPath;         // the mapped home's name
    static constexpr size_t kPathMax = 259;
};

// The switch type for the running session's rc type and the new one.
int GetSwitchRcType(uint32_t currentRcType, uint32_t newRcType);

// Starts a desktop (rc type 0) or a desktop-pool application (rc type 1) once
// its VM is ready: 0 once corvel has fetched its session parameters; -1 when
// the VM query or the tray refused it, or corvel did not start, ended or did
// not fetch them in time (it is then ended).
int StartVdesktop(int rcId, uint32_t rcType);
// The same for a desktop, without marking the session as switched.
int StartVdesktop(int rcId);
// Starts corvel; its pid becomes the session pid (-1 when it could not start).
void StartSession();
// Ends the running corvel, if any.
void CloseCurrentRc();
// Ends one of our child processes: SIGTERM up to seven times, then SIGKILL,
// stepMs apart, until no live child of that pid and name is left.
void ForceKillProcess(pid_t pid, const std::string& name, int stepMs = 500);
// Whether pid is a live child of this process whose name holds name as a word.
bool IsLiveChild(pid_t pid, const std::string& name);
// Whether pid is a live process below ancestor in the process tree.
bool IsDescendantOf(pid_t pid, pid_t ancestor);
// Restarts the current resource (the tray asked to reconnect).
void HandleSBCReconnect();
// Closes the running desktop and starts the resource recorded for the switch.
void HandleSwitchRc();

// Messages to the session bar and to corvel's control socket.
int NotifyBarSwitchRc(int switchType);
int NotifySessionExternalShow();
int StartUpRemoteApp(const RemoteAppRecord& record);
int StartUpRemoteFileApp(const RemoteFileAppRecord& record);

// Held while corvel is started and its pid recorded, and while a child's end
// is matched against that pid, so that an end reaped right after the start is
// never taken for a stranger's.
std::mutex& SessionStartMutex();
