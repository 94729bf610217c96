// Query requests, paging and the reading of rowsets, including a rowset a
// real server returned.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <iterator>

using namespace kstest;

namespace
{

// Sets the client family in the application constants for the length of a scope. The destructor
// sets family 0 and not the value found before, so two of these must not be nested: after the
// inner one ends, the outer scope would run with family 0.
struct Family {
    explicit Family(int family) { getAppConstants().setClient(0, family); }
    ~Family() { getAppConstants().setClient(0, 0); }
};

// Gives a test its own server and a client already logged on to it, so the server log, counters
// and injected replies of one test or loop pass do not reach the next.
struct Connected {
    // The server must be declared before the client: members are initialised in this order and
    // makeClient takes the server, and at the end the client is destroyed first.
    std::shared_ptr<MiniServer> server = std::make_shared<MiniServer>();
    std::unique_ptr<CQuorvaneEx2> client = makeClient(server);
    Connected()
    {
        ErrorInfo e;
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and a
        // constructor does not allow that. A failed logon is thus reported while the test body
        // still runs. The password holds characters that have to be escaped in XML.
        EXPECT_EQ(0, client->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    }
};

// Owns what a QueryRequest points to. Because q holds the addresses of its sibling members, an
// object of this type must stay where it was built: the pointers of a copy would still lead to the
// first object.
struct Request {
    std::wstring sql = L"SELECT \"T\".\"C0\" FROM \"SA\"";
    QueryOptions options;
    ResultSet rs;
    ErrorInfo error;
    QueryRequest q;
    Request(int kind, uint64_t rows)
    {
        // The request holds the address of the text, so a test can assign another statement to sql
        // after construction and the call still sees it.
        q.sqlText = &sql;
        q.kind = kind;
        q.options = &options;
        q.rowsPerFetch = rows;
        q.resultSet = &rs;
        q.error = &error;
    }
};

// Reads a rowset element out of a text the way the paged calls get it.
int parsePage(CQuorvane& client, QueryRequest& q, const std::string& rowset)
{
    // The server sends a rowset as escaped text inside an element, so the rowset is escaped,
    // wrapped and parsed once as the outer document. parseRowsetSchema then gets the element and
    // reads the inner document from its text.
    XmlDocument doc;
    // EXPECT again, since ASSERT needs a function that returns void.
    EXPECT_EQ(0, parseXML(doc, "<sawsoap:rowset>" + xmlEscape(rowset) + "</sawsoap:rowset>", nullptr));
    const Result<PageRows> read = parseRowsetSchema(client, q, doc.first());
    if (!read)
        return -1;
    // Three outcomes become numbers for the callers: -1 for a failed reading, 0 for a page with
    // rows and 2 for a successful reading without rows. Comparing with 0 therefore also rules out
    // an empty page.
    return read.value() == PageRows::rows ? 0 : 2;
}

} // namespace

TEST(Rowset, RealServerRowsetReadsEveryColumnAndCell)
{
    const std::string text = readFile(fixturePath("example-rowset.xml"));
    ASSERT_FALSE(text.empty());
    Connected c;
    Request r(0, 100);
    // Without this option the default family gets a pseudo column in front, as the paged query
    // test below shows with its 3 + 1 columns. With it the result has the nine columns of the
    // file, so index k in the comparison is ColumnK.
    r.options.ksidReplaced = 1;
    ASSERT_EQ(0, parsePage(*c.client, r.q, text));

    const auto& cols = r.rs.columns();
    ASSERT_EQ(9u, cols.size());
    const int16_t types[] = {-9, -9, -9, 93, -9, 8, 8, -9, 4};
    // A column may hold NULLs unless its element has minOccurs="1".
    const int16_t nullable[] = {1, 1, 1, 1, 1, 1, 0, 1, 0};
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(types[i], cols[i].sqlType) << i;
        EXPECT_EQ(nullable[i], cols[i].nullable) << i;
        EXPECT_EQ(static_cast<int32_t>(i), cols[i].ordinal);
    }
    EXPECT_EQ(L"\"Designation\".\"Designation Number\"", cols[0].name);
    EXPECT_EQ(L"\"- Fact - Transaction Items\".\"# Transaction Items\"", cols[8].name);

    // Oracle: every <ColumnN>text</ColumnN> of the file, row by row.
    const boost::regex rowRe("<Row>(.*?)</Row>"), cellRe("<Column(\\d+)>([^<]*)</Column\\1>");
    // The expected cells are read with regular expressions and not with the XML parser, so a
    // mistake in the code under test cannot appear on both sides of the comparison.
    std::vector<std::vector<std::string>> expected;
    // The dot of a Boost expression also matches line breaks by default, so a Row may span lines,
    // and the question mark ends the match at the nearest closing tag. The default-built end
    // iterator serves the inner loop too.
    for (boost::sregex_iterator it(text.begin(), text.end(), rowRe), end; it != end; ++it) {
        // Starts with nine empty strings, so a column that a Row leaves out is expected as an
        // empty cell in its own place and does not shift the cells after it.
        std::vector<std::string> row(9);
        // The inner iterator keeps positions in the text it searches, so the match has to be held
        // in a named string; a temporary would be gone after the first step.
        const std::string inner = (*it)[1];
        for (boost::sregex_iterator ct(inner.begin(), inner.end(), cellRe); ct != end; ++ct) {
            std::string v = (*ct)[2];
            // This is the one entity undone here. A fixture that used others, such as &lt;, would
            // make the comparison below fail although the reading was right.
            replaceAllA(v, "&amp;", "&");
            row[std::stoi((*ct)[1])] = v;
        }
        expected.push_back(row);
    }
    // The fixed count keeps the test honest: if the expression matched nothing, comparing two
    // empty lists would pass.
    ASSERT_EQ(70u, expected.size());
    ASSERT_EQ(expected.size(), r.rs.rows().size());
    for (size_t i = 0; i < expected.size(); ++i)
        for (size_t k = 0; k < 9; ++k)
            ASSERT_EQ(utf8ToWide(expected[i][k]), r.rs.rows()[i][k]) << i << "," << k;
    EXPECT_EQ(L"Shires, Mark R & Carol", r.rs.rows()[0][2]);
}

