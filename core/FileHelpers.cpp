#include "core/FileHelpers.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

gid_t quorvaneGroup()
{
    static const gid_t gid = [] {
        struct group* g = ::getgrnam("quorvane");
        return g ? g->gr_gid : static_cast<gid_t>(-1);
    }();
    return gid;
}

} // namespace

int grantUsersFullAccess(const std::wstring& path)
{
    const std::string p = wideToUtf8Lenient(path);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return -1;
    if (quorvaneGroup() != static_cast<gid_t>(-1))
        (void)::lchown(p.c_str(), static_cast<uid_t>(-1), quorvaneGroup());
    mode_t mode = st.st_mode & 07777;
    mode |= S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP;
    if (S_ISDIR(st.st_mode))
        mode |= S_IXUSR | S_IXGRP | S_ISGID;
    mode &= ~static_cast<mode_t>(S_IWOTH);
    if (::chmod(p.c_str(), mode) != 0) {
        KSLOG(TL_WARN, L"SetNamedSecurityInfo returned %u", static_cast<unsigned>(errno));
        return -1;
    }
    return 0;
}

int grantUsersAccessIfExists(const std::wstring& path)
{
    if (checkFileExists(path) != 0)
        return -1;
    int rc = grantUsersFullAccess(path);
    if (rc != 0)
        KSLOG(TL_WARN, L"Unable to set file security : %ws", path);
    else
        KSLOG(TL_INFO2, L"Successfully set file security: %ws", path);
    return rc;
}

int createOrOpenFile(const std::wstring& path, std::ofstream& stream, std::ios::openmode mode)
{
    const std::string p = wideToUtf8Lenient(path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        KSLOG(TL_ERROR, L"Creating file failed... %ws", path);
        KSLOG(TL_ERROR, L"createOrOpenFile: Unable to create/open file [%ws]", path);
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWOTH))
        (void)::fchmod(fd, st.st_mode & 0770);
    ::close(fd);
    if (stream.is_open())
        stream.close();
    stream.clear();
    stream.open(p, mode);
    if (!stream.is_open()) {
        KSLOG(TL_ERROR, L"createOrOpenFile: Unable to create/open file [%ws]", path);
        return -1;
    }
    return 0;
}

int createDirectory(const std::wstring& path, bool grant)
{
    std::error_code ec;
    const fs::path p(path);
    if (!fs::exists(p, ec)) {
        // Create level by level so every folder made here gets the group grant.
        fs::path built;
        for (const auto& part : p) {
            built /= part;
            if (fs::exists(built, ec))
                continue;
            if (!fs::create_directory(built, ec) && ec) {
                KSLOG(TL_ERROR, L"Unable to create directory [%d]...%ws", -1, path);
                return -1;
            }
            grantUsersFullAccess(built.wstring());
        }
        KSLOG(TL_INFO, L"Successfully created directory...%ws", path);
        grantUsersAccessIfExists(path);
        return 0;
    }
    if (grant)
        grantUsersAccessIfExists(path);
    return 0;
}

int checkFileExists(const std::wstring& path)
{
    std::error_code ec;
    return fs::exists(fs::path(path), ec) && !ec ? 0 : -1;
}

bool deletePath(const std::wstring& path)
{
    std::error_code ec;
    fs::remove(fs::path(path), ec);
    return !ec;
}

bool renamePath(const std::wstring& from, const std::wstring& to)
{
    std::error_code ec;
    fs::rename(fs::path(from), fs::path(to), ec);
    return !ec;
}

std::wstring getDataFolder(const void* moduleAddress, const std::wstring& maker, const std::wstring& product)
{
    auto env = ksplatform::getEnvOrDefault("ALLUSERSPROFILE");
    if (!env.empty() && env.size() < 260)
        return (fs::path(utf8ToWideLenient(env)) / maker / product).wstring();
    const std::string module = moduleAddress ? ksplatform::getModulePath(moduleAddress) : ksplatform::getExecutablePath();
    if (module.empty())
        return std::wstring();
    return fs::path(utf8ToWideLenient(module)).parent_path().wstring();
}

std::string getSharedDir()
{
    AppConstants& app = getAppConstants();
    const std::wstring dir = (fs::path(app.dataFolder()) / L"sessions").wstring();
    createDirectory(dir, true);
    return wideToUtf8Lenient(dir);
}
