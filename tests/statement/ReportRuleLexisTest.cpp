// The report rewrites read the code of a statement and of a report's SQL
// only, and work in the query block each part belongs to. Every rule is
// crossed with every place a trigger text can hide in (a string literal, a
// quoted name, a block and a line comment) and every block position the
// report can stand in (the statement, a derived table after FROM, one after
// a comma, an IN, EXISTS or scalar sub-query, a WITH body, a branch of a set
// operation): a trigger must come out where it was, unchanged, and the rest
// of the rewrite must be the one a neutral text in the same place gets.
#include "ReportRecords.h"
#include "core/TextHelpers.h"
#include "ksobiee/RequestKind.h"
#include "statement/reports/ReportQueryParserRewriter.h"
#include "statement/reports/ReportQueryRewriter.h"
#include "statement/reports/ReportReferences.h"
#include "statement/reports/ReportRewriteText.h"
#include "statement/rules/RewriteSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

const wchar_t* const kPlainSql = LR"(SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales")";
const std::vector<ReportColumn> kColumns = {{L"Brand", 1}, {L"Revenue", 2}};

// What a tool or a report filter may hold that reads as SQL to a text rule.
const std::vector<std::wstring> kTriggers = {
    L"x WHERE y",
    L"FROM \"/shared/a\"",
    LR"(FROM "/shared/Sales/R"."R" "Q")",
    L"saw_1",
    L"s_1",
    L"--",
    LR"("R"."Brand")",
    L"UNION ALL SELECT 1",
    L") ORDER BY (",
    L"GROUP BY 1",
    L"FROM (SELECT",
    L"(1=2)",
};

std::wstring doubled(const std::wstring& text, wchar_t quote)
{
    std::wstring out;
    for (wchar_t c : text) {
        out += c;
        if (c == quote)
            out += c;
    }
    return out;
}

// A condition (or a comment) that holds the text in one place.
struct Place {
    const char* name;
    std::wstring (*hold)(const std::wstring&);
    bool fits(const std::wstring& t) const
    {
        if (std::string(name) == "block comment")
            return t.find(L"*/") == std::wstring::npos;
        return true;
    }
};

const Place kPlaces[] = {
    {"literal", [](const std::wstring& t) { return L" AND 'k' <> '" + doubled(t, L'\'') + L"'"; }},
    {"quoted name", [](const std::wstring& t) { return L" AND \"" + doubled(t, L'"') + L"\" IS NULL"; }},
    {"block comment", [](const std::wstring& t) { return L" /* " + t + L" */"; }},
    {"line comment", [](const std::wstring& t) { return L" -- " + t + L"\n"; }},
};

std::wstring tokenOf(const Place& place, const std::wstring& t)
{
    const std::string name = place.name;
    if (name == "literal")
        return L"'" + doubled(t, L'\'') + L"'";
    if (name == "quoted name")
        return L"\"" + doubled(t, L'"') + L"\"";
    return place.hold(t);
}

// A client statement reading the report in one block position; {P} marks
// where a condition of that block's WHERE may go.
struct Position {
    const char* name;
    const wchar_t* sql;
};

const Position kPositions[] = {
    {"statement", LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" WHERE "R"."Revenue" > 1{P})"},
    {"derived table", LR"(SELECT d."Brand" FROM (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" )"
                      LR"(WHERE "R"."Revenue" > 1{P}) d)"},
    {"comma-joined derived table",
     LR"(SELECT d."Brand" FROM "SA"."T" t, (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" )"
     LR"(WHERE "R"."Revenue" > 1{P}) d)"},
    {"IN sub-query",
     LR"(SELECT t."Brand" FROM "SA"."T" t WHERE t."Brand" IN (SELECT "R"."Brand" FROM "/shared/Sales/R"."R" "R" )"
     LR"(WHERE "R"."Revenue" > 1{P}))"},
    {"EXISTS sub-query",
     LR"(SELECT t."Brand" FROM "SA"."T" t WHERE EXISTS (SELECT "R"."Brand" FROM "/shared/Sales/R"."R" "R" )"
     LR"(WHERE "R"."Revenue" > 1{P}))"},
    {"scalar sub-query",
     LR"(SELECT t."Brand", (SELECT MAX("R"."Revenue") FROM "/shared/Sales/R"."R" "R" WHERE "R"."Revenue" > 1{P}) )"
     LR"(AS "Top" FROM "SA"."T" t)"},
    {"WITH body",
     LR"(WITH w AS (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" WHERE "R"."Revenue" > 1{P}) )"
     LR"(SELECT w."Brand" FROM w)"},
    {"set branch",
     LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" WHERE "R"."Revenue" > 1{P} UNION ALL )"
     LR"(SELECT t."Brand" FROM "SA"."T" t)"},
};

