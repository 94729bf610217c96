// The fake BI server answers what the driver reads, in the real server's shape, and
// refuses what the driver must not send. Requests go over real sockets on 127.0.0.1.

#include "tests/fakes/FakeBiServer.h"
#include "tests/fakes/FakeBiProcess.h"
#include "tests/fakes/FakeBiSoap.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <rapidjson/document.h>
#include <rapidxml/rapidxml.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace fakebi;

// The fixture and the fault test both load this scenario, and their expectations rest on its
// numbers. The "Big" query generates 250 rows, which a page size of 100 splits into 100, 100 and
// 50, and the "Slow" query has one not-ready page and then 3 rows. The password holds & and <, so
// a logon succeeds only when the escapes in the request are decoded before the comparison.
const char* const kScenarioJson = R"({
  "users": [{"name": "alice", "password": "s3cret&<"}],
  "privileges": {"SOAP.AccessMetadataService": false},
  "catalog": {
    "subjectAreas": [{"name": "Sales", "description": "Sales data", "tables": [
      {"name": "Orders", "description": "", "columns": [
        {"name": "Id", "type": "integer", "nullable": false},
        {"name": "Amount", "type": "double", "aggregatable": true}]}]}],
    "items": [{"path": "/shared/R", "type": "Folder"},
              {"path": "/shared/R/Report1", "type": "Object", "signature": "queryitem1"}]
  },
  "queries": [
    {"sql": "SELECT \"Orders\".\"Id\", \"Orders\".\"Note\" FROM \"Sales\"",
     "columns": [{"name": "\"Orders\".\"Id\"", "type": "integer"},
                 {"name": "\"Orders\".\"Note\"", "type": "varchar"}],
     "rows": [[1, "a & b"], [2, null]]},
    {"match": "substring", "sql": "FROM \"Big\"", "generateRows": 250,
     "columns": [{"name": "\"Big\".\"N\"", "type": "integer"}, {"name": "\"Big\".\"D\"", "type": "date"}]},
    {"match": "regex", "sql": "^SELECT .* FROM \"Slow\"", "notReadyPages": 1, "generateRows": 3,
     "columns": [{"name": "\"Slow\".\"N\"", "type": "integer"}]}
  ],
  "reports": [{"path": "/shared/R/Report1", "sql": "SELECT 1 FROM \"Sales\"",
               "columns": [{"name": "\"Orders\".\"Id\"", "type": "integer"}]}]
})";

// Holds either an HTTP answer (status and body) or a transport failure (status 0 and error). A
// SOAP fault sent with status 500 is still an answer and leaves error empty, so tests tell a fault
// from a broken connection by the status alone.
struct Answer {
    int status = 0; // 0: no HTTP answer
    std::string body;
    std::string error;
};

// The defaults are values the server accepts. soap() fills in target, action and body, and the
// rejection test then spoils one field at a time.
struct Request {
    std::string target = "/analytics/saw.dll?SoapImpl=nQSessionService";
    std::string action;
    std::string body; // the whole envelope
    std::string contentType = "text/xml; charset=utf-8";
    std::string userAgent = "Quorvane v5.12.0.0523";
};

// A template, so the same exchange runs over the plain stream and the TLS stream. It neither
// connects nor closes, which lets a caller send several requests over one stream by calling it
// again.
template <class Stream> Answer exchange(Stream& stream, const Request& r)
{
    Answer a;
    http::request<http::string_body> req{http::verb::post, r.target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, r.contentType);
    req.set(http::field::user_agent, r.userAgent);
    req.set("SOAPAction", r.action);
    req.body() = r.body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body; a body
    // changed after this point would go out with the wrong length.
    req.prepare_payload();
    beast::error_code ec;
    // The overload taking an error code reports a lost connection as a value. A throwing one would
    // end the fault tests, which expect such failures and read them from the returned error.
    http::write(stream, req, ec);
    if (ec) {
        a.error = ec.message();
        return a;
    }
    // The buffer lives for one call, so bytes read beyond this answer would be lost to the next
    // call on the stream. That does not arise while each answer is read completely before the next
    // request is written.
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    // The read succeeds only once the whole message has arrived. An answer that breaks off in its
    // body therefore ends here with status 0, even if its status line was received, and the
    // truncate test depends on that.
    if (ec) {
        a.error = ec.message();
        return a;
    }
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    return a;
}

// One POST on a fresh connection, at most 5 seconds.
Answer post(std::uint16_t port, const Request& r, asio::ssl::context* tls = nullptr)
{
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(5));
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
        return Answer{0, "", ec.message()};
    // Without a TLS context the request goes out in clear over the connected stream. The context
    // belongs to the caller, who also decides through it what the client trusts.
    if (!tls)
        return exchange(stream, r);
    // The TLS stream only refers to the TCP stream, so the TCP stream must outlive it. Declaring
    // it first ensures that, as locals are destroyed in reverse order.
    beast::ssl_stream<beast::tcp_stream&> s(stream, *tls);
    // The server name extension carries host names and not IP addresses, so "localhost" is sent
    // although the connection goes to 127.0.0.1. The call only sends a name; what gets verified
    // depends on the caller's context.
    SSL_set_tlsext_host_name(s.native_handle(), "localhost");
    // A certificate the client does not trust fails here, before any HTTP is sent, and comes back
    // as status 0 with the error text.
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec)
        return Answer{0, "", ec.message()};
    return exchange(s, r);
}

// Callers write bodies with the v6 prefix. For v5 only the starts of tags are rewritten, so
// "<v6:logon>" becomes "<v5:logon>" and "</v6:logon>" becomes "</v5:logon>", while the same
// letters inside text or attributes stay as they are.
std::string envelope(const std::string& body, bool v5 = false)
{
    std::string b = body;
    if (v5) {
        // Naming the pair type on the first entry fixes the element type of the list; with bare
        // braces on both entries the compiler could not deduce it.
        for (auto [from, to] : {std::pair<std::string, std::string>{"<v6:", "<v5:"}, {"</v6:", "</v5:"}}) {
            // The search goes on behind the text just inserted, so no replaced prefix is looked at
            // twice and the loop ends when find() meets no further match.
            for (std::size_t p = 0; (p = b.find(from, p)) != std::string::npos; p += to.size())
                b.replace(p, from.size(), to);
        }
    }
    // Head and tail are the shared constants because the server compares the head as text: the
    // rejection test adds a single newline to it and expects a 400.
    return std::string(v5 ? kEnvelopeHeadV5 : kEnvelopeHeadV6) + b + kEnvelopeTail;
}

