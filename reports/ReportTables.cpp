// Report tables: a catalog report offered as a table. Its columns come from
// the report's logical SQL (rewritten so that it returns no rows and asked
// for its schema) and its XML result schema (the friendly headings); the
// report SQL prepared here is what a query on the report table is built from.
#include "reports/ReportTables.h"

#include "ksobiee/BIError.h"

#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/SoapFault.h"
#include "ksobiee/ksobiee.h"
#include "reports/ReportParse.h"
#include "reports/ReportSqlText.h"
#include "sqlparser/SqlTextRewrites.h"

#include <stdexcept>

using namespace reportsql;

namespace
{

const wchar_t* const kGenerateReportSqlBody =
    L"<v6:generateReportSQL><v6:reportRef> <v6:reportPath>[path]</v6:reportPath> <v6:reportXml></v6:reportXml> "
    L"</v6:reportRef> <v6:sessionID>[sId]</v6:sessionID> </v6:generateReportSQL>";

// saw_N -> s_N (case-sensitive) wherever it stands as a name of its own in
// the report's code: a literal ('Seesaw_1'), a quoted name ("Chainsaw_1") or
// a longer word keeps its text. True when something was replaced.
bool replaceSawNames(std::wstring& sql)
{
    if (sql.find(L"saw_") == std::wstring::npos)
        return false;
    try {
        static const boost::wregex saw(L"\\bsaw_([0-9]+)\\b", boost::regex::ECMAScript);
        std::wstring out;
        out.reserve(sql.size());
        bool replaced = false;
        for (const sqllexis::Span& span : sqllexis::read(sql)) {
            const std::wstring piece = sql.substr(span.begin, span.end - span.begin);
            if (span.run != sqllexis::Run::Code || !boost::regex_search(piece, saw)) {
                out += piece;
                continue;
            }
            out += boost::regex_replace(piece, saw, L"s_$1", boost::format_default);
            replaced = true;
        }
        if (replaced)
            sql = out;
        return replaced;
    } catch (const boost::regex_error& e) {
        KSLOG(TL_ERROR, L"Regex Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    }
    return false;
}

// The set operator (UNION, INTERSECT, EXCEPT, MINUS) of the report SQL from
// its parse (the first block has one), or else from the text's code.
void detectUnion(SubjectAreaInfo& report)
{
    const std::wstring& sql = report.item.reportSql;
    static const boost::wregex anyOperator(L"\\b(UNION|INTERSECT|EXCEPT|MINUS)\\b",
                                           boost::regex::perl | boost::regex::icase);
    const std::wstring code = sqllexis::codeOnly(sql);
    if (!boost::regex_search(code, anyOperator))
        return;
    {
        ReportParse parsed(sql);
        if (parsed.ok()) {
            const kssqlparser::QueryBlockInfo* first = parsed.first();
            if (first && first->hasUnion) {
                report.unionKeyword = first->unionText;
                report.unionReport = true;
            }
            return;
        }
    }
    static const boost::wregex unionText(LR"re((SELECT\s*)((?=UNION ALL)|(?=UNION)|[\s\S])+(UNION ALL|UNION))re",
                                         boost::regex::perl | boost::regex::icase);
    boost::wsmatch m;
    if (boost::regex_search(code, m, unionText) && m[3].str().find(L"UNION") != std::wstring::npos) {
        report.unionKeyword = sql.substr(static_cast<size_t>(m.position(3)), static_cast<size_t>(m.length(3)));
        report.unionReport = true;
    }
}

// Where the statement's own SELECT begins: the first SELECT keyword of the
// code (a SET VARIABLE value such as '/shared/Sales/Selected Customers' or a
// name is no keyword) that a FROM follows; npos when there is none.
size_t firstSelectKeyword(const std::wstring& sql)
{
    static const boost::wregex select(L"\\bSELECT\\b", boost::regex::perl | boost::regex::icase);
    const std::wstring& code = sqllexis::keptCodeOnly(sql);
    boost::wsmatch m;
    if (!boost::regex_search(code, m, select))
        return std::wstring::npos;
    const size_t start = static_cast<size_t>(m.position());
    boost::wsmatch whole;
    if (!boost::regex_search(code.cbegin() + static_cast<std::ptrdiff_t>(start), code.cend(), whole, selectFrom(),
                             boost::match_continuous))
        return std::wstring::npos;
    return start;
}

// After a saw_N replacement the schema query still gets the condition, except
// for a union, whose branches carry it from the union step already.
void addWhereCondition(std::wstring& query, const SubjectAreaInfo& report, const std::wstring& condition,
                       bool needWhere, bool sawReplaced)
{
    if (sawReplaced) {
        KSLOGBLOCK(TL_INFO, L"Modified Saw_digit Query:", query);
        if (report.unionReport)
            return;
    }
    kssqlparser::ModifyQueryForWhereClause(query, L" WHERE " + condition, needWhere);
}

// The parser forms from a report SQL without its SET VARIABLE statement: the
// union flag from the first block, the sub-query, the prompt columns, the
// union branches with the condition and the condition itself. 0 with the
// query to send, or -1 when the SQL does not parse.
int parserSchemaQueryOf(CQuorvaneEx2& client, SubjectAreaInfo& report, std::vector<PromptedFilter>& prompts,
                        std::vector<PromptFilterSet>& filters, bool needWhere, bool sawReplaced, std::wstring& query);

int parserSchemaQuery(CQuorvaneEx2& client, SubjectAreaInfo& report, std::vector<PromptedFilter>& prompts,
                      std::vector<PromptFilterSet>& filters, bool needWhere, bool sawReplaced, std::wstring& query)
{
    // A condition that could not be placed (Note_text_rewrite_failure): the
    // schema request is not sent without it.
    try {
        return parserSchemaQueryOf(client, report, prompts, filters, needWhere, sawReplaced, query);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"getReportsData2UsingParser : Exception : [%hs]", e.what());
        return -1;
    }
}

int parserSchemaQueryOf(CQuorvaneEx2& client, SubjectAreaInfo& report, std::vector<PromptedFilter>& prompts,
                        std::vector<PromptFilterSet>& filters, bool needWhere, bool sawReplaced, std::wstring& query)
{
    std::wstring& sql = report.item.reportSql;
    ReportParse parsed(sql);
    if (!parsed.ok()) {
        KSLOG(TL_ERROR, L"Reports Inner Query failed to parse...");
        return -1;
    }
    if (const kssqlparser::QueryBlockInfo* first = parsed.first()) {
        if (first->hasUnion) {
            report.unionKeyword = first->unionText;
            report.unionReport = true;
        }
        sql = ReportParse::sqlOf(*first->block);
    }
    const std::wstring& condition = client.whereCondition;
    report.item.subqueryText =
        kssqlparser::extractFromSubQueryUsingParser(sql, false, report.unionKeyword, condition, parsed.blocks, false);
    query = report.item.subqueryText;
    if (query.empty() || kssqlparser::findWhereClauseUsingParser(sql).find(query) != std::wstring::npos)
        query = sql;
    if (!prompts.empty()) {
        // Without its prompted columns the report's table would lack them:
        // the reason is noted for the caller.
        const Outcome placed =
            client.ModifyReportQueryForPromptColumnsUsingParser(parsed.blocks, report, query, prompts, filters);
        if (!placed) {
            if (!currentRequestFailure()) {
                ErrorInfo error;
                error.message = placed.reason();
                noteRequestRefusal(L"#getPromptedFilters", report.name, error);
            }
            return -1;
        }
    }
    if (report.unionReport) {
        ReportParse again(sql);
        query = kssqlparser::extractFromSubQueryUsingParser(sql, needWhere, report.unionKeyword, condition,
                                                            again.blocks, true);
    }
    if (sawReplaced)
        KSLOGBLOCK(TL_INFO, L"Modified Saw_digit Query:", query);
    if (!(sawReplaced && report.unionReport)) {
        std::wstring filter = condition;
        kssqlparser::ModifyQueryToRetrieveMetaData(query, filter, needWhere);
    }
    return 0;
}

} // namespace

bool needToAddWhere(std::wstring reportPath, std::wstring whereExclusion)
{
    reportPath.erase(std::remove(reportPath.begin(), reportPath.end(), L'\\'), reportPath.end());
    const std::wstring quoted = L"\"" + reportPath + L"\"";
    size_t start = 0;
    while (start <= whereExclusion.size()) {
        size_t comma = whereExclusion.find(L',', start);
        if (comma == std::wstring::npos)
            comma = whereExclusion.size();
        const std::wstring entry = trimmed(whereExclusion.substr(start, comma - start));
        if (!entry.empty() && compareIgnoringCaseAndBlanks(entry, quoted) == 0 && entry.size() == quoted.size())
            return false;
        start = comma + 1;
    }
    return true;
}

namespace
{
// The error row the transport gives the server's "Path not found" faults.
constexpr int kReportPathInvalid = 6;
} // namespace

int CQuorvaneEx2::generateReportSQL(SubjectAreaInfo& report)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::generateReportSQL");
    const SoapBody body{kGenerateReportSqlBody, {{L"[path]", escapeXml(report.caption)}}};
    std::string answer;
    ErrorInfo error;
    XmlDocument document;
    const int r =
        transport->PostRequest(L"SoapImpl=reportService", L"#generateReportSQL", body, answer, &error, document);
    // The server's "Path not found" fault: the report was deleted or moved
    // (or this user may no longer see it). A failure, whatever the transport
    // made of the exchange.
    if (!error.codeText.empty() && error.getErrorCode() == kReportPathInvalid) {
        report.gone = true;
        if (!currentRequestFailure()) {
            ErrorInfo named = error;
            // The transport gave the fault the error table's words; the
            // server's own are in its details.
            const std::wstring server = !error.detailMessages.empty() ? error.detailMessages : error.message;
            named.message = L"The Report does not exist. \nPlease enter a valid Report Path / verify the user has "
                            L"permission to access the Report. The BI server has no report at this path now" +
                            (server.empty() ? std::wstring() : L" (" + server + L")");
            noteRequestRefusal(L"#generateReportSQL", report.name, named);
        }
        return r != 0 ? r : -1;
    }
    // Any other refusal (a fault, an error page, a failed request) is the
    // reason the report's columns cannot be built; a request without an
    // answer is recorded by the transport itself.
    if (r != 0) {
        if (!currentRequestFailure())
            noteRequestRefusal(L"#generateReportSQL", report.name, error);
        return r;
    }
    if (parseXML(document, answer, &error) != 0) {
        KSLOG(TL_ERROR, L"Unable to get information for SQLQueryString[%ws]", report.name);
        KSLOGBLOCKA(TL_ERROR, L"Answer :", maskSecretsForDump(answer, sessionId));
        noteRequestRefusal(L"#generateReportSQL", report.name, error);
        return -1;
    }
    const XmlNode* result =
        xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:generateReportSQLResult", "sawsoap:return"});
    if (!result) {
        // A fault, or an answer without its result: no SQL, and the reason.
        (void)parseSoapFault(document, &error);
        if (error.message.empty())
            error.message = L"The BI server's answer to #generateReportSQL holds no result";
        KSLOG(TL_ERROR, L"generateReportSQL [%ws]: %ws", report.name, error.message);
        noteRequestRefusal(L"#generateReportSQL", report.name, error);
        return -1;
    }
    assignFromUtf8(report.item.reportSql, xmlText(result));
    return 0;
}

