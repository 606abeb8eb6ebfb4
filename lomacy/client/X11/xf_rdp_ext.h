// What lomacy needs of FreeRDP 2 beyond the stock library: the session's own
// log file, the terminate request delivered on a thread of its own, the
// settings the stock build has no index for, and drive redirection through
// DrivesToRedirect alone.
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <winpr/wtypes.h>

#include <string>

// Settings of lomacy's own that the stock library has no index for; one
// record lives in lomacy's client context.
struct xf_rdp_ext_settings {
    UINT32 LinkMode = 0;                    // how the VDC's tunnel is reached (index 5845)
    const BYTE* TunnelRecord = nullptr;     // the 192-byte tunnel record (index 5846), not owned
    BOOL DriveRedirectionReadOnly = FALSE;  // (index 4291)
};

// The handler lomacy registers for a terminate request, with its context.
typedef int (*xf_term_handler)(void* context);

extern "C" {

// Binds the process's root logger, and with it every WLog logger of the
// process, to the session's log file lomacy_<n>.log in the log folder
// (created 0600, never followed through a link). TRUE when the file is open.
BOOL WLog_GetRootBySN(int n);

// Registers the one terminate handler and its context (NULL, NULL
// unregisters). SIGTERM, SIGINT and SIGHUP are taken on the signal thread
// started by xf_ext_handle_signals and handed to the handler registered at
// that time; without one, the process ends as by the signal, its socket
// files removed.
void set_term_handle_info(xf_term_handler handler, void* context);

// libtorvin's log, of its levels 0 (debug) to 3 (error), into the session's log.
void Extern_BaseLog(int level, const char* text);

}  // extern "C"

// In place of freerdp_handle_signals: blocks SIGTERM, SIGINT and SIGHUP in
// the calling thread and starts the signal thread that takes them. Call it on
// the first thread before any other thread starts, so that every thread
// inherits the mask. Returns 0 on success, -1 when the thread could not
// start.
int xf_ext_handle_signals();
// Ends the signal thread (the signals stay blocked); for the end of main and tests.
void xf_ext_stop_signals();

// The session's log file for a sequence number.
std::string xf_ext_session_log_path(int n);

// Disk redirection: clears every drive setting of the stock library, then,
// for a non-empty list of mount points separated by ";", sets DrivesToRedirect
// to a copy of it (the stock client turns each entry into a drive when it
// loads its channels). RedirectHomeDrive (4289) is never set. The read-only
// wish is kept in ext. FALSE when the settings refuse a value.
BOOL xf_ext_redirect_drives(rdpSettings* settings, xf_rdp_ext_settings* ext, const char* paths,
                            BOOL readOnly);

// The two tunnel settings, kept in ext rather than the stock settings.
void xf_ext_set_tunnel(xf_rdp_ext_settings* ext, UINT32 linkMode, const BYTE* tunnelRecord);
