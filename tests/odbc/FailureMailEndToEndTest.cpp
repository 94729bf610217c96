// The failure mail of a server deployment (a Tableau Server process) as the
// application sees it: the failed query returns its error at once whatever
// the mail service does, the process ends promptly and cleanly, and the
// service gets the post. The mail worker goes when the Driver Manager unloads
// the driver, and the application goes on without it.
#include "FakeBiDsn.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;

namespace
{

const char* const kScenario =
    R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
    R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
    R"("columns":[{"name":"Id","type":"integer"}]}]}]},)"
    R"("queries":[{"match":"substring","sql":"AS \"Id\"","columns":[{"name":"Id","type":"integer"}],)"
    R"("rows":[[1]]}]})";

// Not in the scenario: the server answers it with a fault.
const char* const kFailingQuery = R"(SELECT "T"."Gone" AS "Gone" FROM "Sales"."T")";

// A mail service of a fake site: an answer, or a body a blank every 200 ms
// without end.
const char* const kAnsweringSite = R"({"routes": [{"method": "POST", "path": "/v3/mail/send", "status": 202}]})";
const char* const kDrippingSite =
    R"({"routes": [{"method": "POST", "path": "/v3/mail/send", "status": 200, "endless": "drip", "body": " "}]})";

class FailureMailEndToEndTest : public testing::Test
{
  protected:
    FailureMailEndToEndTest() : dsn(dir, kScenario, QV_DRIVER_PATH)
    {
        writeDriverSettings(dir, "IsNotifyReportFailuresEnabled=1\nNotificationEmailID=ops@example.com\n");
    }

    // The mail account (owner-only, as the driver requires) naming the
    // endpoint and the CA that verifies it.
    void writeMailAccount(const std::string& endpoint, const std::string& caFile)
    {
        const fs::path file = dir.path() / "Kestrova" / "Quorvane" / "Quorvane.mail.config";
        writeFile(file, "MailEndpoint=" + endpoint + "\nMailApiKey=SG.e2eMailKey77\nMailCAFile=" + caFile +
                            "\nMailSender=driver@example.com\nMailTemplateQueryErrors=d-0\n");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::string driverLog() const
    {
        const fs::path log = dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log";
        return fs::exists(log) ? readFile(log) : std::string();
    }

    // No proxy of the machine between the driver and the loopback services.
    std::map<std::string, std::string> env() const
    {
        std::map<std::string, std::string> e = dsn.env();
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            e[name] = "";
        e["no_proxy"] = "*";
        return e;
    }

    TempDir dir;
    FakeBiDsn dsn;
};

// pyodbc in a Tableau Server process fails one query and leaves at once, the
// way a one-off extract refresh does.
const char* const kOneFailureScript = R"py(import pyodbc, sys, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', autocommit=True)
cur = c.cursor()
t = time.monotonic()
try:
    cur.execute('{query}')
    print('EXECUTE ok')
except pyodbc.Error as e:
    print('EXECUTE failed %.3f %s' % (time.monotonic() - t, e))
print('EXITING %.3f' % time.time())
sys.stdout.flush()
)py";