// Sets the service in the target and the operation in the SOAPAction header, here "#" and the
// operation's name. The operation is not read from the body, so the caller must pass the name of
// the body's own element; a mismatch is rejected with 400.
Request soap(const std::string& service, const std::string& op, const std::string& body, bool v5 = false)
{
    Request r;
    r.target = "/analytics/saw.dll?SoapImpl=" + service;
    r.action = "#" + op;
    r.body = envelope(body, v5);
    return r;
}

// A parsed answer; path() walks first children by name, as the driver reads them.
struct Xml {
    // rapidxml parses in place and its nodes point into this buffer, so nodes, names and values
    // are valid only while this object lives. Anything needed longer has to be copied into a
    // string.
    std::vector<char> text;
    rapidxml::xml_document<> doc;
    // Malformed XML throws rapidxml::parse_error, which fails the running test. An empty string
    // parses to a document without children, so path() then gives null and text_of() gives
    // "<missing>".
    explicit Xml(const std::string& s) : text(s.begin(), s.end())
    {
        // rapidxml finds the end of its input by a zero byte, which a vector copied from the
        // string's characters does not have.
        text.push_back('\0');
        // With flags 0 the parser decodes entities and writes zero bytes after names and values.
        // That is why the tests can compare name() and value() as C strings.
        doc.parse<0>(text.data());
    }
    // Names are matched with their prefix, exactly as written, because rapidxml does not resolve
    // namespaces. The walk does not backtrack: when the first child of a name lacks the next step,
    // the result is null even if a later sibling has it.
    rapidxml::xml_node<>* path(std::initializer_list<const char*> names)
    {
        rapidxml::xml_node<>* n = &doc;
        for (const char* name : names) {
            n = n->first_node(name);
            if (!n)
                return nullptr;
        }
        return n;
    }
    // The marker keeps an absent element apart from an empty one, which gives "". The text is
    // copied, so the result may outlive this object.
    std::string text_of(std::initializer_list<const char*> names)
    {
        auto* n = path(names);
        return n ? std::string(n->value(), n->value_size()) : std::string("<missing>");
    }
};

// Gives the code of the outermost error only; codes nested deeper must be read by hand. An answer
// that is no fault gives "<missing>", and the session expiry check uses that as the sign of
// success.
std::string faultCode(const std::string& answer)
{
    Xml x(answer);
    return x.text_of({"soap:Envelope", "soap:Body", "soap:Fault", "detail", "sawsoape:Error", "sawsoape:Code"});
}

class FakeBiServerTest : public ::testing::Test
{
  protected:
    // Each test gets its own server, so call counts, the request log and sessions begin empty. The
    // default options ask for an ephemeral port, which keeps test runs side by side from
    // colliding.
    void SetUp() override
    {
        server_ = std::make_unique<FakeBiServer>(Scenario::fromJson(kScenarioJson));
        server_->start();
    }
    // Logs on over a new connection and returns the new session's id. The ASSERT macros return
    // without a value and cannot be used in a function returning a string, so a failed logon is
    // recorded and the caller carries on with whatever was read.
    std::string logon()
    {
        Answer a = post(
            port(), soap("nQSessionService", "logon",
                         "<v6:logon> <v6:name>alice</v6:name> <v6:password>s3cret&amp;&lt;</v6:password> </v6:logon>"));
        EXPECT_EQ(200, a.status) << a.body;
        Xml x(a.body);
        return x.text_of({"soap:Envelope", "soap:Body", "sawsoap:logonResult", "sawsoap:sessionID"});
    }
    std::uint16_t port() const { return server_->port(); }
    std::unique_ptr<FakeBiServer> server_;
};