TEST(Rowset, KsidRulesPerClientFamily)
{
    // The second Row leaves out Column1 and Column2 and adds three elements that name no column of
    // the schema: Col has no number, Column9 is past the four columns and Column-1 is negative.
    // The expected rows show that their texts go nowhere.
    const std::string rowset =
        "<rowset><xsd:schema><xsd:complexType><xsd:sequence>"
        "<xsd:element saw-sql:displayFormula=\"1\" saw-sql:type=\"integer\"/>"
        "<xsd:element saw-sql:displayFormula=\"KSIDX\" saw-sql:type=\"integer\"/>"
        "<xsd:element saw-sql:displayFormula=\"KS_KSID\" saw-sql:type=\"integer\"/>"
        "<xsd:element saw-sql:displayFormula=\"v\" saw-sql:type=\"numeric\"/>"
        "</xsd:sequence></xsd:complexType></xsd:schema>"
        "<Row><Column0>1</Column0><Column1>k</Column1><Column2>7</Column2><Column3>2.5</Column3></Row>"
        "<Row><Column0>1</Column0><Column3>3.5</Column3><Col>x</Col><Column9>y</Column9><Column-1>z</Column-1></Row>"
        "</rowset>";
    struct Case {
        int family;
        std::vector<uint32_t> numbered; // where the rewrite sent KSID as 1
        // Counts the pseudo column too, which is why family 1 expects 5 for the four columns of
        // the schema.
        size_t columns;
        std::vector<std::wstring> row0, row1;
    } cases[] = {
        // Tableau-like: pseudo column first, KSIDX empty, "1" and KS_KSID ordinary.
        {1, {}, 5, {L"", L"1", L"", L"7", L"2.5"}, {L"", L"1", L"", L"", L"3.5"}},
        // Power BI: the column the rewrite sent KSID in and KSIDX carry the
        // row number, from 1 on each page; a "1" or KS_KSID the statement
        // selected itself keeps its values.
        {2, {0}, 4, {L"1", L"1", L"7", L"2.5"}, {L"2", L"", L"", L"3.5"}},
        {2, {}, 4, {L"1", L"1", L"7", L"2.5"}, {L"1", L"", L"", L"3.5"}},
        {2, {2}, 4, {L"1", L"1", L"1", L"2.5"}, {L"1", L"", L"", L"3.5"}},
        // Qlik: as Power BI, in the paged reading as in the synchronous one
        // (a column of 1s would tell no row from another).
        {3, {0}, 4, {L"1", L"1", L"7", L"2.5"}, {L"2", L"", L"", L"3.5"}},
        {3, {}, 4, {L"1", L"1", L"7", L"2.5"}, {L"1", L"", L"", L"3.5"}},
        // Places past the schema's columns are not this statement's: none.
        {3, {0, 4}, 4, {L"1", L"1", L"7", L"2.5"}, {L"1", L"", L"", L"3.5"}},
    };
    for (const Case& k : cases) {
        Family f(k.family);
        Connected c;
        Request r(0, 100);
        // Places count from 0 over the schema's columns. With {2} the 7 of KS_KSID becomes row
        // number 1 in the first row. With {0} the second row reads 2 where its text says 1. With
        // {0, 4} the place 4 is outside the four columns, so place 0 is not numbered either and
        // the second row keeps its 1. A cell the Row leaves out stays empty and gets no number.
        r.options.ksidNumberedPlaces = k.numbered;
        ASSERT_EQ(0, parsePage(*c.client, r.q, rowset));
        ASSERT_EQ(k.columns, r.rs.columns().size()) << k.family;
        ASSERT_EQ(2u, r.rs.rows().size());
        EXPECT_EQ(k.row0, std::vector<std::wstring>(r.rs.rows()[0].begin(), r.rs.rows()[0].end())) << k.family;
        EXPECT_EQ(k.row1, std::vector<std::wstring>(r.rs.rows()[1].begin(), r.rs.rows()[1].end())) << k.family;
        EXPECT_EQ(sqltype::NUMERIC, r.rs.columns().back().sqlType);
        EXPECT_EQ(1, r.rs.columns().back().nullable) << "without minOccurs a cell may still be left out (NULL)";
        // The synchronous answer marks and numbers the same columns.
        ResultSet sync;
        // The synchronous reading takes the rowset text itself, with no outer element and no
        // request. It gets the same options, so the places to number must have the same effect on
        // both paths.
        ASSERT_TRUE(parseRowsetSync(rowset, sync, r.options).ok()) << k.family;
        ASSERT_EQ(2u, sync.rows().size());
        EXPECT_EQ(k.row0, std::vector<std::wstring>(sync.rows()[0].begin(), sync.rows()[0].end())) << k.family;
        EXPECT_EQ(k.row1, std::vector<std::wstring>(sync.rows()[1].begin(), sync.rows()[1].end())) << k.family;
    }
}

