// The driver against servers that treat the HTTP connection each way
// HTTP/1.1 allows, seen from pyodbc: one that closes after a "close" request
// without saying so, one that answers "close" in kind, one that keeps
// connections alive and closes them when idle, and one that ignores "close"
// and keeps every connection open. With each, connecting, a one-row query and
// a query of three pages finish in seconds with every row; every request
// carries exactly one Connection header; no page is asked for twice; and a
// page cut in the middle still ends the read with the lost-page error.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

namespace
{

const char* const kSettings = "MaxRowsFetched=100\nhttpTimeout=1\n";
const int kPagedRows = 250; // pages of 100, 100 and 50
const char* const kSmallQuery = "SELECT \"T\".\"Id\" AS \"One\" FROM \"Sales\".\"T\"";
const char* const kPagedQuery = "SELECT \"T\".\"Id\" AS \"Id\", \"T\".\"Name\" AS \"Name\" FROM \"Sales\".\"T\"";

struct Mode {
    const char* name;       // test name part
    const char* connection; // the fake server's "connection" member
};

const Mode kModes[] = {
    {"SilentClose", "silent-close"},
    {"EchoClose", "echo-close"},
    {"IdleClose", "idle-close"},
    {"IgnoreClose", "ignore-close"},
};

std::string scenario(const Mode& m, const std::string& faults)
{
    std::ostringstream rows;
    for (int i = 1; i <= kPagedRows; ++i)
        rows << (i > 1 ? "," : "") << "[" << i << ",\"name " << i << "\"]";
    std::ostringstream s;
    s << R"({"connection":")" << m.connection << R"(","idleCloseMs":150,)"
      << R"("users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
      << R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
      << R"("columns":[{"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}]}]}]},)"
      << R"("queries":[{"match":"substring","sql":"\"T\".\"Name\" AS \"Name\"","columns":[)"
      << R"({"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}],"rows":[)" << rows.str() << "]},"
      << R"({"match":"substring","sql":"AS \"One\"","columns":[{"name":"One","type":"integer"}],)"
      << R"("rows":[[7]]}],)"
      << R"("faults":[)" << faults << "]}";
    return s.str();
}

// Connects, runs the one-row query, waits longer than the idle server keeps
// a connection, then reads the paged query row by row. Prints "SMALL n",
// "ROWS n" or "CONNECT-ERROR state message" / "FETCH-ERROR n state message",
// then "SECONDS s".
const char* const kScript = R"(import pyodbc, sys, time
small, paged = sys.argv[1], sys.argv[2]
start = time.monotonic()
def done(line):
    print(line)
    print('SECONDS %.1f' % (time.monotonic() - start))
    sys.exit(0)
try:
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
except pyodbc.Error as e:
    done('CONNECT-ERROR %s %r' % (e.args[0], e.args[1][:400] if len(e.args) > 1 else ''))
cur = c.cursor()
n = 0
try:
    got = cur.execute(small).fetchall()
    print('SMALL %d %s' % (len(got), got[0][0] if got else '-'))
    time.sleep(0.4)
    cur.execute(paged)
    while True:
        r = cur.fetchone()
        if r is None:
            break
        n += 1
        assert r[0] == n and r[1] == 'name %d' % n, (n, r)
except pyodbc.Error as e:
    done('FETCH-ERROR %d %s %r' % (n, e.args[0], e.args[1][:400] if len(e.args) > 1 else ''))
c.close()
done('ROWS %d' % n)
)";

// How often a header is present in one line of the fake server's request
// log (its "headers" object lists every header as received, repeats too).
int headerCount(const std::string& logLine, const std::string& name)
{
    const size_t from = logLine.find("\"headers\":{");
    const size_t to = logLine.find('}', from);
    if (from == std::string::npos || to == std::string::npos)
        return -1;
    std::string headers = logLine.substr(from, to - from);
    for (char& c : headers)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\"" + name + "\":";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int n = 0;
    for (size_t at = headers.find(key); at != std::string::npos; at = headers.find(key, at + 1))
        ++n;
    return n;
}

class ConnectionModesTest : public testing::TestWithParam<Mode>
{
  protected:
    TempDir dir;

    ScriptOutcome run(FakeBiDsn& dsn)
    {
        const CommandResult r =
            dsn.python(kScript, "'" + std::string(kSmallQuery) + "' '" + std::string(kPagedQuery) + "'", 180);
        EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
        return readScriptOutcome(r);
    }

    void prepareSettings() { writeDriverSettings(dir, kSettings); }

    static int count(const std::vector<std::string>& ops, const std::string& op)
    {
        return static_cast<int>(std::count(ops.begin(), ops.end(), op));
    }
};

