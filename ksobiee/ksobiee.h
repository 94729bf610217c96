// The BI client: one object per ODBC connection, holding the server and
// credential record, the BI session id, the SOAP transport and the
// single-sign-on provider.
//
//   ksobiee_base <- CQuorvane <- CQuorvaneEx <- CQuorvaneEx2
#pragma once
#include "core/KSSharedMutex2.h"
#include "core/Outcome.h"
#include "core/ProxyInfo.h"
#include "ksobiee/FailedSignOns.h"
#include "ksobiee/ReportTypes.h"
#include "ksobiee/ksobiee_api.h"
#include "ksobiee/obidefs.h"
#include "sso/KSsso.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class AppConstants;

namespace kssqlparser
{
struct QueryBlockInfo;
}
// The query-block descriptions of a parsed report SQL (sqlparser/SqlQueryBlocks.h).
using ReportBlockList = std::vector<std::unique_ptr<kssqlparser::QueryBlockInfo>>;

// The fault code of the BI server for a session it does not know (expired,
// logged off, or dropped).
inline constexpr const wchar_t* kInvalidSessionCode = L"IAI2Z2JJ";

// The machine-wide table of BI sessions shared by all connections
// (SharedBISessionTable). Without a table every connection logs on by itself
// and its logoff is sent.
class BISessionTable
{
  public:
    virtual ~BISessionTable() = default;
    [[nodiscard]] virtual int find(const ConnectionInfo& info, std::wstring& sessionId) = 0;
    // 1 when this client's use of the session is counted in the table; 0
    // when the session stays its own (no table, no room, or another session
    // of the user is there).
    [[nodiscard]] virtual int add(const ConnectionInfo& info, const std::wstring& sessionId) = 0;

    // The one step of a logon on the table: a session of the same server,
    // user and password is joined (one use more, its id given); when there is
    // none, a record is reserved for this client's own logon (session id one
    // blank), which publish() completes or abandon() takes back; while
    // another connection's logon holds the reservation the answer is pending.
    enum class Claim { joined, reserved, pending, unshared };
    [[nodiscard]] virtual Claim claim(const ConnectionInfo& info, std::wstring& sessionId)
    {
        if (find(info, sessionId) != 0)
            return Claim::unshared;
        // The use count of a session found a moment ago: a record gone since
        // leaves the session this client's own.
        if (update(info, sessionId) <= 0)
            return Claim::unshared;
        return Claim::joined;
    }
    // true when the session went into the table (this client's use counted).
    [[nodiscard]] virtual bool publish(const ConnectionInfo& info, const std::wstring& sessionId)
    {
        return add(info, sessionId) > 0;
    }
    virtual void abandon(const ConnectionInfo&) {}

    // The operations below act on the record of this client's own session.
    // One use more of the session's record: the use count then, or 0 when the
    // table has no such record.
    [[nodiscard]] virtual int update(const ConnectionInfo& info, const std::wstring& sessionId) = 0;
    // Remaining use count (0: that was the last use, and the record is gone),
    // -1 when the table has no such record, or kNotHad when the table is
    // there but was not had in time (a process holding it is stopped): the
    // use is still counted then.
    static constexpr int kNotHad = -2;
    [[nodiscard]] virtual int release(const ConnectionInfo& info, const std::wstring& sessionId) = 0;
    // A use this client could not give back in time (kNotHad): given back
    // by this process at its next look into the table. The record is then
    // left at its count (0: a session whose users have all gone, joined and
    // logged off by the next connection of the user).
    virtual void releaseLater(const ConnectionInfo&, const std::wstring&) {}
    // Takes the record out: 1, or 0 when the table has no such record.
    [[nodiscard]] virtual int remove(const ConnectionInfo& info, const std::wstring& sessionId) = 0;

    // The sessions on this client's server that nobody uses any more (every
    // process that used one ended without its logoff) and that no connect of
    // this client's kind would join (another user's, or the user's under
    // another password): taken out of the table, for this client to log off.
    // A session this client's user and password would join stays: the next
    // such connect goes on with it.
    [[nodiscard]] virtual std::vector<std::wstring> takeEndedSessions(const ConnectionInfo&) { return {}; }
};

