// The parser route of Power BI and Qlik Sense clients end to end: the shipped
// driver under the QA client-type switches, through unixODBC and pyodbc,
// against the fake BI server. The server rejects the text rules' first text;
// the second request is the parser's rewrite of the client's text.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Power BI's join: an outer query of "C<n>" names over a sub-query that joins
// two tables with a left outer join.
const char* const kJoin =
    R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" )"
    R"(left outer join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region") )"
    R"(where "OTBL"."Region" = 'pbi2join') "_")";

// A tower of twelve blocks: the orders side nested nine deep (its table in
// block 12), the targets side a sub-query joined with a left outer join.
std::string deepTower()
{
    std::string orders = R"(select "Region" from "Sales"."Orders" where "Region" <> 'pbi2deep')";
    for (int level = 11; level >= 4; --level)
        orders = R"(select "Region" from ()" + orders + R"() "t)" + std::to_string(level) + "\"";
    return R"(select "_"."C1" as "C1", "_"."C2" as "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from ()" +
           orders +
           R"() "OTBL" left outer join (select "Region", "Amount" from "Sales"."Targets") "ITBL" )"
           R"(on ("OTBL"."Region" = "ITBL"."Region")) "_")";
}

std::string hundredRows()
{
    std::string rows;
    for (int i = 0; i < 100; ++i)
        rows += (rows.empty() ? "" : ", ") + std::string("[\"R") + std::to_string(i) + "\"]";
    return "[" + rows + "]";
}

const std::string kRejection =
    R"({"code": "OY6IVZ6M", "message": "rejected", "details": [{"code": "U9IM8TAC", "message": "[nQSError: 27005] Unresolved column"}]})";

// Each text the parser route writes has its answer; the text rules' first
// text of each query is rejected by a fault.
std::string scenario()
{
    return R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales", "tables": [
      {"name": "Orders", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]},
      {"name": "Targets", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]}]}]},
  "queries": [
    {"match": "regex", "sql": "^SELECT\\s+\"Sales\"\\.\"Orders\"\\.\"Region\" AS \"C1\",\\s+\"Sales\"\\.\"Targets\"\\.\"Amount\" AS \"C2\"\\s+FROM[\\s\\S]*'pbi2join'",
     "columns": [{"name": "C1", "type": "varchar"}, {"name": "C2", "type": "integer"}], "rows": [["East", 5], ["West", 7]]},
    {"match": "regex", "sql": "^SELECT\\s+\"Sales\"\\.\"Orders\"\\.\"Region\" AS \"C1\",\\s+\"Sales\"\\.\"Targets\"\\.\"Amount\" AS \"C2\"\\s+FROM[\\s\\S]*'pbi2deep'",
     "columns": [{"name": "C1", "type": "varchar"}, {"name": "C2", "type": "integer"}], "rows": [["North", 1]]},
    {"match": "regex", "sql": "^SELECT\\s+\"Sales\"\\.\"Orders\"\\.\"Region\" AS \"[^\"]+\"\\s+FROM\\s+\"Sales\"\\s+WHERE[\\s\\S]*\"Sales\"\\.\"Orders\"\\.\"Amount\"\\s*>\\s*0[\\s\\S]*'pbi2rows'",
     "columns": [{"name": "Region", "type": "varchar"}], "rows": )" +
           hundredRows() + R"(}],
  "faults": [
    {"operation": "executeSQLQuery", "sqlContains": "pbi2join", "onCall": 1, "times": 1, "kind": "soap", "fault": )" +
           kRejection + R"(},
    {"operation": "executeSQLQuery", "sqlContains": "pbi2deep", "onCall": 1, "times": 1, "kind": "soap", "fault": )" +
           kRejection + R"(},
    {"operation": "executeSQLQuery", "sqlContains": "pbi2rows", "onCall": 1, "times": 1, "kind": "soap", "fault": )" +
           kRejection + R"(}]
})";
}

const char* const kConnect = "pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret', autocommit=True)";

