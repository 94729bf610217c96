// The statement engine against scripted BI answers: block reads and paging,
// bound row arrays, SQLGetData pieces, parameters, the known retries and the
// fetch time-out.
#include "../TestChild.h"
#include "MemoryDsnStore.h"
#include "StubBISession.h"
#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "odbc/CellConversion.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QuorvaneConn.h"
#include "odbc/QuorvaneStmt.h"
#include "odbc/StatementOps.h"
#include "statement/catalog/ParameterColumns.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// One type serves as both the SQL type and the server's type; the other fields keep their
// defaults, so the column names no table.
ColumnInfo column(const wchar_t* name, int16_t type)
{
    ColumnInfo c;
    c.name = name;
    c.sqlType = type;
    c.serverType = type;
    return c;
}

// One request as the fake server got it. The op is "sync", "paged" or "next"; for "next" the sql
// field holds the query id, because that request carries no text, and a "sync" has 0 rows per
// fetch.
struct Call {
    std::string op;
    std::wstring sql;
    int kind = 0;
    uint64_t rowsPerFetch = 0;
};

// A BI server in memory: one result (columns and rows) served whole, or in
// pages of the request's size, with faults chosen per call.
class FakeQueries : public StubQueries
{
  public:
    // The result every query gets unless a test changes it. Each row must have one cell for each
    // of these columns.
    std::vector<ColumnInfo> columns{column(L"Id", SQL_INTEGER), column(L"Name", SQL_WVARCHAR)};
    std::vector<ResultRow> rows;
    std::vector<Call> calls;
    // Answers a call with a failure (rc failCode and the error filled) when it returns true.
    std::function<bool(const Call&, ErrorInfo&)> fault;
    // The return code of a call that the fault function fails; it has no effect while no fault is
    // set.
    int failCode = -1;
    // Only next() counts this down, not the first request. With 1, paged() and the first next()
    // both answer "not ready", and the second next() brings the first page.
    int notReadyPages = 0; // fetchNext answers "no rows yet" this often (-1: always)

    // Cells are texts, as in "7" and "name7". The ids start at 1, so the last id read equals the
    // number of rows read.
    void makeRows(size_t n)
    {
        rows.clear();
        for (size_t i = 1; i <= n; ++i)
            rows.push_back(ResultRow{std::to_wstring(i), L"name" + std::to_wstring(i)});
    }
    size_t count(const std::string& op) const
    {
        size_t n = 0;
        for (const Call& c : calls)
            n += c.op == op;
        return n;
    }

    // Serves a whole result at once. Kind 1 asks for the columns only, which is how an execute
    // learns the result's shape without rows.
    int sync(const std::wstring& query, int kind, ResultSet& rs, ErrorInfo& error, QueryOptions&) override
    {
        // Recorded before the fault is asked, so refused requests count too and the fault function
        // sees the finished record.
        calls.push_back({"sync", query, kind, 0});
        if (fault && fault(calls.back(), error))
            return failCode;
        rs.resetResultRows();
        rs.columns() = columns;
        if (kind != 1)
            rs.rows() = rows;
        return 0;
    }
    // Starts a paged query and serves its first page. The page size given here holds for the pages
    // next() brings; the size in a later request is only recorded.
    int paged(QueryRequest& request) override
    {
        calls.push_back(
            {"paged", request.sqlText ? *request.sqlText : std::wstring(), request.kind, request.rowsPerFetch});
        if (fault && fault(calls.back(), *request.error))
            return failCode;
        ResultSet& rs = *request.resultSet;
        rs.resetResultRows();
        rs.columns() = columns;
        pageSize_ = request.rowsPerFetch;
        position_ = 0;
        // The number of calls so far makes the id, so a query started later gets another one: "Q2"
        // when the start was the second request.
        request.queryId = L"Q" + std::to_wstring(calls.size());
        // Return code 2 with done unset means no rows yet, and the caller is expected to ask again
        // through next().
        if (notReadyPages != 0) {
            request.done = false;
            return 2;
        }
        servePage(request);
        return 0;
    }
    int next(QueryRequest& request) override
    {
        calls.push_back({"next", request.queryId, request.kind, request.rowsPerFetch});
        // Cleared before the fault is asked, so a page that fails leaves none of the previous
        // page's rows behind.
        request.resultSet->rows().clear();
        if (fault && fault(calls.back(), *request.error))
            return failCode;
        if (notReadyPages != 0) {
            // A negative count is left alone, which keeps the query unready for good.
            if (notReadyPages > 0)
                --notReadyPages;
            return 2;
        }
        servePage(request);
        return 0;
    }

  private:
    // Copies the next page and moves the position on. With 250 rows and a size of 100 the pages
    // end at 100, 200 and 250; size 0 gives everything in one page.
    void servePage(QueryRequest& request)
    {
        const size_t end = pageSize_ == 0 ? rows.size() : std::min(rows.size(), position_ + pageSize_);
        for (; position_ < end; ++position_)
            request.resultSet->rows().push_back(rows[position_]);
        // Set together with the last rows, so a result of exactly 200 rows ends with its second
        // page and costs no empty request.
        request.done = position_ >= rows.size();
    }
    size_t pageSize_ = 0;
    size_t position_ = 0;
};

// The statement with a catalog that holds every subject area a query names.
class KnownCatalogStmt : public CKSQuorvaneStmt2
{
  public:
    using CKSQuorvaneStmt2::CKSQuorvaneStmt2;
    // Every subject area counts as loaded, with no tables in it, so no request for metadata gets
    // among the calls the tests count.
    void GetTableMetaData(const std::wstring&, SubjectAreaInfo& record) override { record.tablesLoaded = true; }
    // False says the statement was not answered here, so it goes on its normal way to the server.
    Result<bool> handleSelectStar(const std::wstring&) override { return Result<bool>::success(false); }
};

class StatementTest : public testing::Test
{
  protected:
    MemoryDsnStore store;
    // Members are built in the order of declaration: the connection needs the environment and the
    // store, so both must stand above it.
    std::shared_ptr<CKSQuorvaneEnv> env = makeHandle<CKSQuorvaneEnv>();
    std::shared_ptr<CKSQuorvaneConn> conn = makeHandle<CKSQuorvaneConn>(env, store);
    std::shared_ptr<KnownCatalogStmt> stmt;
    FakeQueries server;
    // A reference into the settings the driver itself reads, so a test changes the driver's
    // behaviour by assigning to it. The copy below is taken from it and therefore has to come
    // after it.
    CBIConfigData& settings = getConnector()->settings().getSettings();
    CBIConfigData savedSettings = settings;

    void SetUp() override
    {
        std::wstring out;
        ASSERT_EQ(conn->connectToDBServer(nullptr, L"SERVER=s;PORT=1;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 4, out), 0);
        stmt = makeHandle<KnownCatalogStmt>(conn);
        stmt->createDescriptors();
        conn->statements().add(stmt);
        // Set after the connect, so from here on the statement's queries reach this test's own
        // server object.
        setStubQueries(&server);
        // The page counts in the tests rest on this block size: 250 rows are three pages.
        settings.MaxRowsFetched = 100;
        // The counter belongs to the process and the large-data retry uses it up, so each test
        // starts with one retry whatever ran before it.
        sendRetryCounter = 1;
    }
    void TearDown() override
    {
        // The stub must let go of the server object, which is a member of the fixture and goes
        // away with it.
        setStubQueries(nullptr);
        settings = savedSettings;
    }
    // Gives a readable word in place of reading past the end, so an expectation on a state can
    // fail without a crash.
    std::wstring state(size_t i = 0) const
    {
        return i < stmt->diagnostics().size() ? stmt->diagnostics()[i].sqlState : std::wstring(L"(none)");
    }
    // Fetches with SQLFetch and SQLGetData(SQL_C_SLONG) of column 1 until the end.
    std::vector<int> fetchIds(SQLRETURN* last = nullptr)
    {
        // Stops at the first return code that is not SQL_SUCCESS, a success with a warning
        // included, and hands that code out through "last". The guard ends a cursor that would not
        // come to an end by itself.
        std::vector<int> ids;
        SQLRETURN rc;
        for (int guard = 0; guard < 100000 && (rc = fetch(*stmt)) == SQL_SUCCESS; ++guard) {
            SQLINTEGER id = 0;
            SQLLEN ind = 0;
            EXPECT_EQ(getData(*stmt, 1, SQL_C_SLONG, &id, 0, &ind), SQL_SUCCESS);
            ids.push_back(id);
        }
        if (last)
            *last = rc;
        return ids;
    }
};

TEST_F(StatementTest, ExecuteAsksTheSchemaAndFetchReadsPagesUntilTheEnd)
{
    server.makeRows(250);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    // The execute alone sends one request of kind 1; no rows are asked for until the first fetch.
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].op, "sync");
    EXPECT_EQ(server.calls[0].kind, 1);
    EXPECT_EQ(resultColumnCount(*stmt), 2);
    // The number of rows is not known before they are read, which ODBC reports as -1.
    EXPECT_EQ(resultRowCount(*stmt), -1);
    SQLRETURN last = SQL_SUCCESS;
    const auto ids = fetchIds(&last);
    EXPECT_EQ(last, SQL_NO_DATA);
    ASSERT_EQ(ids.size(), 250u);
    EXPECT_EQ(ids.back(), 250);
    // 250 rows at 100 a page: the first request brings 100, and two more bring 100 and 50.
    EXPECT_EQ(server.count("paged"), 1u);
    EXPECT_EQ(server.count("next"), 2u);
    EXPECT_EQ(server.calls[1].rowsPerFetch, 100u);
}

TEST_F(StatementTest, TheRowLimitCutsTheServersPages)
{
    server.makeRows(1000);
    // The limit falls in the middle of the third page: 100 and 100 rows are passed on whole, then
    // 50 of the next 100, and no fourth page is asked for.
    settings.TotalRecordsPerReport = 250;
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    const auto ids = fetchIds();
    ASSERT_EQ(ids.size(), 250u);
    EXPECT_EQ(ids.back(), 250);
    EXPECT_EQ(server.count("next"), 2u);
}

TEST_F(StatementTest, EveryExecutionStartsANewPagedQuery)
{
    server.makeRows(30);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
        EXPECT_EQ(fetchIds().size(), 30u) << round;
        // Closing the cursor also drops the id of the paged query. If it were kept, the second
        // round could go on with the old query, which has no rows left.
        ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
        EXPECT_TRUE(stmt->queryId().empty());
    }
    EXPECT_EQ(server.count("paged"), 2u);
}

