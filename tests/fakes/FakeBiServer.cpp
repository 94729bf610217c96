/*
 * Serves the BI SOAP services over HTTP or HTTPS with answers taken from a Scenario. One thread
 * accepts connections and gives each its own detached thread, whose loop reads a request, lets
 * handle() turn it into a Reply, logs it, and then sends, cuts, delays or withholds the answer.
 * handle() checks the request step by step, lets a matching fault rule step in, and otherwise
 * calls dispatch(), which reads and changes sessions and paged queries. All connections share that
 * state under one mutex; a second mutex covers sockets and shutdown. start() has to run before
 * port() and url() give a usable port.
 */
#include "tests/fakes/FakeBiServer.h"

#include "tests/fakes/FakeBiEvaluator.h"
#include "tests/fakes/FakeBiSoap.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace fakebi
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace
{

const char* const kInvalidSessionCode = "IAI2Z2JJ";
const char* const kAuthFailureCode = "S3JT2YUU";
const char* const kPathNotFoundCode = "U9KP7Q94";
// Marks a refusal of a badly formed request, so a test can tell a mistake in the caller's request
// from a fault the scenario asked for.
const char* const kRejectedCode = "FAKEBI_BAD_REQUEST";

// Maps each known operation to the one service it may be called on; handle() refuses an operation
// missing here or sent to another service. dispatch() relies on this too: its last block takes
// whatever is left to be getSubItems, so an operation added here needs its own branch there, or it
// would be answered as a folder listing.
const std::map<std::string, std::string>& operationServices()
{
    static const std::map<std::string, std::string> m = {
        {"logon", "nQSessionService"},
        {"logoff", "nQSessionService"},
        {"getSessionEnvironment", "nQSessionService"},
        {"getSubjectAreas", "metadataService"},
        {"describeSubjectArea", "metadataService"},
        {"describeTable", "metadataService"},
        {"getPrivilegesStatus", "securityService"},
        {"executeSQLQuery", "xmlViewService"},
        {"fetchNext", "xmlViewService"},
        {"executeXMLQuery", "xmlViewService"},
        {"getPromptedFilters", "xmlViewService"},
        {"generateReportSQL", "reportService"},
        {"getItemInfo", "webCatalogService"},
        {"getSubItems", "webCatalogService"},
    };
    return m;
}

// The sizes are compared first because this form of std::equal reads b as far as a reaches. The
// characters go through unsigned char since std::tolower is undefined for negative values.
bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Escapes the text but not the name, so it fits leaf values only; XML that is already built is
// joined around it by hand. A whole rowset document passed as text therefore travels as escaped
// text, not as child elements.
std::string element(const std::string& name, const std::string& text)
{
    return "<sawsoap:" + name + ">" + xmlEscape(text) + "</sawsoap:" + name + ">";
}

// Where the folder part of a catalog path ends: its last slash that the
// catalog's backslash escape does not make part of a name ("/f/sl\\/ash" is
// the item "sl/ash" of "/f"). npos when there is none.
std::size_t folderEnd(const std::string& path)
{
    // Scans from the right. For "/f/sl\/ash" the slash before "ash" has one backslash in front and
    // is skipped, and the slash at index 2 is returned.
    for (std::size_t i = path.size(); i-- > 0;) {
        if (path[i] != '/')
            continue;
        std::size_t escapes = 0;
        for (std::size_t j = i; j > 0 && path[j - 1] == '\\'; --j)
            ++escapes;
        // Backslashes pair up among themselves, so only an odd one left over escapes the slash:
        // with two in front the name ends in a backslash and the slash still separates.
        if (escapes % 2 == 0)
            return i;
    }
    return std::string::npos;
}

std::string parentFolder(const std::string& path)
{
    // An item right under the root, such as "/f", has its last slash at index 0 and so gets the
    // empty string as its parent, the same as a path without a slash.
    const std::size_t end = folderEnd(path);
    return end == std::string::npos ? std::string() : path.substr(0, end);
}

std::string itemInfoXml(const CatalogItem& item)
{
    // The caption is the item's name: its path's last part without the escapes.
    std::string caption = item.caption;
    if (caption.empty()) {
        const std::size_t end = folderEnd(item.path);
        const std::string last = end == std::string::npos ? item.path : item.path.substr(end + 1);
        // Drops each escaping backslash and keeps the character after it, so "sl\/ash" becomes
        // "sl/ash". A backslash at the very end has nothing to escape and stays.
        for (std::size_t i = 0; i < last.size(); ++i) {
            if (last[i] == '\\' && i + 1 < last.size())
                ++i;
            caption += last[i];
        }
    }
    std::string x = element("path", item.path) + element("type", item.type) + element("caption", caption) +
                    element("attributes", "0") + element("lastModified", item.lastModified) +
                    element("created", "2020-01-01T00:00:00Z") + element("accessed", "2020-01-01T00:00:00Z");
    if (!item.signature.empty())
        x += element("signature", item.signature);
    return x;
}

// The catalog's word for a measure's default aggregation ("none": an attribute).
std::string aggregationRule(const std::string& aggregation)
{
    if (aggregation.empty())
        return "none";
    if (aggregation == "countDistinct")
        return "CountDistinct";
    std::string rule = aggregation;
    // The return for an empty text above keeps index 0 inside the string. "sum" becomes "Sum",
    // "avg" becomes "Avg".
    rule[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rule[0])));
    return rule;
}

std::string columnsXml(const std::vector<CatalogColumn>& cols)
{
    std::string x;
    for (const auto& c : cols) {
        x += "<sawsoap:columns>" + element("name", c.name) + element("displayName", c.name) +
             element("description", c.description) + element("nullable", c.nullable ? "true" : "false") +
             element("dataType", c.type) + element("aggregatable", c.aggregatable ? "true" : "false") +
             element("aggrRule", aggregationRule(c.aggregation)) + "</sawsoap:columns>";
    }
    return x;
}

// Gives the content without the surrounding element, because the two callers wrap it differently:
// describeSubjectArea in "tables", describeTable in "table".
std::string tableXml(const CatalogTable& t, bool withColumns)
{
    return element("name", t.name) + element("displayName", t.name) + element("description", t.description) +
           (withColumns ? columnsXml(t.columns) : std::string());
}

// What handle() decided, carried out by serve() after the lock is released. status, contentType,
// headers and body describe an ordinary answer; action says whether it goes out at all, and hangMs
// how long a Hang, a Delay or a stalled Truncate waits. outcome goes only to the log.
struct Reply {
    enum Action { Send, Drop, Truncate, Hang, Delay } action = Send;
    int status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::string body;
    int hangMs = 0;
    std::string outcome = "ok";
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<Reply()> later; // Delay: the answer, made after hangMs under the server's lock
};

Reply soapReply(const std::string& body)
{
    Reply r;
    r.body = body;
    return r;
}

Reply faultReply(const SoapFault& f)
{
    Reply r;
    r.status = f.httpStatus;
    r.body = faultEnvelope(f);
    // The code becomes part of the outcome, so a log entry shows which fault was sent without the
    // body being kept.
    r.outcome = "fault:" + f.error.code;
    return r;
}

Reply htmlReply(int status, const std::string& html)
{
    Reply r;
    r.status = status;
    r.contentType = "text/html";
    // An empty text stands for the stock page of that status, which is how rejectHtml() and an
    // Html fault rule without its own text get a body.
    r.body = html.empty() ? htmlPage(status) : html;
    r.outcome = "html";
    return r;
}

