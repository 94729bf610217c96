/*
 * Plays a BI server inside the test process and runs the tests against it. A client from
 * makeClient gets a ScriptedTransport from its factory; the transport passes each request to the
 * shared MiniServer and turns the Reply into an HTTP answer, a body read in pieces, or a failure.
 * MiniServer keeps sessions, query cursors and the request log between requests, so a logon has to
 * come before the other operations it scripts. main sets up a temporary data folder before it
 * first uses the app constants, and searches the logs for password text after the tests.
 */
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/SessionServiceStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kstest
{

namespace
{

std::string& folderStore()
{
    static std::string folder;
    return folder;
}

// A failure of the scripted server: false, with the failure filled (an
// answer lost on the way says so and where).
bool scriptedFailure(int code, bool lostOnTheWay, HttpFailure& failure)
{
    failure.code = code;
    failure.text = "scripted failure";
    if (lostOnTheWay)
        failure.where = "the connection to srv1:9502 was lost before the answer was complete";
    return false;
}

class ScriptedTransport : public HttpTransport
{
  public:
    explicit ScriptedTransport(std::shared_ptr<MiniServer> s) : server_(std::move(s)) {}
    bool post(const HttpPost& request, HttpAnswer& answer, HttpFailure& failure) override
    {
        const Reply r = server_->handle(request);
        if (r.failure)
            return scriptedFailure(r.failure, false, failure);
        answer.status = r.status;
        answer.reason = r.reason;
        // Status and body are filled in before a failure is reported, so the caller gets both.
        // With cutAfter 10, a 30-byte body keeps its first 10 bytes.
        answer.body = r.cutAfter >= 0 ? r.body.substr(0, static_cast<size_t>(r.cutAfter)) : r.body;
        return r.cutFailure ? scriptedFailure(r.cutFailure, true, failure) : true;
    }

    // The body in pieces of at most the server's piece size, breaking off
    // where the reply says.
    bool postStreaming(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>& body,
                       HttpFailure& failure) override
    {
        body.reset();
        const Reply r = server_->handle(request);
        if (r.failure)
            return scriptedFailure(r.failure, false, failure);
        answer.status = r.status;
        answer.reason = r.reason;
        if (r.status != 200) {
            answer.body = r.body;
            return true;
        }
        body = std::make_unique<Pieces>(r, server_->pieceSize, server_->pieceSizes);
        return true;
    }

  private:
    class Pieces : public HttpBodyReader
    {
      public:
        // Copies the text and sizes, so later changes to the server do not alter a read under way.
        // A piece of 0 becomes the body's size plus one, which limits no read.
        Pieces(const Reply& r, size_t piece, std::vector<size_t> sizes)
            : body_(r.cutAfter >= 0 ? r.body.substr(0, static_cast<size_t>(r.cutAfter)) : r.body),
              failure_(r.cutFailure), piece_(piece == 0 ? body_.size() + 1 : piece), sizes_(std::move(sizes))
        {
        }
        long read(char* into, size_t max, HttpFailure& failure) override
        {
            size_t piece = piece_;
            // The sizes are used in turn and start over: 3, 0, 5 gives pieces of at most 3, 1, 5,
            // 3 bytes. The minimum of 1 matters because a piece of 0 would look like the end of
            // the body.
            if (!sizes_.empty())
                piece = std::max<size_t>(1, sizes_[reads_++ % sizes_.size()]);
            const size_t n = std::min({max, piece, body_.size() - at_});
            // The failure shows only once the bytes before the cut have gone out. scriptedFailure
            // returns false, which makes the result -1; without a failure code the read returns 0.
            if (n == 0 && failure_)
                return scriptedFailure(failure_, true, failure) ? 0 : -1;
            std::memcpy(into, body_.data() + at_, n);
            at_ += n;
            return static_cast<long>(n);
        }

      private:
        // Must stay declared before piece_, whose initial value uses body_.size(): members are
        // initialised in declaration order.
        std::string body_;
        int failure_;
        size_t piece_;
        std::vector<size_t> sizes_;
        size_t reads_ = 0;
        size_t at_ = 0;
    };

    std::shared_ptr<MiniServer> server_;
};

std::string header(const HttpPost& post, const std::string& name)
{
    for (const auto& h : post.headers)
        if (h.first == name)
            return h.second;
    return std::string();
}

} // namespace

std::string dataFolder()
{
    return folderStore();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fixturePath(const std::string& name)
{
    return std::string(KSOBIEE_TEST_DATA) + "/" + name;
}

// Works on one source character at a time, so the ampersand of an entity just written is not
// escaped again. Apostrophes pass unchanged.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Searches for colon, name and closing bracket as one string, so the opening tag must have a
// prefix and no attributes. The text runs to the next tag and stays escaped; an absent element
// gives an empty string.
std::string elementText(const std::string& body, const std::string& local)
{
    const std::string open = ":" + local + ">";
    const size_t at = body.find(open);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + open.size();
    const size_t end = body.find('<', start);
    return body.substr(start, end - start);
}

std::string soapAnswer(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:sawsoap=\"urn://oracle.bi.webservices/v6\"><soap:Body>" +
           inner + "</soap:Body></soap:Envelope>";
}

std::string soapFault(const std::string& code, const std::string& faultString, const std::string& nested)
{
    return soapAnswer(
        "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>" + faultString +
        "</faultstring><detail><sawsoape:Error xmlns:sawsoape=\"urn://oracle.bi.webservices/soap/v6/Error\">"
        "<sawsoape:Code>" +
        code + "</sawsoape:Code><sawsoape:Message>" + faultString + "</sawsoape:Message>" + nested +
        "</sawsoape:Error></detail></soap:Fault>");
}

// Column 0 holds the row number, the others a text naming row and column: 2 columns, firstRow 5
// and 1 row give the cells 5 and r5c1.
std::string rowsetText(int columns, int firstRow, int rows, bool withSchema)
{
    std::string out = "<rowset xmlns=\"urn:schemas-microsoft-com:xml-analysis:rowset\">";
    if (withSchema) {
        out += "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:saw-sql=\"urn:saw-sql\">"
               "<xsd:complexType name=\"Row\"><xsd:sequence>";
        for (int c = 0; c < columns; ++c)
            out += "<xsd:element name=\"Column" + std::to_string(c) + "\" saw-sql:type=\"" +
                   (c == 0 ? "integer" : "varchar") + "\" saw-sql:displayFormula=\"&quot;T&quot;.&quot;C" +
                   std::to_string(c) + "&quot;\"/>";
        out += "</xsd:sequence></xsd:complexType></xsd:schema>";
    }
    for (int r = firstRow; r < firstRow + rows; ++r) {
        out += "<Row>";
        for (int c = 0; c < columns; ++c)
            out += "<Column" + std::to_string(c) + ">" +
                   (c == 0 ? std::to_string(r) : "r" + std::to_string(r) + "c" + std::to_string(c)) + "</Column" +
                   std::to_string(c) + ">";
        out += "</Row>";
    }
    return out + "</rowset>";
}

std::string Exchange::action() const
{
    return header(post, "SOAPAction");
}

int MiniServer::count(const std::string& action) const
{
    int n = 0;
    for (const Exchange& e : log)
        n += e.action() == action ? 1 : 0;
    return n;
}

std::string MiniServer::lastSession() const
{
    return "sid-" + std::to_string(sessionCounter) + "-7f3a9c2e5b";
}

Reply MiniServer::handle(const HttpPost& post)
{
    // Logged before any decision, so count also sees requests answered by an injected reply or a
    // fault. The query ids below are built from the log's size and need this entry in it.
    log.push_back(Exchange{post});
    const std::string action = header(post, "SOAPAction");
    auto q = inject.find(action);
    if (q != inject.end() && !q->second.empty()) {
        // An injected reply skips the credential and session checks and changes no session or
        // cursor, so an injected logon answer registers no session. With the queue empty, the
        // scripted answer returns.
        Reply r = q->second.front();
        q->second.pop_front();
        return r;
    }
    const std::string& body = post.body;
    const std::string sid = elementText(body, "sessionID");
    auto expired = [&] { return Reply::ok(soapFault("IAI2Z2JJ", "Invalid session ID or session expired"), 500); };
    if (action == "#logon") {
        // elementText gives the text still escaped, so the expected values are escaped for the
        // comparison; a raw ampersand or angle bracket would not match.
        if (elementText(body, "name") != xmlEscape(user) || elementText(body, "password") != xmlEscape(password))
            return Reply::ok(
                soapFault("S3JT2YUU", "Authentication error. An invalid User Name or Password was entered."), 500);
        // Goes up first because lastSession builds the new id from it. Earlier sessions stay
        // valid.
        ++sessionCounter;
        validSessions.insert(lastSession());
        return Reply::ok(soapAnswer("<sawsoap:logonResult><sawsoap:sessionID xsi:type=\"xsd:string\">" + lastSession() +
                                    "</sawsoap:sessionID></sawsoap:logonResult>"));
    }
    if (!validSessions.count(sid))
        return expired();
    if (action == "#logoff") {
        validSessions.erase(sid);
        return Reply::ok(soapAnswer("<sawsoap:logoffResult/>"));
    }
    if (action == "#getSessionEnvironment")
        return Reply::ok(soapAnswer("<sawsoap:getSessionEnvironmentResult><sawsoap:return><sawsoap:homeDirectory>"
                                    "<sawsoap:itemProperties><sawsoap:name>version</sawsoap:name><sawsoap:value>" +
                                    version +
                                    "</sawsoap:value></sawsoap:itemProperties></sawsoap:homeDirectory>"
                                    "</sawsoap:return></sawsoap:getSessionEnvironmentResult>"));
    // Canned answers need a valid session and replace the generated query pages. They cannot
    // replace logon, logoff or the session environment, which have returned by now.
    if (canned.count(action))
        return Reply::ok(canned[action]);
    // Gives up to size rows from the given row and moves the cursor behind them. With 250 rows and
    // pages of 100, from 200 leaves 50: the cursor becomes 250, finished is true and the query id
    // is empty. Past the end the page has no rows and is finished.
    auto page = [&](const std::string& id, int from, int size, bool schema, const char* result) {
        const int n = std::max(0, std::min(size, totalRows - from));
        cursor[id] = from + n;
        const bool finished = from + n >= totalRows;
        std::string inner = std::string("<sawsoap:") + result + "><sawsoap:return><sawsoap:rowset>" +
                            xmlEscape(rowsetText(columns, from, n, schema)) + "</sawsoap:rowset><sawsoap:queryID>" +
                            (finished ? "" : id) + "</sawsoap:queryID><sawsoap:finished>" +
                            (finished ? "true" : "false") + "</sawsoap:finished></sawsoap:return></sawsoap:" + result +
                            ">";
        return Reply::ok(soapAnswer(inner));
    };
    if (action == "#executeSQLQuery") {
        const std::string maxRows = elementText(body, "maxRowsPerPage");
        const bool async = elementText(body, "async") == "true";
        // Only an async query is paged. A missing or zero maxRowsPerPage yields 0, which the next
        // line turns into all rows.
        const int size = async ? std::atoi(maxRows.c_str()) : totalRows;
        return page("q-" + std::to_string(log.size()), 0, size == 0 ? totalRows : size, true, "executeSQLQueryResult");
    }
    if (action == "#fetchNext") {
        const std::string id = elementText(body, "queryID");
        if (!cursor.count(id))
            return Reply::ok(soapFault("OY6IVZ6M", "unknown query"), 500);
        // Later pages leave out the schema and hold up to 100 rows, whatever size the first page
        // had.
        return page(id, cursor[id], 100, false, "fetchNextResult");
    }
    return Reply::ok(soapFault("OY6IVZ6M", "unknown operation"), 500);
}

std::unique_ptr<CQuorvaneEx2> makeClient(const std::shared_ptr<MiniServer>& server, bool v5, int* pauses)
{
    auto client =
        std::make_unique<CQuorvaneEx2>(&getAppConstants(), 5, false, false, L"", nullptr, false, v5, L"(1=2)", L"");
    // The factory's copy of the shared pointer keeps the server alive for as long as the factory
    // exists.
    client->api().setTransportFactory([server](const HttpClientSettings& s) -> std::unique_ptr<HttpTransport> {
        server->clients.push_back(s);
        return std::make_unique<ScriptedTransport>(server);
    });
    // Counts resends instead of waiting. pauses is kept as a plain pointer, so the counter must
    // outlive its use by the client.
    client->api().setResendPause([pauses] {
        if (pauses)
            ++*pauses;
    });
    return client;
}

} // namespace kstest

int main(int argc, char** argv)
{
    // mkdtemp writes the real name over the X characters, so this has to be a writable array, and
    // dir points into it until the end of main.
    char pattern[] = "/tmp/ksobiee-tests-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        return 2;
    setenv("ALLUSERSPROFILE", dir, 1);
    // Has to match the folder the app derives from the variable set above, since the log search
    // below uses this path.
    kstest::folderStore() = std::string(dir) + "/Kestrova/Quorvane";
    // No session service runs here: shared tables stay unopened.
    setServiceStarter([] { return false; });
    AppConstants& app = getAppConstants();
    // The log goes to the data folder before anything is logged.
    app.traceLog().initialize(app.dataFolder(), L"ksobiee_tests", 0xFFFF);
    app.createDataFolder();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Whatever the tests did, the trace log and the HTTP dump never hold one
    // of the passwords the tests log on with, in clear or XML-escaped.
    std::error_code walk;
    for (const auto& entry : std::filesystem::directory_iterator(kstest::folderStore() + "/logs", walk)) {
        const std::string text = kstest::readFile(entry.path().string());
        // A fragment is enough to match: the first entry is the start of the mini server's default
        // password, the second the same after xmlEscape.
        for (const char* secret : {"s3cr&t", "s3cr&amp;t", "Pa55&", "Pa55&amp;"}) {
            if (text.find(secret) != std::string::npos) {
                std::fprintf(stderr, "%s holds the password text %s\n", entry.path().c_str(), secret);
                rc = 1;
            }
        }
    }
    std::error_code ec;
    if (std::getenv("QUORVANE_TEST_KEEP_FOLDER"))
        std::fprintf(stderr, "the tests' data folder is kept: %s\n", dir);
    else
        std::filesystem::remove_all(dir, ec);
    return rc;
}
