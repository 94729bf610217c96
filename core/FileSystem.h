// The plain file-system steps under the helpers of core/FileHelpers.h. They
// do not log, so the trace log uses them as well; the helpers add the log
// lines. Paths are wide text joined here and reach the file system as UTF-8
// (std::filesystem would convert through the process locale, which the driver
// never sets).
#pragma once
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

// The path's UTF-8 bytes, as the file system takes them.
std::string nativePath(const std::wstring& path);
// folder + "/" + name (no doubled separator; an empty folder gives name).
std::wstring joinPath(const std::wstring& folder, const std::wstring& name);

// 0 when the path exists (file or folder), -1 otherwise.
int checkFileExists(const std::wstring& path);
// True unless the file system reported an error (a missing file is success).
bool deletePath(const std::wstring& path);
// Renames, replacing an existing target; true unless an error was reported.
bool renamePath(const std::wstring& from, const std::wstring& to);

// The installation folder <ALLUSERSPROFILE>/<maker>/<product> (the
// settings); empty when the variable is set empty.
std::wstring installationFolder();
// True for the installation folder and the folders above it: they stay
// readable by every user (the settings must be), while everything a user's
// processes keep is that user's alone (0700 folders, 0600 files).
bool isPublicFolder(const std::wstring& path);

// Gives a path its owner-only mode (0 on success); see ksplatform::restrictToOwner.
using GrantStep = std::function<int(const std::wstring& path)>;
// The grant with no log line.
int grantQuietly(const std::wstring& path);

// Creates every missing level of path, one at a time, each with its mode
// (0755 for public folders, else 0700) whatever the umask; grant is applied
// to each level made here except the last. 0, or -1 when a level could not be
// made.
int makeFolderLevels(const std::wstring& path, const GrantStep& grant);

// Outcome of openGrantedFile.
struct GrantedOpen {
    int error = 0;             // 0 when the stream is open, else an errno value
    bool created = false;      // the file was created (and granted)
    bool createFailed = false; // the file did not exist and could not be created
    uint64_t device = 0;       // identity of the file opened (see ksplatform::OpenFileResult)
    uint64_t inode = 0;
};
// Opens stream on the file with mode (plus out), creating it when missing;
// a created file gets the grant, and an existing file that could not be
// written is granted and tried once more. Symbolic links, FIFOs and devices
// are refused.
GrantedOpen openGrantedFile(const std::wstring& path, std::ofstream& stream, std::ios::openmode mode,
                            const GrantStep& grant);
