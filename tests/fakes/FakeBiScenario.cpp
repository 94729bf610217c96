/*
 * Turns the JSON text of a scenario into the structures that the fake server's answers come from,
 * and finds the entry for a statement, path or name in them. fromJson() walks the document section
 * by section with small typed readers that carry the place in the document along, so that an error
 * names the element at fault. Reports given as XML have their missing parts derived while loading,
 * and become catalog items at the end. The find functions then return pointers into the scenario's
 * own vectors, which stay valid while those vectors are left unchanged. columnsOfSelectList()
 * stands apart and works out columns from the text of a statement alone.
 */
#include "tests/fakes/FakeBiScenario.h"

#include "tests/fakes/FakeBiSoap.h"

#include <boost/regex.hpp>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace fakebi
{
namespace
{

using Value = rapidjson::Value;

// Being noreturn, it lets readKind() and readMatch() end in a call to it with no return value
// after it.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw std::runtime_error("scenario: " + where + ": " + what);
}

// The cells of one row: a string, a number (as its text), a boolean or null;
// or {"repeat": text, "times": n}, the text n times over (a cell of many
// megabytes without a scenario as large).
std::vector<std::optional<std::string>> readCells(const Value& r, const std::string& rat)
{
    std::vector<std::optional<std::string>> row;
    for (const auto& c : r.GetArray()) {
        if (c.IsNull())
            row.emplace_back(std::nullopt);
        else if (c.IsObject()) {
            const auto text = c.FindMember("repeat");
            const auto times = c.FindMember("times");
            // The limit is checked by division because a product of length and count could
            // overflow. The + 1 keeps an empty text from dividing by zero. A text of 1023 bytes
            // may be repeated 2^30 / 1024 = 1048576 times, which stays just under 1 GB.
            if (c.MemberCount() != 2 || text == c.MemberEnd() || !text->value.IsString() || times == c.MemberEnd() ||
                !times->value.IsUint64() ||
                times->value.GetUint64() > (uint64_t{1} << 30) / (text->value.GetStringLength() + 1))
                fail(rat, "a repeated cell is {\"repeat\": text, \"times\": n} of at most 1 GB");
            const std::string_view piece(text->value.GetString(), text->value.GetStringLength());
            std::string cell;
            cell.reserve(piece.size() * times->value.GetUint64());
            for (uint64_t i = 0; i < times->value.GetUint64(); ++i)
                cell += piece;
            row.emplace_back(std::move(cell));
        } else if (c.IsString())
            row.emplace_back(std::string(c.GetString(), c.GetStringLength()));
        else if (c.IsInt64())
            row.emplace_back(std::to_string(c.GetInt64()));
        else if (c.IsNumber()) {
            // The stream's default precision keeps six significant digits, so 0.5 becomes "0.5"
            // but 1234567.5 becomes "1.23457e+06". A cell that needs more digits has to be given
            // as a string. Integers too large for int64 also come this way.
            std::ostringstream os;
            os << c.GetDouble();
            row.emplace_back(os.str());
        } else if (c.IsBool())
            row.emplace_back(c.GetBool() ? "true" : "false");
        else
            fail(rat, "a cell must be a string, number, boolean, null or a repeated text");
    }
    return row;
}

// A missing member and an explicit null both give the default, while a value of another type is an
// error. An empty string counts as given and does not bring the default back. getInt() and
// getBool() treat missing and null the same way.
std::string getString(const Value& obj, const char* key, const std::string& where,
                      const std::string& def = std::string())
{
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull())
        return def;
    if (!it->value.IsString())
        fail(where, std::string("\"") + key + "\" must be a string");
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

std::int64_t getInt(const Value& obj, const char* key, const std::string& where, std::int64_t def)
{
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull())
        return def;
    // A number written with a fraction, such as 3.0, is held as a double and is refused here even
    // though its value is whole.
    if (!it->value.IsInt64())
        fail(where, std::string("\"") + key + "\" must be an integer");
    return it->value.GetInt64();
}

bool getBool(const Value& obj, const char* key, const std::string& where, bool def)
{
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull())
        return def;
    if (!it->value.IsBool())
        fail(where, std::string("\"") + key + "\" must be true or false");
    return it->value.GetBool();
}