std::wstring fill(const std::wstring& sql, const std::wstring& with)
{
    std::wstring out = sql;
    const size_t at = out.find(L"{P}");
    if (at != std::wstring::npos)
        out.replace(at, 3, with);
    return out;
}

std::wstring replacedAll(std::wstring text, const std::wstring& what, const std::wstring& with)
{
    if (what.empty())
        return text;
    for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::wstring regexRoute(const std::wstring& sql, const SubjectAreaInfo& given, int kind = REQUEST_BLOCK_READ)
{
    SubjectAreaInfo record = given;
    QueryOptions options;
    QueryRequest request;
    request.kind = kind;
    request.options = &options;
    std::wstring text = sql;
    try {
        ReportTableRewrite().ModifyReportsQuery(request, text, record);
    } catch (const rewrite::RefusedStatement& e) {
        // A statement the rewrite cannot read (a sub-query that a comment
        // leaves open) is refused, with or without the trigger alike.
        return L"refused: " + e.message();
    }
    return text;
}

std::wstring parserRoute(const std::wstring& sql, const SubjectAreaInfo& given)
{
    SubjectAreaInfo record = given;
    QueryOptions options;
    QueryRequest request;
    request.kind = REQUEST_BLOCK_READ;
    request.options = &options;
    std::wstring text = sql;
    ReportParserRewrite rewriter{ParserRewriteSettings()};
    try {
        rewriter.ModifyReportsQueryUsingParser(request, text, record);
    } catch (const rewrite::RefusedStatement& e) {
        return L"refused: " + e.message();
    }
    return text;
}

std::wstring filterRoute(const std::wstring& sql, const SubjectAreaInfo& given)
{
    SubjectAreaInfo record = given;
    std::wstring text = sql;
    try {
        ReportTableRewrite().ModifyReportsQueryforfilterquery(text, record, false);
    } catch (const rewrite::RefusedStatement& e) {
        return L"refused: " + e.message();
    }
    return text;
}

// Runs the rewrite with the trigger and with a neutral text in the same
// place: the trigger's output, its place put back to the neutral text, must
// be the neutral output.
void expectUnsteered(const char* rule, const Position& position, const Place& place, const std::wstring& trigger,
                     const std::function<std::wstring(const std::wstring&)>& rewrite)
{
    if (!place.fits(trigger))
        return;
    const std::wstring got = rewrite(fill(position.sql, place.hold(trigger)));
    const std::wstring base = rewrite(fill(position.sql, place.hold(L"zz")));
    // The literal or the name itself (a route may lay the text around it out
    // anew), or the whole comment.
    const std::wstring held = tokenOf(place, trigger);
    const std::wstring neutral = tokenOf(place, L"zz");
    // A trigger that is a name the rewrite itself writes ("s_1") cannot be
    // told from it in the output.
    if (base.find(held) != std::wstring::npos)
        return;
    EXPECT_EQ(wideToUtf8(replacedAll(got, held, neutral)), wideToUtf8(base))
        << rule << " | " << position.name << " | " << place.name << " | " << wideToUtf8(trigger)
        << "\n  with the trigger: " << wideToUtf8(got);
    // A value reaches the server as written; a comment may stay behind when
    // the clause it ends is copied into another query.
    if (std::string(place.name).find("comment") != std::string::npos)
        return;
    EXPECT_NE(got.find(held), std::wstring::npos)
        << rule << " | " << position.name << " | " << place.name << " | " << wideToUtf8(trigger)
        << ": the trigger's text did not come out whole\n  " << wideToUtf8(got);
}

} // namespace

// Table: the client's statement around the report holds the trigger in each
// place, in each block position; both report rewrites of the client text.
TEST(ReportRuleLexis, ClientTextTriggersNeverSteerTheReportRewrite)
{
    const SubjectAreaInfo record = makeReportRecord(kPlainSql, kColumns, L"", L"R");
    for (const Position& position : kPositions)
        for (const Place& place : kPlaces)
            for (const std::wstring& trigger : kTriggers)
                expectUnsteered("ModifyReportsQuery", position, place, trigger,
                                [&](const std::wstring& sql) { return regexRoute(sql, record); });
}

