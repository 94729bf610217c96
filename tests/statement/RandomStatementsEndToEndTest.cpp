// Random statements over the evaluating fake's data, judged by their rows:
// each is run under a plain script's name, Tableau's, Qlik's and Power BI's,
// on the text route, the parser route and the text route's fallback, and the
// rows must be SQLite's answer to the client's own statement. The shapes are
// the ones the tools' rewrites take apart: quoted and bare aliases, derived
// tables joined to tables, set operations inside and outside derived tables,
// towers of generated "C" names with clauses at every level, ORDER BY with
// LIMIT, OFFSET and FETCH.
//
// CI runs a few fixed seeds. A longer run (see fuzz/README.md):
//   QUORVANE_RANDOM_STATEMENT_SEEDS=200 build/dev/tests/statement/random_statements_e2e_tests
// Every difference a run finds is minimised and kept as a row of the tables
// in SameRowsEndToEndTest.cpp.
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace samerows;

// Draws from a fixed generator (mt19937's sequence is the same everywhere;
// its raw numbers are used, not a library distribution).
class Draw
{
  public:
    explicit Draw(uint32_t seed) : engine_(seed) {}
    size_t below(size_t n) { return static_cast<size_t>(engine_() % n); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
    template <class T> const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

  private:
    std::mt19937 engine_;
};

// A table alias, quoted or bare (a bare name is folded to upper case by SQL,
// so it is written as the tools write it: always the same spelling).
std::string aliasName(Draw& d, const std::string& base)
{
    return d.chance(50) ? "\"" + base + "\"" : base;
}

// A condition on an Orders column through the qualifier (empty: bare).
std::string ordersCondition(Draw& d, const std::string& q)
{
    const std::string p = q.empty() ? std::string() : q + ".";
    switch (d.below(5)) {
    case 0:
        return p + "\"Amount\" > " + std::to_string(50 + 25 * d.below(8));
    case 1:
        return p + "\"Region\" <> '" + d.pick<std::string>({"East", "West", "North", "South"}) + "'";
    case 2:
        return p + "\"Category\" IN ('A', 'B')";
    case 3:
        return p + "\"Cust\" <= " + std::to_string(1 + d.below(5));
    default:
        return p + "\"Order Number\" BETWEEN 2 AND " + std::to_string(4 + d.below(7));
    }
}

// The limit words after an ORDER BY (or nothing).
std::string limitWords(Draw& d)
{
    const std::string n = std::to_string(1 + d.below(4));
    switch (d.below(5)) {
    case 0:
        return " LIMIT " + n;
    case 1:
        return " LIMIT " + n + " OFFSET " + std::to_string(1 + d.below(3));
    case 2:
        return " FETCH FIRST " + n + " ROWS ONLY";
    case 3:
        return " OFFSET " + std::to_string(1 + d.below(3)) + " ROWS FETCH NEXT " + n + " ROWS ONLY";
    default:
        return std::string();
    }
}

// A plain read of Orders through an alias, with a WHERE and an ORDER BY of a
// unique key (so that a limit keeps rows every route agrees on).
std::string plainRead(Draw& d)
{
    const std::string a = aliasName(d, d.pick<std::string>({"o", "t", "Orders"}));
    std::string sql = "SELECT " + a + ".\"Region\", " + a + ".\"Amount\" AS \"A\" FROM \"SA\".\"Orders\" " + a;
    if (d.chance(70))
        sql += " WHERE " + ordersCondition(d, d.chance(70) ? a : std::string());
    if (d.chance(60))
        sql +=
            std::string(" ORDER BY ") + (d.chance(50) ? "\"A\"" : "2") + (d.chance(50) ? " DESC" : "") + limitWords(d);
    return sql;
}

// A derived table of Orders joined to Customers, each under a quoted or bare
// alias; names of either side bare where they belong to one side only.
std::string derivedJoin(Draw& d)
{
    const std::string t = aliasName(d, "t");
    const std::string c = aliasName(d, "c");
    std::string inner =
        "SELECT \"Cust\", \"Amount\"" + std::string(d.chance(50) ? ", \"Region\"" : "") + " FROM \"SA\".\"Orders\"";
    if (d.chance(60))
        inner += " WHERE " + ordersCondition(d, std::string());
    const bool derivedFirst = d.chance(50);
    const std::string derived = "(" + inner + ") " + t;
    const std::string table = "\"SA\".\"Customers\" " + c;
    std::string sql = "SELECT " + c + ".\"Name\", " + t + ".\"Amount\" FROM " + (derivedFirst ? derived : table) +
                      " INNER JOIN " + (derivedFirst ? table : derived) + " ON " + c + ".\"Cust\" = " + t + ".\"Cust\"";
    if (d.chance(60))
        sql += std::string(" WHERE ") + (d.chance(50) ? "\"Name\" <> 'Bob'" : t + ".\"Amount\" > 70");
    if (d.chance(40))
        sql += " ORDER BY " + t + ".\"Amount\"" + (d.chance(50) ? " DESC" : "") + limitWords(d);
    return sql;
}

// A set operation over both tables, at the top or inside a derived table.
std::string setOperation(Draw& d)
{
    const std::string op = d.pick<std::string>({"UNION", "UNION ALL"});
    std::string left = "SELECT \"Amount\" FROM \"SA\".\"Orders\"";
    if (d.chance(50))
        left += " WHERE " + ordersCondition(d, std::string());
    const std::string right =
        "SELECT \"Cust\" FROM \"SA\".\"Customers\"" + std::string(d.chance(40) ? " WHERE \"Region\" <> 'East'" : "");
    if (d.chance(60)) {
        std::string sql = left + " " + op + " " + right;
        if (d.chance(80))
            sql += std::string(" ORDER BY 1") + (d.chance(60) ? " DESC" : "") + limitWords(d);
        return sql;
    }
    const std::string u = aliasName(d, "u");
    std::string sql = "SELECT " + u + ".\"Amount\" FROM (" + left + " " + op + " " + right + ") " + u;
    if (d.chance(50))
        sql += " WHERE " + u + ".\"Amount\" > " + std::to_string(2 + 40 * d.below(4));
    if (d.chance(40))
        sql += " ORDER BY 1" + std::string(d.chance(50) ? " DESC" : "") + limitWords(d);
    return sql;
}

// A tower of Power BI's shape: the innermost level computes "C" names from
// Orders, the levels above select them through "ITBL", "_" and "OTBL"; each
// level may filter, group, keep distinct rows or order with a limit.
std::string tower(Draw& d)
{
    const bool grouped = d.chance(60);
    std::string sql = grouped ? "select \"Region\" as \"C1\", sum(\"Amount\") as \"C2\" from \"SA\".\"Orders\""
                              : "select " + std::string(d.chance(25) ? "distinct " : "") +
                                    "\"Region\" as \"C1\", \"Amount\" as \"C2\" from \"SA\".\"Orders\"";
    if (d.chance(50))
        sql += " where " + ordersCondition(d, std::string());
    if (grouped) {
        sql += " group by \"Region\"";
        if (d.chance(60))
            sql += " having sum(\"Amount\") > " + std::to_string(100 + 100 * d.below(3));
    }
    const std::vector<std::string> names = {"ITBL", "_", "$Outer", "OTBL"};
    const size_t levels = 1 + d.below(3);
    for (size_t level = 0; level < levels; ++level) {
        const std::string alias = names[(level + d.below(2)) % names.size()];
        std::string outer = std::string("select ") + (d.chance(15) ? "distinct " : "") + "\"C1\", \"C2\" from (" + sql +
                            ") \"" + alias + "\"";
        if (d.chance(25))
            outer += " where \"C2\" > " + std::to_string(60 + 100 * d.below(3));
        sql = outer;
    }
    if (d.chance(40))
        sql += std::string(" order by \"C2\"") + (d.chance(50) ? " desc" : "") + limitWords(d);
    return sql;
}

// An ORDER BY naming a select item's alias beside a column the list does not
// show.
std::string aliasOrder(Draw& d)
{
    return std::string("SELECT \"Order Number\" AS \"k\", \"Region\" FROM \"SA\".\"Orders\" ORDER BY ") +
           (d.chance(50) ? "\"Cust\" DESC, \"k\"" : "\"k\" DESC, \"Amount\"") + limitWords(d);
}

// A grouped derived table beside a table or another derived table, read
// through bare column names where only one side has them.
std::string groupedDerived(Draw& d)
{
    const std::string g = aliasName(d, "g");
    std::string inner = "SELECT \"Cust\", SUM(\"Amount\") AS \"Total\", COUNT(*) AS \"N\" FROM \"SA\".\"Orders\"";
    if (d.chance(50))
        inner += " WHERE " + ordersCondition(d, std::string());
    inner += " GROUP BY \"Cust\"";
    if (d.chance(40))
        inner += " HAVING SUM(\"Amount\") > " + std::to_string(100 + 50 * d.below(4));
    if (d.chance(50)) {
        const std::string c = aliasName(d, "c");
        std::string sql = std::string("SELECT ") + (d.chance(50) ? "\"Name\"" : c + ".\"Name\"") + ", " +
                          (d.chance(50) ? "\"Total\"" : g + ".\"Total\"") + " FROM \"SA\".\"Customers\" " + c +
                          " JOIN (" + inner + ") " + g + " ON " + c + ".\"Cust\" = " + g + ".\"Cust\"";
        if (d.chance(50))
            sql += std::string(" WHERE ") + (d.chance(50) ? "\"N\" > 1" : "\"Name\" <> 'Ann'");
        return sql;
    }
    const std::string r = aliasName(d, "r");
    return "SELECT " + g + ".\"Cust\", " + g + ".\"Total\", " + r + ".\"Region\" FROM (" + inner + ") " + g +
           " JOIN (SELECT \"Cust\", \"Region\" FROM \"SA\".\"Customers\") " + r + " ON " + g + ".\"Cust\" = " + r +
           ".\"Cust\"";
}

// A derived table whose own order says which rows its limit keeps, or a
// set operation limited inside a derived table.
std::string limitedInside(Draw& d)
{
    const std::string t = aliasName(d, "t");
    if (d.chance(50))
        return "SELECT " + t +
               ".\"Amount\" FROM (SELECT \"Amount\", \"Region\" FROM \"SA\".\"Orders\" ORDER BY \"Amount\"" +
               (d.chance(50) ? " DESC" : "") + " FETCH FIRST " + std::to_string(2 + d.below(4)) + " ROWS ONLY) " + t +
               (d.chance(50) ? " WHERE " + t + ".\"Region\" <> 'East'" : std::string());
    return "SELECT " + t +
           ".\"Amount\" FROM (SELECT \"Amount\" FROM \"SA\".\"Orders\" UNION ALL SELECT \"Cust\" FROM "
           "\"SA\".\"Customers\" ORDER BY 1" +
           std::string(d.chance(50) ? " DESC" : "") + " LIMIT " + std::to_string(2 + d.below(5)) + ") " + t;
}

std::vector<std::string> statementsOf(uint32_t seed, size_t count)
{
    Draw d(seed);
    std::vector<std::string> out;
    while (out.size() < count) {
        switch (d.below(7)) {
        case 5:
            out.push_back(groupedDerived(d));
            break;
        case 6:
            out.push_back(limitedInside(d));
            break;
        case 0:
            out.push_back(plainRead(d));
            break;
        case 1:
            out.push_back(derivedJoin(d));
            break;
        case 2:
            out.push_back(setOperation(d));
            break;
        case 3:
            out.push_back(tower(d));
            break;
        default:
            out.push_back(aliasOrder(d));
            break;
        }
    }
    return out;
}

// The seeds of this run: a fixed few, or 1 ... QUORVANE_RANDOM_STATEMENT_SEEDS.
std::vector<uint32_t> seeds()
{
    if (const char* count = std::getenv("QUORVANE_RANDOM_STATEMENT_SEEDS")) {
        std::vector<uint32_t> all;
        for (uint32_t s = 1; s <= static_cast<uint32_t>(std::strtoul(count, nullptr, 10)); ++s)
            all.push_back(s);
        return all;
    }
    return {7, 1077};
}

std::vector<std::string> randomStatements()
{
    std::vector<std::string> all;
    for (uint32_t seed : seeds()) {
        std::vector<std::string> some = statementsOf(seed, 12);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

TEST(RandomStatementsEndToEnd, APlainScriptGetsTheRowsItsStatementsMean)
{
    expectSameRows(kTableauTool, randomStatements(), true);
}

TEST(RandomStatementsEndToEnd, TableauGetsTheRowsItsStatementsMean)
{
    expectSameRows(kTableauServerTool, randomStatements(), true);
}

TEST(RandomStatementsEndToEnd, QlikGetsTheRowsAPlainScriptGets)
{
    expectSameRows(kQlikTool, randomStatements(), false);
}

TEST(RandomStatementsEndToEnd, PowerBiGetsTheRowsAPlainScriptGets)
{
    expectSameRows(kPowerBiTool, randomStatements(), false);
}

} // namespace
