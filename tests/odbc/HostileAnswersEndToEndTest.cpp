// The shipped driver in pyodbc against a server that answers badly on purpose
// (tests/fakes/hostile_bi_server.py): elements nested a hundred thousand deep
// in the logon's answer, in a query's SOAP body, in its rowset and in a cell;
// answers that never end; a large page of a shape read whole; a fault of a
// megabyte; schemas wider than an ODBC count; cells XML or the column's type
// cannot carry; faults that echo secrets. The client's process lives, its
// peak memory stays bounded, and the error says what happened and where.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <iostream>

namespace
{

// The hostile server as a process of its own on 127.0.0.1. Its log holds the
// requests it received ("operation outputFormat") and "client-left" for each
// answer the client closed the connection of.
class HostileServer : public PythonServerProcess
{
  public:
    HostileServer(const std::filesystem::path& folder, const std::string& mode, int megabytes)
        : PythonServerProcess(HOSTILE_SERVER_PATH, folder / "port", {mode, std::to_string(megabytes)})
    {
    }
};

// Connects, runs a query and reads its rows; prints the outcome line
// ("ROWS n", "CONNECT-ERROR state message", "FETCH-ERROR n state message"),
// "END text" (the message's last 100 characters), "LENGTH n" (its length)
// and "MAXRSS kb" (the process's peak).
const char* const kScript = R"(import pyodbc, resource, sys
def done(line, message=''):
    print(line + ' ' + repr(message[:600]))
    print('END ' + repr(message[-100:]))
    print('LENGTH %d' % len(message))
    print('MAXRSS %d' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    sys.exit(0)
try:
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
except pyodbc.Error as e:
    done('CONNECT-ERROR %s' % e.args[0], e.args[1] if len(e.args) > 1 else '')
cur = c.cursor()
n = 0
try:
    cur.execute('SELECT "T"."Id", "T"."Name" FROM "Sales"."T"')
    while True:
        r = cur.fetchone()
        if r is None:
            break
        n += 1
except pyodbc.Error as e:
    done('FETCH-ERROR %d %s' % (n, e.args[0]), e.args[1] if len(e.args) > 1 else '')
c.close()
done('ROWS %d' % n)
)";

struct Case {
    const char* name;
    const char* mode;
    int megabytes;                 // of the large answers
    const char* settings;          // Quorvane.config
    const char* outcome;           // the outcome line begins so
    const char* says[3];           // texts the message holds ("@" stands for 127.0.0.1:port)
    size_t mostRssMB;              // the client's peak
    bool connectionClosed = false; // the client closed the connection during the answer
    const char* logSays = "";      // a text of the driver's log ("" for none)
};

// What the messages say: the request and what happened to its answer.
const char* const kQuery = "xmlViewService #executeSQLQuery";
const char* const kTooDeep = "256 levels";
const char* const kBound = "MaxAnswerMB=32\n";
const char* const kPastBound = "larger than 32 MB (MaxAnswerMB)";

const Case kCases[] = {
    {"DeepLogon", "deep-logon", 1, "", "CONNECT-ERROR 08001", {"@", "nQSessionService #logon", kTooDeep}, 200},
    {"DeepSoapBody", "deep-soap", 1, "", "FETCH-ERROR 0", {"@", kQuery, kTooDeep}, 200},
    {"DeepRowset", "deep-rowset", 1, "", "FETCH-ERROR 0", {"@", kQuery, kTooDeep}, 200},
    {"DeepCell", "deep-cell", 1, "", "FETCH-ERROR 0", {"@", kQuery, kTooDeep}, 200},
    {"EndlessRows", "endless-rows", 1, kBound, "FETCH-ERROR", {"@", kQuery, kPastBound}, 250, true},
    {"EndlessBeginning", "endless-head", 1, kBound, "FETCH-ERROR 0", {"@", kQuery, kPastBound}, 250, true},
    {"LargeAnswerPastTheBound", "large-whole", 48, kBound, "FETCH-ERROR 0", {"@", kQuery, kPastBound}, 200, true},
    // 48 MB of rows in a shape read whole: about twice the answer at the
    // most (it was six times), the rows the client is handed included.
    {"LargeAnswerReadWhole", "large-whole", 48, "", "ROWS 433893", {"", "", ""}, 48 * 3 + 60},
    {"LargeAnswerReadAsItArrives", "large-chunked", 48, "", "ROWS 433893", {"", "", ""}, 48 * 2 + 60},
    {"MegabyteFault", "big-fault", 1, "", "FETCH-ERROR 0", {"Query failed: xxx", "(cut: ", ""}, 250},
    // A cell for a column the schema does not have: the rows come, the
    // cell is dropped and the log says so.
    {"CellPastTheSchema", "wide-row", 1, "", "ROWS 2", {"", "", ""}, 200, false, "1 cells of the page name a column"},
    // More columns than an ODBC count (SQLSMALLINT) holds: an error, never a
    // count that wrapped round (4,464 for 70,000, negative for 100,000).
    {"SchemaPastOdbcCount", "wide-schema", 70000, "", "FETCH-ERROR 0", {"@", "70000 columns", "32767"}, 400},
    {"SchemaPastOdbcSign", "wide-schema", 100000, "", "FETCH-ERROR 0", {"@", "100000 columns", "32767"}, 400},
    {"SchemaWithinOdbcCount", "wide-schema", 32000, "", "ROWS 1", {"", "", ""}, 400},
    // A page that is not consistent is an error naming the row, the column
    // and what is wrong with it, never rows.
    {"CellTwice", "cell-twice", 1, "", "FETCH-ERROR 0", {"row 2", "two cells", "Column1"}, 200},
    // A cell that holds no text (a NUL, a lone surrogate) or a date of year
    // 0 is refused when it is read; the row before it is read.
    {"CellLoneSurrogate",
     "cell-surrogate",
     1,
     "",
     "FETCH-ERROR 1 22018",
     {"Invalid character value", "column 2", ""},
     200},
    {"CellNul", "cell-nul", 1, "", "FETCH-ERROR 1 22018", {"Invalid character value", "column 2", ""}, 200},
    {"DateOfYearZero", "date-year-0", 1, "", "FETCH-ERROR 1 22007", {"Invalid datetime format", "column 1", ""}, 200},
    // The connection lost right after the last whole row: every row that
    // came is handed out, then the loss (it was 0 rows, and 11 of 12).
    {"EveryRowBeforeALostConnection",
     "rows-then-close",
     1,
     "",
     "FETCH-ERROR 2001 08S01",
     {"@", "was lost on the way", "The rows fetched before it are complete"},
     250},
    {"EveryRowDrippedBeforeALostConnection",
     "drip-then-close",
     1,
     "",
     "FETCH-ERROR 12 08S01",
     {"@", "was lost on the way", ""},
     200},
};

class HostileAnswersTest : public testing::TestWithParam<Case>
{
};

TEST_P(HostileAnswersTest, TheClientLivesWithinBoundedMemoryAndIsToldWhatHappenedWhere)
{
    const Case& c = GetParam();
    TempDir dir;
    writeDriverSettings(dir, c.settings);
    HostileServer server(dir.path(), c.mode, c.megabytes);
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\n");
    writeFile(dir.path() / "script.py", kScript);
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), env, "", 120);
    SCOPED_TRACE(r.output.substr(0, 2000));
    std::cout << c.name << ": " << r.output.substr(0, 300) << "\n  peak " << outputLine(r, "MAXRSS") << " kB"
              << std::endl;
    ASSERT_EQ(r.exitCode, 0) << "the client's process died";

    EXPECT_EQ(r.output.rfind(c.outcome, 0), 0u);
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    for (const char* text : c.says) {
        const std::string expected = std::string(text) == "@" ? where : text;
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected;
    }
    EXPECT_LT(std::stoul(outputLine(r, "LENGTH")), 5000u) << "the message stays readable";
    EXPECT_LT(std::stoul(outputLine(r, "MAXRSS")), c.mostRssMB * 1024) << "peak memory of the client";
    if (*c.logSays) {
        const std::string log = readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log");
        EXPECT_NE(log.find(c.logSays), std::string::npos) << c.logSays;
    }
    if (c.connectionClosed) {
        // The server notices on its next write.
        for (int i = 0; i < 100 && server.log().find("client-left") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(server.log().find("client-left"), std::string::npos) << server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswersTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A row that has come whole is handed out at once, not when more of the page
// comes: the server sends the first row (12 KB, in 4 KB pieces), then pauses
// before the rest.
TEST(HostileAnswers, AWholeRowIsHandedOutWithoutWaitingForTheRestOfThePage)
{
    constexpr int kPauseSeconds = 4;
    TempDir dir;
    writeDriverSettings(dir, "");
    HostileServer server(dir.path(), "row-then-pause", kPauseSeconds);
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\n");
    writeFile(dir.path() / "script.py", R"(import pyodbc, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
started = time.monotonic()
cur.execute('SELECT "T"."Id", "T"."Name" FROM "Sales"."T"')
first = cur.fetchone()
print('FIRST %d %d' % (int((time.monotonic() - started) * 1000), len(first[1])))
print('ROWS %d' % (1 + len(cur.fetchall())))
print('ALL %d' % int((time.monotonic() - started) * 1000))
)");
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), env, "", 120);
    SCOPED_TRACE(r.output.substr(0, 2000));
    ASSERT_EQ(r.exitCode, 0) << "the client's process died";
    const std::string first = outputLine(r, "FIRST");
    ASSERT_EQ(first.rfind("<no", 0), std::string::npos);
    const unsigned long firstMs = std::stoul(first);
    EXPECT_EQ("12288", first.substr(first.find(' ') + 1)) << "the first row's cell";
    EXPECT_EQ("20", outputLine(r, "ROWS"));
    // The rest of the page came after the pause: the first row came before.
    const unsigned long allMs = std::stoul(outputLine(r, "ALL"));
    std::cout << "first row after " << firstMs << " ms, the whole page after " << allMs << " ms" << std::endl;
    EXPECT_GE(allMs, kPauseSeconds * 1000ul);
    EXPECT_LT(firstMs, allMs - kPauseSeconds * 1000ul / 2) << "the first row waited for the rest of the page";
}