// Calls fn(element, "where[i]") for each element of an optional array member.
template <class Fn> void forEach(const Value& obj, const char* key, const std::string& where, Fn fn)
{
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull())
        return;
    if (!it->value.IsArray())
        fail(where, std::string("\"") + key + "\" must be an array");
    // Each level adds its own part to the place, so nested calls build a full path: the third row
    // of the first query is reported as "scenario.queries[0].rows[2]".
    rapidjson::SizeType i = 0;
    for (const auto& v : it->value.GetArray()) {
        std::string at = where + "." + key + "[" + std::to_string(i++) + "]";
        fn(v, at);
    }
}

// Goes before the member look-ups, because rapidjson's FindMember() may be called on an object
// only. It hands the value back so that a caller can check and bind it in one expression.
const Value& requireObject(const Value& v, const std::string& where)
{
    if (!v.IsObject())
        fail(where, "must be an object");
    return v;
}

// Calls itself for "details", so the tree of errors is as deep as the JSON that describes it. A
// missing "code" or "message" leaves an empty string.
FaultError readFaultError(const Value& v, const std::string& where)
{
    requireObject(v, where);
    FaultError e;
    e.code = getString(v, "code", where);
    e.message = getString(v, "message", where);
    forEach(v, "details", where,
            [&](const Value& d, const std::string& at) { e.details.push_back(readFaultError(d, at)); });
    return e;
}

// There are two ways to describe a fault. With "nqsError" the nested shape comes from
// makeQueryFault(), and "code" and "message" replace just the top level of it; "details" is not
// read in that case. Without it, the fault is built from "code", "message" and "details" as they
// are given.
SoapFault readFault(const Value& v, const std::string& where)
{
    requireObject(v, where);
    SoapFault f;
    std::string nqs = getString(v, "nqsError", where);
    if (!nqs.empty()) {
        f = makeQueryFault(nqs, getString(v, "nqsMessage", where, "Internal error."));
        std::string code = getString(v, "code", where);
        if (!code.empty())
            f.error.code = code;
    } else {
        f = makeFault(getString(v, "code", where), getString(v, "message", where));
        forEach(v, "details", where,
                [&](const Value& d, const std::string& at) { f.error.details.push_back(readFaultError(d, at)); });
    }
    std::string msg = getString(v, "message", where);
    if (!msg.empty())
        f.error.message = msg;
    // Read after the message has its final value, since that value is the default here: a fault
    // with just "message" set to "Denied" also has "Denied" as its fault string.
    f.faultString = getString(v, "faultString", where, f.error.message);
    f.httpStatus = static_cast<int>(getInt(v, "status", where, 500));
    const std::string references = getString(v, "references", where, "");
    if (!references.empty() && references != "decimal" && references != "hex")
        fail(where + ".references", "\"decimal\" or \"hex\", not \"" + references + "\"");
    // Hexadecimal is a variant of numeric references, so "hex" sets both flags, "decimal" sets the
    // first alone, and a missing value leaves both false.
    f.numericReferences = !references.empty();
    f.hexReferences = references == "hex";
    return f;
}

// The key is a parameter because queries and reports hold two lists of this form, "columns" and
// "presentationColumns". A missing list gives an empty vector.
std::vector<ResultColumn> readResultColumns(const Value& obj, const std::string& where, const char* key = "columns")
{
    std::vector<ResultColumn> cols;
    forEach(obj, key, where, [&](const Value& c, const std::string& at) {
        requireObject(c, at);
        ResultColumn col;
        col.name = getString(c, "name", at);
        col.type = getString(c, "type", at, "varchar");
        col.tableHeading = getString(c, "tableHeading", at);
        col.columnHeading = getString(c, "columnHeading", at);
        col.sqlFormula = getString(c, "sqlFormula", at);
        col.noColumnHeading = getBool(c, "noColumnHeading", at, false);
        // Assigned only when the member is present, so that a column which says nothing about it
        // keeps the initial value from ResultColumn. An explicit null counts as present and gives
        // true.
        if (c.HasMember("nullable"))
            col.nullable = getBool(c, "nullable", at, true);
        cols.push_back(std::move(col));
    });
    return cols;
}