// One session serves a table of calls. Each case names a path through the answer and one value at
// its end, chosen from the scenario, so a change in nesting fails the case just as a wrong value
// does.
TEST_F(FakeBiServerTest, AnswersEveryServiceInTheShapeTheDriverReads)
{
    const std::string sid = logon();
    // The requests below carry this id, so a bad logon ends the test here rather than failing case
    // after case for the same reason.
    ASSERT_EQ(26u, sid.size());
    struct Case {
        std::string service, op, body;
        std::vector<const char*> path; // below soap:Envelope / soap:Body
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nQSessionService",
         "getSessionEnvironment",
         "<v6:getSessionEnvironment><v6:sessionID>" + sid + "</v6:sessionID></v6:getSessionEnvironment>",
         {"sawsoap:getSessionEnvironmentResult", "sawsoap:return", "sawsoap:homeDirectory", "sawsoap:itemProperties",
          "sawsoap:value"},
         "11.1.1.9.0"},
        {"metadataService",
         "getSubjectAreas",
         "    <v6:getSubjectAreas>      <v6:sessionID>" + sid + "</v6:sessionID>    </v6:getSubjectAreas>",
         {"sawsoap:getSubjectAreasResult", "sawsoap:subjectArea", "sawsoap:name"},
         "Sales"},
        {"metadataService",
         "describeSubjectArea",
         "    <v6:describeSubjectArea>      <v6:subjectAreaName>Sales</v6:subjectAreaName>      "
         "<v6:detailsLevel>IncludeTablesAndColumns</v6:detailsLevel>      <v6:sessionID>" +
             sid + "</v6:sessionID>    </v6:describeSubjectArea>",
         {"sawsoap:describeSubjectAreaResult", "sawsoap:subjectArea", "sawsoap:tables", "sawsoap:columns",
          "sawsoap:dataType"},
         "integer"},
        {"metadataService",
         "describeTable",
         "    <v6:describeTable>      <v6:subjectAreaName>Sales</v6:subjectAreaName>      "
         "<v6:tableName>Orders</v6:tableName>      <v6:detailsLevel>IncludeColumns</v6:detailsLevel>      "
         "<v6:sessionID>" +
             sid + "</v6:sessionID>    </v6:describeTable>",
         {"sawsoap:describeTableResult", "sawsoap:table", "sawsoap:columns", "sawsoap:nullable"},
         "false"},
        {"reportService",
         "generateReportSQL",
         "<v6:generateReportSQL><v6:reportRef> <v6:reportPath>/shared/R/Report1</v6:reportPath> "
         "<v6:reportXml></v6:reportXml> </v6:reportRef> <v6:sessionID>" +
             sid + "</v6:sessionID> </v6:generateReportSQL>",
         {"sawsoap:generateReportSQLResult", "sawsoap:return"},
         "SELECT 1 FROM \"Sales\""},
        {"webCatalogService",
         "getSubItems",
         "<v6:getSubItems> <v6:path>/shared/R</v6:path> <v6:mask>*</v6:mask> <v6:resolveLinks>false</v6:resolveLinks> "
         "<v6:sessionID>" +
             sid + "</v6:sessionID> </v6:getSubItems>",
         {"sawsoap:getSubItemsResult", "sawsoap:itemInfo", "sawsoap:signature"},
         "queryitem1"},
        {"webCatalogService",
         "getItemInfo",
         "<v6:getItemInfo> <v6:path>/shared/R</v6:path> <v6:resolveLinks>false</v6:resolveLinks> <v6:sessionID>" + sid +
             "</v6:sessionID> </v6:getItemInfo>",
         {"sawsoap:getItemInfoResult", "sawsoap:return", "sawsoap:type"},
         "Folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        Answer a = post(port(), soap(c.service, c.op, c.body));
        // An assertion that fails inside the loop ends the whole test and not just this case; the
        // trace set above names the operation that caused it.
        ASSERT_EQ(200, a.status) << a.body;
        Xml x(a.body);
        auto* body = x.path({"soap:Envelope", "soap:Body"});
        ASSERT_NE(nullptr, body);
        // The result element comes first, so readers that go by position find it.
        EXPECT_STREQ(c.path[0], body->first_node()->name());
        // Walked by hand because path() takes an initializer list, which cannot be made from a
        // vector at run time. Once a name is missing, n stays null for the remaining steps.
        rapidxml::xml_node<>* n = body;
        for (const char* name : c.path) {
            n = n ? n->first_node(name) : nullptr;
        }
        ASSERT_NE(nullptr, n);
        // First children are followed, so the expected value belongs to the first match: "integer"
        // is the type of Orders.Id, while the second column, Amount, is a double.
        EXPECT_EQ(c.expected, std::string(n->value(), n->value_size()));
    }

    // Privileges come back one "return" per asked privilege, in the order asked.
    Answer a = post(port(), soap("securityService", "getPrivilegesStatus",
                                 "    <v6:getPrivilegesStatus><v6:privileges>SOAP.AccessSOAP</v6:privileges>"
                                 "<v6:privileges>SOAP.AccessMetadataService</v6:privileges>      <v6:sessionID>" +
                                     sid + "</v6:sessionID>    </v6:getPrivilegesStatus>"));
    Xml x(a.body);
    auto* ret = x.path({"soap:Envelope", "soap:Body", "sawsoap:getPrivilegesStatusResult", "sawsoap:return"});
    ASSERT_NE(nullptr, ret);
    // SOAP.AccessSOAP does not appear in the scenario and is answered with true; only the
    // privilege listed as false comes back false.
    EXPECT_STREQ("true", ret->value());
    ASSERT_NE(nullptr, ret->next_sibling("sawsoap:return"));
    EXPECT_STREQ("false", ret->next_sibling("sawsoap:return")->value());

    EXPECT_EQ(1, server_->callCount("logon"));
    EXPECT_EQ(1, server_->callCount("getSubItems"));
    auto logged = server_->requests("describeTable");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("metadataService", logged[0].service);
    EXPECT_EQ("#describeTable", logged[0].action);
    EXPECT_EQ(sid, logged[0].sessionId);
    EXPECT_EQ("/analytics", logged[0].base);
    // The client sent this header as "User-Agent"; asking for it in lower case also covers the
    // lookup that ignores case.
    EXPECT_EQ("Quorvane v5.12.0.0523", logged[0].header("user-agent"));
}

