/*
 * Fallback query calls for clients that override none: all fail through one helper, leaving result
 * set and request untouched.
 */
#include "odbc/BISession.h"

#include "core/ErrorInfo.h"

namespace
{
int noQuerySupport(ErrorInfo* error)
{
    // QueryRequest::error defaults to null; the -1 alone then reports the failure.
    if (error)
        error->SetError(9);
    return -1;
}
} // namespace

int BISession::executeSqlQuerySync(const std::wstring&, int, ResultSet&, ErrorInfo& error, QueryOptions&)
{
    return noQuerySupport(&error);
}

int BISession::executeSqlQueryPaged(QueryRequest& request)
{
    return noQuerySupport(request.error);
}

int BISession::fetchNextPage(QueryRequest& request)
{
    return noQuerySupport(request.error);
}
