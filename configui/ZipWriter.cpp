#include "configui/ZipWriter.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kChunkBytes = 8192;

} // namespace

ZipWriter::ZipWriter(const std::string& archivePath) : path_(archivePath)
{
    tempPath_ = path_ + ".tmp" + std::to_string(::getpid());
    ::unlink(tempPath_.c_str());
    handle_ = zipOpen64(tempPath_.c_str(), APPEND_STATUS_CREATE);
    if (!handle_)
        throw std::runtime_error("Error creating zip in file!");
}

ZipWriter::~ZipWriter()
{
    try {
        close();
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
    const bool added = addStream(in, getFileNameFromPathA(path));
    in.close();
    return added;
}

bool ZipWriter::addStream(std::istream& stream, const std::string& entryName, const std::string& password)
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
    zip_fileinfo info{}; // all-zero date and time, no attributes
    const int rc = zipOpenNewFileInZip3_64(handle_, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, 9, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                           password.empty() ? nullptr : password.c_str(), crc, zip64 ? 1 : 0);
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
    for (int rc = unzGoToFirstFile(old); rc == UNZ_OK && good; rc = unzGoToNextFile(old)) {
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
        zip_fileinfo zi{};
        if (zipOpenNewFileInZip3_64(handle_, name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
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
    unzClose(old);
    return good;
}

bool ZipWriter::close()
{
    if (!handle_)
        return ok_;
    const bool copied = copyPreviousEntries();
    const bool closed = zipClose(handle_, nullptr) == ZIP_OK;
    handle_ = nullptr;
    if (!copied || !closed || std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        ::unlink(tempPath_.c_str());
        ok_ = false;
        return false;
    }
    return ok_;
}
