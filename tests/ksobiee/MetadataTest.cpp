// Subject areas, tables, columns and privileges read from the fake BI server.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "tests/fakes/FakeBiServer.h"

#include <gtest/gtest.h>

using namespace kstest;

namespace
{

// Checks how the client turns a server's catalog into subject areas, tables, columns and a
// privilege verdict. The metadata tests start a fake server from a scenario, log a real client on
// to it and compare the filled structures with that scenario. Type names are checked without a
// server, and the last privilege test swaps in a canned answer. Because the expected counts,
// positions and names come from the scenario built here, a change to its tables or columns has to
// be carried into the tests.
fakebi::Scenario catalogScenario()
{
    fakebi::Scenario s;
    s.users.push_back({"bob", "pw"});
    fakebi::SubjectArea sales;
    sales.name = "Sales";
    // Each column gives its name, type name, nullable flag and aggregatable flag, then a text left
    // empty here. Two entries are special: "--- Money ---" is a title column rather than data, and
    // the "->" that starts the description of Lines makes it a child of Orders.
    sales.tables = {
        {"Orders",
         "Order facts",
         {{"Id", "integer", false, false, ""},
          {"--- Money ---", "varchar", true, false, ""},
          {"Amount", "numeric", true, true, ""},
          {"Day", "date", true, false, ""}}},
        {"Lines", "->order lines", {{"Qty", "INTEGER", true, true, ""}, {"Note", "blob", true, false, ""}}},
    };
    fakebi::SubjectArea quoted;
    // The quotes belong to the name the server holds; the list test expects it back without them.
    // The ampersand also has to survive the trip through XML.
    quoted.name = "\"Marketing & Co\"";
    quoted.tables = {{"Leads", "", {{"Source", "varchar", true, false, ""}}}};
    s.subjectAreas = {sales, quoted};
    return s;
}

// The server is declared before the client, so it is destroyed after it, and the client never
// outlives the server it is logged on to.
struct Catalog {
    fakebi::FakeBiServer server;
    std::unique_ptr<CQuorvaneEx2> client;
    explicit Catalog(fakebi::Scenario s = catalogScenario()) : server(std::move(s))
    {
        // The server has to be running before the logon below, which asks it for its port.
        server.start();
        client =
            std::make_unique<CQuorvaneEx2>(&getAppConstants(), 1, false, false, L"", nullptr, false, false, L"", L"");
        // An empty pause lets a resent request go out at once, so failing calls don't slow the
        // tests.
        client->api().setResendPause([] {});
        ErrorInfo e;
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor doesn't allow. A failed logon is therefore recorded and the test body still
        // runs.
        EXPECT_EQ(0,
                  client->logonWithCredentials(L"127.0.0.1", std::to_wstring(server.port()), L"bob", L"pw", e).code());
    }
};

} // namespace

// Every type name the server sends, in the rowset schema's spelling and the
// catalog's (its SADataType names): none that is a number or a date reads as
// text. A name the driver has no type for is text, and only a whole name
// counts.
TEST(SqlTypes, EveryServerTypeNameIsMapped)
{
    // The last rows guard the whole-name rule: "date " with its trailing blank gives -9 where
    // "date" gives 91, and "bigint2" gives -9 where "bigint" gives -5.
    const std::pair<const char*, int> table[] = {
        {"char", -9},      {"varchar", -9},    {"float", 6},        {"real", 6},
        {"double", 8},     {"integer", 4},     {"tinyint", 4},      {"smallint", 4},
        {"bigint", -5},    {"bit", 4},         {"date", 91},        {"datetime", 93},
        {"timestamp", 93}, {"numeric", 2},     {"decimal", 2},      {"time", 10},
        {"Char", -9},      {"VarChar", -9},    {"LongVarChar", -9}, {"Date", 91},
        {"Time", 10},      {"TimeStamp", 93},  {"Numeric", 2},      {"Decimal", 2},
        {"Integer", 4},    {"SmallInt", 4},    {"BigInt", -5},      {"TinyInt", 4},
        {"Bit", 4},        {"Float", 6},       {"Real", 6},         {"Double", 8},
        {"VARCHAR", -9},   {"BIGINT", -5},     {"VarBinary", -9},   {"LongVarBinary", -9},
        {"Binary", -9},    {"Coordinate", -9}, {"Unknown", -9},     {"Invalid", -9},
        {"", -9},          {"date ", -9},      {"big int", -9},     {"bigint2", -9},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.second, sqlTypeFromName(row.first)) << row.first;
}

