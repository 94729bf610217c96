// A small zip writer over minizip and zlib, used for the log bundle.
//
// The archive is written under a temporary name beside it and renamed over
// the archive by close(), so a reader never sees a half-written file. An
// archive that already exists keeps its entries: close() copies those the
// writer did not add again, so no name appears twice. Two writers of one
// archive take turns (the lock "quorvane_logbundle") from that copy to the
// rename, so the later one keeps the earlier one's entries.
#pragma once
#include <ctime>
#include <istream>
#include <set>
#include <stdexcept>
#include <string>

class ZipWriter
{
  public:
    // Opens the archive (UTF-8 path); throws std::runtime_error
    // "Error creating zip in file!" when it cannot be created.
    explicit ZipWriter(const std::string& archivePath);
    // Closes the archive (without reporting); see close().
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds a file under its own file name, dated with its modification
    // time; false when it cannot be read or written. Throws like addStream.
    [[nodiscard]] bool addFile(const std::string& path);
    // Adds the stream's bytes as one entry (deflate, level 9; zip64 for
    // 4 GiB and more; encrypted when a password is given), dated `modified`
    // (local time; 0: now). A name that is not plain ASCII is stored as
    // UTF-8 and flagged so (general purpose bit 11). False for an empty or
    // repeated name, a read error or a failed write. Throws
    // std::runtime_error "Error adding '<name>' to zip" when minizip refuses
    // the entry.
    [[nodiscard]] bool addStream(std::istream& stream, const std::string& entryName,
                                 const std::string& password = std::string(), std::time_t modified = 0);
    // Copies the old archive's other entries, closes, and renames into place,
    // on disk first. False when any of it failed (the lock not had in time,
    // an old archive that cannot be read whole, a full disk): the old archive
    // is then left as it was.
    [[nodiscard]] bool close();
    bool isOpen() const { return handle_ != nullptr; }

  private:
    [[nodiscard]] bool copyPreviousEntries();
    std::string path_;
    std::string tempPath_;
    void* handle_ = nullptr;
    bool ok_ = true;
    std::set<std::string> names_;
};
