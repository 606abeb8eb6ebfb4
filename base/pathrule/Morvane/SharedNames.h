// Every name the suite makes or opens in a folder that every user may write:
// /tmp, the run folder and the log folder. Anyone can predict such a name, so
// another user can take it first; each entry says who may hold it and what
// the suite does with it, and tests/SharedNames_test.cpp plants each one, as
// another user, in every form a name can take. A name in a shared folder that
// is not in this list is a fault; add its entry, and its row to that test.
// scripts/check-rules.sh refuses a Name written anywhere else, and a constant
// here that kAll leaves out, which that test would never see.
// Header only, for pellow and the corvel plug-ins, which may not link
// libtorvin (whose Torvin/Paths.h resolves these under the root).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "Morvane/PathRule.h"

namespace morvane {
namespace shared {

enum class Folder {
    kTmp,  // /tmp
    kRun,  // /run/morvane/hastor
    kLog,  // /var/log/morvane/hastor
};

// Who holds the name, and so what may stand there.
enum class Holder {
    // "<uid>": each user's own folder, made 0700 by that user, or by root's
    // wardeck for the uid its socket names when something else stands there.
    kUserFolder,
    // A socket that one user's session serves at a time: a socket of another
    // user that nobody listens on, or anything else of another user, is
    // cleared by root's wardeck on the starting user's request.
    kSessionSocket,
    // A socket of a daemon of root's: root replaces whatever stands there.
    kRootSocket,
    // A socket a program outside the suite serves (corvel's control
    // socket): the suite only connects, and sends only to its own user's or
    // root's server.
    kOutsideSocket,
    // A file of one user's session (the bar's dumps and flags), written in
    // one step or cleared by wardeck as a session socket is.
    kUserFile,
    // A file root makes for the installation's scripts: made aside and
    // renamed over whatever stands there.
    kRootFile,
    // A mark another program of the session leaves (the screen lock's pid,
    // an address conflict): read only when it is a file of the user's own or
    // root's, never through a link, never waiting on a pipe.
    kSessionMark,
};

struct Name {
    Folder folder;
    const char* name;   // the whole name, or what comes before the number
    const char* after;  // what follows the number; nullptr: no number
    Holder holder;

