// Client detection, diagnostics table, info answers and the export table.
#include "core/TextHelpers.h"
#include "odbc/ClientDetection.h"
#include "odbc/DiagRecord.h"
#include "odbc/DriverInfo.h"
#include "odbc/ExportTable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace
{
struct DetectCase {
    const char* own;
    const char* parent;
    int family;
    int type;
};

TEST(ClientDetectionTest, Table)
{
    const DetectCase cases[] = {
        {"qvconnect64.exe", "anything", 3, 6}, // Qlik whatever its parent
        {"QVConnect64", "", 3, 6},             // Linux name, capitals
        {"odbcad32.exe", "cmd.exe", 1, 1},     // not under explorer: default
        {"odbcad32", "explorer", 4, 9},
        {"odbct32w.exe", "EXPLORER.EXE", 4, 10},
        {"python.exe", "pycharm64.exe", 2, 4},
        {"python", "pycharm64", 2, 4},
        {"python3", "bash", 1, 1},
        {"tabprotosrv", "tabsvc", 1, 2},
        {"Microsoft.Mashup.Container.NetFX45.exe", "PBIDesktop.exe", 2, 4},
        {"microsoft.mashup.container.netfx40", "microsoft.powerbi.enterprisegateway", 2, 5},
        {"isql", "bash", 1, 1},
        {"", "", 1, 1},
        {"default", "", 1, 1},
    };
    for (const auto& c : cases) {
        const ClientProcessRow& row = detectClientFrom(c.own, c.parent);
        EXPECT_EQ(row.family, c.family) << c.own << " / " << c.parent;
        EXPECT_EQ(row.clientType, c.type) << c.own << " / " << c.parent;
    }
}

TEST(DiagRecordTest, KindsNumberingAndLookup)
{
    DiagList list;
    addDiagRecord(list, 3, DIAG_AUTH);
    const std::wstring message = L"custom";
    addDiagRecord(list, 0, 99, &message); // unknown kind: HY000
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].sqlState, L"28000");
    EXPECT_NE(list[0].message.find(L"Invalid Authentication"), std::wstring::npos);
    EXPECT_EQ(list[1].sqlState, L"HY000");
    EXPECT_EQ(list[1].recordNumber, 2);
    EXPECT_NE(list[1].message.find(L"custom"), std::wstring::npos);
    EXPECT_EQ(getDiagRecord(list, 0), nullptr);
    EXPECT_EQ(getDiagRecord(list, 3), nullptr);
    EXPECT_EQ(getDiagRecord(list, 2), &list[1]);
    EXPECT_EQ(diagKindEntry(7).first, L"HYC00");
}

// No message of the driver shows the user information of an address,
// whichever layer wrote it.
TEST(DiagRecordTest, AnAddressInAMessageLosesItsUserInformation)
{
    DiagList list;
    const std::wstring message = L"the redirect from http://idp:80/a names no http address (ftp://u:LEAKPW@files/x)";
    addDiagRecord(list, 0, DIAG_GENERAL, &message);
    addDiagState(list, L"08001", L"proxy http://px:LEAKPW@127.0.0.1:3128 could not be reached");
    ASSERT_EQ(2u, list.size());
    EXPECT_NE(std::wstring::npos, list[0].message.find(L"(ftp://files/x)")) << wideToUtf8Lenient(list[0].message);
    EXPECT_NE(std::wstring::npos, list[1].message.find(L"proxy http://127.0.0.1:3128"))
        << wideToUtf8Lenient(list[1].message);
    for (const DiagRecord& record : list)
        EXPECT_EQ(std::wstring::npos, record.message.find(L"LEAKPW"));
}

