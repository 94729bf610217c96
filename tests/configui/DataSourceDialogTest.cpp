// The data-source setup dialog, the connection diagnostics and the report and
// subject-area list dialogs, driven through the headless dialog layer against
// the fake BI server and a temporary odbc.ini; the lists they save are then
// read by the driver in a pyodbc process.
#include "configui/DataSourceDialog.h"
#include "configui/CatalogListDialogs.h"
#include "configui/ConnectionDiagnostics.h"
#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "statement/catalog/BICache.h"
#include "tests/configui/ConfigUiTestSupport.h"
#include "tests/configui/DsnSetupTestSupport.h"
#include "tests/fakes/FakeBiServer.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using namespace configui;
using configuitest::RecordingShell;
using ksplatform::Dialog;

namespace fs = std::filesystem;

namespace
{

#ifdef QV_SANITIZED_BUILD
// In a sanitized build the tests stop before the part that has a Python process load the driver.
// What the dialogs themselves do is tested in both builds.
constexpr bool kDriverLoadable = false;
#else
constexpr bool kDriverLoadable = true;
#endif

// The fake server's default world: one user who can log on and two subject areas. Tests count on
// the spelling "HR" in capitals and on there being no third area.
const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales", "tables": [{"name": "Orders", "columns": [{"name": "Order Id", "type": "integer"}]}]},
    {"name": "HR", "tables": [{"name": "People", "columns": [{"name": "Name", "type": "varchar"}]}]}
  ]}
})";

// Gives an empty text for a file that cannot be opened, so a search in it finds nothing and a
// comparison with real content fails.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Reads the file anew at each call; tests keep one result as the state before an action and
// compare it with a later one.
std::string odbcIni()
{
    return readText(fs::path(dsnsetuptest::rootFolder) / "odbc.ini");
}

// Drops blanks at the front and leaves those at the end. That is enough for its one use, a server
// text typed with two leading blanks.
std::wstring trimmedCopy(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L' ');
    return first == std::wstring::npos ? std::wstring() : text.substr(first);
}

// A loopback port nothing listens on: bound, never listened on, closed.
int deadPort()
{
    // The zeroed address asks for port 0, which lets the system pick a free one; getsockname then
    // tells which. After the close a connection to it is refused at once, with no time-out to wait
    // for.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Runs a python script with the test's odbc.ini and data folder.
std::string python(const std::string& script, int& status)
{
    // The script is written into the test's root folder under a fixed name, so each call replaces
    // the one before. Scripts that need data find it next to themselves, under their own name with
    // .json added.
    const fs::path file = fs::path(dsnsetuptest::rootFolder) / "script.py";
    std::ofstream(file) << script;
    const std::string command = "/usr/bin/python3 " + file.string() + " 2>&1";
    std::string out;
    // The command sends error output into the same pipe, so a Python traceback ends up in the
    // returned text and in the failure message. When the process cannot be started, status keeps
    // the caller's value; callers that check it start with -1.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        status = ::pclose(pipe);
    }
    return out;
}

// Fixture with a fake BI server of its own for each test, so that counts of requests start at
// zero. A test opens the dialog, fills it, presses a button and calls settle, then looks at the
// recorded boxes, the server's requests and odbc.ini. The file is shared by the tests, which is
// why they use different data source names.
class DataSourceDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        server_ = std::make_unique<fakebi::FakeBiServer>(fakebi::Scenario::fromJson(kScenario));
        server_->start();
        port_ = std::to_wstring(server_->port());
        config_.setDefaults(cbiConfigSettingsTable);
    }
    void TearDown() override
    {
        // Explicit because shell_ is the last member and would be destroyed first. The dialog has
        // to end while the shell is still there, and before the procedure it refers to.
        dialog_.reset();
        procedure_.reset();
    }

    // Opens the setup dialog on a record of the request (1 add, 2 configure).
    Dialog& open(int request, const std::wstring& dsn = std::wstring(), DataSourceServices services = {})
    {
        // Ends the previous dialog, with its workers, before the record and the procedure it used
        // are replaced.
        dialog_.reset();
        record_ = std::make_unique<DSNinfo>();
        record_->Driver = L"Quorvane Driver";
        // For a new data source the name may be empty and is typed later. For an existing one it
        // selects the section the dialog loads its values from.
        record_->DSN = dsn;
        record_->setRequest(request);
        // The update check stays off the network.
        services.updateCheck = [](const UpdateCheckOptions&, const std::atomic<bool>*) { return UpdateCheckResult(); };
        procedure_ = std::make_unique<DataSourceDialog>(config_, *record_, std::move(services));
        dialog_ = std::make_unique<Dialog>(DataSourceDialog::dialogTemplate(), *procedure_);
        // Initialising fills the controls and starts the update check; the pump handles what is
        // already waiting, so a test meets the dialog at rest.
        dialog_->initialize();
        dialog_->pump();
        return *dialog_;
    }
    // Fills in the values that lead to the fake server, with the password left to the caller.
    // Typing counts as an edit even when the text is the same, so calling this after a successful
    // test would make the test out of date.
    void fill(Dialog& d, const std::wstring& dsn, const std::wstring& password)
    {
        d.type(IDC_DSN_NAME, dsn);
        d.type(IDC_DSN_SERVER, L"127.0.0.1");
        d.type(IDC_DSN_PORT, port_);
        d.type(IDC_DSN_UID, L"alice");
        d.type(IDC_DSN_PWD, password);
    }
    // Lets the running server check end and its outcome arrive.
    void settle(Dialog& d)
    {
        // Worker 0 means that no check was started, for instance because the input was refused
        // first. There is nothing to wait for then, but the pump still runs.
        const int worker = procedure_->checkWorker();
        if (worker) {
            ASSERT_TRUE(d.waitWorker(worker, std::chrono::seconds(60)));
        }
        d.pump();
    }
    // Counts the logon requests the server has received, whatever their outcome. Tests use it to
    // tell a check that was made from one that was skipped.
    int logons() const { return static_cast<int>(server_->requests("logon").size()); }

    CBIConfig config_;
    std::unique_ptr<fakebi::FakeBiServer> server_;
    std::wstring port_;
    std::unique_ptr<DSNinfo> record_;
    std::unique_ptr<DataSourceDialog> procedure_;
    std::unique_ptr<Dialog> dialog_;
    RecordingShell shell_;
};

