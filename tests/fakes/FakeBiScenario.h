// Scenario of the fake BI server: who may log on, what the catalog holds, which
// logical SQL answers which rows, and which faults are injected. Loaded from JSON
// (format in tests/fakes/README.md) or built in code by in-process tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakebi
{

// One nested error of a SOAP fault ("sawsoape:Error"): code, message, and the
// errors below it, as the server nests them (top code, then nQSError details).
struct FaultError {
    std::string code;
    std::string message;
    std::vector<FaultError> details;
};

// A SOAP fault answer: faultstring, the HTTP status it is sent with, and the
// top-level error with its nested details.
struct SoapFault {
    std::string faultString;
    int httpStatus = 500;
    FaultError error;
    // Every character past ASCII written as a numeric reference ("&#228;",
    // "&#x20AC;" with hexReferences), as some servers write their texts.
    bool numericReferences = false;
    bool hexReferences = false;
};

enum class FaultKind {
    Soap,      // a SOAP fault envelope
    Html,      // an HTML page with a status
    Drop,      // the connection is closed after the request, no answer
    Truncate,  // the answer's headers promise more body than is sent, then close
    Stall,     // half the answer is sent, then the connection is held open for hangMs
    Hang,      // nothing is answered for hangMs, then the connection is closed
    Expire,    // the server drops every open session and answers this call as an invalid session
    Delay,     // nothing is answered for hangMs; then the operation runs and is answered as usual
    Empty,     // status 200 with an empty body
    NoResult,  // status 200 with the operation's result element, empty (no answer in it)
    CutRowset, // the operation runs; its answer's rowset text loses its last third
    // The operation runs and its answer is changed on the way back:
    Prefixes,   // the same XML under other prefixes ("env" for soap, "m" for sawsoap)
    ForeignNs,  // the sawsoap prefix bound to another namespace
    ExtraFirst, // an element the driver does not read first in each listed item
    Status,     // the well-formed answer sent with the rule's status (500 unless given)
    Nameless,   // the first item's name (or, for catalog items, path) left out
};

// An injected fault: applies to calls of one operation ("*" = any), optionally only
// to requests whose logical SQL contains a text, from the n-th call on for a number
// of calls.
struct FaultRule {
    std::string operation = "*";
    std::string sqlContains; // empty: any request
    int onCall = 1;          // 1-based call number of the operation (counted per rule)
    int times = 1;           // how many calls from onCall; 0 = every call from onCall on
    FaultKind kind = FaultKind::Soap;
    SoapFault soap;
    int htmlStatus = 500;
    std::string html;
    int hangMs = 60000;  // hang, stall: how long nothing comes; delay: how long before the answer
    bool served = false; // the operation runs first (a cursor moves), then the fault replaces
                         // or cuts its answer, as when a real answer is lost on the way
    std::string user;    // empty: any session; else only requests of that user's sessions
};

struct CatalogColumn {
    std::string name;
    std::string type = "varchar";
    bool nullable = true;
    bool aggregatable = false;
    std::string description;
    // A measure's default aggregation ("sum", "count", "countDistinct",
    // "avg", "min", "max"); empty: an attribute. An evaluating answer
    // aggregates a measure named without an aggregate, as the server does.
    std::string aggregation;
};

struct CatalogTable {
    std::string name;
    std::string description;
    std::vector<CatalogColumn> columns;
    // Sample data (one cell per column, null = NULL) that an evaluating
    // answer reads.
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// How the subject area's model joins two of its tables.
struct AreaJoin {
    std::string left;
    std::string leftColumn;
    std::string right;
    std::string rightColumn;
    // "inner" (the default) or "left": every row of the left table, with
    // the right table's columns empty where no row matches.
    std::string kind = "inner";
};

struct SubjectArea {
    std::string name;
    std::string description;
    std::vector<CatalogTable> tables;
    std::vector<AreaJoin> joins;
};

// A result column of a logical SQL answer. name is the display formula
// ("\"Table\".\"Column\""); the headings default to its parts.
struct ResultColumn {
    std::string name;
    std::string type = "varchar";
    std::string tableHeading;
    std::string columnHeading;
    std::string sqlFormula;       // "saw-sql:sqlFormula", sent only when set
    bool noColumnHeading = false; // the element carries no "saw-sql:columnHeading"
    // Whether a cell may be left out: the schema says minOccurs="0", else
    // "1". Unset: as the catalog's column of the same table and name says
    // (nullable when none), as a server describes its columns.
    std::optional<bool> nullable;
};

enum class SqlMatch { Exact, Substring, Regex };

// The result columns of a logical SQL statement's outermost select list.
std::vector<ResultColumn> columnsOfSelectList(const std::string& sql);

// One logical SQL answer. Cells that are absent (std::nullopt) are NULL and are sent
// as an omitted column element. With generatedRows set, the rows are generated on the
// fly instead (benchmarks): integer/double columns give numbers, date/timestamp
// columns dates, anything else "<columnHeading>_<row>".
struct QueryAnswer {
    SqlMatch match = SqlMatch::Exact;
    std::string sql;
    std::vector<ResultColumn> columns;
    // The schema when the request asks for presentation information
    // (presentationInfo "True"); empty: columns serve both.
    std::vector<ResultColumn> presentationColumns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::optional<std::uint64_t> generatedRows;
    // The columns are the select items of the statement's outermost block, as
    // a server derives them: each item's expression (its alias left out) is the
    // display formula; COUNT(...) and number literals are integers, anything
    // else varchar. Use with generatedRows.
    bool columnsFromSelect = false;
    // The statement is run over the catalog tables' sample data
    // (FakeBiEvaluator.h): its columns and rows are SQLite's answer; a
    // statement SQLite refuses is answered with an nQSError fault.
    bool evaluate = false;
    int notReadyPages = 0;          // empty "not ready" pages before the first data page
    int notReadyBetweenPages = 0;   // empty pages before each further data page
    std::optional<SoapFault> fault; // answer this SQL with a fault instead
};

struct CatalogItem {
    std::string path;
    std::string type = "Object"; // "Folder" or "Object"
    std::string signature;       // "queryitem1" for reports
    std::string caption;
    std::string lastModified = "2020-01-01T00:00:00Z"; // the version's date
    // Further folders whose getSubItems also lists this item (a link to it, a
    // folder listing itself or a parent).
    std::vector<std::string> alsoIn;
};

// A catalog report. With reportXml (the analysis definition, "saw:report") the
// members left empty are derived from it: the schema of #executeXMLQuery (per
// "saw:column" in order: displayFormula "saw_N", sqlFormula the column formula,
// headings from its two parts), the SQL of #generateReportSQL ("SELECT <formula>
// saw_N, ... FROM <subject area>") and the prompted filter (the "saw:filter"
// with the criteria's subjectArea attribute).
struct Report {
    std::string path;
    std::string sql;                               // the answer of #generateReportSQL
    std::vector<ResultColumn> columns;             // the schema of #executeXMLQuery
    std::vector<ResultColumn> presentationColumns; // with presentationInfo "True"
    std::vector<std::string> promptedFilters;      // texts of #getPromptedFilters
    std::string reportXml;

    // Fills the empty members from reportXml; throws std::runtime_error when
    // the definition is not a readable "saw:report".
    void deriveFromReportXml();
};

struct User {
    std::string name;
    std::string password;
};

// A BI server behind a single-sign-on gate: its "/analytics/" page redirects to
// the identity provider's login page until the request comes back with the
// token, which sets the BI session cookies; SOAP requests need the identity
// provider's cookie.
// A page of the BI server's site besides its SOAP services (sign-on callbacks,
// credential services): the first page whose method and path equal the
// request's and whose query and cookie texts the request holds answers.
struct SitePage {
    std::string method = "GET";
    std::string path;
    std::string query;  // substring of the query
    std::string cookie; // substring of the Cookie header
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct SsoGate {
    std::string loginUrl;                // Location of the redirect to the identity provider
    std::string token;                   // query text of the way back from the identity provider
    std::vector<std::string> setCookies; // Set-Cookie values answered with the token
    std::string requiredCookie;          // NAME=value a SOAP request's Cookie header must hold
    std::vector<SitePage> pages;         // answered before the gate
};

// How the server treats the connection after an answer; each is what some
// HTTP/1.1 server or proxy does.
enum class ConnectionMode {
    EchoClose,   // "Connection: close" asked for is answered in kind, then closed
    SilentClose, // closed after a request that asked for it, without saying so in the answer
    IdleClose,   // kept alive (close honoured and echoed), closed silently when idle for idleCloseMs
    IgnoreClose, // kept open whatever the request asked; only the client closes it
};

struct Scenario {
    std::vector<User> users;
    ConnectionMode connection = ConnectionMode::EchoClose;
    int idleCloseMs = 200;
    std::optional<SsoGate> sso;
    std::string userAgentPrefix = "Quorvane v"; // empty: not checked
    std::string serverVersion = "11.1.1.9.0";   // the session environment's first item value
    int sessionExpiresAfterCalls = 0;           // 0: sessions never expire
    int sessionIdLength = 26;                   // characters of the session ids it gives
    std::map<std::string, bool> privileges;     // missing names are granted
    std::vector<SubjectArea> subjectAreas;
    std::vector<QueryAnswer> queries;
    std::vector<CatalogItem> catalogItems;
    std::vector<Report> reports;
    std::vector<FaultRule> faults;
    // Every other SQL query of a session is refused (the first, the third,
    // ...) with an nQSError fault, whatever it says: the driver's attempt
    // after a refusal is what answers.
    bool refuseEveryOtherQuery = false;
    // "semantics": "bi": an evaluating answer gives an attribute-only
    // request distinct rows, as the server does ("sql", the default: as
    // SQL reads it).
    bool biSemantics = false;

    // Every report path becomes a catalog report item ("Object", "queryitem1")
    // unless the catalog already lists it. Done by fromJson.
    void addReportItems();

    // Throws std::runtime_error with the reason when the JSON is malformed.
    static Scenario fromJson(const std::string& json);
    static Scenario fromFile(const std::string& path);

    // The first answer whose pattern matches the SQL, or null.
    const QueryAnswer* findQuery(const std::string& sql) const;
    const SubjectArea* findSubjectArea(const std::string& name) const;
    const Report* findReport(const std::string& path) const;
    const CatalogItem* findItem(const std::string& path) const;
};

// The SOAP fault that the server sends for an error code with nested details; the
// helpers build the usual ones.
SoapFault makeFault(const std::string& code, const std::string& message, std::vector<FaultError> details = {});
// "OY6IVZ6M" with an nQSError detail, as a failed query is answered.
SoapFault makeQueryFault(const std::string& nqsCode, const std::string& nqsMessage);

} // namespace fakebi
