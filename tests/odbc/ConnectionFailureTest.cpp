// What a user sees through isql when the BI server cannot be used: the
// record says what failed and where (the address, or the data source's key),
// and a request that got no answer is waited for once.
#include "TestSupport.h"
#include "tests/fakes/FakeBiProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// These are the members of a JSON object without the outer braces, so a test can wrap them in "{"
// and "}" and append a "faults" member after a comma. Keep the text free of a trailing comma. The
// user u with password p is the one each isql command line passes. The query entry answers SQL
// whose FROM is followed by "Sales" with one row holding 1, the value the IPv6 test looks for in
// the output.
constexpr const char* kCatalog =
    R"("users":[{"name":"u","password":"p"}],"serverVersion":"12.2.1.4.0",)"
    R"("catalog":{"subjectAreas":[{"name":"Sales","tables":[{"name":"Orders","columns":[{"name":"Id","type":"integer"}]}]}]},)"
    R"("queries":[{"match":"regex","sql":"FROM\\s+\"Sales\"","columns":[{"name":"Id","type":"integer"}],"rows":[[1]]}])";

// One row of the table below. The rows are aggregate initialisers matched by position, so a new or
// moved field has to be followed in each of them. Several neighbours share a type (bool, const
// char*, int), and swapping those still compiles.
struct FailureCase {
    // Also becomes the last part of the test's name, so it has to be unique within the suite and
    // made of letters, digits or underscores, as GoogleTest demands.
    const char* name;
    // When false, no process is started and the port stays the one unusedPort() returned.
    bool startServer;              // a fake BI server runs
    bool tls;                      // ... over TLS, with a certificate nobody trusts
    // Must not be nullptr, because its first character is read to decide whether a comma is
    // needed. The text carries neither braces nor a leading comma.
    const char* faults;            // the scenario's "faults" member, or ""
    const char* server;            // SERVER= of the data source
    // "{port}" and "{unused}" are treated alike: both write the port the test holds. Whether
    // something listens there is decided by startServer. Other text, such as "97x4", is copied as
    // it stands, and nullptr is not allowed.
    const char* port;              // PORT= of the data source; "{port}" for the fake's, "{unused}", or "" for none
    // With nullptr, isql is given "quit" instead, so a connect that succeeded by mistake would end
    // the session rather than wait for input.
    const char* query;             // run after connecting, or nullptr: the connect itself fails
    // Written as isql shows it. As an ODBC 2 client it gets the older S1 classes, hence S1000
    // where ODBC 3 has HY000.
    const char* state;             // the SQLSTATE the record carries
    std::vector<std::string> says; // texts the message holds ({port} replaced)
    // Compared with whole seconds, fractions cut off, over the complete isql run including its
    // start-up.
    int minSeconds;                // the failure took at least this long
    // For the time-out cases this is what proves a single wait: one wait of 60 seconds ends well
    // before 110, while a second one would bring the run to 120 or more.
    int maxSeconds;                // and at most this long
    // Use -1 where no fake runs, as there is no log to count in. A 0 states that the failure came
    // before any query was sent, even though a server was there.
    int executes;                  // executeSQLQuery requests the server received, -1 not checked
};

// GoogleTest finds this function through the argument's namespace, so it has to stay in the same
// one as FailureCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string fill(std::string text, int port)
{
    const std::string key = "{port}";
    // Each search starts again from the beginning. The loop still ends, since a replacement
    // consists of digits and cannot form a new placeholder.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), std::to_string(port));
    return text;
}

// Holds no state: each case builds its own folder, ini files and server inside the test body, so
// cases do not depend on one another's order.
class ConnectionFailureTest : public testing::TestWithParam<FailureCase>
{
};