TEST_F(StatementTest, RowsPerFetchAndRowLimitFromTheSettings)
{
    // The block size is cut to whole hundreds, 199 to 100 and 250 to 200, and 0 becomes 100. Of
    // the two limits the smaller one that is not 0 counts, so 5 and 10 give 5. With UseWSDLv5 the
    // block size is 0 and only the statement's own limit counts, so the same pair gives 10.
    struct Case {
        uint64_t maxRowsFetched;
        int32_t wsdlV5;
        uint64_t totalRecords, queryLimit;
        uint64_t rowsPerFetch, rowLimit;
    } cases[] = {
        {100, 0, 0, 0, 100, 0},       {199, 0, 0, 0, 100, 0},      {250, 0, 0, 0, 200, 0},     {0, 0, 0, 0, 100, 0},
        {50000, 0, 0, 10, 50000, 10}, {50000, 0, 5, 10, 50000, 5}, {50000, 0, 5, 0, 50000, 5}, {50000, 1, 5, 10, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxRowsFetched << "/" << c.wsdlV5 << "/" << c.totalRecords << "/"
                                        << c.queryLimit);
        settings.MaxRowsFetched = c.maxRowsFetched;
        settings.UseWSDLv5 = c.wsdlV5;
        settings.TotalRecordsPerReport = c.totalRecords;
        stmt->setMaxRows(c.queryLimit);
        EXPECT_EQ(stmt->getRowsPerFetch(), c.rowsPerFetch);
        EXPECT_EQ(stmt->getMaxRows(), c.rowLimit);
    }
}

// The block cursor alone, against an owner that records the blocks asked for.
class PagingOwner : public ResultSetOwner
{
  public:
    uint64_t total = 0, perFetch = 100, limit = 0;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    // Must be set before the first read, because the owner puts its rows straight into this result
    // set.
    ResultSet* rs = nullptr;
    uint64_t getRowsPerFetch() override { return perFetch; }
    uint64_t getMaxRows() override { return limit; }
    // Answers a block from a table of "total" numbered rows. A count of 0 means all rows from the
    // offset on, and an offset at the end gives an empty block.
    int ExecuteSqlQuery(int kind, uint64_t offset, uint64_t count) override
    {
        asked.emplace_back(offset, count);
        rs->rows().clear();
        const uint64_t end = count == 0 ? total : std::min(total, offset + count);
        for (uint64_t i = offset; i < end; ++i)
            rs->rows().push_back(ResultRow{std::to_wstring(i)});
        return 0;
    }
};

TEST(ResultSetPaging, BlocksAskedForByRowsLimitAndBlockSize)
{
    using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;
    // A full block does not tell whether more rows follow, so 200 rows cost a third, empty read at
    // 200. With a limit of 250 the last block is asked for with the 50 rows still allowed, and
    // nothing is read after it.
    struct Case {
        const char* name;
        uint64_t total, perFetch, limit;
        size_t rows;
        Blocks blocks;
    } cases[] = {
        {"250 rows in blocks of 100", 250, 100, 0, 250, {{0, 100}, {100, 100}, {200, 100}}},
        {"a full last block costs one empty read", 200, 100, 0, 200, {{0, 100}, {100, 100}, {200, 100}}},
        {"the limit cuts the last block", 1000, 100, 250, 250, {{0, 100}, {100, 100}, {200, 50}}},
        {"block size 0 reads everything at once", 250, 0, 0, 250, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PagingOwner owner;
        ResultSet rs(&owner);
        // The two refer to each other: the result set is made with its owner first, then the owner
        // learns where to put the rows.
        owner.rs = &rs;
        owner.total = c.total;
        owner.perFetch = c.perFetch;
        owner.limit = c.limit;
        rs.blockReading = true;
        size_t n = 0;
        while (n < 100000 && rs.nextRow())
            ++n;
        // Asked once more after the end. The list of blocks is compared after this, so it also
        // shows that the extra call read nothing.
        EXPECT_FALSE(rs.nextRow());
        EXPECT_EQ(n, c.rows);
        EXPECT_EQ(owner.asked, c.blocks);
    }
}

TEST_F(StatementTest, RowArrayOfTenWithSevenLeft)
{
    server.makeRows(17);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    // Column-wise binding: row i of a row set goes to element i of each array, so all three arrays
    // need as many elements as the array size.
    SQLINTEGER ids[10];
    SQLLEN inds[10];
    SQLUSMALLINT status[10];
    SQLULEN fetched = 0;
    stmt->bindColumn(1, SQL_C_SLONG, ids, sizeof(SQLINTEGER), inds);
    stmt->descriptor(DESC_ARD)->setArraySize(10);
    stmt->descriptor(DESC_IRD)->setArrayStatusPtr(status);
    stmt->descriptor(DESC_IRD)->setRowsProcessedPtr(&fetched);

    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    EXPECT_EQ(fetched, 10u);
    EXPECT_EQ(ids[9], 10);
    // A row set that is only partly filled is still a success; SQL_NO_DATA comes only when there
    // is not one row left.
    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    EXPECT_EQ(fetched, 7u);
    // The places without a row must be marked too, or a client would take what the first row set
    // left in elements 7 to 9 for new rows.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(status[i], i < 7 ? SQL_ROW_SUCCESS : SQL_ROW_NOROW) << i;
    EXPECT_EQ(ids[0], 11);
    EXPECT_EQ(ids[6], 17);
    EXPECT_EQ(fetch(*stmt), SQL_NO_DATA);
}

TEST_F(StatementTest, RowWiseBindingWithAnOffsetLandsInsideItsRows)
{
    server.makeRows(3);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    struct Row {
        SQLINTEGER id;
        SQLLEN idInd;
        char name[6];
        SQLLEN nameInd;
    };
    // Only rows 1 to 3 are to be written; rows 0 and 4 are guards on either side.
    Row rows[5];
    // A fixed pattern in every byte, padding included, makes a stray write show up in the guard
    // rows.
    std::memset(rows, 0xAB, sizeof(rows));
    // Bound at row 0; the offset moves every row one row on.
    stmt->bindColumn(1, SQL_C_SLONG, &rows[0].id, 0, &rows[0].idInd);
    stmt->bindColumn(2, SQL_C_CHAR, rows[0].name, sizeof(rows[0].name), &rows[0].nameInd);
    // Row i is written at the bound address plus the offset plus i times the bind type. With one
    // Row as offset and bind type, i = 0 lands in rows[1] and i = 2 in rows[3].
    SQLLEN offset = sizeof(Row);
    stmt->descriptor(DESC_ARD)->setArraySize(3);
    stmt->descriptor(DESC_ARD)->setBindType(sizeof(Row));
    stmt->descriptor(DESC_ARD)->setBindOffsetPtr(&offset);

    EXPECT_EQ(fetch(*stmt), SQL_SUCCESS);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(rows[i].id, i);
        EXPECT_EQ(rows[i].idInd, 4);
        EXPECT_STREQ(rows[i].name, ("name" + std::to_string(i)).c_str());
        // "name1" has 5 characters and with its terminator fills the 6 bytes exactly, so it is not
        // cut and the fetch gives no warning.
        EXPECT_EQ(rows[i].nameInd, 5);
    }
    for (int i : {0, 4}) {
        // Compared byte by byte, so the padding between the fields is checked as well.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&rows[i]);
        for (size_t b = 0; b < sizeof(Row); ++b)
            ASSERT_EQ(bytes[b], 0xAB) << "row " << i << " byte " << b;
    }
}

