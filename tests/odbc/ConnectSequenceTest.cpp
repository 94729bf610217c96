// The connect sequence against an in-memory ODBC.INI and the stub BI client
// (accepts the password "pwd").
#include "MemoryDsnStore.h"
#include "StubBISession.h"
#include "core/TextHelpers.h"
#include "odbc/QuorvaneConn.h"

#include <gtest/gtest.h>

namespace
{
class ConnectSequenceTest : public testing::Test
{
  protected:
    MemoryDsnStore store;
    std::shared_ptr<CKSQuorvaneEnv> env = makeHandle<CKSQuorvaneEnv>();
    std::shared_ptr<CKSQuorvaneConn> conn = makeHandle<CKSQuorvaneConn>(env, store);

    void SetUp() override
    {
        store.sections[L"qv"] = {{L"driver", L"Quorvane Driver"},
                                 {L"server", L"iniserver"},
                                 {L"port", L"9502"},
                                 {L"showreports", L"Yes"},
                                 {L"uid", L"iniuser"}};
    }
    int connect(const std::wstring& input, int completion, int family, std::wstring* output = nullptr)
    {
        std::wstring out;
        const int r = conn->connectToDBServer(nullptr, input, completion, family, out);
        if (output)
            *output = out;
        return r;
    }
    std::wstring onlyState() const
    {
        EXPECT_EQ(conn->diagnostics().size(), 1u);
        return conn->diagnostics().empty() ? std::wstring() : conn->diagnostics()[0].sqlState;
    }
};

struct MergeCase {
    const char* name;
    const wchar_t* input;
    int completion;
    int family;
    int result;
    const wchar_t* server;
    const wchar_t* showReports;
    const wchar_t* user;
};

TEST_F(ConnectSequenceTest, MergeRulesByFamilyAndCompletion)
{
    const MergeCase cases[] = {
        // Tableau without prompting takes every missing keyword from ODBC.INI
        {"tableau nopromt", L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 1, 0, L"iniserver", L"Yes", L"u"},
        // ... and "QVN-DSN=" names the data source
        {"tableau product dsn", L"QVN-DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 1, 0, L"iniserver", L"Yes", L"u"},
        // ODBC tools take only SERVER and PORT, and only with UID
        {"tools nopromt", L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 4, 0, L"iniserver", L"", L"u"},
        {"tools without uid", L"DSN=qv;PWD=pwd", SQL_DRIVER_NOPROMPT, 4, -1, L"", L"", L""},
        // Power BI and Qlik merge everything; "QVN-DSN=" is unknown to them
        {"power bi", L"DSN=qv;PWD=pwd", SQL_DRIVER_NOPROMPT, 2, 0, L"iniserver", L"Yes", L"iniuser"},
        {"qlik product dsn", L"QVN-DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 3, -1, L"", L"", L"u"},
        // completing without a dialog merges like Tableau's no-prompt connect
        {"tools complete", L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_COMPLETE, 4, 0, L"iniserver", L"Yes", L"u"},
        {"tools complete required", L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_COMPLETE_REQUIRED, 4, 0, L"iniserver", L"Yes",
         L"u"},
        // a keyword of the string wins over ODBC.INI
        {"string wins", L"DSN=qv;UID=u;PWD=pwd;SERVER=mine;ShowReports=No", SQL_DRIVER_NOPROMPT, 1, 0, L"mine", L"No",
         L"u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn = makeHandle<CKSQuorvaneConn>(env, store);
        EXPECT_EQ(connect(c.input, c.completion, c.family), c.result);
        EXPECT_EQ(conn->dsnInfo().SERVER, c.server);
        EXPECT_EQ(conn->dsnInfo().ShowReports, c.showReports);
        EXPECT_EQ(conn->dsnInfo().UID, c.user);
        EXPECT_EQ(conn->isConnected(), c.result == 0);
        EXPECT_EQ(conn->diagnostics().empty(), c.result == 0);
    }
}

// Every mode hands back the completed string, each keyword once and only
// what the driver read (never SAVEFILE or a keyword of the tools).
TEST_F(ConnectSequenceTest, OutputStringIsTheCompletedOneInEveryMode)
{
    std::wstring out;
    ASSERT_EQ(connect(L"QVN-DSN=qv;UID=u;PWD=pwd;SAVEFILE=f.dsn;PASSWORD=other", SQL_DRIVER_NOPROMPT, 1, &out), 0);
    EXPECT_EQ(out, L"DSN=qv;Driver=Quorvane Driver;ShowReports=Yes;SERVER=iniserver;PORT=9502;UID=u;PWD=pwd");

    conn = makeHandle<CKSQuorvaneConn>(env, store);
    ASSERT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 4, &out), 0);
    EXPECT_EQ(out, L"DSN=qv;SERVER=iniserver;PORT=9502;UID=u;PWD=pwd");

    conn = makeHandle<CKSQuorvaneConn>(env, store);
    ASSERT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_COMPLETE, 4, &out), 0);
    EXPECT_EQ(out, L"DSN=qv;Driver=Quorvane Driver;ShowReports=Yes;SERVER=iniserver;PORT=9502;UID=u;PWD=pwd");

    // The completed string connects again without the data source.
    conn = makeHandle<CKSQuorvaneConn>(env, store);
    ASSERT_EQ(connect(L"DRIVER={Quorvane Driver};SERVER=s ;PORT= 1 ;UID= u;PWD={pwd}", SQL_DRIVER_NOPROMPT, 4, &out),
              0);
    EXPECT_EQ(out, L"Driver=Quorvane Driver;SERVER=s;PORT=1;UID=u;PWD=pwd");
}

