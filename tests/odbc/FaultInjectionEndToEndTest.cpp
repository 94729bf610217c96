// Faults injected between the shipped driver and the fake BI server, seen
// from pyodbc: answers cut short or lost after the server carried the
// request out, a server that hangs, HTML pages with 200 and 500, SOAP faults
// and an invalidated session, on the logon, the execute and the first, a
// middle and the last page of 1000 rows in pages of 100. For each the client
// gets every row or an error with a record, never fewer rows with success;
// it waits one time-out at most; and the settings file, the cache files and
// the shared segments stay whole, so the next connection reads all rows.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

namespace
{

const int kRows = 1000;
const char* const kQuery = "SELECT \"T\".\"Id\" AS \"Id\", \"T\".\"Name\" AS \"Name\" FROM \"Sales\".\"T\"";
// The request time-out in minutes (the setting's unit), so a hang costs a
// minute: only a few cases hang.
const int kTimeoutMinutes = 1;
const char* const kSettings = "MaxRowsFetched=100\nhttpTimeout=1\n";

struct Fault {
    const char* name;      // test name part
    const char* operation; // operation of the fake server
    int onCall;            // which call of it
    const char* rule;      // the rest of the fault rule (JSON members)
    bool hangs;            // the client waits for its time-out
};

// The paged query is the second executeSQLQuery (the first asks for the
// schema); its answer carries the first page. fetchNext 1 brings page 2,
// 5 page 6, 9 the last page.
const Fault kFaults[] = {
    {"LogonCut", "logon", 1, R"("kind":"truncate","served":true)", false},
    {"LogonDropped", "logon", 1, R"("kind":"drop","served":true)", false},
    {"LogonHangs", "logon", 1, R"("kind":"hang","hangMs":150000)", true},
    {"LogonHtml200", "logon", 1, R"("kind":"html","status":200)", false},
    {"LogonHtml500", "logon", 1, R"("kind":"html","status":500)", false},
    {"LogonSoapFault", "logon", 1, R"("kind":"soap","fault":{"code":"S3JT2YUU","message":"Invalid user"})", false},
    {"SchemaCut", "executeSQLQuery", 1, R"("kind":"truncate","served":true)", false},
    {"SchemaSoapFault", "executeSQLQuery", 1, R"("kind":"soap","fault":{"nqsError":"46008"})", false},
    {"SchemaSessionInvalid", "executeSQLQuery", 1, R"("kind":"soap","fault":{"code":"IAI2Z2JJ"})", false},
    {"FirstPageCut", "executeSQLQuery", 2, R"("kind":"truncate","served":true)", false},
    {"FirstPageDropped", "executeSQLQuery", 2, R"("kind":"drop","served":true)", false},
    {"FirstPageHtml200", "executeSQLQuery", 2, R"("kind":"html","status":200)", false},
    {"FirstPageHtml500", "executeSQLQuery", 2, R"("kind":"html","status":500)", false},
    {"FirstPageSoapFault", "executeSQLQuery", 2, R"("kind":"soap","fault":{"nqsError":"46008"})", false},
    {"FirstPageSessionInvalid", "executeSQLQuery", 2, R"("kind":"soap","fault":{"code":"IAI2Z2JJ"})", false},
    {"MiddlePageCut", "fetchNext", 5, R"("kind":"truncate","served":true)", false},
    {"MiddlePageDropped", "fetchNext", 5, R"("kind":"drop","served":true)", false},
    {"MiddlePageHangs", "fetchNext", 5, R"("kind":"hang","hangMs":150000,"served":true)", true},
    {"MiddlePageHtml200", "fetchNext", 5, R"("kind":"html","status":200)", false},
    {"MiddlePageHtml500", "fetchNext", 5, R"("kind":"html","status":500)", false},
    {"MiddlePageSoapFault", "fetchNext", 5, R"("kind":"soap","fault":{"nqsError":"46008"})", false},
    {"MiddlePageSessionInvalid", "fetchNext", 5, R"("kind":"soap","fault":{"code":"IAI2Z2JJ"})", false},
    {"SecondPageCut", "fetchNext", 1, R"("kind":"truncate","served":true)", false},
    {"LastPageCut", "fetchNext", 9, R"("kind":"truncate","served":true)", false},
    {"LastPageDropped", "fetchNext", 9, R"("kind":"drop","served":true)", false},
    {"LastPageHtml500", "fetchNext", 9, R"("kind":"html","status":500)", false},
    {"LastPageSessionInvalid", "fetchNext", 9, R"("kind":"soap","fault":{"code":"IAI2Z2JJ"})", false},
};

std::string scenario(const Fault& f)
{
    std::ostringstream rows;
    for (int i = 1; i <= kRows; ++i)
        rows << (i > 1 ? "," : "") << "[" << i << ",\"name " << i << "\"]";
    std::ostringstream s;
    s << R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
      << R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
      << R"("columns":[{"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}]}]}]},)"
      << R"("queries":[{"match":"substring","sql":"\"T\".\"Name\" AS \"Name\"","columns":[)"
      << R"({"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}],"rows":[)" << rows.str() << "]}],"
      << R"("faults":[{"operation":")" << f.operation << R"(","onCall":)" << f.onCall << R"(,"times":1,)" << f.rule
      << "}]}";
    return s.str();
}