TEST_F(FakeBiServerTest, RejectsWhatTheDriverMustNotSend)
{
    // The password is deliberately not the scenario's. If a spoiled request slipped past the
    // checks, it would get the 500 fault of a bad logon, and the expected status and the
    // "rejected" outcome would both fail.
    const std::string logonBody = "<v6:logon> <v6:name>alice</v6:name> <v6:password>x</v6:password> </v6:logon>";
    struct Case {
        const char* what;
        // Works on a fresh copy of a sound request, so each case breaks only what its change
        // touches and the reason in the log can be tied to it.
        std::function<void(Request&)> change; // applied to a sound logon request
        int status;
        std::string problemPart;
    };
    const std::vector<Case> cases = {
        {"action without #", [](Request& r) { r.action = "logon"; }, 400, "SOAPAction"},
        {"action of another operation", [](Request& r) { r.action = "#logoff"; }, 400, "SOAPAction"},
        {"v5 body in a v6 envelope",
         [](Request& r) {
             // envelope() is called without its v5 flag, so the head stays v6 while the body's
             // elements carry the v5 prefix.
             r.body = envelope("<v5:logon> <v5:name>alice</v5:name> <v5:password>x</v5:password> </v5:logon>");
         },
         400, "v5 prefix"},
        {"changed head", [](Request& r) { r.body.insert(r.body.find("<soapenv:Body>"), "\n"); }, 400, "envelope head"},
        {"content type", [](Request& r) { r.contentType = "application/soap+xml"; }, 415, "Content-Type"},
        {"user agent", [](Request& r) { r.userAgent = "cpprestsdk/2.10"; }, 400, "User-Agent"},
        {"broken XML", [](Request& r) { r.body = envelope("<v6:logon> <v6:name>alice</v6:name>"); }, 400,
         "not well-formed"},
        {"mismatched end tag",
         [](Request& r) { r.body = envelope("<v6:logon> <v6:name>alice</v6:password> </v6:logon>"); }, 400,
         "not well-formed"},
        {"wrong service", [](Request& r) { r.target = "/analytics/saw.dll?SoapImpl=metadataService"; }, 404,
         "does not belong"},
        {"wrong base", [](Request& r) { r.target = "/bi/saw.dll?SoapImpl=nQSessionService"; }, 404, "path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptying the log lets each case expect exactly one entry. Rejected requests are logged
        // even though they do not count as calls.
        server_->clearRequests();
        Request r = soap("nQSessionService", "logon", logonBody);
        c.change(r);
        Answer a = post(port(), r);
        EXPECT_EQ(c.status, a.status);
        auto logged = server_->requests();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ("rejected", logged[0].outcome);
        EXPECT_NE(std::string::npos, logged[0].problem.find(c.problemPart)) << logged[0].problem;
    }
    EXPECT_EQ(0, server_->callCount("logon"));

    // The analytics-ws base and the v5 envelope are both served.
    Request ok =
        soap("nQSessionService", "logon",
             "<v6:logon> <v6:name>alice</v6:name> <v6:password>s3cret&amp;&lt;</v6:password> </v6:logon>", true);
    // soap() writes the "/analytics" base into the target, so the other base has to be put in
    // after it.
    ok.target = "/analytics-ws/saw.dll?SoapImpl=nQSessionService";
    Answer a = post(port(), ok);
    ASSERT_EQ(200, a.status) << a.body;
    Xml x(a.body);
    auto* result = x.path({"soap:Envelope", "soap:Body", "sawsoap:logonResult"});
    ASSERT_NE(nullptr, result);
    // The answer follows the version of the request: a v5 envelope gets its result element in the
    // v5 namespace.
    EXPECT_STREQ(kNamespaceV5, result->first_attribute("xmlns:sawsoap")->value());
}

// Reads the rowset text of an executeSQLQuery or fetchNext answer.
struct Page {
    bool hasSchema = false;
    // Counted from the schema's element descriptions, so it stays 0 on a page that has no schema,
    // whatever its rows hold.
    int columns = 0;
    // One list of element name and text for each row. Null cells are missing from it, so a
    // position in the list is not a column number; the name, such as "Column0", tells the column.
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    std::string queryId, finished, rowsetText;
};

// Parses twice: first the SOAP answer, then the text of its rowset element, which is an XML
// document of its own carried as escaped text. The name of the result element is a parameter
// because it differs between executeSQLQuery and fetchNext.
Page readPage(const std::string& answer, const char* result)
{
    Page p;
    Xml x(answer);
    auto* ret = x.path({"soap:Envelope", "soap:Body", result, "sawsoap:return"});
    // The function returns a value, so it cannot use an assertion that leaves the test. It records
    // the failure and hands back an empty page.
    EXPECT_NE(nullptr, ret) << answer;
    if (!ret)
        return p;
    p.queryId = ret->first_node("sawsoap:queryID")->value();
    p.finished = ret->first_node("sawsoap:finished")->value();
    p.rowsetText = ret->first_node("sawsoap:rowset")->value();
    // A page that is not ready has an empty rowset. Parsing it would give no root element for the
    // checks below to read, so the page returns with only its query id and finished flag.
    if (p.rowsetText.empty())
        return p;
    Xml rs(p.rowsetText);
    auto* rowset = rs.doc.first_node();
    EXPECT_STREQ("rowset", rowset->name());
    // Pages after the first data page have no schema, so its absence is no failure here; callers
    // check hasSchema themselves.
    if (auto* seq = rs.path({"rowset", "xsd:schema", "xsd:complexType", "xsd:sequence"})) {
        p.hasSchema = true;
        for (auto* e = seq->first_node("xsd:element"); e; e = e->next_sibling("xsd:element"))
            ++p.columns;
    }
    // Asking for "Row" by name passes over the schema, which is a child of the same rowset
    // element.
    for (auto* row = rowset->first_node("Row"); row; row = row->next_sibling("Row")) {
        p.rows.emplace_back();
        for (auto* c = row->first_node(); c; c = c->next_sibling())
            p.rows.back().emplace_back(c->name(), c->value());
    }
    return p;
}

// The SQL goes into the XML as it stands. Double quotes are harmless in element text, but a
// statement with & or < would have to be escaped by the caller. The space before the last ">" is
// legal in an end tag.
std::string asyncQuery(const std::string& sql, const std::string& sid, int pageSize,
                       const char* format = "SAWRowsetSchemaAndData")
{
    return std::string("<v6:executeSQLQuery><v6:sql>") + sql + "</v6:sql><v6:outputFormat>" + format +
           "</v6:outputFormat><v6:executionOptions><v6:async>true</v6:async><v6:maxRowsPerPage>" +
           std::to_string(pageSize) +
           "</v6:maxRowsPerPage><v6:refresh>false</v6:refresh><v6:presentationInfo></v6:presentationInfo><v6:type></"
           "v6:type></v6:executionOptions><v6:sessionID>" +
           sid + "</v6:sessionID></v6:executeSQLQuery >";
}

// The query id comes from the answer to the execute call and stays the same for the later pages of
// that query.
std::string fetchNext(const std::string& qid, const std::string& sid)
{
    return "      <v6:fetchNext><v6:queryID>" + qid + "</v6:queryID><v6:sessionID>" + sid +
           "</v6:sessionID></v6:fetchNext >";
}

// With 250 rows and a page size of 100, the execute call returns rows 1 to 100, the first
// fetchNext 101 to 200 and the second 201 to 250, and only that last page says finished.
TEST_F(FakeBiServerTest, PagesByMaxRowsPerPageWithTheSchemaOnlyOnTheFirstPage)
{
    const std::string sid = logon();
    Answer a = post(port(), soap("xmlViewService", "executeSQLQuery",
                                 asyncQuery("SELECT \"Big\".\"N\", \"Big\".\"D\" FROM \"Big\"", sid, 100)));
    Page p = readPage(a.body, "sawsoap:executeSQLQueryResult");
    EXPECT_TRUE(p.hasSchema);
    EXPECT_EQ(2, p.columns);
    EXPECT_EQ(100u, p.rows.size());
    EXPECT_EQ("false", p.finished);
    ASSERT_FALSE(p.queryId.empty());
    // Generated integer cells count from 1, so the first cell of the first row is "1".
    EXPECT_EQ((std::pair<std::string, std::string>("Column0", "1")), p.rows[0][0]);

    const std::vector<std::pair<std::size_t, std::string>> expected = {{100, "false"}, {50, "true"}};
    for (const auto& [rows, finished] : expected) {
        Page next = readPage(post(port(), soap("xmlViewService", "fetchNext", fetchNext(p.queryId, sid))).body,
                             "sawsoap:fetchNextResult");
        EXPECT_FALSE(next.hasSchema);
        EXPECT_EQ(rows, next.rows.size());
        EXPECT_EQ(finished, next.finished);
        EXPECT_EQ(p.queryId, next.queryId);
        // Only the last page has 50 rows. Its last cell reads "250", which shows that the
        // numbering runs on across pages and does not begin again on each.
        if (rows == 50) {
            EXPECT_EQ("250", next.rows.back()[0].second);
        }
    }
    // Reading the last page closes the query on the server; no separate closing call is made.
    EXPECT_EQ(0u, server_->openQueries());
    // A finished query is gone.
    Answer gone = post(port(), soap("xmlViewService", "fetchNext", fetchNext(p.queryId, sid)));
    EXPECT_EQ("OY6IVZ6M", faultCode(gone.body));

    // A "not ready" page carries an empty rowset before the first data page.
    Page slow = readPage(
        post(port(), soap("xmlViewService", "executeSQLQuery", asyncQuery("SELECT x FROM \"Slow\"", sid, 10))).body,
        "sawsoap:executeSQLQueryResult");
    // The single not-ready page uses up the execute answer. Its query id is already valid, and the
    // schema moves to the first page with data, here the one from fetchNext.
    EXPECT_EQ("", slow.rowsetText);
    EXPECT_EQ("false", slow.finished);
    Page data = readPage(post(port(), soap("xmlViewService", "fetchNext", fetchNext(slow.queryId, sid))).body,
                         "sawsoap:fetchNextResult");
    EXPECT_TRUE(data.hasSchema);
    EXPECT_EQ(3u, data.rows.size());
    EXPECT_EQ("true", data.finished);
}

TEST_F(FakeBiServerTest, SynchronousQueryAnswersSchemaOrRowsWithNullsLeftOut)
{
    const std::string sid = logon();
    const std::string sql = "SELECT \"Orders\".\"Id\", \"Orders\".\"Note\" FROM \"Sales\"";
    // Builds the same request with async and the page size left empty. The server then runs the
    // query synchronously and gives the complete result in one finished page, so no fetchNext
    // follows.
    auto sync = [&](const char* format) {
        return std::string("      <v6:executeSQLQuery> <v6:sql>") + sql + "</v6:sql><v6:outputFormat>" + format +
               "</v6:outputFormat><v6:executionOptions><v6:async></v6:async> "
               "<v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh><v6:presentationInfo></"
               "v6:presentationInfo><v6:type></v6:type></v6:executionOptions><v6:sessionID>" +
               sid + "</v6:sessionID>\t</v6:executeSQLQuery >";
    };
    Page schema = readPage(post(port(), soap("xmlViewService", "executeSQLQuery", sync("SAWRowsetSchema"))).body,
                           "sawsoap:executeSQLQueryResult");
    EXPECT_TRUE(schema.hasSchema);
    EXPECT_EQ(2, schema.columns);
    // The query has two rows in the scenario, but the schema-only format leaves them out and still
    // reports the query as finished.
    EXPECT_TRUE(schema.rows.empty());
    EXPECT_EQ("true", schema.finished);

    Page both = readPage(post(port(), soap("xmlViewService", "executeSQLQuery", sync("SAWRowsetSchemaAndData"))).body,
                         "sawsoap:executeSQLQueryResult");
    ASSERT_EQ(2u, both.rows.size());
    EXPECT_EQ("a & b", both.rows[0][1].second); // entity-escaped twice on the wire, once in the rowset
    ASSERT_EQ(1u, both.rows[1].size());         // the NULL cell is an omitted element
    EXPECT_EQ("Column0", both.rows[1][0].first);
}

// The rowset's column description carries the attributes a real server writes.
TEST_F(FakeBiServerTest, RowsetSchemaHasTheRealServersAttributes)
{
    std::ifstream in(std::string(FAKEBI_FIXTURES_DIR) + "/example-rowset.xml");
    // A missing fixture ends the test here; otherwise the comparison would run against an empty
    // document and fail for a misleading reason.
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    // Collects only the attribute names of the first column description. The values belong to
    // different data and are not compared, and the set makes the order of the attributes
    // irrelevant.
    auto attributes = [](const std::string& rowset) {
        Xml x(rowset);
        auto* e = x.path({"rowset", "xsd:schema", "xsd:complexType", "xsd:sequence", "xsd:element"});
        std::set<std::string> names;
        for (auto* a = e ? e->first_attribute() : nullptr; a; a = a->next_attribute())
            names.insert(a->name());
        return names;
    };
    QueryAnswer q;
    q.columns = {{"\"Designation\".\"Designation Number\"", "varchar", "", ""}};
    // The rowset text is built directly, without a server or a running query, because only the
    // schema matters here.
    const std::string ours = rowsetDocument(q.columns, true, nullptr, 0, 0);
    EXPECT_EQ(attributes(ss.str()), attributes(ours));
    Xml x(ours);
    auto* e = x.path({"rowset", "xsd:schema", "xsd:complexType", "xsd:sequence", "xsd:element"});
    // Both headings are cut from the quoted column name: the part before the dot gives the table
    // heading and the part after it the column heading, each without its quotes.
    EXPECT_STREQ("Designation", e->first_attribute("saw-sql:tableHeading")->value());
    EXPECT_STREQ("Designation Number", e->first_attribute("saw-sql:columnHeading")->value());
}

// A column whose cells are never left out is described as a server does:
// minOccurs="1"; a nullable one (the default) minOccurs="0".
TEST_F(FakeBiServerTest, RowsetSchemaSaysWhichColumnsAreNotNullable)
{
    std::vector<ResultColumn> columns(3);
    columns[0].name = "\"T\".\"Id\"";
    columns[0].type = "integer";
    columns[0].nullable = false;
    columns[1].name = "\"T\".\"Note\"";
    columns[1].nullable = true;
    // This column leaves nullable unset, so the third expected value pins down the default, while
    // the second covers the explicit setting.
    columns[2].name = "\"T\".\"Other\"";
    Xml x(rowsetDocument(columns, true, nullptr, 0, 0));
    auto* e = x.path({"rowset", "xsd:schema", "xsd:complexType", "xsd:sequence", "xsd:element"});
    std::vector<std::string> minOccurs;
    for (; e; e = e->next_sibling("xsd:element"))
        minOccurs.push_back(e->first_attribute("minOccurs")->value());
    EXPECT_EQ(minOccurs, (std::vector<std::string>{"1", "0", "0"}));
}

TEST_F(FakeBiServerTest, InjectsConfiguredFaults)
{
    // The fault rules are parsed as a scenario of their own and then copied into the shared one,
    // so users, queries and catalog stay as the other tests know them.
    Scenario s = Scenario::fromJson(kScenarioJson);
    auto rules = Scenario::fromJson(R"({"faults": [
        {"operation": "executeSQLQuery", "onCall": 2, "fault": {"nqsError": "46008", "nqsMessage": "Internal error."}},
        {"operation": "getSubjectAreas", "kind": "html", "status": 500},
        {"operation": "describeTable", "kind": "drop"},
        {"operation": "getItemInfo", "kind": "truncate"},
        {"operation": "getSubItems", "kind": "hang", "hangMs": 200},
        {"operation": "fetchNext", "sqlContains": "FROM \"Big\"", "fault": {"code": "ILQWWCUT", "message": "Too much data"}}]})");
    s.faults = rules.faults;
    // Rule counters start at this point, so "onCall": 2 means the second executeSQLQuery sent
    // after this line. Adding or moving such a call below shifts the fault to another request.
    server_->setScenario(s);

    Answer bad = post(port(), soap("nQSessionService", "logon",
                                   "<v6:logon> <v6:name>alice</v6:name> <v6:password>wrong</v6:password> </v6:logon>"));
    // No rule is involved here: the wrong password alone makes the server answer with a fault, and
    // faults travel with HTTP status 500.
    EXPECT_EQ(500, bad.status);
    EXPECT_EQ("S3JT2YUU", faultCode(bad.body));

    const std::string sid = logon();
    const std::string sql = "SELECT \"Orders\".\"Id\", \"Orders\".\"Note\" FROM \"Sales\"";
    EXPECT_EQ(200, post(port(), soap("xmlViewService", "executeSQLQuery", asyncQuery(sql, sid, 10))).status);
    Answer second = post(port(), soap("xmlViewService", "executeSQLQuery", asyncQuery(sql, sid, 10)));
    EXPECT_EQ(500, second.status);
    {
        Xml x(second.body);
        auto* top = x.path({"soap:Envelope", "soap:Body", "soap:Fault", "detail", "sawsoape:Error"});
        ASSERT_NE(nullptr, top);
        EXPECT_STREQ("OY6IVZ6M", top->first_node("sawsoape:Code")->value());
        // The errors are nested: the outer error holds a second one, and that holds two more side
        // by side. The first of these carries a code, the next one the message, in which the
        // configured number 46008 appears as "[nQSError: 46008]".
        auto* third = top->first_node("sawsoape:Error")->first_node("sawsoape:Error");
        ASSERT_NE(nullptr, third);
        EXPECT_STREQ("OI2DL65P", third->first_node("sawsoape:Code")->value());
        EXPECT_NE(nullptr, std::strstr(third->next_sibling("sawsoape:Error")->first_node("sawsoape:Message")->value(),
                                       "[nQSError: 46008]"));
    }
    const std::string sid2 = logon();
    // This is the third executeSQLQuery, so the rule for call 2 no longer applies. The fault comes
    // from the statement matching no query in the scenario, and it has the same outer code.
    Answer unknown = post(port(), soap("xmlViewService", "executeSQLQuery", asyncQuery("SELECT nothing", sid2, 10)));
    EXPECT_EQ("OY6IVZ6M", faultCode(unknown.body));

    // A rule on the SQL text picks that query's pages too.
    Page first = readPage(
        post(port(), soap("xmlViewService", "executeSQLQuery", asyncQuery("SELECT N FROM \"Big\"", sid2, 100))).body,
        "sawsoap:executeSQLQueryResult");
    EXPECT_EQ(100u, first.rows.size());
    // The fetchNext request holds only a query id and no SQL, so the rule can match only because
    // the server remembers which statement the query was opened with. The execute call above got
    // its page because the rule names fetchNext.
    EXPECT_EQ("ILQWWCUT",
              faultCode(post(port(), soap("xmlViewService", "fetchNext", fetchNext(first.queryId, sid2))).body));

    Answer html =
        post(port(), soap("metadataService", "getSubjectAreas",
                          "<v6:getSubjectAreas> <v6:sessionID>" + sid2 + "</v6:sessionID> </v6:getSubjectAreas>"));
    EXPECT_EQ(500, html.status);
    EXPECT_EQ(0u, html.body.find("<!DOCTYPE HTML"));

    const std::string describe = "<v6:describeTable><v6:subjectAreaName>Sales</"
                                 "v6:subjectAreaName><v6:tableName>Orders</v6:tableName><v6:sessionID>" +
                                 sid2 + "</v6:sessionID></v6:describeTable>";
    Answer dropped = post(port(), soap("metadataService", "describeTable", describe));
    EXPECT_EQ(0, dropped.status);
    EXPECT_FALSE(dropped.error.empty());

    Answer truncated = post(port(), soap("webCatalogService", "getItemInfo",
                                         "<v6:getItemInfo><v6:path>/shared/R</v6:path><v6:sessionID>" + sid2 +
                                             "</v6:sessionID></v6:getItemInfo>"));
    // Part of an answer may have arrived, but exchange() reports a status only for a complete one.
    EXPECT_EQ(0, truncated.status);

    // The clock is read before the connection is made. The rule holds the request for 200 ms and
    // the test asks for at least 150, which leaves room for timer inaccuracy; there is no upper
    // limit, so a slow machine does not fail it.
    auto t0 = std::chrono::steady_clock::now();
    Answer hung = post(port(), soap("webCatalogService", "getSubItems",
                                    "<v6:getSubItems><v6:path>/shared/R</v6:path><v6:sessionID>" + sid2 +
                                        "</v6:sessionID></v6:getSubItems>"));
    EXPECT_EQ(0, hung.status);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

    // Sessions that expire after two calls: the third call finds the session invalid.
    s.faults.clear();
    // The two calls are counted from the logon below, which does not count itself: queries one and
    // two succeed, and three and four both get the fault. The fourth shows that a refused call
    // does not bring the session back.
    s.sessionExpiresAfterCalls = 2;
    server_->setScenario(s);
    const std::string sid3 = logon();
    for (const char* expected : {"<missing>", "<missing>", "IAI2Z2JJ", "IAI2Z2JJ"}) {
        Answer r = post(port(), soap("xmlViewService", "executeSQLQuery", asyncQuery(sql, sid3, 10)));
        EXPECT_EQ(expected, faultCode(r.body));
    }

    // Later entries overwrite earlier ones, so the map holds the last outcome of each operation.
    // The three looked up below were each called once, and before the second setScenario(), so
    // this also shows that the log survives a change of scenario.
    std::map<std::string, std::string> outcomes;
    for (const auto& r : server_->requests())
        outcomes[r.operation] = r.outcome;
    EXPECT_EQ("drop", outcomes["describeTable"]);
    EXPECT_EQ("truncate", outcomes["getItemInfo"]);
    EXPECT_EQ("hang", outcomes["getSubItems"]);
}

