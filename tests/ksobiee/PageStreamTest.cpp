// Pages read while their answer arrives: the same rows as the reading of the
// whole answer, whatever pieces the body comes in, and a page that breaks off
// ends in an error after exactly the rows before the fault.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <gtest/gtest.h>

using namespace kstest;

namespace
{

struct Family {
    explicit Family(int family) { getAppConstants().setClient(0, family); }
    ~Family() { getAppConstants().setClient(0, 0); }
};

using Rows = std::vector<std::vector<std::string>>;

Rows rowsOf(const ResultRows& rows)
{
    Rows out;
    for (size_t i = 0; i < rows.size(); ++i) {
        out.emplace_back();
        for (size_t c = 0; c < rows.cellCount(i); ++c)
            out.back().emplace_back(rows.cell(i, c));
    }
    return out;
}

// What a statement sees of one page: the execute's result, then the rows as
// they are pulled, and how the page ended.
struct PageRead {
    int rc = 0;
    bool streamed = false;
    size_t columns = 0;
    Rows rows;
    PageFeed::Pull last = PageFeed::Pull::end;
    ErrorInfo error;
    std::wstring queryId;
    bool done = false;
};

// The answers are read as they arrive unless the trace dumps them whole.
struct NoHttpDump {
    NoHttpDump() : flags(mainTraceLog ? mainTraceLog->flags() : 0)
    {
        if (mainTraceLog)
            mainTraceLog->setFlags(flags & ~uint64_t(TL_HTTP));
    }
    ~NoHttpDump()
    {
        if (mainTraceLog)
            mainTraceLog->setFlags(flags);
    }
    uint64_t flags;
};

PageRead readPage(const std::shared_ptr<MiniServer>& server, size_t limit = SIZE_MAX)
{
    NoHttpDump noDump;
    auto client = makeClient(server);
    ErrorInfo logon;
    EXPECT_EQ(0, client->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", logon).code());
    std::wstring sql = L"SELECT \"T\".\"C0\" FROM \"SA\"";
    QueryOptions options;
    ResultSet rs;
    QueryRequest q;
    PageRead read;
    q.sqlText = &sql;
    q.kind = 1;
    q.options = &options;
    q.rowsPerFetch = 100000;
    q.resultSet = &rs;
    q.error = &read.error;
    read.rc = client->executeSqlQueryPaged(q);
    read.columns = rs.columns().size();
    read.streamed = q.pendingPage != nullptr;
    if (q.pendingPage) {
        for (int guard = 0; guard < 1000000; ++guard) {
            const size_t before = rs.rows().size();
            read.last = q.pendingPage->pull(rs.rows(), limit, read.error);
            if (read.last != PageFeed::Pull::rows)
                break;
            EXPECT_GT(rs.rows().size(), before) << "a pull that says rows added none";
        }
        read.queryId = q.pendingPage->queryId();
        read.done = q.pendingPage->done();
    } else {
        read.queryId = q.queryId;
        read.done = q.done;
    }
    read.rows = rowsOf(rs.rows());
    return read;
}

std::string resultEnvelope(const std::string& rowsetContent, const std::string& queryId, bool finished)
{
    return soapAnswer("<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:rowset>" + rowsetContent +
                      "</sawsoap:rowset><sawsoap:queryID>" + queryId + "</sawsoap:queryID><sawsoap:finished>" +
                      (finished ? "true" : "false") + "</sawsoap:finished></sawsoap:return>" +
                      "</sawsoap:executeSQLQueryResult>");
}

// A rowset of n rows whose cells hold entities, CDATA and characters
// written as references, with `between` put before row `at`.
std::string trickyRowset(int n, const std::string& between = std::string(), int at = -1)
{
    std::string out = rowsetText(3, 0, 0, true);
    out.erase(out.size() - std::string("</rowset>").size());
    for (int r = 0; r < n; ++r) {
        if (r == at)
            out += between;
        out += "<Row><Column0>" + std::to_string(r) + "</Column0><Column1>a&amp;b &lt;" + std::to_string(r) +
               "&gt; &#233;&#x1F600;</Column1><Column2><![CDATA[x<y]]>" + (r % 3 ? "z" : "") + "</Column2></Row>\n";
    }
    return out + "</rowset>";
}

struct Shape {
    const char* name;
    std::string body;
};

std::vector<Shape> shapes()
{
    return {
        {"escaped", resultEnvelope(xmlEscape(rowsetText(3, 0, 300, true)), "q-7", false)},
        {"cdata", resultEnvelope("<![CDATA[" + rowsetText(3, 0, 200, true) + "]]>", "q-8", false)},
        {"tricky cells", resultEnvelope(xmlEscape(trickyRowset(200)), "", true)},
        {"comment between rows", resultEnvelope(xmlEscape(trickyRowset(200, "<!-- more -->", 120)), "q-9", false)},
        {"row with an attribute",
         resultEnvelope(xmlEscape(trickyRowset(200, "<Row kind=\"x\"><Column0>-1</Column0></Row>", 150)), "q-10",
                        false)},
        {"envelope content in parts",
         resultEnvelope("\n  " + xmlEscape(rowsetText(3, 0, 40, true).substr(0, 900)) + "<!-- c --><?pi x?>" +
                            "<![CDATA[" + rowsetText(3, 0, 40, true).substr(900) + "]]>\n",
                        "q-11", false)},
        // What is kept back until what follows it is known, long enough to
        // come in many pieces, with near-ends of itself inside.
        {"long white space, comment and instruction",
         resultEnvelope(std::string(3000, ' ') + "\n\t" + std::string(2000, ' ') + "<!--" + std::string(1500, '-') +
                            " -- - ->" + std::string(1500, '-') + "--><?pi ?" + std::string(1500, '?') + " ? >?>" +
                            std::string(2500, '\n') + xmlEscape(trickyRowset(40)) + "<!-- after -->" +
                            std::string(4000, ' '),
                        "q-12", false)},
        // An "&" that starts no reference is read as it stands, however far
        // its text runs before a ";".
        {"ampersands that start no reference",
         [] {
             std::string content = xmlEscape(trickyRowset(60));
             content.insert(content.find("&lt;Row&gt;&lt;Column0&gt;30&lt;"), "&" + std::string(5000, 'a') + ";&b");
             return resultEnvelope(content, "q-13", false);
         }()},
    };
}

} // namespace

TEST(PageStream, RowsAreThoseOfTheWholeAnswerWhateverPiecesTheBodyComesIn)
{
    Family f(2); // KSID cells carry the row number
    for (const Shape& shape : shapes()) {
        auto server = std::make_shared<MiniServer>();
        server->canned["#executeSQLQuery"] = shape.body;
        const PageRead whole = readPage(server);
        ASSERT_EQ(0, whole.rc) << shape.name;
        ASSERT_FALSE(whole.streamed) << shape.name;
        ASSERT_FALSE(whole.rows.empty()) << shape.name;
        for (size_t piece : {1u, 2u, 5u, 64u, 1000u}) {
            server->pieceSize = piece;
            const PageRead read = readPage(server);
            ASSERT_EQ(0, read.rc) << shape.name << " piece " << piece;
            EXPECT_TRUE(read.streamed) << shape.name << " piece " << piece;
            EXPECT_EQ(PageFeed::Pull::end, read.last) << shape.name << " piece " << piece;
            EXPECT_EQ(whole.columns, read.columns) << shape.name << " piece " << piece;
            EXPECT_EQ(whole.rows, read.rows) << shape.name << " piece " << piece;
            EXPECT_EQ(whole.queryId, read.queryId) << shape.name << " piece " << piece;
            EXPECT_EQ(whole.done, read.done) << shape.name << " piece " << piece;
        }
    }
}

TEST(PageStream, ABodyThatBreaksOffGivesTheRowsBeforeItAndThenAnError)
{
    const std::string body = resultEnvelope(xmlEscape(rowsetText(3, 0, 60, true)), "q-7", false);
    auto reference = std::make_shared<MiniServer>();
    reference->canned["#executeSQLQuery"] = body;
    const Rows all = readPage(reference).rows;
    ASSERT_EQ(60u, all.size());
    for (const int failure : {0, 12152}) {
        for (size_t cut = 0; cut < body.size(); cut += 53) {
            auto server = std::make_shared<MiniServer>();
            server->canned["#executeSQLQuery"] = body; // the resend after a lost answer gets it whole
            server->pieceSize = 40;
            Reply broken = Reply::ok(body);
            broken.cutAfter = static_cast<long>(cut);
            broken.cutFailure = failure;
            server->inject["#executeSQLQuery"].push_back(broken);
            const PageRead read = readPage(server);
            const std::string where = "cut " + std::to_string(cut) + " failure " + std::to_string(failure);
            // Never a row that is not one of the page's, in its place.
            ASSERT_LE(read.rows.size(), all.size()) << where;
            EXPECT_TRUE(std::equal(read.rows.begin(), read.rows.end(), all.begin())) << where;
            if (read.rc < 0) {
                // Broke off before any row: the execute fails.
                EXPECT_TRUE(read.rows.empty()) << where;
                continue;
            }
            if (!read.streamed || read.last == PageFeed::Pull::end) {
                // Read whole, or resent after the answer was lost before
                // any row was handed out: the page is complete.
                EXPECT_EQ(all, read.rows) << where;
                continue;
            }
            ASSERT_EQ(PageFeed::Pull::failed, read.last) << where;
            if (failure) {
                EXPECT_NE(std::wstring::npos, read.error.message.find(L"was lost on the way")) << where;
                EXPECT_NE(std::wstring::npos, read.error.message.find(L"srv1:9502")) << where;
                EXPECT_EQ(L"12152", read.error.codeText) << where;
            } else {
                EXPECT_NE(std::wstring::npos, read.error.message.find(L"is not complete")) << where;
            }
        }
    }
}

TEST(PageStream, AMalformedPageFailsAfterExactlyTheRowsBeforeTheFault)
{
    const std::string rowset = rowsetText(3, 0, 50, true);
    const size_t row20 = rowset.find("<Row><Column0>20<");
    ASSERT_NE(std::string::npos, row20);
    const std::string before = rowset.substr(0, row20);
    const std::string after = rowset.substr(row20);
    struct Case {
        const char* name;
        std::string body;
        size_t rows;
        const wchar_t* says;
    };
    const Case cases[] = {
        {"a character reference that is not one",
         resultEnvelope(xmlEscape(before) + "&#xZZ;" + xmlEscape(after), "", true), 20, L"character reference"},
        {"markup inside the rowset text", resultEnvelope(xmlEscape(before) + "<b/>" + xmlEscape(after), "", true), 20,
         L"markup inside the rowset text"},
        {"a row that is not XML", resultEnvelope(xmlEscape(before + "<Row><Column0 x=></Row>" + after), "", true), 20,
         L"not well-formed"},
        {"text after the rowset", resultEnvelope(xmlEscape(rowset + " trailing"), "", true), 50, L"is not complete"},
        {"an envelope that does not close",
         soapAnswer("<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:rowset>" + xmlEscape(rowset) +
                    "</sawsoap:rowset><sawsoap:queryID>"),
         50, L"not well-formed"},
        // Found by fuzzing: end tags of the rowset element that the XML
        // parser rejects, which the page's reading once took as its end.
        {"a NUL inside the rowset's end tag",
         soapAnswer("<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:rowset>" + xmlEscape(rowset) +
                    std::string("</sawsoap:ro\0\0wset><sawsoap:queryID/></sawsoap:return>", 54) +
                    "</sawsoap:executeSQLQueryResult>"),
         50, L"NUL"},
        {"a '?' inside the rowset's end tag",
         soapAnswer("<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:rowset>" + xmlEscape(rowset) +
                    "</s?awsoap:rowset><sawsoap:queryID/></sawsoap:return></sawsoap:executeSQLQueryResult>"),
         50, L"end tag"},
        {"a rowset that ends inside a row", resultEnvelope(xmlEscape(before + "<Row><Column0>20</Column0>"), "", true),
         20, L"ends inside a row"},
        // Rows the columns cannot carry: where, and what is wrong. (A cell
        // no text can carry, a NUL or a surrogate, is refused when it is
        // read, not with its page.)
        {"two cells for one column",
         resultEnvelope(xmlEscape(before + "<Row><Column0>20</Column0><Column0>21</Column0></Row>" + after), "", true),
         20, L"row 21 of the page, column Column0"},
    };
    for (const Case& c : cases) {
        auto server = std::make_shared<MiniServer>();
        server->canned["#executeSQLQuery"] = c.body;
        server->pieceSize = 100;
        const PageRead read = readPage(server);
        ASSERT_EQ(0, read.rc) << c.name;
        ASSERT_TRUE(read.streamed) << c.name;
        EXPECT_EQ(PageFeed::Pull::failed, read.last) << c.name;
        EXPECT_EQ(c.rows, read.rows.size()) << c.name;
        EXPECT_NE(std::wstring::npos, read.error.message.find(c.says))
            << c.name << ": " << wideToUtf8Lenient(read.error.message);
        EXPECT_NE(std::wstring::npos, read.error.message.find(L"srv1:9502")) << c.name;
        EXPECT_NE(std::wstring::npos, read.error.message.find(L"run the query again")) << c.name;
    }
}

TEST(PageStream, TheRowLimitEndsThePageWithoutWaitingForTheRest)
{
    auto server = std::make_shared<MiniServer>();
    server->totalRows = 500;
    server->pieceSize = 256;
    Reply endless = Reply::ok(resultEnvelope(xmlEscape(rowsetText(3, 0, 500, true)), "q-1", false));
    endless.cutAfter = 20000; // the rest never comes: only the limit ends the page
    endless.cutFailure = 12152;
    server->inject["#executeSQLQuery"].push_back(endless);
    const PageRead read = readPage(server, 25);
    ASSERT_TRUE(read.streamed);
    EXPECT_EQ(PageFeed::Pull::end, read.last);
    EXPECT_EQ(25u, read.rows.size());
    EXPECT_TRUE(read.done);
}
