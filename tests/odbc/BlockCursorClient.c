/* Block cursors as an ODBC application uses them, through the Driver Manager:
 * a table of rowset sizes and bindings (column-wise with fixed and variable
 * C types, row-wise, bind offsets, array size set before or after the
 * execute, rows fetched and row status) over a query and over SQLColumns,
 * and SQLSetPos(SQL_POSITION) with SQLGetData inside a rowset.
 * Usage: block_cursor_client "DSN=...;UID=...;PWD=..."
 * Prints one line per failed check and "DONE <failures>" at the end. */
#include <sql.h>
#include <sqlext.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ClientChecks.h"

static void diag(SQLSMALLINT type, SQLHANDLE h)
{
    SQLCHAR state[6] = {0}, message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, message, sizeof(message), &length)))
        printf("  diag %s %s\n", state, message);
}

/* The source of the rows: a query or SQLColumns. */
enum Source { QUERY, COLUMNS };

/* The rows each source gives, as (number, text) pairs: the query's I and V
 * columns, SQLColumns' ORDINAL_POSITION and COLUMN_NAME. A text of NULL is
 * an SQL NULL. */
struct Expected {
    long number;
    const char* text;
};
static const struct Expected kQueryRows[] = {{1, "one"},  {2, NULL},  {3, "three"}, {4, "four"},
                                             {5, "five"}, {6, "six"}, {7, "seven"}};
/* SQLColumns lists the KSID column first, at ordinal 1 (as SELECT * gives it). */
static const struct Expected kColumnRows[] = {{1, "KSID"}, {2, "A"}, {3, "B"}, {4, "C"}, {5, "D"}, {6, "E"}};
/* The third value of each query row: its date's day (Dt column). */
static const int kQueryDays[] = {1, 2, 3, 4, 5, 6, 7};

enum Binding { BY_COLUMN, BY_ROW };

struct Case {
    const char* name;
    enum Source source;
    SQLULEN arraySize;
    int arrayBeforeExecute; /* set SQL_ATTR_ROW_ARRAY_SIZE before the execute */
    enum Binding binding;
    SQLLEN offset;            /* the bind offset in bytes (0: no offset pointer) */
    SQLLEN fixedBufferLength; /* BufferLength given for fixed-size C types */
    int withStatus;           /* row status array and rows-fetched pointer */
};

/* Row-wise binding: one structure per row. */
struct Row {
    SQLINTEGER number;
    SQLLEN numberInd;
    SQLCHAR text[24];
    SQLLEN textInd;
    SQL_DATE_STRUCT date;
    SQLLEN dateInd;
};

#define MAX_ROWS 16
#define SLACK 64 /* room for bind offsets (bytes, a multiple of 8) */