// A statement whose select list is known: exactly its columns, the KSID
// column where the list has it (named KSID, its cells NULL), and no column of
// the driver's own; a schema that cannot be the list's marks none.
TEST(Rowset, KsidPlacesOfTheSelectList)
{
    const std::string rowset = "<rowset><xsd:schema><xsd:complexType><xsd:sequence>"
                               "<xsd:element saw-sql:displayFormula=\"a\" saw-sql:type=\"varchar\"/>"
                               "<xsd:element saw-sql:displayFormula=\"1\" saw-sql:type=\"integer\"/>"
                               "</xsd:sequence></xsd:complexType></xsd:schema>"
                               "<Row><Column0>x</Column0><Column1>1</Column1></Row></rowset>";
    struct Case {
        // With {1} the second column is renamed from 1 to KSID and its cell reads empty, although
        // the text of the row holds 1 there.
        std::vector<uint32_t> places;
        std::vector<std::wstring> names, row;
    } cases[] = {
        {{}, {L"a", L"1"}, {L"x", L"1"}},
        {{1}, {L"a", L"KSID"}, {L"x", L""}},
        {{1, 2}, {L"a", L"1"}, {L"x", L"1"}}, // three places for two columns: not this list
    };
    for (const Case& k : cases) {
        Family f(1);
        Connected c;
        Request r(0, 100);
        // Tells a list that is known and has no KSID column from one that is not known. Family 1
        // would otherwise put its pseudo column in front, and the first case would give three
        // columns and not two.
        r.options.ksidPlacesKnown = 1;
        r.options.ksidPlaces = k.places;
        ASSERT_EQ(0, parsePage(*c.client, r.q, rowset));
        std::vector<std::wstring> names;
        for (const ColumnInfo& col : r.rs.columns())
            names.push_back(col.name);
        EXPECT_EQ(k.names, names);
        ASSERT_EQ(1u, r.rs.rows().size());
        EXPECT_EQ(k.row, std::vector<std::wstring>(r.rs.rows()[0].begin(), r.rs.rows()[0].end()));
        // A later page without a schema keeps its cells in place.
        Request next(0, 100);
        next.options.ksidPlacesKnown = 0;
        // The page read next has no schema to build columns from, so it relies on those the first
        // page left in the result. Its one cell must land at index 0, which shows that no pseudo
        // column is counted in front of it.
        next.rs.columns() = r.rs.columns();
        ASSERT_EQ(0, parsePage(*c.client, next.q, "<rowset><Row><Column0>y</Column0></Row></rowset>"));
        ASSERT_EQ(1u, next.rs.rows().size());
        EXPECT_EQ(L"y", next.rs.rows()[0][0]);
    }
}

// The rows per fetch is what the client asked for, not a cut: a server page
// that holds more rows loses none of them, with a limit or with none (0).
TEST(Rowset, APageLargerThanAskedForIsTakenWhole)
{
    const std::string text = readFile(fixturePath("example-rowset.xml"));
    for (uint64_t rowsPerFetch : {uint64_t(10), uint64_t(0)}) {
        Connected c;
        Request r(0, rowsPerFetch);
        ASSERT_EQ(0, parsePage(*c.client, r.q, text));
        EXPECT_EQ(70u, r.rs.rows().size()) << rowsPerFetch;
    }
}

// An empty rowset text is a page without rows yet; a rowset that is cut
// short, not XML or another document is a failure that says so. Neither
// changes the result held.
TEST(Rowset, EmptyRowsetTextIsNoRowsYetAndABrokenOneFailsKeepingTheResult)
{
    struct Case {
        const char* text;
        // The fifth text holds a complete Row and breaks off only inside the last closing tag; it
        // must fail all the same, for a cut text gives no certainty that its rows are all there.
        bool fails; // else no rows yet
    };
    const Case cases[] = {
        {"", false},
        {"   \r\n\t", false},
        {"<html><body>x</body></html>", true},
        {"<rowset><Row>", true},
        {"<rowset><xsd:schema></xsd:schema><Row><Column0>a</Column0></Row></rows", true},
        {"not XML at all", true},
    };
    for (const Case& k : cases) {
        Connected c;
        Request r(0, 100);
        // One column and one row are put in beforehand as markers. Sizes still at 1 after the call
        // show both that nothing was cleared and that nothing was added.
        r.rs.columns().emplace_back();
        r.rs.rows().emplace_back(1);
        XmlDocument doc;
        ASSERT_EQ(0, parseXML(doc, std::string("<sawsoap:rowset>") + xmlEscape(k.text) + "</sawsoap:rowset>", nullptr));
        // Called directly and not through parsePage, which reduces a failure to -1 and would lose
        // the reason. The reason has to be the same text in the returned value and in the error of
        // the request.
        const Result<PageRows> read = parseRowsetSchema(*c.client, r.q, doc.first());
        EXPECT_EQ(k.fails, !read.ok()) << k.text;
        if (k.fails) {
            EXPECT_NE(std::wstring::npos, read.reason().find(L"is not a whole rowset document")) << k.text;
            EXPECT_EQ(read.reason(), r.error.message) << k.text;
        } else {
            EXPECT_TRUE(read.value() == PageRows::noRowsYet) << k.text;
        }
        EXPECT_EQ(1u, r.rs.columns().size());
        EXPECT_EQ(1u, r.rs.rows().size());
    }
}