TEST(Metadata, SubjectAreaListAndMap)
{
    Catalog c;
    // The list starts with an entry to show that getSubjectAreas appends to what the caller
    // passes, whereas the preload below drops the stale entry from its map.
    std::vector<std::wstring> names{L"existing"};
    ASSERT_EQ(0, c.client->getSubjectAreas(names));
    EXPECT_EQ((std::vector<std::wstring>{L"existing", L"Sales", L"Marketing & Co"}), names);

    std::map<std::wstring, SubjectAreaInfo> catalog;
    catalog[L"stale"] = SubjectAreaInfo();
    ASSERT_EQ(0, c.client->preloadSubjectAreas(catalog, false, true));
    ASSERT_EQ(2u, catalog.size());
    EXPECT_EQ(0u, catalog.count(L"stale"));
    EXPECT_TRUE(catalog[L"Sales"].tablesLoaded);
    EXPECT_EQ(L"http://127.0.0.1:" + std::to_wstring(c.server.port()) + L"/analytics", catalog[L"Sales"].server)
        << "the server's whole address";
    EXPECT_EQ(2u, catalog[L"Sales"].tables.size());
}

TEST(Metadata, SubjectAreaTablesWithKsidDummyColumnsAndFolders)
{
    Catalog c;
    SubjectAreaInfo sa(L"srv");
    sa.name = L"Sales";
    ErrorInfo why;
    ASSERT_TRUE(sa.getTables(*c.client, true, why).ok());
    std::list<TableInfo>& tables = sa.tables;
    EXPECT_TRUE(sa.tablesLoaded);
    ASSERT_EQ(2u, tables.size());
    const TableInfo& orders = tables.front();
    EXPECT_EQ(L"Orders", orders.name);
    EXPECT_EQ(L"Sales", orders.catalogPath);
    EXPECT_EQ(L"srv", orders.server);
    ASSERT_EQ(4u, orders.columns.size()); // KSID + 3, the title column left out
    EXPECT_EQ(L"KSID", orders.columns[0].name);
    EXPECT_TRUE(orders.columns[0].ksid);
    EXPECT_EQ(0, orders.columns[0].ordinal);
    EXPECT_EQ(L"Id", orders.columns[1].name);
    EXPECT_FALSE(orders.columns[1].nullable);
    EXPECT_EQ(L"Amount", orders.columns[2].name);
    EXPECT_EQ(2, orders.columns[2].sqlType);
    // A numeric column has two types: its own, 2, and the one reported for it, 8.
    EXPECT_EQ(8, orders.columns[2].reportedSqlType);
    // The title column between Id and Amount uses up no ordinal: KSID is 0, Id 1, Amount 2.
    EXPECT_EQ(2, orders.columns[2].ordinal);
    EXPECT_TRUE(orders.columns[2].aggregatable);
    EXPECT_EQ(91, orders.columns[3].sqlType);

    const TableInfo& lines = tables.back();
    // A child table is named folder/name, the folder being the table listed before it, here
    // Orders.
    EXPECT_EQ(L"Orders/Lines", lines.name);
    EXPECT_EQ(L"Orders", lines.folder);
    EXPECT_EQ(4, lines.columns[1].sqlType);  // "INTEGER": a type name in any case
    EXPECT_EQ(-9, lines.columns[2].sqlType); // "blob" is no name the server uses: text

    // Loaded once: no further request.
    const int calls = c.server.callCount("describeSubjectArea");
    EXPECT_TRUE(sa.getTables(*c.client, true, why).ok());
    EXPECT_EQ(calls, c.server.callCount("describeSubjectArea"));
}

TEST(Metadata, DescribeTableKeepsTitleColumns)
{
    Catalog c;
    TableInfo t(L"srv");
    t.name = L"Orders";
    t.catalogPath = L"Sales";
    ASSERT_EQ(0, c.client->describeTable(t));
    // Five is the scenario's four columns plus one put in front, which isn't marked as KSID here.
    // That places Id at 1 and the title column at 2.
    ASSERT_EQ(5u, t.columns.size());
    EXPECT_FALSE(t.columns[0].ksid);
    EXPECT_EQ(L"--- Money ---", t.columns[2].name);

    TableInfo missing(L"srv");
    missing.name = L"Nope";
    missing.catalogPath = L"Sales";
    // An unknown table gives -1, while an unknown subject area gives -2 in the test below.
    EXPECT_EQ(-1, c.client->describeTable(missing));
}

