// Records of the BI client: the server and credential record, the catalog
// records (subject areas, tables, columns, catalog items) and the query
// request with its option flags.
#pragma once
#include "core/Outcome.h"
#include "ksobiee/BIError.h"
#include "ksobiee/ResultSet.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CQuorvane;

// The most one answer of the BI server may hold when nothing else is set:
// 256 MiB, which an ordinary desktop holds beside the rows read from it.
constexpr uint64_t kDefaultMaxAnswerBytes = uint64_t(256) << 20;

// The server and credential record of one BI client.
struct ConnectionInfo {
    std::wstring ssoServer;
    std::wstring ssoPort;
    std::wstring ssoUrl;
    std::wstring ssoUser;
    std::wstring ssoPassword;
    std::wstring biServer;
    std::wstring biPort;
    std::wstring biBaseUrl;
    std::wstring biWsUrl;
    std::wstring biUser;
    std::wstring biPassword;
    int32_t httpTimeout = 5;                          // minutes
    uint64_t maxAnswerBytes = kDefaultMaxAnswerBytes; // the most one answer may hold
    uint8_t ignoreInvalidCert = 1;
    uint8_t useWsdlV5 = 0;
    uint8_t useSso = 0;
    std::wstring ssoProviderName;
    int32_t useProxy = 0;

    // The bound of one answer from the setting MaxAnswerMB (0: the default).
    void setMaxAnswerMB(uint64_t megabytes);

    // Gives scheme://host:port in url (an IPv6 host in its brackets, the
    // server's own path and port left out) and puts "http://" in front of a
    // server without scheme (changing server). Returns an empty text, or
    // what is wrong naming the setting ("SERVER=... is not ...", "PORT=...
    // is not a port number (1-65535)") with url empty.
    [[nodiscard]] static std::wstring formUrl(std::wstring& server, const std::wstring& port, std::wstring& url);

    // The BI server as one text: scheme, host, port and path of the address
    // requests go to (scheme and host in lower case). Two servers on one host
    // differ in it, so every catalog and cached answer is kept per server.
    std::wstring serverIdentity() const;
};

// The BI server's (or the sign-on server's) address and credentials into the
// record, or the failure when SERVER or PORT gives no address (the record's
// URL is then empty, and the reason says what is wrong, naming the setting).
Outcome UpdateBIinfo(ConnectionInfo& info, const std::wstring& server, const std::wstring& port,
                     const std::wstring& user, const std::wstring& password);
Outcome UpdateSSOinfo(ConnectionInfo& info, const std::wstring& server, const std::wstring& port,
                      const std::wstring& user, const std::wstring& password);

// One column of a catalog table.
struct SubjectAreaColumn {
    std::wstring name;
    int32_t sqlType = sqltype::WVARCHAR;         // of the server's type name as given
    int32_t reportedSqlType = sqltype::WVARCHAR; // the same, NUMERIC reported as DOUBLE
    bool nullable = true;
    bool aggregatable = false;
    int32_t ordinal = -1;
    bool ksid = false;
    int32_t reportColumnNumber = -1;
    std::wstring description; // the server's column description (REMARKS of SQLColumns)
};

// One table of a subject area, or the description of one report.
struct TableInfo {
    TableInfo() = default;
    explicit TableInfo(const std::wstring& serverName) : server(serverName) {}

    std::wstring name;
    std::wstring folder;
    std::wstring description; // the server's table description (drives the folder rule)
    std::wstring catalogPath; // subject-area name, or the report's catalog path
    std::wstring server;
    std::vector<SubjectAreaColumn> columns;
    std::vector<std::vector<std::wstring>> rows;
    bool flag = false;
};

// Prompted columns of a report: (alias number N of s_N, subject area) ->
// (formula, heading). Ordered by number, then subject area.
using PromptColumnMap = std::map<std::pair<int32_t, std::wstring>, std::pair<std::wstring, std::wstring>>;

// Catalog properties of a report or folder.
struct CatalogItemInfo {
    int32_t lastAliasNumber = -1; // the last s_N alias the prompt-column step found
    std::wstring kind;
    std::wstring path;
    std::wstring rawPath;
    std::wstring caption;
    std::wstring created, accessed, lastModified;
    // lastModified is what the server gave in this process (a walk, an item
    // request); otherwise it is what a cached list recorded, which may be old.
    bool dateFromServer = false;
    std::wstring maxRowsToFetch, totalRecordsToFetch;
    // The report's logical SQL as the report tables prepare it, the text in
    // front of its first SELECT (a SET VARIABLE statement), and the sub-query
    // of its first "FROM (".
    std::wstring reportSql, reportSqlPrefix, subqueryText;
    std::map<std::wstring, std::wstring> properties;
    PromptColumnMap promptColumns;
};

