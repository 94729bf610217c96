#include "reports/ReportAnswerCache.h"

#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/FileHelpers.h"
#include "core/FileSystem.h"
#include "core/KsFileStream.h"
#include "core/TraceLog.h"
#include "core/kssync_shared_lock.h"
#include "ksobiee/ksobiee.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

namespace
{

const char* const kQueryLock = "quorvnae_query";

// The error object holds no failure: no code, or one whose row is code 0.
bool noError(const ErrorInfo& error)
{
    if (error.codeText.empty())
        return true;
    const ErrorDefinition* row = findErrorDefinition(error.codeText);
    return row && row->code == 0;
}

// A file the cache wrote: 32 hexadecimal digits and ".resp".
bool isAnswerFileName(const std::string& name)
{
    if (name.size() != 37 || name.compare(32, 5, ".resp") != 0)
        return false;
    return std::all_of(name.begin(), name.begin() + 32,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

size_t pruneReportAnswerCache(const std::wstring& folder, const std::wstring& keep, uint64_t limit)
{
    namespace fs = std::filesystem;
    struct Entry {
        fs::file_time_type written;
        std::string path;
        uint64_t size;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    std::error_code ec;
    const std::string kept = nativePath(keep);
    std::set<std::string> leftOver; // answers beside which a killed writer left its new file
    for (fs::directory_iterator it(nativePath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code one;
        const std::string name = it->path().filename().string();
        const size_t temporary = name.find(".tmp");
        if (temporary != std::string::npos && isAnswerFileName(name.substr(0, temporary)))
            leftOver.insert((it->path().parent_path() / name.substr(0, temporary)).string());
        if (!it->is_regular_file(one) || one || !isAnswerFileName(name))
            continue;
        const uint64_t size = it->file_size(one);
        if (one)
            continue;
        const fs::file_time_type written = it->last_write_time(one);
        if (one)
            continue;
        total += size;
        if (it->path().string() != kept)
            entries.push_back(Entry{written, it->path().string(), size});
    }
    for (const std::string& answer : leftOver)
        removeLeftoverWrites(answer);
    if (total <= limit)
        return 0;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.written, a.path) < std::tie(b.written, b.path); });
    size_t deleted = 0;
    for (const Entry& e : entries) {
        if (total <= limit)
            break;
        std::error_code one;
        if (fs::remove(e.path, one)) {
            total -= e.size;
            ++deleted;
        } else if (one) {
            KSLOG(TL_ERROR, L"report answer cache: cannot delete [%hs] (%hs)", e.path, one.message());
        }
    }
    return deleted;
}

void reportCacheFileName(std::wstring& path, const SubjectAreaInfo& report, const std::wstring& user,
                         const std::wstring& serverDate)
{
    // The user follows a line break, which no server address, catalog path
    // or date holds, so no two (report, user) pairs share a key.
    const std::wstring key = report.server + report.caption + serverDate + L"\n" + user;
    path = getAppConstants().getCacheFolderPath(digestHex(key) + L".resp");
}

void reportCacheFileName(std::wstring& path, const SubjectAreaInfo& report, const std::wstring& user)
{
    reportCacheFileName(path, report, user, report.item.lastModified);
}

int save_report_xml_metadata(const SubjectAreaInfo& report, const std::wstring& user, const std::string& answer,
                             const std::wstring& serverDate)
{
    if (user.empty())
        return 1;
    // A data folder that is not this user's own keeps no answer of theirs.
    if (const std::string refused = userFolderProblem(); !refused.empty()) {
        KSLOG(TL_INFO, L"save_report_xml_metadata : the answer is not kept: %hs", refused);
        return -1;
    }
    std::wstring path;
    try {
        reportCacheFileName(path, report, user, serverDate);
        kssync_shared_lock lock(kQueryLock);
        if (!lock.lock()) {
            KSLOG(TL_ERROR, L"save_report_xml_metadata : lock [%hs] not obtained, [%ws] not written", kQueryLock, path);
            return -1;
        }
        std::string why;
        if (writeFileReplacing(path, answer, &why) != 0) {
            lock.unlock();
            KSLOG(TL_ERROR, L"save_report_xml_metadata : cannot write [%ws]: %hs", path, why);
            return -1;
        }
        // Pruning only keeps the folder small; what it could not delete is
        // logged by it, and the answer just written stands.
        (void)pruneReportAnswerCache(getAppConstants().getCacheFolderPath(), path, kReportAnswerCacheLimit);
        lock.unlock();
        return 0;
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"save_report_xml_metadata : [%ws] not written: %hs", path, e.what());
    } catch (...) {
        KSLOG(TL_ERROR, L"save_report_xml_metadata : unknown exception [%ws]", path);
    }
    return -1;
}

int load_report_metadata(const SubjectAreaInfo& report, const std::wstring& user, std::string& answer,
                         const std::wstring& serverDate)
{
    answer.clear();
    // An answer found in a data folder that is not this user's own (anyone
    // may have put it there) is never believed.
    if (user.empty() || !userFolderProblem().empty())
        return -1;
    std::wstring path;
    try {
        reportCacheFileName(path, report, user, serverDate);
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(nativePath(path), ec);
        if (status.type() == std::filesystem::file_type::not_found) {
            KSLOG(TL_INFO, L"load_report_metadata : no saved answer [%ws]", path);
            return -1;
        }
        kssync_shared_lock lock(kQueryLock);
        // Files are replaced whole by a rename: a read without the lock still
        // sees one complete answer.
        const bool locked = lock.lock();
        kestrova::ksfile_ifstream_t in(path);
        std::string read;
        int result = 0;
        if (!in.is_open()) {
            result = kReportAnswerUnreadable;
        } else {
            read.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad() || read.empty())
                result = kReportAnswerUnreadable;
        }
        const int why = errno;
        if (locked)
            lock.unlock();
        if (result != 0) {
            KSLOG(TL_ERROR, L"load_report_metadata : the saved answer [%ws] cannot be read (%hs)", path,
                  read.empty() && in.is_open() && !in.bad() ? std::string("empty") : std::strerror(why));
            return result;
        }
        answer = std::move(read);
        return 0;
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"load_report_metadata : the saved answer [%ws] cannot be read: %hs", path, e.what());
    } catch (...) {
        KSLOG(TL_ERROR, L"load_report_metadata : unknown exception [%ws]", path);
    }
    answer.clear();
    return kReportAnswerUnreadable;
}

