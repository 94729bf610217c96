// The text rules of every rewriting route read the code of a statement only:
// each trigger text of each rule, put inside a string literal, a comment or a
// quoted name, must leave the statement as the client wrote it there, and
// must not change what the request is (a schema-only request, a report
// query, an ignored probe, the row cap). Every trigger is crossed with every
// place and every family's two routes, so a rule that still reads a literal
// shows as the one cell that fails.
#include "CatalogLookup.h"
#include "FamilyRewrite.h"
#include "core/TextHelpers.h"
#include "ksobiee/RequestKind.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/BlockTextRules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace familyroute;

// One trigger text of a text rule, as the client could write it.
struct Trigger {
    const char* rule;
    const wchar_t* text;
    std::vector<int> families; // whose routes apply the rule
};

const std::vector<int> kAll = {kTableau, kTools, kPowerBI, kQlik};
const std::vector<int> kPowerBIAndQlik = {kPowerBI, kQlik};

const Trigger kTriggers[] = {
    {"row-count probe", LR"(SUM(1) AS "COL")", kAll},
    {"schema probe", LR"(SELECT 1 AS "COL" FROM "SA"."Orders")", kAll},
    {"probe phrase CREATE LOCAL", L"CREATE LOCAL TEMPORARY TABLE t", kAll},
    {"probe phrase DROP TABLE", L"DROP TABLE t", kAll},
    {"probe alias SUBQUERY", LR"(x AS "SUBQUERY")", kAll},
    {"long text conversion", L"{fn CONVERT(x, SQL_LONGVARCHAR)}", kAll},
    {"current date function", L"CURRENT_DATE()", kAll},
    {"current timestamp function", L"CURRENT_TIMESTAMP()", kAll},
    {"HAVING COUNT probe", L"x HAVING COUNT(1) > 0", kAll},
    {"KSID join condition", LR"(x JOIN y ON ("a"."KSID" = "b"."KSID"))", kAll},
    {"dummy column", LR"("T"."KSCOL_DONOT_USE" AS "c")", kPowerBIAndQlik},
    {"bare dummy column", LR"("KSCOL_DONOT_USE")", kPowerBIAndQlik},
    {"report path", LR"(FROM "/shared/x"."y")", kAll},
    {"JOIN after a report path", LR"(JOIN "/shared/x")", kAll},
    {"cross join", LR"(a CROSS JOIN b)", kAll},
    {"TOP", L"SELECT TOP 3 x", kAll},
    {"LIMIT", L"x LIMIT 5", kAll},
    {"FETCH FIRST", L"x FETCH FIRST 5 ROWS ONLY", kAll},
    {"GROUP BY ordinal", L"x GROUP BY 1", kAll},
    {"KSID count", LR"({fn convert(count(distinct("KSID")), SQL_DOUBLE)})", kPowerBIAndQlik},
    {"count(1) as an alias", LR"(count(1) as "a0" from)", kPowerBIAndQlik},
    {"saw name", L"saw_1", kAll},
    {"outer join escape", L"{oj a LEFT OUTER JOIN b ON a.x = b.x}", kAll},
    {"date escape", L"{ts '2020-01-01'}", kAll},
    {"TRIM, BOTH and SUBSTRING", L"TRIM(BOTH ' ' FROM SUBSTRING(x, 1, 2))", kAll},
    {"the jtest name", LR"(WHERE "jtest" = 1)", {kTableau, kTools}},
    {"OFFSET", L"x LIMIT 5 OFFSET 2", kAll},
    {"derived table", L"x FROM (SELECT y FROM z) w", kAll},
};

// The trigger as a literal, a quoted name and a comment hold it.
std::wstring asLiteral(const std::wstring& t)
{
    std::wstring out = L"'";
    for (wchar_t c : t)
        out += c == L'\'' ? std::wstring(L"''") : std::wstring(1, c);
    return out + L"'";
}

std::wstring asName(const std::wstring& t)
{
    std::wstring out = L"\"";
    for (wchar_t c : t)
        out += c == L'"' ? std::wstring(L"\"\"") : std::wstring(1, c);
    return out + L"\"";
}

enum class Place { Literal, Name, BlockComment, LineComment };

const char* placeName(Place p)
{
    switch (p) {
    case Place::Literal:
        return "literal";
    case Place::Name:
        return "quoted name";
    case Place::BlockComment:
        return "block comment";
    case Place::LineComment:
        return "line comment";
    }
    return "";
}