// What a logon does after its claim on the shared session table.
enum class SharedSessionStep {
    joined,          // the shared session of the user is this client's too
    logOnAndPublish, // log on, then publish the session (or abandon the reservation)
    logOnAlone,      // log on; the session is this client's own
};

class ksobiee_base
{
  public:
    ksobiee_base();
    virtual ~ksobiee_base();
    ksobiee_base(const ksobiee_base&) = delete;
    ksobiee_base& operator=(const ksobiee_base&) = delete;

    // Marks an auxiliary report column hidden; true when it did.
    virtual bool hideCalculatedColumns(ColumnInfo& column) = 0;

    ConnectionInfo& getConnectionInfo() { return connection; }
    CKSsso* getProvider() const { return provider; }
    CKSsso* getMorvelaView() const { return morvelaView; }
    ksobiee_api& api() { return *transport; }

    // The provider's cookies, then ";" and its extra cookie text when set.
    std::wstring getCookieHeader() const;

    // One single sign-on by the provider's type. A failure carries the
    // provider's result as its code (SSO_REJECTED: the credentials were
    // refused) and its reason, also in error.message: what the provider said
    // failed and where, or which sign-on of whom failed at which address.
    Outcome logon_sso(ErrorInfo& error);
    // logon_sso; once more only when a cached cookie was tried first (the
    // password was not posted). A password the provider refused is not
    // posted again in that connect (see FailedSignOns).
    Outcome logonSsoWithRetry(ErrorInfo& error);

    // Replaces the shared session table (owned). Null: no sharing.
    void setSessionTable(std::unique_ptr<BISessionTable> table) { sessionTable = std::move(table); }

    std::wstring sessionId;
    ConnectionInfo connection;

  protected:
    // This client's use of its session is counted in the shared table. A
    // session the table does not know at the logoff is then one the table
    // lost (the session service restarted, or a relogin elsewhere replaced
    // it): others may still use it, and it is not logged off.
    bool sessionInTable = false;

    ksobiee_api* transport = nullptr;
    CKSsso* provider = nullptr;
    CKSsso* taleoView = nullptr;
    CKSsso* ebsView = nullptr;
    CKSsso* morvelaView = nullptr;
    CKSsso* cloudView = nullptr;
    std::unique_ptr<BISessionTable> sessionTable;
    FailedSignOns failedSignOns;

    void updateSharedSession();
    [[nodiscard]] int releaseSharedSession();
    void removeSharedSession();

  private:
    Outcome siteLogin(SSOProviderType code, ErrorInfo& error);
    // A sign-on that ended with the code: its failure with a reason, which
    // error.message then holds too.
    Outcome signOnFailed(int code, ErrorInfo& error) const;
    // The addresses a sign-on gave into the record: true (the error filled,
    // naming the setting) when a sign-on that succeeded gave none usable.
    [[nodiscard]] bool addressesRefused(const std::wstring& biServer, const std::wstring& biPort,
                                        const SSOLoginInfo& login, int signOnResult, ErrorInfo& error);
};

class CQuorvane : public ksobiee_base
{
  public:
    CQuorvane(AppConstants* settings, int timeout, bool ignoreInvalidCert, bool useSso,
              const std::wstring& providerName, const ProxyInfo* proxy, bool useProxy, bool useWsdlV5);
    ~CQuorvane() override;

