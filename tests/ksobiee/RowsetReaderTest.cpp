// The rows reader against the XML parser's reading of the same rowset texts:
// the same columns, rows and cells, the same result code, and the same
// failures for texts that are not well-formed rowsets.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/ClientKinds.h"
#include "core/TextHelpers.h"
#include "ksobiee/RowsetReader.h"

#include <gtest/gtest.h>

using namespace kstest;

namespace
{

struct Family {
    explicit Family(int family) { getAppConstants().setClient(0, family); }
    ~Family() { getAppConstants().setClient(0, 0); }
};

struct Page {
    std::wstring sql = L"SELECT 1";
    QueryOptions options;
    ResultSet rs;
    ErrorInfo error;
    QueryRequest q;
    explicit Page(uint64_t firstRow = 1)
    {
        q.sqlText = &sql;
        q.options = &options;
        q.rowsPerFetch = 100;
        q.resultSet = &rs;
        q.error = &error;
        options.ksidFirstRow = firstRow;
        // Held from an earlier page: a failed page must leave it as it was.
        rs.columns().emplace_back();
        rs.columns().back().name = L"held";
        rs.rows().emplace_back(1, L"held row");
    }
};

std::string describe(const ResultSet& rs)
{
    std::string out;
    for (const ColumnInfo& c : rs.columns())
        out += "col " + wideToUtf8Lenient(c.name) + " t" + std::to_string(c.sqlType) + " k" + std::to_string(c.ksid) +
               " o" + std::to_string(c.ordinal) + " n" + std::to_string(c.nullable) + " s" +
               std::to_string(c.serverType) + "\n";
    for (size_t i = 0; i < rs.rows().size(); ++i) {
        out += "row";
        for (size_t k = 0; k < rs.rows()[i].size(); ++k) {
            const std::string_view cell = rs.rows()[i].cell(k);
            out += " [" + std::string(cell) + "]";
        }
        out += "\n";
    }
    return out;
}

// A page's reading as a number: 0 rows, 2 no rows yet (an empty rowset), -1
// a failure (a rowset that does not read, or whose cells no text carries).
int codeOf(const Result<PageRows>& read)
{
    if (!read)
        return -1;
    return read.value() == PageRows::rows ? 0 : 2;
}

struct Reading {
    int code = 0;
    std::string paged, sync;
    bool syncRead = true; // the synchronous reading gave no failure
};

// The paged and synchronous readings of a text, by the rows reader (when it
// takes the text) or by the parser alone.
Reading readBoth(CQuorvane& client, const std::string& text, bool byParser)
{
    Reading r;
    Page page(7);
    r.code =
        codeOf(byParser ? parseRowsetSchemaByParser(client, page.q, text) : parseRowsetSchema(client, page.q, text));
    r.paged = describe(page.rs);
    ResultSet sync;
    sync.rows().emplace_back(1, L"held row");
    QueryOptions options;
    r.syncRead = (byParser ? parseRowsetSyncByParser(text, sync, options) : parseRowsetSync(text, sync, options)).ok();
    r.sync = describe(sync);
    return r;
}

// Both readings agree, for a Tableau-like client and for Power BI (numbered
// KSID cells); returns the Tableau-like reading.
Reading expectSameReading(CQuorvane& client, const std::string& text)
{
    Reading first;
    for (int family : {1, static_cast<int>(CLIENT_FAMILY_POWERBI)}) {
        Family f(family);
        const Reading reader = readBoth(client, text, false);
        const Reading parser = readBoth(client, text, true);
        EXPECT_EQ(parser.code, reader.code) << family << ": " << text;
        EXPECT_EQ(parser.paged, reader.paged) << family << ": " << text;
        EXPECT_EQ(parser.sync, reader.sync) << family << ": " << text;
        EXPECT_EQ(parser.syncRead, reader.syncRead) << family << ": " << text;
        if (family == 1)
            first = reader;
    }
    return first;
}

const char* const kSchema = "<xsd:schema><xsd:complexType name=\"Row\"><xsd:sequence>"
                            "<xsd:element name=\"Column0\" saw-sql:type=\"integer\" saw-sql:displayFormula=\"KSID\"/>"
                            "<xsd:element name=\"Column1\" saw-sql:type=\"varchar\" "
                            "saw-sql:displayFormula=\"&quot;T&quot;.&quot;A&quot;\"/>"
                            "<xsd:element name=\"Column2\" saw-sql:type=\"date\" saw-sql:displayFormula=\"D\"/>"
                            "</xsd:sequence></xsd:complexType></xsd:schema>";

std::string rowset(const std::string& rows)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rowset xmlns=\"urn:x\">\n") + kSchema + "\n" +
           rows + "</rowset>\n";
}