// A fault of tens of megabytes that echoes what the request carried (the
// logon's password, the query's session id): the client's peak stays a small
// multiple of the fault, the log holds the fault once, cut, with the secrets
// masked, and the message the application reads never holds a session id.
const char* const kFaultScript = R"(import pyodbc, resource, sys
try:
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=Hunt2Secret-pw')
    c.cursor().execute('SELECT "T"."Id", "T"."Name" FROM "Sales"."T"').fetchall()
    print('NO-ERROR')
except pyodbc.Error as e:
    print('ERROR %s %r' % (e.args[0], (e.args[1] if len(e.args) > 1 else '')[:3000]))
print('MAXRSS %d' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
)";

struct FaultCase {
    const char* name;
    const char* mode;
    const char* says;      // in the message
    const char* operation; // the requests answered with the fault
};

class HostileFaultTest : public testing::TestWithParam<FaultCase>
{
};

TEST_P(HostileFaultTest, IsLoggedOnceCutAndMasked)
{
    const FaultCase& c = GetParam();
    constexpr int kFaultMB = 30;
    TempDir dir;
    writeDriverSettings(dir, "");
    HostileServer server(dir.path(), c.mode, kFaultMB);
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\n");
    writeFile(dir.path() / "script.py", kFaultScript);
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), env, "", 120);
    SCOPED_TRACE(r.output.substr(0, 3000));
    std::cout << c.name << ": peak " << outputLine(r, "MAXRSS") << " kB" << std::endl;
    ASSERT_EQ(r.exitCode, 0) << "the client's process died";
    EXPECT_EQ(r.output.rfind("ERROR ", 0), 0u);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.says;
    EXPECT_EQ(r.output.find("s123456789"), std::string::npos) << "the session id in the message";
    EXPECT_EQ(r.output.find("Hunt2Secret-pw"), std::string::npos) << "the password in the message";
    // A small multiple of the answer (it was 39 times its size).
    EXPECT_LT(std::stoul(outputLine(r, "MAXRSS")), (5 * kFaultMB + 60) * 1024ul) << "peak memory of the client";

    const std::string log = readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log");
    EXPECT_LT(log.size(), 200000u) << "the fault is cut before it is logged";
    EXPECT_EQ(log.find("Hunt2Secret-pw"), std::string::npos) << "the password in the log";
    EXPECT_EQ(log.find("s123456789"), std::string::npos) << "the session id in the log";
    size_t dumps = 0;
    for (size_t at = log.find("OBIEE returned Error code :"); at != std::string::npos;
         at = log.find("OBIEE returned Error code :", at + 1))
        ++dumps;
    // Each answer once (the client may send the request again: the driver
    // resends a failed query once, the Driver Manager a failed connect).
    size_t answers = 0;
    const std::string requests = server.log();
    for (size_t at = requests.find(c.operation); at != std::string::npos; at = requests.find(c.operation, at + 1))
        ++answers;
    EXPECT_GE(answers, 1u);
    EXPECT_EQ(dumps, answers) << "each fault is logged once";
}

const FaultCase kFaultCases[] = {
    {"LogonFaultEchoingThePassword", "logon-fault", "Invalid password", "logon "},
    {"QueryFaultEchoingTheSessionId", "query-fault", "Query of session", "executeSQLQuery "},
};

INSTANTIATE_TEST_SUITE_P(Faults, HostileFaultTest, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