namespace
{
// The QA route reads the server's answers from replay files: a file that
// gives nothing is recorded like a refusal of the request it stands for,
// naming the file (or with the reason given).
void noteReplayRefusal(const wchar_t* action, const SubjectAreaInfo& report, const wchar_t* suffix,
                       const std::wstring& reason = std::wstring())
{
    if (currentRequestFailure())
        return;
    ErrorInfo error;
    error.message = reason.empty()
                        ? L"the QA replay file " + qaReplayFilePath(report.item.caption, suffix) + L" gives no columns"
                        : reason;
    KSLOG(TL_ERROR, L"%ws of [%ws]: %ws", action, report.name, error.message);
    noteRequestRefusal(action, report.name, error);
}
} // namespace

int CQuorvaneEx2::getReportsData2(SubjectAreaInfo& report, ResultSet& columns)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getReportsData2");
    const AppConstants& app = settings ? *settings : getAppConstants();
    QueryOptions options;
    options.trimHeadings = app.clientFamily() == 3 ? 1 : 0;

    int result = generateReportSQL(report);
    if (result != 0)
        return result;
    if (report.item.reportSql.empty()) {
        // A fault answer leaves no SQL to build the table from.
        KSLOG(TL_ERROR, L"Unable to get information for SQLQueryString[%ws]", report.name);
        return -1;
    }
    std::vector<PromptFilterSet> filters;
    std::vector<PromptedFilter> prompts;
    // Without the prompted filters the report's table would lack its
    // prompted columns: a refusal is the call's failure.
    std::wstring skippedFilters;
    result = GetPromptedFilters(report, filters, prompts, &skippedFilters);
    if (result != 0)
        return result;
    report.skippedFiltersNote = skippedFilters;
    if (!skippedFilters.empty())
        KSLOG(TL_WARN, L"%ws", skippedFilters);

    std::wstring query;
    const bool qaParser = app.qaSwitch(L"@UseParser");
    if (qaParser) {
        if (app.qaSwitch(L"@CustomerQuery"))
            return getReportsData2ForQA(report, columns, prompts, filters);
        result = getReportsData2ForQA(report, columns, prompts, filters);
        if (result != 0)
            return result;
        query = report.item.reportSql;
    } else {
        const std::wstring originalSql = report.item.reportSql;
        KSLOGBLOCK(TL_ERROR | TL_INFO, L"Reports Inner Query :", report.item.reportSql);
        const std::vector<PromptedFilter> promptsCopy = prompts;
        const std::vector<PromptFilterSet> filtersCopy = filters;
        bool fallBack = false;
        ErrorInfo schemaError;
        try {
            const bool needWhere = needToAddWhere(report.caption, whereExclusion);
            std::wstring& sql = report.item.reportSql;
            const size_t start = firstSelectKeyword(sql);
            if (start != std::wstring::npos && start > 0) {
                // The text in front of the first SELECT (a SET VARIABLE
                // statement, blanks) comes off the front once; the same text
                // inside the query (a newline, a blank) stays where it is.
                report.item.reportSqlPrefix = sql.substr(0, start);
                sql.erase(0, start);
            }
            // Every query built on the report holds its SQL inside its own
            // text: a ";" or a line comment at its end would end or swallow
            // what follows it there.
            sql = sqllexis::withoutTrailingSeparators(sql);
            detectUnion(report);
            const bool sawReplaced = replaceSawNames(sql);
            report.item.subqueryText =
                kssqlparser::extractFromSubQuery(sql, false, report.unionKeyword, whereCondition);
            query = report.item.subqueryText;
            if (query.empty() || kssqlparser::findWhereClause(sql).find(query) != std::wstring::npos)
                query = sql;
            // Prompted columns without a place: the parser's route reads
            // the report's SQL again (or says why it cannot).
            if (!prompts.empty()) {
                if (const Outcome placed = ModifyReportQueryForPromptColumns(report, query, prompts, filters); !placed)
                    throw std::runtime_error(wideToUtf8Lenient(placed.reason()));
            }
            if (report.unionReport)
                query = kssqlparser::extractFromSubQuery(report.item.reportSql, needWhere, report.unionKeyword,
                                                         whereCondition);
            addWhereCondition(query, report, whereCondition, needWhere, sawReplaced);
            options.ksidReplaced = 1;
            result = sendSqlQuery_Reports(query, columns, schemaError, options);
            modifyTableInfoFor12C(columns, query);
            fallBack = result < 0;
        } catch (const boost::regex_error& e) {
            KSLOG(TL_ERROR, L"getReportsData2 : Regex Exception : [%hs]", e.what());
            fallBack = true;
        } catch (const std::exception& e) {
            KSLOG(TL_ERROR, L"getReportsData2 : Exception :%hs", e.what());
            fallBack = true;
        }
        if (fallBack) {
            columns.resetResultRows();
            report.item.reportSql = originalSql;
            result = getReportsData2UsingParser(report, columns, promptsCopy, filtersCopy);
            query = report.item.reportSql;
        }
    }

    if (result != 0)
        return result;
    ResultSet xmlColumns;
    ErrorInfo xmlError;
    options.ksidReplaced = 1;
    // A failed request whose columns came from the cache file is as good as
    // an answer; only no columns at all is a failure.
    const int xmlResult = sendXmlQuery_Reports(report, xmlColumns, xmlError, options);
    if (xmlColumns.columns().empty()) {
        columns.resetResultRows();
        KSLOG(TL_WARN, L"sendXmlQuery_Reports : Empty column list (%d)", xmlResult);
        if (!currentRequestFailure()) {
            if (xmlError.message.empty())
                xmlError.message = L"the BI server's answer holds no columns of the report";
            noteRequestRefusal(L"#executeXMLQuery", report.name, xmlError);
        }
        return -1;
    }
    report.cachedAnswerNote.clear();
    // Columns with the live request's failure beside them are those of the
    // answer saved by an earlier call.
    if (xmlResult != 0 || !xmlError.message.empty() || !xmlError.codeText.empty()) {
        report.cachedAnswerNote = L"The columns of report [" + report.name +
                                  L"] come from the answer saved by an earlier call: the BI server did not give them "
                                  L"now (" +
                                  (xmlError.message.empty() ? std::wstring(L"no reason given") : xmlError.message) +
                                  L")";
        KSLOG(TL_WARN, L"%ws", report.cachedAnswerNote);
    }
    const bool sawFormulas = options.sawFormulaSeen != 0;
    getS_idfromQuery_1(xmlColumns, query, sawFormulas);
    mapXMLandSQLtables(xmlColumns, columns, sawFormulas);
    hideCalculatedColumnsfromQuery(columns, query, sawFormulas);
    if (!report.item.promptColumns.empty())
        PrefixPromptColumns(report, columns);
    return result;
}