// The parser route writes the statement out from its parse (comments are
// not kept): a literal or a quoted name holding the trigger, in each block
// position.
TEST(ReportRuleLexis, ClientTextTriggersNeverSteerTheParserReportRewrite)
{
    const SubjectAreaInfo record = makeReportRecord(kPlainSql, kColumns, L"", L"R");
    for (const Position& position : kPositions)
        for (const Place& place : kPlaces)
            if (std::string(place.name).find("comment") == std::string::npos)
                for (const std::wstring& trigger : kTriggers)
                    expectUnsteered("ModifyReportsQueryUsingParser", position, place, trigger,
                                    [&](const std::wstring& sql) { return parserRoute(sql, record); });
}

// Table: the report's own SQL holds the trigger in its filter; the client's
// statement in each block position reads it. The report's filter reaches the
// server as the report wrote it, and the rewrite around it is unchanged.
TEST(ReportRuleLexis, ReportFilterTriggersReachTheServerUnchanged)
{
    const std::wstring reportSql = LR"(SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales" )"
                                   LR"(WHERE "Facts"."Revenue" > 0{P})";
    const Position reportPosition{"report filter", reportSql.c_str()};
    for (const Position& position : kPositions)
        for (const Place& place : kPlaces)
            for (const std::wstring& trigger : kTriggers)
                expectUnsteered("report SQL", reportPosition, place, trigger, [&](const std::wstring& sql) {
                    return regexRoute(fill(position.sql, L""), makeReportRecord(sql, kColumns, L"", L"R"));
                });
    // The same under a report over a sub-query (its outer s_N named ks_s_N).
    const std::wstring nested = LR"(SELECT s_1, s_2 FROM (SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 )"
                                LR"(FROM "Sample Sales" WHERE "Facts"."Revenue" > 0{P}) t)";
    const Position nestedPosition{"report sub-query filter", nested.c_str()};
    for (const Place& place : kPlaces)
        for (const std::wstring& trigger : kTriggers)
            expectUnsteered("report SQL", nestedPosition, place, trigger, [&](const std::wstring& sql) {
                return regexRoute(fill(kPositions[0].sql, L""), makeReportRecord(sql, kColumns, L"", L"R"));
            });
}

// Table: filter queries (one report column, a tool's filter list) over a
// report whose filter holds the trigger, and a filter query holding it.
TEST(ReportRuleLexis, FilterQueriesReadTheCodeOnly)
{
    const std::wstring reportSql = LR"(SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales" )"
                                   LR"(WHERE "Facts"."Revenue" > 0{P})";
    const Position reportPosition{"report filter", reportSql.c_str()};
    const Position clientPosition{
        "filter query", LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" WHERE "R"."Revenue" > 1{P})"};
    for (const Place& place : kPlaces) {
        for (const std::wstring& trigger : kTriggers) {
            expectUnsteered("filter query, report SQL", reportPosition, place, trigger, [&](const std::wstring& sql) {
                return filterRoute(fill(clientPosition.sql, L""), makeReportRecord(sql, kColumns, L"", L"R"));
            });
            expectUnsteered("filter query, client text", clientPosition, place, trigger, [&](const std::wstring& sql) {
                return filterRoute(sql, makeReportRecord(kPlainSql, kColumns, L"", L"R"));
            });
            // The filter-query test and the report test give the same answer.
            const std::wstring with = fill(clientPosition.sql, place.hold(trigger));
            const std::wstring without = fill(clientPosition.sql, place.hold(L"zz"));
            EXPECT_EQ(ReportTableRewrite::isReportsFilterQuery(with), ReportTableRewrite::isReportsFilterQuery(without))
                << place.name << " | " << wideToUtf8(trigger);
            EXPECT_EQ(isReportQuery(with), isReportQuery(without)) << place.name << " | " << wideToUtf8(trigger);
        }
    }
    // A literal, a name or a comment holding a report path makes no report
    // query of a subject-area one.
    for (const Place& place : kPlaces)
        EXPECT_FALSE(isReportQuery(LR"(SELECT t."Brand" FROM "SA"."T" t WHERE 1 = 1)" +
                                   place.hold(LR"(FROM "/shared/Sales/R"."R" "R")")))
            << place.name;
}