// A page is read from a tree without data nodes when that gives the same
// texts; comments, CDATA, processing instructions and elements inside a cell
// take the full tree. Either way every cell reads as the element's data and
// CDATA run together.
TEST(Rowset, CellTextsAreTheSameWhateverTheRowsetShape)
{
    struct Case {
        const char* rows;
        std::vector<std::wstring> cells; // Column0 and Column1 of the one row
    };
    // The case with <i>x</i> reads ab: the text of an element inside the cell is dropped, only the
    // cell's own text counts. The attribute with 1>2 shows that a tag does not end at the first >
    // when that stands inside quotes.
    const Case cases[] = {
        {"<Row><Column0>abc</Column0><Column1>x</Column1></Row>", {L"abc", L"x"}},
        {"<Row>\n  <Column0>a &amp; b &lt;c&gt; &quot;&apos;</Column0>\n  <Column1/>\n</Row>", {L"a & b <c> \"'", L""}},
        {"<Row><Column0>&#65;&#x42;&#233;\xc3\xa9</Column0><Column1></Column1></Row>", {L"AB\u00e9\u00e9", L""}},
        {"<Row><Column0>a<!-- note -->b</Column0><Column1>c</Column1></Row>", {L"ab", L"c"}},
        {"<Row><Column0>a<![CDATA[<b>]]>c</Column0><Column1>d</Column1></Row>", {L"a<b>c", L"d"}},
        {"<Row><Column0>a<?pi x?>b</Column0><Column1>e</Column1></Row>", {L"ab", L"e"}},
        {"<Row><Column0>a<i>x</i>b</Column0><Column1>f</Column1></Row>", {L"ab", L"f"}},
        {"<Row><Column0>a<br/>b</Column0><Column1 note=\"1>2\">g</Column1></Row>", {L"ab", L"g"}},
        {"<Row><Column1>only one</Column1></Row>", {L"", L"only one"}},
    };
    const std::string schema = "<xsd:schema><xsd:complexType name=\"Row\"><xsd:sequence>"
                               "<xsd:element name=\"Column0\" saw-sql:type=\"varchar\" "
                               "saw-sql:displayFormula=\"&quot;T&quot;.&quot;A&quot;\"/>"
                               "<xsd:element name=\"Column1\" saw-sql:type=\"varchar\" "
                               "saw-sql:displayFormula=\"&quot;T&quot;.&quot;B&quot;\"/>"
                               "</xsd:sequence></xsd:complexType></xsd:schema>";
    Connected c;
    for (const Case& k : cases) {
        // Each shape is read with and without an XML declaration in front, so the choice of how to
        // parse must not depend on the text starting with the rowset tag.
        for (const char* prolog : {"", "<?xml version=\"1.0\"?>\n"}) {
            Request r(0, 100);
            r.options.ksidReplaced = 1;
            const std::string text = std::string(prolog) + "<rowset>" + schema + k.rows + "</rowset>";
            ASSERT_EQ(0, parsePage(*c.client, r.q, text)) << text;
            ASSERT_EQ(2u, r.rs.columns().size()) << text;
            EXPECT_EQ(L"\"T\".\"A\"", r.rs.columns()[0].name) << text;
            ASSERT_EQ(1u, r.rs.rows().size()) << text;
            EXPECT_EQ(k.cells, static_cast<const std::vector<std::wstring>&>(r.rs.rows()[0])) << text;

            ResultSet sync;
            ASSERT_TRUE(parseRowsetSync(text, sync, r.options).ok()) << text;
            ASSERT_EQ(1u, sync.rows().size()) << text;
            EXPECT_EQ(k.cells, static_cast<const std::vector<std::wstring>&>(sync.rows()[0])) << text;
        }
    }
}

// A page of many rows is parsed a slice of rows at a time when its shape
// allows; the rows (and KSID numbers) are those of the whole-tree reading,
// and a shape that does not allow it is read whole.
namespace
{

// Builds a page with three kinds of rows: row 1200 is an empty element, a row whose index divides
// by 7 has no Column1, and the others carry a name with escaped characters. Row 1 holds n&<1, row
// 14 only Column0. The attribute a>b is there to mislead a simple search for the end of a tag. The
// two extra texts go before the first row and after the last.
std::string largeRowset(size_t rows, const std::string& afterSchema, const std::string& afterRows)
{
    std::string text = "<rowset xmlns=\"urn:x\">\n<xsd:schema><xsd:complexType><xsd:sequence>"
                       "<xsd:element saw-sql:displayFormula=\"KSID\" saw-sql:type=\"integer\"/>"
                       "<xsd:element saw-sql:displayFormula=\"&quot;T&quot;.&quot;N&quot;\" saw-sql:type=\"varchar\"/>"
                       "</xsd:sequence></xsd:complexType></xsd:schema>\n" +
                       afterSchema;
    for (size_t i = 0; i < rows; ++i) {
        if (i == 1200)
            text += "<Row/>\n";
        else if (i % 7 == 0)
            text += "<Row><Column0>x</Column0></Row>\n";
        else
            text += "<Row><Column0>x</Column0><Column1 kind=\"a>b\">" + xmlEscape("n&<" + std::to_string(i)) +
                    "</Column1></Row>\n";
    }
    return text + afterRows + "</rowset>";
}

// Repeats the row rules of largeRowset, so the two must be changed together. Row 1200 needs its
// own test because 1200 does not divide by 7.
std::wstring expectedName(size_t i)
{
    return i == 1200 || i % 7 == 0 ? L"" : L"n&<" + std::to_wstring(i);
}

} // namespace