    bool numbered() const { return after != nullptr; }
    // The name with its number (or without, for a name that takes none).
    std::string With(unsigned long long number) const {
        return numbered() ? name + std::to_string(number) + after : std::string(name);
    }
    // Whether text is this name (with some number, for a numbered one).
    bool Matches(const std::string& text) const {
        const size_t head = strlen(name);
        if (!numbered()) {
            return text == name;
        }
        const size_t tail = strlen(after);
        if (text.size() <= head + tail || text.compare(0, head, name) != 0 ||
            text.compare(text.size() - tail, tail, after) != 0) {
            return false;
        }
        for (size_t i = head; i < text.size() - tail; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
        }
        return text.size() - tail - head <= 20;
    }
};

// Each user's own folder, named by the uid, in the run folder (the user's
// single-instance locks and the lock of its network records) and in the log
// folder (the logs of every user, root's programs other than its daemons
// included, and the user's network records).
constexpr Name kUserRunFolder{Folder::kRun, "", "", Holder::kUserFolder};
constexpr Name kUserLogFolder{Folder::kLog, "", "", Holder::kUserFolder};

// The sockets corvel and the suite's programs find by fixed names.
constexpr Name kHastorSocket{Folder::kRun, "hastor.sock", nullptr, Holder::kSessionSocket};
constexpr Name kOstrelSocket{Folder::kRun, "ostrel.sock", nullptr, Holder::kSessionSocket};
constexpr Name kQuorinSocket{Folder::kRun, "quorin.sock", nullptr, Holder::kSessionSocket};
constexpr Name kFennigSocket{Folder::kRun, "fennig.sock", nullptr, Holder::kSessionSocket};
constexpr Name kKimbalSocket{Folder::kRun, "kimbal.sock", nullptr, Holder::kSessionSocket};
constexpr Name kPelgrimSocket{Folder::kRun, "pelgrim.sock", nullptr, Holder::kSessionSocket};
constexpr Name kLomacySocket{Folder::kRun, "lomacy.sock.", "", Holder::kSessionSocket};
constexpr Name kWardeckSocket{Folder::kRun, "wardeck.sock", nullptr, Holder::kRootSocket};
constexpr Name kPellowdSocket{Folder::kRun, "vdi_pellowd.sock", nullptr, Holder::kRootSocket};
constexpr Name kCorvelSocket{Folder::kRun, "spicec/socket.[", "]", Holder::kOutsideSocket};

// The session bar's status dumps, read by other programs of the session, and
// the flag that stands while a restore it ordered runs.
constexpr Name kBarUsbList{Folder::kRun, "tupal-bar-usblist.txt", nullptr, Holder::kUserFile};
constexpr Name kBarNetworkStatus{Folder::kRun, "tupal-bar-networkstatus.txt", nullptr,
                                 Holder::kUserFile};
constexpr Name kBarSnapshotList{Folder::kRun, "tupal-bar-snatshotlist.txt", nullptr,
                                Holder::kUserFile};
constexpr Name kRecoverFlag{Folder::kTmp, "vm_recover_flag", "", Holder::kUserFile};

// Marks of the session's other programs that the bar reads.
constexpr Name kScreenLocked{Folder::kRun, "screen_locked", nullptr, Holder::kSessionMark};
constexpr Name kIpConflict{Folder::kRun, "ipconflict", nullptr, Holder::kSessionMark};
// The flag an earlier updater left while it ran; the updater window removes
// it when it is the user's own.
constexpr Name kUpdatingFlag{Folder::kRun, "is_updating", nullptr, Holder::kSessionMark};

// The flag root's updater makes for the package scripts just before they run.
constexpr Name kNewVersionFlag{Folder::kTmp, "new_version_vdc_updte", nullptr, Holder::kRootFile};

constexpr const Name* kAll[] = {
    &kUserRunFolder, &kUserLogFolder, &kHastorSocket,  &kOstrelSocket,     &kQuorinSocket,
    &kFennigSocket,  &kKimbalSocket,  &kPelgrimSocket, &kLomacySocket,     &kWardeckSocket,
    &kPellowdSocket, &kCorvelSocket,  &kBarUsbList,    &kBarNetworkStatus, &kBarSnapshotList,
    &kRecoverFlag,   &kScreenLocked,  &kIpConflict,    &kUpdatingFlag,     &kNewVersionFlag,
};

// The entry text is, in folder (the name of a user's folder is its uid);
// nullptr when it is none.
inline const Name* Find(Folder folder, const std::string& text) {
    for (const Name* entry : kAll) {
        if (entry->folder == folder && entry->Matches(text)) {
            return entry;
        }
    }
    return nullptr;
}

// The folder's path under root (without a trailing "/").
inline std::string FolderPath(const std::string& root, Folder folder) {
    switch (folder) {
        case Folder::kTmp:
            return root + "/tmp";
        case Folder::kRun:
            return root + pathrule::kRunDir;
        case Folder::kLog:
            return root + pathrule::kLogDir;
    }
    return std::string();
}

// The folder as wardeck's requests name it, and back.
inline const char* FolderWord(Folder folder) {
    switch (folder) {
        case Folder::kTmp:
            return "tmp";
        case Folder::kRun:
            return "run";
        case Folder::kLog:
            return "log";
    }
    return "";
}
inline bool FolderOfWord(const std::string& word, Folder* folder) {
    for (Folder f : {Folder::kTmp, Folder::kRun, Folder::kLog}) {
        if (word == FolderWord(f)) {
            *folder = f;
            return true;
        }
    }
    return false;
}

}  // namespace shared
}  // namespace morvane