TEST_F(StatementTest, BoundTextTooLongIsCutWithAWarning)
{
    server.makeRows(1);
    server.rows[0][1] = L"a longer name";
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    char name[6];
    SQLLEN ind = 0;
    stmt->bindColumn(2, SQL_C_CHAR, name, sizeof(name), &ind);
    // The cut is a warning and not an error: the row counts as fetched and the buffer can be used.
    EXPECT_EQ(fetch(*stmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(state(), L"01004");
    // Five characters and the terminator fit into 6 bytes. The indicator still gives the full
    // length of 13, which tells the client how large a buffer it needs.
    EXPECT_STREQ(name, "a lon");
    EXPECT_EQ(ind, 13);
}

TEST_F(StatementTest, GetDataReturnsLongTextInPiecesThenNoData)
{
    server.makeRows(1);
    // A character outside ASCII, so counting bytes and counting characters give different numbers:
    // 3000 characters are 6000 bytes of UTF-16.
    const std::wstring text(3000, L'\u00e9');
    server.rows[0][1] = text;
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    std::u16string got;
    // Room for 1000 characters and the terminator, so 3000 characters arrive in three pieces.
    char16_t buffer[1001];
    SQLLEN ind = 0;
    SQLRETURN rc;
    int calls = 0;
    // The call limit ends the loop should the driver hand out the same piece again and again.
    while ((rc = getData(*stmt, 2, SQL_C_WCHAR, buffer, sizeof(buffer), &ind)) != SQL_NO_DATA && calls < 10) {
        ++calls;
        ASSERT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO);
        // The first piece reports the whole length in bytes and not the size of the piece.
        if (calls == 1) {
            EXPECT_EQ(ind, 6000);
        }
        // Appends up to the terminator, so every piece must be terminated inside the buffer.
        got += buffer;
        if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(state(), L"01004");
        }
    }
    // The third call brings the last 1000 characters with plain SQL_SUCCESS; only the call after
    // it says there is no more data.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(got, std::u16string(3000, u'\u00e9'));
    // A value read whole stays read, whatever C type asks for it again.
    for (const SQLSMALLINT again : {SQL_C_WCHAR, SQL_C_CHAR, SQL_C_BINARY, SQL_C_SLONG, SQL_C_DEFAULT})
        EXPECT_EQ(getData(*stmt, 2, again, buffer, sizeof(buffer), &ind), SQL_NO_DATA) << again;

    // Column numbers outside the result; NULL without an indicator.
    stmt->clearDiagnostics();
    EXPECT_EQ(getData(*stmt, 0, SQL_C_CHAR, buffer, 10, &ind), SQL_ERROR);
    EXPECT_EQ(state(), L"07009");
    stmt->clearDiagnostics();
    // The result has two columns, so 3 is the first number past the end, as 0 is the one before
    // the start.
    EXPECT_EQ(getData(*stmt, 3, SQL_C_CHAR, buffer, 10, &ind), SQL_ERROR);
    EXPECT_EQ(state(), L"07009");
    stmt->clearDiagnostics();
    EXPECT_EQ(describeColumn(*stmt, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(state(), L"07009");

    // An empty cell stands for NULL in this result. The cursor is closed and the statement run
    // again so that the changed row is read.
    server.rows[0][1].clear();
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    stmt->clearDiagnostics();
    // NULL can only be reported through the indicator. The refused call does not use the value up:
    // the next one, with an indicator, still gets it, and only after that is there no data.
    EXPECT_EQ(getData(*stmt, 2, SQL_C_CHAR, buffer, 10, nullptr), SQL_ERROR);
    EXPECT_EQ(state(), L"22002");
    EXPECT_EQ(getData(*stmt, 2, SQL_C_CHAR, buffer, 10, &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, SQL_NULL_DATA);
    EXPECT_EQ(getData(*stmt, 2, SQL_C_CHAR, buffer, 10, &ind), SQL_NO_DATA);
    EXPECT_EQ(getData(*stmt, 2, SQL_C_SLONG, buffer, 10, &ind), SQL_NO_DATA);
}

TEST_F(StatementTest, PrepareBindExecuteSendsOneQueryWithTheValues)
{
    server.makeRows(1);
    // Without the metadata-only condition the text arrives as substituted.
    settings.WhereExclusion = L"b";
    // The question mark inside 'x?' is part of a literal, so the statement has two markers and not
    // three.
    ASSERT_EQ(prepareStatement(*stmt, L"SELECT a FROM b WHERE n = ? AND k = ? AND c = 'x?'"), SQL_SUCCESS);
    EXPECT_TRUE(server.calls.empty());
    EXPECT_EQ(parameterMarkerCount(*stmt), 2);
    char name[] = "it's";
    // SQL_NTS says the value ends at its terminator, so no length has to be given.
    SQLLEN nameInd = SQL_NTS;
    SQLINTEGER key = 42;
    stmt->bindParameter(ParameterBinding{1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, name, 0, &nameInd});
    stmt->bindParameter(ParameterBinding{2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr});
    ASSERT_EQ(executePrepared(*stmt), SQL_SUCCESS);
    ASSERT_EQ(server.calls.size(), 1u);
    // The quote in the value is doubled, so it stays inside its literal, and the number goes in
    // without quotes.
    EXPECT_EQ(server.calls[0].sql, L"SELECT a FROM b WHERE n = 'it''s' AND k = 42 AND c = 'x?'");

    // Executed again with a new value: still the prepared text, new values.
    key = 7;
    // A second execute needs the cursor closed first. The binding holds the address of key, so the
    // new value is picked up without binding again.
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(executePrepared(*stmt), SQL_SUCCESS);
    EXPECT_EQ(server.calls.back().sql, L"SELECT a FROM b WHERE n = 'it''s' AND k = 7 AND c = 'x?'");

    // A marker without a binding is the caller's error, not an empty value.
    ASSERT_EQ(freeStatement(*stmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    // Resetting the parameters leaves the cursor open, and the open cursor is reported before the
    // marker without a binding. The close below brings the second error to light.
    EXPECT_EQ(executePrepared(*stmt), SQL_ERROR);
    EXPECT_EQ(state(), L"24000") << "the cursor of the last execute is open";
    stmt->clearDiagnostics();
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(executePrepared(*stmt), SQL_ERROR);
    EXPECT_EQ(state(), L"07002");
}

TEST_F(StatementTest, ParametersAreReadWhereTheBindOffsetPutsThem)
{
    server.makeRows(1);
    settings.WhereExclusion = L"b";
    struct Row {
        SQLINTEGER key;
        SQLLEN keyInd;
        char name[8];
        SQLLEN nameInd;
    };
    // The names cover both ways to give a length: ended by the terminator in the first two rows,
    // counted as 2 in the third. The quote in "r'1" has to be doubled in the text sent.
    Row rows[3] = {{41, 4, "r0", SQL_NTS}, {52, 4, "r'1", SQL_NTS}, {63, 4, "r2", 2}};
    const struct {
        const char* name;
        bool bareOffsets; // pyodbc's fast_executemany: pointers from 16, the array's address in the offset
        size_t row;
        std::wstring expected;
    } cases[] = {
        {"bare offsets", true, 0, L"SELECT a FROM b WHERE k = 41 AND n = 'r0'"},
        {"real addresses moved to row 1", false, 1, L"SELECT a FROM b WHERE k = 52 AND n = 'r''1'"},
        {"real addresses moved to row 2", false, 2, L"SELECT a FROM b WHERE k = 63 AND n = 'r2'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With base 16 the bound pointers are no addresses by themselves. They become valid only
        // once the offset is added: 16 plus (address of rows[0] minus 16) is rows[0]. Reading one
        // without the offset would crash.
        char* base = c.bareOffsets ? reinterpret_cast<char*>(16) : reinterpret_cast<char*>(&rows[0]);
        SQLULEN offset = c.bareOffsets ? static_cast<SQLULEN>(reinterpret_cast<char*>(&rows[0]) - base)
                                       : static_cast<SQLULEN>(c.row * sizeof(Row));
        // Starting values that are no valid outcome show that the driver wrote both fields.
        SQLULEN processed = 99;
        SQLUSMALLINT status = 99;
        stmt->descriptor(DESC_APD)->setBindType(sizeof(Row));
        stmt->descriptor(DESC_APD)->setBindOffsetPtr(&offset);
        stmt->descriptor(DESC_IPD)->setRowsProcessedPtr(&processed);
        stmt->descriptor(DESC_IPD)->setArrayStatusPtr(&status);
        // The length and indicator pointers move by the same offset as the value pointers, so they
        // are given relative to the same base.
        stmt->bindParameter(ParameterBinding{1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                             base + offsetof(Row, key), 0,
                                             reinterpret_cast<SQLLEN*>(base + offsetof(Row, keyInd))});
        stmt->bindParameter(ParameterBinding{2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0,
                                             base + offsetof(Row, name), sizeof(Row::name),
                                             reinterpret_cast<SQLLEN*>(base + offsetof(Row, nameInd))});
        ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b WHERE k = ? AND n = ?"), SQL_SUCCESS);
        EXPECT_EQ(server.calls.back().sql, c.expected);
        EXPECT_EQ(processed, 1u);
        EXPECT_EQ(status, SQL_PARAM_SUCCESS);
        ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    }

    // An APD that came to an array of sets (SQLCopyDesc) runs none of them.
    SQLULEN processed = 99;
    stmt->descriptor(DESC_IPD)->setRowsProcessedPtr(&processed);
    // More than one set of parameters is refused as a whole. The processed count must then be 0,
    // so that the client does not believe a first set has run.
    stmt->descriptor(DESC_APD)->setArraySize(3);
    const size_t sent = server.calls.size();
    EXPECT_EQ(executeDirect(*stmt, L"SELECT a FROM b WHERE k = ? AND n = ?"), SQL_ERROR);
    EXPECT_EQ(state(), L"HYC00");
    EXPECT_EQ(processed, 0u);
    EXPECT_EQ(server.calls.size(), sent);
}

TEST_F(StatementTest, PreparedStatementDescribedBeforeExecuteIsSentOnce)
{
    // Report tools prepare, ask for the columns, then execute and fetch.
    server.makeRows(3);
    ASSERT_EQ(prepareStatement(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    EXPECT_TRUE(server.calls.empty());
    // The description needs the server, so this is where the request goes out that the prepare did
    // not make.
    ASSERT_EQ(describePrepared(*stmt), SQL_SUCCESS);
    EXPECT_EQ(resultColumnCount(*stmt), 2);
    SQLWCHAR name[16];
    SQLSMALLINT nameLength = 0, type = 0;
    ASSERT_EQ(describeColumn(*stmt, 2, name, 16, &nameLength, &type, nullptr, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_GT(nameLength, 0);
    ASSERT_EQ(executePrepared(*stmt), SQL_SUCCESS);
    EXPECT_EQ(server.count("sync"), 1u) << "the describing run is the execution";
    EXPECT_EQ(fetchIds(), (std::vector<int>{1, 2, 3}));

    // Executed again after its rows were read: sent again, from the start.
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    // The kept description serves one execute only; after its rows were read and the cursor
    // closed, the text has to go out again.
    ASSERT_EQ(executePrepared(*stmt), SQL_SUCCESS);
    EXPECT_EQ(server.count("sync"), 2u);
    EXPECT_EQ(fetchIds().size(), 3u);

    // A text with markers is described with NULL in their place: its columns,
    // no rows; SQLExecute runs it with the values bound then.
    settings.WhereExclusion = L"b";
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(prepareStatement(*stmt, L"SELECT a FROM b WHERE n = ?"), SQL_SUCCESS);
    ASSERT_EQ(describePrepared(*stmt), SQL_SUCCESS);
    EXPECT_EQ(resultColumnCount(*stmt), 2);
    ASSERT_EQ(server.count("sync"), 3u);
    EXPECT_EQ(server.calls.back().sql, L"SELECT a FROM b WHERE n = NULL");
    // The statement is prepared, not executed: there is no cursor to fetch
    // from (the Driver Manager says the same).
    EXPECT_EQ(fetch(*stmt), SQL_ERROR);
    // HY010 is the state for a call out of sequence: the columns are known, but no execute has
    // happened.
    EXPECT_EQ(state(), L"HY010");
    EXPECT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(describePrepared(*stmt), SQL_SUCCESS) << "described again after the close";
    // The close dropped the description, so asking for it again costs a fourth request.
    ASSERT_EQ(server.count("sync"), 4u);
    SQLINTEGER n = 5;
    stmt->bindParameter(ParameterBinding{1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr});
    ASSERT_EQ(executePrepared(*stmt), SQL_SUCCESS);
    // Here the describing run cannot stand in for the execution, because its text had NULL where
    // the value belongs. So the execute sends a fifth request.
    ASSERT_EQ(server.count("sync"), 5u);
    EXPECT_EQ(server.calls.back().sql, L"SELECT a FROM b WHERE n = 5");
    EXPECT_EQ(fetchIds().size(), 3u);
}

TEST_F(StatementTest, GroupByIsDroppedOnceAfterError42020)
{
    server.makeRows(1);
    // Refuses each text with a GROUP BY and lets the others through, so success depends on the
    // clause being dropped.
    server.fault = [](const Call& c, ErrorInfo& e) {
        if (c.sql.find(L"GROUP BY") == std::wstring::npos)
            return false;
        e.codeText = L"OY6IVZ6M";
        e.message = L"Query failed";
        e.detailMessages = L"[nQSError: 42020] Invalid grouping.";
        return true;
    };
    ASSERT_EQ(executeDirect(*stmt, L"SELECT \"T\".\"a\" FROM \"S\".\"T\" GROUP BY \"T\".\"a\""), SQL_SUCCESS);
    // One refused request and one without the clause: the error must not lead to a second round.
    ASSERT_EQ(server.calls.size(), 2u);
    EXPECT_NE(server.calls[0].sql.find(L"GROUP BY"), std::wstring::npos);
    EXPECT_EQ(server.calls[1].sql.find(L"GROUP BY"), std::wstring::npos) << server.calls[1].sql;
    // Only the grouping goes; the table it was read from must still be in the text.
    EXPECT_NE(server.calls[1].sql.find(L"\"S\".\"T\""), std::wstring::npos) << server.calls[1].sql;
}

// A GROUP BY whose removal would change the rows is not removed: the client
// is told why, with the server's own word, and nothing more is sent after the
// parser route's attempt.
TEST_F(StatementTest, GroupByOfAKeyNotSelectedStaysAfterError42020)
{
    server.makeRows(1);
    // The same refusal as in the test above; what differs is the statement.
    server.fault = [](const Call& c, ErrorInfo& e) {
        if (c.sql.find(L"GROUP BY") == std::wstring::npos)
            return false;
        e.codeText = L"OY6IVZ6M";
        e.message = L"Query failed";
        e.detailMessages = L"[nQSError: 42020] Invalid grouping.";
        return true;
    };
    // "c" is grouped by but not selected. With the clause there is one sum for each pair of a and
    // c, so the same a can come up several times; without it those rows would melt into one.
    EXPECT_EQ(executeDirect(*stmt,
                            L"SELECT \"T\".\"a\", SUM(\"T\".\"b\") FROM \"S\".\"T\" GROUP BY \"T\".\"a\", \"T\".\"c\""),
              SQL_ERROR);
    // Since "c" occurs in the GROUP BY alone, finding it in each sent text shows that the clause
    // was not dropped in any attempt.
    for (const Call& c : server.calls)
        EXPECT_NE(c.sql.find(L"\"T\".\"c\""), std::wstring::npos) << c.sql;
    ASSERT_FALSE(stmt->diagnostics().empty());
    EXPECT_NE(stmt->diagnostics()[0].message.find(L"cannot be sent without it"), std::wstring::npos)
        << wideToUtf8(stmt->diagnostics()[0].message);
    EXPECT_NE(stmt->diagnostics()[0].message.find(L"42020"), std::wstring::npos);
}

TEST_F(StatementTest, ServerRejectionGivesTheServersDetailAsRecord)
{
    // Fails every request, whatever its text, so no rewrite can succeed.
    server.fault = [](const Call&, ErrorInfo& e) {
        e.codeText = L"OY6IVZ6M";
        e.detailMessages = L"[nQSError: 46008] Table not found.";
        return true;
    };
    EXPECT_EQ(executeDirect(*stmt, L"SELECT a FROM nowhere"), SQL_ERROR);
    // Two requests fail, yet the client gets a single record and not one for each attempt.
    ASSERT_EQ(stmt->diagnostics().size(), 1u);
    EXPECT_EQ(stmt->diagnostics()[0].sqlState, L"HY000");
    EXPECT_NE(stmt->diagnostics()[0].message.find(L"46008"), std::wstring::npos);
    // The regular-expression result failed; the parser-based rewrite sends once more.
    EXPECT_EQ(server.count("sync"), 2u);
}

TEST_F(StatementTest, LargeDataFailureHalvesTheRowsOncePerProcess)
{
    server.makeRows(120);
    // The regular-expression and the parser-based send both fail.
    int failures = 2;
    // The counter is captured by reference, so the test can arm the same fault again further down.
    server.fault = [&](const Call& c, ErrorInfo& e) {
        // Only block reads fail; the schema request of the execute passes, so the failure first
        // shows while fetching.
        if (c.op != "paged" || failures == 0)
            return false;
        --failures;
        e.codeText = L"ILQWWCUT";
        e.message = L"C-Runtime error";
        return true;
    };
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    // At 50 rows a page the 120 rows come as 50, 50 and 20, and the client notices nothing of the
    // two failed reads.
    EXPECT_EQ(fetchIds().size(), 120u);
    std::vector<uint64_t> sizes;
    for (const Call& c : server.calls)
        if (c.op == "paged")
            sizes.push_back(c.rowsPerFetch);
    // 100 is tried once for each of the two rewrites, and only then is the block halved to 50.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{100, 100, 50}));
    EXPECT_EQ(sendRetryCounter.load(), -1);

    // The one retry of the process is used up: the next failure is final and
    // its message names the rows per fetch.
    failures = 2;
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    SQLRETURN last = SQL_SUCCESS;
    // The execute before this succeeds, since it asks for the schema only; the failure meets the
    // first fetch, so not one row comes out.
    EXPECT_TRUE(fetchIds(&last).empty());
    EXPECT_EQ(last, SQL_ERROR);
    ASSERT_FALSE(stmt->diagnostics().empty());
    EXPECT_EQ(stmt->diagnostics()[0].nativeError, 7);
    // The message holds 100, the block size from the settings, and not the 50 the first statement
    // ended with.
    EXPECT_NE(stmt->diagnostics()[0].message.find(L"to 100,"), std::wstring::npos) << stmt->diagnostics()[0].message;
}

TEST_F(StatementTest, FetchThatTimesOutIsAnError)
{
    server.makeRows(150);
    // A clock that moves only when the driver sleeps, so the wait of minutes is played through at
    // once and its sleeps can be counted.
    int64_t clock = 0;
    int sleeps = 0;
    const FetchWait previous = setFetchWait({[&] { return clock; },
                                             [&](int s) {
                                                 clock += s;
                                                 ++sleeps;
                                             }});
    // Also the pause between two polls, as the counts below show.
    settings.httpTimeout = 5;
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    // The first page of 100 rows is read without any wait; the 101st row needs the second page.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    // The second page never gets ready: polled every 5 seconds for 5 minutes.
    server.notReadyPages = -1;
    stmt->clearDiagnostics();
    const SQLRETURN rc = fetch(*stmt);
    // Put back before the expectations, because the replaced functions refer to this test's local
    // variables.
    setFetchWait(previous);
    EXPECT_EQ(rc, SQL_ERROR);
    // 60 sleeps of 5 seconds are the 300 seconds of the limit. There is one request more than
    // sleeps, as the first one is made before any wait.
    EXPECT_EQ(sleeps, 60);
    EXPECT_EQ(server.count("next"), 61u);
    ASSERT_FALSE(stmt->diagnostics().empty());
    EXPECT_EQ(stmt->diagnostics()[0].nativeError, 8);
    // The wait of httpTimeout, the connection's for every request, expired.
    EXPECT_EQ(stmt->diagnostics()[0].sqlState, L"HYT01");
}

TEST_F(StatementTest, APageThatFailsMidResultIsAnErrorWhateverItsCode)
{
    // The transport's own results (a relogin that failed, a cut connection)
    // are passed through unchanged; none of them may look like the end.
    struct Case {
        int code;
        const wchar_t* codeText;
        const wchar_t* message;
        int boundRows; // 0: SQLFetch with SQLGetData; n: a bound row array of n
    } cases[] = {
        {-1, L"", L"", 0},
        {-2, L"", L"", 0},
        {-5, L"", L"", 0},
        {-6, L"", L"", 0},
        {-5, L"SSO failure", L"", 0},
        {-6, L"", L"Relogin failed at sso.example:443", 0},
        {-2, L"", L"", 30},
        {-5, L"", L"", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.boundRows));
        server.makeRows(250);
        // All cases share one statement and one server, so the recorded calls, bindings,
        // diagnostics and cursor are reset before each case.
        server.calls.clear();
        server.failCode = c.code;
        // Only later pages fail, so the first 100 rows arrive and the error falls in the middle of
        // the result.
        server.fault = [&](const Call& call, ErrorInfo& e) {
            if (call.op != "next")
                return false;
            e.codeText = c.codeText;
            e.message = c.message;
            return true;
        };
        // The bindings of the case before point to vectors that no longer exist, so they are taken
        // off before anything is fetched again.
        stmt->releaseColumnBindings();
        stmt->clearDiagnostics();
        stmt->closeCursor();
        ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
        SQLRETURN last = SQL_SUCCESS;
        size_t fetched = 0;
        if (c.boundRows == 0) {
            fetched = fetchIds(&last).size();
        } else {
            // A row set may straddle the page border. With 30 rows a set, three sets give 90 rows
            // and the fourth needs rows 91 to 120; it must be an error and not a short set that
            // looks like the end.
            std::vector<SQLINTEGER> ids(static_cast<size_t>(c.boundRows));
            std::vector<SQLLEN> ind(ids.size());
            SQLULEN got = 0;
            stmt->bindColumn(1, SQL_C_SLONG, ids.data(), sizeof(SQLINTEGER), ind.data());
            stmt->descriptor(DESC_ARD)->setArraySize(static_cast<SQLULEN>(c.boundRows));
            stmt->descriptor(DESC_IRD)->setRowsProcessedPtr(&got);
            for (int guard = 0; guard < 100 && (last = fetch(*stmt)) == SQL_SUCCESS; ++guard)
                fetched += got;
            // The count pointer refers to a local of this branch, and the following cases fetch
            // one row at a time, so both settings go back.
            stmt->descriptor(DESC_ARD)->setArraySize(1);
            stmt->descriptor(DESC_IRD)->setRowsProcessedPtr(nullptr);
        }
        EXPECT_EQ(last, SQL_ERROR);
        EXPECT_LE(fetched, 100u);
        ASSERT_FALSE(stmt->diagnostics().empty());
        const std::wstring& text = stmt->diagnostics()[0].message;
        EXPECT_FALSE(text.empty());
        // Some cases carry no text from the server at all; even then the message must not be the
        // one for a success.
        EXPECT_EQ(text.find(L"command executed successfully"), std::wstring::npos) << text;
        // A native error of 0 would read as no error to a client that checks the number alone.
        EXPECT_NE(stmt->diagnostics()[0].nativeError, 0);
        // True when the case has a message that is not empty; that text must then reach the
        // client.
        if (*c.message) {
            EXPECT_NE(text.find(c.message), std::wstring::npos) << text;
        }
        // Asked again, the cursor still does not pretend the data ended.
        EXPECT_NE(fetch(*stmt), SQL_NO_DATA);
    }
}

TEST_F(StatementTest, TypeInfoAnswersTheTypeAsked)
{
    ASSERT_EQ(getTypeInfo(*stmt, SQL_INTEGER), SQL_SUCCESS);
    // The number of columns ODBC lays down for SQLGetTypeInfo.
    EXPECT_EQ(resultColumnCount(*stmt), 19);
    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    char name[32];
    SQLLEN ind = 0;
    ASSERT_EQ(getData(*stmt, 1, SQL_C_CHAR, name, sizeof(name), &ind), SQL_SUCCESS);
    EXPECT_STREQ(name, "integer");
    EXPECT_EQ(fetch(*stmt), SQL_NO_DATA);

    // Every type once: a date under its ODBC 3 code only (91, not 9 too);
    // bigint, a type the server's columns have.
    ASSERT_EQ(getTypeInfo(*stmt, SQL_ALL_TYPES), SQL_SUCCESS);
    std::vector<int> dataTypes;
    // The limit of 100 ends the loop if the cursor does not.
    while (fetch(*stmt) == SQL_SUCCESS && dataTypes.size() < 100) {
        SQLSMALLINT type = 0;
        ASSERT_EQ(getData(*stmt, 2, SQL_C_SSHORT, &type, 0, &ind), SQL_SUCCESS);
        dataTypes.push_back(type);
    }
    // Ascending by type code, as ODBC orders this result, with each code once.
    EXPECT_EQ(dataTypes, (std::vector<int>{-10, -9, -8, -5, -1, 1, 2, 4, 5, 6, 7, 8, 12, 91, 92, 93}));
    // A type ODBC has and the driver does not: no rows. A number that is no
    // SQL type: HY004.
    EXPECT_EQ(getTypeInfo(*stmt, SQL_GUID), SQL_SUCCESS);
    EXPECT_EQ(fetch(*stmt), SQL_NO_DATA);
    EXPECT_EQ(getTypeInfo(*stmt, 4242), SQL_ERROR);
    EXPECT_EQ(state(), L"HY004");
}

TEST_F(StatementTest, QaTestModeRecordsTheTextInsteadOfSending)
{
    AppConstants& app = getAppConstants();
    // The mode belongs to the process. The return code is kept and the mode switched off before
    // anything is asserted, so a failure here does not leave it on for the tests that follow.
    app.setQAMode(true, L"@PyodbcTestMode");
    const SQLRETURN rc = executeDirect(*stmt, L"SELECT \"T\".\"a\" FROM \"S\".\"T\"");
    app.setQAMode(false, L"");
    ASSERT_EQ(rc, SQL_SUCCESS);
    EXPECT_TRUE(server.calls.empty());
    ASSERT_EQ(resultColumnCount(*stmt), 1);
    // With nothing sent there is no real result, so the client gets one made-up column to
    // describe.
    EXPECT_EQ(stmt->resultSet().columns()[0].name, L"Dummy_Column_for_QAMode");
    std::ifstream in(std::filesystem::path(app.dataFolder()) / "QA" / "PYODBC" / "modified_queries.xml");
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(xml.find("<QAMode>"), std::string::npos) << xml;
    // The record is XML, so the quotes around names are written as &quot;.
    EXPECT_NE(xml.find("&quot;S&quot;.&quot;T&quot;"), std::string::npos) << xml;
}

// Programs recording their statements at once in QA mode: every read of the
// record finds one whole statement's record, never an empty file or one
// text spliced into another.
TEST_F(StatementTest, QaRecordsOfProgramsAtOnceAreEachReadWhole)
{
    AppConstants& app = getAppConstants();
    const std::filesystem::path record =
        std::filesystem::path(app.dataFolder()) / "QA" / "PYODBC" / "modified_queries.xml";
    std::error_code ec;
    std::filesystem::remove(record, ec);
    // Statement i of writer w names one column of a length of its own.
    const auto width = [](int w, int i) { return static_cast<size_t>(1 + (w * 37 + i * 101) % 3000); };
    // Decides from the text alone whether a record is one whole statement. The column name carries
    // its writer and number, and from these follows how many x it must have: writer 1, statement 2
    // gives 1 + (37 + 202) % 3000 = 240.
    const auto whole = [&](const std::string& xml) {
        const std::string head = "&quot;T&quot;.&quot;c";
        const size_t at = xml.find(head);
        // A second column start would mean that two statements ended up in one file.
        if (at == std::string::npos || xml.find(head, at + 1) != std::string::npos ||
            xml.find("<QAMode>") == std::string::npos || xml.rfind("</QAMode>") == std::string::npos)
            return false;
        int w = 0, i = 0, used = 0;
        // %n stores how many characters were read and is not counted in the result, so 2 is a full
        // match. If the last underscore is not there, the result is still 2 but "used" stays 0,
        // hence the second check.
        if (std::sscanf(xml.c_str() + at + head.size(), "%d_%d_%n", &w, &i, &used) != 2 || used == 0)
            return false;
        const size_t xs = at + head.size() + static_cast<size_t>(used);
        // The first comparison must come first: only when it holds is the second position sure to
        // lie inside the text, and compare() throws for a position past the end. The closing quote
        // shows that the run of x is not longer than it should be.
        return xml.compare(xs, width(w, i), std::string(width(w, i), 'x')) == 0 &&
               xml.compare(xs + width(w, i), 6, "&quot;") == 0;
    };
    // Switched on before the forks, so each child process starts with the mode on.
    app.setQAMode(true, L"@PyodbcTestMode");
    // The file's existence tells the reader to finish; the processes share no variables after the
    // fork.
    const std::string stop = record.string() + ".stop";
    // One left by an earlier run would stop the reader almost at once.
    std::filesystem::remove(stop, ec);
    const pid_t reader = testchild::forkBound();
    ASSERT_GE(reader, 0);
    // The children leave through _exit, so they run neither the rest of this test nor the exit
    // handlers they got from the parent.
    if (reader == 0) {
        bool seen = false;
        // Goes on until the stop file appears, but makes at least two rounds even if it is there
        // from the start.
        for (int reads = 0; !std::filesystem::exists(stop) || reads < 2; ++reads) {
            std::ifstream in(record, std::ios::binary);
            // Before the first record there is nothing to open. Once it has been seen it must
            // stay: a gap would mean that the old file is removed before the new one is in place.
            if (!in.is_open()) {
                if (seen)
                    ::_exit(2); // the record went away
                continue;
            }
            seen = true;
            const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!whole(xml)) {
                // Leaves the faulty text in a file for the parent, which sees only the exit code
                // of this process.
                std::ofstream(stop + ".why") << xml;
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    std::vector<pid_t> writers;
    // Three processes with 40 statements each. Every one works on its own copy of the statement
    // and the fake server; what they share is the record file.
    for (int w = 0; w < 3; ++w) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 40; ++i) {
                // The name has the form that "whole" takes apart: writer, number, then as many x
                // as these two call for.
                const std::wstring column =
                    L"c" + std::to_wstring(w) + L"_" + std::to_wstring(i) + L"_" + std::wstring(width(w, i), L'x');
                if (executeDirect(*stmt, L"SELECT \"T\".\"" + column + L"\" FROM \"S\".\"T\"") != SQL_SUCCESS) {
                    std::fprintf(stderr, "%ls %ls\n", state().c_str(),
                                 stmt->diagnostics().empty() ? L"" : stmt->diagnostics()[0].message.c_str());
                    ::_exit(1);
                }
                if (freeStatement(*stmt, SQL_CLOSE) != SQL_SUCCESS)
                    ::_exit(3);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    app.setQAMode(false, L"");
    for (pid_t pid : writers) {
        int status = 0;
        // All writers must be done before the stop file is made, so that the reader watches for as
        // long as records are written.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::ofstream(stop).close();
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    std::ifstream why(stop + ".why");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " read: " << std::string((std::istreambuf_iterator<char>(why)), std::istreambuf_iterator<char>());
    // After the last writer one whole record must remain, whichever writer it came from.
    std::ifstream in(record, std::ios::binary);
    EXPECT_TRUE(whole(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
    std::filesystem::remove(stop, ec);
    std::filesystem::remove(stop + ".why", ec);
}

TEST_F(StatementTest, QaWithServerSendsAndThenRecordsTheText)
{
    AppConstants& app = getAppConstants();
    const std::filesystem::path record =
        std::filesystem::path(app.dataFolder()) / "QA" / "PYODBC" / "modified_queries.xml";
    std::error_code ec;
    // Removed first, so the record found at the end can only be this statement's.
    std::filesystem::remove(record, ec);
    app.setQAMode(true, L"@PyodbcTestWithOBIEE");
    const SQLRETURN rc = executeDirect(*stmt, L"SELECT \"T\".\"withobiee\" FROM \"S\".\"T\"");
    app.setQAMode(false, L"");
    ASSERT_EQ(rc, SQL_SUCCESS);
    // Unlike the plain test mode the server gets the query ...
    EXPECT_FALSE(server.calls.empty());
    // ... and the text it got is recorded afterwards.
    std::ifstream in(record);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(xml.find("<QAMode>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("&quot;withobiee&quot;"), std::string::npos) << xml;
}

// A QA run reads the record as the statement's text: a record that cannot be
// written fails the statement, naming the file and why, and the last
// statement's record stays whole (it must never pass for this one's).
TEST_F(StatementTest, AQaRecordThatCannotBeWrittenFailsTheStatementNamingTheFile)
{
    // Three ways to make the write fail: a file stands where the folder belongs, a folder stands
    // where the record belongs, or there is no space left.
    enum class Damage { folderIsAFile, recordIsAFolder, fullDisk };
    struct Case {
        const char* name;
        const wchar_t* mode;
        Damage damage;
        const char* why; // the system's words the message carries
    };
    const Case cases[] = {
        {"test mode, folder is a file", L"@PyodbcTestMode", Damage::folderIsAFile, "its folder cannot be made"},
        {"with server, folder is a file", L"@PyodbcTestWithOBIEE", Damage::folderIsAFile, "its folder cannot be made"},
        {"test mode, record is a folder", L"@PyodbcTestMode", Damage::recordIsAFolder, "not a regular file"},
        {"with server, record is a folder", L"@PyodbcTestWithOBIEE", Damage::recordIsAFolder, "not a regular file"},
        {"test mode, full disk", L"@PyodbcTestMode", Damage::fullDisk, "No space left on device"},
        {"with server, full disk", L"@PyodbcTestWithOBIEE", Damage::fullDisk, "No space left on device"},
    };
    AppConstants& app = getAppConstants();
    const std::filesystem::path qa = std::filesystem::path(app.dataFolder()) / "QA";
    const std::filesystem::path folder = qa / "PYODBC";
    const std::filesystem::path record = folder / "modified_queries.xml";
    const std::string oldRecord = "<QAMode><Query>the last statement</Query></QAMode>\n";
    // Reads the file afresh at each call. When it cannot be opened the result is an empty text,
    // which differs from the old record.
    const auto readRecord = [&] {
        std::ifstream in(record, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // What the statement gave, in words a failed expectation can show; empty
    // when it failed naming the record and why, and the old record stands.
    const auto judge = [&](const Case& c, SQLRETURN rc, bool oldRecordKept) -> std::string {
        // Without a diagnostic the text stays empty, so a statement that wrongly succeeded is
        // described as well and does not crash the check.
        const std::wstring said = stmt->diagnostics().empty() ? L"" : stmt->diagnostics()[0].message;
        std::string seen =
            "rc " + std::to_string(rc) + ", " + wideToUtf8Lenient(state()) + ": " + wideToUtf8Lenient(said);
        // All of it must hold: an error, the general state, the full path of the record and the
        // reason this case expects.
        if (rc != SQL_ERROR || state() != L"HY000" || said.find(record.wstring()) == std::wstring::npos ||
            wideToUtf8Lenient(said).find(c.why) == std::string::npos)
            return seen;
        if (!oldRecordKept)
            return seen + " (the old record did not stay: [" + readRecord() + "])";
        return std::string();
    };
    const auto writeOldRecord = [&] { std::ofstream(record, std::ios::binary | std::ios::trunc) << oldRecord; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears away what the case before left, such as a file in the folder's place, which would
        // spoil the next set-up.
        std::filesystem::remove_all(qa, ec);
        const std::wstring sql = L"SELECT \"T\".\"recorded\" FROM \"S\".\"T\"";
        // Done in a child process, because the mount namespace it enters belongs to that process
        // alone and goes away with it.
        if (c.damage == Damage::fullDisk) {
            std::filesystem::create_directories(folder);
            const pid_t pid = testchild::forkBound();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The order matters. The process gets its own view of the mounts, then makes it
                // private so that nothing spreads back, and only then puts a 64 KB file system
                // over the folder. Code 77 says the system did not allow it.
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
                    ::_exit(77);
                // Written before the filler takes the space; afterwards there would be no room for
                // it.
                writeOldRecord();
                {
                    std::ofstream filler(folder / "filler", std::ios::binary);
                    const std::string block(4096, 'f');
                    // Writes blocks until the stream reports a failure, which is the moment the
                    // small file system is full.
                    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
                        ;
                }
                app.setQAMode(true, c.mode);
                stmt->clearDiagnostics(); // as every ODBC call does first
                const SQLRETURN rc = executeDirect(*stmt, sql);
                app.setQAMode(false, L"");
                // The record is read after the failed statement: it must still be the old text,
                // neither cut short nor empty.
                const std::string wrong = judge(c, rc, readRecord() == oldRecord);
                // Expectations that fail in a child do not reach the parent's test result, so the
                // verdict goes out as an exit code, with the words on stderr.
                if (!wrong.empty())
                    std::fprintf(stderr, "%s\n", wrong.c_str());
                ::_exit(wrong.empty() ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            // A system that does not let the process mount skips this case and does not fail it.
            if (WEXITSTATUS(status) == 77) {
                std::printf("[ SKIPPED ] %s: a tmpfs cannot be mounted in a mount namespace here\n", c.name);
                continue;
            }
            EXPECT_EQ(WEXITSTATUS(status), 0);
            continue;
        }
        std::filesystem::create_directories(qa);
        if (c.damage == Damage::folderIsAFile) {
            std::ofstream(folder) << "not a folder";
        } else {
            // Makes a folder with the record's own name, and the folder above it on the way.
            std::filesystem::create_directories(record);
        }
        app.setQAMode(true, c.mode);
        stmt->clearDiagnostics();
        const SQLRETURN rc = executeDirect(*stmt, sql);
        app.setQAMode(false, L"");
        // These two kinds of damage leave no old record to keep, so that part counts as fulfilled.
        EXPECT_EQ(judge(c, rc, true), std::string());
        EXPECT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    }
    std::error_code ec;
    // Takes the last damage away; the statement below has to make the folders again by itself.
    std::filesystem::remove_all(qa, ec);
    // Once the record can be written again, the statement gives its record.
    app.setQAMode(true, L"@PyodbcTestMode");
    const SQLRETURN rc = executeDirect(*stmt, L"SELECT \"T\".\"again\" FROM \"S\".\"T\"");
    app.setQAMode(false, L"");
    EXPECT_EQ(rc, SQL_SUCCESS);
    EXPECT_NE(readRecord().find("&quot;again&quot;"), std::string::npos) << readRecord();
}

TEST_F(StatementTest, FetchScrollMovesForwardOnly)
{
    server.makeRows(2);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    EXPECT_EQ(fetchScroll(*stmt, SQL_FETCH_NEXT), SQL_SUCCESS);
    EXPECT_EQ(fetchScroll(*stmt, SQL_FETCH_FIRST), SQL_ERROR);
    EXPECT_EQ(state(), L"HY106");
    SQLINTEGER id = 0;
    SQLLEN ind = 0;
    // The refused scroll must not move the cursor: row 1 is still the current one and can still be
    // read.
    ASSERT_EQ(getData(*stmt, 1, SQL_C_SLONG, &id, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(id, 1);
    SQLULEN count = 0;
    // A value that is no row status, to show that the call writes to the array it was given.
    SQLUSMALLINT status[1] = {99};
    // Both fetch calls share one cursor, so this one goes on with row 2 and does not start over.
    EXPECT_EQ(extendedFetch(*stmt, SQL_FETCH_NEXT, &count, status), SQL_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(status[0], SQL_ROW_SUCCESS);
    ASSERT_EQ(getData(*stmt, 1, SQL_C_SLONG, &id, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(extendedFetch(*stmt, SQL_FETCH_NEXT, &count, status), SQL_NO_DATA);
}

TEST_F(StatementTest, DataAtExecutionValuesArriveInPiecesAndRunTheText)
{
    server.makeRows(1);
    settings.WhereExclusion = L"b";
    ASSERT_EQ(prepareStatement(*stmt, L"SELECT a FROM b WHERE n = ? AND k = ? AND w = ?"), SQL_SUCCESS);
    // The addresses of these variables are the tokens that tell the client which parameter is
    // wanted; their contents are not the values.
    int tokenText = 0, tokenWide = 0;
    // The two ways to announce data at execution. SQL_LEN_DATA_AT_EXEC(7) is -107, which carries
    // the expected length as well, and SQL_DATA_AT_EXEC carries none.
    SQLLEN textInd = SQL_LEN_DATA_AT_EXEC(7), wideInd = SQL_DATA_AT_EXEC;
    SQLINTEGER key = 5;
    stmt->bindParameter(
        ParameterBinding{1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 0, 0, &tokenText, 0, &textInd});
    stmt->bindParameter(ParameterBinding{2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr});
    stmt->bindParameter(
        ParameterBinding{3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0, &tokenWide, 0, &wideInd});

    // Data before SQLParamData has named a parameter: out of sequence.
    char piece[] = "it's a";
    EXPECT_EQ(putData(*stmt, piece, 3), SQL_ERROR);
    EXPECT_EQ(state(), L"HY010");
    stmt->clearDiagnostics();
    EXPECT_EQ(paramData(*stmt, nullptr), SQL_ERROR);

    // The execute stops before anything is sent, because two of the three values are still to
    // come.
    ASSERT_EQ(executePrepared(*stmt), SQL_NEED_DATA);
    EXPECT_TRUE(server.calls.empty());
    SQLPOINTER token = nullptr;
    ASSERT_EQ(paramData(*stmt, &token), SQL_NEED_DATA);
    EXPECT_EQ(token, &tokenText);
    ASSERT_EQ(putData(*stmt, piece, 3), SQL_SUCCESS);
    // The second piece is ended by its terminator, the first by its count of 3. Joined they are
    // "it's a", and the quote is doubled only in the finished text.
    ASSERT_EQ(putData(*stmt, piece + 3, SQL_NTS), SQL_SUCCESS);
    // Asking again closes the first value and names the next one wanted. The integer in between
    // has its value already and is passed over.
    ASSERT_EQ(paramData(*stmt, &token), SQL_NEED_DATA);
    EXPECT_EQ(token, &tokenWide);
    // Pieces may split a character's UTF-16 units: the value is joined first.
    std::u16string wide = u"\u00e9\U0001F600";
    // The text is one unit for the first character and two for the second, 6 bytes in all, so the
    // pieces of 3 bytes split the middle unit. Each piece turned into text by itself would give
    // wrong characters.
    char* wideBytes = reinterpret_cast<char*>(wide.data());
    ASSERT_EQ(putData(*stmt, wideBytes, 3), SQL_SUCCESS);
    ASSERT_EQ(putData(*stmt, wideBytes + 3, 3), SQL_SUCCESS);
    EXPECT_TRUE(server.calls.empty());
    // No parameter is left to name, so this call runs the statement and gives the result of the
    // execute.
    ASSERT_EQ(paramData(*stmt, &token), SQL_SUCCESS);
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].sql, L"SELECT a FROM b WHERE n = 'it''s a' AND k = 5 AND w = '\u00e9\U0001F600'");
    EXPECT_EQ(fetchIds(), std::vector<int>{1});
    // The run ended the exchange, so a further call is out of sequence.
    EXPECT_EQ(paramData(*stmt, &token), SQL_ERROR);
    EXPECT_EQ(state(), L"HY010");
    stmt->clearDiagnostics();
}

TEST_F(StatementTest, DataAtExecutionRulesForNullsFixedValuesAndCancel)
{
    server.makeRows(1);
    settings.WhereExclusion = L"b";
    int token = 0;
    SQLLEN ind = SQL_DATA_AT_EXEC;
    stmt->bindParameter(ParameterBinding{1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &token, 0, &ind});
    SQLINTEGER value = 12;

    // A fixed-size value goes in one piece; its length is not read.
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b WHERE k = ?"), SQL_NEED_DATA);
    // The caller may pass no place for the token; the parameter is chosen all the same.
    ASSERT_EQ(paramData(*stmt, nullptr), SQL_NEED_DATA);
    // The length of 999 would be far too much for an integer, but the C type alone decides how
    // many bytes are read.
    ASSERT_EQ(putData(*stmt, &value, 999), SQL_SUCCESS);
    // The first piece was the whole value, so a second one for the same parameter is refused. The
    // value already given stays, as the text sent shows.
    EXPECT_EQ(putData(*stmt, &value, 4), SQL_ERROR);
    EXPECT_EQ(state(), L"HY019");
    stmt->clearDiagnostics();
    ASSERT_EQ(paramData(*stmt, nullptr), SQL_SUCCESS);
    EXPECT_EQ(server.calls.back().sql, L"SELECT a FROM b WHERE k = 12");

    // NULL, and nothing may be added to it.
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b WHERE k = ?"), SQL_NEED_DATA);
    ASSERT_EQ(paramData(*stmt, nullptr), SQL_NEED_DATA);
    ASSERT_EQ(putData(*stmt, nullptr, SQL_NULL_DATA), SQL_SUCCESS);
    // NULL cannot be joined with anything. After the refusal the value is still NULL and goes out
    // as the bare word.
    EXPECT_EQ(putData(*stmt, &value, 4), SQL_ERROR);
    EXPECT_EQ(state(), L"HY020");
    stmt->clearDiagnostics();
    ASSERT_EQ(paramData(*stmt, nullptr), SQL_SUCCESS);
    EXPECT_EQ(server.calls.back().sql, L"SELECT a FROM b WHERE k = NULL");

    // Bad pieces, then SQLCancel gives the execution up.
    const size_t sent = server.calls.size();
    ASSERT_EQ(freeStatement(*stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b WHERE k = ?"), SQL_NEED_DATA);
    ASSERT_EQ(paramData(*stmt, nullptr), SQL_NEED_DATA);
    EXPECT_EQ(putData(*stmt, &value, -9), SQL_SUCCESS); // fixed size: the length is not read
    // Drops the waiting execution. The next piece then has no parameter to belong to, and nothing
    // has been sent to the server.
    stmt->cancelDataAtExecution();
    EXPECT_EQ(putData(*stmt, &value, 4), SQL_ERROR);
    EXPECT_EQ(state(), L"HY010");
    stmt->clearDiagnostics();
    EXPECT_EQ(server.calls.size(), sent);

    char text[] = "x";
    SQLLEN textInd = SQL_DATA_AT_EXEC;
    // For a character type the length is read, so here a negative number that is none of the
    // special values is an error.
    stmt->bindParameter(ParameterBinding{1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, text, 0, &textInd});
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b WHERE k = ?"), SQL_NEED_DATA);
    ASSERT_EQ(paramData(*stmt, nullptr), SQL_NEED_DATA);
    EXPECT_EQ(putData(*stmt, text, -9), SQL_ERROR);
    EXPECT_EQ(state(), L"HY090");
    stmt->clearDiagnostics();
    // The refused piece before this did not end the exchange: this call is judged on its own
    // argument and is not out of sequence.
    EXPECT_EQ(putData(*stmt, nullptr, 4), SQL_ERROR);
    EXPECT_EQ(state(), L"HY009");
    stmt->clearDiagnostics();
}

TEST_F(StatementTest, BinaryParametersAreTheTextOfTheirBytes)
{
    struct Case {
        const char* name;
        std::string bytes;
        SQLSMALLINT sqlType;
        bool counted;         // length given (else SQL_NTS)
        const wchar_t* value; // nullptr: refused with 22018
    };
    const std::u16string wideText = u"d\u00e9j\u00e0";
    // The column's type decides how the bytes are read: as UTF-16 for a wide column, otherwise as
    // UTF-8, and without quotes for a numeric one. Bytes that do not form such a text are refused,
    // as with three bytes for UTF-16 units of two.
    const Case cases[] = {
        {"UTF-8 bytes for a binary column", "caf\xC3\xA9 'x'", SQL_VARBINARY, true, L"'caf\u00e9 ''x'''"},
        {"UTF-8 bytes for a text column", "abc", SQL_VARCHAR, true, L"'abc'"},
        {"terminated bytes", std::string("abc\0def", 7), SQL_LONGVARBINARY, false, L"'abc'"},
        {"a number for a numeric column", "42.5", SQL_DOUBLE, true, L"42.5"},
        {"UTF-16 bytes for a wide column",
         std::string(reinterpret_cast<const char*>(wideText.data()), wideText.size() * 2), SQL_WVARCHAR, true,
         L"'d\u00e9j\u00e0'"},
        {"bytes that are no UTF-8", "\xFF\xFE", SQL_VARBINARY, true, nullptr},
        {"an odd count of UTF-16 bytes", "abc", SQL_WVARCHAR, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = c.bytes;
        // With SQL_NTS the bytes end at the first zero, so "abc", a zero and "def" give only
        // 'abc', although the buffer length covers all seven.
        SQLLEN ind = c.counted ? static_cast<SQLLEN>(buffer.size()) : SQL_NTS;
        const ParameterBinding b{
            1, SQL_PARAM_INPUT, SQL_C_BINARY, c.sqlType, 0, 0, buffer.data(), static_cast<SQLLEN>(buffer.size()), &ind};
        std::wstring text;
        const wchar_t* sqlState = nullptr;
        // Called directly, without a statement run: it gives the literal as it would stand in the
        // SQL, or false and the state.
        const bool ok = getBindParamInfo(b, text, sqlState);
        EXPECT_EQ(ok, c.value != nullptr);
        if (c.value)
            EXPECT_EQ(text, c.value);
        else
            EXPECT_EQ(std::wstring(sqlState ? sqlState : L""), L"22018");
    }
}

TEST_F(StatementTest, DescribeParamGivesTheTypeTheValueIsSentAs)
{
    ASSERT_EQ(prepareStatement(*stmt, L"SELECT a FROM b WHERE n = ? AND k = ?"), SQL_SUCCESS);
    SQLINTEGER key = 1;
    // Only the second marker is bound, so the first shows what the driver says when it knows
    // nothing about the value.
    stmt->bindParameter(ParameterBinding{2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &key, 0, nullptr});
    SQLSMALLINT type = 0, digits = 9, nullable = 9;
    SQLULEN size = 0;
    ASSERT_EQ(describeParameter(*stmt, 1, &type, &size, &digits, &nullable), SQL_SUCCESS);
    // The statement gives no known column for this marker, so it is described as wide text of the
    // greatest length. Each value can be given as text.
    EXPECT_EQ(type, SQL_WVARCHAR);
    EXPECT_EQ(size, 65535u);
    EXPECT_EQ(digits, 0);
    EXPECT_EQ(nullable, SQL_NULLABLE);
    // The places for digits and nullability may be left out.
    ASSERT_EQ(describeParameter(*stmt, 2, &type, &size, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_INTEGER);
    EXPECT_EQ(size, 10u);
    // Markers count from 1, and with two of them 0 and 3 are the nearest numbers outside.
    for (SQLUSMALLINT outside : {0, 3}) {
        EXPECT_EQ(describeParameter(*stmt, outside, &type, &size, nullptr, nullptr), SQL_ERROR);
        EXPECT_EQ(state(), L"07009");
        stmt->clearDiagnostics();
    }
}

// The connection's catalog holds "Sales" with two tables, described already
// (no request goes to the server for them). "Amount" is in both tables, with
// two types.
void addSalesCatalog(CKSQuorvaneConn& connection)
{
    // Sets the same type as the column's own and as the one reported to clients.
    const auto col = [](const wchar_t* name, int32_t type) {
        SubjectAreaColumn c;
        c.name = name;
        c.sqlType = c.reportedSqlType = type;
        return c;
    };
    SubjectAreaColumn ksid = col(L"KSID", SQL_WVARCHAR);
    ksid.ksid = true;
    SubjectAreaInfo sales(L"http://bi");
    sales.name = L"Sales";
    // Without this mark the driver would take the tables as still to be asked for from the server.
    sales.tablesLoaded = true;
    TableInfo orders(L"http://bi"), customers(L"http://bi");
    orders.name = L"Orders";
    orders.catalogPath = L"Sales";
    // "Amount" is a double here and an integer in the other table, and "Customer" is in both. A
    // bare name is therefore clear with one of the tables and ambiguous with both.
    orders.columns = {ksid, col(L"Order Id", SQL_INTEGER), col(L"Amount", SQL_DOUBLE),
                      col(L"Order Date", SQL_TYPE_DATE), col(L"Customer", SQL_WVARCHAR)};
    customers.name = L"Customers";
    customers.catalogPath = L"Sales";
    customers.columns = {ksid, col(L"Customer", SQL_WVARCHAR), col(L"Region", SQL_WVARCHAR),
                         col(L"Amount", SQL_INTEGER)};
    sales.tables = {orders, customers};
    connection.catalog()[L"Sales"] = sales;
}

TEST_F(StatementTest, DescribeParamGivesTheTypeOfTheColumnAnUnboundMarkerIsComparedWith)
{
    addSalesCatalog(*conn);
    // Ends in a blank, as the cases add their WHERE right behind it.
    const std::wstring orders = L"SELECT \"Orders\".\"Order Id\" FROM \"Sales\".\"Orders\" ";
    // One alias is given without AS and one with it, so both ways of naming a table are read.
    const std::wstring both = L"SELECT 1 FROM \"Sales\".\"Orders\" o, \"Sales\".\"Customers\" AS c ";
    struct Case {
        std::wstring sql;
        SQLUSMALLINT marker;
        SQLSMALLINT type; // a marker compared with an integer column is a DOUBLE: it may be given 12.5
    };
    // A type is given only where the marker stands directly against one known column. A bare
    // "Amount" is a double with one table, but with both tables it could be either column, so it
    // is described as wide text. The same holds for "Amount" + 1 = ?, where the other side is not
    // a column alone.
    const Case cases[] = {
        // The operand forms and the ways a column is named.
        {orders + L"WHERE \"Orders\".\"Amount\" > ?", 1, SQL_DOUBLE},
        {orders + L"WHERE ? <= \"Sales\".\"Orders\".\"Order Id\"", 1, SQL_DOUBLE},
        {orders + L"WHERE Orders.Amount <> ?", 1, SQL_DOUBLE},
        {orders + L"WHERE \"Order Date\" = ? AND \"Amount\" != ?", 1, SQL_TYPE_DATE},
        {orders + L"WHERE \"Order Date\" = ? AND \"Amount\" != ?", 2, SQL_DOUBLE},
        {L"SELECT 1 FROM \"Sales\".\"Orders\" o WHERE o.\"Amount\" >= ?", 1, SQL_DOUBLE},
        {L"SELECT 1 FROM \"Sales\".\"Orders\" AS \"o\" WHERE (\"o\".\"Order Id\" < ?)", 1, SQL_DOUBLE},
        {orders + L"WHERE \"orders\".\"amount\" = ?", 1, SQL_DOUBLE},
        {orders + L"WHERE \"Amount\" IN (1, ?, ?)", 2, SQL_DOUBLE},
        {orders + L"WHERE \"Order Id\" NOT IN (?)", 1, SQL_DOUBLE},
        {orders + L"WHERE \"Order Date\" BETWEEN ? AND ?", 1, SQL_TYPE_DATE},
        {orders + L"WHERE \"Order Date\" NOT BETWEEN ? AND ? OR \"Amount\" = ?", 2, SQL_TYPE_DATE},
        {orders + L"WHERE \"Amount\" BETWEEN 1 AND ?", 1, SQL_DOUBLE},
        {orders + L"WHERE \"Customer\" NOT LIKE ?", 1, SQL_WVARCHAR},
        // Markers in literals, quoted names and comments are no markers.
        {orders + L"WHERE 'a?' = '?' AND \"Amount\" = ?", 1, SQL_DOUBLE},
        {orders + L"/* ? */ WHERE -- ?\n \"Order Id\" = ?", 1, SQL_DOUBLE},
        {orders + L"WHERE \"Wh?\" = ? AND \"Amount\" = ?", 2, SQL_DOUBLE},
        // Tables, aliases and blocks.
        {both + L"WHERE c.\"Amount\" = ? AND o.\"Amount\" = ?", 1, SQL_DOUBLE},
        {both + L"WHERE c.\"Amount\" = ? AND o.\"Amount\" = ?", 2, SQL_DOUBLE},
        {L"SELECT 1 FROM \"Sales\".\"Orders\" o INNER JOIN \"Sales\".\"Customers\" c ON o.\"Customer\" = "
         L"c.\"Customer\" AND c.\"Amount\" > ? WHERE \"Order Id\" = ?",
         1, SQL_DOUBLE},
        {L"SELECT 1 FROM \"Sales\".\"Orders\" o INNER JOIN \"Sales\".\"Customers\" c ON o.\"Customer\" = "
         L"c.\"Customer\" AND c.\"Amount\" > ? WHERE \"Order Id\" = ?",
         2, SQL_DOUBLE},
        {orders + L"WHERE \"Customer\" IN (SELECT \"Customer\" FROM \"Sales\".\"Customers\" WHERE \"Amount\" > ?)", 1,
         SQL_DOUBLE},
        {orders + L"WHERE \"Amount\" = ? UNION SELECT 1 FROM \"Sales\".\"Customers\" WHERE \"Amount\" = ?", 1,
         SQL_DOUBLE},
        {orders + L"WHERE \"Amount\" = ? UNION SELECT 1 FROM \"Sales\".\"Customers\" WHERE \"Amount\" = ?", 2,
         SQL_DOUBLE},
        // No column for certain: wide text.
        {orders + L"WHERE \"Amount\" LIKE ?", 1, SQL_WVARCHAR},
        {orders + L"WHERE \"Amount\" + 1 = ?", 1, SQL_WVARCHAR},
        {orders + L"WHERE \"Amount\" = ? * 2", 1, SQL_WVARCHAR},
        {orders + L"WHERE ABS(\"Amount\") = ?", 1, SQL_WVARCHAR},
        {orders + L"WHERE \"Amount\" = ABS(?)", 1, SQL_WVARCHAR},
        {orders + L"WHERE \"Nothing\" = ?", 1, SQL_WVARCHAR},
        {orders + L"WHERE 1 BETWEEN 0 AND \"Amount\" = ?", 1, SQL_WVARCHAR},
        {both + L"WHERE \"Amount\" = ?", 1, SQL_WVARCHAR},
        {L"SELECT ? FROM \"Sales\".\"Orders\"", 1, SQL_WVARCHAR},
        {L"SELECT 1 FROM \"Sales\".\"Nothing\" WHERE \"Amount\" = ?", 1, SQL_WVARCHAR},
        {L"SELECT 1 FROM \"Nowhere\".\"Orders\" WHERE \"Amount\" = ?", 1, SQL_WVARCHAR}, // the server knows none
        {L"SELECT 1 FROM (SELECT \"Amount\" FROM \"Sales\".\"Orders\") d WHERE d.\"Amount\" = ?", 1, SQL_WVARCHAR},
        {L"SELECT 1 FROM \"Sales\".\"Orders\", (SELECT 1 x FROM \"Sales\".\"Customers\") d WHERE \"Amount\" = ?", 1,
         SQL_WVARCHAR},
        {orders + L"WHERE \"Customer\" = (SELECT MAX(\"Customer\") FROM \"Sales\".\"Customers\") AND ? = ?", 1,
         SQL_WVARCHAR},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(prepareStatement(*stmt, c.sql), SQL_SUCCESS) << c.sql;
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        ASSERT_EQ(describeParameter(*stmt, c.marker, &type, &size, nullptr, nullptr), SQL_SUCCESS) << c.sql;
        EXPECT_EQ(type, c.type) << c.marker << " of " << std::string(c.sql.begin(), c.sql.end());
        // A marker without a known column is a normal answer, so it must leave no warning or error
        // behind.
        EXPECT_TRUE(stmt->diagnostics().empty()) << state();
    }
    // All types came from the catalog and the text; describing parameters costs no request.
    EXPECT_TRUE(server.calls.empty());

    // A statement cut anywhere (an unclosed literal, name, comment or
    // parenthesis) is read without a fault: each marker has a column or none.
    const auto anyTable = [](const std::wstring&, const std::wstring&, std::vector<ColumnInfo>& columns) {
        // Every table is said to have these four integer columns, so whatever column is found must
        // be an integer.
        for (const wchar_t* name : {L"Amount", L"Order Id", L"o", L"c"})
            columns.push_back(column(name, SQL_INTEGER));
        return true;
    };
    for (const Case& c : cases) {
        // Each statement is cut after every character, from the empty text to the whole, so the
        // reader meets each possible broken end.
        for (size_t length = 0; length <= c.sql.size(); ++length) {
            const std::wstring cut = c.sql.substr(0, length);
            forEachParameterMarker(cut, [&](size_t at) {
                ColumnInfo found;
                // Both outcomes are fine for a cut text; what matters is that the call returns,
                // and that a column it reports is one of those offered.
                if (paramcolumns::markerColumn(cut, at, anyTable, found)) {
                    EXPECT_EQ(found.sqlType, SQL_INTEGER);
                }
            });
        }
    }

    // The column's size and digits, as SQLColumns gives them (an integer
    // column's marker as a DOUBLE of 15 digits); a bound marker stays what
    // was bound.
    ASSERT_EQ(prepareStatement(*stmt, orders + L"WHERE \"Order Id\" = ? AND \"Order Date\" = ? AND \"Amount\" = ?"),
              SQL_SUCCESS);
    SQLCHAR text[4] = "10";
    // Bound as a VARCHAR of 4 although it is compared with a double column, so the answer shows
    // which of the two wins.
    stmt->bindParameter(ParameterBinding{3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 4, 0, text, 4, nullptr});
    // The integer column counts as a double of 15 digits, the date as 10 characters, as in
    // 2020-01-02, and the bound marker keeps its own type and size.
    const struct {
        SQLUSMALLINT marker;
        SQLSMALLINT type;
        SQLULEN size;
        SQLSMALLINT digits;
    } described[] = {{1, SQL_DOUBLE, 15, 0}, {2, SQL_TYPE_DATE, 10, 0}, {3, SQL_VARCHAR, 4, 0}};
    for (const auto& d : described) {
        SQLSMALLINT type = 0, digits = 9, nullable = 9;
        SQLULEN size = 0;
        ASSERT_EQ(describeParameter(*stmt, d.marker, &type, &size, &digits, &nullable), SQL_SUCCESS);
        EXPECT_EQ(type, d.type) << d.marker;
        EXPECT_EQ(size, d.size) << d.marker;
        EXPECT_EQ(digits, d.digits) << d.marker;
        EXPECT_EQ(nullable, SQL_NULLABLE) << d.marker;
    }
}

TEST_F(StatementTest, RowValueTraceShowsTheBoundTextValuesWhenItsBitIsSet)
{
    ASSERT_NE(mainTraceLog, nullptr);
    // The log belongs to the whole process, so its flags are put back once the two fetches are
    // done.
    const uint64_t saved = mainTraceLog->flags();
    server.makeRows(2);
    ASSERT_EQ(executeDirect(*stmt, L"SELECT a FROM b"), SQL_SUCCESS);
    char id[8];
    SQLWCHAR name[16];
    SQLLEN idInd = 0, nameInd = 0;
    stmt->bindColumn(1, SQL_C_CHAR, id, sizeof(id), &idInd);
    stmt->bindColumn(2, SQL_C_WCHAR, name, sizeof(name), &nameInd);
    // Row values are read back from the file while the log is still in use, so each entry must go
    // to the file at once.
    const uint64_t toFile = TL_TOFILE | TL_FLUSH | TL_INFO;
    mainTraceLog->setFlags((saved | toFile | TL_ROWVALUES));
    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    // The same flags without the one bit, so any difference between the two rows comes from that
    // bit alone.
    mainTraceLog->setFlags((saved | toFile) & ~static_cast<uint64_t>(TL_ROWVALUES));
    ASSERT_EQ(fetch(*stmt), SQL_SUCCESS);
    mainTraceLog->setFlags(saved);
    std::ifstream in(std::filesystem::path(mainTraceLog->filePath()));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first row was fetched with the bit set and the second without it, so only the first may
    // be in the file. The search covers both a narrow and a wide buffer.
    EXPECT_NE(log.find("row[xx]: 1, name1, "), std::string::npos);
    EXPECT_EQ(log.find("row[xx]: 2, name2, "), std::string::npos);
}

TEST_F(StatementTest, ColAttributeNamesTheSubjectAreaAndTableOfAQuery)
{
    server.makeRows(1);
    // The fake server's columns name no table or subject area, so the names expected for these
    // have to be worked out from the statement's text.
    ASSERT_EQ(executeDirect(*stmt, L"SELECT \"T\".\"Id\" AS \"Id\" FROM \"Sales\".\"T\""), SQL_SUCCESS);
    const std::pair<SQLUSMALLINT, std::u16string> expected[] = {
        {SQL_DESC_SCHEMA_NAME, u"Sales"}, {SQL_DESC_TABLE_NAME, u"T"},        {SQL_DESC_BASE_TABLE_NAME, u"T"},
        {SQL_DESC_CATALOG_NAME, u"s"},    {SQL_DESC_BASE_COLUMN_NAME, u"Id"}, {SQL_DESC_LABEL, u"Id"},
    };
    for (const auto& e : expected) {
        SQLWCHAR text[64] = {0};
        SQLSMALLINT length = 0;
        ASSERT_EQ(columnAttribute(*stmt, 1, e.first, text, sizeof(text), &length, nullptr), SQL_SUCCESS) << e.first;
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), e.second) << e.first;
        // The length is in bytes and not in characters: "Sales" gives 10.
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(e.second.size() * 2)) << e.first;
    }
}

} // namespace
