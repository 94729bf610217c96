#include "core/FileHelpers.h"

#include "core/ProductNames.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Dialogs.h"
#include "platform/Platform.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

// ---- Paths ----

namespace
{

std::string toNative(const std::wstring& path)
{
    return nativePath(path);
}

} // namespace

// ---- Access ----

int grantUsersFullAccess(const std::wstring& path)
{
    const int err = ksplatform::restrictToOwner(toNative(path), isPublicFolder(path));
    if (err != 0) {
        KSLOG(TL_WARN, L"SetNamedSecurityInfo returned %u", static_cast<unsigned>(err));
        return -1;
    }
    return 0;
}

int grantUsersAccessIfExists(const std::wstring& path)
{
    if (checkFileExists(path) != 0)
        return -1;
    const int rc = grantUsersFullAccess(path);
    if (rc != 0)
        KSLOG(TL_WARN, L"Unable to set file security : %ws", path);
    else
        KSLOG(TL_INFO2, L"Successfully set file security: %ws", path);
    return rc;
}

// ---- Folders and files ----

int createDirectory(const std::wstring& path, bool grant)
{
    if (path.empty()) {
        KSLOG(TL_ERROR, L"Unable to create directory [%d]...%ws", -1, path);
        return -1;
    }
    if (checkFileExists(path) == 0) {
        if (grant)
            grantUsersAccessIfExists(path);
        return 0;
    }
    // Every folder made here gets the group grant.
    if (makeFolderLevels(path, grantUsersFullAccess) != 0) {
        KSLOG(TL_ERROR, L"Unable to create directory [%d]...%ws", -1, path);
        return -1;
    }
    KSLOG(TL_INFO, L"Successfully created directory...%ws", path);
    grantUsersAccessIfExists(path);
    return 0;
}

int createOrOpenFile(const std::wstring& path, std::ofstream& stream, std::ios::openmode mode)
{
    const GrantedOpen opened = openGrantedFile(path, stream, mode, grantUsersAccessIfExists);
    if (opened.created)
        KSLOG(TL_INFO, L"Creating file success... %ws", path);
    else if (opened.createFailed)
        KSLOG(TL_ERROR, L"Creating file failed... %ws", path);
    if (opened.error == 0)
        return 0;
    KSLOG(TL_ERROR, L"Creating(2) file failed... %ws", path);
    KSLOG(TL_ERROR, L"createOrOpenFile: Unable to create/open file [%ws]", path);
    return -1;
}

void removeFile(const std::wstring& path)
{
    if (checkFileExists(path) != 0) {
        KSLOG(TL_ERROR, L"FileSystem:: removeFile : file not found :");
        return;
    }
    std::error_code ec;
    fs::remove(fs::path(nativePath(path)), ec);
    if (ec)
        KSLOGBLOCKA(TL_ERROR, L"removeFile : Boost Exception :", ec.message());
}

void removeLeftoverWrites(const std::string& path)
{
    const fs::path target(path);
    const std::string prefix = target.filename().string() + ".tmp";
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* rest = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &rest, 10);
        if (pid <= 0 || rest == nullptr || *rest != '.' || pid == ksplatform::currentProcessId())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            if (fs::is_regular_file(fs::symlink_status(it->path(), ignored)))
                fs::remove(it->path(), ignored);
        }
    }
}

int writeFileReplacing(const std::wstring& path, const std::string& bytes, std::string* why)
{
    const auto failed = [&](const std::string& what, int code) {
        if (why)
            *why = code != 0 ? what + ": " + std::strerror(code) : what;
        return -1;
    };
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(fs::path(nativePath(path)), ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status))
        return failed("it is not a regular file", 0);
    removeLeftoverWrites(nativePath(path));
    static std::atomic<unsigned> counter{0};
    const std::wstring temporary = path + L".tmp" + std::to_wstring(ksplatform::currentProcessId()) + L"." +
                                   std::to_wstring(ksplatform::currentThreadId()) + L"." +
                                   std::to_wstring(counter.fetch_add(1));
    std::ofstream out;
    errno = 0;
    if (createOrOpenFile(temporary, out, std::ios::out | std::ios::binary | std::ios::trunc) != 0)
        return failed("a new file beside it cannot be made", errno);
    errno = 0;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        const int code = errno;
        deletePath(temporary);
        return failed("the new content could not be written", code);
    }
    const int written = ::open(nativePath(temporary).c_str(), O_RDONLY | O_CLOEXEC);
    const bool durable = written >= 0 && ::fsync(written) == 0;
    const int syncCode = durable ? 0 : errno;
    if (written >= 0)
        ::close(written);
    if (!durable) {
        deletePath(temporary);
        return failed("the new content could not be put on disk", syncCode);
    }
    fs::rename(fs::path(nativePath(temporary)), fs::path(nativePath(path)), ec);
    if (ec) {
        deletePath(temporary);
        return failed("the new file could not take its place (" + ec.message() + ")", 0);
    }
    return 0;
}