int CQuorvaneEx2::getReportsData2UsingParser(SubjectAreaInfo& report, ResultSet& columns,
                                             std::vector<PromptedFilter> prompts, std::vector<PromptFilterSet> filters)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getReportsData2UsingParser");
    KSLOGBLOCK(TL_ERROR | TL_INFO, L"Reports Inner Query :", report.item.reportSql);
    const AppConstants& app = settings ? *settings : getAppConstants();
    QueryOptions options;
    options.trimHeadings = app.clientFamily() == 3 ? 1 : 0;
    std::wstring& sql = report.item.reportSql;
    const bool needWhere = needToAddWhere(report.caption, whereExclusion);
    sql = sqllexis::withoutTrailingSeparators(sql);
    const bool sawReplaced = replaceSawNames(sql);
    UpdateMissingColumnsSid(sql);

    std::wstring query;
    {
        ReportParse parsed(sql);
        for (const kssqlparser::CSqlBase* child : *parsed.root->children) {
            if (child->kind == kssqlparser::NK_EXPR_SET_VARIABLE) {
                report.item.reportSqlPrefix = ReportParse::sqlOf(*child) + L";";
                if (parsed.block)
                    sql = ReportParse::sqlOf(*parsed.block);
                break;
            }
        }
        if (!parsed.ok()) {
            KSLOG(TL_ERROR, L"Reports Inner Query failed to parse...");
            return -1;
        }
    }
    if (parserSchemaQuery(*this, report, prompts, filters, needWhere, sawReplaced, query) != 0)
        return -1;
    options.ksidReplaced = 1;
    ErrorInfo schemaError;
    const int result = sendSqlQuery_Reports(query, columns, schemaError, options);
    if (result < 0 && !currentRequestFailure())
        noteRequestRefusal(L"#executeSQLQuery", report.name, schemaError);
    modifyTableInfoFor12C(columns, query);
    return result;
}