    // Logon, logoff and relogin.
    // A failure's reason is error.message too (with the error's code and
    // kind for the caller's diagnostics); its code() is the step's own (a
    // sign-on's refusal keeps its code).
    Outcome logonWithCredentials(std::wstring server, const std::wstring& port, const std::wstring& user,
                                 const std::wstring& password, ErrorInfo& error);
    Outcome logon(ErrorInfo& error);
    Outcome relogin(ErrorInfo& error);
    // A success when the server ended the session (or it stays open for other
    // connections, or there was none); a failure otherwise, with why, when
    // given, saying what happened: the server's refusal (the session is
    // dropped all the same), or the request that got no answer (the session
    // is left to the server's time-out: a logoff is never sent twice). From
    // the start of the logoff on, this client sends nothing else and logs on
    // again only through logonWithCredentials.
    Outcome logoff(ErrorInfo* why = nullptr);
    // The client is closing: every request but the logoff is refused at once,
    // and no relogin is made, so nothing reaches the server after its
    // "#logoff". Set by logoff, or by a disconnect before it waits for the
    // connection's running call.
    void beginClose() { closing_ = true; }
    bool closing() const { return closing_; }
    // Joins the shared session of the same server, user and password, or
    // lets this client log on (holding the table's reservation for the user,
    // which it then publishes or abandons, or alone). While another
    // connection's logon for the user is under way its session is waited
    // for; a failure (error filled) when that wait ends first.
    Result<SharedSessionStep> claimSharedSession(ErrorInfo& error);
    // Logs off the sessions on this server that every user left without a
    // logoff (killed) and no connect would join (takeEndedSessions).
    void logOffSessionsLeftBehind();

    // Metadata and privileges.
    [[nodiscard]] int getSubjectAreas(std::vector<std::wstring>& names, ErrorInfo* why = nullptr);
    [[nodiscard]] int preloadSubjectAreas(std::map<std::wstring, SubjectAreaInfo>& catalog, bool showFolder,
                                          bool describeAll, ErrorInfo* why = nullptr);
    // The subject area's tables: 0; -2 when the answer held no subject area
    // (describeSubjectAreaTables may still give them); else negative. why,
    // when given, gets the server's reason.
    [[nodiscard]] int describeSubjectArea(SubjectAreaInfo& area, bool showFolder, ErrorInfo* why = nullptr);
    // The tables, then each table's columns by describeTable: 0, else
    // negative (no table list is left), with the reason in why.
    [[nodiscard]] int describeSubjectAreaTables(SubjectAreaInfo& area, bool showFolder, ErrorInfo* why = nullptr);
    [[nodiscard]] int describeTable(TableInfo& table, ErrorInfo* why = nullptr);
    [[nodiscard]] int getUserRolesAndPrivileges(std::wstring& message);

    // Queries.
    [[nodiscard]] int executeSqlQuerySync(const std::wstring& query, int kind, ResultSet& resultSet, ErrorInfo& error,
                                          QueryOptions& options);
    [[nodiscard]] int executeSqlQueryPaged(QueryRequest& request);
    [[nodiscard]] int fetchNextPage(QueryRequest& request);

    // QA replay of the report requests: columns and prompts from files in the
    // QA folder named by the report's caption. A file that is missing, cannot
    // be read or gives no column is a failure naming it.
    Outcome sendSqlQuery_ReportsUsingFile(const std::wstring& caption, ResultSet& resultSet);
    Outcome sendXmlQuery_ReportsUsingFile(const std::wstring& caption, ResultSet& resultSet, QueryOptions& options);
    // The prompts file: a missing one gives no prompts; one that cannot be
    // read (larger than MaxAnswerMB, not trusted) is a failure naming it.
    Outcome getPromptColumnsUsingFile(const SubjectAreaInfo& report, std::vector<PromptFilterSet>& groups,
                                      std::vector<PromptedFilter>& prompts);

    bool hasProxy() const { return hasProxy_; }

    AppConstants* settings = nullptr;
    ProxyInfo proxy;

  private:
    // A failed logon's answer: its reason said (error.message filled, naming
    // the user and the server, when the failing step left none) and logged.
    Outcome logonFailed(int code, ErrorInfo& error) const;
    [[nodiscard]] int describeSubjectAreaAt(SubjectAreaInfo& area, bool showFolder, bool withColumns, ErrorInfo* why);
    // Posts a page request (the execute or the next page) and reads its
    // answer, as it arrives when it can (request.pendingPage).
    [[nodiscard]] int postPageRequest(QueryRequest& request, const wchar_t* action, const SoapBody& body,
                                      const char* resultName, bool readQueryId);
    [[nodiscard]] int readPagedAnswer(QueryRequest& request, const char* resultName, bool readQueryId, int postResult,
                                      std::string& answer, XmlDocument& document, ErrorInfo& error);
    // The rowset of an answer to action nests elements too deep to be read:
    // the error says so, naming the server and the request; -1.
    [[nodiscard]] int refuseTooDeepRowset(const wchar_t* action, ErrorInfo& error);
    bool hasProxy_ = false;
    std::atomic<bool> closing_{false};
};

