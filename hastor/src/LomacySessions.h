// Remote applications on application servers, shown by lomacy: one lomacy
// per application server (at most ten at once, sequence numbers 0..9, each
// serving lomacy.sock.<n>). The first application of a server starts its
// lomacy; every further one is handed to the running lomacy. The table of
// these processes lives in AgentService.
#pragma once

#include <sys/types.h>

#include <string>

// Opens a remote application of an application server: asks the VDC which
// server serves it, then hands it to that server's lomacy or starts one.
// filePath, when not empty, is a local file below the user's home to open
// with the application. 0 (or the send result when a lomacy already serves
// the server), -1 on failure (the tray has been told why where it applies).
int StartWinServerRemoteApp(int rcId, const std::string& filePath);

// Sends rapp_start_app with the last remote-application information to the
// lomacy of a sequence number: 0, or -1 when it could not be sent.
int StartUpRappRemoteApp(int sequence);

// Asks the lomacy of a sequence number to log its session off (nothing for a
// number outside 0..9).
void LogoffLomacy(int sequence);

// The MapDisk value of the configuration document's RemoteApp element: 0,
// or -1 (logged) when it cannot be read.
int GetDiskMapStatus(const std::string& confXml, int* diskMapStatus);

// The remote-application information text (JSON from the VDC) with its
// AppParam member set to appParam, in compact form; false (logged) when the
// text is not a JSON object or nests too deep.
bool ReplaceAppParam(const std::string& info, const std::string& appParam, std::string& out);

// The parameter text that makes the remote application open a local file:
// the file's path below the home folder on the mapped drive, with "\"
// separators, in double quotes. Both paths are resolved first; the file must
// lie below the home folder. False (logged) for a file outside it, one that
// cannot be resolved, one whose name would end the quoted text early, or a
// text longer than 8191 characters.
bool BuildFileAppParam(const std::string& filePath, const std::string& home, std::string& appParam);

// The end of a lomacy was reaped (from the child-exit loop).
void HandleLomacyQuit(pid_t pid, int status);