struct Connected {
    std::shared_ptr<MiniServer> server = std::make_shared<MiniServer>();
    std::unique_ptr<CQuorvaneEx2> client = makeClient(server);
};

} // namespace

// Texts the rows reader reads, and texts it leaves to the parser; the
// readings never differ, and a text that is not a well-formed rowset fails
// as the parser fails it (result 2, nothing added, the held rows kept).
TEST(RowsetReader, HostileTextsReadAsTheParserReadsThem)
{
    const std::string bigCell(1 << 20, 'x');
    std::string manyEntities;
    for (int i = 0; i < 20000; ++i)
        manyEntities += "&amp;&lt;&#233;";
    struct Case {
        const char* what;
        std::string text;
        int code; // 0 read, 2 an empty text, -1 not a well-formed rowset or one whose cells no text can carry
    };
    const Case cases[] = {
        {"plain", rowset("<Row><Column0>1</Column0><Column1>a</Column1><Column2>2024-01-02</Column2></Row>\n"), 0},
        {"empty row and cells", rowset("<Row/><Row><Column1/><Column2></Column2></Row>"), 0},
        {"named entities", rowset("<Row><Column1>a &amp; b &lt;c&gt; &quot;&apos;</Column1></Row>"), 0},
        {"numeric entities", rowset("<Row><Column1>&#65;&#x42;&#233;&#x1F600;&#1a;</Column1></Row>"), 0},
        {"unknown entity kept", rowset("<Row><Column1>&bogus; &amp &; a&b</Column1></Row>"), 0},
        {"entity too large", rowset("<Row><Column1>&#x110000;</Column1></Row>"), -1},
        {"entity without ;", rowset("<Row><Column1>&#65</Column1></Row>"), -1},
        {"entity without digits", rowset("<Row><Column1>&#;</Column1></Row>"), 0},
        {"entity with bad digit", rowset("<Row><Column1>&#xZZ;</Column1></Row>"), -1},
        {"surrogate entity", rowset("<Row><Column1>&#xD800;</Column1></Row>"), 0},
        {"NUL entity", rowset("<Row><Column1>a&#0;b</Column1></Row>"), 0},
        // A second cell for a column (Column2 lands in "T"."A", Column3 in
        // D for both families): the page is refused. A kept cell that no
        // text can carry (a NUL, a surrogate) or a date of year 0 is no
        // fault of the page: the cell is refused when it is read (22018,
        // 22007), the page's other rows are read.
        {"surrogate entity kept", rowset("<Row/><Row><Column2>a&#xD800;</Column2></Row>"), 0},
        {"NUL entity kept", rowset("<Row><Column2>a&#0;b</Column2></Row>"), 0},
        {"no digits kept", rowset("<Row><Column2>&#;</Column2></Row>"), 0},
        {"two cells for a column", rowset("<Row><Column2>a</Column2><Column2>b</Column2></Row>"), -1},
        {"date of year 0", rowset("<Row><Column3>0000-05-17</Column3></Row>"), 0},
        {"no date", rowset("<Row><Column3>0000-00-00</Column3></Row>"), 0},
        {"CDATA", rowset("<Row><Column1>a<![CDATA[<b>&amp;]]>c</Column1></Row>"), 0},
        {"CDATA only", rowset("<Row><Column1><![CDATA[]]></Column1><Column2><![CDATA[ x ]]></Column2></Row>"), 0},
        {"CDATA unterminated", rowset("<Row><Column1><![CDATA[abc</Column1></Row>"), -1},
        {"blank runs", rowset("<Row>\n <Column1>  </Column1>\n <Column2> a </Column2>\n</Row>"), 0},
        {"blank around CDATA",
         rowset("<Row><Column1> <![CDATA[x]]> </Column1><Column2> y<![CDATA[z]]></Column2></Row>"), 0},
        {"comment in cell", rowset("<Row><Column1>a<!-- c -->b</Column1></Row>"), 0},
        {"element in cell", rowset("<Row><Column1>a<i>x</i>b</Column1></Row>"), 0},
        {"nested rows", rowset("<Row><Row><Column1>x</Column1></Row></Row>"), 0},
        {"cell with attribute", rowset("<Row><Column1 a=\"1>2\">x</Column1></Row>"), 0},
        {"row with attribute", rowset("<Row n=\"1\"><Column1>x</Column1></Row>"), 0},
        {"text between cells", rowset("<Row>t<Column1>x</Column1></Row>"), 0},
        {"text between rows", rowset("<Row><Column1>x</Column1></Row>t<Row/>"), 0},
        {"other element after rows", rowset("<Row><Column1>x</Column1></Row><Summary>s</Summary>"), 0},
        {"mismatched cell end", rowset("<Row><Column1>x</Column2></Row>"), 0},
        {"mismatched row end", rowset("<Row><Column1>x</Column1></Rows>"), 0},
        {"mismatched root end", "<rowset><Row><Column1>x</Column1></Row></other>", 0},
        {"missing row end", rowset("<Row><Column1>x</Column1>"), -1},
        {"missing cell end", rowset("<Row><Column1>x</Row>"), -1},
        {"missing root end", "<rowset>" + std::string(kSchema) + "<Row><Column1>x</Column1></Row>", -1},
        {"second top element", rowset("<Row/>") + "<rowset><Row><Column1>y</Column1></Row></rowset>", 0},
        {"comment after root", rowset("<Row/>") + "<!-- end -->", 0},
        {"text after root", rowset("<Row/>") + "trailing", -1},
        {"NUL in cell", rowset("<Row><Column1>a") + std::string(1, '\0') + "b</Column1></Row></rowset>", -1},
        {"NUL after root", rowset("<Row/>") + std::string(1, '\0') + "junk", 0},
        {"tag with NUL", rowset("<Row><Col") + std::string(1, '\0') + "umn1>x</Column1></Row>", -1},
        {"non-UTF-8 bytes", rowset("<Row><Column1>\xff\xfe \xc3\x28 \xe2\x82 \xf0\x9f\x98\x80</Column1></Row>"), 0},
        {"overlong UTF-8", rowset("<Row><Column1>\xc0\xaf\xe0\x80\xaf</Column1></Row>"), 0},
        {"huge cell", rowset("<Row><Column1>" + bigCell + "</Column1></Row>"), 0},
        {"many entities", rowset("<Row><Column1>" + manyEntities + "</Column1></Row>"), 0},
        {"cell names",
         rowset("<Row><Col>a</Col><Column9>b</Column9><Column-1>c</Column-1><Column+2>d</Column+2>"
                "<Column00000000000000000000001>e</Column00000000000000000000001></Row>"),
         0},
        {"cell name with '<'", rowset("<Row><Column1<x>a</Column1<x></Row>"), 0},
        {"KSID cell with content", rowset("<Row><Column0>a<![CDATA[b]]>&amp;</Column0><Column1>x</Column1></Row>"), 0},
        {"no schema", "<rowset><Row><Column0>a</Column0></Row></rowset>", 0},
        {"other root name", "<result>" + std::string(kSchema) + "<Row><Column1>x</Column1></Row></result>", 0},
        {"HTML page", "<html><body><Row><Column1>x</Column1></Row></body></html>", -1},
        {"quote in an attribute name", "<rowset a\"=\"1\"><Row><Column1>x</Column1></Row></rowset>", 0},
        {"schema attribute with '>'", "<rowset><xsd:schema a=\"<Row>\"/><Row><Column1>x</Column1></Row></rowset>", 0},
        {"empty root", "<rowset/>", 0},
        {"empty text", "", 2},
        {"not XML", "Row Column1", -1},
    };
    Connected c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Reading r = expectSameReading(*c.client, k.text);
        EXPECT_EQ(k.code, r.code);
        // The synchronous reading fails where the page does.
        EXPECT_EQ(k.code != -1, r.syncRead);
        if (k.code != 0) {
            EXPECT_EQ("col held t-9 k0 o-1 n1 s-9\nrow [held row]\n", r.paged);
        }
    }
    // What the refusal says: the row of the page, the cell and what is wrong.
    Family f(1);
    {
        Page refused;
        EXPECT_EQ(-1, codeOf(parseRowsetSchema(*c.client, refused.q,
                                               rowset("<Row/><Row><Column2>a</Column2><Column2>b</Column2></Row>"))));
        EXPECT_NE(std::wstring::npos, refused.error.message.find(L"row 2 of the page, column Column2 (\"T\".\"A\"): "
                                                                 L"the row has two cells for the column"))
            << wideToUtf8Lenient(refused.error.message);
    }
    // Cells no text can carry are kept as they came, byte for byte (the
    // driver refuses them when they are read), among rows read as usual:
    // a NUL and a surrogate by reference, raw bytes that are no UTF-8.
    {
        Page kept;
        kept.rs.columns().clear();
        kept.rs.rows().clear();
        ASSERT_EQ(
            0, codeOf(parseRowsetSchema(*c.client, kept.q,
                                        rowset("<Row><Column2>one</Column2></Row><Row><Column2>a&#0;b</Column2></Row>"
                                               "<Row><Column2>c&#xD800;d</Column2></Row>"
                                               "<Row><Column2>e\xff\xc3\x28"
                                               "f</Column2></Row>"
                                               "<Row><Column2>four</Column2></Row>"))));
        ASSERT_EQ(5u, kept.rs.rows().size());
        EXPECT_EQ("one", kept.rs.rows().cell(0, 3));
        EXPECT_EQ(std::string("a\0b", 3), kept.rs.rows().cell(1, 3));
        EXPECT_EQ("c\xed\xa0\x80"
                  "d",
                  kept.rs.rows().cell(2, 3));
        EXPECT_EQ("e\xff\xc3\x28"
                  "f",
                  kept.rs.rows().cell(3, 3));
        EXPECT_EQ("four", kept.rs.rows().cell(4, 3));
        // The wide view of a row never makes a value up: a cell that is no
        // UTF-8 text (a surrogate, bad bytes) is reported by row and column;
        // the others read as they are (a NUL is a character).
        EXPECT_EQ(L"one", kept.rs.rows()[0][3]);
        EXPECT_EQ(std::wstring(L"a\0b", 3), kept.rs.rows()[1][3]);
        for (const size_t row : {size_t{2}, size_t{3}}) {
            try {
                (void)kept.rs.rows()[row][3];
                ADD_FAILURE() << "row " << row << " handed out a wide value";
            } catch (const BadCellText& bad) {
                EXPECT_EQ(row, bad.row);
                EXPECT_EQ(3u, bad.column);
                EXPECT_NE(std::string(bad.what()).find("row " + std::to_string(row + 1) + ", column 4"),
                          std::string::npos)
                    << bad.what();
            }
            EXPECT_FALSE(kept.rs.rows()[row] == ResultRow(kept.rs.rows()[0])) << row;
        }
        EXPECT_THROW((void)ResultRow(kept.rs.rows()[3]), BadCellText);
        EXPECT_EQ(L"four", kept.rs.rows()[4][3]);
    }
    // What the cells hold, for a few of them.
    Page page;
    page.rs.columns().clear();
    page.rs.rows().clear();
    ASSERT_EQ(0, codeOf(parseRowsetSchema(*c.client, page.q,
                                          rowset("<Row><Column1>&#x1F600;\xff</Column1><Column2> a<![CDATA[&lt;]]>"
                                                 "</Column2></Row>"))));
    ASSERT_EQ(1u, page.rs.rows().size());
    EXPECT_EQ("\xF0\x9F\x98\x80\xff", page.rs.rows().cell(0, 2));
    EXPECT_THROW((void)page.rs.rows()[0][2], BadCellText);
    EXPECT_EQ(L" a&lt;", page.rs.rows()[0][3]);
}

