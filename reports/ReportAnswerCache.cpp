#include "reports/ReportAnswerCache.h"

#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/FileHelpers.h"
#include "core/KsFileStream.h"
#include "core/TraceLog.h"
#include "core/kssync_shared_lock.h"
#include "ksobiee/ksobiee.h"

#include <iterator>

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

} // namespace

void reportCacheFileName(std::wstring& path, const SubjectAreaInfo& report, const std::wstring& user)
{
    // The user follows a line break, which no server address, catalog path
    // or date holds, so no two (report, user) pairs share a key.
    const std::wstring key = report.server + report.caption + report.item.lastModified + L"\n" + user;
    path = getAppConstants().getCacheFolderPath(digestHex(key) + L".resp");
}

int save_report_xml_metadata(const SubjectAreaInfo& report, const std::wstring& user, const std::string& answer)
{
    if (user.empty())
        return 0;
    std::wstring path;
    try {
        reportCacheFileName(path, report, user);
        kssync_shared_lock lock(kQueryLock);
        if (!lock.lock()) {
            KSLOG(TL_ERROR, L"save_report_xml_metadata : lock [%hs] not obtained, [%ws] not written", kQueryLock, path);
            return 0;
        }
        if (writeFileReplacing(path, answer) != 0)
            KSLOG(TL_ERROR, L"save_report_xml_metadata : cannot write [%ws]", path);
        lock.unlock();
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"save_report_xml_metadata : Exception : [%hs]", e.what());
    } catch (...) {
        KSLOG(TL_ERROR, L"save_report_xml_metadata : unknown exception [%ws]", path);
    }
    return 0;
}

int load_report_metadata(const SubjectAreaInfo& report, const std::wstring& user, std::string& answer)
{
    if (user.empty())
        return 0;
    std::wstring path;
    try {
        reportCacheFileName(path, report, user);
        kssync_shared_lock lock(kQueryLock);
        // Files are replaced whole by a rename: a read without the lock still
        // sees one complete answer.
        const bool locked = lock.lock();
        kestrova::ksfile_ifstream_t in(path);
        if (in.is_open()) {
            answer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            KSLOG(TL_ERROR, L"load_report_metadata : File not found - [%ws]", path);
        }
        if (locked)
            lock.unlock();
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"load_report_metadata : Exception : [%hs]", e.what());
    } catch (...) {
        KSLOG(TL_ERROR, L"load_report_metadata : unknown exception [%ws]", path);
    }
    return 0;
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
    if (good) {
        // The answer that gave the columns (after a relogin the first answer
        // was the session fault).
        if (!request.answer.empty())
            save_report_xml_metadata(report, connection.biUser, request.answer);
        else
            KSLOG(TL_ERROR, L"sendXmlQuery_Reports : save_report_xml_metadata -> no response data to cache");
        return 0;
    }
    if (r == 0)
        r = -1;

    KSLOG(TL_ERROR, L"sendXmlQuery_Reports : load_report_metadata -> attempting to load from cache");
    request.answer.clear();
    load_report_metadata(report, connection.biUser, request.answer);
    if (request.answer.empty()) {
        KSLOG(TL_ERROR, L"sendXmlQuery_Reports : load_report_metadata -> cache is empty");
        return -1;
    }
    // The live request's error stays in the caller's error object.
    ErrorInfo cachedError;
    request.error = &cachedError;
    request.document.clear();
    xmlColumns.resetResultRows();
    parseXmlQueryResult(xmlColumns, request);
    return r;
}
