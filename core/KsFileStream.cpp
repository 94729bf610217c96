/*
 * Opens narrow file streams on wide paths and turns each outcome into a status code and an error
 * text kept beside the path. Both open() methods reset that state first, then catch a
 * std::exception raised on the way, so a caller reads status() instead of catching.
 */
#include "core/KsFileStream.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <exception>

namespace kestrova
{

namespace
{

void logOpenFailure(const wchar_t* heading, const std::wstring& path, const std::wstring& error)
{
    KSLOGBLOCK(TL_ERROR, heading, path);
    KSLOGBLOCK(TL_ERROR, heading, error);
}

} // namespace

ksfile_ifstream_t::~ksfile_ifstream_t() = default;

int ksfile_ifstream_t::open(const std::wstring& path)
{
    path_ = path;
    errorText_.clear();
    status_ = 0;
    try {
        if (checkFileExists(path) != 0) {
            status_ = -1;
            errorText_ = L"file(" + path + L") does not exist";
            return status_;
        }
        // Opening a stream that is already open fails, so a reused object closes its earlier file
        // and then drops the old eof and fail bits.
        if (is_open())
            close();
        clear();
        std::ifstream::open(wideToUtf8(path), std::ios::in | std::ios::binary);
    } catch (const std::exception& e) {
        status_ = -2;
        errorText_ = utf8ToWideLenient(e.what());
        logOpenFailure(L"ksfile_ifstream : Exception :", path, errorText_);
    }
    // By default a file that exists but cannot be opened only sets the failbit, which leaves
    // status_ at 0.
    return status_;
}

ksfile_ofstream_t::~ksfile_ofstream_t() = default;

int ksfile_ofstream_t::open(const std::wstring& path)
{
    path_ = path;
    errorText_.clear();
    status_ = 0;
    try {
        if (createOrOpenFile(path, *this, std::ios::out | std::ios::trunc | std::ios::binary) != 0) {
            status_ = -2;
            errorText_ = L"file(" + path + L") could not be opened for writing";
            logOpenFailure(L"ksfile_ofstream : Exception :", path, errorText_);
        }
    } catch (const std::exception& e) {
        status_ = -2;
        errorText_ = utf8ToWideLenient(e.what());
        logOpenFailure(L"ksfile_ofstream : Exception :", path, errorText_);
    }
    return status_;
}

} // namespace kestrova