// Each case builds a private ODBC set-up in a temporary folder, runs the real isql against it
// once, and then judges the printed text, the time taken and, if a server ran, its request log.
// The driver is thus reached through the driver manager as a user's tool would reach it.
TEST_P(ConnectionFailureTest, TheRecordSaysWhatFailedAndWhere)
{
    const FailureCase& c = GetParam();
    // Declared before the fake so that it is destroyed after it: the fake's folder lies inside
    // this one and must outlast the process object.
    TempDir dir;
    std::unique_ptr<fakebi::FakeBiProcess> fake;
    // Needed even without a server, because the refused-port case both connects to this number and
    // expects it in the message. A started fake replaces it with its own port.
    int port = unusedPort();
    if (c.startServer) {
        const auto folder = dir.path() / "fake";
        std::filesystem::create_directories(folder);
        fakebi::FakeBiProcess::Options options;
        options.folder = folder.string();
        options.tls = c.tls;
        // The comma is added only when there is a faults text, as JSON allows none before the
        // closing brace. An empty text gives "{" + kCatalog + "}", and kHang gives "{" + kCatalog
        // + "," + kHang + "}".
        options.scenarioJson = std::string("{") + kCatalog + (*c.faults ? std::string(",") + c.faults : "") + "}";
        fake = std::make_unique<fakebi::FakeBiProcess>(options);
        fake->start();
        // Read after start(), since this is the number that goes into odbc.ini and into the
        // expected messages.
        port = fake->port();
    }
    // Stays empty when the case gives no port, so that odbc.ini has no PORT line at all rather
    // than a PORT key without a value.
    std::string portLine;
    if (std::string(c.port) == "{port}" || std::string(c.port) == "{unused}")
        portLine = "PORT=" + std::to_string(port) + "\n";
    else if (*c.port)
        portLine = std::string("PORT=") + c.port + "\n";
    // The section name must equal the Driver= value in odbc.ini, because unixODBC looks the
    // library up by that name.
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    // The SERVER line is always written, so the missing-server case has the key with an empty
    // value. The section name "broken" is the one isql is given and the one several expected
    // messages quote.
    writeFile(dir.path() / "odbc.ini",
              "[broken]\nDriver=Quorvane Driver\nSERVER=" + fill(c.server, port) + "\n" + portLine);
    // The folder sits below the directory that ALLUSERSPROFILE names in the environment, which
    // ties this configuration to the run and not to the machine.
    const auto data = dir.path() / "Kestrova" / "Quorvane";
    std::filesystem::create_directories(data);
    // One minute is the value that the time-out messages repeat ("within 1 minute (httpTimeout)")
    // and that the 55 to 110 second limits are built around. Changing it means changing those rows
    // too.
    writeFile(data / "Quorvane.config", "httpTimeout=1\n");
    // ODBCSYSINI is the directory holding odbcinst.ini, while ODBCINI is the path of the data
    // source file itself. Together they keep the machine's own drivers and data sources out of the
    // test.
    const std::map<std::string, std::string> env{
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};

    // The steady clock cannot jump when the system time is adjusted, which matters for limits
    // checked in seconds.
    const auto started = std::chrono::steady_clock::now();
    // The -v option makes isql print the diagnostic records that the checks below read, and -b
    // keeps its prompts out of the output. The query needs its newline, because isql reads its
    // input line by line.
    const CommandResult r =
        runCommand("isql -v -b broken u p", env, c.query ? std::string(c.query) + "\n" : std::string("quit\n"), 200);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

    // The brackets are part of the search, so the same characters elsewhere in the output, for
    // instance within a longer number, do not count as the state.
    EXPECT_NE(r.output.find(std::string("[") + c.state + "]"), std::string::npos) << r.output;
    // Each text is searched on its own, so neither their order nor what stands between them is
    // checked.
    for (const std::string& text : c.says)
        EXPECT_NE(r.output.find(fill(text, port)), std::string::npos) << "missing: " << fill(text, port) << "\n"
                                                                      << r.output;
    // Certificate checks are suggested off only where the certificate is
    // the cause.
    bool certificate = false;
    // Derived from the expected texts, not from the tls field: HttpToATlsPort also runs over TLS
    // but must not get the hint. A new case that expects the hint is exempted from the next check
    // simply by naming it in says.
    for (const std::string& text : c.says)
        certificate = certificate || text.find("IgnoreInvalidCert") != std::string::npos;
    if (!certificate) {
        EXPECT_EQ(r.output.find("IgnoreInvalidCert"), std::string::npos) << r.output;
    }
    EXPECT_EQ(r.output.find("Unknown failure"), std::string::npos) << r.output;
    // The lower limit shows that the driver really waited. With a 60 second time-out, 55 leaves
    // some slack, whereas an immediate failure wrongly reported as a time-out would be caught
    // here.
    EXPECT_GE(seconds, c.minSeconds) << r.output;
    EXPECT_LE(seconds, c.maxSeconds) << r.output;
    // The pointer is tested first because it is null in cases that start no server.
    if (fake && c.executes >= 0) {
        // No fall-back sends a request again after its wait.
        int executes = 0;
        // Adds 1 for each log line that holds the text, and at most 1 per line. The match is
        // literal, without a space after the colon, so it depends on how the fake formats its log.
        for (const std::string& line : fake->logLines())
            executes += line.find("\"operation\":\"executeSQLQuery\"") != std::string::npos;
        // For PageNeverComes the expected 2 are the answered schema request and the page request
        // that hangs. A third would mean the page was asked for again.
        EXPECT_EQ(executes, c.executes) << r.output;
    }
}

