// Narrow file streams on wide paths. The bytes are read and written unchanged
// (the files are UTF-8); the status says why a stream is not open.
#pragma once
#include <fstream>
#include <string>

namespace kestrova
{

class ksfile_ifstream_t : public std::ifstream
{
  public:
    ksfile_ifstream_t() = default;
    explicit ksfile_ifstream_t(const std::wstring& path) { open(path); }
    ~ksfile_ifstream_t() override;

    // 0 (check is_open() for the outcome), -1 when the file does not exist,
    // -2 when opening raised an error (logged).
    int open(const std::wstring& path);

    int status() const { return status_; }
    const std::wstring& errorText() const { return errorText_; }
    const std::wstring& path() const { return path_; }

  private:
    std::wstring path_;
    int status_ = 0;
    std::wstring errorText_;
};

class ksfile_ofstream_t : public std::ofstream
{
  public:
    ksfile_ofstream_t() = default;
    ~ksfile_ofstream_t() override;

    // Opens for writing, truncating; a new file gets the group grant. 0 when
    // open, -2 when it could not be opened (logged).
    int open(const std::wstring& path);

    int status() const { return status_; }
    const std::wstring& errorText() const { return errorText_; }
    const std::wstring& path() const { return path_; }

  private:
    std::wstring path_;
    int status_ = 0;
    std::wstring errorText_;
};

} // namespace kestrova