class CQuorvaneEx : public CQuorvane
{
  public:
    using CQuorvane::CQuorvane;
    bool hideCalculatedColumns(ColumnInfo& column) override;

    // Report columns from the report's logical SQL (schema with presentation
    // information) and from its catalog path. In compatibility mode (WSDL v5)
    // each runs its 10g form twice and merges the report column numbers.
    [[nodiscard]] int sendSqlQuery_Reports(const std::wstring& query, ResultSet& resultSet, ErrorInfo& error,
                                           QueryOptions& options);
    [[nodiscard]] int sendSqlQuery_Reports10gWithSid(const std::wstring& query, ResultSet& resultSet, ErrorInfo& error,
                                                     QueryOptions& options);
    [[nodiscard]] int sendSqlQuery_Reports_10g(const std::wstring& query, ResultSet& resultSet, ErrorInfo& error,
                                               QueryOptions& options, bool presentation);
    [[nodiscard]] int sendXmlQuery_Reports2(const SubjectAreaInfo& report, ResultSet& resultSet,
                                            ReportRequest& request);
    [[nodiscard]] int sendXmlQuery_Reports10gWithSid(const std::wstring& path, ResultSet& resultSet, ErrorInfo& error,
                                                     QueryOptions& options);
    [[nodiscard]] int sendXmlQuery_Reports_10g(const std::wstring& path, ResultSet& resultSet, ErrorInfo& error,
                                               QueryOptions& options, bool presentation);

    // ---- Report column mapping (defined in reports/ReportColumnMapping.cpp) ----
    // Pairs the XML schema's columns with the schema columns: friendly names
    // and table headings, duplicates renamed, calculated columns hidden, names
    // bounded. sawFormulas: the XML formulas are saw_N names. The 10g form in
    // compatibility mode.
    void mapXMLandSQLtables(ResultSet& xmlColumns, ResultSet& schemaColumns, bool sawFormulas);
    void mapXMLandSQLtables10g(ResultSet& xmlColumns, ResultSet& schemaColumns);
    // Hides the schema columns whose select-list expression in the query is a
    // calculated helper (REPORT_SUM, AGGREGATE, ...). Nothing when sawFormulas.
    void hideCalculatedColumnsfromQuery(ResultSet& schemaColumns, std::wstring query, bool sawFormulas);
};

class CQuorvaneEx2 : public CQuorvaneEx
{
  public:
    CQuorvaneEx2(AppConstants* settings, int timeout, bool ignoreInvalidCert, bool useSso,
                 const std::wstring& providerName, const ProxyInfo* proxy, bool useProxy, bool useWsdlV5,
                 const std::wstring& whereCondition, const std::wstring& whereExclusion);
    ~CQuorvaneEx2() override;

    [[nodiscard]] int getSessionEnvironment(std::wstring& version);

    // ---- Report operations (defined in reports/, which links this library) ----
    using ReportMap = std::map<std::wstring, SubjectAreaInfo>;