TEST(Metadata, ASubjectAreaTheServerDoesNotDescribeIsAFailureWithItsReason)
{
    // The server does not know the subject area: both forms of the request
    // are refused. That is no subject area without tables: getTables fails
    // with the server's reason, marks nothing loaded, and the next use asks
    // again.
    Catalog c;
    SubjectAreaInfo sa;
    sa.name = L"Gone";
    EXPECT_EQ(-2, c.client->describeSubjectArea(sa, false));
    ErrorInfo why;
    const Outcome described = sa.getTables(*c.client, false, why);
    EXPECT_FALSE(described.ok());
    EXPECT_FALSE(sa.tablesLoaded);
    EXPECT_TRUE(sa.tables.empty());
    EXPECT_FALSE(why.message.empty());
    EXPECT_EQ(why.message, described.reason());
    const int calls = c.server.callCount("describeSubjectArea");
    EXPECT_FALSE(sa.getTables(*c.client, false, why).ok());
    // Only growth is checked, since one use may send more than one form of the request.
    EXPECT_GT(c.server.callCount("describeSubjectArea"), calls) << "asked again";
}

TEST(Privileges, MissingAndUnansweredPrivilegesAreListed)
{
    {
        // With no privilege refused in the scenario, the call returns 0 and leaves the caller's
        // message alone.
        Catalog c;
        std::wstring message = L"untouched";
        EXPECT_EQ(0, c.client->getUserRolesAndPrivileges(message));
        EXPECT_EQ(L"untouched", message);
    }
    fakebi::Scenario s = catalogScenario();
    s.privileges["SOAP.AccessWebCatalogSoapHandler"] = false;
    Catalog c(s);
    std::wstring message;
    EXPECT_EQ(-1, c.client->getUserRolesAndPrivileges(message));
    EXPECT_EQ(L"The user does not have access to the following privilege(s): SOAP.AccessWebCatalogSoapHandler. \n"
              L"Please contact your OBIEE Administrator to get the access to the above privilege(s).",
              message);
    const std::string body = c.server.requests("getPrivilegesStatus").back().body;
    // The match is on raw text, so the order of the five privileges and the blanks before
    // sessionID are part of what is checked.
    EXPECT_NE(std::string::npos,
              body.find("<v6:getPrivilegesStatus><v6:privileges>SOAP.AccessSOAP</v6:privileges><v6:privileges>"
                        "SOAP.AccessWebCatalogSoapHandler</v6:privileges><v6:privileges>SOAP.AccessReportEditingService"
                        "</v6:privileges><v6:privileges>SOAP.AccessXmlGenerationService</v6:privileges><v6:privileges>"
                        "SOAP.AccessMetadataService</v6:privileges>      <v6:sessionID>"));
}

TEST(Privileges, UnansweredPrivilegeCountsAsMissing)
{
    auto server = std::make_shared<MiniServer>();
    // Four answers come back for five privileges. They are matched by position, so the fifth,
    // SOAP.AccessMetadataService, has none. TRUE, true and True all count as granted.
    server->canned["#getPrivilegesStatus"] = soapAnswer(
        "<sawsoap:getPrivilegesStatusResult><sawsoap:return>TRUE</sawsoap:return><sawsoap:return>true</sawsoap:return>"
        "<sawsoap:return>True</sawsoap:return><sawsoap:return>true</sawsoap:return></"
        "sawsoap:getPrivilegesStatusResult>");
    auto client = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, client->logonWithCredentials(L"srv", L"1", L"alice", L"s3cr&t<pw>", e).code());
    std::wstring message;
    EXPECT_EQ(-1, client->getUserRolesAndPrivileges(message));
    // The name follows the colon directly and ends with the full stop, which proves that none of
    // the four answered privileges is listed.
    EXPECT_NE(std::wstring::npos, message.find(L"privilege(s): SOAP.AccessMetadataService."));
}
