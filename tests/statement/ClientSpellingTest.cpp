// The tools' spellings read before the generic rewriters' rules, the SELECT *
// expansion's names, and the places of the KSID column in a result.
#include "statement/rules/ClientSpelling.h"
#include "statement/rules/SelectStar.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

// A catalog of one subject area "SA" with Orders and a column whose name
// holds a double quote.
class Lookup : public TableMetadataLookup
{
  public:
    // The result tells whether the table is known, and names is written only when it is. KSID is
    // not among the columns listed here, so the places and the leading 1 that the cases expect for
    // it come from the rewriters. The quote inside a column name makes the expansion double it.
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override
    {
        // An unknown area or table is a successful answer of false, not a failure; the cases over
        // "Unknown" depend on it.
        if (area != L"SA")
            return Result<bool>::success(false);
        if (table == L"Orders")
            names = {L"Amount", L"Ship \"Mode\""};
        else if (table == L"Customers")
            names = {L"Name"};
        else
            return Result<bool>::success(false);
        return Result<bool>::success(true);
    }
    std::wstring catalogName() override { return L"http://host:9704"; }
};

// One row of the table below. The step edits the text in place, and std::function lets the step
// that captures the lookup stand beside those that capture nothing.
struct TextCase {
    const char* what;
    std::function<void(std::wstring&)> step;
    const wchar_t* in;
    const wchar_t* out; // nullptr: unchanged
};