std::string readFileText(const std::string& path, const std::string& where)
{
    // Binary mode keeps the bytes as they are in the file, line ends included. A relative path is
    // taken from the working directory of the process, not from the folder of the scenario file.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(where, "cannot read " + path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// The names are compared in the exact lower-case form, and a missing kind means a SOAP fault. An
// unknown name stops the load, so a typing error can't turn into a different fault.
FaultKind readKind(const std::string& s, const std::string& where)
{
    if (s.empty() || s == "soap")
        return FaultKind::Soap;
    if (s == "html")
        return FaultKind::Html;
    if (s == "drop")
        return FaultKind::Drop;
    if (s == "truncate")
        return FaultKind::Truncate;
    if (s == "expire")
        return FaultKind::Expire;
    if (s == "hang")
        return FaultKind::Hang;
    if (s == "stall")
        return FaultKind::Stall;
    if (s == "delay")
        return FaultKind::Delay;
    if (s == "empty")
        return FaultKind::Empty;
    if (s == "noresult")
        return FaultKind::NoResult;
    if (s == "cutrowset")
        return FaultKind::CutRowset;
    if (s == "prefixes")
        return FaultKind::Prefixes;
    if (s == "foreignns")
        return FaultKind::ForeignNs;
    if (s == "extrafirst")
        return FaultKind::ExtraFirst;
    if (s == "status")
        return FaultKind::Status;
    if (s == "nameless")
        return FaultKind::Nameless;
    fail(where, "unknown fault kind \"" + s + "\"");
}

SqlMatch readMatch(const std::string& s, const std::string& where)
{
    if (s.empty() || s == "exact")
        return SqlMatch::Exact;
    if (s == "substring")
        return SqlMatch::Substring;
    if (s == "regex")
        return SqlMatch::Regex;
    fail(where, "unknown match \"" + s + "\"");
}

} // namespace

// The message serves twice, as the fault string and as the text of the top error. readFault()
// relies on this as a starting point and then replaces either one.
SoapFault makeFault(const std::string& code, const std::string& message, std::vector<FaultError> details)
{
    SoapFault f;
    f.faultString = message;
    f.error.code = code;
    f.error.message = message;
    f.error.details = std::move(details);
    return f;
}

SoapFault makeQueryFault(const std::string& nqsCode, const std::string& nqsMessage)
{
    // The server's shape for a failed query: the top code, a second level naming the
    // ODBC state, and below it the driver's own line (kept apart by clients) and the
    // nQSError line that says what failed.
    std::string nqs = "[nQSError: " + nqsCode + "] " + nqsMessage;
    // The text built above goes into three messages: the top one, the state and the detail. For
    // code "10001" and message "Bad column", each of them holds "[nQSError: 10001] Bad column".
    // The text of the odbc entry is fixed.
    FaultError odbc{"OI2DL65P", "Odbc driver returned an error (SQLExecDirectW).", {}};
    FaultError detail{"U9IM8TAC", nqs, {}};
    FaultError state{"OPR4ONWY", "State: HY000. Code: 10058. [NQODBC] [SQL_STATE: HY000] " + nqs, {odbc, detail}};
    return makeFault("OY6IVZ6M", "Error executing query: " + nqs, {state});
}