TEST_F(FailureMailEndToEndTest, TheFailedQueryAndTheProcessNeverWaitForTheMailService)
{
    FakeWebSite answering(kAnsweringSite), dripping(kDrippingSite);
    ASSERT_TRUE(answering.start());
    ASSERT_TRUE(dripping.start());
    SilentPort silent;
    const struct {
        const char* name;
        FakeWebSite* site; // nullptr: the silent service
        const char* logged;
    } cases[] = {
        {"answering", &answering, "Mail sent successfully"},
        {"dripping", &dripping, ""},
        {"silent", nullptr, ""},
    };
    std::string script = kOneFailureScript;
    script.replace(script.find("{query}"), 7, kFailingQuery);
    writeFile(dir.path() / "failure.py", script);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string endpoint =
            (c.site ? c.site->httpsUrl("mail.localhost") : "https://localhost:" + std::to_string(silent.port())) +
            "/v3/mail/send";
        writeMailAccount(endpoint, (c.site ? c.site : &answering)->caFile());
        const size_t logBefore = driverLog().size();
        const CommandResult r = runCommand(toolCommand(dir, kTableauServerTool, (dir.path() / "failure.py").string()),
                                           env(), std::string(), 60);
        const double ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The error at once: the post's time-out is 300 s.
        const std::string execute = outputLine(r, "EXECUTE");
        ASSERT_EQ(execute.rfind("failed ", 0), 0u) << r.output;
        EXPECT_LT(std::stod(execute.substr(7)), 5.0) << execute;
        EXPECT_NE(execute.find("Gone"), std::string::npos) << execute;
        // Gone promptly after its last line.
        const std::string exiting = outputLine(r, "EXITING");
        ASSERT_EQ(exiting.find("<no"), std::string::npos) << r.output;
        EXPECT_LT(ended - std::stod(exiting), 10.0) << r.output;

        const std::string log = driverLog().substr(logBefore);
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        if (c.site) {
            const std::vector<FakeRequest> seen = c.site->requests();
            ASSERT_EQ(seen.size(), 1u) << log;
            EXPECT_EQ(seen[0].method, "POST");
            EXPECT_EQ(seen[0].header("authorization"), "Bearer SG.e2eMailKey77");
            EXPECT_NE(seen[0].body.find("\\\"Gone\\\""), std::string::npos) << seen[0].body;
        } else {
            EXPECT_TRUE(silent.connectedTo()) << "the mail was not posted: " << log;
        }
        EXPECT_EQ(log.find("SG.e2eMailKey77"), std::string::npos);
    }
}

// An application that unloads the driver (dlclose) once its handles are
// freed, while the mail worker is in the middle of a post to a service that
// drips, keeps running and exits cleanly; the unload does not wait for the
// post's time-out. Once the driver is unmapped, none of its threads is left.
TEST_F(FailureMailEndToEndTest, UnloadingTheDriverEndsTheMailWorker)
{
    FakeWebSite dripping(kDrippingSite);
    ASSERT_TRUE(dripping.start());
    writeMailAccount(dripping.httpsUrl("mail.localhost") + "/v3/mail/send", dripping.caFile());
    const std::string arguments = std::string("'DSN=qv;UID=alice;PWD=pw' ") + "'" + kFailingQuery + "' " +
                                  QV_DRIVER_PATH + " " + dripping.folder() + "/requests.log";
    // Arguments after the shell's name, outside its single-quoted command.
    const std::string command =
        toolCommand(dir, kTableauServerTool, "\"$@\"", DRIVER_UNLOAD_PROBE) + " probe " + arguments;
    const CommandResult r = runCommand(command, env(), std::string(), 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("\nDONE\n"), std::string::npos) << r.output;
    const std::string execute = outputLine(r, "EXECUTE");
    ASSERT_EQ(execute.rfind("failed ", 0), 0u) << r.output;
    EXPECT_LT(std::stod(execute.substr(7)), 5.0) << execute;
    ASSERT_EQ(dripping.requests().size(), 1u) << r.output;

    EXPECT_GT(std::stoi(outputLine(r, "THREADS-LOADED")), std::stoi(outputLine(r, "THREADS-BEFORE"))) << r.output;
    EXPECT_LT(std::stod(outputLine(r, "UNLOAD-SECONDS")), 10.0) << r.output;
    EXPECT_EQ(outputLine(r, "MAPPED-LOADED"), "1") << r.output;
    if (outputLine(r, "MAPPED-UNLOADED") == "0") {
        EXPECT_EQ(outputLine(r, "THREADS-UNLOADED"), outputLine(r, "THREADS-BEFORE")) << r.output;
    }
}

} // namespace
