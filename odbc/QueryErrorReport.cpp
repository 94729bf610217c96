// The diagnostic record and the failure mail of a failed query.
#include "odbc/QuorvaneStmt.h"

#include "core/CBIConfig.h"
#include "ksobiee/BIError.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QueryMessages.h"
#include "odbc/QuorvaneConn.h"

#include <mutex>

std::vector<std::wstring> CKSQuorvaneStmt2::knownSubjectAreas()
{
    std::vector<std::wstring> names;
    auto conn = std::dynamic_pointer_cast<CKSQuorvaneConn>(connection());
    if (!conn)
        return names;
    std::lock_guard<std::timed_mutex> lock(conn->catalogMutex());
    for (const auto& entry : conn->catalog())
        names.push_back(entry.first);
    return names;
}

void CKSQuorvaneStmt2::reportQueryError(ErrorInfo& error, std::wstring& modifiedText)
{
    const int code = error.getErrorCode();
    const bool known = error.definition != nullptr && error.definition->code != 0;
    std::wstring message;
    int32_t nativeError = known ? error.definition->code : 2;
    int32_t kind = known ? static_cast<int32_t>(error.definition->diagCode) : DIAG_UNKNOWN;
    switch (known ? code : 0) {
    case 7:
        message = error.getUserMessage(7);
        {
            const std::wstring key = L"<<rows_per_fetch>>";
            const size_t at = message.find(key);
            if (at != std::wstring::npos)
                message.replace(at, key.size(), std::to_wstring(resultSet().rowsPerBlock));
        }
        break;
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
        message = error.getUserMessage(code);
        break;
    case 9:
        message = error.message;
        break;
    case 15:
        message = error.getUserMessage(15);
        nativeError = error.getErrorCode();
        kind = error.getDiagCode();
        break;
    default:
        if (!error.detailMessages.empty()) {
            nativeError = 3;
            kind = DIAG_GENERAL;
            message = error.detailMessages;
        } else if (!error.message.empty()) {
            // A failure without a known code still tells the user what the
            // server or the transport said.
            kind = DIAG_GENERAL;
            message = error.message;
            if (message.rfind(L"The Subject Area does not exist.", 0) == 0)
                message = missingSubjectAreaMessage(queryText(), knownSubjectAreas());
        }
        break;
    }
    // A request that never got its answer says what failed and where.
    if (!message.empty() && !error.failedWhere.empty() && message.find(error.failedWhere) == std::wstring::npos)
        message += L" (" + error.failedWhere + L")";
    // The server's message repeats the statement; a long one is shortened.
    const std::wstring original = queryText();
    message = boundStatementEcho(std::move(message), {&original, &modifiedText});
    if (!message.empty()) {
        // The server was reached before and is lost now (the connection broke,
        // or it cannot be connected to again): a communication link failure.
        const bool linkLost = isLinkLostFailure(error);
        // No answer within the BI client's time-out (httpTimeout), the wait
        // for any request of the connection: ODBC's connection time-out. The
        // statement's own SQL_ATTR_QUERY_TIMEOUT reports HYT00.
        if (isTimeoutFailure(error))
            addDiagState(diagnostics(), L"HYT01", message, nativeError);
        else if (linkLost) {
            addDiagState(diagnostics(), L"08S01", message, nativeError);
            if (const std::shared_ptr<CKSodbcConnection> conn = connection())
                conn->markConnectionDead();
        } else
            addDiagRecord(diagnostics(), nativeError, kind, &message);
        // Note_fallback_message: the server's refusal of the first text.
        if (!earlierRefusal_.empty()) {
            std::wstring earlier = L"Before that, the BI server refused the statement as the driver first rewrote "
                                   L"it: " +
                                   boundStatementEcho(earlierRefusal_, {&original, &modifiedText});
            addDiagRecord(diagnostics(), nativeError, DIAG_GENERAL, &earlier);
        }
        QueryErrorMail mail;
        mail.OriginalQuery = queryText();
        mail.ModifiedQuery = modifiedText;
        mail.ErrorMessage = message;
        if (CKSQuorvane* driver = getConnector())
            driver->settings().sendMail(mail, L"QueryErrors");
    }
    earlierRefusal_.clear();
    modifiedText.clear();
}