// The first problem ends the load with an exception, so a caller gets a whole scenario or none.
// Member names that are not looked up here are not reported: a misspelt optional member simply
// leaves its default in force.
Scenario Scenario::fromJson(const std::string& json)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError()) {
        fail("offset " + std::to_string(doc.GetErrorOffset()), rapidjson::GetParseError_En(doc.GetParseError()));
    }
    requireObject(doc, "top level");
    const std::string top = "scenario";
    Scenario s;
    forEach(doc, "users", top, [&](const Value& u, const std::string& at) {
        requireObject(u, at);
        s.users.push_back({getString(u, "name", at), getString(u, "password", at)});
    });
    // The presence of the member is what creates the gate, so an empty object gives a gate with
    // default values. Unlike the optional lists, an explicit null is an error here, as it is for
    // "privileges" and "catalog".
    if (auto it = doc.FindMember("sso"); it != doc.MemberEnd()) {
        requireObject(it->value, "sso");
        SsoGate gate;
        gate.loginUrl = getString(it->value, "loginUrl", "sso");
        gate.token = getString(it->value, "token", "sso");
        gate.requiredCookie = getString(it->value, "requiredCookie", "sso");
        forEach(it->value, "setCookies", "sso", [&](const Value& c, const std::string& at) {
            if (!c.IsString())
                fail(at, "must be a string");
            gate.setCookies.push_back(c.GetString());
        });
        forEach(it->value, "pages", "sso", [&](const Value& v, const std::string& at) {
            requireObject(v, at);
            SitePage page;
            // The page's own initial value is passed as the default, so SitePage stays the single
            // place where the default method is set. The content type below works alike.
            page.method = getString(v, "method", at, page.method);
            page.path = getString(v, "path", at);
            page.query = getString(v, "query", at, "");
            page.cookie = getString(v, "cookie", at, "");
            page.status = static_cast<int>(getInt(v, "status", at, 200));
            page.contentType = getString(v, "contentType", at, page.contentType);
            page.body = getString(v, "body", at, "");
            forEach(v, "headers", at, [&](const Value& h, const std::string& where) {
                if (!h.IsArray() || h.Size() != 2 || !h[0].IsString() || !h[1].IsString())
                    fail(where, "must be [name, value]");
                page.headers.emplace_back(h[0].GetString(), h[1].GetString());
            });
            gate.pages.push_back(page);
        });
        s.sso = gate;
    }
    const std::string mode = getString(doc, "connection", top, "echo-close");
    if (mode == "echo-close")
        s.connection = ConnectionMode::EchoClose;
    else if (mode == "silent-close")
        s.connection = ConnectionMode::SilentClose;
    else if (mode == "idle-close")
        s.connection = ConnectionMode::IdleClose;
    else if (mode == "ignore-close")
        s.connection = ConnectionMode::IgnoreClose;
    else
        fail("connection", "must be echo-close, silent-close, idle-close or ignore-close");
    s.idleCloseMs = static_cast<int>(getInt(doc, "idleCloseMs", top, s.idleCloseMs));
    s.userAgentPrefix = getString(doc, "userAgentPrefix", top, s.userAgentPrefix);
    s.serverVersion = getString(doc, "serverVersion", top, s.serverVersion);
    s.sessionExpiresAfterCalls = static_cast<int>(getInt(doc, "sessionExpiresAfterCalls", top, 0));
    s.sessionIdLength = static_cast<int>(getInt(doc, "sessionIdLength", top, 26));
    s.refuseEveryOtherQuery = getBool(doc, "refuseEveryOtherQuery", top, false);
    if (const std::string semantics = getString(doc, "semantics", top, "sql"); semantics == "bi")
        s.biSemantics = true;
    else if (semantics != "sql")
        fail("semantics", "must be sql or bi");
    if (auto it = doc.FindMember("privileges"); it != doc.MemberEnd()) {
        requireObject(it->value, "privileges");
        for (const auto& m : it->value.GetObject()) {
            if (!m.value.IsBool())
                fail("privileges", "values must be true or false");
            // Assignment by name means that a privilege listed twice keeps the later value.
            s.privileges[m.name.GetString()] = m.value.GetBool();
        }
    }
    if (auto it = doc.FindMember("catalog"); it != doc.MemberEnd()) {
        const Value& cat = requireObject(it->value, "catalog");
        forEach(cat, "subjectAreas", "catalog", [&](const Value& sa, const std::string& at) {
            requireObject(sa, at);
            SubjectArea area;
            area.name = getString(sa, "name", at);
            area.description = getString(sa, "description", at);
            forEach(sa, "tables", at, [&](const Value& t, const std::string& tat) {
                requireObject(t, tat);
                CatalogTable table;
                table.name = getString(t, "name", tat);
                table.description = getString(t, "description", tat);
                // The columns are read before the rows, whatever their order in the JSON, because
                // the length of each row is checked against them.
                forEach(t, "columns", tat, [&](const Value& c, const std::string& cat2) {
                    requireObject(c, cat2);
                    CatalogColumn col;
                    col.name = getString(c, "name", cat2);
                    col.type = getString(c, "type", cat2, "varchar");
                    col.nullable = getBool(c, "nullable", cat2, true);
                    col.aggregatable = getBool(c, "aggregatable", cat2, false);
                    col.description = getString(c, "description", cat2);
                    col.aggregation = getString(c, "aggregation", cat2);
                    // The empty entry stands for a column without a rule and lets it pass the
                    // check. The search compares text, not pointers, because the value looked for
                    // is a std::string.
                    static const char* const rules[] = {"", "sum", "count", "countDistinct", "avg", "min", "max"};
                    if (std::find(std::begin(rules), std::end(rules), col.aggregation) == std::end(rules))
                        fail(cat2 + ".aggregation", "must be sum, count, countDistinct, avg, min or max");
                    // A rule implies that the column can be aggregated, so it overrides even an
                    // explicit "aggregatable": false.
                    if (!col.aggregation.empty())
                        col.aggregatable = true;
                    table.columns.push_back(std::move(col));
                });
                forEach(t, "rows", tat, [&](const Value& r, const std::string& rat) {
                    if (!r.IsArray() || r.Size() != table.columns.size())
                        fail(rat, "a row must be an array with one cell per column");
                    table.rows.push_back(readCells(r, rat));
                });
                area.tables.push_back(std::move(table));
            });
            // The kind of join is checked here, but the table and column names are taken as
            // written and are not looked up in the area.
            forEach(sa, "joins", at, [&](const Value& j, const std::string& jat) {
                requireObject(j, jat);
                AreaJoin join{getString(j, "left", jat), getString(j, "leftColumn", jat), getString(j, "right", jat),
                              getString(j, "rightColumn", jat), getString(j, "kind", jat, "inner")};
                if (join.kind != "inner" && join.kind != "left")
                    fail(jat + ".kind", "a model join is \"inner\" or \"left\"");
                area.joins.push_back(std::move(join));
            });
            s.subjectAreas.push_back(std::move(area));
        });
        forEach(cat, "items", "catalog", [&](const Value& i, const std::string& at) {
            requireObject(i, at);
            CatalogItem item;
            item.path = getString(i, "path", at);
            item.type = getString(i, "type", at, "Object");
            item.signature = getString(i, "signature", at);
            item.caption = getString(i, "caption", at);
            item.lastModified = getString(i, "lastModified", at, item.lastModified);
            forEach(i, "alsoIn", at, [&](const Value& folder, const std::string& where) {
                if (!folder.IsString())
                    throw std::runtime_error(where + ": a folder path (string) expected");
                item.alsoIn.emplace_back(folder.GetString(), folder.GetStringLength());
            });
            s.catalogItems.push_back(std::move(item));
        });
    }
    // The order of the list is kept and matters: findQuery() returns the first entry that matches.
    forEach(doc, "queries", top, [&](const Value& q, const std::string& at) {
        requireObject(q, at);
        QueryAnswer a;
        a.match = readMatch(getString(q, "match", at), at);
        a.sql = getString(q, "sql", at);
        // The pattern is compiled just to reject a bad one at load time, with its place in the
        // scenario. The compiled form is dropped, and findQuery() compiles the text again for each
        // look-up.
        if (a.match == SqlMatch::Regex) {
            try {
                boost::regex re(a.sql);
            } catch (const std::exception& e) {
                fail(at, std::string("bad regular expression: ") + e.what());
            }
        }
        a.columns = readResultColumns(q, at);
        a.presentationColumns = readResultColumns(q, at, "presentationColumns");
        forEach(q, "rows", at, [&](const Value& r, const std::string& rat) {
            if (!r.IsArray())
                fail(rat, "a row must be an array");
            // Needs a.columns from above. A query that lists rows therefore has to list its
            // columns too, even when "columnsFromSelect" is set.
            if (r.Size() != a.columns.size())
                fail(rat, "a row must have one cell per column");
            a.rows.push_back(readCells(r, rat));
        });
        // The -1 stands for "not given", which keeps it apart from 0, a valid count of no rows.
        // Any negative number leaves generatedRows as it was constructed.
        std::int64_t gen = getInt(q, "generateRows", at, -1);
        if (gen >= 0)
            a.generatedRows = static_cast<std::uint64_t>(gen);
        a.columnsFromSelect = getBool(q, "columnsFromSelect", at, false);
        a.evaluate = getBool(q, "evaluate", at, false);
        a.notReadyPages = static_cast<int>(getInt(q, "notReadyPages", at, 0));
        a.notReadyBetweenPages = static_cast<int>(getInt(q, "notReadyBetweenPages", at, 0));
        if (auto f = q.FindMember("fault"); f != q.MemberEnd())
            a.fault = readFault(f->value, at + ".fault");
        s.queries.push_back(std::move(a));
    });
    forEach(doc, "reports", top, [&](const Value& r, const std::string& at) {
        requireObject(r, at);
        Report rep;
        rep.path = getString(r, "path", at);
        rep.sql = getString(r, "sql", at);
        rep.columns = readResultColumns(r, at);
        rep.presentationColumns = readResultColumns(r, at, "presentationColumns");
        forEach(r, "promptedFilters", at, [&](const Value& p, const std::string& pat) {
            if (!p.IsString())
                fail(pat, "must be a string");
            rep.promptedFilters.emplace_back(p.GetString(), p.GetStringLength());
        });
        rep.reportXml = getString(r, "reportXml", at);
        // A file takes precedence over XML written inline, because its text replaces what was just
        // read into reportXml.
        const std::string file = getString(r, "reportXmlFile", at);
        if (!file.empty())
            rep.reportXml = readFileText(file, at);
        // Comes after the explicit members have been read, since the derivation fills in just
        // those that are still empty. Its exceptions carry no place, so they are thrown again
        // through fail() with the report's position.
        if (!rep.reportXml.empty()) {
            try {
                rep.deriveFromReportXml();
            } catch (const std::exception& e) {
                fail(at, e.what());
            }
        }
        s.reports.push_back(std::move(rep));
    });
    forEach(doc, "faults", top, [&](const Value& f, const std::string& at) {
        requireObject(f, at);
        FaultRule rule;
        rule.operation = getString(f, "operation", at, "*");
        rule.sqlContains = getString(f, "sqlContains", at);
        rule.user = getString(f, "user", at);
        rule.onCall = static_cast<int>(getInt(f, "onCall", at, 1));
        rule.times = static_cast<int>(getInt(f, "times", at, 1));
        rule.kind = readKind(getString(f, "kind", at), at);
        // A fault of kind "soap" can't do without its description. The other kinds may carry one
        // as well, and it is then read and checked in the same way.
        if (auto fe = f.FindMember("fault"); fe != f.MemberEnd())
            rule.soap = readFault(fe->value, at + ".fault");
        else if (rule.kind == FaultKind::Soap)
            fail(at, "a soap fault needs \"fault\"");
        rule.htmlStatus = static_cast<int>(getInt(f, "status", at, 500));
        rule.html = getString(f, "html", at);
        rule.hangMs = static_cast<int>(getInt(f, "hangMs", at, 60000));
        // Set only when given, so that the rule otherwise keeps the initial value of served. An
        // explicit null is refused here, unlike in getBool().
        if (auto sv = f.FindMember("served"); sv != f.MemberEnd()) {
            if (!sv->value.IsBool())
                fail(at, "\"served\" must be true or false");
            rule.served = sv->value.GetBool();
        }
        if (rule.onCall < 1 || rule.times < 0 || rule.hangMs < 0)
            fail(at, "onCall >= 1, times >= 0, hangMs >= 0");
        s.faults.push_back(std::move(rule));
    });
    // Has to come last, because it compares the finished list of reports with the finished list of
    // catalog items.
    s.addReportItems();
    return s;
}

