#include "configui/ZipWriter.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/kssync_shared_lock.h"
#include "platform/SharedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kChunkBytes = 8192;
// General purpose bit 11: the entry's name (and comment) are UTF-8.
constexpr uLong kUtf8NameFlag = 0x800;

// The entry's date and time as zip keeps them (local time, 1980 to 2107).
zip_fileinfo entryInfo(std::time_t modified)
{
    zip_fileinfo info{};
    if (modified == 0)
        modified = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&modified, &local))
        return info;
    int year = local.tm_year + 1900;
    if (year < 1980) {
        year = 1980;
        local.tm_mon = 0;
        local.tm_mday = 1;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
    } else if (year > 2107) {
        year = 2107;
        local.tm_mon = 11;
        local.tm_mday = 31;
        local.tm_hour = 23;
        local.tm_min = 59;
        local.tm_sec = 58;
    }
    info.tmz_date.tm_year = static_cast<uInt>(year);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_sec = static_cast<uInt>(std::min(local.tm_sec, 59));
    return info;
}

// The archive's file is created owner-only, as the logs it holds are: it
// never exists with a wider mode, not even for a moment. The other file
// operations are the standard ones.
voidpf ZCALLBACK openPrivateFile(voidpf, const void* filename, int)
{
    const int fd = ksplatform::openSharedFile(static_cast<const char*>(filename), O_RDWR | O_EXCL);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "w+b");
    if (!file)
        ::close(fd);
    return file;
}

bool plainAscii(const std::string& name)
{
    for (unsigned char c : name)
        if (c >= 0x80)
            return false;
    return true;
}

// New archives of writers killed before their rename ("<archive>.tmp<pid>"):
// one of a process that is gone is left over for good. Called under the
// archive's lock; a running writer's file stays.
void removeLeftoverArchives(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {
        };
        const std::string leftover = folder + "/" + name;
        if (::lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(leftover.c_str());
    }
    ::closedir(dir);
}

} // namespace

ZipWriter::ZipWriter(const std::string& archivePath) : path_(archivePath)
{
    tempPath_ = path_ + ".tmp" + std::to_string(::getpid());
    ::unlink(tempPath_.c_str());
    zlib_filefunc64_def files{};
    fill_fopen64_filefunc(&files);
    files.zopen64_file = openPrivateFile;
    handle_ = zipOpen2_64(tempPath_.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
    if (!handle_)
        throw std::runtime_error("Error creating zip in file!");
}

ZipWriter::~ZipWriter()
{
    try {
        // A writer not closed by its owner ends here; only the owner's own
        // close() reports whether the archive was written.
        (void)close();
    } catch (...) {
    }
}

bool ZipWriter::addFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        ok_ = false;
        return false;
    }
    struct stat st {
    };
    const std::time_t modified = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    const bool added = addStream(in, getFileNameFromPathA(path), std::string(), modified);
    in.close();
    return added;
}

bool ZipWriter::addStream(std::istream& stream, const std::string& entryName, const std::string& password,
                          std::time_t modified)
{
    if (!handle_ || entryName.empty())
        return false;
    if (!names_.insert(entryName).second)
        return false; // one entry per name

    const bool zip64 = isLargeFile(stream);
    uLong crc = 0;
    if (!password.empty()) {
        // Encryption needs the data's CRC-32 before the entry starts.
        crc = crc32(0L, Z_NULL, 0);
        std::vector<char> buffer(kChunkBytes);
        while (stream) {
            stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(stream.gcount()));
        }
        stream.clear();
        stream.seekg(0, std::ios::beg);
    }
    const zip_fileinfo info = entryInfo(modified);
    const int rc = zipOpenNewFileInZip4_64(handle_, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, 9, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                           password.empty() ? nullptr : password.c_str(), crc, 0,
                                           plainAscii(entryName) ? 0 : kUtf8NameFlag, zip64 ? 1 : 0);
    if (rc != ZIP_OK) {
        ok_ = false;
        throw std::runtime_error("Error adding '" + entryName + "' to zip");
    }
    bool good = true;
    std::vector<char> buffer(kChunkBytes);
    while (good) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = stream.gcount();
        if (got < static_cast<std::streamsize>(buffer.size()) && !stream.eof() && !stream.good())
            good = false;
        if (got > 0 && zipWriteInFileInZip(handle_, buffer.data(), static_cast<unsigned>(got)) != ZIP_OK)
            good = false;
        if (stream.eof() || got <= 0)
            break;
    }
    if (stream.bad())
        good = false;
    if (zipCloseFileInZip(handle_) != ZIP_OK)
        good = false;
    if (!good)
        ok_ = false;
    return good;
}

bool ZipWriter::copyPreviousEntries()
{
    struct stat st {
    };
    if (::stat(path_.c_str(), &st) != 0)
        return true; // no previous archive
    unzFile old = unzOpen64(path_.c_str());
    if (!old)
        return false;
    bool good = true;
    std::vector<char> buffer(kChunkBytes);
    // The entries the archive's directory counts are all copied, or the
    // copy fails: an archive damaged further on loses nothing silently.
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(old, &global) != UNZ_OK) {
        unzClose(old);
        return false;
    }
    ZPOS64_T copiedEntries = 0;
    for (int rc = global.number_entry ? unzGoToFirstFile(old) : UNZ_END_OF_LIST_OF_FILE; rc == UNZ_OK && good;
         rc = unzGoToNextFile(old)) {
        ++copiedEntries;
        char name[1024];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(old, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
            good = false;
            break;
        }
        if (names_.count(name))
            continue; // replaced by this run's copy
        if (unzOpenCurrentFile(old) != UNZ_OK) {
            good = false;
            break;
        }
        // The entry keeps its date and its name's UTF-8 flag.
        zip_fileinfo zi{};
        zi.dosDate = info.dosDate;
        if (zipOpenNewFileInZip4_64(handle_, name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                    (info.flag & kUtf8NameFlag) || !plainAscii(name) ? kUtf8NameFlag : 0,
                                    info.uncompressed_size >= 0xFFFFFFFFull ? 1 : 0) != ZIP_OK) {
            unzCloseCurrentFile(old);
            good = false;
            break;
        }
        int got = 0;
        while ((got = unzReadCurrentFile(old, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
            if (zipWriteInFileInZip(handle_, buffer.data(), static_cast<unsigned>(got)) != ZIP_OK)
                good = false;
        if (got < 0 || unzCloseCurrentFile(old) != UNZ_OK)
            good = false;
        if (zipCloseFileInZip(handle_) != ZIP_OK)
            good = false;
        names_.insert(name);
    }
    if (copiedEntries != global.number_entry)
        good = false;
    unzClose(old);
    return good;
}

bool ZipWriter::close()
{
    if (!handle_)
        return ok_;
    // Two programs making the archive at once take turns from the copy of
    // the old archive to the rename: the later one copies what the earlier
    // put in, so neither's entries are lost.
    kssync_shared_lock turn("quorvane_logbundle");
    const bool locked = turn.lock();
    if (locked)
        removeLeftoverArchives(path_);
    const bool copied = locked && copyPreviousEntries();
    const bool closed = zipClose(handle_, nullptr) == ZIP_OK;
    handle_ = nullptr;
    // On disk before it takes the old archive's place: a crash leaves one or
    // the other whole.
    bool synced = false;
    if (copied && closed) {
        const int fd = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
        synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    if (!synced || std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        ::unlink(tempPath_.c_str());
        ok_ = false;
        return false;
    }
    return ok_;
}