TEST(Rowset, LargePagesReadTheSameRowsWhateverTheShape)
{
    Family f(2); // KSID cells carry the row number
    const size_t n = 2500;
    // Cells whose text the parser gives in pieces: split by a comment, or
    // partly in a CDATA section.
    auto everyCell = [](std::string text, const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text, so a replacement that contained the
        // searched text would not be replaced again without end. The text is taken by value, so
        // the caller's page is left as it was.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string shapes[] = {
        largeRowset(n, "", ""),                     // rows in slices
        largeRowset(n, "<!-- rows -->", ""),        // a comment: in slices, with text nodes
        largeRowset(n, "", "<Summary>t</Summary>"), // another element after the rows: in slices too
        largeRowset(n, "", "text after the rows"),  // text between the rows' elements: one tree
        everyCell(largeRowset(n, "", ""), "&amp;&lt;", "&amp;<!-- c -->&lt;"),
        everyCell(largeRowset(n, "", ""), "n&amp;&lt;", "<![CDATA[n&<]]>"),
    };
    // Both tables run parallel to shapes and need an entry for each new one. A comment or CDATA
    // section makes a text not plain but still allows slices; text standing between the elements
    // prevents slices but leaves the text plain.
    const bool sliced[] = {true, true, true, false, true, true};
    const bool plain[] = {true, false, true, true, false, false};
    for (size_t k = 0; k < std::size(shapes); ++k) {
        // 2500 rows in steps of 1000 make parts of 1000, 1000 and 500, hence three cuts below. A
        // text that cannot be sliced has none.
        const RowsetLayout layout = scanRowsetText(shapes[k], 1000);
        EXPECT_EQ(sliced[k], layout.sliced) << k;
        EXPECT_EQ(plain[k], layout.plain) << k;
        EXPECT_EQ(sliced[k] ? 3u : 0u, layout.cuts.size()) << k;
    }
    Connected c;
    for (const std::string& text : shapes) {
        Request r(0, n);
        // Numbering starts here and not at 1, so row i expects 101 + i and the last row 2600. The
        // empty row 1200 shows no number but still uses up 1301: row 1201 gets 1302. A slice that
        // began counting anew would be noticed at its first row.
        r.options.ksidFirstRow = 101;
        ASSERT_EQ(0, parsePage(*c.client, r.q, text)) << text.substr(text.size() - 60);
        ASSERT_EQ(2u, r.rs.columns().size());
        ASSERT_EQ(n, r.rs.rows().size());
        for (size_t i = 0; i < n; ++i) {
            // An empty Row has no KSID cell to number.
            ASSERT_EQ(i == 1200 ? L"" : std::to_wstring(101 + i), r.rs.rows()[i][0]) << i;
            ASSERT_EQ(expectedName(i), r.rs.rows()[i][1]) << i;
        }

        ResultSet sync;
        ASSERT_TRUE(parseRowsetSync(text, sync, r.options).ok());
        ASSERT_EQ(n, sync.rows().size());
        // 2499 is 7 times 357, so the last row has no Column1 and an empty cell is expected here.
        EXPECT_EQ(expectedName(2499), sync.rows()[2499][1]);
    }
}

TEST(Rowset, BrokenRowLateInALargePageAddsNothing)
{
    // The broken row lies in a later slice: the rows of the slices before it
    // and the columns of the schema are taken back.
    std::string text = largeRowset(2500, "", "");
    // Must match the text largeRowset writes for this row character for character, or the search
    // below finds nothing. 2201 leaves 3 when divided by 7, so the row does have a Column1.
    const std::string good =
        "<Row><Column0>x</Column0><Column1 kind=\"a>b\">" + xmlEscape("n&<2201") + "</Column1></Row>";
    const size_t at = text.find(good);
    ASSERT_NE(std::string::npos, at);
    // An attribute without a quoted value is not well-formed XML, so the parser has to reject the
    // part that holds this row.
    text.replace(at, good.size(), "<Row><Column0>x</Column0><Column1 kind=></Column1></Row>");
    Connected c;
    Request r(0, 100);
    // Markers of an earlier result: the two sizes stay at 1 only if what was read before the
    // broken row is removed without touching what was already held.
    r.rs.columns().emplace_back();
    r.rs.rows().emplace_back(1);
    EXPECT_EQ(-1, parsePage(*c.client, r.q, text));
    EXPECT_EQ(1u, r.rs.columns().size());
    EXPECT_EQ(1u, r.rs.rows().size());

    ResultSet sync;
    // The same check for the synchronous reading, here with a cell text, so that a row replaced by
    // another one would show as well as a changed count.
    sync.rows().emplace_back(1, L"kept");
    const Outcome read = parseRowsetSync(text, sync, r.options);
    EXPECT_FALSE(read.ok()) << "a broken row is no answer without rows";
    EXPECT_FALSE(read.reason().empty());
    EXPECT_TRUE(sync.columns().empty());
    ASSERT_EQ(1u, sync.rows().size());
    EXPECT_EQ(L"kept", sync.rows()[0][0]);
}