// Fills sql, columns and promptedFilters from the report's XML, each one only if it is still
// empty, so values set in the scenario win. Throws when the XML is malformed or has no column
// list.
void Report::deriveFromReportXml()
{
    // rapidxml parses in place: it needs a closing zero, writes into the buffer and leaves nodes
    // that point into it. The copy keeps reportXml intact for the text search further down, and
    // has to outlive the use of the nodes.
    std::vector<char> text(reportXml.begin(), reportXml.end());
    text.push_back('\0');
    rapidxml::xml_document<> doc;
    try {
        doc.parse<0>(text.data());
    } catch (const rapidxml::parse_error& e) {
        throw std::runtime_error(std::string("reportXml is not well-formed: ") + e.what());
    }
    // rapidxml does not resolve namespaces, so the prefixes are part of the names compared here. A
    // document that binds other prefixes to the same namespaces is not recognised.
    auto* report = doc.first_node("saw:report");
    auto* criteria = report ? report->first_node("saw:criteria") : nullptr;
    auto* list = criteria ? criteria->first_node("saw:columns") : nullptr;
    if (!list)
        throw std::runtime_error("reportXml has no saw:report/saw:criteria/saw:columns");
    const auto* sa = criteria->first_attribute("subjectArea");
    const std::string subjectArea = sa ? std::string(sa->value(), sa->value_size()) : std::string();

    std::vector<ResultColumn> derived;
    std::string select;
    for (auto* c = list->first_node("saw:column"); c; c = c->next_sibling("saw:column")) {
        auto* f = c->first_node("saw:columnFormula");
        auto* expr = f ? f->first_node("sawx:expr") : nullptr;
        const std::string formula = expr ? std::string(expr->value(), expr->value_size()) : std::string();
        // The size before the push is the column's number, so names run from saw_0. Two columns
        // with the formulas A and B give "SELECT A saw_0, B saw_1", and the subject area follows
        // after FROM as the attribute spells it.
        const std::string alias = "saw_" + std::to_string(derived.size());
        ResultColumn col;
        col.name = alias;
        col.sqlFormula = formula;
        splitDisplayFormula(formula, col.tableHeading, col.columnHeading);
        derived.push_back(std::move(col));
        select += (select.empty() ? "SELECT " : ", ") + formula + " " + alias;
    }
    if (columns.empty())
        columns = derived;
    if (sql.empty())
        sql = select + " FROM " + subjectArea;
    if (promptedFilters.empty()) {
        const std::string open = "<saw:filter", close = "</saw:filter>";
        const std::size_t at = reportXml.find(open), end = reportXml.find(close);
        if (at != std::string::npos && end != std::string::npos && end > at) {
            // The filter is cut out as raw text to keep its markup as written. With the opening at
            // 100 and the closing tag at 150, the piece has 150 + 13 - 100 = 63 characters.
            std::string filter = reportXml.substr(at, end + close.size() - at);
            // Cut from its document, the filter loses the namespace declarations of the elements
            // around it, so they are put in right after the tag name. The subject area was decoded
            // by the parser and has to be escaped again to stand in an attribute.
            filter.insert(open.size(), " xmlns:saw=\"com.siebel.analytics.web/report/v1.1\""
                                       " xmlns:sawx=\"com.siebel.analytics.web/expression/v1.1\""
                                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" subjectArea=\"" +
                                           xmlEscape(subjectArea) + "\"");
            promptedFilters.push_back(std::move(filter));
        }
    }
}