// A value of white space only is that value, by the rows reader and by the
// parser alike; a cell with nothing in it (or none at all) stays empty.
TEST(RowsetReader, BlankValuesAreValues)
{
    struct Case {
        const char* what;
        std::string row;  // the Row element
        std::string cell; // what column "T"."A" holds
    } const cases[] = {
        {"one blank", "<Row><Column1> </Column1></Row>", " "},
        {"tab and line end", "<Row><Column1>\t\n</Column1></Row>", "\t\n"},
        {"text in blanks", "<Row><Column1>\ttab\n</Column1></Row>", "\ttab\n"},
        {"blanks in the start and end tags", "<Row><Column1  >  </Column1\n></Row>", "  "},
        {"blanks around CDATA", "<Row><Column1> <![CDATA[x]]> </Column1></Row>", "x"},
        {"empty CDATA and blanks", "<Row><Column1><![CDATA[]]> </Column1></Row>", ""},
        {"empty", "<Row><Column1></Column1></Row>", ""},
        {"self-closed, blanks after", "<Row><Column1/>  <Column2>d</Column2>  </Row>", ""},
        {"self-closed with a blank, blanks after", "<Row><Column1 />  </Row>", ""},
        {"missing", "<Row><Column2>2024-01-02</Column2></Row>", ""},
        {"after a comment in the row", "<Row><!-- c --><Column1>   </Column1></Row>", "   "},
    };
    Connected c;
    Family f(1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string text = rowset(k.row);
        expectSameReading(*c.client, text);
        for (bool byParser : {false, true}) {
            Page page;
            page.rs.columns().clear();
            page.rs.rows().clear();
            ASSERT_EQ(0, codeOf(byParser ? parseRowsetSchemaByParser(*c.client, page.q, text)
                                         : parseRowsetSchema(*c.client, page.q, text)));
            ASSERT_EQ(1u, page.rs.rows().size());
            EXPECT_EQ(k.cell, wideToUtf8Lenient(page.rs.rows()[0][2])) << byParser;
            ResultSet sync;
            QueryOptions options;
            ASSERT_TRUE(
                (byParser ? parseRowsetSyncByParser(text, sync, options) : parseRowsetSync(text, sync, options)).ok());
            ASSERT_EQ(1u, sync.rows().size());
            EXPECT_EQ(k.cell, std::string(sync.rows()[0].cell(2))) << byParser;
        }
    }
}