TEST(FakeBiServerStop, StopEndsAHangingRequestAtOnce)
{
    Scenario s = Scenario::fromJson(R"({"users": [{"name": "u", "password": "p"}],
        "faults": [{"operation": "logon", "kind": "hang", "hangMs": 600000}]})");
    FakeBiServer server(s);
    server.start();
    // Written by the client thread while the test thread reads it, hence atomic. It says only that
    // post() returned, with an answer or with an error.
    std::atomic<bool> answered{false};
    std::thread client([&] {
        post(server.port(), soap("nQSessionService", "logon",
                                 "<v6:logon> <v6:name>u</v6:name> <v6:password>p</v6:password> </v6:logon>"));
        answered = true;
    });
    // Stopping before the request has reached the server would prove nothing about hanging ones.
    // Waiting for the log entry makes sure that the request is in the server's hands first.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(60)));
    EXPECT_FALSE(answered) << "the hang did not hold the request";
    server.stop();
    // The hang lasts ten minutes: a client that is let go within one was let
    // go by the stop, however slow the machine.
    for (int i = 0; i < 6000 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls up to 6000 times at 10 ms, about a minute, and ends as soon as the
    // client is released. The hang is set to 600000 ms, so it cannot have run out by itself in
    // that time.
    EXPECT_TRUE(answered);
    // A thread that is still joinable when destroyed ends the program. The client also uses the
    // server and the flag by reference, so it has to finish before they go out of scope.
    client.join();
}