// A paged query in progress.
struct QueryState {
    std::shared_ptr<const Scenario> scenario;   // keeps the answer alive
    std::shared_ptr<const QueryAnswer> derived; // an answer with the statement's own columns
    // Points into scenario->queries or at *derived, whichever executeSql() chose. The two shared
    // pointers above keep it valid when setScenario() replaces the scenario while the query is
    // still being fetched.
    const QueryAnswer* answer = nullptr;
    std::string sql;
    std::string sessionId;
    // Rows per page; 0 sends all remaining rows in one page.
    std::uint64_t pageSize = 0;
    // Index of the first row not sent yet. It grows by each page's row count and so never passes
    // the total.
    std::uint64_t next = 0;
    bool wantSchema = true;
    bool wantData = true;
    bool schemaSent = false;
    // Empty "not ready" pages still owed before the next real page; refilled after each real page
    // from notReadyBetweenPages.
    int notReadyLeft = 0;
};

} // namespace

// Gives the first header of that name, compared without regard to case. A missing header and an
// empty one both come back as the empty string.
std::string LoggedRequest::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (iequals(h.first, name))
            return h.second;
    return std::string();
}

// The writer adds no line breaks of its own and escapes those inside the values, so one request is
// one line of the log file.
std::string LoggedRequest::toJson() const
{
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    // The length is passed explicitly, so a value holding a zero byte is not cut there.
    auto str = [&](const char* k, const std::string& v) {
        w.Key(k);
        w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
    };
    w.StartObject();
    w.Key("sequence");
    w.Uint64(sequence);
    w.Key("connection");
    w.Uint64(connection);
    str("method", method);
    str("target", target);
    str("base", base);
    str("service", service);
    str("action", action);
    str("operation", operation);
    str("version", version);
    str("sessionId", sessionId);
    w.Key("headers");
    w.StartObject();
    // A header that came twice gives the same key twice in this object, in the order received.
    for (const auto& h : headers)
        str(h.first.c_str(), h.second);
    w.EndObject();
    str("body", body);
    str("problem", problem);
    w.Key("status");
    w.Int(status);
    str("outcome", outcome);
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// The text between "<v6:password>" (or v5) and its end tag becomes "******".
std::string maskPassword(std::string body)
{
    for (const char* v : {"v6", "v5"}) {
        const std::string open = std::string("<") + v + ":password>", close = std::string("</") + v + ":password>";
        std::string::size_type b = body.find(open);
        if (b == std::string::npos)
            continue;
        b += open.size();
        std::string::size_type e = body.find(close, b);
        if (e != std::string::npos)
            body.replace(b, e - b, "******");
    }
    return body;
}

// The state behind the server, used by the accept thread, the connection threads and the test's
// own thread. Two locks divide it: mutex for the scenario, sessions, queries, counts and log,
// connMutex for liveSockets, activeConnections and stopping. serve() waits and writes to the
// network with neither of them held across the wait or the write, so one slow connection does not
// stop the others.
struct FakeBiServer::Impl {
    ServerOptions options;

    mutable std::mutex mutex; // guards everything below up to the I/O part
    std::shared_ptr<const Scenario> scenario;
    // Calls seen per fault rule, by the rule's index in scenario->faults. It has to be resized
    // whenever the scenario changes, as the constructor and setScenario() do.
    std::vector<int> ruleCalls;
    std::map<std::string, int> sessions;             // session id -> calls made with it
    // Entries outlive the session: dropSession() and expireSessions() leave them, so sessionUser()
    // can still name the user of an ended session.
    std::map<std::string, std::string> sessionUsers; // session id -> the user who logged on
    std::map<std::string, QueryState> queries;
    // Calls per operation that passed the form checks in handle(), including those then refused
    // for an invalid session or answered with an injected fault.
    std::map<std::string, int> counts;
    std::vector<LoggedRequest> log;
    std::uint64_t sequence = 0;
    std::uint64_t connectionCounter = 0;
    std::uint64_t queryCounter = 0;
    std::map<std::string, std::uint64_t> sqlQueriesBySession; // refuseEveryOtherQuery counts
    std::mt19937_64 random{std::random_device{}()};
    std::ofstream logFile;

    // I/O.
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::ssl::context> tlsContext;
    std::thread acceptThread;
    std::uint16_t port = 0;
    // Makes a second start(), or a stop() without a start(), return at once.
    bool running = false;
    std::condition_variable logCv; // signalled with mutex when a request is logged
    std::mutex connMutex;
    std::condition_variable connCv;
    // Descriptors of the connections being served, kept so that stop() can shut them down and wake
    // threads blocked in a read.
    std::set<int> liveSockets;
    // Connection threads started and not yet finished. They are detached, so this count, not a
    // join, tells stop() when they are gone.
    int activeConnections = 0;
    bool stopping = false;

    // Draws from the 26 letters and 10 digits, hence the 36. It needs mutex held, because the
    // generator and the scenario are shared.
    std::string newSessionId()
    {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string id;
        for (int i = 0; i < scenario->sessionIdLength; ++i)
            id += alphabet[random() % 36];
        return id;
    }

    // --- request handling (mutex held) ---------------------------------------

    Reply reject(LoggedRequest& rec, int status, const std::string& problem)
    {
        // The problem text goes both into the log entry and into the fault, so a test sees the
        // reason from either end.
        rec.problem = problem;
        Reply r = faultReply(makeFault(kRejectedCode, "fake BI server rejected the request: " + problem));
        // Replaces the status that the fault brought along with the one fitting the refusal, such
        // as 415 for a wrong content type.
        r.status = status;
        r.outcome = "rejected";
        return r;
    }

    // Checks a request from the outside in: description page, sign-on pages, method, sign-on
    // cookie, path, service, headers, envelope, operation, session. The first check that fails
    // decides the answer. Needs mutex held. Each part of rec is filled as soon as it is known, so
    // the log also describes requests that are refused halfway.
    Reply handle(const http::request<http::string_body>& req, LoggedRequest& rec)
    {
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& f : req)
            rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = req.body();
        rec.action = rec.header("SOAPAction");

        const std::string target = rec.target;
        const std::string::size_type q = target.find('?');
        // Without a question mark q is npos, and substr(0, npos) gives the whole target.
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        // The services' description, which the connection diagnostics probe
        // (outside any single-sign-on gate, as on a real server).
        if (req.method() == http::verb::get && iequals(query, "wsdl") &&
            (path == "/analytics/saw.dll" || path == "/analytics-ws/saw.dll")) {
            Reply r = htmlReply(200, "<?xml version=\"1.0\"?><wsdl:definitions "
                                     "targetNamespace=\"urn://oracle.bi.webservices/v6\" "
                                     "xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\"/>");
            r.contentType = "text/xml";
            r.outcome = "wsdl";
            return r;
        }
        if (scenario->sso) {
            for (const SitePage& page : scenario->sso->pages) {
                // The method and path must be equal, while query and cookie are searched as parts.
                // A page that leaves those two empty matches any request on its path, since an
                // empty text is found in every string; the order of the pages therefore matters.
                if (page.method != rec.method || page.path != path || query.find(page.query) == std::string::npos ||
                    rec.header("Cookie").find(page.cookie) == std::string::npos)
                    continue;
                Reply r = htmlReply(page.status, page.body);
                r.contentType = page.contentType;
                r.headers = page.headers;
                r.outcome = "site-page";
                return r;
            }
        }
        // With a gate, every GET that no page above answered ends here. Without one it falls
        // through to the 405 below.
        if (scenario->sso && req.method() == http::verb::get)
            return ssoPage(rec, path, query);
        if (req.method() != http::verb::post)
            return rejectHtml(rec, 405, "method is not POST");
        // The cookie is checked before path and service, so a request without it learns nothing
        // about them and gets the sign-in page as HTML, not a SOAP fault. An empty requiredCookie
        // lets every POST pass.
        if (scenario->sso && rec.header("Cookie").find(scenario->sso->requiredCookie) == std::string::npos) {
            rec.problem = "no single-sign-on cookie";
            Reply r = htmlReply(401, "<html><head><title>Sign in</title></head><body>Sign in</body></html>");
            r.outcome = "sso-rejected";
            return r;
        }
        for (const char* base : {"/analytics", "/analytics-ws"}) {
            if (path == std::string(base) + "/saw.dll")
                rec.base = base;
        }
        // Up to this point and for the service prefix below, the refusal is an HTML page; once the
        // service is known, refusals are SOAP faults.
        if (rec.base.empty())
            return rejectHtml(rec, 404, "path \"" + path + "\" is not <base>/saw.dll");
        const std::string prefix = "SoapImpl=";
        if (query.compare(0, prefix.size(), prefix) != 0)
            return rejectHtml(rec, 404, "query \"" + query + "\" is not SoapImpl=<service>");
        rec.service = query.substr(prefix.size());

        // Letter case is ignored but the rest must agree exactly, so "text/xml;charset=utf-8"
        // without the space is refused.
        if (!iequals(rec.header("Content-Type"), "text/xml; charset=utf-8"))
            return reject(rec, 415,
                          "Content-Type \"" + rec.header("Content-Type") + "\" is not text/xml; charset=utf-8");
        const std::string& uaPrefix = scenario->userAgentPrefix;
        if (!uaPrefix.empty() && rec.header("User-Agent").compare(0, uaPrefix.size(), uaPrefix) != 0)
            return reject(rec, 400,
                          "User-Agent \"" + rec.header("User-Agent") + "\" does not start with \"" + uaPrefix + "\"");

        SoapRequest soap;
        std::string problem = decodeEnvelope(rec.body, soap);
        // Copied before the problem is looked at, so a refused envelope is logged with whatever
        // could be decoded from it.
        rec.version = soap.version;
        rec.operation = soap.operation;
        rec.sessionId = soap.field("sessionID");
        if (!problem.empty())
            return reject(rec, 400, problem);
        // The header must read exactly "#" and the operation, for example #logon; the same text
        // inside quotation marks is refused.
        if (rec.action != "#" + soap.operation)
            return reject(rec, 400,
                          "SOAPAction \"" + rec.action + "\" does not name the operation \"" + soap.operation + "\"");
        auto svc = operationServices().find(soap.operation);
        if (svc == operationServices().end())
            return reject(rec, 400, "unknown operation \"" + soap.operation + "\"");
        if (svc->second != rec.service)
            return reject(rec, 404,
                          "operation \"" + soap.operation + "\" does not belong to service \"" + rec.service + "\"");

        ++counts[soap.operation];
        // The session is checked first: injected faults stand for what a server with a
        // valid session answers.
        if (soap.operation != "logon") {
            auto it = sessions.find(rec.sessionId);
            if (it == sessions.end())
                return invalidSession();
            // The count goes up before it is compared. With a limit of 3, calls 1 to 3 pass and
            // the 4th drops the session and is refused. Calls that end in an injected fault count
            // too, as the rules are looked at afterwards.
            if (scenario->sessionExpiresAfterCalls > 0 && ++it->second > scenario->sessionExpiresAfterCalls) {
                dropSession(rec.sessionId);
                return invalidSession();
            }
        }
        if (auto injected = injectedFault(soap, rec.sessionId))
            return *injected;
        return dispatch(soap, rec.sessionId);
    }

    // The BI server's own pages behind the single-sign-on gate.
    Reply ssoPage(LoggedRequest& rec, const std::string& path, const std::string& query)
    {
        const SsoGate& gate = *scenario->sso;
        if (path != "/analytics/" && path != "/analytics")
            return rejectHtml(rec, 404, "no page " + path);
        Reply r = htmlReply(200, "<html><head><title>Oracle BI</title></head><body>home</body></html>");
        // An empty token would be found in every query, so it is ruled out first. The gate
        // remembers nothing between requests: a page request without the token is redirected
        // again, whatever cookies it carries.
        if (!gate.token.empty() && query.find(gate.token) != std::string::npos) {
            for (const auto& c : gate.setCookies)
                r.headers.emplace_back("Set-Cookie", c);
            r.outcome = "sso-session";
        } else {
            r.status = 302;
            r.headers.emplace_back("Location", gate.loginUrl);
            r.outcome = "sso-redirect";
        }
        return r;
    }

    // For requests that are not recognisable as a SOAP call to a service; from there on reject()
    // answers with a fault envelope.
    Reply rejectHtml(LoggedRequest& rec, int status, const std::string& problem)
    {
        rec.problem = problem;
        Reply r = htmlReply(status, std::string());
        r.outcome = "rejected";
        return r;
    }

    std::optional<Reply> injectedFault(const SoapRequest& soap, const std::string& sessionId)
    {
        // A rule's SQL text also picks the pages of that query.
        // (A description's subject area is its text.)
        std::string sql = soap.has("sql")               ? soap.field("sql")
                          : soap.has("reportPath")      ? soap.field("reportPath")
                          : soap.has("subjectAreaName") ? soap.field("subjectAreaName")
                                                        : soap.field("path");
        // A fetch names only its query, so the SQL comes from the stored state. A rule written for
        // one statement thereby also hits that statement's later pages.
        if (soap.operation == "fetchNext") {
            auto q = queries.find(soap.field("queryID"));
            if (q != queries.end())
                sql = q->second.sql;
        }
        // The first firing rule in scenario order decides, but the loop goes on so that later
        // matching rules still count this call. Without that, their onCall would depend on which
        // other rules exist.
        std::optional<Reply> chosen;
        for (std::size_t i = 0; i < scenario->faults.size(); ++i) {
            const FaultRule& rule = scenario->faults[i];
            if (rule.operation != "*" && rule.operation != soap.operation)
                continue;
            if (!rule.sqlContains.empty() && sql.find(rule.sqlContains) == std::string::npos)
                continue;
            // A session id without a known user, such as the missing one of a logon, never matches
            // a rule that names a user. The rule does not count that call either.
            if (!rule.user.empty()) {
                auto owner = sessionUsers.find(sessionId);
                if (owner == sessionUsers.end() || owner->second != rule.user)
                    continue;
            }
            int n = ++ruleCalls[i];
            // With onCall 2 and times 3 the rule fires on its calls 2, 3 and 4, since n must stay
            // below 5. With times 0 it fires from onCall on without an end.
            bool fires = n >= rule.onCall && (rule.times == 0 || n < rule.onCall + rule.times);
            if (!fires || chosen)
                continue;
            // A served fault lets the operation run (a query starts, a cursor moves) and loses
            // or cuts its answer on the way back.
            std::optional<Reply> served;
            // Delay is left out because it runs the operation itself when the wait is over; doing
            // it here as well would move a cursor twice.
            if (rule.served && rule.kind != FaultKind::Delay)
                served = dispatch(soap, sessionId);
            switch (rule.kind) {
            case FaultKind::Soap:
                chosen = faultReply(rule.soap);
                break;
            case FaultKind::Html:
                chosen = htmlReply(rule.htmlStatus, rule.html);
                break;
            case FaultKind::Drop: {
                Reply r;
                r.action = Reply::Drop;
                r.status = 0;
                r.outcome = "drop";
                chosen = r;
                break;
            }
            case FaultKind::Truncate:
            case FaultKind::Stall: {
                Reply r =
                    served ? *served : soapReply(resultEnvelope(nsFor(soap), soap.operation + "Result", std::string()));
                // Unless the rule is served, the operation does not run and the answer to be cut
                // is an empty result envelope. Truncate and Stall share the action; only a hangMs
                // above 0 makes serve() hold the connection after the cut.
                r.action = Reply::Truncate;
                r.outcome = rule.kind == FaultKind::Stall ? "stall" : "truncate";
                if (rule.kind == FaultKind::Stall)
                    r.hangMs = rule.hangMs;
                chosen = r;
                break;
            }
            case FaultKind::Expire: {
                while (!sessions.empty())
                    dropSession(sessions.begin()->first);
                chosen = invalidSession();
                chosen->outcome = "expire";
                break;
            }
            case FaultKind::Delay: {
                // A slow server: the operation takes effect when its answer
                // leaves (a logoff ends the session only then).
                Reply r;
                r.action = Reply::Delay;
                r.status = 0;
                r.hangMs = rule.hangMs;
                r.outcome = "delay";
                // Everything is captured by value, because the request and this call are gone when
                // the function runs. The session was checked on arrival and is not checked again,
                // and dispatch() then uses whatever scenario and queries exist at that time.
                r.later = [this, soap, sessionId] { return dispatch(soap, sessionId); };
                chosen = r;
                break;
            }
            case FaultKind::Empty:
                chosen = soapReply(std::string());
                chosen->outcome = "empty";
                break;
            case FaultKind::CutRowset: {
                // The operation runs; its rowset text loses its last third
                // (never inside an entity), the envelope around it whole.
                Reply r = served ? *served : dispatch(soap, sessionId);
                // The operation runs exactly once: in the served step above or here. Looking for
                // the unescaped tags finds the envelope's own element, since the rowset inside it
                // is escaped text. An answer without that element, such as a fault, stays whole.
                const std::string open = "<sawsoap:rowset>";
                const size_t from = r.body.find(open);
                const size_t to = r.body.find("</sawsoap:rowset>");
                if (from != std::string::npos && to != std::string::npos && to > from) {
                    const size_t start = from + open.size();
                    // For a rowset text of 300 characters starting at 1000, end is 1200 and the
                    // characters from 1200 up to 1300 are erased.
                    size_t end = start + (to - start) * 2 / 3;
                    // Looks back for the last ampersand and moves the cut in front of it when its
                    // semicolon lies at or past the cut. With "&lt;" at 1198 the semicolon is at
                    // 1201, so the cut moves from 1200 to 1198 and the envelope stays well-formed.
                    const size_t amp = r.body.rfind('&', end);
                    if (amp != std::string::npos && amp >= start && r.body.find(';', amp) >= end)
                        end = amp;
                    r.body.erase(end, to - end);
                }
                r.outcome = "cutrowset";
                chosen = r;
                break;
            }
            case FaultKind::NoResult:
                chosen = soapReply(resultEnvelope(nsFor(soap), soap.operation + "Result", std::string()));
                chosen->outcome = "noresult";
                break;
            case FaultKind::Prefixes:
            case FaultKind::ForeignNs:
            case FaultKind::ExtraFirst:
            case FaultKind::Status:
            case FaultKind::Nameless: {
                Reply r = served ? *served : dispatch(soap, sessionId);
                rewriteAnswer(rule, r);
                chosen = r;
                break;
            }
            case FaultKind::Hang: {
                Reply r;
                r.action = Reply::Hang;
                r.status = 0;
                r.hangMs = rule.hangMs;
                r.outcome = "hang";
                chosen = r;
                break;
            }
            }
        }
        return chosen;
    }

    // Any version other than "v5" is answered in the v6 namespace, so an answer uses the namespace
    // version of its request.
    static std::string nsFor(const SoapRequest& soap) { return soap.version == "v5" ? kNamespaceV5 : kNamespaceV6; }

    static void replaceEvery(std::string& text, const std::string& from, const std::string& to)
    {
        // The search goes on behind the inserted text. ExtraFirst inserts text that contains the
        // searched one, and starting at the same place again would never end.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

    // The answer changes of the rewriting fault kinds.
    static void rewriteAnswer(const FaultRule& rule, Reply& r)
    {
        std::string& body = r.body;
        switch (rule.kind) {
        case FaultKind::Prefixes:
            // The same XML: each namespace under another prefix.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"soap", "env"}, {"sawsoap", "m"}}) {
                // The bracket and the colon belong to the pattern, so replacing "<soap:" leaves
                // "<sawsoap:" alone, and the order of the two pairs does not matter.
                replaceEvery(body, "<" + from + ":", "<" + to + ":");
                replaceEvery(body, "</" + from + ":", "</" + to + ":");
                replaceEvery(body, "xmlns:" + from + "=", "xmlns:" + to + "=");
            }
            r.outcome = "prefixes";
            break;
        case FaultKind::ForeignNs:
            // Each step moves on by one character, because the attribute's start is still there
            // after its value was replaced and would otherwise be found again.
            for (size_t at = body.find("xmlns:sawsoap=\""); at != std::string::npos;
                 at = body.find("xmlns:sawsoap=\"", at + 1)) {
                const size_t start = at + std::string("xmlns:sawsoap=\"").size();
                body.replace(start, body.find('"', start) - start, "urn:example:another");
            }
            r.outcome = "foreignns";
            break;
        case FaultKind::ExtraFirst:
            for (const char* item : {"<sawsoap:subjectArea>", "<sawsoap:tables>", "<sawsoap:columns>",
                                     "<sawsoap:itemInfo>", "<sawsoap:table>"})
                replaceEvery(body, item, std::string(item) + "<sawsoap:note>first</sawsoap:note>");
            r.outcome = "extrafirst";
            break;
        case FaultKind::Status:
            r.status = rule.htmlStatus;
            r.outcome = "status";
            break;
        case FaultKind::Nameless: {
            // The first listed item: a table of a subject area, a column of a
            // table, else the first item of the list.
            size_t from = body.find("<sawsoap:tables>");
            // Starting behind the first table or column tag skips the name of the enclosing
            // subject area or table. An area listed without tables has neither tag, so the search
            // starts at 0 and takes the area's own name.
            if (from == std::string::npos)
                from = body.find("<sawsoap:columns>");
            if (from == std::string::npos)
                from = 0;
            // Only one member is removed: "name" when there is one, else "path", which is what
            // catalog items carry.
            for (const char* member : {"name", "path"}) {
                const std::string open = std::string("<sawsoap:") + member + ">";
                const std::string close = std::string("</sawsoap:") + member + ">";
                const size_t at = body.find(open, from);
                // A start tag that was not found hands npos on to end, so the single check below
                // covers both tags.
                const size_t end = at == std::string::npos ? at : body.find(close, at);
                if (end != std::string::npos) {
                    body.erase(at, end + close.size() - at);
                    break;
                }
            }
            r.outcome = "nameless";
            break;
        }
        default:
            break;
        }
    }

    Reply invalidSession()
    {
        return faultReply(makeFault(kInvalidSessionCode, "Invalid session ID or session expired"));
    }

    // Ends a session together with its open queries, so a later fetch cannot reach them. The
    // session's entry in sessionUsers stays.
    void dropSession(const std::string& id)
    {
        sessions.erase(id);
        for (auto it = queries.begin(); it != queries.end();) {
            if (it->second.sessionId == id)
                it = queries.erase(it);
            else
                ++it;
        }
    }

    // Runs the operation itself, without session check or faults; handle() has done the first, and
    // injectedFault() calls this when a rule wants the operation to run. Its replies keep the
    // action Send. Needs mutex held.
    Reply dispatch(const SoapRequest& soap, const std::string& sessionId)
    {
        const std::string ns = nsFor(soap);
        const std::string& op = soap.operation;
        auto answer = [&](const std::string& inner) { return soapReply(resultEnvelope(ns, op + "Result", inner)); };

        if (op == "logon") {
            const std::string user = soap.field("name"), password = soap.field("password");
            for (const auto& u : scenario->users) {
                if (u.name == user && u.password == password) {
                    std::string id = newSessionId();
                    // Starts at 0 calls; the logon itself does not count towards
                    // sessionExpiresAfterCalls.
                    sessions[id] = 0;
                    sessionUsers[id] = user;
                    return answer("<sawsoap:sessionID xsi:type=\"xsd:string\">" + id + "</sawsoap:sessionID>");
                }
            }
            return faultReply(makeFault(kAuthFailureCode,
                                        "Authentication as user " + user + " failed. Invalid username or password."));
        }
        if (op == "logoff") {
            dropSession(sessionId);
            return answer(std::string());
        }
        if (op == "getSessionEnvironment") {
            return answer("<sawsoap:return>" + element("userName", "user") + "<sawsoap:homeDirectory>" +
                          element("path", "/users/user") + element("type", "Folder") + element("caption", "user") +
                          element("attributes", "0") + "<sawsoap:itemProperties>" + element("name", "version") +
                          element("value", scenario->serverVersion) +
                          "</sawsoap:itemProperties></sawsoap:homeDirectory></sawsoap:return>");
        }
        if (op == "getSubjectAreas") {
            std::string x;
            for (const auto& sa : scenario->subjectAreas)
                x += "<sawsoap:subjectArea>" + element("name", sa.name) + element("displayName", sa.name) +
                     element("description", sa.description) + "</sawsoap:subjectArea>";
            return answer(x);
        }
        if (op == "describeSubjectArea") {
            const SubjectArea* sa = scenario->findSubjectArea(soap.field("subjectAreaName"));
            if (!sa)
                return faultReply(
                    makeFault(kPathNotFoundCode, "Subject area not found: " + soap.field("subjectAreaName")));
            // Any other detail level, including a missing one, lists the tables without their
            // columns.
            const bool withColumns = soap.field("detailsLevel") == "IncludeTablesAndColumns";
            std::string x = "<sawsoap:subjectArea>" + element("name", sa->name) + element("displayName", sa->name) +
                            element("description", sa->description);
            for (const auto& t : sa->tables)
                x += "<sawsoap:tables>" + tableXml(t, withColumns) + "</sawsoap:tables>";
            return answer(x + "</sawsoap:subjectArea>");
        }
        if (op == "describeTable") {
            const SubjectArea* sa = scenario->findSubjectArea(soap.field("subjectAreaName"));
            if (sa) {
                for (const auto& t : sa->tables)
                    if (t.name == soap.field("tableName"))
                        return answer("<sawsoap:table>" + tableXml(t, true) + "</sawsoap:table>");
            }
            return faultReply(makeFault(kPathNotFoundCode, "Table not found: " + soap.field("subjectAreaName") + "." +
                                                               soap.field("tableName")));
        }
        if (op == "getPrivilegesStatus") {
            std::string x;
            // One "return" per name asked, in the order of the request, which is how a client can
            // tell which answer belongs to which name.
            for (const auto& p : soap.privileges) {
                auto it = scenario->privileges.find(p);
                x += element("return", it == scenario->privileges.end() || it->second ? "true" : "false");
            }
            return answer(x);
        }
        if (op == "executeSQLQuery")
            return executeSql(soap, sessionId, ns);
        if (op == "fetchNext") {
            auto it = queries.find(soap.field("queryID"));
            // A query of another session is treated like one that does not exist. The same fault
            // answers a fetch after the last page, as page() removes a finished query.
            if (it == queries.end() || it->second.sessionId != sessionId)
                return faultReply(makeQueryFault("17012", "Query " + soap.field("queryID") + " not found."));
            return page(it, ns, "fetchNextResult");
        }
        if (op == "executeXMLQuery") {
            const Report* rep = scenario->findReport(soap.field("reportPath"));
            if (!rep)
                return faultReply(makeFault(kPathNotFoundCode, "Path not found (" + soap.field("reportPath") + ")"));
            // Only the schema is sent: with no answer and a row count of 0 there is no data, and
            // the result is marked finished without a query id.
            std::string rowset =
                rowsetDocument(schemaFor(soap, rep->columns, rep->presentationColumns), true, nullptr, 0, 0);
            return answer(queryResultXml(rowset, std::string(), true));
        }
        if (op == "getPromptedFilters") {
            std::string x;
            // An unknown report gives an empty list here, not the path fault that executeXMLQuery
            // and generateReportSQL send.
            if (const Report* rep = scenario->findReport(soap.field("reportPath")))
                for (const auto& f : rep->promptedFilters)
                    x += element("promptedFilter", f);
            return answer(x);
        }
        if (op == "generateReportSQL") {
            const Report* rep = scenario->findReport(soap.field("reportPath"));
            if (!rep)
                return faultReply(makeFault(kPathNotFoundCode, "Path not found (" + soap.field("reportPath") + ")"));
            return answer(element("return", rep->sql));
        }
        if (op == "getItemInfo") {
            const CatalogItem* item = scenario->findItem(soap.field("path"));
            if (!item)
                return faultReply(makeFault(kPathNotFoundCode, "Path not found (" + soap.field("path") + ")"));
            return answer("<sawsoap:return>" + itemInfoXml(*item) + "</sawsoap:return>");
        }
        // getSubItems
        const std::string folder = soap.field("path");
        const CatalogItem* self = scenario->findItem(folder);
        if (self && self->type != "Folder")
            return faultReply(makeFault(kPathNotFoundCode, "Folder expected: " + folder));
        std::string x;
        // A folder that is in the catalog but holds nothing gets an empty list. A path that is no
        // catalog item itself still counts as a folder when some item lies below it. Only when
        // neither holds is it answered as not found.
        bool any = self != nullptr;
        for (const auto& item : scenario->catalogItems) {
            // An item is listed by its own path or by a link in alsoIn; the single condition keeps
            // an item that satisfies both from appearing twice.
            if (parentFolder(item.path) == folder ||
                std::find(item.alsoIn.begin(), item.alsoIn.end(), folder) != item.alsoIn.end()) {
                x += "<sawsoap:itemInfo>" + itemInfoXml(item) + "</sawsoap:itemInfo>";
                any = true;
            }
        }
        if (!any)
            return faultReply(makeFault(kPathNotFoundCode, "Path not found (" + folder + ")"));
        return answer(x);
    }

    // The schema a request gets: the presentation form when it asks for
    // presentation information and the scenario has one.
    std::vector<ResultColumn> schemaFor(const SoapRequest& soap, const std::vector<ResultColumn>& columns,
                                        const std::vector<ResultColumn>& presentation) const
    {
        return described(soap.field("presentationInfo") == "True" && !presentation.empty() ? presentation : columns);
    }

    // The columns as the schema describes them: a column whose nullability
    // the answer leaves open is as nullable as the catalog's column of that
    // table and name (minOccurs="1" for one that is not), as a server knows.
    std::vector<ResultColumn> described(std::vector<ResultColumn> columns) const
    {
        for (ResultColumn& c : columns) {
            // A nullability set in the scenario wins over the catalog.
            if (c.nullable)
                continue;
            std::string table, column;
            // Table and column are compared in every subject area, since a result column does not
            // say which one it belongs to. When two areas hold the same table and column and one
            // of them is not nullable, the result is not nullable. Without a match the value stays
            // unset.
            splitDisplayFormula(c.name, table, column);
            for (const SubjectArea& area : scenario->subjectAreas)
                for (const CatalogTable& t : area.tables)
                    if (t.name == table)
                        for (const CatalogColumn& cc : t.columns)
                            if (cc.name == column && !cc.nullable)
                                c.nullable = false;
        }
        return columns;
    }

    // The rowset goes in as escaped text. An empty queryId with finished true tells the client
    // that there is nothing to fetch.
    static std::string queryResultXml(const std::string& rowset, const std::string& queryId, bool finished)
    {
        return "<sawsoap:return>" + element("rowset", rowset) + element("queryID", queryId) +
               element("finished", finished ? "true" : "false") + "</sawsoap:return>";
    }

    // Finds the scenario's answer for the SQL and sends it whole, or for an async request opens a
    // query and sends its first page. The checks run in a fixed order: output format, deliberate
    // refusal, known SQL, scripted fault, then the derived answers.
    Reply executeSql(const SoapRequest& soap, const std::string& sessionId, const std::string& ns)
    {
        const std::string sql = soap.field("sql");
        const std::string format = soap.field("outputFormat");
        bool wantSchema = true, wantData = true;
        if (format == "SAWRowsetSchema")
            wantData = false;
        else if (format == "SAWRowsetData")
            wantSchema = false;
        else if (format != "SAWRowsetSchemaAndData")
            return faultReply(makeFault("OY6IVZ6M", "Invalid output format \"" + format + "\""));
        // The count is read before it goes up: a session's first query sees 0 and is refused, the
        // second sees 1 and passes, the third sees 2 and is refused. A request with an invalid
        // format does not reach this line and so does not shift the pattern.
        if (scenario->refuseEveryOtherQuery && sqlQueriesBySession[sessionId]++ % 2 == 0)
            return faultReply(makeQueryFault("27002", "Near <<SELECT>>: Syntax error (refused on purpose): " + sql));
        const QueryAnswer* a = scenario->findQuery(sql);
        if (!a)
            return faultReply(makeQueryFault("27005", "Unresolved query (no answer in the scenario): " + sql));
        if (a->fault)
            return faultReply(*a->fault);
        std::shared_ptr<const QueryAnswer> derived;
        if (a->evaluate) {
            // What the statement means over the sample data.
            auto own = std::make_shared<QueryAnswer>(*a);
            Evaluation result;
            // An exception is turned into a refusal of the statement here; left alone it would
            // reach serve() and be reported as an internal error of the fake server.
            try {
                result = SqlEvaluator(*scenario, SqlEvaluator::Dialect::Server).evaluate(sql);
            } catch (const std::exception& e) {
                result.error = e.what();
            }
            if (!result.error.empty())
                return faultReply(makeQueryFault("27002", "Syntax error: " + result.error));
            own->columns = result.columns;
            own->presentationColumns.clear();
            own->rows = std::move(result.rows);
            // With generatedRows set, rows would be made up in place of the evaluated ones.
            own->generatedRows.reset();
            // The answer is now a copy owned by this request. derived has to be handed on to the
            // QueryState, because a points into it.
            derived = own;
            a = derived.get();
        } else if (a->columnsFromSelect) {
            auto own = std::make_shared<QueryAnswer>(*a);
            own->columns = columnsOfSelectList(sql);
            own->presentationColumns.clear();
            if (own->columns.empty())
                return faultReply(makeQueryFault("27002", "Syntax error: no select list in " + sql));
            derived = own;
            a = derived.get();
        }

        // Not async: all rows go out at once, no QueryState is made, and the "not ready" settings
        // have no effect.
        if (soap.field("async") != "true") {
            std::string rowset = rowsetDocument(schemaFor(soap, a->columns, a->presentationColumns), wantSchema,
                                                wantData ? a : nullptr, 0, rowCount(*a));
            return soapReply(resultEnvelope(ns, "executeSQLQueryResult", queryResultXml(rowset, std::string(), true)));
        }
        const std::string maxRows = soap.field("maxRowsPerPage");
        // Only digits, and at most 18 of them, so std::stoull below cannot fail: the largest such
        // number still fits into 64 bits.
        if (maxRows.empty() || maxRows.find_first_not_of("0123456789") != std::string::npos || maxRows.size() > 18)
            return faultReply(makeFault("OY6IVZ6M", "Invalid maxRowsPerPage \"" + maxRows + "\""));
        QueryState st;
        st.scenario = scenario;
        st.answer = a;
        st.derived = derived;
        st.sql = sql;
        st.sessionId = sessionId;
        st.pageSize = std::stoull(maxRows);
        st.wantSchema = wantSchema;
        st.wantData = wantData;
        st.notReadyLeft = a->notReadyPages;
        // The counter makes the id unique; the random part only makes ids differ between runs.
        std::string id = "QID_" + std::to_string(++queryCounter) + "_" + newSessionId().substr(0, 8);
        auto it = queries.emplace(id, std::move(st)).first;
        return page(it, ns, "executeSQLQueryResult");
    }

    Reply page(std::map<std::string, QueryState>::iterator it, const std::string& ns, const std::string& resultName)
    {
        QueryState& st = it->second;
        const std::string id = it->first;
        // A "not ready" page carries the query id and finished false, so the client asks again.
        // The position does not move.
        if (st.notReadyLeft > 0) {
            --st.notReadyLeft;
            return soapReply(resultEnvelope(ns, resultName, queryResultXml(std::string(), id, false)));
        }
        const std::uint64_t total = rowCount(*st.answer);
        std::uint64_t count = 0;
        if (st.wantData) {
            // For 10 rows and a page size of 4 the counts are 4, 4 and 2. next never exceeds
            // total, so the subtraction cannot wrap around.
            count = st.pageSize == 0 ? total - st.next : std::min<std::uint64_t>(st.pageSize, total - st.next);
        }
        // The schema goes with the first real page only; later pages hold rows alone.
        const bool withSchema = st.wantSchema && !st.schemaSent;
        std::string rowset = rowsetDocument(described(st.answer->columns), withSchema,
                                            st.wantData ? st.answer : nullptr, st.next, count);
        st.schemaSent = true;
        st.next += count;
        // Already true on the page that holds the last row: 8 rows at 4 per page end with the
        // second page, without an empty third. A query without rows, or one that wants only the
        // schema, ends with its first real page.
        const bool finished = !st.wantData || st.next >= total;
        st.notReadyLeft = st.answer->notReadyBetweenPages;
        // st refers into the erased entry and must not be used from here on; id was copied at the
        // top for this reason.
        if (finished)
            queries.erase(it);
        return soapReply(resultEnvelope(ns, resultName, queryResultXml(rowset, id, finished)));
    }

    void record(LoggedRequest rec)
    {
        if (logFile.is_open()) {
            // The file outlives the test run: the logon password is masked there
            // (tests that need it read the in-memory log).
            LoggedRequest masked = rec;
            masked.body = maskPassword(masked.body);
            logFile << masked.toJson() << '\n';
            // Flushed for each request, so another process can follow the file while the server
            // runs.
            logFile.flush();
        }
        log.push_back(std::move(rec));
        logCv.notify_all();
    }

    // --- I/O ---------------------------------------------------------------------

    void trackSocket(int fd, bool add)
    {
        std::lock_guard<std::mutex> g(connMutex);
        if (add)
            liveSockets.insert(fd);
        else
            liveSockets.erase(fd);
    }

    // Waits up to ms for stop(); true when the server is stopping.
    bool waitForStop(int ms)
    {
        std::unique_lock<std::mutex> g(connMutex);
        // connCv is also signalled whenever a connection ends; the condition lets those wake-ups
        // pass without cutting the wait short.
        return connCv.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopping; });
    }

    // Waits up to ms for the client's next request to start arriving; false
    // when the connection stayed idle that long (or the server is stopping).
    static bool nextRequestWithin(int fd, int ms)
    {
        // A connection the client has closed counts as ready as well. The read that follows then
        // fails and ends the loop, so both cases lead to a close.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    // The loop of one connection, the same for plain and TLS streams; fd is the socket below,
    // needed for poll. Returning means that connection() closes it. mutex is held while the reply
    // is made and logged, not while anything is waited for or written.
    template <class Stream> void serve(Stream& stream, int fd, std::uint64_t connectionNumber)
    {
        beast::flat_buffer buffer;
        int idleCloseMs = -1; // set once an answer left the connection open in IdleClose mode
        for (;;) {
            // Bytes of a next request may already lie in buffer, read together with the previous
            // one. poll would not report those, so it is asked only when the buffer is empty.
            if (idleCloseMs >= 0 && buffer.size() == 0 && !nextRequestWithin(fd, idleCloseMs))
                return; // idle: closed without a word, as servers with a keep-alive time-out do
            http::request_parser<http::string_body> parser;
            // Raises Beast's default limits, which would end the read with an error on large
            // requests.
            parser.body_limit(512u * 1024u * 1024u);
            parser.header_limit(256u * 1024u); // single-sign-on cookies can be long
            beast::error_code ec;
            http::read(stream, buffer, parser, ec);
            if (ec)
                return;
            const auto& req = parser.get();
            Reply reply;
            ConnectionMode mode = ConnectionMode::EchoClose;
            int idleMs = 0;
            {
                std::lock_guard<std::mutex> g(mutex);
                mode = scenario->connection;
                idleMs = scenario->idleCloseMs;
                LoggedRequest rec;
                rec.sequence = ++sequence;
                rec.connection = connectionNumber;
                try {
                    reply = handle(req, rec);
                } catch (const std::exception& e) {
                    reply = faultReply(makeFault("FAKEBI_INTERNAL", std::string("fake BI server error: ") + e.what()));
                    rec.problem = e.what();
                }
                // 0 means no answer went out when the entry was made. A delayed request is logged
                // on arrival, so its entry keeps status 0 and the outcome "delay" even after the
                // answer was sent.
                rec.status = reply.action == Reply::Send || reply.action == Reply::Truncate ? reply.status : 0;
                rec.outcome = reply.outcome;
                record(std::move(rec));
            }
            switch (reply.action) {
            case Reply::Drop:
                return;
            case Reply::Hang:
                waitForStop(reply.hangMs);
                return;
            case Reply::Delay: {
                // True means that stop() was called: the operation then never runs and the client
                // gets no answer.
                if (waitForStop(reply.hangMs))
                    return;
                std::lock_guard<std::mutex> g(mutex);
                try {
                    // The new reply has the action Send, so after the break it takes the ordinary
                    // way below. The lock is taken anew because the wait ran without it.
                    reply = reply.later();
                } catch (const std::exception& e) {
                    reply = faultReply(makeFault("FAKEBI_INTERNAL", std::string("fake BI server error: ") + e.what()));
                }
                break;
            }
            case Reply::Truncate: {
                // Written by hand, since Beast would compute the length from what is really sent.
                // A body of 100 bytes is announced as 100 and only the first 50 follow.
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType +
                                   "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                   "\r\nConnection: close\r\n\r\n";
                head += reply.body.substr(0, reply.body.size() / 2);
                asio::write(stream, asio::buffer(head), ec);
                if (reply.hangMs > 0)
                    waitForStop(reply.hangMs); // stalled: the rest never comes
                return;
            }
            case Reply::Send:
                break;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::server, "FakeBI");
            res.set(http::field::content_type, reply.contentType);
            // insert adds a field where set would replace one of the same name; several Set-Cookie
            // headers have to survive side by side.
            for (const auto& h : reply.headers)
                res.insert(h.first, h.second);
            // Also true for an HTTP/1.0 request that does not ask to be kept alive.
            const bool closeAsked = !req.keep_alive();
            // What the answer says about the connection, and whether the
            // server then closes it.
            bool keepOpen = !closeAsked;
            switch (mode) {
            case ConnectionMode::EchoClose:
            case ConnectionMode::IdleClose:
                res.keep_alive(!closeAsked);
                break;
            case ConnectionMode::SilentClose:
                res.keep_alive(true); // no "Connection: close" in the answer
                break;
            case ConnectionMode::IgnoreClose:
                res.keep_alive(true);
                keepOpen = true;
                break;
            }
            // The body has to be in place before prepare_payload, which derives the Content-Length
            // from it.
            res.body() = std::move(reply.body);
            res.prepare_payload();
            http::write(stream, res, ec);
            if (ec || !keepOpen)
                return;
            // The limit applies only after an answer, so the first request may take as long as it
            // likes. A negative setting is raised to 0, because a negative time-out makes poll
            // wait without limit; 0 closes unless more data is already there.
            if (mode == ConnectionMode::IdleClose)
                idleCloseMs = std::max(idleMs, 0);
        }
    }

    // Runs on the connection's own thread from the first byte to the close. Exceptions stop here,
    // since one leaving a thread would end the whole process.
    void connection(tcp::socket& socket)
    {
        const int fd = socket.native_handle();
        std::uint64_t number = 0;
        {
            std::lock_guard<std::mutex> g(mutex);
            number = ++connectionCounter;
        }
        trackSocket(fd, true);
        try {
            if (tlsContext) {
                // The TLS stream only refers to the socket, so the socket outlives it and is
                // closed in one place below for both kinds.
                asio::ssl::stream<tcp::socket&> tls(socket, *tlsContext);
                beast::error_code ec;
                tls.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) {
                    serve(tls, fd, number);
                    tls.shutdown(ec);
                }
            } else {
                serve(socket, fd, number);
            }
        } catch (const std::exception&) {
            // a broken connection only ends that connection
        }
        // Taken off the list before the close: the system may give a closed descriptor's number to
        // a new connection, and stop() would then shut down the wrong one.
        trackSocket(fd, false);
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    void acceptNext()
    {
        // Accepts one connection, hands it to a thread and asks for the next from inside the
        // handler. An error, or stop() having begun, ends the chain because no further accept is
        // asked for.
        acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec)
                return; // closed by stop()
            {
                std::lock_guard<std::mutex> g(connMutex);
                if (stopping)
                    return;
                // Counted before the thread exists; counted inside it, stop() could see 0 while a
                // thread is just starting.
                ++activeConnections;
            }
            auto owned = std::make_unique<tcp::socket>(std::move(socket));
            std::thread([this, s = std::move(owned)]() mutable {
                connection(*s);
                s.reset(); // before stop() may destroy the io_context the socket belongs to
                std::lock_guard<std::mutex> g(connMutex);
                --activeConnections;
                // Signalled with the lock still held: as soon as stop() can see the count at 0 it
                // may go on, and this object may be destroyed.
                connCv.notify_all();
            }).detach();
            acceptNext();
        });
    }
};