    // One catalog item: a report or a folder entry added to the map. 0 (also
    // when the answer is no XML), the transport's result, or -1 when the
    // answer lacks the item.
    [[nodiscard]] int getItemInfo(const std::wstring& path, ReportMap& reports, ErrorInfo& error);
    // Breadth-first walk from a folder, one request at a time, on the calling
    // thread under its wait control and request-failure note: the result of
    // the last folder requested (-2 "Folder expected": the path is no folder).
    // walked, when given, says how the walk ended as getReportsListInFolder's
    // result does: 0 whole; 1 the walk's bounds left folders out; -1 stopped
    // or a request got no answer (then -1 is returned and nothing is added).
    [[nodiscard]] int getSubItems(const std::wstring& path, ReportMap& reports, int* walked = nullptr);
    // The reports under a path; -2 when the path names a single report (then
    // added to the map). walked as for getSubItems.
    [[nodiscard]] int getReportsInPath(const std::wstring& path, ReportMap& reports, int* walked = nullptr);
    // Walks the folders level by level, the folders of a level in parallel;
    // the sub-folders found are appended to the list. Every request of the
    // walk, on whatever thread, obeys the calling thread's wait control and
    // request-failure note (Note_wait_control, Note_request_failure): a stop
    // or a request without an answer ends the walk and is passed back to
    // them. 0 when every folder was asked; 1 when the walk's bounds left
    // folders out (the list is incomplete); -1 when it was stopped or a
    // request got no answer (what it found is incomplete and not to be kept).
    [[nodiscard]] int getReportsListInFolder(std::list<std::wstring>& folders, ReportMap& reports);
    // Loads a report entry's columns into its table (once). 0, or negative
    // when they could not be read: why, when given, then receives the
    // server's reason (its refusal, or the request that got no answer). A
    // request without an answer also stays in the calling thread's note; a
    // refusal does not: the caller decides what it means for its answer.
    [[nodiscard]] int updateReportsData(SubjectAreaInfo& entry, ErrorInfo* why = nullptr);
    // The report's columns and headings from its XML result schema; the last
    // good answer of the report version stands in when the request fails.
    [[nodiscard]] int sendXmlQuery_Reports(const SubjectAreaInfo& report, ResultSet& xmlColumns, ErrorInfo& error,
                                           QueryOptions& options);
    // The report's last-modified date as the server gives it: the entry's
    // when it came from the server, else from an item request; empty when
    // the server gives none.
    std::wstring serverDateOf(const SubjectAreaInfo& report);
    // ---- Report tables (reports/ReportTables.cpp) ----
    // The report columns of an entry (its table's columns are built from
    // them): report SQL, prompted filters, the schema of the rewritten report
    // query and the XML schema, matched. 0, or the failing step's result.
    [[nodiscard]] int getReportsData2(SubjectAreaInfo& report, ResultSet& columns);
    // The report's logical SQL into report.item.reportSql. 0; the transport's
    // result; -1 when the answer is no XML.
    [[nodiscard]] int generateReportSQL(SubjectAreaInfo& report);
    // The same pipeline through the SQL parser (the fall-back when the server
    // rejects the regular-expression result). -1 when the SQL does not parse.
    [[nodiscard]] int getReportsData2UsingParser(SubjectAreaInfo& report, ResultSet& columns,
                                                 std::vector<PromptedFilter> prompts,
                                                 std::vector<PromptFilterSet> filters);
    [[nodiscard]] int getReportsData2UsingParserCustomerQuery(SubjectAreaInfo& report, ResultSet& columns,
                                                              std::vector<PromptedFilter> prompts,
                                                              std::vector<PromptFilterSet> filters);
    // QA replay ("@UseParser", "@CustomerQuery").
    [[nodiscard]] int getReportsData2ForQA(SubjectAreaInfo& report, ResultSet& columns,
                                           std::vector<PromptedFilter>& prompts, std::vector<PromptFilterSet> filters);

    // ---- Report column mapping (reports/ReportColumnMapping.cpp) ----
    // Schema columns without a saw_N display formula numbered by their
    // position in the query's select list.
    void modifyTableInfoFor12C(ResultSet& schemaColumns, const std::wstring& query);
    // Gives the select items of the SQL's first block without an s_N alias
    // one; a union, or SQL that does not parse, is left as it is.
    void UpdateMissingColumnsSid(std::wstring& reportSql);

