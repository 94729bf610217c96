// File, folder, permission and time helpers.
//
// Permissions: what the system would grant the local group "Users" becomes
// owner and group read/write (folders setgid, group "quorvane" when it exists);
// nothing the system creates is writable by others. Files are created without
// following symbolic links.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

// Creates (mode 0660, no symlink following) or opens a file and opens the
// stream on it with the given mode. 0 or -1.
int createOrOpenFile(const std::wstring& path, std::ofstream& stream, std::ios::openmode mode);

// Creates the folder with every missing parent; grants group access to a
// folder created here, and to an existing one when grant is set. 0 or -1.
int createDirectory(const std::wstring& path, bool grant);

// Group read/write (and setgid for folders), never others-writable. 0 or -1.
int grantUsersFullAccess(const std::wstring& path);
// -1 when the path does not exist, else grantUsersFullAccess with a log line.
int grantUsersAccessIfExists(const std::wstring& path);

// 0 when the path exists (file or folder), -1 otherwise.
int checkFileExists(const std::wstring& path);
// True unless the file system reported an error (a missing file is success).
bool deletePath(const std::wstring& path);
// Renames, replacing an existing target; true unless an error was reported.
bool renamePath(const std::wstring& from, const std::wstring& to);

// <ALLUSERSPROFILE>/<maker>/<product>; with the variable empty, the folder of
// the module that holds moduleAddress (the executable's when null).
std::wstring getDataFolder(const void* moduleAddress, const std::wstring& maker, const std::wstring& product);

// <data>/sessions as UTF-8, created on demand: lock files and shared segments.
std::string getSharedDir();