// A string that cannot be used as written is refused before anything is
// sent: no BI client is even built, and the reason names the keyword.
TEST_F(ConnectSequenceTest, UnusableStringIsRefusedBeforeAnythingIsSent)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"DSN=qv;UID=u;PWD=pwd;UseSSO=maybe", L"UseSSO"},
        {L"DSN=qv;UID=u;PWD={pwd", L"PWD"},
        {L"DSN=qv;UID;PWD=pwd", L"UID"},
    };
    for (const auto& [input, keyword] : cases) {
        SCOPED_TRACE(wideToUtf8Lenient(input));
        conn = makeHandle<CKSQuorvaneConn>(env, store);
        EXPECT_EQ(connect(input, SQL_DRIVER_NOPROMPT, 4), -1);
        EXPECT_EQ(onlyState(), L"08001");
        EXPECT_NE(conn->diagnostics()[0].message.find(keyword), std::wstring::npos);
        EXPECT_EQ(conn->biClient(), nullptr);
    }
}

// DSN and DRIVER as ODBC orders them; another driver's data source is never
// read for its keys; a later connect on the handle reads no data source its
// string does not name.
TEST_F(ConnectSequenceTest, DataSourceIsTheOneTheStringSelects)
{
    store.sections[L"foreign"] = {{L"driver", L"Other Driver"}, {L"server", L"foreignserver"}, {L"port", L"1"}};
    ASSERT_EQ(connect(L"DRIVER={Quorvane Driver};DSN=foreign;UID=u;PWD=pwd", SQL_DRIVER_COMPLETE, 4), -1);
    EXPECT_EQ(onlyState(), L"08001");
    EXPECT_EQ(conn->dsnInfo().DSN, L"");
    EXPECT_EQ(conn->dsnInfo().SERVER, L"") << "the string selects no data source";

    conn = makeHandle<CKSQuorvaneConn>(env, store);
    EXPECT_EQ(connect(L"DSN=foreign;UID=u;PWD=pwd", SQL_DRIVER_COMPLETE, 4), -1);
    EXPECT_EQ(onlyState(), L"08001");
    EXPECT_NE(conn->diagnostics()[0].message.find(L"belongs to another driver"), std::wstring::npos);
    EXPECT_EQ(conn->biClient(), nullptr);

    conn = makeHandle<CKSQuorvaneConn>(env, store);
    ASSERT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_COMPLETE, 4), 0);
    ASSERT_EQ(conn->disConnectToDBServer(), 0);
    EXPECT_EQ(connect(L"DRIVER={Quorvane Driver};UID=u;PWD=pwd", SQL_DRIVER_COMPLETE, 4), -1);
    EXPECT_EQ(conn->dsnInfo().DSN, L"");
}

TEST_F(ConnectSequenceTest, PromptingIsRefusedWithADiagnostic)
{
    EXPECT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_PROMPT, 1), -1);
    EXPECT_EQ(onlyState(), L"HY000");
    EXPECT_EQ(conn->biClient(), nullptr);
}

TEST_F(ConnectSequenceTest, RejectedPasswordLeavesOne28000Record)
{
    EXPECT_EQ(connect(L"DSN=qv;UID=u;PWD=wrong", SQL_DRIVER_NOPROMPT, 1), -1);
    EXPECT_EQ(onlyState(), L"28000");
    EXPECT_EQ(conn->diagnostics()[0].nativeError, 3);
    EXPECT_NE(conn->diagnostics()[0].message.find(L"invalid User Name or Password"), std::wstring::npos);
}

TEST_F(ConnectSequenceTest, MissingServerFailsWith08001)
{
    EXPECT_EQ(connect(L"DSN=nosuch;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 1), -1);
    EXPECT_EQ(onlyState(), L"08001");
}

TEST_F(ConnectSequenceTest, SecondConnectReusesTheBIClientAndTheAttributeMap)
{
    ASSERT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd;Schemas=S1", SQL_DRIVER_NOPROMPT, 4), 0);
    BISession* first = conn->biClient();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(conn->getCurrentCatalog(), L"iniserver") << "the SERVER text as configured";
    EXPECT_EQ(conn->disConnectToDBServer(), 0);
    EXPECT_FALSE(conn->isConnected());
    ASSERT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 4), 0);
    EXPECT_EQ(conn->biClient(), first);
    EXPECT_EQ(conn->dsnInfo().Schemas, L"S1");
}

TEST_F(ConnectSequenceTest, DisconnectWithoutBIClientAnswersMinusOne)
{
    EXPECT_EQ(conn->disConnectToDBServer(), -1);
    EXPECT_EQ(conn->getCurrentCatalog(), L"");
}

TEST_F(ConnectSequenceTest, UseSsoAndProviderReachTheBIClient)
{
    ASSERT_EQ(connect(L"DSN=qv;UID=u;PWD=pwd;UseSSO=yes;SSOProvider=WebAuth", SQL_DRIVER_NOPROMPT, 1), 0);
    auto* stub = dynamic_cast<StubBISession*>(conn->biClient());
    ASSERT_NE(stub, nullptr);
    EXPECT_TRUE(stub->options().useSso);
    EXPECT_EQ(stub->options().ssoProvider, L"WebAuth");
    EXPECT_EQ(stub->options().whereCondition, L"(1=2)");
}
} // namespace