// The statement holding the trigger at the place, and the text that must
// reach the server unchanged (empty for a comment, which the parser route
// may leave out).
std::pair<std::wstring, std::wstring> statementWith(Place place, const std::wstring& trigger)
{
    const std::wstring head = LR"(SELECT "O"."Amount" AS "Amount", "O"."Region" AS "Region" FROM "SA"."Orders" "O")";
    switch (place) {
    case Place::Literal: {
        const std::wstring held = asLiteral(trigger);
        return {head + LR"( WHERE "O"."Region" = )" + held, held};
    }
    case Place::Name: {
        const std::wstring held = asName(trigger);
        return {LR"(SELECT "O"."Amount" AS )" + held +
                    LR"(, "O"."Region" AS "Region" FROM "SA"."Orders" "O" WHERE "O"."Region" = 'East')",
                held};
    }
    case Place::BlockComment:
        return {head + L" /* " + trigger + LR"( */ WHERE "O"."Region" = 'East')", L""};
    case Place::LineComment:
        return {head + L" -- " + trigger + L"\n" + LR"(WHERE "O"."Region" = 'East')", L""};
    }
    return {};
}

std::string familyName(int family)
{
    switch (family) {
    case kTableau:
        return "Tableau";
    case kPowerBI:
        return "Power BI";
    case kQlik:
        return "Qlik";
    default:
        return "tools";
    }
}

} // namespace

TEST(TextRuleLexis, NoRuleReadsALiteralACommentOrAQuotedName)
{
    for (const Trigger& t : kTriggers) {
        for (Place place : {Place::Literal, Place::Name, Place::BlockComment, Place::LineComment}) {
            const auto [sql, held] = statementWith(place, t.text);
            for (int family : t.families) {
                for (bool parserRoute : {false, true}) {
                    SCOPED_TRACE(std::string(t.rule) + " in a " + placeName(place) + ", " + familyName(family) +
                                 (parserRoute ? ", parser route" : ", text route"));
                    const Rewritten run = familyroute::rewrite(family, parserRoute, sql);
                    const std::string sent = wideToUtf8(run.text);
                    ASSERT_GE(run.rc, 0) << sent;
                    EXPECT_EQ(0, run.options.ignored) << "taken for a probe";
                    EXPECT_EQ(2, run.kind) << "the request's kind changed: " << sent;
                    EXPECT_EQ(0, run.options.reportsQuery) << "taken for a report query";
                    EXPECT_EQ(0, run.options.reportsMetadataCondition) << "a dummy column was replaced: " << sent;
                    EXPECT_EQ(0u, run.maxRows) << "a row cap was read: " << sent;
                    if (!held.empty()) {
                        EXPECT_NE(std::string::npos, sent.find(wideToUtf8(held))) << "changed:\n" << sent;
                    }
                    // A comment stays whole (or goes whole): its line end is kept.
                    if (place == Place::LineComment && sent.find("--") != std::string::npos) {
                        EXPECT_NE(std::string::npos, sent.find(wideToUtf8(std::wstring(t.text) + L"\n"))) << sent;
                    }
                }
            }
        }
    }
}

