// Pages read while their answer arrives: the same rows as the reading of the
// whole answer, whatever pieces the body comes in, and a page that breaks off
// ends in an error after exactly the rows before the fault.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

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

// A page made up at random: a schema of up to 60 columns; rows whose cells
// hold entities, characters of one to four bytes, CDATA sections, blanks,
// empty and missing cells, some cells long; the rowset text escaped in the
// envelope with named and numeric references (some padded past 256
// characters), with parts of it in CDATA sections and comments and
// instructions between. For each row, the length of the body's beginning
// that holds it whole (through the last byte of its end tag's '>'); and the
// places between two written characters, outside CDATA sections and
// comments, where the page can be broken by a fault.
struct MadePage {
    std::string body;
    std::vector<size_t> rowWhole;
    std::vector<size_t> between;
    size_t contentBegin = 0; // the rowset element's content
    size_t contentEnd = 0;
};

MadePage makePage(std::mt19937& rng)
{
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const int columns = 2 + static_cast<int>(pick(59));
    std::string rowset = rowsetText(columns, 0, 0, true);
    rowset.erase(rowset.size() - std::string("</rowset>").size());
    std::vector<size_t> rowEndChar; // the '>' of each row's end tag
    static const char* const kBits[] = {
        "plain",  " ",         "a &amp; b",          "&lt;x&gt;",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
        "&#233;", "&#x1D11E;", "<![CDATA[<b>&c]]]>", "&quot;&apos;", "]]",       "x>y"};
    const int rows = 15 + static_cast<int>(pick(25));
    for (int r = 0; r < rows; ++r) {
        rowset += "<Row>";
        for (int c = 0; c < columns; ++c) {
            const std::string name = "Column" + std::to_string(c);
            if (c > 0 && pick(8) == 0)
                continue; // a missing cell
            if (c > 0 && pick(10) == 0) {
                rowset += "<" + name + "/>";
                continue;
            }
            std::string cell;
            if (c == 0) {
                cell = std::to_string(r);
            } else {
                const size_t bits = pick(30) == 0 ? 400 : 1 + pick(4);
                for (size_t b = 0; b < bits; ++b)
                    cell += kBits[pick(sizeof(kBits) / sizeof(kBits[0]))];
            }
            rowset += "<" + name + ">" + cell + "</" + name + ">";
        }
        rowset += "</Row>";
        rowEndChar.push_back(rowset.size() - 1);
        if (pick(2))
            rowset += "\n";
    }
    rowset += "</rowset>";

    MadePage page;
    const std::string head = "<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:rowset>";
    std::string envelope = soapAnswer(head + "@@@</sawsoap:rowset><sawsoap:queryID>q-p</sawsoap:queryID>"
                                             "<sawsoap:finished>false</sawsoap:finished></sawsoap:return>"
                                             "</sawsoap:executeSQLQueryResult>");
    const size_t hole = envelope.find("@@@");
    std::string content;
    std::vector<size_t> charEnd(rowset.size()); // in content
    for (size_t i = 0; i < rowset.size();) {
        page.between.push_back(content.size());
        const size_t choice = pick(40);
        if (choice == 0) {
            content += pick(2) ? "<!-- a comment -- -->" : "<?pi x?>";
            continue;
        }
        if (choice == 1) {
            // A CDATA section of what comes, when it holds no "]]>".
            const std::string chunk = rowset.substr(i, 1 + pick(300));
            if (chunk.find("]]>") == std::string::npos && chunk.back() != ']') {
                content += "<![CDATA[";
                for (size_t k = 0; k < chunk.size(); ++k) {
                    content += chunk[k];
                    charEnd[i + k] = content.size();
                }
                content += "]]>";
                i += chunk.size();
                continue;
            }
        }
        const char c = rowset[i];
        if (c == '<')
            content += "&lt;";
        else if (c == '>')
            content += pick(6) ? "&gt;" : pick(2) ? "&#62;" : "&#" + std::string(300, '0') + "62;";
        else if (c == '&')
            content += pick(6) ? "&amp;" : "&#x" + std::string(pick(2) ? 2 : 280, '0') + "26;";
        else if (std::isalpha(static_cast<unsigned char>(c)) && pick(10) == 0)
            content += "&#" + std::string(pick(3) ? 0 : 270, '0') + std::to_string(static_cast<int>(c)) + ";";
        else
            content += c;
        charEnd[i] = content.size();
        ++i;
    }
    page.between.push_back(content.size());
    page.contentBegin = hole;
    page.contentEnd = hole + content.size();
    page.body = envelope.substr(0, hole) + content + envelope.substr(hole + 3);
    for (size_t end : rowEndChar)
        page.rowWhole.push_back(hole + charEnd[end]);
    for (size_t& b : page.between)
        b += hole;
    return page;
}

// How one broken reading compares with the reading of the whole page: the
// rows that came whole before the break, in order, then the error; or,
// broken before any row was handed out, a failed execute or the whole page
// (asked for again).
void expectRowsBeforeTheBreak(const PageRead& read, const Rows& all, size_t wholeRows, const std::string& where)
{
    if (!read.streamed || read.rc != 0 || read.last == PageFeed::Pull::end) {
        if (read.rc != 0)
            EXPECT_TRUE(read.rows.empty()) << where;
        else
            EXPECT_EQ(all, read.rows) << where; // asked for again, before any row was handed out
        return;
    }
    EXPECT_EQ(PageFeed::Pull::failed, read.last) << where;
    ASSERT_EQ(wholeRows, read.rows.size()) << where;
    EXPECT_TRUE(std::equal(read.rows.begin(), read.rows.end(), all.begin())) << where;
}

} // namespace