TEST(Query, PagedQueryDeliversEveryRowInPages)
{
    Connected c;
    Request r(1, 100);
    std::vector<size_t> pages;
    ASSERT_EQ(0, c.client->executeSqlQueryPaged(r.q));
    // The counts 100, 100 and 50 are sizes after each call and not sums, so a page takes the place
    // of the rows before it. A client has to use the rows before it fetches again.
    pages.push_back(r.rs.rows().size());
    EXPECT_EQ(4u, r.rs.columns().size()); // KSID pseudo column + 3
    // The guard ends the test with a wrong page list, and not in an endless loop, if the end of
    // the query is never reported.
    for (int guard = 0; !r.q.done && guard < 10; ++guard) {
        ASSERT_EQ(0, c.client->fetchNextPage(r.q));
        pages.push_back(r.rs.rows().size());
        EXPECT_EQ(4u, r.rs.columns().size());
    }
    EXPECT_EQ((std::vector<size_t>{100, 100, 50}), pages);
    EXPECT_TRUE(r.q.done);
    // Index 0 is the pseudo column, whose cell is empty, so the server's first column is at index
    // 1 and its third at index 3. Row 249 is the last of 250 because the server counts from 0.
    EXPECT_EQ(L"", r.rs.rows().back()[0]);
    EXPECT_EQ(L"249", r.rs.rows().back()[1]);
    EXPECT_EQ(L"r249c2", r.rs.rows().back()[3]);
}

TEST(Query, EmptyQueryIdMeansCompleted)
{
    Connected c;
    // Forty rows fit into one page of 100, so the first call already delivers them all and no
    // fetch follows.
    c.server->totalRows = 40;
    Request r(1, 100);
    // An id left over from an earlier query must not survive, or a later fetch could ask for the
    // wrong one. It is overwritten by the fixed text Query_completed.
    r.q.queryId = L"old";
    ASSERT_EQ(0, c.client->executeSqlQueryPaged(r.q));
    EXPECT_EQ(40u, r.rs.rows().size());
    EXPECT_TRUE(r.q.done);
    EXPECT_EQ(L"Query_completed", r.q.queryId);
}

TEST(Query, PagedBodyIsTheTemplateFilledOnce)
{
    Connected c;
    Request r(0, 50000);
    // The statement contains texts that look like the template's own placeholders. If the template
    // were filled by one replacement after another over the whole body, the session id or the
    // format would end up inside the SQL. The characters < and & are escaped, the double quotes
    // stay as they are.
    r.sql = L"SELECT '[sId]' a, '[oFormat]' b, x<y & \"q\" FROM t";
    ASSERT_EQ(0, c.client->executeSqlQueryPaged(r.q));
    // The logon has also posted to this server, so the query is the last entry of the log.
    const std::string body = c.server->log.back().post.body;
    const std::string expected =
        "<v6:executeSQLQuery><v6:sql>SELECT '[sId]' a, '[oFormat]' b, x&lt;y &amp; \"q\" FROM t</v6:sql>"
        "<v6:outputFormat>SAWRowsetSchemaAndData</v6:outputFormat><v6:executionOptions><v6:async>true</v6:async>"
        "<v6:maxRowsPerPage>50000</v6:maxRowsPerPage><v6:refresh>false</v6:refresh><v6:presentationInfo>"
        "</v6:presentationInfo><v6:type></v6:type></v6:executionOptions><v6:sessionID>sid-1-7f3a9c2e5b</v6:sessionID>"
        "</v6:executeSQLQuery >";
    EXPECT_NE(std::string::npos, body.find(expected)) << body;
}

TEST(Query, SynchronousAndNextPageBodiesAreExact)
{
    Connected c;
    ResultSet rs;
    ErrorInfo error;
    QueryOptions options;
    ASSERT_EQ(0, c.client->executeSqlQuerySync(L"SELECT 1", 1, rs, error, options));
    // The body is compared to the character, including leading blanks, the tab and the blank
    // before the closing bracket. Unlike in the paged call, the elements for async, page size and
    // refresh are sent empty.
    const std::string s =
        "      <v6:executeSQLQuery> <v6:sql>SELECT 1</v6:sql><v6:outputFormat>SAWRowsetSchema</v6:outputFormat>"
        "<v6:executionOptions><v6:async></v6:async> <v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh>"
        "<v6:presentationInfo></v6:presentationInfo><v6:type></v6:type></v6:executionOptions>"
        "<v6:sessionID>sid-1-7f3a9c2e5b</v6:sessionID>\t</v6:executeSQLQuery >";
    EXPECT_NE(std::string::npos, c.server->log.back().post.body.find(s));
    EXPECT_EQ(4u, rs.columns().size());
    EXPECT_EQ(250u, rs.rows().size()); // the synchronous reading takes all rows

    Request r(0, 100);
    r.q.queryId = L"q<1>";
    // The server's cursor is entered under the escaped id, the form in which the id stands in the
    // request body; the request itself holds the plain id.
    c.server->cursor["q&lt;1&gt;"] = 0;
    ASSERT_EQ(0, c.client->fetchNextPage(r.q));
    const std::string f = "      "
                          "<v6:fetchNext><v6:queryID>q&lt;1&gt;</v6:queryID><v6:sessionID>sid-1-7f3a9c2e5b</"
                          "v6:sessionID></v6:fetchNext >";
    EXPECT_NE(std::string::npos, c.server->log.back().post.body.find(f));
}