// The port the dialog stores for an empty PORT is the one the connect reads
// from SERVER (a port written in it, else its scheme's).
TEST(DataSourcePort, DerivedFromTheServerText)
{
    // A port written in the address wins, so http with :9704 gives 9704 and not 80. Without one
    // the scheme decides, 443 or 80, and without a scheme the result is empty. 65536 is one above
    // the largest port, the colons inside the brackets of [::1] are not taken for a port, and ftp
    // yields nothing even with :21 written.
    const struct {
        const wchar_t* server;
        const wchar_t* port;
    } cases[] = {
        {L"https://bi.example.com", L"443"},
        {L"http://bi.example.com/analytics", L"80"},
        {L"http://bi.example.com:9704/analytics", L"9704"},
        {L"https://bi.example.com:/analytics", L"443"}, // an empty port is the scheme's
        {L"HTTPS://BI.EXAMPLE.COM", L"443"},            // a scheme is read in any case
        {L"Http://bi.example.com", L"80"},
        {L"bi.example.com", L""}, // no scheme, no port
        {L"bi.example.com:9704", L"9704"},
        {L"[::1]:9704", L"9704"},
        {L"https://[::1]/analytics", L"443"},
        // No address (libcurl's reading refuses the port): no port is derived;
        // the connect and the test logon refuse SERVER naming it.
        {L"https://bi.example.com:98x", L""},
        {L"https://bi.example.com:65536", L""},
        {L"[::1]", L""},
        {L"http://[::1]", L"80"},
        {L"ftp://bi.example.com:21/", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(derivePortFromServer(c.server), c.port) << wideToUtf8(c.server);
}

TEST_F(DataSourceDialogTest, EnableRulesFollowServerAndUser)
{
    Dialog& d = open(1);
    EXPECT_EQ(d.caption(), L"Create a New Data Source");
    EXPECT_TRUE(d.isChecked(IDC_DSN_SUBJECT_AREAS));
    EXPECT_EQ(d.item(IDC_DSN_PWD)->passwordChar, ksplatform::kPasswordChar);
    // These controls follow one rule: they are enabled while both a server and a user are filled
    // in. The name and the password are not part of it, as the test never types either.
    const int ruled[] = {IDC_DSN_SAVE, IDC_DSN_TEST, IDC_DSN_SUBJECT_AREAS, IDC_DSN_REPORTS, IDC_DSN_SHOW_PWD};
    for (int id : ruled)
        EXPECT_FALSE(d.isEnabled(id)) << id;
    EXPECT_FALSE(d.isVisible(IDC_DSN_MANAGE_LIST));
    d.type(IDC_DSN_SERVER, L"bi.example.com");
    for (int id : ruled)
        EXPECT_FALSE(d.isEnabled(id)) << "server only: " << id;
    d.type(IDC_DSN_UID, L"alice");
    for (int id : ruled)
        EXPECT_TRUE(d.isEnabled(id)) << id;
    EXPECT_TRUE(d.isVisible(IDC_DSN_MANAGE_LIST));
    EXPECT_EQ(d.item(IDC_DSN_MANAGE_LIST)->linkLabel(), L"Manage Subject Area List");
    d.click(IDC_DSN_REPORTS);
    EXPECT_EQ(d.item(IDC_DSN_MANAGE_LIST)->linkLabel(), L"Manage Report List");
    // Emptying one of the two fields takes everything back, so the rule is applied at each change
    // and not just the first time the fields are complete.
    d.type(IDC_DSN_SERVER, L"");
    for (int id : ruled)
        EXPECT_FALSE(d.isEnabled(id)) << "server emptied: " << id;
    EXPECT_FALSE(d.isEnabled(IDC_DSN_SSO_PROVIDER));
    // The provider list depends on its own box alone: it opens although the server field is empty
    // at this point, with its first entry chosen.
    d.click(IDC_DSN_USE_SSO);
    EXPECT_TRUE(d.isEnabled(IDC_DSN_SSO_PROVIDER));
    EXPECT_EQ(d.selection(IDC_DSN_SSO_PROVIDER), 0);
}

TEST_F(DataSourceDialogTest, TestWithAnEmptyPortUsesTheDerivedPort)
{
    // Collects the port handed to the logon. The logon itself is replaced by one that reports a
    // refusal, so the server names need not exist.
    std::vector<std::wstring> ports;
    DataSourceServices services;
    services.testLogon = [&ports](const ConnectionTestInput& in) {
        ports.push_back(in.port);
        return ConnectionTestOutcome{false, 3, L"refused", false};
    };
    Dialog& d = open(1, L"", services);
    d.type(IDC_DSN_UID, L"alice");
    d.type(IDC_DSN_PWD, L"pw");
    // The port box stays empty for the three servers, and the dialog stays open after each failed
    // test. Were a derived port written back into the box, the second address would be tested with
    // the first one's 443 and not with 9704.
    for (const wchar_t* server : {L"https://bi.example.com", L"http://bi.example.com:9704/analytics", L"HTTPS://BI"}) {
        d.type(IDC_DSN_SERVER, server);
        d.click(IDC_DSN_TEST);
        settle(d);
    }
    // A scheme is read in any case, as the connect reads it.
    EXPECT_EQ(ports, (std::vector<std::wstring>{L"443", L"9704", L"443"}));
    // One box per test, showing the fixed text for refused credentials and not the "refused" the
    // replaced logon returned.
    ASSERT_EQ(shell_.boxes.size(), 3u);
    EXPECT_EQ(shell_.boxes[0].text, kInvalidCredentialsText);
    EXPECT_EQ(shell_.boxes[0].caption, L"Test Connection");
}

// Save stores the port the test logged on with, so that the driver (which
// needs PORT, or a port written in SERVER) connects where the test did.
TEST_F(DataSourceDialogTest, SaveStoresThePortTheTestUsed)
{
    const struct {
        const wchar_t* dsn;
        const wchar_t* server;
        const char* savedPort;
    } cases[] = {
        {L"qvport443", L"https://bi.example.com", "PORT=443\n"},
        {L"qvport80", L"  http://bi.example.com/analytics", "PORT=80\n"},
        {L"qvport9704", L"http://bi.example.com:9704/analytics", "PORT=9704\n"},
    };
    // Each case uses a name of its own, because the sections stay in the file and saving over an
    // existing one would raise a question.
    for (const auto& c : cases) {
        std::vector<std::wstring> ports;
        DataSourceServices services;
        services.testLogon = [&ports](const ConnectionTestInput& in) {
            ports.push_back(in.port);
            return ConnectionTestOutcome{true, 0, L"", false};
        };
        Dialog& d = open(1, L"", services);
        d.type(IDC_DSN_NAME, c.dsn);
        d.type(IDC_DSN_SERVER, c.server);
        d.type(IDC_DSN_UID, L"alice");
        d.type(IDC_DSN_PWD, L"pw");
        d.click(IDC_DSN_TEST);
        settle(d);
        // Pressed right after a good test with nothing changed in between. The single entry
        // expected in ports shows that Save did not log on a second time.
        d.click(IDC_DSN_SAVE);
        settle(d);
        ASSERT_EQ(d.result(), 1) << wideToUtf8(c.dsn);
        ASSERT_EQ(ports.size(), 1u);
        const std::string ini = odbcIni();
        // Runs from the section's header to the end of the file, so find returns the first match
        // after the header. With no such header substr throws, and the test fails there.
        const std::string section = ini.substr(ini.find("[" + wideToUtf8(c.dsn) + "]"));
        EXPECT_NE(section.find(c.savedPort), std::string::npos) << section;
        // Both searches have to end at the same place: the port recorded during the test and the
        // port written by Save are then one and the same line.
        EXPECT_EQ(section.find("PORT=" + wideToUtf8(ports[0]) + "\n"), section.find(c.savedPort))
            << "the tested port is the saved one";
        // The second case is typed with two leading blanks and has to be stored without them.
        EXPECT_NE(section.find("SERVER=" + wideToUtf8(trimmedCopy(c.server)) + "\n"), std::string::npos) << section;
    }
}

TEST_F(DataSourceDialogTest, EmptyPasswordFailsBeforeAnyTraffic)
{
    Dialog& d = open(1);
    // Address and port belong to the running fake server, so a logon sent in spite of the empty
    // password would be counted.
    fill(d, L"qvempty", L"");
    d.click(IDC_DSN_TEST);
    settle(d);
    ASSERT_EQ(shell_.boxes.size(), 1u);
    EXPECT_EQ(shell_.boxes[0].text, kEmptyPasswordText);
    EXPECT_EQ(logons(), 0);
}

TEST_F(DataSourceDialogTest, TestThenSaveLogsOnOnceAndStoresNoPassword)
{
    Dialog& d = open(1);
    fill(d, L"qvsaved", L"s3cret");
    d.click(IDC_DSN_TEST);
    // Looked at before settle: the click has started the check, and its outcome cannot reach the
    // dialog until events are pumped.
    EXPECT_FALSE(d.isEnabled(IDC_DSN_SAVE)) << "no Save while the check runs";
    settle(d);
    EXPECT_EQ(logons(), 1);
    EXPECT_TRUE(procedure_->tested());
    // The text after the stream operator is evaluated when the check fails, so front() is not
    // called on an empty list. The same form is used throughout this file.
    EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(logons(), 1) << "a tested, unchanged data source is saved without a logon";
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.result(), 1);
    // The user and address are stored but the password is left out, both its text and its key.
    // Whoever configures the data source later has to type it again.
    const std::string ini = odbcIni();
    EXPECT_NE(ini.find("[qvsaved]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("SERVER=127.0.0.1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("PORT=" + wideToUtf8(port_)), std::string::npos) << ini;
    EXPECT_NE(ini.find("UID=alice"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("s3cret"), std::string::npos) << "never the password: " << ini;
    EXPECT_EQ(ini.find("PWD"), std::string::npos) << ini;
}

TEST_F(DataSourceDialogTest, SaveAfterAnEditLogsOnAgain)
{
    Dialog& d = open(1);
    fill(d, L"qvedited", L"s3cret");
    d.click(IDC_DSN_TEST);
    settle(d);
    // The port is changed and put back. The values now equal the tested ones, yet the edit itself
    // has made the test out of date, so Save logs on again and the count becomes 2.
    d.type(IDC_DSN_PORT, L"1");
    d.type(IDC_DSN_PORT, port_);
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(logons(), 2);
    EXPECT_EQ(d.result(), 1);
    // Configuring it again shows the stored values and an empty password box.
    Dialog& again = open(2, L"qvedited");
    EXPECT_EQ(again.caption(), L"Configure a Data Source");
    EXPECT_EQ(again.getText(IDC_DSN_SERVER), L"127.0.0.1");
    EXPECT_EQ(again.getText(IDC_DSN_UID), L"alice");
    EXPECT_EQ(again.getText(IDC_DSN_PWD), L"");
    // With every other field loaded from the file, the password is the one thing left to type, and
    // the dialog opens with the focus there.
    EXPECT_EQ(again.focus(), IDC_DSN_PWD);
}

TEST_F(DataSourceDialogTest, SaveWithoutTestLogsOnOnceAndARefusedPasswordSavesNothing)
{
    Dialog& d = open(1);
    fill(d, L"qvrefused", L"wrong");
    // Save without a test makes the logon itself, and the section is written only if it succeeds.
    // The refusal is titled with the dialog's own caption, whereas Test uses "Test Connection".
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(logons(), 1);
    EXPECT_FALSE(d.ended());
    ASSERT_EQ(shell_.boxes.size(), 1u);
    EXPECT_EQ(shell_.boxes[0].text, kInvalidCredentialsText);
    EXPECT_EQ(shell_.boxes[0].caption, L"Create a New Data Source");
    EXPECT_EQ(odbcIni().find("[qvrefused]"), std::string::npos);
    // The dialog is still open with its other fields intact, so correcting the password is enough;
    // the second logon passes and the section appears.
    d.type(IDC_DSN_PWD, L"s3cret");
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(logons(), 2);
    EXPECT_EQ(d.result(), 1);
    EXPECT_NE(odbcIni().find("[qvrefused]"), std::string::npos);
}

TEST_F(DataSourceDialogTest, AnotherDriversDataSourceIsNotReplaced)
{
    const fs::path ini = fs::path(dsnsetuptest::rootFolder) / "odbc.ini";
    {
        // The block ends the temporary stream's use of the file before it is read. The section is
        // appended, which keeps what earlier tests saved.
        std::ofstream(ini, std::ios::app) << "\n[Foreign]\nDriver=Other Driver\nSERVER=db.example\nDatabase=prod\n";
    }
    const std::string before = odbcIni();
    // Request 1 types the name as that of a new data source, request 2 opens the dialog on it.
    // Both have to be refused, although in the second the name in the box is the one the dialog
    // was opened with.
    for (int request : {1, 2}) {
        Dialog& d = open(request, request == 2 ? L"Foreign" : L"");
        fill(d, L"Foreign", L"s3cret");
        d.click(IDC_DSN_SAVE);
        settle(d);
        EXPECT_FALSE(d.ended()) << request;
        ASSERT_EQ(shell_.boxes.size(), 1u) << request;
        EXPECT_EQ(shell_.boxes[0].text, L"The data source \"Foreign\" belongs to another driver (Driver=Other Driver); "
                                        L"Quorvane does not read or change it.");
        EXPECT_EQ(shell_.boxes[0].caption, dataSourceTitle(request));
        // The address typed in is the running server's, so a count of 0 proves that the refusal
        // came first.
        EXPECT_EQ(logons(), 0) << "refused before any logon";
        EXPECT_EQ(odbcIni(), before);
        shell_.boxes.clear();
    }
    // The record's own saver refuses it as well (the installer's requests).
    DSNinfo record;
    // Goes below the dialog: SaveDSNinfo makes the same test of its own, returns -1 and puts the
    // reason into error. A caller without a dialog is therefore held to the same rule.
    record.Driver = L"Quorvane Driver";
    record.DSN = L"Foreign";
    record.SERVER = L"127.0.0.1";
    record.setRequest(DSN_REQ_ADD);
    std::wstring error;
    EXPECT_EQ(record.SaveDSNinfo(error), -1);
    EXPECT_NE(error.find(L"belongs to another driver"), std::wstring::npos);
    EXPECT_EQ(odbcIni(), before);
}

// What odbc.ini cannot hold whole is refused at Save, saying which key and
// why; the dialog stays open and the file is unchanged.
TEST_F(DataSourceDialogTest, SaveRefusesWhatTheFileCannotHold)
{
    const std::string before = odbcIni();
    // In the first text the line break is the sixth character, after the five of "line1"; written
    // as it is, the rest would become a section of its own. The second is one byte over the limit
    // of 987.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"line1\n[Injected]\nDriver=/tmp/evil.so",
         L"DESCRIPTION holds the control character U+000A at character 6; odbc.ini keeps each value on one line and "
         L"cannot hold line breaks, tabs or other control characters; nothing was written."},
        {std::wstring(988, L'd'), L"DESCRIPTION is 988 bytes long; odbc.ini holds at most 987 bytes (UTF-8) for "
                                  L"DESCRIPTION; nothing was written."},
    };
    for (const auto& [description, message] : cases) {
        Dialog& d = open(1);
        fill(d, L"qvhostile", L"s3cret");
        d.type(IDC_DSN_DESCRIPTION, description);
        // The logon details are valid, so the description is the one thing Save can object to.
        d.click(IDC_DSN_SAVE);
        settle(d);
        EXPECT_FALSE(d.ended()) << odbcIni();
        ASSERT_EQ(shell_.boxes.size(), 1u);
        EXPECT_EQ(shell_.boxes[0].text, message);
        EXPECT_EQ(odbcIni(), before);
        shell_.boxes.clear();
    }
}

TEST_F(DataSourceDialogTest, CancelEndsTheWaitForASlowServer)
{
    // Lets the test hold the replaced logon back and release it once Cancel has been checked.
    std::atomic<bool> release{false};
    DataSourceServices services;
    services.testLogon = [&release](const ConnectionTestInput&) {
        // Waits for the release for at most 600 rounds of 50 milliseconds, 30 seconds together, so
        // a test that stops early does not leave the worker waiting without end.
        for (int i = 0; i < 600 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ConnectionTestOutcome{true, 0, L"", false};
    };
    Dialog& d = open(1, L"", services);
    fill(d, L"qvslow", L"pw");
    d.click(IDC_DSN_TEST);
    // The number is kept from before Cancel, because the same worker is waited for after the
    // dialog has given up on it.
    const int worker = procedure_->checkWorker();
    ASSERT_NE(worker, 0);
    EXPECT_FALSE(d.isEnabled(IDC_DSN_TEST));
    d.click(IDC_DSN_CANCEL);
    EXPECT_FALSE(d.ended()) << "Cancel ends the wait, not the dialog";
    EXPECT_TRUE(d.isEnabled(IDC_DSN_TEST));
    // The logon now returns a success. Waiting for the worker and pumping gives this late answer
    // its chance to arrive, and the data source must still count as untested.
    release = true;
    ASSERT_TRUE(d.waitWorker(worker, std::chrono::seconds(60)));
    d.pump();
    EXPECT_FALSE(procedure_->tested()) << "the late answer is dropped";
}

// Cancel during a test against a server that never answers gives the request
// up within a second (not after the 5-minute request time-out), and so does
// closing the dialog; no outcome is shown afterwards.
TEST_F(DataSourceDialogTest, CancelGivesUpATestAgainstAServerThatNeverAnswers)
{
    SilentPort silent;
    // The 4-second limits below prove something only while the request's own time-out is longer.
    // With another default this test has to be adapted, and this line says so.
    ASSERT_EQ(config_.getSettings().httpTimeout, 5);
    for (const bool closeTheDialog : {false, true}) {
        SCOPED_TRACE(closeTheDialog ? "closing the dialog" : "Cancel");
        Dialog& d = open(1);
        fill(d, L"qvsilent", L"s3cret");
        d.type(IDC_DSN_PORT, std::to_wstring(silent.port()));
        d.click(IDC_DSN_TEST);
        const int worker = procedure_->checkWorker();
        ASSERT_NE(worker, 0);
        // Expected to run out: after 700 milliseconds the request is still waiting, so what
        // follows interrupts a request that is under way.
        EXPECT_FALSE(d.waitWorker(worker, std::chrono::milliseconds(700))) << "the server answered";
        const auto start = std::chrono::steady_clock::now();
        if (closeTheDialog) {
            // From here on d refers to a destroyed dialog, so this branch must not use it.
            // Destroying the dialog waits for its workers, and the time measured includes that
            // wait.
            dialog_.reset(); // ends the dialog: its workers are stopped and joined
        } else {
            d.click(IDC_DSN_CANCEL);
            EXPECT_FALSE(d.ended()) << "Cancel ends the wait, not the dialog";
            EXPECT_TRUE(d.waitWorker(worker, std::chrono::milliseconds(4000)));
            d.pump();
            EXPECT_TRUE(d.isEnabled(IDC_DSN_TEST));
        }
        // Below the request's 5-second time-out, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
        // Neither way of leaving may end in a message about a failed connection.
        EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
    }
}

// Saving over another data source of this driver, as a new one of that name
// or by renaming one onto it, asks first; No, the default, keeps it byte for
// byte and logs on nowhere; Yes replaces it.
TEST_F(DataSourceDialogTest, ReplacingAnotherDataSourceAsksAndNoKeepsIt)
{
    {
        // qvkeep is the data source to be protected, with values that differ from what fill types.
        // qvmove points to the running server and is the one to be renamed.
        std::ofstream(fs::path(dsnsetuptest::rootFolder) / "odbc.ini", std::ios::app)
            << "\n[qvkeep]\nDriver=Quorvane Driver\nDESCRIPTION=kept\nSERVER=keep.example\nPORT=1\nUID=bob\n"
            << "\n[qvmove]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" << wideToUtf8(port_) << "\nUID=alice\n";
    }
    const std::string before = odbcIni();
    const std::wstring question = L"A data source named \"qvkeep\" already exists.\nReplace it? Its server, port, "
                                  L"user and description are then lost.";
    struct Case {
        int request;
        const wchar_t* opened;
        const wchar_t* typedName; // with the blanks a user may leave
    };
    // The name is typed exactly, with a blank behind it, and with a blank in front while renaming
    // qvmove. The blanks have to be dropped before the name is looked up; otherwise the last two
    // would go unnoticed as new names.
    const Case cases[] = {{1, L"", L"qvkeep"}, {1, L"", L"qvkeep "}, {2, L"qvmove", L" qvkeep"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.typedName));
        Dialog& d = open(c.request, c.opened);
        fill(d, c.typedName, L"s3cret");
        // The shell hands out these answers in turn and says OK when none is left, so an answer
        // has to be queued for each question.
        shell_.answers = {ksplatform::IDNO};
        d.click(IDC_DSN_SAVE);
        settle(d);
        EXPECT_FALSE(d.ended());
        ASSERT_EQ(shell_.boxes.size(), 1u);
        EXPECT_EQ(shell_.boxes[0].text, question);
        EXPECT_EQ(shell_.boxes[0].caption, dataSourceTitle(c.request));
        // The low four bits of the flags hold the set of buttons; the default button and the icon
        // are in higher bits.
        EXPECT_EQ(shell_.boxes[0].flags & 0xF, unsigned(ksplatform::MB_YESNO));
        EXPECT_TRUE(shell_.boxes[0].flags & ksplatform::MB_DEFBUTTON2) << "No is the default";
        // The question comes before the logon, so No costs no request to the server.
        EXPECT_EQ(logons(), 0);
        EXPECT_TRUE(odbcIni() == before) << odbcIni();
        shell_.boxes.clear();
    }
    // The same name in Configure is no other data source: no question.
    Dialog& same = open(2, L"qvmove");
    // The other fields were loaded from the section. The password is not stored, and Save needs it
    // for its logon.
    same.type(IDC_DSN_PWD, L"s3cret");
    same.click(IDC_DSN_SAVE);
    settle(same);
    EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
    EXPECT_EQ(same.result(), 1);

    // Yes replaces it.
    Dialog& d = open(1);
    fill(d, L"qvkeep", L"s3cret");
    shell_.answers = {ksplatform::IDYES};
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(d.result(), 1);
    const std::string ini = odbcIni();
    // The old server name must be gone from the header onwards: Yes replaces the section and does
    // not add a second one behind it.
    const std::string section = ini.substr(ini.find("[qvkeep]"));
    EXPECT_NE(section.find("SERVER=127.0.0.1\n"), std::string::npos) << ini;
    EXPECT_EQ(section.find("keep.example"), std::string::npos) << ini;
}

// Configure's Save writes only the values the user changed, into odbc.ini as
// it is at Save: a change another program saved while the dialog was open
// stays, and a data source removed meanwhile is not brought back.
TEST_F(DataSourceDialogTest, SaveWritesOnlyTheChangedValuesIntoTheFileAsItIsAtSave)
{
    const fs::path file = fs::path(dsnsetuptest::rootFolder) / "odbc.ini";
    {
        std::ofstream(file, std::ios::app) << "\n[qvboth]\nDriver=Quorvane Driver\nDESCRIPTION=as opened\n"
                                           << "SERVER=127.0.0.1\nPORT=" << wideToUtf8(port_)
                                           << "\nUID=alice\n\n[qvgone]\nDriver=Quorvane Driver\nSERVER=gone.example\n"
                                           << "PORT=1\nUID=alice\n";
    }
    DataSourceServices services;
    services.testLogon = [](const ConnectionTestInput&) { return ConnectionTestOutcome{true, 0, L"", false}; };
    // Changes odbc.ini on disk behind the dialog's back. A text that isn't found fails the test,
    // but the assertion leaves this lambda alone and the test goes on.
    auto rewrite = [&file](const std::string& from, const std::string& to) {
        std::string text = readText(file);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };

    Dialog& d = open(2, L"qvboth", services);
    EXPECT_EQ(d.getText(IDC_DSN_DESCRIPTION), L"as opened");
    // Another program saves a new description while the dialog is open.
    rewrite("DESCRIPTION=as opened\n", "DESCRIPTION=saved meanwhile\n");
    // SERVER is the one stored value edited in the dialog. The description box still shows the
    // text from the opening, which must not be written back over the newer one.
    d.type(IDC_DSN_SERVER, L"localhost");
    d.type(IDC_DSN_PWD, L"pw");
    record_->IncludeMyFolderReports = L"Yes"; // as the reports list dialog sets it
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
    EXPECT_EQ(d.result(), 1);
    std::string ini = odbcIni();
    // The expected section mixes three sources: the description from the other program, the server
    // from the dialog, and port and user as they were. The new key goes to the end.
    EXPECT_NE(ini.find("[qvboth]\nDriver=Quorvane Driver\nDESCRIPTION=saved meanwhile\nSERVER=localhost\nPORT=" +
                       wideToUtf8(port_) + "\nUID=alice\nIncludeMyFolderReports=Yes\n"),
              std::string::npos)
        << ini;

    // Opened while the section exists; it is cut out of the file afterwards, so the dialog holds
    // values of a data source that is gone.
    Dialog& gone = open(2, L"qvgone", services);
    const std::string section = "\n[qvgone]\nDriver=Quorvane Driver\nSERVER=gone.example\nPORT=1\nUID=alice\n";
    rewrite(section, "");
    // Gives Save a change to write. Without one it might leave the file alone for a different
    // reason.
    gone.type(IDC_DSN_UID, L"bob");
    gone.type(IDC_DSN_PWD, L"pw");
    gone.click(IDC_DSN_SAVE);
    settle(gone);
    // The dialog says that the data source is gone and stays open, and the file must not even
    // mention the name.
    EXPECT_FALSE(gone.ended());
    ASSERT_EQ(shell_.boxes.size(), 1u);
    EXPECT_NE(shell_.boxes[0].text.find(L"no longer exists"), std::wstring::npos) << wideToUtf8(shell_.boxes[0].text);
    ini = odbcIni();
    EXPECT_EQ(ini.find("qvgone"), std::string::npos) << ini;
}

// A JSON text of the names, for the child's script.
std::string jsonList(const std::vector<std::wstring>& names)
{
    std::string out = "[";
    for (const std::wstring& name : names) {
        // A length above 1 means that an entry already follows the opening bracket, so a comma is
        // due. Two names a and b give ["a","b"], and no names give [].
        out += out.size() > 1 ? ",\"" : "\"";
        for (const char c : wideToUtf8(name)) {
            // Quotes and backslashes are the two characters escaped here; UTF-8 bytes pass as they
            // are, which JSON allows. Control characters would need escaping as well, so names
            // holding them are not for this helper.
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// A name odbc.ini holds is a data source's name like any other, whatever
// characters of connection strings, SQL, XML, URLs, paths or odbc.ini keys it
// holds: a hand-written section of such a name is configured and saved under
// exactly that name (no other section touched), a new one is created, and the
// Driver Manager connects to each (pyodbc with the name brace-quoted, isql
// with it as one argument). Names no section can hold are refused.
TEST_F(DataSourceDialogTest, NamesOdbcIniHoldsAreConfiguredSavedAndConnectedToWhole)
{
    const fs::path file = fs::path(dsnsetuptest::rootFolder) / "odbc.ini";
    // Between them the names hold the separators and quotes of connection strings, SQL, XML, URLs
    // and paths, besides blanks and a letter outside ASCII. Two contain a closing brace, which has
    // to be doubled inside a quoted value.
    const std::vector<std::wstring> handWritten = {L"qv;a",           L"{qv}",         L"q}v{", L"q\"v'&<x>%2F",
                                                   L"q/v..\\ \u00fc", L"q=v,(w)!@*?#", L"qv;a}"};
    {
        std::ofstream out(file, std::ios::app);
        // A section of the name the odd ones would select if cut or unquoted.
        out << "\n[qv]\nDriver=Quorvane Driver\nSERVER=other.example\nPORT=2\nUID=carol\n";
        for (const std::wstring& name : handWritten)
            out << "\n[" << wideToUtf8(name) << "]\nDriver=Quorvane Driver\nSERVER=gone.example\nPORT=1\nUID=alice\n";
    }
    DataSourceServices services;
    // The logon is replaced here because what matters is the file. The real connections are made
    // at the end, through the driver.
    services.testLogon = [](const ConnectionTestInput&) { return ConnectionTestOutcome{true, 0, L"", false}; };
    for (const std::wstring& name : handWritten) {
        SCOPED_TRACE(wideToUtf8(name));
        Dialog& d = open(2, name, services);
        // The name box has to show the whole name. A name cut at its semicolon would have loaded
        // the section [qv], whose server is other.example.
        EXPECT_EQ(d.getText(IDC_DSN_NAME), name);
        EXPECT_EQ(d.getText(IDC_DSN_SERVER), L"gone.example");
        d.type(IDC_DSN_SERVER, L"127.0.0.1");
        d.type(IDC_DSN_PORT, port_);
        d.type(IDC_DSN_PWD, L"s3cret");
        d.click(IDC_DSN_SAVE);
        settle(d);
        EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
        EXPECT_EQ(d.result(), 1);
        shell_.boxes.clear();
        const std::string ini = odbcIni();
        // Searches for the header and the lines after it as one text, so the new values must stand
        // directly under the exact name.
        EXPECT_NE(ini.find("[" + wideToUtf8(name) +
                           "]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + wideToUtf8(port_) + "\nUID=alice\n"),
                  std::string::npos)
            << ini;
    }
    // A new data source of such a name, tested against the server first.
    Dialog& added = open(1);
    // Opened without the replaced services, so this Save logs on to the fake server for real.
    fill(added, L"n;{e}w\u00e9", L"s3cret");
    added.click(IDC_DSN_SAVE);
    settle(added);
    EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
    EXPECT_EQ(added.result(), 1);
    shell_.boxes.clear();
    // The state after the last accepted save. The refused names below must leave the file equal to
    // it.
    const std::string ini = odbcIni();
    EXPECT_NE(ini.find("\n[qv]\nDriver=Quorvane Driver\nSERVER=other.example\nPORT=2\nUID=carol\n"), std::string::npos)
        << "the plain name's section is untouched: " << ini;
    EXPECT_NE(ini.find("[n;{e}w\xc3\xa9]\nDriver=Quorvane Driver\n"), std::string::npos) << ini;

    // Names no section can hold, or the Driver Manager cannot connect to.
    const std::pair<std::wstring, std::wstring> refused[] = {
        {L"qv[1]", L"The data source name \"qv[1]\" holds \"[\"; unixODBC reads a section name up to the first "
                   L"\"]\", so no section can have this name."},
        {L"q]v", L"The data source name \"q]v\" holds \"]\"; unixODBC reads a section name up to the first \"]\", "
                 L"so no section can have this name."},
        {std::wstring(33, L'n'), L"The data source name \"" + std::wstring(33, L'n') +
                                     L"\" is 33 bytes long; a data source name holds at most 32 bytes (UTF-8)."},
    };
    // The third name is 33 bytes long, one more than allowed. For qv[1], which holds both
    // brackets, the message names the opening one.
    for (const auto& [name, message] : refused) {
        SCOPED_TRACE(wideToUtf8(name));
        Dialog& d = open(1, std::wstring(), services);
        fill(d, name, L"s3cret");
        d.click(IDC_DSN_SAVE);
        settle(d);
        EXPECT_FALSE(d.ended());
        ASSERT_EQ(shell_.boxes.size(), 1u);
        EXPECT_EQ(shell_.boxes[0].text, message);
        shell_.boxes.clear();
    }
    EXPECT_EQ(odbcIni(), ini);

    if (!kDriverLoadable)
        return;
    // The new name joins the list, so the driver is asked for the hand-written sections and for
    // the one the dialog created.
    std::vector<std::wstring> all = handWritten;
    all.push_back(L"n;{e}w\u00e9");
    // The closing brace is doubled and the name put in braces, so qv;a} is sent as {qv;a}}}. isql
    // gets the name as one element of an argument list, with no shell in between that would need
    // quoting. Each attempt prints a line of its own.
    const std::string script = "import json, subprocess, pyodbc\n"
                               "names = json.loads(open(__file__ + '.json', encoding='utf-8').read())\n"
                               "for n in names:\n"
                               "    c = pyodbc.connect('DSN={' + n.replace('}', '}}') + '};UID=alice;PWD=s3cret')\n"
                               "    print('PY', json.dumps(n), c.getinfo(pyodbc.SQL_DATA_SOURCE_NAME) == n)\n"
                               "    c.close()\n"
                               "    r = subprocess.run(['isql', '-v', n, 'alice', 's3cret'], input='quit\\n',\n"
                               "                       capture_output=True, text=True)\n"
                               "    print('ISQL', json.dumps(n), 'Connected!' in r.stdout, r.stdout.strip()[-200:])\n";
    // This is the file the script opens under its own name with .json added. It stays in place
    // while script.py is overwritten further down.
    std::ofstream(fs::path(dsnsetuptest::rootFolder) / "script.py.json") << jsonList(all);
    int status = -1;
    const std::string out = python(script, status);
    EXPECT_EQ(status, 0) << out;
    for (const std::wstring& name : all) {
        // Python writes the name once more to get exactly the spelling of the script's output. The
        // status is not looked at: a failed call leaves a text that isn't found in out.
        int unused = 0;
        // The name as json.dumps writes it (ASCII, non-ASCII escaped).
        const std::string quoted =
            python("import json\nprint(json.dumps(json.loads(open(__file__ + '.json', encoding='utf-8').read())[" +
                       std::to_string(&name - all.data()) + "]))\n",
                   unused);
        // Takes the first line of the output. The entry was picked by its position in the list,
        // worked out from the address of name, which is why the loop has to run over references
        // into all.
        const std::string dumped = quoted.substr(0, quoted.find('\n'));
        EXPECT_NE(out.find("PY " + dumped + " True"), std::string::npos) << wideToUtf8(name) << "\n" << out;
        EXPECT_NE(out.find("ISQL " + dumped + " True"), std::string::npos) << wideToUtf8(name) << "\n" << out;
    }
}

// A stored single sign-on provider the driver does not know is shown as
// stored and named, never as "Default": Save with External Authentication
// ticked refuses it (a connect would), and the file keeps its bytes; a
// provider chosen from the list is then saved. Saving without single sign-on
// keeps the stored provider as it is. "Windows Native Authentication",
// which cannot log on here, is refused the same way.
TEST_F(DataSourceDialogTest, AStoredProviderTheDriverDoesNotKnowIsShownAndNeverSavedUnseen)
{
    const fs::path file = fs::path(dsnsetuptest::rootFolder) / "odbc.ini";
    {
        std::ofstream(file, std::ios::app) << "\n[qvbogus]\nDriver=Quorvane Driver\nUseSSO=No\nSSOProvider=Bogus\n"
                                           << "SERVER=127.0.0.1\nPORT=" << wideToUtf8(port_) << "\nUID=alice\n";
    }
    // One entry per logon: the provider when single sign-on is used, otherwise "(none)". Its size
    // tells whether Save went ahead to a logon.
    std::vector<std::wstring> tested;
    DataSourceServices services;
    services.testLogon = [&tested](const ConnectionTestInput& in) {
        tested.push_back(in.useSso ? in.provider : L"(none)");
        return ConnectionTestOutcome{true, 0, L"", false};
    };
    Dialog& d = open(2, L"qvbogus", services);
    // Points into the open dialog, so it is used for this dialog only and not after the second
    // opening below.
    const ksplatform::DialogControl* list = d.item(IDC_DSN_SSO_PROVIDER);
    ASSERT_NE(list, nullptr);
    const int shown = d.selection(IDC_DSN_SSO_PROVIDER);
    ASSERT_GE(shown, 0);
    // The stored text gets an entry of its own, marked as unknown, and that entry is the chosen
    // one. The status line names it as well.
    EXPECT_EQ(list->items[static_cast<size_t>(shown)].text, L"Bogus (unknown provider)");
    EXPECT_NE(d.getText(IDC_DSN_STATUS).find(L"\"Bogus\""), std::wstring::npos)
        << wideToUtf8(d.getText(IDC_DSN_STATUS));
    // What would be saved is the stored word, without the remark the list adds to it.
    EXPECT_EQ(procedure_->readForSave(d).SSOProvider, L"Bogus");

    const std::string before = odbcIni();
    d.type(IDC_DSN_PWD, L"pw");
    // Without single sign-on the provider plays no part, so the test passes and makes the first
    // entry in tested.
    d.click(IDC_DSN_TEST);
    settle(d);
    ASSERT_EQ(tested.size(), 1u);
    // Ticking the box brings the unknown provider into play. Save must refuse it before logging
    // on, so the number of logons stays at 1.
    d.click(IDC_DSN_USE_SSO);
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_FALSE(d.ended());
    ASSERT_EQ(shell_.boxes.size(), 1u);
    EXPECT_NE(shell_.boxes[0].text.find(L"\"Bogus\""), std::wstring::npos) << wideToUtf8(shell_.boxes[0].text);
    EXPECT_EQ(tested.size(), 1u) << "not tested with another provider in its place";
    EXPECT_EQ(odbcIni(), before);

    // Windows Native Authentication cannot log on here: refused with why.
    for (size_t i = 0; i < list->items.size(); ++i) {
        if (list->items[i].text == L"Windows Native Authentication")
            d.choose(IDC_DSN_SSO_PROVIDER, static_cast<int>(i));
    }
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_FALSE(d.ended());
    // Two boxes by now, since this test does not clear them in between; the new one is at index 1.
    ASSERT_EQ(shell_.boxes.size(), 2u);
    EXPECT_NE(shell_.boxes[1].text.find(L"cannot work on this platform"), std::wstring::npos)
        << wideToUtf8(shell_.boxes[1].text);
    EXPECT_EQ(odbcIni(), before);

    // A provider of the list is tested and saved.
    d.choose(IDC_DSN_SSO_PROVIDER, 0);
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(d.result(), 1);
    ASSERT_EQ(tested.size(), 2u);
    EXPECT_EQ(tested[1], L"Default");
    std::string ini = odbcIni();
    EXPECT_NE(ini.find("[qvbogus]\nDriver=Quorvane Driver\nUseSSO=Yes\nSSOProvider=Default\n"), std::string::npos)
        << ini;

    // Without single sign-on, an edit elsewhere keeps the stored provider.
    {
        std::string text = readText(file);
        // The save has just replaced the unknown provider, so the text is put back by hand for the
        // last part.
        const std::string chosen = "UseSSO=Yes\nSSOProvider=Default\n";
        const size_t at = text.find(chosen);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, chosen.size(), "UseSSO=No\nSSOProvider=Bogus\n");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    Dialog& again = open(2, L"qvbogus", services);
    // The edit concerns the server alone. The provider, which is not in use, has to come through
    // the save unchanged, with no refusal and without turning into Default.
    again.type(IDC_DSN_SERVER, L"localhost");
    again.type(IDC_DSN_PWD, L"pw");
    again.click(IDC_DSN_SAVE);
    settle(again);
    EXPECT_EQ(again.result(), 1);
    ini = odbcIni();
    EXPECT_NE(ini.find("UseSSO=No\nSSOProvider=Bogus\nSERVER=localhost\n"), std::string::npos) << ini;
}

// The blanks around the values are dropped as the command line drops them:
// a trailing blank in Server Name no longer fails Test Connection and Save.
TEST_F(DataSourceDialogTest, BlanksAroundTheValuesAreDroppedForTheTestAndTheSave)
{
    Dialog& d = open(1);
    // fill types plain values first; the lines after it replace three of them with versions that
    // have blanks around them. The user ends in a tab, so tabs count as blanks here.
    fill(d, L" qvblanks ", L"s3cret");
    d.type(IDC_DSN_DESCRIPTION, L" described ");
    d.type(IDC_DSN_SERVER, L"127.0.0.1 ");
    d.type(IDC_DSN_UID, L" alice\t");
    d.click(IDC_DSN_TEST);
    settle(d);
    EXPECT_TRUE(shell_.boxes.empty()) << wideToUtf8(shell_.boxes.front().text);
    // The logon went to the real fake server, so the address and the user were already trimmed for
    // the test and not just for the file.
    EXPECT_TRUE(procedure_->tested());
    d.click(IDC_DSN_SAVE);
    settle(d);
    EXPECT_EQ(d.result(), 1);
    const std::string ini = odbcIni();
    // The name is looked for with its brackets directly around it, so a stored blank would show.
    const size_t at = ini.find("[qvblanks]\n");
    ASSERT_NE(at, std::string::npos) << ini;
    const std::string section = ini.substr(at);
    for (const char* line : {"DESCRIPTION=described\n", "SERVER=127.0.0.1\n", "UID=alice\n"})
        EXPECT_NE(section.find(line), std::string::npos) << line << section;
}

TEST_F(DataSourceDialogTest, UnexplainedFailureOffersTheDiagnostics)
{
    Dialog& d = open(1);
    fill(d, L"qvdown", L"pw");
    // Nothing answers at this port, so the failure is one of the connection and not of the
    // credentials; it takes the way to the diagnostics and not to a message box.
    d.type(IDC_DSN_PORT, std::to_wstring(deadPort()));
    d.click(IDC_DSN_TEST);
    settle(d);
    // No presenter: dialog 158 is not shown and counts as OK; no message box.
    EXPECT_TRUE(shell_.boxes.empty());
    EXPECT_FALSE(procedure_->tested());
}

// A presenter that answers the small dialogs as a person would: "Run
// Diagnostics" in dialog 158, and records what dialog 157 opens with.
class ScriptedPresenter : public ksplatform::DialogPresenter
{
  public:
    // Takes the place of the current presenter for as long as the object lives; the destructor
    // puts the old one back.
    ScriptedPresenter() { previous_ = ksplatform::setDialogPresenter(this); }
    ~ScriptedPresenter() override { ksplatform::setDialogPresenter(previous_); }
    // Plays both sides of a modal dialog: it initialises it, notes its number, acts on it and
    // returns its result. Any branch has to end the dialog or press a button, as there is no loop
    // that would wait for a user.
    int runModal(Dialog& dialog) override
    {
        dialog.initialize();
        shown.push_back(dialog.templateId());
        if (dialog.templateId() == IDD_TEST_CONNECTION) {
            message = dialog.getText(IDC_TEST_MESSAGE);
            dialog.click(IDC_TEST_RUN_DIAGNOSTICS);
        } else if (dialog.templateId() == IDD_DIAGNOSTICS) {
            // The fields are read before the dialog is closed. They show that the values typed in
            // the setup dialog were passed on to the diagnostics.
            server = dialog.getText(IDC_DIAG_SERVER);
            port = dialog.getText(IDC_DIAG_PORT);
            dialog.close();
        } else {
            dialog.close();
        }
        return dialog.result();
    }
    std::vector<int> shown;
    std::wstring message, server, port;

  private:
    ksplatform::DialogPresenter* previous_ = nullptr;
};

// Test Connection, and a list's link (which logs on first), that cannot
// connect: dialog 158 says what failed and where, then opens the diagnostics.
TEST_F(DataSourceDialogTest, RunDiagnosticsFromTheTestConnectionDialogOpensTheDiagnostics)
{
    for (const int button : {IDC_DSN_TEST, IDC_DSN_MANAGE_LIST}) {
        SCOPED_TRACE(button);
        // Made anew for each button, so that shown starts empty and the presenter is gone before
        // the next round.
        ScriptedPresenter presenter;
        DataSourceServices services;
        // Answers the question whether the server sits behind single sign-on without any request,
        // so the plain connection failure is what gets reported.
        services.looksLikeSso = [](const DSNConnectionInfo&, const DiagnosticsSettings&) { return false; };
        Dialog& d = open(1, L"", services);
        fill(d, L"qvdiag", L"pw");
        const std::wstring port = std::to_wstring(deadPort());
        d.type(IDC_DSN_PORT, port);
        d.click(button);
        settle(d);
        // The order counts: the message comes first, and the diagnostics open from its button.
        EXPECT_EQ(presenter.shown, (std::vector<int>{IDD_TEST_CONNECTION, IDD_DIAGNOSTICS}));
        // The fixed words, then what failed and where.
        EXPECT_EQ(presenter.message, L"Unable to connect to the BI server.\r\nPlease check the connection information "
                                     L"or your network connectivity to the BI server.\r\nconnection refused by "
                                     L"127.0.0.1:" +
                                         port);
        EXPECT_EQ(presenter.server, L"127.0.0.1");
        EXPECT_EQ(presenter.port, port);
        EXPECT_TRUE(shell_.boxes.empty());
        EXPECT_FALSE(d.ended());
    }
}

// ---- diagnostics ----

class DiagnosticsTest : public DataSourceDialogTest
{
  protected:
    // Runs the diagnostics in the calling thread and rebuilds the lines of the report. A piece
    // that starts no new line is joined to the last one by a blank, so "Accessing ..." and its
    // outcome become one line; the very first piece starts a line in any case.
    std::vector<std::wstring> run(const DSNConnectionInfo& values, DiagnosticsSettings settings = {})
    {
        std::vector<std::wstring> lines;
        runConnectionDiagnostics(values, settings, [&lines](const std::wstring& piece, bool newLine) {
            if (newLine || lines.empty())
                lines.push_back(piece);
            else
                lines.back() += L" " + piece;
        });
        return lines;
    }
    // A record for the one known user with single sign-on off. The server and port are passed as
    // typed, since their reading is part of what is tested.
    DSNConnectionInfo values(const std::wstring& server, const std::wstring& port, const std::wstring& password)
    {
        DSNConnectionInfo v;
        v.SERVER = server;
        v.PORT = port;
        v.UID = L"alice";
        v.PWD = password;
        v.UseSSO = L"No";
        return v;
    }
};

TEST_F(DiagnosticsTest, RefusedPassword)
{
    const auto lines = run(values(L"127.0.0.1", port_, L"wrong"));
    // Three lines and no more: a refused password ends the run, with no second attempt over single
    // sign-on. A logon that fails for another reason goes on, as a later test shows.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"Accessing OBIEE web services at http://127.0.0.1:" + port_ +
                            L"/analytics/saw.dll?wsdl... Successfully accessed the web services.");
    EXPECT_EQ(lines[1], L"Logging in to the OBIEE with the provided username and password...");
    EXPECT_EQ(lines[2], L"Login failed: Authentication error. An invalid username or password was entered. Please "
                        L"try connecting with the valid username and password.");
}

TEST_F(DiagnosticsTest, GoodCredentialsEndWithApplySettings)
{
    const auto lines = run(values(L"http://127.0.0.1", port_, L"s3cret"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], L"Logging in to the OBIEE with the provided username and password... Login Successful");
    // The last line stands alone, which tells a user that the values tried here work and can be
    // taken over.
    EXPECT_EQ(lines[2], L"Please click on 'Apply Settings' to apply your changes.");
    // The run's log is the one published for the diagnostics.
    ASSERT_NE(nullptr, diagnosticsTraceLog);
    EXPECT_EQ(L"quorvane_diagnostics", diagnosticsTraceLog->module());
    // The diagnostics write to a log of their own. The main log must not be published in its
    // place.
    EXPECT_NE(mainTraceLog, diagnosticsTraceLog);
}

// A diagnostics log that cannot be opened (here a folder stands in its place)
// is said first in the report, naming the file and why; the run goes on as
// before, and once the file can be had again it is the log again and
// nothing more is said.
TEST_F(DiagnosticsTest, ALogThatCannotBeOpenedIsSaidFirstInTheReport)
{
    // Needed to learn the path: the log exists once a run has been made.
    run(values(L"127.0.0.1", port_, L"s3cret"));
    ASSERT_NE(nullptr, diagnosticsTraceLog);
    const std::wstring path = diagnosticsTraceLog->filePath();
    fs::remove(fs::path(path));
    // Makes a folder where the log file was, with another one inside it, so that it isn't empty
    // and a plain remove cannot clear it away.
    fs::create_directories(fs::path(path) / "in the way");
    auto lines = run(values(L"127.0.0.1", port_, L"s3cret"));
    // The notice and then the usual three lines, each moved down by one: the logon outcome is now
    // at index 2.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], L"This report is not kept in the diagnostics log: the log file " + path +
                            L" could not be opened: Is a directory.");
    EXPECT_EQ(lines[2], L"Logging in to the OBIEE with the provided username and password... Login Successful");
    EXPECT_EQ(lines[3], L"Please click on 'Apply Settings' to apply your changes.");

    // Takes the obstacle away. The next run has to open the file by itself, with no restart, and
    // the notice has to be gone.
    fs::remove_all(fs::path(path));
    lines = run(values(L"127.0.0.1", port_, L"s3cret"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind(L"Accessing OBIEE web services at ", 0), 0u) << wideToUtf8(lines[0]);
    // The file is the log again (the dialog's report lines go there).
    EXPECT_TRUE(fs::is_regular_file(fs::path(path)));
    EXPECT_NE(readText(fs::path(path)).find("Trace log Started"), std::string::npos);
}

// The probes reach the address the connect uses: SERVER's path is no part of
// the host, and a port written in SERVER fills an empty PORT.
TEST_F(DiagnosticsTest, ProbesTheAddressTheConnectUses)
{
    // Four spellings of one address: with a path, with a path and a closing slash, with the port
    // in the server text and no scheme, and with scheme, port and path together. Each has to be
    // reported as the same URL.
    const std::pair<std::wstring, std::wstring> addresses[] = {
        {L"http://127.0.0.1/analytics", port_},
        {L"http://127.0.0.1/analytics/", port_},
        {L"127.0.0.1:" + port_, L""},
        {L"http://127.0.0.1:" + port_ + L"/analytics", L""},
    };
    for (const auto& [server, port] : addresses) {
        SCOPED_TRACE(wideToUtf8(server));
        const auto lines = run(values(server, port, L"s3cret"));
        ASSERT_EQ(lines.size(), 3u) << wideToUtf8(lines.back());
        EXPECT_EQ(lines[0], L"Accessing OBIEE web services at http://127.0.0.1:" + port_ +
                                L"/analytics/saw.dll?wsdl... Successfully accessed the web services.");
        EXPECT_EQ(lines[1], L"Logging in to the OBIEE with the provided username and password... Login Successful");
    }
}

TEST_F(DiagnosticsTest, DownServer)
{
    const std::wstring port = std::to_wstring(deadPort());
    const auto lines = run(values(L"127.0.0.1", port, L"pw"));
    // Two attempts of two lines each, first at /analytics and then at /analytics-ws, followed by
    // the advice to contact someone. No logon is tried, because neither address answered.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], L"Accessing OBIEE web services at http://127.0.0.1:" + port + L"/analytics/saw.dll?wsdl...");
    // Compares the beginning only: rfind with position 0 yields 0 when the line starts with the
    // text. The reason behind it comes from the network layer and may be worded differently.
    EXPECT_EQ(lines[1].rfind(L"Failed: Connection error. Unable to connect to the server. (http://127.0.0.1:" + port +
                                 L"/analytics/saw.dll?wsdl: ",
                             0),
              0u)
        << wideToUtf8(lines[1]);
    EXPECT_EQ(lines[2], L"Accessing OBIEE web services at http://127.0.0.1:" + port + L"/analytics-ws/saw.dll?wsdl...");
    EXPECT_EQ(lines[3].rfind(L"Failed: Connection error. Unable to connect to the server.", 0), 0u);
    EXPECT_EQ(lines[4], L"Please contact your OBIEE / network administrator for any connectivity issues. Also send "
                        L"the log file at C:\\ProgramData\\Kestrova\\Quorvane\\logs to Quorvane support. A Quorvane "
                        L"team member will contact you soon.");
}

TEST_F(DiagnosticsTest, CertificateError)
{
    const fs::path certs = fs::path(dsnsetuptest::rootFolder) / "certs";
    fs::create_directories(certs);
    // A certificate nobody has signed but itself, so a client that verifies has to refuse it.
    const fakebi::CertificateFiles files = fakebi::generateSelfSignedCertificate(certs.string());
    fakebi::ServerOptions options;
    options.tls = true;
    options.certFile = files.certFile;
    options.keyFile = files.keyFile;
    fakebi::FakeBiServer tls(fakebi::Scenario::fromJson(kScenario), options);
    tls.start();
    const std::wstring port = std::to_wstring(tls.port());
    // The scheme is typed in capitals and is expected in small letters in the report.
    const auto lines = run(values(L"HTTPS://127.0.0.1", port, L"s3cret"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], L"Accessing OBIEE web services at https://127.0.0.1:" + port + L"/analytics/saw.dll?wsdl...");
    EXPECT_NE(lines[1].find(L"Failed: Connection error. Unable to connect to the server. (https://127.0.0.1:"),
              std::wstring::npos);
    EXPECT_NE(lines[1].find(L"certificate"), std::wstring::npos) << wideToUtf8(lines[1]);
    // The connection fails while the certificate is checked, so the user's password does not get
    // as far as the server.
    EXPECT_TRUE(tls.requests("logon").empty());

    // With invalid certificates ignored the same server passes.
    DiagnosticsSettings ignoring;
    // The one difference from the first run, so the five lines there are due to the certificate.
    ignoring.ignoreInvalidCert = true;
    const auto passed = run(values(L"https://127.0.0.1", port, L"s3cret"), ignoring);
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[2], L"Please click on 'Apply Settings' to apply your changes.");
}

TEST_F(DiagnosticsTest, DialogRunsOnOpeningAndAppliesToTheRecord)
{
    // The dialog works on this record by reference. It starts with a wrong password, so the run
    // made on opening has to fail.
    DSNConnectionInfo record = values(L"127.0.0.1", port_, L"wrong");
    DiagnosticsDialog procedure(config_, record);
    Dialog d(DiagnosticsDialog::dialogTemplate(), procedure);
    d.initialize();
    // The run starts with the dialog. Its button stays disabled until the outcome has been pumped
    // in, so there cannot be two runs at a time.
    EXPECT_TRUE(procedure.running());
    EXPECT_FALSE(d.isEnabled(IDC_DIAG_RUN));
    ASSERT_TRUE(d.waitWorker(procedure.runWorker(), std::chrono::seconds(60)));
    d.pump();
    EXPECT_FALSE(procedure.running());
    EXPECT_TRUE(d.isEnabled(IDC_DIAG_RUN));
    EXPECT_NE(d.getText(IDC_DIAG_REPORT).find(L"\r\nLogin failed: Authentication error."), std::wstring::npos)
        << wideToUtf8(d.getText(IDC_DIAG_REPORT));
    // Nothing to apply yet: the values are still those the dialog was opened with. A new password
    // is enough to enable the button, even before another run.
    EXPECT_FALSE(d.isEnabled(IDC_DIAG_APPLY));
    d.type(IDC_DIAG_PWD, L"s3cret");
    EXPECT_TRUE(d.isEnabled(IDC_DIAG_APPLY));
    d.click(IDC_DIAG_APPLY);
    EXPECT_TRUE(d.ended());
    // The new password has reached the caller's record, and the dialog is closed.
    EXPECT_EQ(record.PWD, L"s3cret");
}

// The plain logon fails for a reason other than the password while the
// single-sign-on web services ("/analytics-ws") take the same user: the run
// says so and asks for single sign-on "Default".
TEST_F(DiagnosticsTest, PlainLogonFailsDefaultSingleSignOnPasses)
{
    // The first logon this server receives is answered with a SOAP fault, the next one normally.
    // The text says nothing about the password, which is what makes the run go on to single
    // sign-on.
    fakebi::FakeBiServer server(fakebi::Scenario::fromJson(R"({
      "users": [{"name": "alice", "password": "s3cret"}],
      "faults": [{"operation": "logon", "onCall": 1, "times": 1, "kind": "soap",
                  "fault": {"code": "ILQWWCUT", "message": "Internal error", "faultString": "Internal error"}}]
    })"));
    server.start();
    const std::wstring port = std::to_wstring(server.port());
    DiagnosticsRunResult outcome;
    std::vector<std::wstring> lines;
    outcome = runConnectionDiagnostics(values(L"127.0.0.1", port, L"s3cret"), DiagnosticsSettings(),
                                       [&lines](const std::wstring& piece, bool newLine) {
                                           if (newLine || lines.empty())
                                               lines.push_back(piece);
                                           else
                                               lines.back() += L" " + piece;
                                       });
    // Seven lines: access, logon attempt, its failure with the announcement of the second try, the
    // access to /analytics-ws, the logon there, the advice to enable the option, and the closing
    // line.
    ASSERT_EQ(lines.size(), 7u) << wideToUtf8(lines.back());
    EXPECT_EQ(lines[1], L"Logging in to the OBIEE with the provided username and password...");
    EXPECT_EQ(lines[2], L"Login failed: Unable to login to your OBIEE Server. Trying now with 'Default' Single-Sign "
                        L"On option...");
    EXPECT_EQ(lines[3], L"Accessing OBIEE web services at http://127.0.0.1:" + port +
                            L"/analytics-ws/saw.dll?wsdl... Successfully accessed the web services.");
    EXPECT_EQ(lines[4], L"Logging in to the OBIEE with the provided username and password... Login Successful");
    EXPECT_EQ(lines[5], L"Please enable Single Sign-On as \u2018Default\u2019 to connect to your OBIEE server.");
    EXPECT_EQ(lines[6], L"Please click on 'Apply Settings' to apply your changes.");
    // The advice is returned as a flag besides being printed, so the caller need not read it out
    // of the text.
    EXPECT_TRUE(outcome.enableDefaultSso);
    // The requests as the server saw them confirm the report: one logon at each address, the plain
    // one first.
    const auto logons = server.requests("logon");
    ASSERT_EQ(logons.size(), 2u);
    EXPECT_EQ(logons[0].base, "/analytics");
    EXPECT_EQ(logons[1].base, "/analytics-ws");
}

// Whether a server looks like one behind single sign-on: its "/analytics-ws"
// services answer with something other than their description and its
// "/analytics" page is not a sign-in, refusal or error page. The pages that
// decide it are logged, by the verdict and by the diagnostics run, with the
// tokens of the identity provider's request masked.
TEST_F(DiagnosticsTest, SingleSignOnVerdictOfTheServerPages)
{
    struct Case {
        const char* name;
        const char* wsBody;
        const char* pageBody;
        bool expected;
        bool carriesTokens; // "samlReq31" and "oamReq32", never logged as they are
    };
    const Case cases[] = {
        {"identity provider in front", "<html>Redirecting to the login</html>", "<html>Welcome</html>", true},
        {"identity provider's request",
         "<html>Redirecting to <a href='https://idp.localhost/sso?SAMLRequest=samlReq31&amp;x=1'>the login</a></html>",
         "<form action='/oam/server/auth_cred_submit'><input type='hidden' name='OAM_REQ' value='oamReq32'></form>",
         true, true},
        {"plain sign-in page", "<html>Redirecting</html>", "<title>Oracle Business Intelligence Sign In</title>",
         false},
        {"refused", "<html>Redirecting</html>", "<h1>403 Forbidden</h1>", false},
        {"server error", "<html>Redirecting</html>", "Internal Server Error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same answer is given at both service addresses, so neither offers the description a
        // BI server would. The page at /analytics is what tells the cases apart.
        const std::string ws = std::string(R"(, "status": 200, "body": ")") + c.wsBody + R"("})";
        FakeWebSite site(std::string(R"({"routes": [{"path": "/analytics-ws/saw.dll")") + ws +
                             R"(, {"path": "/analytics/saw.dll")" + ws +
                             R"(, {"path": "/analytics", "status": 200, "body": ")" + c.pageBody + R"("}]})",
                         false);
        ASSERT_TRUE(site.start());
        const auto logText = [](const TraceLog* log) {
            std::ifstream in(fs::path(log->filePath()), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        };
        // The main log is shared by the whole process. Its length is taken first, so that the text
        // of earlier cases is skipped and a token found below belongs to this one.
        const size_t mainBefore = logText(mainTraceLog).size();
        const DSNConnectionInfo record = values(L"127.0.0.1", std::to_wstring(site.httpPort()), L"pw");
        // The verdict writes the pages it read to the main log, and the run after it writes them
        // to the diagnostics log; hence the two texts looked at below.
        EXPECT_EQ(ksDlgValidateSSOURL(record, DiagnosticsSettings()), c.expected);
        const auto lines = run(record);
        ASSERT_FALSE(lines.empty());
        const std::string logs[] = {logText(mainTraceLog).substr(mainBefore), logText(diagnosticsTraceLog)};
        for (const std::string& log : logs) {
            EXPECT_NE(std::string::npos, log.find("Received Response contents")) << log;
            EXPECT_EQ(std::string::npos, log.find("samlReq31")) << log;
            EXPECT_EQ(std::string::npos, log.find("oamReq32")) << log;
            if (c.carriesTokens) {
                // In the link the values of both parameters are replaced, not just that of the
                // request, while names and separators stay. The hidden field keeps its name and
                // gets a masked value in double quotes.
                EXPECT_NE(std::string::npos, log.find("?SAMLRequest=****&amp;x=****'>the login")) << log;
                EXPECT_NE(std::string::npos, log.find("name='OAM_REQ' value=\"****\"")) << log;
            }
        }
    }
    // Services that answer with their description need no single sign-on;
    // a server that does not answer is no verdict for it.
    EXPECT_FALSE(ksDlgValidateSSOURL(values(L"127.0.0.1", port_, L"pw"), DiagnosticsSettings()));
    EXPECT_FALSE(ksDlgValidateSSOURL(values(L"127.0.0.1", std::to_wstring(deadPort()), L"pw"), DiagnosticsSettings()));
}

// ---- report and subject-area lists ----

const char* const kReportCatalog = R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"items": [
      {"path": "/shared", "type": "Folder"},
      {"path": "/shared/Sales", "type": "Folder"},
      {"path": "/shared/Sales/EMEA", "type": "Folder"},
      {"path": "/users", "type": "Folder"},
      {"path": "/users/alice", "type": "Folder"}
  ]},
  "reports": [
    {"path": "/shared/Sales/EMEA/Germany",
     "columns": [{"name": "\"Markets\".\"City\"", "type": "varchar", "tableHeading": "Markets", "columnHeading": "City"}]},
    {"path": "/shared/HR/Headcount",
     "columns": [{"name": "\"People\".\"Count\"", "type": "integer", "tableHeading": "People", "columnHeading": "Count"}]},
    {"path": "/shared/HR/Salaries",
     "columns": [{"name": "\"People\".\"Pay\"", "type": "integer", "tableHeading": "People", "columnHeading": "Pay"}]}
  ]
})";

// Extends the setup dialog's fixture with what the list dialogs need: a saved data source and a
// client that is logged on. createDataSource has to run first, as openList dereferences both the
// client and the record.
class CatalogListTest : public DataSourceDialogTest
{
  protected:
    // Saves a data source through the setup dialog, then logs a client on.
    void createDataSource(const std::wstring& name, bool reports)
    {
        // The list dialog refers to the client and the record, both of which are replaced below,
        // so it goes first. The old client is logged off before it is dropped.
        list_.reset();
        listProcedure_.reset();
        if (client_)
            (void)client_->logoff().code();
        Dialog& d = open(1);
        fill(d, name, L"s3cret");
        if (reports)
            d.click(IDC_DSN_REPORTS);
        // Saving includes a logon as alice, and the record then holds the stored values. Tests
        // pass it on to the list dialogs and use it to find the cache file.
        d.click(IDC_DSN_SAVE);
        settle(d);
        ASSERT_EQ(d.result(), 1);
        ProxyInfo proxy;
        client_ = std::make_unique<CQuorvaneEx2>(&getAppConstants(), 5, false, false, L"Default", &proxy, false, false,
                                                 L"", L"");
        ErrorInfo error;
        ASSERT_EQ(client_->logonWithCredentials(L"127.0.0.1", port_, L"alice", L"s3cret", error).code(), 0);
    }
    Dialog& openList(CatalogListDialog::Kind kind)
    {
        // The dialog goes before its procedure is replaced. Client and record are kept, so an
        // opening after a save shows what was stored.
        list_.reset();
        listProcedure_ = std::make_unique<CatalogListDialog>(kind, *client_, *record_);
        list_ = std::make_unique<Dialog>(CatalogListDialog::dialogTemplate(kind), *listProcedure_);
        list_->initialize();
        return *list_;
    }
    void add(Dialog& d, int editId, int addId, const std::wstring& name)
    {
        d.type(editId, name);
        d.click(addId);
        // A name the dialog refuses by itself starts no worker and leaves 0 here. Otherwise the
        // server is asked, and the pump brings the answer into the list.
        const int worker = listProcedure_->checkWorker();
        if (worker) {
            ASSERT_TRUE(d.waitWorker(worker, std::chrono::seconds(60)));
        }
        d.pump();
    }
    // Returns the rows as they are shown, in their order, so that comparisons cover sorting,
    // filtering and the kind written in front of a report path.
    std::vector<std::wstring> rows(const Dialog& d, int listId)
    {
        std::vector<std::wstring> out;
        for (const auto& item : d.item(listId)->items)
            out.push_back(item.text);
        return out;
    }
    void TearDown() override
    {
        // The list objects go first, then the logoff, which needs the server still running; the
        // base class ends the setup dialog last.
        list_.reset();
        listProcedure_.reset();
        if (client_)
            (void)client_->logoff().code();
        DataSourceDialogTest::TearDown();
    }
    std::unique_ptr<CQuorvaneEx2> client_;
    std::unique_ptr<CatalogListDialog> listProcedure_;
    std::unique_ptr<Dialog> list_;
};

TEST_F(CatalogListTest, SubjectAreasCheckedSavedAndListedByTheDriver)
{
    createDataSource(L"qvareas", false);
    Dialog& d = openList(CatalogListDialog::Kind::SubjectAreas);
    EXPECT_TRUE(rows(d, IDC_SA_LIST).empty());
    // The name box is empty, so there is nothing to add.
    EXPECT_FALSE(d.isEnabled(IDC_SA_ADD));
    add(d, IDC_SA_NAME, IDC_SA_ADD, L"Sales");
    EXPECT_EQ(rows(d, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"}));
    const int asked = server_->callCount("getSubjectAreas");
    // Names in the list are compared without regard to case, so SALES counts as Sales. The
    // unchanged number of requests shows that the dialog decided this alone.
    add(d, IDC_SA_NAME, IDC_SA_ADD, L"SALES");
    EXPECT_EQ(server_->callCount("getSubjectAreas"), asked) << "a listed name is refused without asking the server";
    ASSERT_FALSE(shell_.boxes.empty());
    EXPECT_EQ(shell_.boxes.back().text, L"Subject Area is already added to the List.");
    // The server's names are compared exactly: it knows HR, and hr is refused. Accepting it would
    // store a name that does not exist.
    add(d, IDC_SA_NAME, IDC_SA_ADD, L"hr");
    EXPECT_EQ(shell_.boxes.back().text, L"The Subject Area does not exist. \nPlease enter a valid Subject Area / "
                                        L"Verify the user has permission to access the Subject Area.");
    EXPECT_EQ(d.getText(IDC_SA_NAME), L"hr") << "the refused name stays in the box";
    EXPECT_EQ(rows(d, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"})) << "the others stay";
    add(d, IDC_SA_NAME, IDC_SA_ADD, L"HR");
    // HR was added last and stands first, so the list is sorted.
    EXPECT_EQ(rows(d, IDC_SA_LIST), (std::vector<std::wstring>{L"HR", L"Sales"}));
    d.type(IDC_LIST_SEARCH, L"al");
    EXPECT_EQ(rows(d, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"}));
    // Brings HR back into view. The rows marked next are counted in the list as shown, and HR has
    // to be at index 0.
    d.click(IDC_SA_CLEAR_SEARCH);
    // Remove needs a marked row.
    d.click(IDC_SA_REMOVE);
    EXPECT_EQ(shell_.boxes.back().text, L"Subject Area not selected in the List");
    d.item(IDC_SA_LIST)->items[0].selected = true; // HR
    d.click(IDC_SA_REMOVE);
    EXPECT_EQ(rows(d, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"}));
    // Until here the changes were made in the dialog alone; this writes them to the cache file
    // that the reopened dialog and the driver read.
    d.click(IDC_SA_SAVE);
    EXPECT_TRUE(d.ended());

    // Reopened: the list as saved.
    Dialog& again = openList(CatalogListDialog::Kind::SubjectAreas);
    EXPECT_EQ(rows(again, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"}));
    again.close();

    if (!kDriverLoadable)
        return;
    int status = -1;
    const std::string out =
        python("import pyodbc\nc = pyodbc.connect('DSN=qvareas;UID=alice;PWD=s3cret')\n"
               "print('AREAS', sorted(set(r.table_schem for r in c.cursor().tables(schema='%'))))\n",
               status);
    EXPECT_EQ(status, 0) << out;
    // The server offers HR as well. That it is missing here shows that the driver goes by the
    // saved list.
    EXPECT_NE(out.find("AREAS ['Sales']"), std::string::npos) << out;
}

// Save changes only what was added or removed in the dialog, in the list as
// it is when Save takes the cache lock: what another program saves while the
// dialog is open, or in the moment between Save reading and writing the file,
// stays.
TEST_F(CatalogListTest, SaveKeepsWhatAnotherProgramSavesWhileOpenOrAtSave)
{
    using Kind = CatalogListDialog::Kind;
    // Builds a step that plays another program: it works through a BICache of its own and not
    // through the dialog's data. The area list is saved as a whole, so the current one is loaded
    // first and the new name added to it.
    const auto addArea = [](const std::wstring& name) {
        return [name](const CacheDataSource& source) {
            BICache other;
            CatalogMap areas;
            (void)other.loadSubjectAreaListFromCache(areas, source, std::wstring()); // the map is looked at
            areas[name].name = name;
            ASSERT_TRUE((other.saveSubjectAreaListToCache(areas, source)).ok());
        };
    };
    // The update for reports is handed just the one new entry, with no list loaded beforehand as
    // for areas.
    const auto addReport = [](const std::wstring& path) {
        return [path](const CacheDataSource& source) {
            CatalogMap reports;
            reports[path].item.path = path;
            ASSERT_TRUE((BICache().UpdateReportListToCache(reports, source)).ok());
        };
    };
    const auto addFolder = [](const std::wstring& path) {
        return [path](const CacheDataSource& source) {
            ASSERT_TRUE((BICache().UpdateFolderListToCache(FolderList{path}, source)).ok());
        };
    };
    struct Case {
        Kind kind;
        int nameId, addId, listId, saveId;
        std::wstring removedHere, addedHere;
        std::function<void(const CacheDataSource&)> whileOpen, atSave;
        std::vector<std::wstring> expected;
    };
    // Each case removes the one entry the list starts with and adds another, while outsiders add
    // one during the edit and one at the save. The three additions have to be there in the end and
    // the removed entry not. Reports come before folders in the expected order.
    const std::vector<Case> cases{
        {Kind::SubjectAreas,
         IDC_SA_NAME,
         IDC_SA_ADD,
         IDC_SA_LIST,
         IDC_SA_SAVE,
         L"Sales",
         L"HR",
         addArea(L"Opened"),
         addArea(L"AtSave"),
         {L"AtSave", L"HR", L"Opened"}},
        {Kind::Reports,
         IDC_REP_PATH,
         IDC_REP_ADD,
         IDC_REP_LIST,
         IDC_REP_SAVE,
         L"/shared/HR/Headcount",
         L"/shared/Sales/EMEA",
         addReport(L"/shared/HR/Salaries"),
         addFolder(L"/users/alice/AtSave"),
         {L"[report] /shared/HR/Salaries", L"[folder] /shared/Sales/EMEA", L"[folder] /users/alice/AtSave"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removedHere);
        const bool reports = c.kind == Kind::Reports;
        if (reports)
            server_->setScenario(fakebi::Scenario::fromJson(kReportCatalog));
        // The running number gives each case a data source of its own, so the lists of the two
        // cases cannot mix.
        createDataSource(L"qvmeanwhile" + std::to_wstring(++number), reports);
        const CacheDataSource source = cacheDataSourceOf(*record_);
        Dialog& first = openList(c.kind);
        // Stores the entry that will be removed, so that the second opening has something to take
        // out.
        add(first, c.nameId, c.addId, c.removedHere);
        first.click(c.saveId);
        ASSERT_TRUE(first.ended());

        Dialog& d = openList(c.kind);
        ASSERT_EQ(d.item(c.listId)->items.size(), 1u);
        // Written after the dialog has read its list, so the rows on screen do not show it.
        c.whileOpen(source);
        d.item(c.listId)->items[0].selected = true;
        d.click(reports ? IDC_REP_REMOVE : IDC_SA_REMOVE);
        add(d, c.nameId, c.addId, c.addedHere);
        bool ran = false;
        // Runs the given step just before the next update of the cache file, the latest moment at
        // which another program can still get in. The flag proves that the save took this way.
        BICache::runBeforeNextUpdate([&] {
            ran = true;
            c.atSave(source);
        });
        d.click(c.saveId);
        // Takes the step away in case it was not used. It refers to local variables of this loop
        // and must not run later.
        BICache::runBeforeNextUpdate(nullptr);
        ASSERT_TRUE(d.ended());
        EXPECT_TRUE(ran) << "Save wrote the file through an update";

        Dialog& again = openList(c.kind);
        EXPECT_EQ(rows(again, c.listId), c.expected);
        again.close();
    }
}

TEST_F(CatalogListTest, ReportsCheckedSavedAndListedByTheDriver)
{
    server_->setScenario(fakebi::Scenario::fromJson(kReportCatalog));
    createDataSource(L"qvreports", true);
    EXPECT_EQ(record_->ShowReports, L"Yes");
    Dialog& d = openList(CatalogListDialog::Kind::Reports);
    // Typed as users see the folder in the BI server; the row and the stored list use /shared.
    add(d, IDC_REP_PATH, IDC_REP_ADD, L"/Shared Folders/HR/Headcount");
    add(d, IDC_REP_PATH, IDC_REP_ADD, L"/shared/Sales/EMEA");
    // Refused because the catalog has no such item. The path stays in the box, where it can be
    // corrected, and does not enter the list.
    add(d, IDC_REP_PATH, IDC_REP_ADD, L"/shared/Sales/Missing");
    EXPECT_EQ(shell_.boxes.back().caption, L"Reports Configuration");
    EXPECT_EQ(d.getText(IDC_REP_PATH), L"/shared/Sales/Missing");
    // The same report as the first, in capitals: the list is searched without regard to case.
    add(d, IDC_REP_PATH, IDC_REP_ADD, L"/SHARED/HR/HEADCOUNT");
    EXPECT_EQ(shell_.boxes.back().text, L"Report path is already added to the List.");
    EXPECT_EQ(rows(d, IDC_REP_LIST),
              (std::vector<std::wstring>{L"[report] /shared/HR/Headcount", L"[folder] /shared/Sales/EMEA"}));
    d.click(IDC_REP_SAVE);
    EXPECT_TRUE(d.ended());

    Dialog& again = openList(CatalogListDialog::Kind::Reports);
    EXPECT_EQ(rows(again, IDC_REP_LIST),
              (std::vector<std::wstring>{L"[report] /shared/HR/Headcount", L"[folder] /shared/Sales/EMEA"}));
    again.close();

    if (!kDriverLoadable)
        return;
    int status = -1;
    const std::string out =
        python("import pyodbc\nc = pyodbc.connect('DSN=qvreports;UID=alice;PWD=s3cret')\n"
               "print('REPORTS', sorted(set(r.table_schem for r in c.cursor().tables(schema='%'))))\n",
               status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("'/shared/HR/Headcount'"), std::string::npos) << out;
    // This report was not added by itself. It lies in the folder /shared/Sales/EMEA, which the
    // driver opens up into the reports it holds, while Salaries, which was not chosen, stays out.
    EXPECT_NE(out.find("'/shared/Sales/EMEA/Germany'"), std::string::npos) << out;
    EXPECT_EQ(out.find("Salaries"), std::string::npos) << out;
}

// The Yes/No boxes: removing every entry, and leaving with unsaved changes.
TEST_F(CatalogListTest, RemoveAllAndUnsavedChangesAsk)
{
    createDataSource(L"qvask", false);
    Dialog& d = openList(CatalogListDialog::Kind::SubjectAreas);
    add(d, IDC_SA_NAME, IDC_SA_ADD, L"Sales");
    d.click(IDC_SA_SAVE);
    ASSERT_TRUE(d.ended());
    // Joins the path and the content of the files with "cache" in their path. Comparing two such
    // texts shows a changed file as well as a new or a missing one.
    const auto cacheFiles = [] {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(fs::path(dsnsetuptest::rootFolder)))
            if (e.is_regular_file() && e.path().string().find("cache") != std::string::npos)
                all += e.path().string() + "\n" + readText(e.path());
        return all;
    };
    const std::string saved = cacheFiles();

    Dialog& list = openList(CatalogListDialog::Kind::SubjectAreas);
    shell_.boxes.clear();
    shell_.answers = {ksplatform::IDNO};
    list.click(IDC_SA_REMOVE_ALL);
    ASSERT_EQ(shell_.boxes.size(), 1u);
    EXPECT_EQ(shell_.boxes[0].text, L"Are you sure you want to remove all the Subject Areas ?");
    EXPECT_EQ(shell_.boxes[0].caption, L"Subject Area Configuration");
    // Emptying the list is destructive: No is the default answer.
    EXPECT_EQ(shell_.boxes[0].flags, ksplatform::MB_YESNO | ksplatform::MB_ICONQUESTION | ksplatform::MB_DEFBUTTON2);
    EXPECT_EQ(rows(list, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"})) << "No keeps the list";
    EXPECT_FALSE(list.ended());
    // With Yes the rows go, but only in the dialog: the files stay as they were until a save.
    shell_.answers = {ksplatform::IDYES};
    list.click(IDC_SA_REMOVE_ALL);
    EXPECT_TRUE(rows(list, IDC_SA_LIST).empty());
    EXPECT_EQ(cacheFiles(), saved) << "nothing is written before a save";

    // Cancel with changes asks; No leaves without saving.
    shell_.answers = {ksplatform::IDNO};
    // The list differs from the stored one, so leaving is questioned. No gives up the changes and
    // still closes the dialog.
    list.click(IDC_LIST_CANCEL);
    EXPECT_EQ(shell_.boxes.back().text, L"Do you want to save the configuration changes ?");
    EXPECT_EQ(shell_.boxes.back().flags, ksplatform::MB_YESNO | ksplatform::MB_ICONQUESTION);
    EXPECT_TRUE(list.ended());
    EXPECT_EQ(cacheFiles(), saved);

    // The close box with changes asks too; Yes saves.
    Dialog& again = openList(CatalogListDialog::Kind::SubjectAreas);
    EXPECT_EQ(rows(again, IDC_SA_LIST), (std::vector<std::wstring>{L"Sales"}));
    // Answers the question of Remove All. The number of boxes is taken after it, so exactly one
    // more is expected from closing.
    shell_.answers = {ksplatform::IDYES};
    again.click(IDC_SA_REMOVE_ALL);
    const size_t asked = shell_.boxes.size();
    shell_.answers = {ksplatform::IDYES};
    again.close();
    ASSERT_EQ(shell_.boxes.size(), asked + 1);
    EXPECT_EQ(shell_.boxes.back().text, L"Do you want to save the configuration changes ?");
    EXPECT_TRUE(again.ended());
    // The last opening shows what was stored, an empty list, and nothing is changed in it; this is
    // also the state the final check needs.
    Dialog& last = openList(CatalogListDialog::Kind::SubjectAreas);
    EXPECT_TRUE(rows(last, IDC_SA_LIST).empty()) << "Yes saved the emptied list";

    // Without changes nothing is asked.
    const size_t before = shell_.boxes.size();
    last.click(IDC_LIST_CANCEL);
    EXPECT_TRUE(last.ended());
    EXPECT_EQ(shell_.boxes.size(), before);
}

// A stored list that cannot be read is said when the dialog opens (the file
// and why), never shown as an empty list; a save then fails saying why,
// the dialog stays open with the edit, and the file is left to be mended.
TEST_F(CatalogListTest, AListFileThatCannotBeReadIsSaidAndNeverOverwritten)
{
    createDataSource(L"qvdamaged", false);
    Dialog& d = openList(CatalogListDialog::Kind::SubjectAreas);
    add(d, IDC_SA_NAME, IDC_SA_ADD, L"Sales");
    d.click(IDC_SA_SAVE);
    ASSERT_TRUE(d.ended());
    const std::string file = wideToUtf8(BICache().getCacheFilePath(cacheDataSourceOf(*record_)));
    // JSON that breaks off inside a string, as an interrupted write would leave it.
    const std::string damaged = R"({"alice":{"SubjectAreaList":[{"Name":"Sal)";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;

    shell_.boxes.clear();
    Dialog& list = openList(CatalogListDialog::Kind::SubjectAreas);
    ASSERT_EQ(shell_.boxes.size(), 1u);
    // Refers to an entry of boxes and is used before the next message box, which could move the
    // entries.
    const std::wstring& said = shell_.boxes[0].text;
    EXPECT_EQ(
        said.rfind(L"The stored list cannot be shown: the cache file [" + utf8ToWide(file) + L"] cannot be read: ", 0),
        0u)
        << wideToUtf8(said);
    EXPECT_NE(said.find(L"at byte"), std::wstring::npos) << wideToUtf8(said);
    EXPECT_EQ(shell_.boxes[0].flags, ksplatform::MB_OK | ksplatform::MB_ICONERROR);
    // The list is empty on screen, but the message has already said why, so it cannot be taken for
    // a list without entries.
    EXPECT_TRUE(rows(list, IDC_SA_LIST).empty());

    // Adding works without the file, since the name is checked with the server. It gives the save
    // below something to write.
    add(list, IDC_SA_NAME, IDC_SA_ADD, L"HR");
    list.click(IDC_SA_SAVE);
    EXPECT_FALSE(list.ended()) << "the edit stays";
    ASSERT_FALSE(shell_.boxes.empty());
    EXPECT_EQ(shell_.boxes.back().text.rfind(
                  L"The list could not be saved: the cache file [" + utf8ToWide(file) + L"] cannot be read: ", 0),
              0u)
        << wideToUtf8(shell_.boxes.back().text);
    // Byte for byte as it was: the one new name has not replaced what may still be recovered from
    // the damaged text.
    EXPECT_EQ(readText(file), damaged);
    // The edit is still unsaved, so Cancel asks, and No lets the dialog go.
    shell_.answers = {ksplatform::IDNO};
    list.click(IDC_LIST_CANCEL);
}

TEST(ReportPaths, NormalizedPrefixes)
{
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"/Shared Folders/Sales/Q1", L"/shared/Sales/Q1"},
        {L"/My Folders/Mine", L"/users/alice/Mine"},
        {L"/shared folders/Sales", L"/shared folders/Sales"},
        {L"/MY FOLDERS/x", L"/MY FOLDERS/x"},
        {L"/users/bob/x", L"/users/bob/x"},
    };
    // Only the exact spellings "/Shared Folders" and "/My Folders" are replaced, the second by the
    // user's own folder: for alice, /My Folders/Mine becomes /users/alice/Mine. Other spellings
    // and paths that are already in the stored form stay as they are.
    for (const auto& c : cases) {
        std::wstring path = c.in;
        normalizeReportPath(path, L"alice");
        EXPECT_EQ(path, c.out);
    }
}

} // namespace
