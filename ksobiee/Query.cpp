// Query execution on the xmlViewService: synchronous, paged and next page.
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/HttpTransport.h"
#include "ksobiee/PageStream.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/RequestKind.h"
#include "ksobiee/XmlDocument.h"
#include "ksobiee/ksobiee.h"

namespace
{

const wchar_t* const kXmlViewService = L"SoapImpl=xmlViewService";

const wchar_t* const kTemplateS =
    L"      <v6:executeSQLQuery> <v6:sql>[query]</v6:sql><v6:outputFormat>[oFormat]</v6:outputFormat>"
    L"<v6:executionOptions><v6:async></v6:async> <v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh>"
    L"<v6:presentationInfo></v6:presentationInfo><v6:type></v6:type></v6:executionOptions>"
    L"<v6:sessionID>[sId]</v6:sessionID>\t</v6:executeSQLQuery >";

const wchar_t* const kTemplateA =
    L"<v6:executeSQLQuery><v6:sql>[query]</v6:sql><v6:outputFormat>[oFormat]</v6:outputFormat>"
    L"<v6:executionOptions><v6:async>true</v6:async><v6:maxRowsPerPage>[maxRows]</v6:maxRowsPerPage>"
    L"<v6:refresh>false</v6:refresh><v6:presentationInfo></v6:presentationInfo><v6:type></v6:type>"
    L"</v6:executionOptions><v6:sessionID>[sId]</v6:sessionID></v6:executeSQLQuery >";

const wchar_t* const kTemplateF =
    L"      <v6:fetchNext><v6:queryID>[queryID]</v6:queryID><v6:sessionID>[sId]</v6:sessionID></v6:fetchNext >";

// Output format of a request kind; kinds other than the data request start
// from an empty result set.
const wchar_t* outputFormat(int kind, ResultSet& rs)
{
    if (kind == REQUEST_SCHEMA) {
        rs.resetResultRows();
        return L"SAWRowsetSchema";
    }
    if (kind == REQUEST_DATA)
        return L"SAWRowsetData";
    rs.resetResultRows();
    return L"SAWRowsetSchemaAndData";
}

const std::wstring& sqlOf(const QueryRequest& request)
{
    static const std::wstring kEmpty;
    return request.sqlText ? *request.sqlText : kEmpty;
}

} // namespace

int CQuorvane::executeSqlQuerySync(const std::wstring& query, int kind, ResultSet& resultSet, ErrorInfo& error,
                                   QueryOptions& options)
{
    SoapBody body{kTemplateS, {{L"[oFormat]", outputFormat(kind, resultSet)}, {L"[query]", escapeXml(query)}}};
    std::string answer;
    XmlDocument document;
    const int r = transport->PostRequest(kXmlViewService, L"#executeSQLQuery", body, answer, &error, document);
    if (r != 0) {
        classifyServerError(error);
        return r;
    }
    // Not XML: no result is found below, which fails the call.
    (void)parseXML(document, answer, &error);
    XmlNode* ret =
        xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:executeSQLQueryResult", "sawsoap:return"});
    XmlNode* rowset = xmlChild(ret, "sawsoap:rowset");
    int result = 0;
    if (rowset) {
        std::string rowsetText = document.takeText(rowset); // the answer's tree is not needed beside the rows
        const uint64_t refusedBefore = xmlDepthRefusals();
        const Outcome read = parseRowsetSync(std::move(rowsetText), resultSet, options);
        if (xmlDepthRefusals() != refusedBefore) {
            result = refuseTooDeepRowset(L"#executeSQLQuery", error);
        } else if (!read) {
            error.codeText.clear();
            error.parseError = true;
            error.message = utf8ToWideLenient("The answer of " + answerOrigin(getConnectionInfo().biWsUrl) +
                                              " to xmlViewService #executeSQLQuery cannot be read: ") +
                            read.reason();
            result = -1;
        }
    } else {
        parseSoapFault(document, &error);
        describeUnreadAnswer(error, answer, answerOrigin(getConnectionInfo().biWsUrl), "the query");
        result = -1;
    }
    // Kept for the statement's report when the answer gave no columns.
    if (resultSet.columns().empty())
        error.narrowText = answer;
    return result;
}