// A page cut short anywhere (the answer's end lost on the way) is never read
// as rows, nor as a page without rows yet: it fails, as the parser fails it,
// and what the result held stays. Only the empty text is no rows yet.
TEST(RowsetReader, APageCutAnywhereFailsAndAddsNothing)
{
    const std::string text = rowset("<Row><Column0>1</Column0><Column1>a &amp; <![CDATA[b]]></Column1>"
                                    "<Column2>2024-01-02</Column2></Row>\n<Row><Column1>&#233;</Column1></Row>\n"
                                    "<Row/>\n");
    const size_t complete = text.find("</rowset>") + 9;
    Connected c;
    Family f(1);
    for (size_t cut = 0; cut < text.size(); ++cut) {
        const std::string part = text.substr(0, cut);
        Page page;
        const int code = codeOf(parseRowsetSchema(*c.client, page.q, part));
        if (cut < complete) {
            ASSERT_EQ(cut == 0 ? 2 : -1, code) << cut;
            ASSERT_EQ("col held t-9 k0 o-1 n1 s-9\nrow [held row]\n", describe(page.rs)) << cut;
        } else {
            ASSERT_EQ(0, code) << cut;
            ASSERT_EQ(4u, page.rs.rows().size()) << cut;
        }
        Page byParser;
        ASSERT_EQ(code, codeOf(parseRowsetSchemaByParser(*c.client, byParser.q, part))) << cut;
        ASSERT_EQ(describe(byParser.rs), describe(page.rs)) << cut;
    }
}