TEST_P(ConnectionModesTest, EveryRowInSecondsWithOneConnectionHeader)
{
    prepareSettings();
    FakeBiDsn dsn(dir, scenario(GetParam(), ""), QV_DRIVER_PATH);
    const ScriptOutcome o = run(dsn);
    SCOPED_TRACE(o.output.substr(0, 3000));
    std::cout << GetParam().name << ": " << o.line << " (" << o.seconds << " s)" << std::endl;

    EXPECT_EQ(o.small, "SMALL 1 7");
    EXPECT_EQ(o.line, "ROWS " + std::to_string(kPagedRows));
    // A stall on a connection the server had closed costs tens of seconds.
    ASSERT_GE(o.seconds, 0);
    EXPECT_LT(o.seconds, 15.0);

    const std::vector<std::string> lines = dsn.server().logLines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(headerCount(line, "Connection"), 1) << line.substr(0, 600);
        EXPECT_EQ(headerCount(line, "Host"), 1) << line.substr(0, 600);
        EXPECT_EQ(line.find("\"outcome\":\"rejected\""), std::string::npos) << line.substr(0, 600);
    }
    // Each page asked for once: the first comes with the execute, then two
    // more, and nothing was sent twice.
    const std::vector<std::string> ops = dsn.operations();
    EXPECT_EQ(count(ops, "fetchNext"), 2);
    EXPECT_EQ(count(ops, "logon"), 1);
}

TEST_P(ConnectionModesTest, MiddlePageCutEndsTheReadWithTheLostPageError)
{
    prepareSettings();
    FakeBiDsn dsn(dir, scenario(GetParam(), R"({"operation":"fetchNext","onCall":1,"kind":"truncate","served":true})"),
                  QV_DRIVER_PATH);
    const ScriptOutcome o = run(dsn);
    SCOPED_TRACE(o.output.substr(0, 3000));
    std::cout << GetParam().name << ": " << o.line << " (" << o.seconds << " s)" << std::endl;

    EXPECT_EQ(o.small, "SMALL 1 7");
    // The first page whole, then the complete rows of the half page that
    // came before the cut, then the error: never a row past the cut.
    ASSERT_EQ(o.line.rfind("FETCH-ERROR ", 0), 0u) << o.line;
    const int fetched = std::stoi(o.line.substr(12));
    EXPECT_GE(fetched, 100) << o.line;
    EXPECT_LT(fetched, 175) << o.line;
    EXPECT_NE(o.line.find(" 08S01 "), std::string::npos) << o.line;
    EXPECT_NE(o.line.find("A page of the query's rows was lost"), std::string::npos) << o.line;
    EXPECT_NE(o.line.find("127.0.0.1:" + std::to_string(dsn.server().port())), std::string::npos) << o.line;
    EXPECT_EQ(o.line.find("http_exception"), std::string::npos) << o.line;
    ASSERT_GE(o.seconds, 0);
    EXPECT_LT(o.seconds, 15.0);
    // The page the server handed out is not asked for again.
    EXPECT_EQ(count(dsn.operations(), "fetchNext"), 1);
}

// A plain-HTTP proxy that refuses the request itself (407, or 403 for a
// site it blocks): the message names the proxy and where its address came
// from; the BI server never sees the request.
TEST(ProxyFailure, RefusingProxyIsNamed)
{
    const char* const kRefusingProxy = R"(import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
status = int(sys.argv[2])
class Refuse(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        body = b'<html><body>Access denied by the proxy</body></html>'
        self.send_response(status, 'Proxy Authentication Required' if status == 407 else 'Forbidden')
        if status == 407:
            self.send_header('Proxy-Authenticate', 'Basic realm="proxy"')
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = HTTPServer(('127.0.0.1', 0), Refuse)
open(sys.argv[1] + '.tmp', 'w').write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
server.serve_forever()
)";
    for (const int status : {407, 403}) {
        SCOPED_TRACE(status);
        TempDir dir;
        writeDriverSettings(dir, kSettings);
        FakeBiDsn dsn(dir, scenario(kModes[1], ""), QV_DRIVER_PATH);
        writeFile(dir.path() / "proxy.py", kRefusingProxy);
        PythonServerProcess proxyProcess((dir.path() / "proxy.py").string(), dir.path() / "proxy-port",
                                         {std::to_string(status)});
        const std::string proxy = "127.0.0.1:" + std::to_string(proxyProcess.port());
        const CommandResult r =
            dsn.python(kScript, "'" + std::string(kSmallQuery) + "' '" + std::string(kPagedQuery) + "'", 120,
                       {{"http_proxy", "http://" + proxy}, {"no_proxy", ""}, {"NO_PROXY", ""}});
        EXPECT_NE(r.output.find("CONNECT-ERROR 08001"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("HTTP " + std::to_string(status)), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("proxy " + proxy), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("http_proxy"), std::string::npos) << r.output;
        if (status == 407) {
            EXPECT_NE(r.output.find("from the proxy " + proxy), std::string::npos) << r.output;
        }
        EXPECT_TRUE(dsn.server().logLines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionModesTest, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

} // namespace