// Opens nothing yet; the scenario becomes a shared read-only copy and each fault rule gets its
// counter at 0.
FakeBiServer::FakeBiServer(Scenario scenario, ServerOptions options) : impl_(new Impl)
{
    impl_->options = std::move(options);
    impl_->scenario = std::make_shared<const Scenario>(std::move(scenario));
    impl_->ruleCalls.assign(impl_->scenario->faults.size(), 0);
}

// The connection threads use the Impl, so they have to be finished before it goes away.
FakeBiServer::~FakeBiServer()
{
    stop();
}

// Opens the log, listens, starts the accept thread and writes the port file last, so whoever finds
// that file can already connect. Files that cannot be opened or an address that cannot be bound
// throw std::runtime_error. Returns at once when already running.
void FakeBiServer::start()
{
    Impl& d = *impl_;
    if (d.running)
        return;
    if (d.options.tls) {
        d.tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        try {
            d.tlsContext->use_certificate_chain_file(d.options.certFile);
            d.tlsContext->use_private_key_file(d.options.keyFile, asio::ssl::context::pem);
        } catch (const std::exception& e) {
            throw std::runtime_error("fake BI server: cannot load the TLS certificate or key: " +
                                     std::string(e.what()));
        }
    }
    if (!d.options.logFile.empty()) {
        d.logFile.open(d.options.logFile, std::ios::app | std::ios::binary);
        if (!d.logFile)
            throw std::runtime_error("fake BI server: cannot open the log " + d.options.logFile);
    }
    // After a stop() the context stays stopped, and run() would return immediately without this.
    d.ioc.restart();
    d.acceptor = std::make_unique<tcp::acceptor>(d.ioc);
    tcp::endpoint ep(asio::ip::make_address(d.options.address), d.options.port);
    beast::error_code ec;
    d.acceptor->open(ep.protocol(), ec);
    // Lets the server bind a port whose old connections have not fully timed out yet. Each step
    // runs only if the one before succeeded, so ec keeps the first error for the message.
    if (!ec)
        d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        d.acceptor->bind(ep, ec);
    if (!ec)
        d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("fake BI server: cannot listen on " + d.options.address + ": " + ec.message());
    // Read back from the socket, because with port 0 in the options the system picks a free one.
    d.port = d.acceptor->local_endpoint().port();
    {
        std::lock_guard<std::mutex> g(d.connMutex);
        d.stopping = false;
    }
    // The first accept is queued before the thread starts, since run() returns as soon as it has
    // nothing to wait for.
    d.acceptNext();
    d.acceptThread = std::thread([&d] { d.ioc.run(); });
    d.running = true;
    if (!d.options.portFile.empty()) {
        // Written whole under a temporary name, so a reader never sees half a number.
        const std::string tmp = d.options.portFile + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << d.port << '\n';
        }
        if (std::rename(tmp.c_str(), d.options.portFile.c_str()) != 0)
            throw std::runtime_error("fake BI server: cannot write the port file " + d.options.portFile);
    }
}