// The predicates the routes decide by, asked directly.
TEST(TextRuleLexis, PredicatesReadTheCodeOnly)
{
    for (Place place : {Place::Literal, Place::Name, Place::BlockComment, Place::LineComment}) {
        SCOPED_TRACE(placeName(place));
        std::wstring text = statementWith(place, LR"(SUM(1) AS "COL")").first;
        const std::wstring before = text;
        EXPECT_FALSE(rewrite::replaceSumOneProbe(text));
        EXPECT_EQ(before, text);

        text = statementWith(place, L"CAST(x AS SQL_LONGVARCHAR)").first;
        const std::wstring cast = text;
        rewrite::applyServerDialectRules(text);
        EXPECT_EQ(cast, text);

        EXPECT_FALSE(isReportQuery(statementWith(place, LR"(FROM "/x)").first));
        EXPECT_FALSE(rewrite::isSchemaProbe(statementWith(place, LR"(SELECT 1 AS "COL" FROM)").first));

        text = statementWith(place, LR"("KSCOL_DONOT_USE")").first;
        const std::wstring dummy = text;
        QueryOptions options;
        PowerBIRegexRewriter::replaceDummyColumn(text, options);
        EXPECT_EQ(dummy, text);
        EXPECT_EQ(0, options.reportsMetadataCondition);
    }
    // In the code they still act.
    std::wstring probe = LR"(SELECT SUM(1) AS "COL" FROM "SA"."Orders")";
    EXPECT_TRUE(rewrite::replaceSumOneProbe(probe));
    EXPECT_EQ(LR"(SELECT * FROM "SA"."Orders")", probe);
    std::wstring cast = L"SELECT {fn CONVERT(x, SQL_LONGVARCHAR)} FROM t";
    rewrite::applyServerDialectRules(cast);
    EXPECT_EQ(L"SELECT {fn CONVERT(x, SQL_BIGINT)} FROM t", cast);
    EXPECT_TRUE(isReportQuery(LR"(SELECT a FROM "/shared/x")"));
    EXPECT_TRUE(rewrite::isSchemaProbe(LR"(SELECT 1 AS "COL" FROM "SA"."Orders")"));
    std::wstring dummy = LR"(SELECT "T"."KSCOL_DONOT_USE" AS "c", "KSCOL_DONOT_USE" FROM t)";
    QueryOptions options;
    PowerBIRegexRewriter::replaceDummyColumn(dummy, options);
    EXPECT_EQ(LR"(SELECT 1 AS "c", 1 FROM t)", dummy);
    EXPECT_EQ(1, options.reportsMetadataCondition);
    EXPECT_TRUE(rewrite::mentionsKsidJoinGroupingOrAlias(L"SELECT a FROM t GROUP BY a"));
}

// Table: the join, grouping and quoted-alias test reads its keywords in any
// letter case, with any blanks or line ends between and after the words, in
// every block place; each row's same words in a literal, a quoted name or a
// comment are none.
TEST(TextRuleLexis, JoinGroupingAndAliasKeywordsInAnySpelling)
{
    struct Row {
        const char* what;
        const wchar_t* code; // {K} the keyword as written in the code
        const wchar_t* keyword;
    };
    const Row rows[] = {
        {"lower-case group by, statement", L"SELECT a FROM t {K} a", L"group by"},
        {"mixed case, line end between, derived table", L"SELECT a FROM (SELECT a FROM t {K} a) q", L"Group\nBy"},
        {"line end after, IN sub-query", L"SELECT a FROM u WHERE a IN (SELECT a FROM t {K}\na)", L"GROUP  BY"},
        {"lower-case join, EXISTS sub-query", L"SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t {K} v ON t.a = v.a)",
         L"left outer join"},
        {"line end after join, set branch", L"SELECT a FROM u UNION ALL SELECT a FROM t {K}\nv ON t.a = v.a",
         L"Inner Join"},
        {"lower-case as before a quoted alias, scalar sub-query", L"SELECT (SELECT MAX(a) {K} \"m\" FROM t) FROM u",
         L"as"},
        {"line end around AS", L"SELECT a\n{K}\n\"A\" FROM t", L"As"},
    };
    for (const Row& row : rows) {
        const std::wstring code = row.code;
        const size_t at = code.find(L"{K}");
        ASSERT_NE(at, std::wstring::npos) << row.what;
        auto with = [&](const std::wstring& k) { return code.substr(0, at) + k + code.substr(at + 3); };
        const std::wstring keyword = row.keyword;
        EXPECT_TRUE(rewrite::mentionsKsidJoinGroupingOrAlias(with(keyword))) << row.what;
        // The same words hidden: the statement has none of the three.
        for (const std::wstring& hidden : {L"'" + keyword + L" \"x\"'", L"\"" + keyword + L" x\"",
                                           L"/* " + keyword + L" \"x\" */", L"-- " + keyword + L" \"x\"\n"})
            EXPECT_FALSE(rewrite::mentionsKsidJoinGroupingOrAlias(with(hidden)))
                << row.what << " | " << wideToUtf8(with(hidden));
    }
}

// Table: Power BI's distinct-KSID count over a sub-query that selects "KSID"
// and tests it for null becomes the constant probe whatever the letter case
// of the keywords and the blanks or line ends between them, in the
// statement and in a derived table of it; the same words in a literal, a
// comment or another name are no such sub-query.
TEST(TextRuleLexis, KsidCountProbeReadsKeywordsInAnySpelling)
{
    struct Row {
        const char* what;
        const wchar_t* select; // "select" and its blanks before "KSID"
        const wchar_t* when;   // "when", blanks, "KSID", blanks, "is null"
    };
    const Row rows[] = {
        {"upper case", L"SELECT ", L"WHEN \"KSID\" IS NULL"},
        {"mixed case", L"Select ", L"When \"KSID\" Is Null"},
        {"line ends between the words", L"select\n", L"when\n\"KSID\"\r\nis  null"},
        {"several blanks", L"select   ", L"when  \"KSID\"  is\tnull"},
    };
    const std::wstring head = L"select { fn convert(count(distinct(\"KSID\")), SQL_DOUBLE) } as \"C1\" from ( ";
    const std::wstring probe = L"select 10 as \"C1\", 10 as \"C2\"  from \"Sales\".\"Orders\"";
    for (const Row& row : rows) {
        auto sub = [&](const std::wstring& select, const std::wstring& when) {
            return select + L"\"KSID\", case " + when + L" then 1 else 0 end as \"n\" from \"Sales\".\"Orders\"";
        };
        std::wstring text = head + sub(row.select, row.when) + L" ) as \"ITBL\"";
        PowerBIRegexRewriter::modifyQueryforCount(text);
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(probe)) << row.what;
        // The words only in a literal, a comment, or about another name.
        const std::vector<std::wstring> decoys = {
            head + sub(L"select ", L"'" + std::wstring(row.when) + L"' = ''") + L" ) as \"ITBL\"",
            head + L"/* " + sub(row.select, row.when) + L" */ select \"KSID\" from \"Sales\".\"Orders\" ) as \"ITBL\"",
            head + sub(row.select, L"when \"ksid\" is null") + L" ) as \"ITBL\"",
        };
        for (const std::wstring& decoy : decoys) {
            std::wstring kept = decoy;
            PowerBIRegexRewriter::modifyQueryforCount(kept);
            EXPECT_EQ(wideToUtf8(kept), wideToUtf8(decoy)) << row.what;
        }
    }
}

// Folder prefixes come off the quoted names where they stand, never off the
// same text in a literal.
TEST(TextRuleLexis, FolderPrefixesComeOffNamesOnly)
{
    std::wstring sql = LR"(SELECT "F/T"."c" FROM "SA"."F/T" WHERE "F/T"."c" = '"F/T"' -- "F/T")"
                       L"\n";
    RemoveParentTblName(sql, 1);
    EXPECT_EQ(LR"(SELECT "T"."c" FROM "SA"."T" WHERE "T"."c" = '"F/T"' -- "F/T")"
              L"\n",
              sql);
}

// Counts keep what they count on every route: COUNT(DISTINCT KSID) counts
// rows (KSID numbers them), COUNT(1) beside a grouping column counts the rows
// of each group, those whose column is NULL too.
TEST(CountRewrite, CountsOfRowsStayCountsOfRows)
{
    struct Case {
        const char* what;
        const wchar_t* sql;
        std::vector<const char*> lacks; // lower case, blanks removed
        std::vector<const char*> holds;
    };
    const Case cases[] = {
        {"distinct count of KSID",
         LR"(select count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_")",
         {"distinct(1", "distinct1"},
         {"count("}},
        {"distinct count of a bare KSID",
         LR"(SELECT COUNT(DISTINCT "KSID") AS "n" FROM "SA"."Orders")",
         {"distinct(1", "distinct1"},
         {"count("}},
        {"count(1) beside a grouping column",
         LR"(select "_"."Region", count(1) as "a0" from "SA"."Orders" "_" group by "_"."Region")",
         {R"(count("sa"."orders"."region"))", R"(count("region"))"},
         {"count(1"}},
        {"a distinct count of a column stays distinct",
         LR"(select count(distinct "_"."Region") as "a0" from "SA"."Orders" "_")",
         {},
         {"distinct"}},
    };
    auto squeezedLower = [](const std::wstring& text) {
        std::string out;
        for (char c : wideToUtf8(text))
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    };
    const rewritecheck::Catalog catalog = {{L"SA", {{L"Orders", {L"Region", L"Amount"}}}}};
    CatalogLookup columns(catalog);
    for (const Case& c : cases) {
        for (int family : kAll) {
            for (bool parserRoute : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ", " + familyName(family) +
                             (parserRoute ? ", parser route" : ", text route"));
                const Rewritten run = familyroute::rewrite(family, parserRoute, c.sql, &columns);
                ASSERT_GE(run.rc, 0);
                const std::string sent = squeezedLower(run.text);
                for (const char* part : c.lacks)
                    EXPECT_EQ(std::string::npos, sent.find(part)) << "holds " << part << "\n" << sent;
                for (const char* part : c.holds)
                    EXPECT_NE(std::string::npos, sent.find(part)) << "lacks " << part << "\n" << sent;
            }
        }
    }
}

// A NATURAL JOIN equates every shared column: the statement reaches the
// server with the join as written, never as one FROM of the subject area
// without the shared columns' conditions.
TEST(JoinRewrite, NaturalJoinIsSentAsWritten)
{
    const wchar_t* sql =
        LR"(SELECT "Orders"."Amount", "Customers"."Name" FROM "SA"."Orders" NATURAL JOIN "SA"."Customers")";
    for (int family : kAll) {
        for (bool parserRoute : {false, true}) {
            SCOPED_TRACE(familyName(family) + (parserRoute ? ", parser route" : ", text route"));
            const Rewritten run = familyroute::rewrite(family, parserRoute, sql);
            ASSERT_GE(run.rc, 0);
            std::string sent;
            for (char c : wideToUtf8(run.text))
                if (c != ' ' && c != '\n')
                    sent += c;
            EXPECT_NE(std::string::npos, sent.find(R"("SA"."Orders"NATURALJOIN"SA"."Customers")")) << sent;
        }
    }
}