int CQuorvaneEx2::getReportsData2UsingParserCustomerQuery(SubjectAreaInfo& report, ResultSet& columns,
                                                          std::vector<PromptedFilter> prompts,
                                                          std::vector<PromptFilterSet> filters)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getReportsData2UsingParserCustomerQuery");
    const AppConstants& app = settings ? *settings : getAppConstants();
    QueryOptions options;
    options.trimHeadings = app.clientFamily() == 3 ? 1 : 0;
    std::wstring& sql = report.item.reportSql;
    size_t lead = 0;
    while (lead < sql.size() && isWhiteSpaceChar(sql[lead]))
        ++lead;
    sql.erase(0, lead);
    sql = sqllexis::withoutTrailingSeparators(sql);
    const bool needWhere = needToAddWhere(report.caption, whereExclusion);
    const bool sawReplaced = replaceSawNames(sql);
    UpdateMissingColumnsSid(sql);
    std::wstring query;
    if (parserSchemaQuery(*this, report, prompts, filters, needWhere, sawReplaced, query) != 0)
        return -1;
    options.ksidReplaced = 1;
    if (app.qaSwitch(L"@UseParser") && app.qaSwitch(L"@CustomerQuery")) {
        // A replay file that is missing or holds no column stands for the
        // server's answer: without columns the report has no table.
        if (const Outcome read = sendSqlQuery_ReportsUsingFile(report.item.caption, columns); !read) {
            noteReplayRefusal(L"#executeSQLQuery", report, L"_executeSqlQuery.txt", read.reason());
            return -1;
        }
        modifyTableInfoFor12C(columns, query);
        return 0;
    }
    ErrorInfo schemaError;
    const int result = sendSqlQuery_Reports(query, columns, schemaError, options);
    if (result < 0 && !currentRequestFailure())
        noteRequestRefusal(L"#executeSQLQuery", report.name, schemaError);
    modifyTableInfoFor12C(columns, query);
    return result;
}