    // ---- Prompt columns and prompted filters (reports/PromptColumns.cpp) ----
    // The report's prompted columns and one filter set per prompted filter.
    // The SOAP call's result (0 success); -1 when the answer is no XML or
    // holds no result (the reason noted for the call, as a refusal).
    // A prompted filter that cannot be read is left out; skipped, when given,
    // then says which and why.
    [[nodiscard]] int GetPromptedFilters(const SubjectAreaInfo& report, std::vector<PromptFilterSet>& filters,
                                         std::vector<PromptedFilter>& prompts, std::wstring* skipped = nullptr);
    // Adds the prompted columns the report query does not select yet (as
    // s_N items) to the query and the report SQL; records them in the
    // report's prompt-column map. A query (or the report's outer query, or
    // a union's branch) without a SELECT ... FROM the steps read is a
    // failure with the reason: the report's table would lack the columns.
    Outcome ModifyReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                              std::vector<PromptedFilter> prompts,
                                              std::vector<PromptFilterSet> filters);
    // The last alias number used, or the failure as above.
    Result<int32_t> ModifyNonUnionReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                              std::vector<PromptedFilter> prompts,
                                                              std::vector<PromptFilterSet> filters,
                                                              UnionBranchTable& branches);
    Result<int32_t> ModifyUnionReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                           std::vector<PromptedFilter> prompts,
                                                           std::vector<PromptFilterSet> filters,
                                                           UnionBranchTable& branches, bool distinctTables);
    // The last s_N number of the query's select list (-1 when none); prompted
    // columns found selected leave the list and enter the map.
    [[nodiscard]] int ModifyIndividualQueryForPromptColumns(SubjectAreaInfo& report, const std::wstring& query,
                                                            std::vector<PromptedFilter>& prompts,
                                                            UnionBranchTable& branches, int32_t branch);
    // Appends the remaining prompted columns of the query's table (and, in a
    // union over several tables, placeholders); the last alias number used,
    // or the failure of a query without a SELECT ... FROM the steps read.
    Result<int32_t> ModifyIndividualQueryForPromptColumns2(SubjectAreaInfo& report, std::wstring& query,
                                                           std::vector<PromptedFilter>& prompts,
                                                           UnionBranchTable& branches, int32_t branch,
                                                           bool distinctTables, int32_t start);
    // The same steps over the parsed report SQL's block descriptions.
    Outcome ModifyReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks, SubjectAreaInfo& report,
                                                         std::wstring& query, std::vector<PromptedFilter> prompts,
                                                         std::vector<PromptFilterSet> filters);
    Result<int32_t> ModifyNonUnionReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks,
                                                                         SubjectAreaInfo& report, std::wstring& query,
                                                                         std::vector<PromptedFilter> prompts,
                                                                         std::vector<PromptFilterSet> filters,
                                                                         UnionBranchTable& branches);
    Result<int32_t> ModifyUnionReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks, SubjectAreaInfo& report,
                                                                      std::wstring& query,
                                                                      std::vector<PromptedFilter> prompts,
                                                                      std::vector<PromptFilterSet> filters,
                                                                      UnionBranchTable& branches, bool distinctTables);
    [[nodiscard]] int ModifyIndividualQueryForPromptColumnsUsingParser(const kssqlparser::QueryBlockInfo& block,
                                                                       SubjectAreaInfo& report,
                                                                       std::vector<PromptedFilter>& prompts,
                                                                       UnionBranchTable& branches, int32_t branch);
    Result<int32_t> ModifyIndividualQueryForPromptColumns2UsingParser(const kssqlparser::QueryBlockInfo& block,
                                                                      SubjectAreaInfo& report, std::wstring& query,
                                                                      std::vector<PromptedFilter>& prompts,
                                                                      UnionBranchTable& branches, int32_t branch,
                                                                      bool distinctTables, int32_t start);
    // Result columns standing for prompted columns get the heading
    // "Prompt-<name>" (once).
    void PrefixPromptColumns(SubjectAreaInfo& report, ResultSet& schemaColumns);

    // The named lock "KS_VECTOR_MUTEX" of the walk, and the in-process mutex
    // taken with it (the walk's tasks run on several threads of one process).
    KSSharedMutex2& vectorMutex() { return *vectorMutex_; }
    std::mutex& reportListMutex() { return reportListMutex_; }

    std::wstring whereCondition;
    std::wstring whereExclusion;

  private:
    std::unique_ptr<KSSharedMutex2> vectorMutex_;
    std::mutex reportListMutex_;
};

// ODBC SQL type of a BI server type name, as the rowset schema ("varchar",
// "bigint", ...) or the catalog ("VarChar", "BigInt", ...) spells it; the one
// table of names every reader of a server type uses.
int sqlTypeFromName(const std::string& typeName);