// Works in a fixed order: end the accept thread so no connection is added, raise the flag and wake
// the waiting threads, shut down the sockets, wait until the threads are gone, then close the
// acceptor. It blocks until the last connection has ended.
void FakeBiServer::stop()
{
    Impl& d = *impl_;
    if (!d.running)
        return;
    d.ioc.stop();
    if (d.acceptThread.joinable())
        d.acceptThread.join();
    std::unique_lock<std::mutex> g(d.connMutex);
    d.stopping = true;
    d.connCv.notify_all();
    // Makes blocked reads and writes return. Only shutdown is used, not close, because the
    // descriptors still belong to their connection threads.
    for (int fd : d.liveSockets)
        ::shutdown(fd, SHUT_RDWR);
    // The wait releases connMutex, which the ending threads need to take themselves off the list
    // and lower the count.
    d.connCv.wait(g, [&d] { return d.activeConnections == 0; });
    g.unlock();
    beast::error_code ec;
    d.acceptor->close(ec);
    d.acceptor.reset();
    d.running = false;
}

std::uint16_t FakeBiServer::port() const
{
    // 0 until start() has bound the socket.
    return impl_->port;
}

std::string FakeBiServer::url(const std::string& base) const
{
    const std::string& a = impl_->options.address;
    const std::string host = a.find(':') == std::string::npos ? a : "[" + a + "]"; // an IPv6 address in brackets
    return std::string(impl_->options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->port) + base;
}