// Table: the report in every block position is rewritten in that block: its
// path replaced by its SQL, its columns renamed there, nothing of a catalog
// path left; the client's WHERE of the report's block merged into the
// report, and no other block's.
TEST(ReportRuleLexis, TheReportIsRewrittenInEveryBlockPosition)
{
    const SubjectAreaInfo record = makeReportRecord(kPlainSql, kColumns, L"", L"R");
    for (const Position& position : kPositions) {
        SCOPED_TRACE(position.name);
        const std::wstring got = regexRoute(fill(position.sql, L""), record);
        EXPECT_EQ(got.find(L"/shared/"), std::wstring::npos) << wideToUtf8(got);
        EXPECT_NE(got.find(L"(SELECT \"Products\".\"Brand\" s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sample Sales\" "
                           L"WHERE \"s_2\" > 1) \"R\""),
                  std::wstring::npos)
            << wideToUtf8(got);
        EXPECT_EQ(got.find(L"\"R\".\"Brand\""), std::wstring::npos) << "renamed in its block: " << wideToUtf8(got);
        // The other blocks keep their text.
        for (const wchar_t* kept : {L"\"SA\".\"T\" t", L"SELECT w.\"Brand\" FROM w", L"SELECT d.\"Brand\" FROM ("}) {
            if (std::wstring(position.sql).find(kept) != std::wstring::npos) {
                EXPECT_NE(got.find(kept), std::wstring::npos) << wideToUtf8(got);
            }
        }
    }
    // A WHERE of an enclosing block stays there: only the report's block's
    // condition goes into the report.
    const std::wstring got = regexRoute(LR"(SELECT d."Brand" FROM (SELECT "R"."Brand" AS "Brand" FROM )"
                                        LR"("/shared/Sales/R"."R" "R") d WHERE d."Brand" <> 'x WHERE y')",
                                        record);
    EXPECT_EQ(wideToUtf8(got), wideToUtf8(LR"(SELECT d."Brand" FROM (SELECT "R"."s_1" AS "Brand" FROM (SELECT )"
                                          LR"("Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales") )"
                                          LR"("R") d WHERE d."Brand" <> 'x WHERE y')"));
}