// One subject area; in reports mode one catalog report or folder.
struct SubjectAreaInfo {
    SubjectAreaInfo() = default;
    explicit SubjectAreaInfo(const std::wstring& serverName) : server(serverName) {}

    std::wstring name;
    std::wstring caption;
    std::wstring server;
    std::list<TableInfo> tables;
    bool tablesLoaded = false;
    bool report = false;
    bool reportDataLoaded = false;
    bool unionReport = false;
    bool flag3 = false; // the report has a numeric column
    bool gone = false;  // the server said it has no report at the path (this call's answer only)
    // Set when the report's columns came from the answer saved by an earlier
    // call because the server did not give them now: says so, with the
    // server's reason. The call that read them gives it as a warning.
    std::wstring cachedAnswerNote;
    // Set when a prompted filter of the report could not be read and was
    // left out (its prompted columns are then missing): the call that read
    // the columns gives it as a warning.
    std::wstring skippedFiltersNote;
    std::wstring unionKeyword;
    CatalogItemInfo item;

    // Loads the table list (tables) from the server on first use: a success
    // when it is there (a report's, or one loaded before); a failure with the
    // server's reason when the server did not describe the subject area (why
    // holds the server's error as it came). The list is then empty and not
    // marked loaded: the next use asks again.
    Outcome getTables(CQuorvane& client, bool showFolder, ErrorInfo& why);
};

void storeSubjectAreaInfo(std::map<std::wstring, SubjectAreaInfo>& catalog, const SubjectAreaInfo& info);

// Option flags of one execution request.
struct QueryOptions {
    uint8_t ksidReplaced = 0;
    uint8_t reportsMetadataCondition = 0;
    uint8_t skipSend = 1;
    uint8_t usesConfiguredSubjectArea = 1;
    uint8_t ignored = 0;
    uint8_t reportsQuery = 0;
    uint8_t trimHeadings = 0;
    uint64_t ksidFirstRow = 1;
    uint8_t sawFormulaSeen = 0;
    // A bare SELECT * answered from the catalog: nothing was sent.
    uint8_t selectStarAnswered = 0;
    // SELECT TOP 1 * of a table alone taken as a tool's request for the
    // columns: only the result's schema was asked for, no rows.
    uint8_t topOneStarSchemaOnly = 0;
    // The client's statement limits its rows (TOP, LIMIT or FETCH FIRST of
    // its outermost block): it is sent, never answered from the catalog.
    uint8_t rowLimited = 0;
    // Set by the rewriters of the generic clients: the result has exactly the
    // columns of the statement's select list, and ksidPlaces are the places
    // (0-based) of the KSID column in it - where the statement names it, or
    // where a "*" stands for a table's columns. The driver then adds no KSID
    // column of its own.
    uint8_t ksidPlacesKnown = 0;
    std::vector<uint32_t> ksidPlaces;
    // Set by the rewriters of Power BI and Qlik: the places (0-based) of the
    // result's columns where the statement's KSID was sent as the number 1.
    // Those columns, and no other, get the rows' numbers: a 1 the client
    // selected itself is a value like any other.
    std::vector<uint32_t> ksidNumberedPlaces;
};

// A page of a paged query whose rows are handed out while its answer still
// arrives. The statement holds it until the page ends; dropping it before
// that abandons the answer.
class PageFeed
{
  public:
    virtual ~PageFeed() = default;
    enum class Pull {
        rows,   // rows were appended
        end,    // the page is complete: queryId() and done() hold the server's word
        failed, // the page broke off; error says what and where
    };
    // Appends the rows of the page that have arrived to out, waiting for at
    // least one unless the page ends; out never grows past `limit` rows.
    // Reaching the limit ends the page (done() is then true).
    virtual Pull pull(ResultRows& out, size_t limit, ErrorInfo& error) = 0;
    virtual const std::wstring& queryId() const = 0;
    virtual bool done() const = 0;
};

// One statement execution request, handed to the rewriters and the BI client.
struct QueryRequest {
    const std::wstring* sqlText = nullptr;
    int32_t kind = 0; // 0 block read, 1 or 2 execute, 3 nothing
    QueryOptions* options = nullptr;
    uint64_t rowOffset = 0;
    uint64_t rowsPerFetch = 0;
    bool useParser = false;
    bool done = false;
    std::wstring queryId;
    ResultSet* resultSet = nullptr;
    ErrorInfo* error = nullptr;
    // Set by a paged request whose page is still arriving (the result set
    // then holds its columns and the rows read so far).
    std::shared_ptr<PageFeed> pendingPage;
};