void Scenario::addReportItems()
{
    for (const auto& r : reports) {
        // An item that the scenario lists itself keeps its own type and signature. The search also
        // sees items added earlier in this loop, so two reports with the same path get one item
        // between them.
        if (findItem(r.path))
            continue;
        CatalogItem item;
        item.path = r.path;
        item.type = "Object";
        item.signature = "queryitem1";
        catalogItems.push_back(std::move(item));
    }
}

Scenario Scenario::fromFile(const std::string& path)
{
    return fromJson(readFileText(path, "scenario"));
}

// Scans the text for the first select list and makes a column of each item, without parsing the
// SQL. Text with no SELECT outside parentheses gives an empty list.
std::vector<ResultColumn> columnsOfSelectList(const std::string& sql)
{
    auto upperAt = [&](size_t i, size_t n) {
        std::string w = sql.substr(i, n);
        for (char& c : w)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return w;
    };
    // An item's own text in upper case (keywords in any letter case).
    auto upperOf = [](std::string w) {
        for (char& c : w)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return w;
    };
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // Accepts a keyword only as a whole word in any letter case: "from" matches, but "FROMAGE" and
    // "x_from" do not, as a letter, digit or underscore touches them.
    auto wordAt = [&](size_t i, const char* w) {
        const size_t n = std::strlen(w);
        return upperAt(i, n) == w && (i == 0 || !wordChar(sql[i - 1])) &&
               (i + n >= sql.size() || !wordChar(sql[i + n]));
    };
    // Items of the first SELECT at depth 0, up to its FROM at depth 0.
    std::vector<std::string> items;
    int depth = 0;
    size_t start = std::string::npos;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '"' || c == '\'') {
            // Skips quoted text, so that commas, parentheses and keywords inside it have no
            // effect. A doubled quote is part of the text: 'it''s' is passed over as one literal.
            for (++i; i < sql.size(); ++i) {
                if (sql[i] == c && i + 1 < sql.size() && sql[i + 1] == c)
                    ++i;
                else if (sql[i] == c)
                    break;
            }
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        else if (depth == 0 && start == std::string::npos && wordAt(i, "SELECT"))
            start = i + 6;
        else if (depth == 0 && start != std::string::npos && (c == ',' || wordAt(i, "FROM"))) {
            // In "SELECT a, b FROM T" the start is 6, the comma at 8 gives " a", and the start
            // moves to 9. FROM at 12 then gives " b " and ends the scan. Commas inside a
            // function's parentheses have a depth above 0 and don't split an item.
            items.push_back(sql.substr(start, i - start));
            start = i + 1;
            if (c != ',')
                break;
        }
    }
    std::vector<ResultColumn> columns;
    for (std::string item : items) {
        auto trim = [](std::string& s) {
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
                s.pop_back();
            size_t b = 0;
            while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b])))
                ++b;
            s.erase(0, b);
        };
        trim(item);
        // DISTINCT and ALL belong to the list as a whole, so they are looked for on the first item
        // alone, while columns is still empty. The space in the compared text keeps a name such as
        // DISTINCT_ID whole.
        for (const char* lead : {"DISTINCT ", "ALL "})
            if (columns.empty() && upperOf(item.substr(0, std::strlen(lead))) == std::string(lead) && item.size() > 0) {
                item.erase(0, std::strlen(lead));
                trim(item);
            }
        // The alias after AS is no part of the formula.
        int d = 0;
        // Holds the last AS outside quotes and parentheses. In "CAST(x AS INT) AS y" the first AS
        // is at depth 1 and is passed over, so the cut leaves "CAST(x AS INT)".
        size_t as = std::string::npos;
        for (size_t i = 0; i < item.size(); ++i) {
            const char c = item[i];
            if (c == '"' || c == '\'') {
                const size_t close = item.find(c, i + 1);
                i = close == std::string::npos ? item.size() : close;
                continue;
            }
            d += c == '(' ? 1 : c == ')' ? -1 : 0;
            if (d == 0 && i > 0 && std::isspace(static_cast<unsigned char>(item[i - 1])) &&
                upperOf(item).compare(i, 3, "AS ") == 0)
                as = i;
        }
        if (as != std::string::npos) {
            item.resize(as);
            trim(item);
        }
        ResultColumn col;
        col.name = item;
        const std::string upper = upperOf(item);
        col.type = upper.rfind("COUNT", 0) == 0 || (!item.empty() && std::isdigit(static_cast<unsigned char>(item[0])))
                       ? "integer"
                       : "varchar";
        // The heading is the text between the last two double quotes: "Sales"."Units" has them at
        // 8 and 14, which gives Units. Without such a pair it is "c" and the column's number. The
        // test for 0 matters because lastQuote - 1 would wrap round and the search would find the
        // same quote again.
        const size_t lastQuote = item.rfind('"');
        const size_t firstQuote =
            lastQuote == std::string::npos || lastQuote == 0 ? std::string::npos : item.rfind('"', lastQuote - 1);
        col.columnHeading = firstQuote == std::string::npos ? "c" + std::to_string(columns.size())
                                                            : item.substr(firstQuote + 1, lastQuote - firstQuote - 1);
        col.tableHeading = "T";
        columns.push_back(std::move(col));
    }
    return columns;
}