bool isLargeFile(std::istream& stream)
{
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return size >= static_cast<std::streamoff>(0xFFFFFFFFLL);
}

std::wstring getFileNameFromPath(const std::wstring& path)
{
    const auto pos = path.find_last_of(L"/\\");
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

std::string getFileNameFromPathA(const std::string& path)
{
    const auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::wstring getModuleDirectory(const void* moduleAddress, const std::wstring* path)
{
    std::wstring file;
    if (path) {
        file = *path;
    } else {
        const std::string module =
            moduleAddress ? ksplatform::getModulePath(moduleAddress) : ksplatform::getExecutablePath();
        file = utf8ToWideLenient(module);
    }
    const auto pos = file.find_last_of(L"/\\");
    if (pos == std::wstring::npos)
        return std::wstring();
    if (pos == 0)
        return file.substr(0, 1); // a file in the root folder
    return file.substr(0, pos);
}

std::wstring readAllUsersProfile()
{
    // The 260-character buffer of the original lookup: a longer value counts as unset.
    const std::wstring value = utf8ToWideLenient(ksplatform::getEnvOrDefault("ALLUSERSPROFILE"));
    return value.size() >= 260 ? std::wstring() : value;
}

std::wstring getDataFolder(const void* moduleAddress, const std::wstring& maker, const std::wstring& product)
{
    const std::wstring profile = readAllUsersProfile();
    if (!profile.empty())
        return joinPath(joinPath(profile, maker), product);
    return getModuleDirectory(moduleAddress);
}

std::wstring getUserDataFolder(const std::wstring& maker, const std::wstring& product, const void* moduleAddress)
{
    const std::string base = ksplatform::userStateBase();
    // Root (and the owner of the folder ALLUSERSPROFILE names) keeps its
    // files in the installation folder, with that folder's own rule.
    if (base == ksplatform::installationBase())
        return getDataFolder(moduleAddress, maker, product);
    return joinPath(joinPath(utf8ToWideLenient(base), maker), product);
}

namespace
{

// Folders made (or given their owner-only mode) by this process: made once.
bool firstMaking(const std::wstring& folder)
{
    // Static objects of other files look folders up while they are built:
    // these are built on first use, and never destroyed.
    static std::mutex* const madeMutex = new std::mutex;
    static std::set<std::wstring>* const made = new std::set<std::wstring>;
    std::lock_guard<std::mutex> lock(*madeMutex);
    return made->insert(folder).second;
}

// Whether this process says the problem for the first time: a refused
// folder is logged once, not at every look.
bool firstSaying(const std::string& problem)
{
    static std::mutex* const saidMutex = new std::mutex;
    static std::set<std::string>* const said = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(*saidMutex);
    return said->insert(problem).second;
}

} // namespace

std::string ownFolderProblem(const std::wstring& folder)
{
    const std::string native = toNative(folder);
    // Judged before anything is made there: a folder another user made, or
    // one below a folder others may change, gets nothing of this user's.
    std::string why = ksplatform::ownFolderPlaceProblem(native, true);
    if (why.empty()) {
        const bool open = isPublicFolder(folder);
        const bool first = firstMaking(folder);
        // Made again when removed since (never through a link: the walk above
        // found none in the way).
        if (first || checkFileExists(folder) != 0)
            createDirectory(folder, false);
        // Left from an older layout or made by hand: ours alone from now on.
        if (first && !open && ksplatform::restrictToOwner(native) != 0)
            KSLOG(TL_WARN, L"Unable to set file security : %ws", folder);
        // Root's folder is the installation folder, readable by all.
        why = open ? ksplatform::ownFolderPlaceProblem(native, false) : ksplatform::privateFolderProblem(native);
    }
    if (why.empty())
        return why;
    const std::string problem = "the data folder " + native + " is not this user's own: " + why;
    if (firstSaying(problem))
        KSLOG(TL_WARN, L"%hs; nothing is kept there: no trace log, no metadata cache on disk, no QA output", problem);
    return problem;
}

std::string userFolderProblem()
{
    const std::wstring folder = getUserDataFolder(kMakerName, kProductName);
    return folder.empty() ? std::string("this user's data folder has no name") : ownFolderProblem(folder);
}

namespace
{

// The user's folder and its "sessions" are made (or given their owner-only
// mode) once per process: the lookup runs at every lock, segment and settings
// access.
void ensureOwnFolder(const std::wstring& folder, const std::wstring& sessions)
{
    // Static objects of other files look folders up while they are built:
    // these are built on first use, and never destroyed.
    static std::mutex* const ensuredMutex = new std::mutex;
    static std::set<std::wstring>* const ensuredFolders = new std::set<std::wstring>;
    {
        std::lock_guard<std::mutex> lock(*ensuredMutex);
        if (ensuredFolders->count(sessions) != 0)
            return;
    }
    // Nothing is made in a folder that is not this user's own (tried again
    // at the next look: it may have been mended).
    if (!ownFolderProblem(folder).empty())
        return;
    {
        std::lock_guard<std::mutex> lock(*ensuredMutex);
        if (!ensuredFolders->insert(sessions).second)
            return;
    }
    createDirectory(sessions, false);
    for (const std::wstring& path : {folder, sessions}) {
        if (isPublicFolder(path))
            continue;
        // Left from an older layout or made by hand: ours alone from now on.
        const int err = ksplatform::restrictToOwner(toNative(path));
        if (err != 0)
            KSLOG(TL_WARN, L"Unable to set file security : %ws", path);
    }
}

} // namespace

std::string getSharedDir()
{
    const std::wstring folder = getUserDataFolder(kMakerName, kProductName);
    const std::wstring dir = joinPath(folder, L"sessions");
    if (!folder.empty())
        ensureOwnFolder(folder, dir);
    return toNative(dir);
}

std::string sharedDirProblem()
{
    const std::string dir = getSharedDir();
    const std::string why = ksplatform::privateFolderProblem(dir);
    if (why.empty())
        return why;
    const std::string problem = "the sessions folder " + dir + " is not this user's own: " + why;
    if (firstSaying(problem))
        KSLOG(TL_WARN, L"%hs; nothing is shared through it: every session and sign-on stays its connection's own",
              problem);
    return problem;
}

Outcome openLogFolder(const std::wstring& fileName)
{
    const std::wstring target =
        fileName.empty() ? joinPath(getUserDataFolder(kMakerName, kProductName), L"logs") : fileName;
    if (ksplatform::dialogShell().showInFolder(nativePath(target)))
        return Outcome::success();
    const std::string why = ksplatform::shellProblem();
    KSLOG(TL_INFO, L"openLogFolder: %ws not shown: %hs", target, why);
    return Outcome::failure(L"Unable to show " + target + L" in the file manager" +
                            (why.empty() ? std::wstring() : L": " + utf8ToWideLenient(why)) + L".");
}

// ---- Digests ----

std::string hexUpper(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::wstring digestHex(const std::wstring& text)
{
    const std::string utf8 = wideToUtf8Lenient(text);
    // The algorithm is looked up once: a lookup by the library's providers
    // on every call cost more than the digest of a short key.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md5 ? md5 : EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), utf8.data(), utf8.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        KSLOG(TL_ERROR, L"digestHex: MD5 digest is not available");
        return std::wstring();
    }
    const std::string hex = hexUpper(std::string(reinterpret_cast<const char*>(digest), length));
    return std::wstring(hex.begin(), hex.end());
}