TEST(Query, KindTwoKeepsColumnsAndAsksForDataOnly)
{
    Connected c;
    Request r(2, 100);
    // Kind 2 asks for rows without a schema, so the columns must come from the caller and still be
    // there after the call.
    r.rs.columns().emplace_back();
    r.rs.columns().back().name = L"kept";
    ASSERT_EQ(0, c.client->executeSqlQueryPaged(r.q));
    EXPECT_NE(std::string::npos,
              c.server->log.back().post.body.find("<v6:outputFormat>SAWRowsetData</v6:outputFormat>"));
    EXPECT_EQ(L"kept", r.rs.columns()[0].name);
}

TEST(Query, FinishedFlagMustBeExactlyTrue)
{
    // The comparison is exact in case and blanks: these three values all leave the query open, and
    // the client goes on fetching under the id q9.
    for (const char* finished : {"TRUE", "true ", "false"}) {
        Connected c;
        c.server->canned["#executeSQLQuery"] = soapAnswer(
            std::string("<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:queryID>q9</sawsoap:queryID>"
                        "<sawsoap:finished>") +
            finished + "</sawsoap:finished></sawsoap:return></sawsoap:executeSQLQueryResult>");
        Request r(0, 100);
        // Starts as true, so the false expected below can only come from the call. The answer
        // carries no rowset, which counts as success with no rows yet.
        r.q.done = true;
        EXPECT_EQ(0, c.client->executeSqlQueryPaged(r.q));
        EXPECT_FALSE(r.q.done) << finished;
        EXPECT_EQ(L"q9", r.q.queryId);
        EXPECT_TRUE(r.rs.rows().empty());
    }
}

TEST(Query, FailuresAreClassified)
{
    // A transport failure or a specific fault code decides the class at once. For the general code
    // OY6IVZ6M the nested errors decide: 46008 alone gives 12, 46008 together with 46044 gives 13,
    // so the pair has to be looked for before the single number. The nested code CYYBM6B7 gives
    // 10, and a fault without nested errors ends as 2.
    struct Case {
        Reply reply;
        int result;
        int code;
    } cases[] = {
        {Reply::fail(12029), -1, 9},
        {Reply::fail(12002), -1, 8},
        {Reply::ok(soapFault("ILQWWCUT", "rows"), 500), -1, 7},
        {Reply::ok(soapFault("ACIOA5LN", "x"), 500), -1, 11},
        {Reply::ok(soapFault("OY6IVZ6M", "x",
                             "<sawsoape:Error><sawsoape:Code>AAA</sawsoape:Code><sawsoape:Message>[nQSError: 46008] "
                             "[nQSError: 46044]</sawsoape:Message></sawsoape:Error>"),
                   500),
         -1, 13},
        {Reply::ok(soapFault("OY6IVZ6M", "x",
                             "<sawsoape:Error><sawsoape:Code>AAA</sawsoape:Code><sawsoape:Message>[nQSError: "
                             "46008]</sawsoape:Message></sawsoape:Error>"),
                   500),
         -1, 12},
        {Reply::ok(soapFault("OY6IVZ6M", "x",
                             "<sawsoape:Error><sawsoape:Code>AAA</sawsoape:Code><sawsoape:Message>[nQSError: "
                             "01089]</sawsoape:Message></sawsoape:Error>"),
                   500),
         -1, 14},
        {Reply::ok(soapFault("OY6IVZ6M", "x",
                             "<sawsoape:Error><sawsoape:Code>AAA</sawsoape:Code><sawsoape:Message>[nQSError: "
                             "15036]</sawsoape:Message></sawsoape:Error>"),
                   500),
         -1, 16},
        {Reply::ok(soapFault("OY6IVZ6M", "x",
                             "<sawsoape:Error><sawsoape:Code>CYYBM6B7</sawsoape:Code><sawsoape:Message>cancelled</"
                             "sawsoape:Message></sawsoape:Error>"),
                   500),
         -1, 10},
        {Reply::ok(soapFault("OY6IVZ6M", "plain"), 500), -1, 2},
    };
    for (const Case& k : cases) {
        Connected c;
        // Queued after Connected has logged on, and under the name of the query call, so the reply
        // meets the statement and not the logon.
        c.server->inject["#executeSQLQuery"].push_back(k.reply);
        Request r(1, 100);
        EXPECT_EQ(k.result, c.client->executeSqlQueryPaged(r.q));
        EXPECT_EQ(k.code, r.error.getErrorCode()) << r.error.codeText;
    }
}

