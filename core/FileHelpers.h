// File, folder, permission, path and digest helpers. Every helper reports
// through the main trace log and returns a status; none throws. The plain
// steps below them (paths, existence, rename, delete) are in
// core/FileSystem.h.
//
// Permissions: what the system once granted the local group "Users" is here
// the owner's alone (files 0600, folders 0700), everything living in the
// user's own folder; only the installation folder and its settings file are
// readable by others (platform/Platform.h tells the layout). Files are
// created and opened without following symbolic links.
#pragma once
#include "core/FileSystem.h"
#include "core/Outcome.h"
#include "core/ProcessHelpers.h"
#include "core/TimeHelpers.h"

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

// ---- Access ----

// Gives a file or folder we own its owner-only mode (the installation folder
// and those above it keep read and search for all); another user's path is
// left alone. 0 or -1 (WARN "SetNamedSecurityInfo returned %u" with the errno
// value).
int grantUsersFullAccess(const std::wstring& path);
// -1 when the path does not exist, else grantUsersFullAccess with a log line.
int grantUsersAccessIfExists(const std::wstring& path);

// ---- Folders and files ----

// Creates the folder with every missing parent, each created level getting its
// owner-only mode; an existing folder is granted again only when grant is set.
// 0 or -1.
int createDirectory(const std::wstring& path, bool grant);

// Opens stream on the file with mode (plus out), creating it with the group
// grant when missing; symbolic links, FIFOs and devices are refused. 0 when
// the stream is open, -1 otherwise.
int createOrOpenFile(const std::wstring& path, std::ofstream& stream, std::ios::openmode mode);

// Deletes the file, logging a missing file or a file-system error.
void removeFile(const std::wstring& path);
// Writes the bytes to a temporary file beside path and renames it over path,
// so a reader sees the old or the new content, never half of it. 0; -1 when
// path holds something other than a regular file (a link is never followed
// or replaced) or nothing could be written (the old file stays), with what
// failed and the system's words in why when given.
// The new file is on disk before it takes the old one's place, so a crash
// too leaves one or the other whole; new files that writers killed before
// their rename left beside path go.
int writeFileReplacing(const std::wstring& path, const std::string& bytes, std::string* why = nullptr);
// Deletes the new files ("<file>.tmp<pid>.<thread>.<n>") that writers of path
// killed before their rename left beside it: those of processes that are
// gone. The caller holds the lock the writers of path take.
void removeLeftoverWrites(const std::string& path);

// True when the stream holds 0xFFFFFFFF bytes or more (zip64 is needed);
// the read position is back at the start afterwards.
bool isLargeFile(std::istream& stream);

// The part after the last "/" or "\" (both separate folders: paths written by
// the Windows tools arrive with "\"); the whole text when there is none.
std::wstring getFileNameFromPath(const std::wstring& path);
std::string getFileNameFromPathA(const std::string& path);

// The folder of path, or of the module that holds moduleAddress (the running
// program when null) when path is null; no trailing separator. Empty when the
// module's file cannot be read or the path names no folder.
std::wstring getModuleDirectory(const void* moduleAddress, const std::wstring* path = nullptr);

// "ALLUSERSPROFILE" ("/var/lib" when unset); empty when it is set empty or is
// 260 characters or longer.
std::wstring readAllUsersProfile();

// The installation folder: <ALLUSERSPROFILE>/<maker>/<product>; with the
// variable empty, the folder of the module that holds moduleAddress (the
// executable's when null). Holds the installation's settings.
std::wstring getDataFolder(const void* moduleAddress, const std::wstring& maker, const std::wstring& product);

// This user's own folder <user state base>/<maker>/<product>
// (ksplatform::userStateBase: root's is the installation folder, anyone
// else's under $XDG_STATE_HOME or ~/.local/state). Logs, sessions, cache,
// report answers and QA output live there. moduleAddress serves the
// installation folder's fallback (getDataFolder).
std::wstring getUserDataFolder(const std::wstring& maker, const std::wstring& product,
                               const void* moduleAddress = nullptr);

// Why folder, a data folder of this user's, may not hold their files (logs,
// cache, sessions, report answers, QA output), naming the folder and the
// reason (ksplatform::ownFolderPlaceProblem, and then privateFolderProblem
// unless it is the installation folder, which is readable by all): another
// user's folder, or one below a folder others may change. Nothing is made
// there then; otherwise it is made (every missing level owner-only) and
// given its owner-only mode once per process. Said once per process in the
// log (WARN). Empty when it may be used.
std::string ownFolderProblem(const std::wstring& folder);
// ownFolderProblem of this user's own folder (getUserDataFolder). Nothing of
// the user's is created, opened or read there while it says something: no
// trace log, the metadata cache kept in memory only, no QA output or report
// answers.
std::string userFolderProblem();

// <user folder>/sessions as UTF-8: lock files, shared segments and the
// service's pid file live there. The folder is made 0700 (and the user's
// folder made owner-only) once per process, not at every call.
std::string getSharedDir();

// Why the sessions folder may not hold this user's session ids and cookies
// (ksplatform::privateFolderProblem: another user's folder, or one others can
// change), naming the folder; empty when it may. Said once per process in the
// log (WARN): nothing is then shared through it, every session stays its
// connection's own.
std::string sharedDirProblem();

// Shows the file in its folder (the logs folder when empty) through the
// dialog shell. A failure (no desktop session, no opener) names the file or
// folder and why, for the person who asked; it is logged too.
Outcome openLogFolder(const std::wstring& fileName);

// ---- Digests ----

// Two upper-case hexadecimal digits per byte.
std::string hexUpper(const std::string& bytes);
// MD5 of the text's UTF-8 form as 32 upper-case hexadecimal digits; empty
// when the digest is not available (logged).
std::wstring digestHex(const std::wstring& text);