// cutFirstSubQuery splits off every query block right below the text's own,
// wherever it stands, and fillHoles puts each back where it was.
TEST(ReportRewriteText, EverySubQueryBelowTheStatementIsCutAndPutBack)
{
    struct Case {
        const char* what;
        const wchar_t* sql;
        std::vector<std::wstring> pieces;
    };
    const std::vector<Case> cases = {
        {"after FROM, JOIN and a comma",
         L"SELECT a FROM (SELECT a FROM t) x JOIN (SELECT b FROM u) y ON 1=1, (SELECT c FROM v) z",
         {L"SELECT a FROM t", L"SELECT b FROM u", L"SELECT c FROM v"}},
        {"IN, EXISTS and scalar sub-queries",
         L"SELECT (SELECT MAX(q) FROM w) m FROM t WHERE a IN (SELECT a FROM u) AND EXISTS (SELECT 1 FROM v)",
         {L"SELECT MAX(q) FROM w", L"SELECT a FROM u", L"SELECT 1 FROM v"}},
        {"a WITH body", L"WITH w AS (SELECT a FROM t) SELECT a FROM w", {L"SELECT a FROM t"}},
        {"the sub-queries of each branch, not the branches",
         L"(SELECT a FROM (SELECT a FROM t) x) UNION ALL SELECT b FROM u WHERE b IN (SELECT b FROM v)",
         {L"SELECT a FROM t", L"SELECT b FROM v"}},
        {"a nested sub-query goes with its own",
         L"SELECT a FROM (SELECT a FROM (SELECT a FROM t) i) o",
         {L"SELECT a FROM (SELECT a FROM t) i"}},
        {"literals, names and comments hold no sub-query",
         L"SELECT 'FROM (SELECT 1)' AS \"x (SELECT\" FROM t /* JOIN (SELECT 2) */ WHERE a = ') ('",
         {}},
        {"a parenthesised expression is no sub-query", L"SELECT (a + 1) FROM t WHERE (a) IN (1, 2)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring text = c.sql;
        std::vector<std::wstring> pieces;
        while (reportrewrite::cutFirstSubQuery(text, pieces)) {
        }
        ASSERT_EQ(pieces.size(), c.pieces.size()) << wideToUtf8(text);
        for (size_t i = 0; i < pieces.size(); ++i)
            EXPECT_EQ(wideToUtf8(pieces[i]), wideToUtf8(c.pieces[i]));
        EXPECT_EQ(text.find(L"SELECT a FROM t)"), std::wstring::npos) << wideToUtf8(text);
        EXPECT_EQ(wideToUtf8(reportrewrite::fillHoles(text, pieces)), wideToUtf8(c.sql));
    }
    // A sub-query that never closes has no place to go back to.
    std::wstring open = L"SELECT a FROM (SELECT a FROM t";
    std::vector<std::wstring> pieces;
    EXPECT_THROW(reportrewrite::cutFirstSubQuery(open, pieces), std::runtime_error);
    // A mark without its piece, a piece without its mark.
    std::wstring text = L"SELECT a FROM (SELECT a FROM t) x";
    ASSERT_TRUE(reportrewrite::cutFirstSubQuery(text, pieces));
    EXPECT_THROW(reportrewrite::fillHoles(text, {}), std::out_of_range);
    EXPECT_THROW(reportrewrite::fillHoles(L"SELECT 1", pieces), std::runtime_error);
}

// Every step of the report rewrites made to fail in turn (as the
// regular-expression library fails when a match grows too complex), for a
// plain and a UNION report in every block position: the statement is refused
// naming the step, or the step changes nothing of what is sent. Never a text
// rewritten in part.
TEST(ReportRuleLexis, AReportStepThatFailsRefusesTheStatementNamingIt)
{
    struct Route {
        const char* name;
        std::function<std::wstring(const std::wstring&, const SubjectAreaInfo&)> run;
        bool filter; // the filter rewrite: the report's column alone is selected
        std::vector<const wchar_t*> steps;
    };
    const Route routes[] = {
        {"text route",
         [](const std::wstring& sql, const SubjectAreaInfo& r) { return regexRoute(sql, r); },
         false,
         {L"ModifyReportsQuery", L"SplitSubQuery", L"ModifyUnionQueryforWhereClause"}},
        {"parser route",
         [](const std::wstring& sql, const SubjectAreaInfo& r) { return parserRoute(sql, r); },
         false,
         {L"ModifyReportsQueryUsingParser", L"SplitSubQueryUsingParser"}},
        {"filter",
         [](const std::wstring& sql, const SubjectAreaInfo& r) { return filterRoute(sql, r); },
         true,
         {L"ModifyReportsQueryforfilterquery", L"modifyQueryforFilter2", L"modifyUnionQueryforFilter"}},
    };
    const std::wstring unionSql =
        L"SELECT s_1, s_2 FROM (SELECT a s_1, c s_2 FROM t WHERE a > 0 UNION ALL SELECT b s_1, "
        L"d s_2 FROM u WHERE b > 0) d";
    const SubjectAreaInfo records[] = {
        makeReportRecord(kPlainSql, kColumns, L"", L"R"),
        makeReportRecord(unionSql, kColumns, L"UNION ALL", L"R"),
    };
    const std::wstring filterSql = LR"(SELECT "R"."Brand" FROM "/shared/Sales/R"."R" "R")";
    for (const Route& route : routes) {
        for (const wchar_t* step : route.steps) {
            SCOPED_TRACE(std::string(route.name) + ", step " + wideToUtf8(step));
            int reached = 0;
            for (const SubjectAreaInfo& record : records) {
                for (const Position& position : kPositions) {
                    const std::wstring sql = route.filter ? filterSql : fill(position.sql, L"");
                    SCOPED_TRACE(wideToUtf8(sql));
                    const std::wstring plain = route.run(sql, record);
                    rewrite::ArmedStepFailure armed(step);
                    const std::wstring got = route.run(sql, record);
                    if (armed.hits() == 0)
                        continue;
                    ++reached;
                    if (got.rfind(L"refused: ", 0) == 0)
                        EXPECT_NE(got.find(L"(step " + std::wstring(step) + L" failed: "), std::wstring::npos)
                            << wideToUtf8(got);
                    else
                        EXPECT_EQ(wideToUtf8(got), wideToUtf8(plain));
                    if (route.filter)
                        break;
                }
            }
            EXPECT_GT(reached, 0) << "no statement reaches the step";
        }
    }
}

// The branches of a UNION report each get the condition in their own WHERE,
// whatever their literals, names, comments and sub-queries hold.
TEST(ReportRuleLexis, UnionWhereReachesEachBranchOnly)
{
    for (const Place& place : kPlaces) {
        for (const std::wstring& trigger : kTriggers) {
            if (!place.fits(trigger))
                continue;
            const std::wstring held = place.hold(trigger);
            const std::wstring neutral = place.hold(L"zz");
            auto run = [&](const std::wstring& in) {
                std::wstring text =
                    LR"(SELECT s_1 FROM ((SELECT a s_1 FROM t WHERE a IN (SELECT a FROM v WHERE 1 = 1)" + in +
                    LR"()) UNION ALL (SELECT b s_1 FROM u WHERE 2 = 2)" + in + LR"()) d)";
                try {
                    ReportTableRewrite().ModifyUnionQueryforWhereClause(text, L" WHERE k = 1", L"UNION ALL", true);
                } catch (const rewrite::RefusedStatement& e) {
                    return L"refused: " + e.message();
                }
                return text;
            };
            const std::wstring got = run(held);
            EXPECT_EQ(wideToUtf8(replacedAll(got, held, neutral)), wideToUtf8(run(neutral)))
                << place.name << " | " << wideToUtf8(trigger) << "\n  " << wideToUtf8(got);
        }
    }
    std::wstring text = LR"(SELECT s_1 FROM ((SELECT a s_1 FROM t WHERE a IN (SELECT a FROM v WHERE 1 = 1)) )"
                        LR"(UNION ALL (SELECT b s_1 FROM u WHERE 'x UNION y' <> b)) d)";
    ReportTableRewrite().ModifyUnionQueryforWhereClause(text, L" WHERE k = 1", L"UNION ALL", true);
    EXPECT_EQ(wideToUtf8(text), wideToUtf8(LR"(SELECT s_1 FROM (SELECT a s_1 FROM t WHERE (k = 1) AND (a IN )"
                                           LR"((SELECT a FROM v WHERE 1 = 1))  UNION ALL SELECT b s_1 FROM u WHERE )"
                                           LR"((k = 1) AND ('x UNION y' <> b)) d)"));
}

// Table: a UNION report whose own WHERE holds a copy of its FROM sub-query
// (the clause is taken out while the report is prepared and put back): the
// clause goes back into the report's block it came from, once, whatever the
// case or the line ends of its keyword; never into a WHERE of a union branch
// or of a sub-query below it, nor a literal or a comment; and the client's
// condition still reaches each union branch. In every block position of the
// client's statement.
TEST(ReportRuleLexis, UnionReportWhereGoesBackIntoItsOwnBlockOnly)
{
    const std::wstring branches = L"SELECT a s_1, c s_2 FROM t WHERE a > 0 /* where */ UNION ALL SELECT b s_1, d s_2 "
                                  L"FROM u {W} 'x where y' <> d AND b IN (SELECT b FROM v WHERE b > 0)";
    struct Spelling {
        const char* name;
        const wchar_t* where; // the report's and the branch's WHERE keyword
    };
    const Spelling spellings[] = {
        {"upper case", L"WHERE"},        {"lower case", L"where"},       {"mixed case", L"WhErE"},
        {"line end before", L"\nWHERE"}, {"line end after", L"where\n"},
    };
    for (const Spelling& s : spellings) {
        const std::wstring body = replacedAll(branches, L"{W}", s.where);
        const std::wstring reportSql =
            L"SELECT s_1, s_2 FROM (" + body + L") d " + s.where + L" s_1 IN (SELECT s_1 FROM (" + body + L") e)";
        const SubjectAreaInfo record =
            makeReportRecord(reportSql, {{L"Brand", 1}, {L"Revenue", 2}}, L"UNION ALL", L"R");
        for (const Position& position : kPositions) {
            SCOPED_TRACE(std::string(s.name) + " | " + position.name);
            const std::wstring got = regexRoute(fill(position.sql, L""), record);
            const std::string text = wideToUtf8(got);
            // The report's own condition, once, in front of nothing but
            // its own block's text.
            size_t count = 0;
            for (size_t at = got.find(L"s_1 IN (SELECT s_1 FROM ("); at != std::wstring::npos;
                 at = got.find(L"s_1 IN (SELECT s_1 FROM (", at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << text;
            // Each branch's and each sub-query's own condition unchanged.
            EXPECT_NE(got.find(L"WHERE b > 0)"), std::wstring::npos) << text;
            EXPECT_NE(got.find(L"'x where y' <> d"), std::wstring::npos) << text;
            EXPECT_NE(got.find(L"/* where */"), std::wstring::npos) << text;
            EXPECT_EQ(got.find(L"AND a > 0"), std::wstring::npos) << text;
            EXPECT_EQ(got.find(L"AND b > 0"), std::wstring::npos) << text;
            // The client's condition reaches both branches of the report's
            // union (the one after FROM) on the report's names.
            EXPECT_NE(got.find(L"(\"s_2\" > 1) AND (a > 0"), std::wstring::npos) << text;
            EXPECT_EQ(got.find(L"/shared/"), std::wstring::npos) << text;
        }
    }
}