// The reader takes the usual shape itself and leaves other shapes to the
// parser; where the rows start is found only through plain markup.
TEST(RowsetReader, RowsStartIsFoundOnlyThroughPlainMarkup)
{
    struct Case {
        std::string text;
        bool found;
        const char* root; // the Row found is the last one of the text
    } const cases[] = {
        {"<rowset><Row/></rowset>", true, "rowset"},
        {"<?xml version=\"1.0\"?>\n<rs a='x>y'><s><Row/></s><Row>", true, "rs"},
        {"<rowset><!-- c --><Row/></rowset>", false, ""},
        {"<rowset><?pi?><Row/></rowset>", false, ""},
        {"<rowset/><Row/>", false, ""},
        {"<rowset></rowset><Row/>", false, ""},
        {"<rowset><Rows/></rowset>", false, ""},
        {"<rowset a\"=\"x\"><Row/></rowset>", false, ""},
        {"<rowset", false, ""},
        {"<?pi ?? ?><r x=\"a>b\" y='/'><s a=\"1\"/><t></t><Row>", true, "r"},
        {"<?>?><rowset><Row>", true, "rowset"},
        {"<rowset>< Row>", false, ""},
        {"<rowset></t></rowset><Row>", false, ""},
    };
    for (const Case& k : cases) {
        RowsetStart start;
        EXPECT_EQ(k.found, findRowsetStart(k.text, start)) << k.text;
        if (k.found) {
            EXPECT_EQ(k.text.rfind("<Row"), start.rowsBegin) << k.text;
            EXPECT_EQ(k.root, start.rootName) << k.text;
        }
        // The same answer when the text grows a piece at a time and each
        // look goes on where the last stopped: not yet, then the answer.
        for (size_t piece : {1u, 2u, 3u, 7u}) {
            RowsetStartSearch search;
            RowsetStart grown;
            RowsetStartSearch::Found found = RowsetStartSearch::Found::notYet;
            for (size_t have = 0; found == RowsetStartSearch::Found::notYet && have < k.text.size();) {
                have = std::min(k.text.size(), have + piece);
                found = search.look(std::string_view(k.text).substr(0, have), grown);
            }
            EXPECT_EQ(k.found, found == RowsetStartSearch::Found::yes) << k.text << " piece " << piece;
            if (k.found) {
                EXPECT_EQ(start.rowsBegin, grown.rowsBegin) << k.text << " piece " << piece;
                EXPECT_EQ(start.rootName, grown.rootName) << k.text << " piece " << piece;
            }
        }
    }
}