// Keep-alive: the driver's HTTP client sends its requests on one connection.
TEST(FakeBiServerConnection, ServesSeveralRequestsOnOneConnection)
{
    FakeBiServer server(Scenario::fromJson(R"({"users": [{"name": "u", "password": "p"}]})"));
    server.start();
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    const Request logonRequest =
        soap("nQSessionService", "logon", "<v6:logon> <v6:name>u</v6:name> <v6:password>p</v6:password> </v6:logon>");
    // Each pass reads its answer completely before the next request goes out on the same stream.
    // If the server closed the connection after an answer, the next pass would get status 0.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(200, exchange(stream, logonRequest).status) << i;
    EXPECT_EQ(3, server.callCount("logon"));
    // Every logon opens a session of its own, even for the same user on the same connection.
    EXPECT_EQ(3u, server.openSessions());
}

TEST(FakeBiServerTls, ServesOverTlsWithAGeneratedCertificate)
{
    // mkdtemp() writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/fakebi-tls-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    CertificateFiles files = generateSelfSignedCertificate(dir);
    ServerOptions o;
    o.tls = true;
    o.certFile = files.certFile;
    o.keyFile = files.keyFile;
    FakeBiServer server(Scenario::fromJson(R"({"users": [{"name": "u", "password": "p"}]})"), o);
    server.start();
    EXPECT_EQ(0u, server.url().find("https://127.0.0.1:"));

    asio::ssl::context trusting(asio::ssl::context::tls_client);
    // The certificate is self-signed, so it serves as its own trust root: loading the very file
    // the server presents is enough for verification to succeed.
    trusting.load_verify_file(files.certFile);
    trusting.set_verify_mode(asio::ssl::verify_peer);
    Answer a = post(
        server.port(),
        soap("nQSessionService", "logon", "<v6:logon> <v6:name>u</v6:name> <v6:password>p</v6:password> </v6:logon>"),
        &trusting);
    EXPECT_EQ(200, a.status) << a.error;

    asio::ssl::context untrusting(asio::ssl::context::tls_client);
    // Verification is on but no roots are loaded, so the client breaks off the handshake. The
    // request is never sent, which is why its bare body does not matter.
    untrusting.set_verify_mode(asio::ssl::verify_peer);
    Answer refused = post(server.port(), soap("nQSessionService", "logon", "<v6:logon/>"), &untrusting);
    EXPECT_EQ(0, refused.status);
    server.stop();
    std::system((std::string("rm -rf ") + dir).c_str());
}