class ParserRouteEndToEnd : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    void start(const std::string& appType)
    {
        writeDriverSettings(dir, qaFeatureSettings(appType));
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(), QV_DRIVER_PATH);
    }

    CommandResult python(const std::string& script)
    {
        return dsn->python("import pyodbc\nc = " + std::string(kConnect) + "\ncur = c.cursor()\n" + script);
    }

    // The SQL of the executeSQLQuery requests, in order, unescaped.
    std::vector<std::string> querySqls() const { return dsn->sentSql(); }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // The requests of one query (its marker in the text).
    std::vector<std::string> requestsOf(const std::string& marker) const
    {
        std::vector<std::string> out;
        for (const std::string& sql : querySqls())
            if (contains(sql, marker))
                out.push_back(sql);
        return out;
    }

    // The text rules' text rejected, then the parser's flat text; the block
    // read that pages the rows goes the same way (its text rules' text has
    // no answer) and ends with the parser's text.
    void expectRejectedThenFlat(const std::string& marker)
    {
        const std::vector<std::string> sent = requestsOf(marker);
        ASSERT_EQ(sent.size(), 4u) << marker;
        EXPECT_NE(sent[0], sent[1]) << "the second text is a rewrite of its own";
        for (size_t i : {1, 3}) {
            EXPECT_FALSE(contains(sent[i], "OTBL")) << sent[i];
            EXPECT_FALSE(contains(sent[i], "ITBL")) << sent[i];
            EXPECT_FALSE(contains(sent[i], "outer join")) << sent[i];
            EXPECT_FALSE(contains(sent[i], "<<")) << sent[i];
            EXPECT_TRUE(contains(sent[i], R"("Sales"."Orders"."Region" AS "C1")")) << sent[i];
            EXPECT_TRUE(contains(sent[i], R"("Sales"."Targets"."Amount" AS "C2")")) << sent[i];
        }
    }

    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }
};

std::string pyString(const std::string& sql)
{
    return "'''" + sql + "'''";
}

TEST_F(ParserRouteEndToEnd, PowerBIRejectedJoinsAndTowersArriveFlat)
{
    start("@AppTypePBI");
    const CommandResult r =
        python("cur.execute(" + pyString(kJoin) + ")\n" + "print('JOIN', [tuple(x) for x in cur.fetchall()])\n" +
               "cur.execute(" + pyString(deepTower()) + ")\n" + "print('DEEP', [tuple(x) for x in cur.fetchall()])\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "JOIN"), "[('East', 5), ('West', 7)]") << r.output;
    EXPECT_EQ(line(r, "DEEP"), "[('North', 1)]") << r.output;
    expectRejectedThenFlat("pbi2join");
    expectRejectedThenFlat("pbi2deep");
    // The join's WHERE condition against the table, the execute probe's
    // metadata-only condition in front.
    const std::vector<std::string> join = requestsOf("pbi2join");
    ASSERT_GE(join.size(), 2u);
    EXPECT_TRUE(contains(join[1], R"("Sales"."Orders"."Region" = 'pbi2join')")) << join[1];
}

TEST_F(ParserRouteEndToEnd, PowerBITopIsTheRowLimitAndWhereNamesAreQualified)
{
    start("@AppTypePBI");
    const CommandResult r = python(R"(
cur.execute("select top 25 \"Region\" from \"Sales\".\"Orders\" where \"Amount\" > 0 and \"Region\" <> 'pbi2rows'")
print('COUNT', len(cur.fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "COUNT"), "25") << r.output;
    const std::vector<std::string> sent = requestsOf("pbi2rows");
    ASSERT_GE(sent.size(), 2u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_FALSE(contains(sent[i], "TOP")) << sent[i];
        EXPECT_FALSE(contains(sent[i], "top")) << sent[i];
    }
    EXPECT_TRUE(contains(sent[1], R"("Sales"."Orders"."Amount" > 0)")) << sent[1];
}

TEST_F(ParserRouteEndToEnd, QlikRejectedJoinArrivesFlatWithColumnNamesKept)
{
    start("@AppTypeQlik");
    const CommandResult r =
        python("cur.execute(" + pyString(kJoin) + ")\n" + "print('JOIN', [tuple(x) for x in cur.fetchall()])\n" + R"(
cur.execute("select \"Region\" from \"Sales\".\"Orders\" where \"Amount\" > 0 and \"Region\" <> 'pbi2rows'")
print('COUNT', len(cur.fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "JOIN"), "[('East', 5), ('West', 7)]") << r.output;
    EXPECT_EQ(line(r, "COUNT"), "100") << r.output;
    expectRejectedThenFlat("pbi2join");
    const std::vector<std::string> sent = requestsOf("pbi2rows");
    ASSERT_GE(sent.size(), 2u);
    // The outermost select item keeps its column name as alias.
    EXPECT_TRUE(contains(sent[1], R"("Sales"."Orders"."Region" AS "Region")")) << sent[1];
}

} // namespace