int CQuorvaneEx2::getReportsData2ForQA(SubjectAreaInfo& report, ResultSet& columns,
                                       std::vector<PromptedFilter>& prompts, std::vector<PromptFilterSet> filters)
{
    const AppConstants& app = settings ? *settings : getAppConstants();
    if (app.qaSwitch(L"@CustomerQuery")) {
        columns.resetResultRows();
        if (const Outcome read = loadQaReportSql(report, getConnectionInfo().maxAnswerBytes); !read) {
            noteReplayRefusal(L"#generateReportSQL", report, L"_generateReportSQL.txt", read.reason());
            return -1;
        }
        prompts.clear();
        filters.clear();
        if (const Outcome read = getPromptColumnsUsingFile(report, filters, prompts); !read) {
            noteReplayRefusal(L"#getPromptedFilters", report, L"_prompts.txt", read.reason());
            return -1;
        }
        if (const int r = getReportsData2UsingParserCustomerQuery(report, columns, prompts, filters); r != 0)
            return r;
        const std::wstring query = report.item.reportSql;
        ResultSet xmlColumns;
        QueryOptions options;
        options.ksidReplaced = 1;
        // As for the server's answer: no columns is the report's failure.
        if (const Outcome read = sendXmlQuery_ReportsUsingFile(report.item.caption, xmlColumns, options); !read) {
            columns.resetResultRows();
            noteReplayRefusal(L"#executeXMLQuery", report, L"_executeXMLQuery.txt", read.reason());
            return -1;
        }
        const bool sawFormulas = options.sawFormulaSeen != 0;
        getS_idfromQuery_1(xmlColumns, query, sawFormulas);
        mapXMLandSQLtables(xmlColumns, columns, sawFormulas);
        hideCalculatedColumnsfromQuery(columns, query, sawFormulas);
        return 0;
    }
    if (app.qaSwitch(L"@UseParser")) {
        columns.resetResultRows();
        return getReportsData2UsingParser(report, columns, prompts, filters);
    }
    return 0;
}