// The process form over HTTPS: port file, generated certificate, JSON-lines log,
// clean end on SIGTERM.
TEST(FakeBiServerProcess, ServesAndLogsRequestsAsJsonLines)
{
    char dir[] = "/tmp/fakebi-proc-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    int exitStatus = -1;
    // Declared outside the block so that the exit status and the log lines remain after the
    // process object is gone; the block ends its life before the directory is removed.
    std::vector<std::string> lines;
    {
        FakeBiProcess process({dir, kScenarioJson, true, ""});
        process.start();
        ASSERT_GT(process.port(), 0);
        asio::ssl::context trusting(asio::ssl::context::tls_client);
        trusting.load_verify_file(process.certFile());
        trusting.set_verify_mode(asio::ssl::verify_peer);
        Answer a =
            post(process.port(),
                 soap("nQSessionService", "logon",
                      "<v6:logon> <v6:name>alice</v6:name> <v6:password>s3cret&amp;&lt;</v6:password> </v6:logon>"),
                 &trusting);
        EXPECT_EQ(200, a.status) << a.error;
        exitStatus = process.stop();
        // Read after the process has ended, when nothing more can be added to the log.
        lines = process.logLines();
    }
    // The value is a wait status and not a plain exit code. Both macros are needed: an end by an
    // unhandled signal fails the first, and a nonzero exit code fails the second.
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    ASSERT_EQ(1u, lines.size());
    rapidjson::Document doc;
    doc.Parse(lines[0].c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ("nQSessionService", doc["service"].GetString());
    EXPECT_STREQ("#logon", doc["action"].GetString());
    EXPECT_STREQ("ok", doc["outcome"].GetString());
    EXPECT_STREQ("text/xml; charset=utf-8", doc["headers"]["Content-Type"].GetString());
    const std::string body = doc["body"].GetString();
    // The log must show the password masked, although the request carried the real one and was
    // answered with 200. The next check makes sure that it does not appear elsewhere in the logged
    // body either.
    EXPECT_NE(std::string::npos, body.find("<v6:password>******</v6:password>")) << body;
    EXPECT_EQ(std::string::npos, body.find("s3cret"));
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(FakeBiScenario, RejectsMalformedScenariosWithTheReason)
{
    // Each pair is a scenario and a piece of the expected message. Matching a piece leaves the
    // rest of the wording free to change. The pattern "(" shows that regular expressions are
    // checked on loading and not at the first query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "offset"},
        {R"({"queries": [{"match": "glob", "sql": "x"}]})", "unknown match"},
        {R"({"queries": [{"match": "regex", "sql": "("}]})", "bad regular expression"},
        {R"({"queries": [{"sql": "x", "columns": [{"name": "a"}], "rows": [["1", "2"]]}]})", "one cell per column"},
        {R"({"faults": [{"kind": "soap"}]})", "needs \"fault\""},
        {R"({"users": [{"name": 1}]})", "must be a string"},
        {R"({"reports": [{"path": "/r", "reportXml": "<saw:report>"}]})", "not well-formed"},
        {R"({"reports": [{"path": "/r", "reportXml": "<x/>"}]})", "saw:columns"},
        {R"({"semantics": "olap"})", "must be sql or bi"},
        {R"({"catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "C", "aggregation": "median"}]}]}]}})",
         "must be sum, count"},
    };
    for (const auto& [json, reason] : cases) {
        try {
            Scenario::fromJson(json);
            // Reached only when loading did not throw. It records the failure with the scenario's
            // text and lets the remaining cases run.
            ADD_FAILURE() << json;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(reason)) << e.what();
        }
    }
}