// Each case runs a single step on its own input; the steps are not chained, so a case shows
// nothing about their order.
TEST(ClientSpellingTest, TextStepsReadTheToolsSpellings)
{
    Lookup lookup;
    auto keywords = [](std::wstring& t) { rewrite::upperCaseKeywords(t); };
    auto oj = [](std::wstring& t) { rewrite::removeOuterJoinEscapes(t); };
    auto dotted = [](std::wstring& t) { rewrite::quoteDottedNames(t); };
    // Captures the lookup by reference, so the lookup must outlive the cases. Being called inside
    // the loop, a failed expansion is reported under the name of its case.
    auto star = [&](std::wstring& t) { EXPECT_TRUE(rewrite::expandSelectStars(t, lookup, true).ok()); };
    // Blanks are compared exactly: the body of an {oj} comes out with one blank on each side, so
    // FROM is followed by two and the first such result ends in one. In the star cases the
    // constant 1 holds the place of KSID ahead of the columns, and only in the outermost block.
    const TextCase cases[] = {
        {"lower-case clause keywords", keywords, L"select a from t group by a order by a desc limit 7",
         L"SELECT a FROM t GROUP BY a ORDER BY a DESC LIMIT 7"},
        {"keywords inside names and literals, and names next to a dot, stay", keywords,
         L"SELECT \"group by\", t.limit FROM t WHERE x = 'order by'", nullptr},
        {"{oj} becomes its join, ON kept", oj,
         L"SELECT 1 FROM {oj \"SA\".\"Orders\" \"O\" LEFT OUTER JOIN \"SA\".\"Customers\" \"C\" ON \"O\".\"K\" = "
         L"\"C\".\"K\"}",
         L"SELECT 1 FROM  \"SA\".\"Orders\" \"O\" LEFT OUTER JOIN \"SA\".\"Customers\" \"C\" ON \"O\".\"K\" = "
         L"\"C\".\"K\" "},
        {"{oj} with an escape inside and in any case", oj,
         L"SELECT 1 FROM { OJ a LEFT JOIN b ON a.d = {d '2020-01-01'} } WHERE c = '{oj'",
         L"SELECT 1 FROM  a LEFT JOIN b ON a.d = {d '2020-01-01'}  WHERE c = '{oj'"},
        {"an {oj} left open stays", oj, L"SELECT 1 FROM {oj a LEFT JOIN b ON a.x = b.x", nullptr},
        {"MS Query's partly quoted names", dotted,
         L"SELECT Orders.Amount, Orders.\"Ship Date\" FROM \"SA\".Orders Orders WHERE (Orders.Cust=3)",
         L"SELECT \"Orders\".\"Amount\", \"Orders\".\"Ship Date\" FROM \"SA\".\"Orders\" \"Orders\" WHERE "
         L"(\"Orders\".\"Cust\"=3)"},
        {"quoted names, functions and keywords stay", dotted,
         L"SELECT SUM(\"o\".\"a\"), {fn UCASE(\"o\".\"b\")} FROM \"SA\".\"Orders\" \"o\" GROUP BY 1", nullptr},
        {"alias.* and the alias", dotted, L"SELECT o.*, o.Amount FROM \"SA\".Orders o",
         L"SELECT \"o\".*, \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\""},
        {"a derived table's bare alias goes with its references", dotted, L"SELECT t.\"a\" FROM (SELECT 1 AS \"a\") t",
         L"SELECT \"t\".\"a\" FROM (SELECT 1 AS \"a\") \"t\""},
        {"* expanded with doubled quotes and KSID in the outermost block", star,
         L"SELECT * FROM \"SA\".\"Orders\" \"o\" WHERE \"o\".\"Amount\" > 1",
         L"SELECT 1, \"o\".\"Amount\" AS \"Amount\", \"o\".\"Ship \"\"Mode\"\"\" AS \"Ship \"\"Mode\"\"\" FROM "
         L"\"SA\".\"Orders\" \"o\" WHERE \"o\".\"Amount\" > 1"},
        {"* of a derived table goes without KSID", star, L"SELECT COUNT(*) FROM (SELECT * FROM \"SA\".\"Orders\") t",
         L"SELECT COUNT(*) FROM (SELECT \"SA\".\"Orders\".\"Amount\" AS \"Amount\", \"SA\".\"Orders\".\"Ship "
         L"\"\"Mode\"\"\" AS \"Ship \"\"Mode\"\"\" FROM \"SA\".\"Orders\") t"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring text = c.in;
        c.step(text);
        EXPECT_EQ(text, c.out ? c.out : c.in);
    }
}

// The data source's own catalog goes from FROM and from column references alike. The FROM inside
// EXTRACT opens no table list: what follows it is area, table and column, and reading its first
// part as a catalog would refuse a valid statement. Another catalog, or a name of four parts, is
// refused.
TEST(ClientSpellingTest, TheCatalogPartIsThisDataSourcesOrRefused)
{
    const std::wstring catalog = L"http://host:9704";
    struct Case {
        const wchar_t* in;
        const wchar_t* out;      // nullptr: refused
        // Null for the accepted cases, so it may be read only in the branch for refusals.
        const char* problemPart; // part of the refusal
    } cases[] = {
        {L"SELECT \"o\".\"a\" FROM \"http://host:9704\".\"SA\".\"Orders\" \"o\"",
         L"SELECT \"o\".\"a\" FROM \"SA\".\"Orders\" \"o\"", nullptr},
        {L"SELECT \"http://host:9704\".\"SA\".\"Orders\".\"a\" FROM \"http://host:9704\".\"SA\".\"Orders\"",
         L"SELECT \"SA\".\"Orders\".\"a\" FROM \"SA\".\"Orders\"", nullptr},
        {L"SELECT \"SA\".\"Orders\".\"a\" FROM \"SA\"", L"SELECT \"SA\".\"Orders\".\"a\" FROM \"SA\"", nullptr},
        {L"SELECT EXTRACT(YEAR FROM \"SA\".\"Orders\".\"d\") FROM \"SA\".\"Orders\"",
         L"SELECT EXTRACT(YEAR FROM \"SA\".\"Orders\".\"d\") FROM \"SA\".\"Orders\"", nullptr},
        {L"SELECT 1 FROM \"other\".\"SA\".\"Orders\"", nullptr, "catalog \"other\""},
        {L"SELECT 1 FROM \"a\".\"b\".\"SA\".\"Orders\"", nullptr, "more parts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.in));
        std::wstring text = c.in, problem;
        const bool ok = rewrite::removeCatalogPart(text, catalog, problem);
        if (c.out) {
            // Copying character by character narrows the text, which is enough for the plain ASCII
            // looked for here.
            EXPECT_TRUE(ok) << std::string(problem.begin(), problem.end());
            EXPECT_EQ(text, c.out);
        } else {
            // Only the result and the reason are checked on a refusal; what the text then holds is
            // left open.
            EXPECT_FALSE(ok);
            EXPECT_NE(std::string(problem.begin(), problem.end()).find(c.problemPart), std::string::npos);
        }
    }
}

// The driver numbers the rows in the order they come: an ORDER BY item that
// is its KSID goes, with the clause when nothing else is left; a KSID inside
// an expression, a literal or a longer name stays.
TEST(ClientSpellingTest, AnOrderByTheRowKeyIsTheOrderTheRowsCome)
{
    // The direction goes with its item: from KSID DESC, Amount only Amount is left. A LIMIT or
    // FETCH FIRST after the clause stays even when the whole ORDER BY goes, and a derived table's
    // ORDER BY is treated like the outer one.
    const struct {
        const wchar_t* in;
        const wchar_t* out; // nullptr: unchanged
    } cases[] = {
        {L"SELECT \"Region\" FROM \"SA\".\"Orders\" ORDER BY \"KSID\"", L"SELECT \"Region\" FROM \"SA\".\"Orders\""},
        {L"SELECT \"o\".\"Region\" FROM \"SA\".\"Orders\" \"o\" ORDER BY \"o\".\"KSID\" DESC, \"o\".\"Amount\" LIMIT 3",
         L"SELECT \"o\".\"Region\" FROM \"SA\".\"Orders\" \"o\" ORDER BY \"o\".\"Amount\" LIMIT 3"},
        {L"SELECT a FROM \"SA\".\"Orders\" ORDER BY a, KSID ASC", L"SELECT a FROM \"SA\".\"Orders\" ORDER BY a"},
        {L"SELECT * FROM (SELECT a FROM \"SA\".\"T\" ORDER BY \"SA\".\"T\".\"KSID\" FETCH FIRST 2 ROWS ONLY) t",
         L"SELECT * FROM (SELECT a FROM \"SA\".\"T\" FETCH FIRST 2 ROWS ONLY) t"},
        {L"SELECT a FROM \"SA\".\"Orders\" ORDER BY \"KSID\" + 1", nullptr},
        {L"SELECT a FROM \"SA\".\"Orders\" ORDER BY \"KSID_2\"", nullptr},
        {L"SELECT 'ORDER BY \"KSID\"' FROM \"SA\".\"Orders\" ORDER BY a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.in));
        std::wstring text = c.in;
        // The result must say whether the text was changed, so it is checked together with the
        // text.
        EXPECT_EQ(rewrite::dropOrderingByRowKey(text), c.out != nullptr);
        EXPECT_EQ(c.out ? std::wstring(c.out) : std::wstring(c.in), text);
    }
}

// Places count from zero over the result's columns, with KSID ahead of each table's own columns
// under a star. For Orders and Customers, Orders fills 0 to 2 (KSID and two columns), so the KSID
// of Customers is at 3. DISTINCT and TOP 5 take no place, and neither a derived table's inner list
// nor a KSID inside a function counts.
TEST(ClientSpellingTest, KsidPlacesFollowTheSelectList)
{
    Lookup lookup;
    struct Case {
        const wchar_t* sql;
        std::vector<uint32_t> places;
        // False when a star cannot be resolved, over a derived table or an unknown one. An empty
        // list with true is different: the select list was read and has no KSID.
        bool known;
    } cases[] = {
        {L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\"", {}, true},
        {L"SELECT \"o\".\"KSID\", \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\"", {0}, true},
        {L"SELECT \"o\".\"Amount\", \"o\".\"KSID\" AS \"Row\" FROM \"SA\".\"Orders\" \"o\"", {1}, true},
        {L"SELECT DISTINCT TOP 5 \"o\".\"KSID\" FROM \"SA\".\"Orders\" \"o\"", {0}, true},
        {L"SELECT * FROM \"SA\".\"Orders\"", {0}, true},
        {L"SELECT * FROM \"SA\".\"Orders\" \"o\", \"SA\".\"Customers\" \"c\"", {0, 3}, true},
        {L"SELECT \"c\".\"Name\", \"o\".* FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON 1=1",
         {1},
         true},
        {L"SELECT COUNT(*) FROM (SELECT * FROM \"SA\".\"Orders\") t", {}, true},
        {L"SELECT * FROM (SELECT \"o\".\"KSID\" FROM \"SA\".\"Orders\" \"o\") t", {}, false},
        {L"SELECT * FROM \"SA\".\"Unknown\"", {}, false},
        {L"SELECT CONCAT(\"o\".\"KSID\", 'x') FROM \"SA\".\"Orders\" \"o\"", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.sql));
        // The stale 99 shows that the list is replaced, not appended to, also when the answer is
        // false.
        std::vector<uint32_t> places{99};
        EXPECT_EQ(rewrite::ksidPlacesOfSelectList(c.sql, lookup, places), c.known);
        EXPECT_EQ(places, c.places);
    }
}

} // namespace

namespace
{

// A "*" the server fills (SuppressSelectStar off, or a table the catalog does
// not know) leaves the KSID column's place unknown: none is taken.
TEST(ClientSpellingTest, AStarLeftForTheServerTakesNoColumnForKsid)
{
    Lookup lookup;
    // Of the four combinations only suppress 1 with Orders expands the star.
    for (int suppress : {0, 1}) {
        for (const wchar_t* sql : {L"SELECT * FROM \"SA\".\"Orders\" \"o\" WHERE \"o\".\"Amount\" > 1",
                                   L"SELECT * FROM \"SA\".\"Unknown\" \"u\" WHERE \"u\".\"a\" > 1"}) {
            SCOPED_TRACE(std::wstring(sql) + L" " + std::to_wstring(suppress));
            QueryOptions options;
            QueryRequest request;
            // The request only points at the options, so what the call changes there is seen in
            // the checks below.
            request.options = &options;
            options.ksidPlacesKnown = 1;
            std::wstring text = sql;
            // Fills the places from the client's text before the rewrite: {0} for Orders, nothing
            // for the unknown table. With suppress 0 the {0} must therefore be taken back by the
            // next call, as the star stays.
            rewrite::ksidPlacesOfSelectList(text, lookup, options.ksidPlaces);
            RewriteSettings settings;
            settings.SuppressSelectStar = suppress;
            // The same -1 comes back whether or not the star was expanded, so only the text tells
            // the two apart.
            EXPECT_EQ(rewrite::answerOrExpandSelectStar(request, text, lookup, settings), -1);
            // Neither the statements nor the catalog's column names hold another asterisk, so one
            // that is left is the star itself.
            const bool expanded = text.find(L'*') == std::wstring::npos;
            EXPECT_EQ(expanded, suppress == 1 && text.find(L"Unknown") == std::wstring::npos);
            EXPECT_EQ(options.ksidPlaces, expanded ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        }
    }
}

} // namespace
