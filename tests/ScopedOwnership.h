// A file or folder given another mode and/or owner for a test case (another
// user's folder, one open to others), put back as it was when the case ends,
// however it ends: a later case or test must find the folder its own again.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testowner
{

class ScopedOwnership
{
  public:
    // mode, owner: 0 leaves that one as it is.
    ScopedOwnership(std::string path, mode_t mode, uid_t owner) : path_(std::move(path))
    {
        if (::stat(path_.c_str(), &before_) != 0)
            return;
        had_ = true;
        applied_ = (mode == 0 || ::chmod(path_.c_str(), mode) == 0) &&
                   (owner == 0 || ::chown(path_.c_str(), owner, static_cast<gid_t>(-1)) == 0);
    }
    ~ScopedOwnership()
    {
        if (!had_)
            return;
        (void)::chown(path_.c_str(), before_.st_uid, static_cast<gid_t>(-1));
        (void)::chmod(path_.c_str(), before_.st_mode & 07777);
    }
    ScopedOwnership(const ScopedOwnership&) = delete;
    ScopedOwnership& operator=(const ScopedOwnership&) = delete;
    // The path was there and took the mode and owner asked for.
    bool applied() const { return had_ && applied_; }

  private:
    std::string path_;
    struct stat before_ {
    };
    bool had_ = false;
    bool applied_ = false;
};

} // namespace testowner
