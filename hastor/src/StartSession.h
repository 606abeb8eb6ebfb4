// Opening a resource: the request from ostrel (or from hastor.sock) becomes a
// desktop shown again, a switch of the running desktop, a new desktop session
// or a remote application, and one result code goes back to ostrel.
#pragma once

#include <cstdint>
#include <string>

#include "SpiceSession.h"
#include "Torvin/AgentProtocol.h"

// Result codes of a start, as ostrel reads them.
enum StartResult {
    START_RESULT_OK = 0,        // started, shown again, switch asked, or shown by the tray
    START_RESULT_TOO_FAST = 1,  // less than 1000 ms after the previous open
    START_RESULT_BAD_TYPE = 2,  // a resource type hastor cannot start
    START_RESULT_FAILED = 3,    // no such resource, or the start failed
};

// Opens the resource of the request; filePath, when not empty, is a local file
// to open with the application. False only without a request; otherwise the
// outcome went to ostrel as a start result.
bool StartRemoteSession(const torvin::AgentStartSession* request, const std::string& filePath);

// Signs on to the UDM VDC of an access key: 0 (signed on), 3 (no such VDC),
// 5 (the client must be updated first), 6 (the sign-on failed) or 7 (refused).
// A client that must be updated first is offered the update by the tray, with
// eventId, the start's event id, for the answer.
int UDMAuthVDCByRcId(int rcId, const std::string& accessKey, uint32_t eventId = 0);

// Whether the local client (version number l) must be updated before it uses
// a VDC that asks for version number v.
bool NeedClientUpdate(int localVersion, int vdcVersion);

// The user's home folder as the desktop names it (the first line xdg-user-dir
// prints, at most 127 characters); empty when it prints nothing.
std::string XdgUserHomeDir();

// The 31-bit hash that names a mapped home folder.
uint32_t StringHash(const std::string& text);

// Fills the file-application record for a local file: the application path,
// and, when the file lies inside the user's home folder (home: the folder's
// text as the desktop names it), its path relative to that folder with "\"
// separators and the mapped home's name. False (both left empty) for a file
// outside the home folder.
bool FillFileAppRecord(const std::string& filePath, const std::string& appPath,
                       const std::string& home, RemoteFileAppRecord& record);

// Starts the no-input watch with the configuration's time-out, when one is set.
void StartNoInputWatch();
