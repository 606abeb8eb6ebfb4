// Every installed absolute path of the suite is resolved here, under a root
// read once from MORVANE_ROOT (unset or empty: the real root). Tests point a
// whole group of programs, and the children they start, at a temporary folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "Morvane/SharedNames.h"

namespace torvin {
namespace paths {

// The root prefix without a trailing "/" ("" for the real root).
const std::string& Root();
// Prefixes an absolute system path with the root.
std::string Resolve(const std::string& absolute);

std::string EtcDir();  // /etc/morvane/hastor
std::string RunDir();  // /run/morvane/hastor
std::string LogDir();  // /var/log/morvane/hastor
// The logs of root's daemons, a folder only root changes (not LogDir(), which
// every user may write): /var/log/morvane/root
std::string RootLogDir();
std::string BinDir();  // /usr/local/morvane/hastor/bin
// Programs only the suite's own programs start (the session bar behind its
// first stage): /usr/local/morvane/hastor/libexec
std::string LibexecDir();

std::string Etc(const std::string& name);         // a file under EtcDir()
std::string Run(const std::string& name);         // a file under RunDir()
std::string Bin(const std::string& name);         // a program under BinDir()
std::string Libexec(const std::string& name);     // a program under LibexecDir()
std::string Tmp(const std::string& name);         // one of the fixed names under /tmp
std::string System(const std::string& absolute);  // /etc/os-release and the like

// The folders every user may write (/tmp, the run and the log folder), and a
// name of the one list of names the suite uses in them (Morvane/SharedNames.h),
// with its number when it takes one.
std::string SharedDir(morvane::shared::Folder folder);
std::string Shared(const morvane::shared::Name& name, unsigned long long number = 0);
// The same with the number as given (a launch option's digits, kept as they
// are); "" when it is no number of at most 20 digits.
std::string Shared(const morvane::shared::Name& name, const std::string& number);

// The folders of one user's own inside the shared run and log folders, named
// by the uid (torvin::OpenOwnFolder makes them, 0700): a user's single-instance
// locks, and the logs of every user, root's programs too (root's daemons log
// in RootLogDir()).
std::string UserRunDir(uid_t uid);  // RunDir()/<uid>
std::string UserLogDir(uid_t uid);  // LogDir()/<uid>
// A file in the folder of this process's user.
std::string UserRun(const std::string& name);
std::string UserLog(const std::string& name);

// Files named by the suite in more than one place.
std::string VersionFile();  // the client version, one line
// The network-status records of this process's user and their lock, the
// user's own as the records' reader and writer (hastor and corvel) both run
// as the user: NetStatus/ (with the "/") in UserLogDir(), nr.lock in
// UserRunDir().
std::string NetStatusDir();
std::string NetRecordLockFile();
// The root daemon's own run folder, which only root writes (unlike the shared
// RunDir()) and every user may look into, and the mark in it that stands
// while the suite's package installs (Torvin/UpdateMark.h).
std::string RootRunDir();      // /run/morvane/wardeck
std::string UpdateMarkFile();  // RootRunDir()/update_installing
// The root daemon's work folder, which only root may enter: the update's
// locks (one per requesting uid, one for the installation) and its downloads.
std::string RootWorkDir();   // /var/lib/morvane/wardeck
std::string DpkgAdminDir();  // /var/lib/dpkg, the package database

// The user's home and XDG folders (from HOME and the XDG variables).
std::string HomeDir();
std::string UserConfigDir();  // ~/.config/morvane/hastor
// The user's own data of the desktop integration, under XDG_DATA_HOME (or
// ~/.local/share): every user writes only below their own home.
std::string UserDataDir();      // ~/.local/share/morvane/hastor
std::string ShortcutIconDir();  // icons the desktop and start-menu entries name
std::string ResIconDir();       // the resources' icons the tray agent shows
// The file in ResIconDir() of one resource's icon, from the icon name the VDC
// gives: the client service fetches it there and the tray agent shows it from
// there, both through this. Empty when the name cannot be a file name.
std::string ResIconFile(const std::string& iconName);
std::string TaskbarIconDir();            // icons of the remote-application windows' entries
std::string ShortcutProcessingMarker();  // present while a shortcut refresh runs

// The installed files of a key store: three key parts and the encrypted work
// key, in the order SafeKey::GetEncryptKey takes them (read only).
struct KeyFiles {
    std::string part1;
    std::string part2;
    std::string part3;
    std::string workKey;
};
// Each program finds its own set: the base libraries' local key store, and
// the set the local agent and the login client share.
KeyFiles LocalKeyStoreFiles();
KeyFiles AgentKeyFiles();
// The agent's encrypted authentication-keep file under UserConfigDir().
std::string AuthKeepFile();
// The local agent's HTTPS endpoint certificate followed by its key, the
// user's own (0600) under UserConfigDir(); the login client pins the
// certificate in it.
std::string AgentCertFile();
// The empty file by which the tray tells the client service that the user
// logged out, under UserConfigDir() (the user's own folder, not /tmp).
std::string LogoutFlagFile();

// Tests only: resolve against another root from now on.
void SetRootForTesting(const std::string& root);

}  // namespace paths
}  // namespace torvin