static void runCase(SQLHDBC dbc, const struct Case* c)
{
    caseName = c->name;
    const struct Expected* expected = c->source == QUERY ? kQueryRows : kColumnRows;
    const size_t expectedCount = c->source == QUERY ? 7 : 6;
    /* Column numbers of the number and the text in the source's result. */
    const SQLUSMALLINT numberCol = c->source == QUERY ? 1 : 17;
    const SQLUSMALLINT textCol = c->source == QUERY ? 2 : 4;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);

    if (c->arrayBeforeExecute)
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)c->arraySize, 0);
    SQLRETURN rc;
    if (c->source == QUERY)
        rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT \"T\".\"I\" AS \"Blk\", \"T\".\"V\", \"T\".\"Dt\" FROM \"S\".\"T\"",
                           SQL_NTS);
    else
        rc = SQLColumns(stmt, NULL, 0, (SQLCHAR*)"S", SQL_NTS, (SQLCHAR*)"T", SQL_NTS, (SQLCHAR*)"%", SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d", rc);
    if (!SQL_SUCCEEDED(rc)) {
        diag(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return;
    }
    if (!c->arrayBeforeExecute)
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)c->arraySize, 0);

    /* Column-wise buffers are byte areas read at base + offset + i * stride,
     * so that a wrong stride or offset shows as a wrong value. */
    static unsigned char numbers[SLACK + MAX_ROWS * sizeof(SQLINTEGER)];
    static unsigned char texts[SLACK + MAX_ROWS * 24];
    static unsigned char dates[SLACK + MAX_ROWS * sizeof(SQL_DATE_STRUCT)];
    static unsigned char numberInds[SLACK + MAX_ROWS * sizeof(SQLLEN)];
    static unsigned char textInds[SLACK + MAX_ROWS * sizeof(SQLLEN)];
    static unsigned char dateInds[SLACK + MAX_ROWS * sizeof(SQLLEN)];
    static struct Row rows[2 * MAX_ROWS];
    SQLUSMALLINT status[MAX_ROWS];
    SQLULEN fetched = 0;
    SQLLEN offset = c->offset;
    const int withDate = c->source == QUERY;

    if (c->binding == BY_ROW) {
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, (SQLPOINTER)sizeof(struct Row), 0);
        SQLBindCol(stmt, numberCol, SQL_C_SLONG, &rows[0].number, c->fixedBufferLength, &rows[0].numberInd);
        SQLBindCol(stmt, textCol, SQL_C_CHAR, rows[0].text, sizeof(rows[0].text), &rows[0].textInd);
        if (withDate)
            SQLBindCol(stmt, 3, SQL_C_TYPE_DATE, &rows[0].date, c->fixedBufferLength, &rows[0].dateInd);
    } else {
        SQLBindCol(stmt, numberCol, SQL_C_SLONG, numbers, c->fixedBufferLength, (SQLLEN*)numberInds);
        SQLBindCol(stmt, textCol, SQL_C_CHAR, texts, 24, (SQLLEN*)textInds);
        if (withDate)
            SQLBindCol(stmt, 3, SQL_C_TYPE_DATE, dates, c->fixedBufferLength, (SQLLEN*)dateInds);
    }
    if (c->offset)
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0);
    if (c->withStatus) {
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
        SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    }

    size_t seen = 0;
    for (int round = 0; round < 20; ++round) {
        memset(numbers, 0xEE, sizeof(numbers));
        memset(texts, 0xEE, sizeof(texts));
        memset(rows, 0xEE, sizeof(rows));
        for (size_t i = 0; i < MAX_ROWS; ++i)
            status[i] = 99;
        fetched = 999;
        rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA)
            break;
        CHECK(rc == SQL_SUCCESS, "fetch rc %d", rc);
        if (!SQL_SUCCEEDED(rc)) {
            diag(SQL_HANDLE_STMT, stmt);
            break;
        }
        const size_t left = expectedCount - seen;
        const size_t want = left < c->arraySize ? left : c->arraySize;
        if (c->withStatus) {
            CHECK(fetched == want, "rows fetched %lu, expected %lu", (unsigned long)fetched, (unsigned long)want);
            for (size_t i = 0; i < c->arraySize; ++i)
                CHECK(status[i] == (i < want ? SQL_ROW_SUCCESS : SQL_ROW_NOROW), "status[%lu] = %d", (unsigned long)i,
                      status[i]);
        }
        for (size_t i = 0; i < want && seen < expectedCount; ++i, ++seen) {
            const struct Expected* e = &expected[seen];
            SQLINTEGER number;
            SQLLEN numberInd, textInd, dateInd = 0;
            const char* text;
            SQL_DATE_STRUCT date;
            if (c->binding == BY_ROW) {
                const struct Row* r = (const struct Row*)((const char*)&rows[i] + c->offset);
                number = r->number;
                numberInd = r->numberInd;
                text = (const char*)r->text;
                textInd = r->textInd;
                date = r->date;
                dateInd = r->dateInd;
            } else {
                memcpy(&number, numbers + c->offset + i * sizeof(SQLINTEGER), sizeof(number));
                memcpy(&numberInd, numberInds + c->offset + i * sizeof(SQLLEN), sizeof(SQLLEN));
                text = (const char*)texts + c->offset + i * 24;
                memcpy(&textInd, textInds + c->offset + i * sizeof(SQLLEN), sizeof(SQLLEN));
                memcpy(&date, dates + c->offset + i * sizeof(SQL_DATE_STRUCT), sizeof(date));
                memcpy(&dateInd, dateInds + c->offset + i * sizeof(SQLLEN), sizeof(SQLLEN));
            }
            CHECK(number == e->number && numberInd == (SQLLEN)sizeof(SQLINTEGER),
                  "row %lu number %d (ind %ld), expected %ld", (unsigned long)seen, (int)number, (long)numberInd,
                  e->number);
            if (e->text)
                CHECK(textInd == (SQLLEN)strlen(e->text) && strcmp(text, e->text) == 0,
                      "row %lu text '%.23s' (ind %ld), expected '%s'", (unsigned long)seen, text, (long)textInd,
                      e->text);
            else
                CHECK(textInd == SQL_NULL_DATA, "row %lu text ind %ld, expected NULL", (unsigned long)seen,
                      (long)textInd);
            if (withDate)
                CHECK(dateInd == (SQLLEN)sizeof(SQL_DATE_STRUCT) && date.year == 2026 && date.month == 1 &&
                          date.day == kQueryDays[seen],
                      "row %lu date %d-%d-%d (ind %ld)", (unsigned long)seen, date.year, date.month, date.day,
                      (long)dateInd);
        }
    }
    CHECK(seen == expectedCount, "%lu rows read, expected %lu", (unsigned long)seen, (unsigned long)expectedCount);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* SQLGetData on rows of a rowset: after the fetch the cursor stands on the
 * rowset's first row, SQLSetPos(SQL_POSITION) moves it to another. */