// The hang of 150000 ms is 150 seconds, longer than both the one-minute time-out and the 110
// second limit, so a late answer cannot make the case pass.
const char* const kHang = R"("faults":[{"operation":"executeSQLQuery","kind":"hang","hangMs":150000,"times":0}])";
// The query's schema is answered; its first page (read by the first fetch) is not.
const char* const kHangAtFetch =
    R"("faults":[{"operation":"executeSQLQuery","kind":"hang","hangMs":150000,"onCall":2,"times":0}])";
// Strikes before any query can be sent, which is why its case has no query and expects 0
// executeSQLQuery requests.
const char* const kHangAtLogon = R"("faults":[{"operation":"logon","kind":"hang","hangMs":150000,"times":0}])";

INSTANTIATE_TEST_SUITE_P(Failures, ConnectionFailureTest,
                         testing::Values(FailureCase{"RefusedPort",
                                                     false,
                                                     false,
                                                     "",
                                                     "127.0.0.1",
                                                     "{unused}",
                                                     nullptr,
                                                     "08001",
                                                     {"connection refused by 127.0.0.1:{port}"},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{"UnknownHost",
                                                     false,
                                                     false,
                                                     "",
                                                     "bi..example",
                                                     "9704",
                                                     nullptr,
                                                     "08001",
                                                     {"host name bi..example not found"},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{
                                             "UntrustedCertificate",
                                             true,
                                             true,
                                             "",
                                             "https://127.0.0.1",
                                             "{port}",
                                             nullptr,
                                             "08001",
                                             {"TLS: the certificate of 127.0.0.1:{port} is ", "IgnoreInvalidCert=1"},
                                             0,
                                             30,
                                             0},
                                         // https:// to a port that speaks plain HTTP is no
                                         // certificate problem.
                                         FailureCase{"HttpsToAPlainHttpPort",
                                                     true,
                                                     false,
                                                     "",
                                                     "https://127.0.0.1",
                                                     "{port}",
                                                     nullptr,
                                                     "08001",
                                                     {"the server at 127.0.0.1:{port} answered in plain HTTP: use "
                                                      "http://"},
                                                     0,
                                                     30,
                                                     0},
                                         // http:// to a port that speaks TLS says so.
                                         FailureCase{"HttpToATlsPort",
                                                     true,
                                                     true,
                                                     "",
                                                     "http://127.0.0.1",
                                                     "{port}",
                                                     nullptr,
                                                     "08001",
                                                     {"the server at 127.0.0.1:{port} speaks TLS: use https://"},
                                                     0,
                                                     30,
                                                     0},
                                         FailureCase{"MissingPort",
                                                     false,
                                                     false,
                                                     "",
                                                     "127.0.0.1",
                                                     "",
                                                     nullptr,
                                                     "08001",
                                                     {"PORT is missing", "\"broken\""},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{"PortNotANumber",
                                                     false,
                                                     false,
                                                     "",
                                                     "127.0.0.1",
                                                     "97x4",
                                                     nullptr,
                                                     "08001",
                                                     {"PORT is \"97x4\"", "\"broken\"", "odbc.ini"},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{"MissingServer",
                                                     false,
                                                     false,
                                                     "",
                                                     "",
                                                     "9704",
                                                     nullptr,
                                                     "08001",
                                                     {"SERVER is missing", "\"broken\""},
                                                     0,
                                                     30,
                                                     -1},
                                         // SERVER texts that are no address: refused naming
                                         // the key before any request (was: a request to
                                         // "/analytics" on no host).
                                         FailureCase{"ServerNotAnAddress",
                                                     false,
                                                     false,
                                                     "",
                                                     "http://bad host",
                                                     "{unused}",
                                                     nullptr,
                                                     "08001",
                                                     {"SERVER=http://bad host", "\"broken\"", "is not a host name"},
                                                     0,
                                                     30,
                                                     -1},
                                         // A password in SERVER is left out of the message.
                                         FailureCase{"ServerWithPasswordNotAnAddress",
                                                     false,
                                                     false,
                                                     "",
                                                     "http://alice:p@ss/w:rd@bad host",
                                                     "{unused}",
                                                     nullptr,
                                                     "08001",
                                                     {"SERVER=http://bad host in"},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{"PortInServerOutOfRange",
                                                     false,
                                                     false,
                                                     "",
                                                     "127.0.0.1:65536",
                                                     "",
                                                     nullptr,
                                                     "08001",
                                                     {"SERVER=127.0.0.1:65536", "\"broken\"", "1-65535"},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{"Ipv6WithoutBrackets",
                                                     false,
                                                     false,
                                                     "",
                                                     "::1",
                                                     "{unused}",
                                                     nullptr,
                                                     "08001",
                                                     {"SERVER=::1", "[::1]"},
                                                     0,
                                                     30,
                                                     -1},
                                         FailureCase{"UnknownSubjectArea",
                                                     true,
                                                     false,
                                                     "",
                                                     "127.0.0.1",
                                                     "{port}",
                                                     R"(SELECT "T"."a" FROM "Nope"."T")",
                                                     "S1000",
                                                     {"The subject area \"Nope\" does not exist"},
                                                     0,
                                                     30,
                                                     0},
                                         // A request without an answer within httpTimeout is a
                                         // time-out: the logon's is the login time-out (HYT00,
                                         // S1T00 to this ODBC 2 client), a query's or a page's
                                         // the connection's (HYT01).
                                         FailureCase{"ServerNeverAnswers",
                                                     true,
                                                     false,
                                                     kHang,
                                                     "127.0.0.1",
                                                     "{port}",
                                                     R"(SELECT "Orders"."Id" AS "Id" FROM "Sales"."Orders")",
                                                     "HYT01",
                                                     {"no answer from 127.0.0.1:{port} within 1 minute (httpTimeout)"},
                                                     55,
                                                     110,
                                                     1},
                                         FailureCase{"PageNeverComes",
                                                     true,
                                                     false,
                                                     kHangAtFetch,
                                                     "127.0.0.1",
                                                     "{port}",
                                                     R"(SELECT "Orders"."Id" AS "Id" FROM "Sales"."Orders")",
                                                     "HYT01",
                                                     {"no answer from 127.0.0.1:{port} within 1 minute (httpTimeout)"},
                                                     55,
                                                     110,
                                                     2},
                                         FailureCase{"LogonNeverAnswered",
                                                     true,
                                                     false,
                                                     kHangAtLogon,
                                                     "127.0.0.1",
                                                     "{port}",
                                                     nullptr,
                                                     "S1T00",
                                                     {"no answer from 127.0.0.1:{port} within 1 minute (httpTimeout)"},
                                                     55,
                                                     110,
                                                     0}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A port written in SERVER serves when PORT is not given.
TEST(ServerAddress, PortWrittenInServerIsUsed)
{
    TempDir dir;
    const auto folder = dir.path() / "fake";
    std::filesystem::create_directories(folder);
    fakebi::FakeBiProcess::Options options;
    options.folder = folder.string();
    options.scenarioJson = std::string("{") + kCatalog + "}";
    fakebi::FakeBiProcess fake(options);
    // Has to come before odbc.ini is written, because the port goes into the SERVER value.
    fake.start();
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    // There is no PORT line, so the address is the single source of the port. The trailing slash
    // also checks that a path after the port does not disturb reading it.
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=http://127.0.0.1:" + std::to_string(fake.port()) + "/\n");
    const std::map<std::string, std::string> env{
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    // Run without -b, since isql leaves out its "Connected!" banner in batch mode and the check
    // below looks for it.
    const CommandResult r = runCommand("isql -v qv u p", env, "quit\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Connected!"), std::string::npos) << r.output;
}

// The BI server on the IPv6 loopback: SERVER as "[::1]" with PORT, or as an
// address naming its port; a query's rows come back, and a refused port is
// named with the host in its brackets.
TEST(ServerAddress, Ipv6LoopbackServerIsReachedAndNamedInBrackets)
{
    // Asks the system first, so that a machine or container without IPv6 skips the test instead of
    // failing it. If the ip command is not available, its output lacks the address as well and the
    // test is skipped too.
    const CommandResult lo = runCommand("ip -6 addr show dev lo", {});
    if (lo.output.find("::1/128") == std::string::npos)
        GTEST_SKIP() << "this machine has no IPv6 loopback (ip -6 addr: " << lo.output << ")";
    TempDir dir;
    const auto folder = dir.path() / "fake";
    std::filesystem::create_directories(folder);
    fakebi::FakeBiProcess::Options options;
    options.folder = folder.string();
    // The plain address, without brackets. Those belong to the SERVER texts, where they separate
    // the address from a port.
    options.address = "::1";
    options.scenarioJson = std::string("{") + kCatalog + "}";
    fakebi::FakeBiProcess fake(options);
    fake.start();
    const std::string port = std::to_string(fake.port());
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    // Three data sources share one file: v6 gives host and port separately, v6url has them in one
    // address with an upper-case scheme and a path, and v6refused points to a port where nothing
    // should listen.
    writeFile(dir.path() / "odbc.ini", "[v6]\nDriver=Quorvane Driver\nSERVER=[::1]\nPORT=" + port +
                                           "\n[v6url]\nDriver=Quorvane Driver\nSERVER=HTTP://[::1]:" + port +
                                           "/analytics\n[v6refused]\nDriver=Quorvane Driver\nSERVER=[::1]\nPORT=" +
                                           std::to_string(unusedPort()) + "\n");
    const std::map<std::string, std::string> env{
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    // Both spellings must lead to the same server and the same row. The trace adds the data
    // source's name to a failure, which would otherwise look the same for either.
    for (const char* dsn : {"v6", "v6url"}) {
        SCOPED_TRACE(dsn);
        // The SQL has to keep FROM "Sales", as that is what the catalogue's regular expression
        // matches.
        const CommandResult r =
            runCommand(std::string("isql -v -b ") + dsn + " u p", env, "SELECT \"Id\" FROM \"Sales\".\"Orders\"\n", 60);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The one row's value as isql draws it in its result table, which shows that data was
        // fetched and not just that the logon worked.
        EXPECT_NE(r.output.find("| 1"), std::string::npos) << r.output;
    }
    const CommandResult refused = runCommand("isql -v -b v6refused u p", env, "quit\n", 60);
    EXPECT_NE(refused.output.find("[08001]"), std::string::npos) << refused.output;
    // The text stops at the colon because the unused port was written straight into odbc.ini and
    // not kept. The closing bracket before the colon is the point of the check: without it, the
    // port would run into the address.
    EXPECT_NE(refused.output.find("connection refused by [::1]:"), std::string::npos) << refused.output;
}

} // namespace