// The usual shape is the reader's own (no second reading by the parser);
// what it does not read it says so at the place it meets it.
TEST(RowsetReader, ReadsTheUsualShapeAndStopsAtAnyOther)
{
    struct Case {
        std::string rows;
        size_t rowsRead;
        RowsetRowReader::Step last;
    } const cases[] = {
        {"<Row><Column1>a &amp; b</Column1></Row>\n<Row/>\n<Row><Column1><![CDATA[x]]></Column1></Row>", 3,
         RowsetRowReader::Step::end},
        {"<Row><Column1>a</Column1></Row><!-- c -->", 1, RowsetRowReader::Step::otherShape},
        {"<Row><Column1 a=\"1\">a</Column1></Row>", 0, RowsetRowReader::Step::otherShape},
        {"<Row><Column1>a</Column2></Row>", 0, RowsetRowReader::Step::otherShape},
        {"<Row><Column1>a<b/></Column1></Row>", 0, RowsetRowReader::Step::otherShape},
    };
    for (const Case& k : cases) {
        const std::string text = rowset(k.rows);
        RowsetStart start;
        ASSERT_TRUE(findRowsetStart(text, start)) << k.rows;
        std::vector<ColumnInfo> columns(4);
        RowsetRowReader reader(columns, 1, false, start.rootName);
        ResultRows rows;
        uint64_t number = 1;
        size_t at = start.rowsBegin;
        RowsetRowReader::Step step;
        while ((step = reader.next(text, at, number, rows)) == RowsetRowReader::Step::row) {
        }
        EXPECT_EQ(k.last, step) << k.rows;
        EXPECT_EQ(k.rowsRead, rows.size()) << k.rows;
        // A text cut inside a Row asks for more.
        if (k.last == RowsetRowReader::Step::end) {
            const std::string cut = text.substr(0, text.find("a &amp;"));
            at = start.rowsBegin;
            EXPECT_EQ(RowsetRowReader::Step::needMore, reader.next(cut, at, number, rows));
        }
    }
}