static void positionedReads(SQLHDBC dbc, enum Source source)
{
    caseName = source == QUERY ? "query: SQLSetPos and SQLGetData in a rowset of 3"
                               : "SQLColumns: SQLSetPos and SQLGetData in a rowset of 3";
    const struct Expected* expected = source == QUERY ? kQueryRows : kColumnRows;
    const SQLUSMALLINT textCol = source == QUERY ? 2 : 4;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)3, 0);
    SQLULEN fetched = 0;
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLRETURN rc;
    if (source == QUERY)
        rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT \"T\".\"I\" AS \"Blk\", \"T\".\"V\", \"T\".\"Dt\" FROM \"S\".\"T\"",
                           SQL_NTS);
    else
        rc = SQLColumns(stmt, NULL, 0, (SQLCHAR*)"S", SQL_NTS, (SQLCHAR*)"T", SQL_NTS, (SQLCHAR*)"%", SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d", rc);
    /* No rowset yet: nothing to position on. */
    rc = SQLSetPos(stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE);
    CHECK(rc == SQL_ERROR, "SQLSetPos before the fetch rc %d", rc);
    size_t base = 0;
    for (int round = 0; round < 3; ++round) {
        rc = SQLFetch(stmt);
        CHECK(rc == SQL_SUCCESS, "fetch %d rc %d", round, rc);
        if (rc != SQL_SUCCESS)
            break;
        /* Right after the fetch the cursor stands on the rowset's first row. */
        SQLLEN ind = 0;
        SQLCHAR text[32] = {0};
        SQLINTEGER number = 0;
        rc = SQLGetData(stmt, textCol, SQL_C_CHAR, text, sizeof(text), &ind);
        CHECK(SQL_SUCCEEDED(rc) &&
                  (expected[base].text ? strcmp((char*)text, expected[base].text) == 0 : ind == SQL_NULL_DATA),
              "first row of rowset %d: '%s' rc %d", round, text, rc);
        /* Row 1 again, then the rowset's rows from the last backwards. */
        for (SQLULEN k = fetched + 1; k >= 1; --k) {
            const SQLSETPOSIROW row = k > fetched ? 1 : k;
            rc = SQLSetPos(stmt, row, SQL_POSITION, SQL_LOCK_NO_CHANGE);
            CHECK(rc == SQL_SUCCESS, "SQLSetPos(%d) rc %d", (int)row, rc);
            const struct Expected* e = &expected[base + row - 1];
            memset(text, 0, sizeof(text));
            rc = SQLGetData(stmt, textCol, SQL_C_CHAR, text, sizeof(text), &ind);
            CHECK(SQL_SUCCEEDED(rc) && (e->text ? strcmp((char*)text, e->text) == 0 : ind == SQL_NULL_DATA),
                  "row %d of rowset %d: '%s' rc %d", (int)row, round, text, rc);
            /* Any column in any order: the number after the text. */
            rc = SQLGetData(stmt, source == QUERY ? 1 : 17, SQL_C_SLONG, &number, 0, &ind);
            CHECK(SQL_SUCCEEDED(rc) && number == e->number, "number of row %d of rowset %d: %d", (int)row, round,
                  (int)number);
        }
        rc = SQLSetPos(stmt, fetched + 1, SQL_POSITION, SQL_LOCK_NO_CHANGE);
        CHECK(rc == SQL_ERROR, "SQLSetPos past the rowset rc %d", rc);
        rc = SQLSetPos(stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
        CHECK(rc == SQL_ERROR, "SQLSetPos(SQL_UPDATE) rc %d", rc);
        base += fetched;
        if (base >= (source == QUERY ? 7u : 6u))
            break;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s connection-string\n", argv[0]);
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = connectClient(argv[1], &env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        printf("FAIL connect rc %d\n", rc);
        diag(SQL_HANDLE_DBC, dbc);
        return 1;
    }
    static const struct Case cases[] = {
        {"query: one row at a time", QUERY, 1, 0, BY_COLUMN, 0, 0, 1},
        {"query: column-wise, fixed types with BufferLength 0", QUERY, 3, 0, BY_COLUMN, 0, 0, 1},
        {"query: column-wise, fixed types with a large BufferLength", QUERY, 3, 1, BY_COLUMN, 0, 100, 1},
        {"query: column-wise with a bind offset", QUERY, 4, 1, BY_COLUMN, 64, 0, 1},
        {"query: column-wise, array size set before the execute", QUERY, 5, 1, BY_COLUMN, 0, 0, 1},
        {"query: row-wise", QUERY, 3, 0, BY_ROW, 0, 0, 1},
        {"query: row-wise with a bind offset", QUERY, 2, 1, BY_ROW, (SQLLEN)(3 * sizeof(struct Row)), 0, 1},
        {"query: rowset larger than the result, no status pointers", QUERY, 10, 0, BY_COLUMN, 0, 0, 0},
        {"query: rowset larger than the result", QUERY, 10, 0, BY_ROW, 0, 0, 1},
        {"columns: one row at a time", COLUMNS, 1, 0, BY_COLUMN, 0, 0, 1},
        {"columns: column-wise, fixed types with BufferLength 0", COLUMNS, 2, 0, BY_COLUMN, 0, 0, 1},
        {"columns: column-wise with a bind offset", COLUMNS, 3, 1, BY_COLUMN, 64, 0, 1},
        {"columns: row-wise", COLUMNS, 3, 1, BY_ROW, 0, 0, 1},
        {"columns: row-wise with a bind offset", COLUMNS, 4, 0, BY_ROW, (SQLLEN)(2 * sizeof(struct Row)), 0, 1},
        {"columns: rowset larger than the result", COLUMNS, 8, 0, BY_COLUMN, 0, 0, 1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        runCase(dbc, &cases[i]);
    positionedReads(dbc, QUERY);
    positionedReads(dbc, COLUMNS);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("DONE %d\n", failures);
    return failures == 0 ? 0 : 1;
}