int CQuorvaneEx2::updateReportsData(SubjectAreaInfo& entry, ErrorInfo* why)
{
    // Loaded once: the catalog functions ask again on every call.
    if (!entry.report || entry.tables.empty() || entry.reportDataLoaded)
        return 0;
    // What the server said of the path last time is no answer for this call:
    // a report it did not have may be back (restored, rights given again).
    entry.gone = false;
    // A request of the caller's answer got none before: nothing is sent.
    if (const RequestFailure* earlier = currentRequestFailure()) {
        if (why)
            *why = earlier->error;
        return -1;
    }
    ResultSet columns;
    int result = 0;
    RequestFailure failure;
    bool failed = false;
    {
        // The requests' refusals are collected here: the caller decides
        // what a report whose columns could not be read means for its answer.
        ScopedRequestFailureNote note;
        result = getReportsData2(entry, columns);
        if (const RequestFailure* f = note.failure()) {
            failure = *f;
            failed = true;
        }
    }
    // A request without an answer stays the caller's failure, as it was
    // before this note was installed.
    if (failed && !failure.refused)
        noteRequestFailure(failure);
    if (why && (result < 0 || entry.gone)) {
        if (failed) {
            *why = failure.error;
        } else {
            *why = ErrorInfo();
            why->message = L"the report's columns could not be built from its SQL";
        }
        if (why->message.empty())
            why->message = L"the BI server gave no reason";
    }
    if (entry.gone) {
        // The server has no report at the path this time: the caller says
        // so naming it, and the next call asks again.
        KSLOG(TL_WARN, L"Report [%ws] is not in the BI server's catalog now", entry.name);
        return result < 0 ? result : -1;
    }
    if (result < 0)
        return result;
    entry.reportDataLoaded = true;
    KSLOG(TL_INFO, L"Updating Reports Data : %ws", entry.name);
    TableInfo& table = entry.tables.front();
    table.columns.clear();
    int32_t ordinal = 0;
    bool numeric = false;
    for (const ColumnInfo& c : columns.columns()) {
        if (c.serverType == sqltype::NUMERIC)
            numeric = true;
        if (c.hidden)
            continue;
        SubjectAreaColumn column;
        column.name = c.name;
        if (column.name.size() > 1 && column.name.front() == L'"')
            column.name = column.name.substr(1, column.name.size() - 2);
        column.reportedSqlType = c.sqlType;
        column.sqlType = c.serverType;
        column.nullable = c.nullable != 0;
        column.aggregatable = c.aggregatable != 0;
        column.ordinal = ++ordinal;
        column.reportColumnNumber = c.sid;
        table.columns.push_back(std::move(column));
    }
    entry.flag3 = numeric;
    return result;
}