// Takes effect from the next request, with the rule counters back at 0. Sessions, log and call
// counts stay, and queries already open go on with the answer they started with.
void FakeBiServer::setScenario(Scenario scenario)
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->scenario = std::make_shared<const Scenario>(std::move(scenario));
    impl_->ruleCalls.assign(impl_->scenario->faults.size(), 0);
}

std::vector<LoggedRequest> FakeBiServer::requests() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->log;
}

// Includes refused requests as long as their operation could be decoded; those refused earlier
// have an empty operation.
std::vector<LoggedRequest> FakeBiServer::requests(const std::string& operation) const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log)
        if (r.operation == operation)
            out.push_back(r);
    return out;
}

// Counts the entries now in the log, so clearRequests() starts the count afresh. Requests are
// logged before their answer is sent, so a hanging or delayed one already counts. False means the
// time ran out.
bool FakeBiServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(impl_->mutex);
    return impl_->logCv.wait_for(g, timeout, [&] { return impl_->log.size() >= count; });
}

// Empties only the log; callCount() and the sequence numbers run on.
void FakeBiServer::clearRequests()
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->log.clear();
}

// An operation never called gives 0 and is not added to the map.
int FakeBiServer::callCount(const std::string& operation) const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->counts.find(operation);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, int> FakeBiServer::callCounts() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->counts;
}