// What a page's rowset gave: its rows (none or more), or no rows yet (an
// empty rowset text: the query runs on, and the caller asks again).
enum class PageRows { rows, noRowsYet };
// Reads one page of a paged query into the request's result set. A rowset
// text that is not a whole rowset document (cut short, not XML, another
// document), or whose rows the result cannot take, is a failure with the
// reason (also the request's error), the page adding nothing.
Result<PageRows> parseRowsetSchema(CQuorvane& client, QueryRequest& request, const XmlNode* rowset);
Result<PageRows> parseRowsetSchema(CQuorvane& client, QueryRequest& request, std::string rowsetText);
class RowsetStartSearch;
// The rows of a page read while its rowset text still arrives, Row by Row
// with the rows reader. The text is handed over in pieces by the caller.
class RowsetStream
{
  public:
    RowsetStream();
    ~RowsetStream();
    enum class Open {
        opened,     // the schema is read; rowsAt says where the rows start
        notYet,     // the text does not reach the first Row's start yet
        otherShape, // the beginning is not of the shape the rows reader reads
    };
    // Called with the text as it grows (its beginning unchanged), each call
    // looking only at what the last did not: once the text reaches through
    // the first Row's start, reads the schema into the request's result set
    // as a whole page does, and gives where the rows start. Nothing is read
    // unless opened.
    [[nodiscard]] Open open(CQuorvane& client, QueryRequest& request, const std::string& text, size_t& rowsAt);
    enum class Step {
        rows,       // rows appended; the text ends inside the next one
        needMore,   // nothing appended: the text ends inside a Row or a tag
        end,        // the top-level element ended
        limit,      // out holds `limit` rows
        otherShape, // the text at `at` is of another shape: readRest
        bad,        // a row the columns cannot carry: problem() says where and why
    };
    // Appends the complete Rows of text from `at` on (moving it past them).
    Step read(std::string_view text, size_t& at, ResultRows& out, size_t limit);
    // The XML parser's reading of the rest of the text (from the Row where
    // read met another shape to the text's end), appended to out. False when
    // it is not XML.
    [[nodiscard]] bool readRest(const std::string& rest, ResultRows& out, size_t limit);
    // After Step::bad, or readRest's false for a page that is XML but wrong:
    // the row of the page, the column and what is wrong; else empty.
    const std::string& problem() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::unique_ptr<RowsetStartSearch> search_;
    std::string problem_;
};
// The synchronous reading of a rowset text into a result set. problem, when
// given, gets what makes the rows unreadable (a schema wider than ODBC counts,
// a cell no text can carry, a duplicated cell, a date of year 0), nothing
// being read then.
// An empty text reads nothing; a text that is not a whole rowset document
// (cut short, not XML) is a failure too, what it says (the reason) in words
// after "cannot be read: ".
Outcome parseRowsetSync(std::string rowsetText, ResultSet& resultSet, const QueryOptions& options);
// The same two readings by the XML parser alone, without the rows reader:
// what the rows reader is held to.
Result<PageRows> parseRowsetSchemaByParser(CQuorvane& client, QueryRequest& request, std::string rowsetText);
Outcome parseRowsetSyncByParser(std::string rowsetText, ResultSet& resultSet, const QueryOptions& options);

std::string uint64ToString(uint64_t value);

// Appends the Row children of a rowset element to the result set, cell
// ColumnN at column N + offset; KSID cells stay empty.
void readReportRows(const XmlNode* rowsetElement, ResultSet& resultSet, size_t offset);
// The report column number in a formula: the decimal number from position
// from on (leading blanks, optional sign; 0 when none), held to 32 bits.
int32_t reportNumberAt(const std::wstring& formula, size_t from);
// The leading KSID pseudo-column of a result without the rewriter's KSID.
ColumnInfo ksidPseudoColumn();
// Copies the report column numbers of source to target column by column
// when both have the same number of columns and the column's SQL types agree.
void maptablesSID(const ResultSet& source, ResultSet& target);
// Reads the "#executeXMLQuery" answer held in the request into the result set:
// the KSID column and the report's columns. An answer that is not XML, or
// holds no rowset, no schema or no column, is a failure with the reason (also
// the request's error message when the answer's fault gave none), nothing
// read.
Outcome parseXmlQueryResult(ResultSet& resultSet, ReportRequest& request);