// Returns the first match in scenario order, so a narrow entry has to stand before a broad one. An
// exact match counts letter case and spaces. With "substring", an empty "sql" matches any
// statement, which can serve as a last resort at the end of the list.
const QueryAnswer* Scenario::findQuery(const std::string& sql) const
{
    for (const auto& q : queries) {
        switch (q.match) {
        case SqlMatch::Exact:
            if (sql == q.sql)
                return &q;
            break;
        case SqlMatch::Substring:
            if (sql.find(q.sql) != std::string::npos)
                return &q;
            break;
        case SqlMatch::Regex:
            try {
                // The search accepts a match anywhere in the statement, so a pattern for the whole
                // text needs its own anchors.
                if (boost::regex_search(sql, boost::regex(q.sql)))
                    return &q;
            } catch (const std::exception&) {
                // checked at load; a pattern that fails on this text simply does not match
            }
            break;
        }
    }
    return nullptr;
}

// Compares the name exactly, letter case included, and returns the first of several equal names,
// or nullptr if there is none. findReport() and findItem() do the same with paths.
const SubjectArea* Scenario::findSubjectArea(const std::string& name) const
{
    for (const auto& sa : subjectAreas)
        if (sa.name == name)
            return &sa;
    return nullptr;
}

const Report* Scenario::findReport(const std::string& path) const
{
    for (const auto& r : reports)
        if (r.path == path)
            return &r;
    return nullptr;
}

const CatalogItem* Scenario::findItem(const std::string& path) const
{
    for (const auto& i : catalogItems)
        if (i.path == path)
            return &i;
    return nullptr;
}

} // namespace fakebi