TEST(SoapFault, NestedErrorsAreCollected)
{
    // Third-level errors all "OI2DL65P": taken from the second level instead.
    const std::string answer =
        soapFault("OY6IVZ6M", "top",
                  "<sawsoape:Error><sawsoape:Code>S1</sawsoape:Code><sawsoape:Message>m1</sawsoape:Message>"
                  "<sawsoape:Error><sawsoape:Code>OI2DL65P</sawsoape:Code><sawsoape:Message>apart</sawsoape:Message></"
                  "sawsoape:Error>"
                  "</sawsoape:Error><sawsoape:Error><sawsoape:Code>S2</sawsoape:Code><sawsoape:Message>m2</"
                  "sawsoape:Message></sawsoape:Error>");
    XmlDocument doc;
    ErrorInfo error;
    ASSERT_EQ(0, parseXML(doc, answer, &error));
    parseSoapFault(doc, &error);
    EXPECT_EQ(L"OY6IVZ6M", error.codeText);
    EXPECT_EQ(L"top", error.message);
    // Codes are joined by a colon, messages are run together with nothing between them. The text
    // of the OI2DL65P error is left out of both and goes into a field of its own.
    EXPECT_EQ(L"S1:S2", error.detailCodes);
    EXPECT_EQ(L"m1m2", error.detailMessages);
    EXPECT_EQ(L"apart", error.keptApartMessage);
    EXPECT_FALSE(error.serverAnswer.empty());

    // Here the third level has ordinary codes, and they take the place of the second level: S1 and
    // m1 do not appear in the details at all.
    const std::string third = soapFault(
        "OY6IVZ6M", "top",
        "<sawsoape:Error><sawsoape:Code>S1</sawsoape:Code><sawsoape:Message>m1</sawsoape:Message>"
        "<sawsoape:Error><sawsoape:Code>T1</sawsoape:Code><sawsoape:Message>a</sawsoape:Message></sawsoape:Error>"
        "<sawsoape:Error><sawsoape:Code>T2</sawsoape:Code><sawsoape:Message>b</sawsoape:Message></sawsoape:Error>"
        "</sawsoape:Error>");
    XmlDocument doc2;
    ErrorInfo e2;
    ASSERT_EQ(0, parseXML(doc2, third, &e2));
    parseSoapFault(doc2, &e2);
    EXPECT_EQ(L"T1:T2", e2.detailCodes);
    EXPECT_EQ(L"ab", e2.detailMessages);
}

TEST(SoapFault, ParserKeepsTheAnswerIntact)
{
    // A parser that works in place would write into the text it is given, for instance when it
    // decodes &amp;, so the answer is compared with a copy made before.
    const std::string answer = soapAnswer("<a>x &amp; y</a>");
    const std::string copy = answer;
    XmlDocument doc;
    ASSERT_EQ(0, parseXML(doc, answer, nullptr));
    EXPECT_EQ(copy, answer);
    ErrorInfo error;
    XmlDocument broken;
    // The closing tag does not match the open one. The call has to mark the error as a parse error
    // and leave the document empty, so that no half-built tree is read later.
    EXPECT_EQ(-1, parseXML(broken, "<soap:Envelope><a></b>", &error));
    EXPECT_TRUE(error.parseError);
    EXPECT_TRUE(broken.empty());
}

TEST(Query, SynchronousAnswerWithoutColumnsIsKeptForTheReport)
{
    Connected c;
    c.server->inject["#executeSQLQuery"].push_back(Reply::ok(soapFault("OY6IVZ6M", "bad query"), 500));
    ResultSet rs;
    ErrorInfo error;
    QueryOptions options;
    // The server's text has to reach the caller in two ways: the fault code as a field of its own
    // and the message within narrowText.
    EXPECT_EQ(-1, c.client->executeSqlQuerySync(L"SELECT x", 1, rs, error, options));
    EXPECT_EQ(L"OY6IVZ6M", error.codeText);
    EXPECT_NE(std::string::npos, error.narrowText.find("bad query"));
}

TEST(Dump, SecretsAreMasked)
{
    // A password becomes six stars whatever its length, here seven characters. A session id keeps
    // its length and its first and last three characters: 21 characters give 3 + 15 stars + 3,
    // while one as short as five is starred whole. Cookie names stay and each value becomes four
    // stars. Elements whose name only begins with sessionID are left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"<v6:password>p&amp;w</v6:password>", "<v6:password>******</v6:password>"},
        {"<v5:sessionID>abcdefghijklmnopqrstu</v5:sessionID>", "<v5:sessionID>abc***************stu</v5:sessionID>"},
        {"<sawsoap:sessionID xsi:type=\"xsd:string\">abcdefghijklmnopqrstu</sawsoap:sessionID>",
         "<sawsoap:sessionID xsi:type=\"xsd:string\">abc***************stu</sawsoap:sessionID>"},
        {"<sessionID>short</sessionID>", "<sessionID>*****</sessionID>"},
        {"<v6:sessionIDs>keep</v6:sessionIDs><sessionID/>", "<v6:sessionIDs>keep</v6:sessionIDs><sessionID/>"},
        {"POST x\r\nCookie: OAMAuthnCookie=0123456789abcdefghijklmnopqrstuvwxyz\r\n",
         "POST x\r\nCookie: OAMAuthnCookie=****\r\n"},
        {"POST x\r\nCookie: A=0123456789abcdef;ORA_BIPS_NQID=nq\r\n",
         "POST x\r\nCookie: A=****;ORA_BIPS_NQID=****\r\n"},
        {"fault for session abcdefghijklmnopqrstu", "fault for session abc***************stu"},
    };
    // The current session id is passed in as well, so it can be found in free text where no
    // element or header marks it, as in the last case.
    for (const auto& c : cases)
        EXPECT_EQ(c.second, maskSecretsForDump(c.first, L"abcdefghijklmnopqrstu")) << c.first;
}
