// ksqvservice: the session service. While it runs it owns the two shared
// segments (single-sign-on cookies, BI sessions) that the driver processes of
// one user open; each user runs an instance of their own, in their own folder.
// Runs with a switch register, secure or remove it.
#pragma once
#include "core/BISessionRecord.h"
#include "core/SharedSegment.h"

#include <memory>
#include <string>
#include <vector>

// The whole program: the first argument (after the program name) that is
// exactly "/install", "/uninstall" or "/setsecurity" decides; without one the
// process runs the service in the foreground until SIGTERM or SIGINT.
int serviceProgramMain(const std::vector<std::string>& args);

// Where the systemd unit goes: "/etc/systemd/system" when root installs for
// the system's own data folder on a machine that runs systemd, else empty (no
// unit).
std::string systemdUnitFolder();

// Records this program as the service, and its systemd unit in unitFolder
// unless that is empty (SvcInstall(): systemdUnitFolder()). 0; -1 when the
// program path cannot be read.
[[nodiscard]] int SvcInstall();
[[nodiscard]] int SvcInstall(const std::string& unitFolder);
// Owner-only modes on the user's folder, its sessions and the segment files. 0 or -1.
[[nodiscard]] int SvcSetSecurity();
// Stops a running instance and waits up to 5 seconds. 0 stopped, -1 not.
[[nodiscard]] int StopService();
// Removes the registration, and the unit from unitFolder unless that is empty
// (SvcUnInstall(): systemdUnitFolder()). Always 0.
[[nodiscard]] int SvcUnInstall();
[[nodiscard]] int SvcUnInstall(const std::string& unitFolder);
// The service body: segments up, "ready", wait for the stop signal, segments
// removed (session table first). 0; 1 when another instance runs.
int ServiceRun();

// The session table as the service makes it. The sessions of a table left
// before (by a service stopped with sessions in it, or killed) are carried
// over, with their uses and the salt, under the old table's lock.
std::unique_ptr<SharedVector<_BISessionInfo>> makeSessionTable();
// At the stop: a table that still holds sessions is left for the next service.
void keepLiveSessions(SharedVector<_BISessionInfo>& table);