// Clients are not told: their next call with an old session id gets the invalid-session fault.
// Open queries go too, while sessionUsers stays for sessionUser().
void FakeBiServer::expireSessions()
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->sessions.clear();
    impl_->queries.clear();
}

std::size_t FakeBiServer::openSessions() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->sessions.size();
}

std::vector<std::string> FakeBiServer::openSessionIds() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    std::vector<std::string> ids;
    for (const auto& s : impl_->sessions)
        ids.push_back(s.first);
    return ids;
}

// Also answers for sessions that have ended; an id never given out yields the empty string.
std::string FakeBiServer::sessionUser(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->sessionUsers.find(sessionId);
    return it == impl_->sessionUsers.end() ? std::string() : it->second;
}

std::size_t FakeBiServer::openQueries() const
{
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->queries.size();
}

// Runs the openssl program and waits for it, so that program must be on the path and dir must
// exist. The key is written without a passphrase, and the certificate is valid for 2 days for
// localhost and 127.0.0.1.
CertificateFiles generateSelfSignedCertificate(const std::string& dir)
{
    CertificateFiles files{dir + "/cert.pem", dir + "/key.pem"};
    const std::string keyOut = files.keyFile, certOut = files.certFile;
    // Handed to the program as separate arguments without a shell, so a directory name with spaces
    // needs no quoting.
    std::vector<std::string> args = {
        "openssl", "req",  "-x509", "-newkey",       "rsa:2048", "-nodes",
        "-days",   "2",    "-subj", "/CN=localhost", "-addext",  "subjectAltName=DNS:localhost,IP:127.0.0.1",
        "-keyout", keyOut, "-out",  certOut};
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("generateSelfSignedCertificate: fork failed");
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        // openssl's progress output is noise in test logs
        std::FILE* devnull = std::fopen("/dev/null", "w");
        if (devnull) {
            ::dup2(::fileno(devnull), 1);
            ::dup2(::fileno(devnull), 2);
        }
        ::execvp("openssl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status is meaningful only after a normal exit, hence the order. 127, the child's
    // own code for a program that could not be started, ends here as well.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("generateSelfSignedCertificate: openssl failed in " + dir);
    return files;
}

} // namespace fakebi