// A report given by its analysis definition answers every report operation
// from it; presentation information picks the presentation schema.
TEST(FakeBiReports, AnswersReportOperationsFromTheDefinition)
{
    const char* json = R"({
      "users": [{"name": "alice", "password": "pw"}],
      "reports": [{"path": "/shared/R/Donations", "reportXml":
        "<saw:report xmlns:saw=\"com.siebel.analytics.web/report/v1.1\" xmlns:sawx=\"e\" xmlns:xsi=\"i\"><saw:criteria subjectArea=\"&quot;CCCi Analytics&quot;\"><saw:columns><saw:column columnID=\"c0\"><saw:columnFormula><sawx:expr xsi:type=\"sawx:sqlExpression\">Designation.&quot;Designation Number&quot;</sawx:expr></saw:columnFormula></saw:column><saw:column columnID=\"c1\"><saw:columnFormula><sawx:expr xsi:type=\"sawx:sqlExpression\">&quot;Transaction Item&quot;.Amount</sawx:expr></saw:columnFormula></saw:column></saw:columns><saw:filter><sawx:expr xsi:type=\"sawx:comparison\" op=\"equal\"><sawx:expr xsi:type=\"sawx:sqlExpression\">Designation.&quot;Designation Number&quot;</sawx:expr><sawx:expr xsi:type=\"sawx:eval\">n</sawx:expr></sawx:expr></saw:filter></saw:criteria></saw:report>",
        "presentationColumns": [{"name": "\"Designation\".\"Designation Number\"", "columnHeading": "Number"},
                                {"name": "saw_1", "noColumnHeading": true}]}]
    })";
    Scenario s = Scenario::fromJson(json);
    ASSERT_EQ(1u, s.reports.size());
    // Refers into the scenario, which is moved into the server further down, so it must not be
    // used after that.
    const Report& r = s.reports[0];
    // The SQL is derived from the definition: each column formula gets an alias by position, saw_0
    // and saw_1, and the subject area becomes the FROM part. The definition's filter does not
    // appear in it.
    EXPECT_EQ(
        "SELECT Designation.\"Designation Number\" saw_0, \"Transaction Item\".Amount saw_1 FROM \"CCCi Analytics\"",
        r.sql);
    ASSERT_EQ(2u, r.columns.size());
    EXPECT_EQ("saw_1", r.columns[1].name);
    EXPECT_EQ("Transaction Item", r.columns[1].tableHeading);
    EXPECT_EQ("Amount", r.columns[1].columnHeading);
    // The JSON has no catalog section, so this item was added by the report itself, and so was the
    // signature that marks it.
    ASSERT_NE(nullptr, s.findItem("/shared/R/Donations"));
    EXPECT_EQ("queryitem1", s.findItem("/shared/R/Donations")->signature);

    FakeBiServer server(std::move(s));
    server.start();
    Answer a =
        post(server.port(), soap("nQSessionService", "logon",
                                 "<v6:logon> <v6:name>alice</v6:name> <v6:password>pw</v6:password> </v6:logon>"));
    const std::string sid =
        Xml(a.body).text_of({"soap:Envelope", "soap:Body", "sawsoap:logonResult", "sawsoap:sessionID"});

    // The prompted filter: the definition's filter with the subject area on it.
    a = post(server.port(), soap("xmlViewService", "getPromptedFilters",
                                 "<v6:getPromptedFilters> "
                                 "<v6:report><v6:reportPath>/shared/R/Donations</v6:reportPath><v6:reportXml>?</"
                                 "v6:reportXml></v6:report><v6:sessionID>" +
                                     sid + "</v6:sessionID></v6:getPromptedFilters>"));
    ASSERT_EQ(200, a.status) << a.body;
    Xml answer(a.body);
    // The filter comes as escaped XML inside the answer, so it has to be parsed a second time as a
    // document of its own.
    Xml filter(
        answer.text_of({"soap:Envelope", "soap:Body", "sawsoap:getPromptedFiltersResult", "sawsoap:promptedFilter"}));
    auto* f = filter.path({"saw:filter"});
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("\"CCCi Analytics\"", f->first_attribute("subjectArea")->value());
    // The outer expression is the comparison, and its first child is the column formula; the
    // compared value follows as the second child, which a walk over first children does not reach.
    EXPECT_EQ("Designation.\"Designation Number\"", filter.text_of({"saw:filter", "sawx:expr", "sawx:expr"}));

    // Asks for the schema of the same report each time and changes only the presentation
    // information, so differences between the two results below come from that element.
    auto schema = [&](const std::string& presentation) {
        Answer x = post(
            server.port(),
            soap("xmlViewService", "executeXMLQuery",
                 "      <v6:executeXMLQuery> "
                 "<v6:report><v6:reportPath>/shared/R/Donations</v6:reportPath><v6:reportXml></v6:reportXml></"
                 "v6:report><v6:outputFormat>SAWRowsetSchema</v6:outputFormat><v6:executionOptions><v6:async></"
                 "v6:async><v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh><v6:presentationInfo>" +
                     presentation + "</v6:presentationInfo><v6:type></v6:type></v6:executionOptions><v6:sessionID>" +
                     sid + "</v6:sessionID> </v6:executeXMLQuery>"));
        EXPECT_EQ(200, x.status) << x.body;
        return Xml(x.body).text_of(
            {"soap:Envelope", "soap:Body", "sawsoap:executeXMLQueryResult", "sawsoap:return", "sawsoap:rowset"});
    };
    Xml plain(schema(""));
    auto* e = plain.path({"rowset", "xsd:schema", "xsd:complexType", "xsd:sequence", "xsd:element"});
    ASSERT_NE(nullptr, e);
    // Without presentation information the schema describes the SQL: the alias is the display
    // formula, the original formula stands in its own attribute, and the heading is cut from that
    // formula.
    EXPECT_STREQ("saw_0", e->first_attribute("saw-sql:displayFormula")->value());
    EXPECT_STREQ("Designation.\"Designation Number\"", e->first_attribute("saw-sql:sqlFormula")->value());
    EXPECT_STREQ("Designation Number", e->first_attribute("saw-sql:columnHeading")->value());
    Xml shown(schema("True"));
    e = shown.path({"rowset", "xsd:schema", "xsd:complexType", "xsd:sequence", "xsd:element"});
    ASSERT_NE(nullptr, e);
    // The heading now comes from the report's presentationColumns, which say "Number" where the
    // plain schema says "Designation Number", and the SQL formula is no longer given.
    EXPECT_STREQ("Number", e->first_attribute("saw-sql:columnHeading")->value());
    EXPECT_EQ(nullptr, e->first_attribute("saw-sql:sqlFormula"));
    e = e->next_sibling("xsd:element");
    ASSERT_NE(nullptr, e);
    // The second presentation column is marked noColumnHeading, which leaves the attribute out
    // altogether instead of writing an empty one.
    EXPECT_EQ(nullptr, e->first_attribute("saw-sql:columnHeading"));
}

} // namespace