TEST(DriverInfoTest, IdentityAndClientDependentAnswers)
{
    EXPECT_EQ(infoAnswer(17, false, L"").text, L"Quorvane");
    EXPECT_EQ(infoAnswer(6, false, L"").text, L"Quorvane Driver");
    EXPECT_EQ(infoAnswer(7, false, L"").text, L"5.12.0");
    EXPECT_EQ(infoAnswer(77, false, L"").text, L"03.80");
    EXPECT_EQ(infoAnswer(2, false, L"qv").text, L"qv");
    EXPECT_EQ(infoAnswer(47, false, L"qv", L"alice").text, L"alice");
    EXPECT_EQ(infoAnswer(13, false, L"qv", L"alice", L"bi.example.com").text, L"bi.example.com");
    EXPECT_EQ(infoAnswer(18, false, L"qv", L"alice", L"bi.example.com", L"12.2.1.4.0").text, L"12.2.1.4.0");
    EXPECT_EQ(infoAnswer(18, false, L"qv").text, L"01.00.0000"); // no version reported at logon
    EXPECT_EQ(infoAnswer(88, false, L"").number, 1u);
    EXPECT_EQ(infoAnswer(88, true, L"").number, 4u);
    // A catalog name is taken in queries only; the database is the catalog.
    EXPECT_EQ(infoAnswer(92, false, L"").number, static_cast<uint32_t>(SQL_CU_DML_STATEMENTS));
    EXPECT_EQ(infoAnswer(16, false, L"qv", L"alice", L"bi.example.com").text, L"bi.example.com");
    EXPECT_EQ(infoAnswer(92, true, L"").number, 0u);
    EXPECT_EQ(infoAnswer(90, true, L"").text, L"N");
    EXPECT_EQ(infoAnswer(28, false, L"").kind, InfoAnswer::Kind::UInt16);
    EXPECT_EQ(infoAnswer(8, false, L"").kind, InfoAnswer::Kind::UInt32);
    for (int unanswered : {3, 4, 5, 76, 135, 200, 10006, 10020})
        EXPECT_EQ(infoAnswer(unanswered, false, L"").kind, InfoAnswer::Kind::None) << unanswered;
    EXPECT_STREQ(infoTypeName(17), L"SQL_DBMS_NAME");
    EXPECT_STREQ(infoTypeName(4242), L"Not Known");
}

TEST(ExportTableTest, GetFunctionsReportsExactlyTheTable)
{
    std::vector<SQLUSMALLINT> bitmap(SQL_API_ODBC3_ALL_FUNCTIONS_SIZE, 0xFFFF);
    ASSERT_TRUE(getFunctions(SQL_API_ODBC3_ALL_FUNCTIONS, bitmap.data()));
    std::set<int> reported;
    for (int id = 0; id < SQL_API_ODBC3_ALL_FUNCTIONS_SIZE * 16; ++id) {
        if (SQL_FUNC_EXISTS(bitmap.data(), id))
            reported.insert(id);
    }
    std::set<int> expected;
    for (size_t i = 0; i < kExportedFunctionCount; ++i)
        expected.insert(kExportedFunctions[i].apiId);
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(reported.count(SQL_API_SQLBROWSECONNECT), 0u) << "browsing is not offered";

    SQLUSMALLINT one = 7;
    ASSERT_TRUE(getFunctions(SQL_API_SQLGETINFO, &one));
    EXPECT_EQ(one, SQL_TRUE);
    ASSERT_TRUE(getFunctions(SQL_API_SQLBULKOPERATIONS, &one));
    EXPECT_EQ(one, SQL_FALSE);
    ASSERT_TRUE(getFunctions(SQL_API_SQLBROWSECONNECT, &one));
    EXPECT_EQ(one, SQL_FALSE);
}
} // namespace

#include "core/AppConstants.h"

namespace
{
TEST(ClientDetectionTest, QaSwitchesOverrideTheClientOnlyInQaMode)
{
    AppConstants& app = getAppConstants();
    const int type = app.clientType(), family = app.clientFamily();
    const bool qa = app.qaMode();
    const std::wstring feature = app.qaFeature();
    struct Case {
        bool qaMode;
        const wchar_t* feature;
        int family;
        int type;
    };
    const Case cases[] = {
        {true, L"@AppTypeTableau @AppTypeQlik", 1, 1},
        {true, L"x@AppTypeTableauPrep", 1, 3},
        {true, L"@AppTypeQlik", 3, 6},
        {true, L"@AppTypePBI @AppTypeQlik", 2, 4},
        {true, L"@apptypeqlik", 4, 10},  // case-sensitive: unchanged
        {false, L"@AppTypeQlik", 4, 10}, // QA mode off: unchanged
    };
    for (const auto& c : cases) {
        app.setClient(10, 4);
        app.setQAMode(c.qaMode, c.feature);
        applyQaAppTypeOverride();
        EXPECT_EQ(app.clientFamily(), c.family) << testing::PrintToString(std::wstring(c.feature));
        EXPECT_EQ(app.clientType(), c.type) << testing::PrintToString(std::wstring(c.feature));
    }
    app.setClient(type, family);
    app.setQAMode(qa, feature);
}
} // namespace
