/*
 * Turns wide paths into UTF-8 and runs the file-system calls on them through error codes, so a
 * failure comes back as a status. Making folders and opening files take the grant as a callback,
 * which lets callers choose whether it logs. Modes depend on a text comparison with the
 * installation folder: it and its parents stay readable by others, all else is the owner's.
 */
#include "core/FileSystem.h"

#include "core/ProductNames.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace
{
fs::path fsPath(const std::wstring& path)
{
    return fs::path(nativePath(path));
}
} // namespace

std::string nativePath(const std::wstring& path)
{
    return wideToUtf8Lenient(path);
}

std::wstring joinPath(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == L'/')
        return folder + name;
    return folder + L'/' + name;
}

int checkFileExists(const std::wstring& path)
{
    std::error_code ec;
    // A path that cannot be examined, for instance below a folder without search permission,
    // counts as missing.
    return fs::exists(fsPath(path), ec) && !ec ? 0 : -1;
}

bool deletePath(const std::wstring& path)
{
    std::error_code ec;
    fs::remove(fsPath(path), ec);
    return !ec;
}

bool renamePath(const std::wstring& from, const std::wstring& to)
{
    std::error_code ec;
    fs::rename(fsPath(from), fsPath(to), ec);
    return !ec;
}

std::wstring installationFolder()
{
    const std::wstring base = utf8ToWideLenient(ksplatform::installationBase());
    return base.empty() ? std::wstring() : joinPath(joinPath(base, kMakerName), kProductName);
}

bool isPublicFolder(const std::wstring& path)
{
    std::wstring folder = path;
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    const std::wstring installation = installationFolder();
    if (folder.empty() || installation.size() < folder.size())
        return false;
    // The character after the match must be a separator: for "/var/lib/m/p", "/var/lib" matches
    // but "/var/li" does not. "/" needs its own case, as the character after it starts a name.
    return installation.compare(0, folder.size(), folder) == 0 &&
           (installation.size() == folder.size() || installation[folder.size()] == L'/' || folder == L"/");
}

int grantQuietly(const std::wstring& path)
{
    return ksplatform::restrictToOwner(nativePath(path), isPublicFolder(path)) == 0 ? 0 : -1;
}

int makeFolderLevels(const std::wstring& path, const GrantStep& grant)
{
    size_t cut = 0;
    do {
        // The search starts past the leading "/", so "/a/b" gives "/a" and then "/a/b", the last
        // one when no separator is left.
        cut = path.find(L'/', cut + 1);
        const std::wstring level = path.substr(0, cut);
        if (level.back() == L'/' || checkFileExists(level) == 0)
            continue; // a repeated separator, or a level that is there
        const int err = ksplatform::makeDirectory(nativePath(level), isPublicFolder(level) ? 0755 : 0700);
        // EEXIST means that another process made the level after the check above; it is accepted
        // but not granted here.
        if (err != 0 && err != EEXIST)
            return -1;
        if (err == 0 && cut != std::wstring::npos)
            grant(level);
    } while (cut != std::wstring::npos);
    return 0;
}

GrantedOpen openGrantedFile(const std::wstring& path, std::ofstream& stream, std::ios::openmode mode,
                            const GrantStep& grant)
{
    const std::string native = nativePath(path);
    const bool existed = checkFileExists(path) == 0;
    ksplatform::OpenFileResult opened = ksplatform::openOutputFile(native, stream, mode);
    GrantedOpen result;
    // Both creation results describe the first attempt; the error and file identity below come
    // from the last one.
    result.created = opened.created;
    result.createFailed = !existed && !opened.created && opened.error != 0;
    if (opened.created)
        grant(path);
    // An existing file we could not write: granted now, tried once more.
    if (opened.error == EACCES && grant(path) == 0)
        opened = ksplatform::openOutputFile(native, stream, mode);
    result.error = opened.error;
    result.device = opened.device;
    result.inode = opened.inode;
    return result;
}