int CQuorvane::readPagedAnswer(QueryRequest& request, const char* resultName, bool readQueryId, int postResult,
                               std::string& answer, XmlDocument& document, ErrorInfo& error)
{
    if (postResult != 0) {
        classifyServerError(error);
        return postResult;
    }
    // Not XML: no result is found below, which fails the call.
    (void)parseXML(document, answer, &error);
    XmlNode* ret = xmlPath(document.top("soap:Envelope"), {"soap:Body", resultName, "sawsoap:return"});
    if (!ret) {
        parseSoapFault(document, &error);
        const char* request = readQueryId ? "the query" : "the query's #fetchNext";
        if (document.top("soap:Envelope") && error.codeText.empty() && error.message.empty() &&
            error.detailMessages.empty()) {
            // The answer's text may have gone to the page reader: the
            // document read says what it was.
            error.message = utf8ToWideLenient(std::string("The BI server's answer to ") + request +
                                              " could not be read: it is a SOAP answer without its result (from " +
                                              answerOrigin(getConnectionInfo().biWsUrl) + ")");
        } else {
            describeUnreadAnswer(error, answer, answerOrigin(getConnectionInfo().biWsUrl), request);
        }
        return -1;
    }
    if (readQueryId) {
        if (XmlNode* id = xmlChild(ret, "sawsoap:queryID")) {
            assignFromUtf8(request.queryId, xmlText(id));
            if (request.queryId.empty())
                request.queryId = L"Query_completed";
        }
    }
    if (XmlNode* finished = xmlChild(ret, "sawsoap:finished"))
        request.done = xmlText(finished) == "true";
    XmlNode* rowset = xmlChild(ret, "sawsoap:rowset");
    if (!rowset) {
        // A finished answer to a request for the result's columns that holds
        // no rowset gives no columns: a failure, never an empty result.
        if (readQueryId && request.kind == REQUEST_SCHEMA && request.done && request.resultSet &&
            request.resultSet->columns().empty()) {
            error.message = L"The BI server's answer to the query's columns request holds no rowset (from " +
                            utf8ToWideLenient(answerOrigin(getConnectionInfo().biWsUrl)) + L")";
            KSLOG(TL_ERROR, L"%ws", error.message);
            return -1;
        }
        return 0;
    }
    // The page's rows are all in the rowset text: the answer and its tree
    // are let go before that text is parsed, so a page is held once, not
    // three times.
    std::string rowsetText = document.takeText(rowset);
    std::string().swap(answer);
    const uint64_t refusedBefore = xmlDepthRefusals();
    const Result<PageRows> read = parseRowsetSchema(*this, request, std::move(rowsetText));
    if (xmlDepthRefusals() != refusedBefore)
        return refuseTooDeepRowset(readQueryId ? L"#executeSQLQuery" : L"#fetchNext", error);
    if (!read) {
        // The reason is the request's error (a caller without one gets it here).
        if (error.message.empty())
            error.message = read.reason();
        return -1;
    }
    return read.value() == PageRows::noRowsYet ? 2 : 0;
}

int CQuorvane::refuseTooDeepRowset(const wchar_t* action, ErrorInfo& error)
{
    error.codeText.clear();
    error.parseError = true;
    error.message = tooDeepAnswerMessage(answerOrigin(getConnectionInfo().biWsUrl), kXmlViewService, action);
    KSLOG(TL_ERROR, L"obiee: %ws", error.message);
    return -1;
}

int CQuorvane::executeSqlQueryPaged(QueryRequest& request)
{
    ResultSet& rs = *request.resultSet;
    SoapBody body{kTemplateA,
                  {{L"[oFormat]", outputFormat(request.kind, rs)},
                   {L"[maxRows]", std::to_wstring(request.rowsPerFetch)},
                   {L"[query]", escapeXml(sqlOf(request))}}};
    return postPageRequest(request, L"#executeSQLQuery", body, "sawsoap:executeSQLQueryResult", true);
}

int CQuorvane::postPageRequest(QueryRequest& request, const wchar_t* action, const SoapBody& body,
                               const char* resultName, bool readQueryId)
{
    std::string answer;
    XmlDocument document;
    ErrorInfo local;
    ErrorInfo& error = request.error ? *request.error : local;
    request.pendingPage.reset();
    // The page's rows are handed out as they arrive when the answer has the
    // usual shape (PageStream.h); any other answer is read whole.
    auto page = std::make_shared<SoapPageStream>(resultName, readQueryId, hostPortOfUrl(getConnectionInfo().biWsUrl));
    const ksobiee_api::StreamOpener open = [&](std::string& beginning, std::unique_ptr<HttpBodyReader>& rest,
                                               HttpFailure& failure) {
        if (!replayedAnswerFile().empty())
            page->setSource(answerOrigin(getConnectionInfo().biWsUrl));
        switch (page->begin(*this, request, beginning, rest, failure)) {
        case SoapPageStream::Begin::streaming:
            return 1;
        case SoapPageStream::Begin::whole:
            return 0;
        default:
            return -1;
        }
    };
    const int r = transport->PostRequestStreaming(kXmlViewService, action, body, answer, &error, document, open);
    if (r == 1) {
        request.pendingPage = std::move(page);
        return 0;
    }
    if (r < 0 && std::wstring(action) == L"#fetchNext" && error.codeText == std::to_wstring(kHttpErrorConnectionLost)) {
        // The server may have handed the page out already: it is not asked
        // for again (the answer would be the page after it), and the read
        // ends here rather than going on with a gap.
        error.message = lostPageMessage(error.message);
    }
    return readPagedAnswer(request, resultName, readQueryId, r, answer, document, error);
}

int CQuorvane::fetchNextPage(QueryRequest& request)
{
    request.resultSet->rows().clear();
    SoapBody body{kTemplateF, {{L"[queryID]", escapeXml(request.queryId)}}};
    const std::wstring ranIn = sessionId;
    const int r = postPageRequest(request, L"#fetchNext", body, "sawsoap:fetchNextResult", false);
    ErrorInfo* error = request.error;
    if (r < 0 && error && !ranIn.empty() && sessionId != ranIn && !isTransportFailure(*error) &&
        !isLinkLostFailure(*error)) {
        // The server dropped the session during the read and the page was
        // asked for again on a new one, which does not have the query: the
        // read ends here with that said, never as a shorter result.
        const std::wstring server = utf8ToWideLenient(hostPortOfUrl(getConnectionInfo().biWsUrl));
        const std::wstring said = error->detailMessages.empty() ? error->message : error->detailMessages;
        error->message = L"the BI session that ran this query ended at " + server +
                         L" while its rows were being read; a new session was opened, but the server keeps a "
                         L"query's rows only in the session that ran it, so the rest of this result cannot be "
                         L"fetched: run the query again";
        if (!said.empty())
            error->message += L" (the server said: " + said + L")";
        // This text is the statement's record, not a message of the table.
        error->detailMessages.clear();
        error->definition = nullptr;
        KSLOG(TL_ERROR, L"fetchNext: QueryID[%ws]: %ws", request.queryId, error->message);
    }
    return r;
}