// Pages made up at random (fixed seeds), sent in pieces of random sizes and
// broken at every end of a row, the bytes around it and places between:
// the connection lost, the body ended early, or a fault written in (a
// reference that is not one, a reference to NUL, markup, a NUL byte). The
// rows handed out are exactly the rows that came whole before the break,
// then the error. (For a longer run raise kSeeds.)
TEST(PageStream, EveryRowThatCameWholeBeforeABreakIsHandedOutThenTheError)
{
    constexpr unsigned kSeeds = 3;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const MadePage page = makePage(rng);
        auto reference = std::make_shared<MiniServer>();
        reference->canned["#executeSQLQuery"] = page.body;
        const PageRead whole = readPage(reference);
        ASSERT_EQ(0, whole.rc) << "seed " << seed;
        ASSERT_EQ(page.rowWhole.size(), whole.rows.size()) << "seed " << seed;
        std::vector<size_t> sizes;
        for (int k = 0; k < 64; ++k) {
            static const size_t kSizes[] = {1, 1, 2, 3, 7, 16, 61, 200, 1024, 4096};
            sizes.push_back(kSizes[rng() % (sizeof(kSizes) / sizeof(kSizes[0]))]);
        }
        auto rowsBefore = [&page](size_t at) {
            return static_cast<size_t>(std::upper_bound(page.rowWhole.begin(), page.rowWhole.end(), at) -
                                       page.rowWhole.begin());
        };
        // The ends of the rows and the bytes around them, and a sample of
        // the rest.
        std::vector<size_t> cuts;
        for (size_t end : page.rowWhole)
            for (size_t at : {end - 1, end, end + 1})
                cuts.push_back(at);
        for (int k = 0; k < 60; ++k)
            cuts.push_back(page.contentBegin + rng() % (page.body.size() - page.contentBegin));
        for (const int failure : {0, 12152}) {
            for (size_t cut : cuts) {
                auto server = std::make_shared<MiniServer>();
                server->canned["#executeSQLQuery"] = page.body;
                server->pieceSizes = sizes;
                Reply broken = Reply::ok(page.body);
                broken.cutAfter = static_cast<long>(cut);
                broken.cutFailure = failure;
                server->inject["#executeSQLQuery"].push_back(broken);
                const PageRead read = readPage(server);
                expectRowsBeforeTheBreak(read, whole.rows, rowsBefore(cut),
                                         "seed " + std::to_string(seed) + " cut " + std::to_string(cut) + " failure " +
                                             std::to_string(failure));
                if (failure && read.streamed && read.rc == 0 && read.last == PageFeed::Pull::failed) {
                    EXPECT_NE(std::wstring::npos, read.error.message.find(L"was lost on the way"));
                }
            }
        }
        static const std::string kFaults[] = {"&#xZZ;", "&#0;", "<b/>", std::string(1, '\0')};
        for (int k = 0; k < 40; ++k) {
            const size_t at = page.between[rng() % page.between.size()];
            for (const std::string& fault : kFaults) {
                std::string body = page.body;
                body.insert(at, fault);
                auto server = std::make_shared<MiniServer>();
                server->canned["#executeSQLQuery"] = body;
                server->pieceSizes = sizes;
                const PageRead read = readPage(server);
                expectRowsBeforeTheBreak(read, whole.rows, rowsBefore(at),
                                         "seed " + std::to_string(seed) + " fault at " + std::to_string(at));
                if (read.streamed && read.rc == 0) {
                    EXPECT_NE(std::wstring::npos, read.error.message.find(L"is not complete"));
                }
            }
        }
    }
}

// A schema of thousands of columns arriving in small pieces: where the rows
// start is looked for in each piece once (it was looked for over all the
// text so far after every piece: about a minute for this page).
TEST(PageStream, AWideSchemaInSmallPiecesCostsItsLength)
{
    constexpr int kColumns = 6000;
    std::string rowset = rowsetText(kColumns, 0, 2, true);
    auto server = std::make_shared<MiniServer>();
    server->canned["#executeSQLQuery"] = resultEnvelope(xmlEscape(rowset), "q-w", true);
    server->pieceSize = 4;
    const auto started = std::chrono::steady_clock::now();
    const PageRead read = readPage(server);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(0, read.rc);
    EXPECT_TRUE(read.streamed);
    EXPECT_EQ(PageFeed::Pull::end, read.last);
    ASSERT_EQ(2u, read.rows.size());
    EXPECT_EQ("r1c5999", read.rows[1].back());
    EXPECT_LT(seconds, 20.0) << "a piece of the schema is looked at more than once";
}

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
        // Whatever pieces the page comes in: the rows before the fault were
        // whole before it, and are handed out before it is reported.
        for (size_t piece : {1u, 7u, 100u, 1000u}) {
            auto server = std::make_shared<MiniServer>();
            server->canned["#executeSQLQuery"] = c.body;
            server->pieceSize = piece;
            const PageRead read = readPage(server);
            const std::string where = std::string(c.name) + ", piece " + std::to_string(piece);
            ASSERT_EQ(0, read.rc) << where;
            ASSERT_TRUE(read.streamed) << where;
            EXPECT_EQ(PageFeed::Pull::failed, read.last) << where;
            EXPECT_EQ(c.rows, read.rows.size()) << where;
            EXPECT_NE(std::wstring::npos, read.error.message.find(c.says))
                << where << ": " << wideToUtf8Lenient(read.error.message);
            EXPECT_NE(std::wstring::npos, read.error.message.find(L"srv1:9502")) << where;
            EXPECT_NE(std::wstring::npos, read.error.message.find(L"run the query again")) << where;
        }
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