// Connects, runs the query and reads row by row. Prints "ROWS n" when the
// rows ended, "CONNECT-ERROR state message" or "FETCH-ERROR n state message"
// (n rows read before), then "SECONDS s". Rows must come in order.
const char* const kScript = R"(import pyodbc, sys, time
query = sys.argv[1]
start = time.monotonic()
def done(line):
    print(line)
    print('SECONDS %.1f' % (time.monotonic() - start))
    sys.exit(0)
try:
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
except pyodbc.Error as e:
    done('CONNECT-ERROR %s %r' % (e.args[0], e.args[1][:300] if len(e.args) > 1 else ''))
cur = c.cursor()
n = 0
try:
    cur.execute(query)
    while True:
        r = cur.fetchone()
        if r is None:
            break
        n += 1
        assert r[-2] == n and r[-1] == 'name %d' % n, (n, r)
except pyodbc.Error as e:
    done('FETCH-ERROR %d %s %r' % (n, e.args[0], e.args[1][:300] if len(e.args) > 1 else ''))
c.close()
done('ROWS %d' % n)
)";

// The files of a folder (recursively) with their contents.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), folder).string()] = readFile(e.path());
    return out;
}

class FaultInjectionTest : public testing::TestWithParam<Fault>
{
  protected:
    TempDir dir;
    std::filesystem::path data = dir.path() / "Kestrova" / "Quorvane";

    ScriptOutcome run(FakeBiDsn& dsn)
    {
        const CommandResult r = dsn.python(kScript, "'" + std::string(kQuery) + "'", 4 * 60 * kTimeoutMinutes);
        EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
        return readScriptOutcome(r);
    }
};

TEST_P(FaultInjectionTest, EveryRowOrAnErrorWithARecord)
{
    const Fault& f = GetParam();
    writeDriverSettings(dir, kSettings);
    FakeBiDsn dsn(dir, scenario(f), QV_DRIVER_PATH);

    const ScriptOutcome o = run(dsn);
    SCOPED_TRACE(o.output.substr(0, 3000));
    std::cout << f.name << ": " << o.line << " (" << o.seconds << " s)" << std::endl;
    const bool allRows = o.line == "ROWS " + std::to_string(kRows);
    if (!allRows) {
        // Fewer rows only with an error that says something.
        ASSERT_TRUE(o.line.rfind("CONNECT-ERROR ", 0) == 0 || o.line.rfind("FETCH-ERROR ", 0) == 0) << o.line;
        EXPECT_GT(o.line.size(), 30u) << o.line;
    }
    // A page that cannot be asked for again ends the read with an error.
    if (std::string(f.operation) == "fetchNext" && std::string(f.rule).find("\"served\":true") != std::string::npos) {
        EXPECT_FALSE(allRows) << o.line;
    }
    // One time-out at most (and one pause before a resend), never two.
    ASSERT_GE(o.seconds, 0);
    EXPECT_LT(o.seconds, f.hangs ? 2 * 60.0 * kTimeoutMinutes : 60.0 * kTimeoutMinutes);

    // The settings are as they were; the cache and the shared segments serve
    // the next connection, which gets every row (the fault fires once).
    EXPECT_EQ(readFile(data / "Quorvane.config"), kSettings);
    const auto cacheAfterFault = filesUnder(data / "cache");
    for (const auto& file : cacheAfterFault)
        EXPECT_FALSE(file.second.empty()) << file.first;
    const ScriptOutcome again = run(dsn);
    EXPECT_EQ(again.line, "ROWS " + std::to_string(kRows)) << again.output.substr(0, 3000);
    EXPECT_EQ(readFile(data / "Quorvane.config"), kSettings);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

} // namespace