int save_report_xml_metadata(const SubjectAreaInfo& report, const std::wstring& user, const std::string& answer)
{
    return save_report_xml_metadata(report, user, answer, report.item.lastModified);
}

int load_report_metadata(const SubjectAreaInfo& report, const std::wstring& user, std::string& answer)
{
    return load_report_metadata(report, user, answer, report.item.lastModified);
}

std::wstring CQuorvaneEx2::serverDateOf(const SubjectAreaInfo& report)
{
    if (report.item.dateFromServer)
        return report.item.lastModified;
    // A date from a cached list may be that of an older version of the
    // report (and a list written by path alone has none): the server is asked.
    ReportMap found;
    ErrorInfo error;
    const std::wstring& path = report.item.rawPath.empty() ? report.caption : report.item.rawPath;
    if (getItemInfo(path, found, error) != 0)
        return std::wstring();
    for (const auto& entry : found) {
        if (entry.second.report)
            return entry.second.item.lastModified;
    }
    return std::wstring();
}

int CQuorvaneEx2::sendXmlQuery_Reports(const SubjectAreaInfo& report, ResultSet& xmlColumns, ErrorInfo& error,
                                       QueryOptions& options)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::sendXmlQuery_Reports");
    ReportRequest request;
    request.options = &options;
    request.error = &error;
    std::string firstAnswer;
    request.secondAnswer = &firstAnswer;

    transport->setRequestTimeout(60);
    int r = sendXmlQuery_Reports2(report, xmlColumns, request);
    const int minutes = connection.httpTimeout > 0 ? connection.httpTimeout : 5;
    transport->setRequestTimeout(static_cast<unsigned>(minutes) * 60u);

    // A SOAP fault or an error page arrives as a completed exchange: it is a
    // failure all the same, and is never cached.
    const bool good = r == 0 && noError(error) && !xmlColumns.columns().empty();
    // Answers are kept per version of the report as the server dates it;
    // without a date from the server nothing is written or read.
    if (good) {
        // The answer that gave the columns (after a relogin the first answer
        // was the session fault).
        const std::wstring date = serverDateOf(report);
        if (request.answer.empty())
            KSLOG(TL_ERROR, L"sendXmlQuery_Reports : save_report_xml_metadata -> no response data to cache");
        else if (date.empty())
            KSLOG(TL_INFO, L"sendXmlQuery_Reports : the server gave no date for [%ws]; the answer is not cached",
                  report.name);
        else if (save_report_xml_metadata(report, connection.biUser, request.answer, date) < 0)
            // The writer logged the path and why; the live answer stands, only
            // a later failure of the server finds no saved answer to use.
            KSLOG(TL_WARN, L"sendXmlQuery_Reports : the answer for [%ws] was not cached; it is used as it came",
                  report.caption);
        return 0;
    }
    if (r == 0)
        r = -1;
    // Columns read from the failed answer itself (an error page's status
    // beside a well-formed body) are no answer: only the saved answer may
    // stand in for it, and the caller says where its columns come from.
    xmlColumns.resetResultRows();

    KSLOG(TL_ERROR, L"sendXmlQuery_Reports : load_report_metadata -> attempting to load from cache");
    request.answer.clear();
    const std::wstring date = serverDateOf(report);
    if (date.empty()) {
        KSLOG(TL_ERROR, L"sendXmlQuery_Reports : the server gave no date for [%ws]; no cached answer is used",
              report.name);
        return -1;
    }
    // No saved answer, or one that cannot be read: the call fails with the
    // live request's failure (in the caller's error object), never with an
    // empty column list taken for an answer.
    const int loaded = load_report_metadata(report, connection.biUser, request.answer, date);
    if (loaded != 0) {
        KSLOG(TL_ERROR, L"sendXmlQuery_Reports : %ws of [%ws]; the request's failure stands",
              loaded == kReportAnswerUnreadable ? L"the saved answer cannot be read" : L"no answer was saved",
              report.caption);
        request.answer.clear();
        return r;
    }
    // The live request's error stays in the caller's error object.
    ErrorInfo cachedError;
    request.error = &cachedError;
    request.document.clear();
    xmlColumns.resetResultRows();
    // A kept answer that does not read gives no columns.
    if (const Outcome read = parseXmlQueryResult(xmlColumns, request); !read) {
        KSLOG(TL_ERROR, L"sendXmlQuery_Reports : the kept answer of [%ws] does not read: %ws", report.caption,
              read.reason());
        xmlColumns.resetResultRows();
        return -1;
    }
    // The saved answer of this version of the report gave the columns: that
    // is an answer. The live request's failure stays in the caller's error
    // object and in the log.
    KSLOG(TL_WARN,
          L"sendXmlQuery_Reports : the request for [%ws] failed (%d: %ws); the columns are those of the answer "
          L"saved for this version of the report",
          report.caption, r, error.message);
    return 0;
}
