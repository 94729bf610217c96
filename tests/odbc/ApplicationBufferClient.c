/* The application's buffers as an ODBC application binds them, through the
 * Driver Manager: SQL_ROWSET_SIZE apart from SQLFetch's row array, guard
 * bytes after every bound buffer, SQLGetData with buffers too small for the
 * next character, one description per column before and after the first
 * fetch, ARD records without a data pointer, numbers and dates cut to fit a
 * character buffer, SQL_C_NUMERIC with the ARD's precision and scale and
 * SQL_ARD_TYPE, SQL_ATTR_ROW_NUMBER, the row and column of a rowset fetch's
 * warnings, the verbose type of date and time columns, descriptor values
 * ODBC refuses (refused with nothing changed), SQL_RD_OFF, and values of
 * blanks only (values, not NULL).
 * Usage: application_buffer_client "DSN=...;UID=...;PWD=..." [large | pieces [SEED [SEEDS]]]
 * With "pieces" it reads the cells of the "Pieces" query in pieces of every
 * size and of random sizes (seeds SEED onwards, SEEDS of them, 1 and 8 unless
 * given); see piecesAsOdbcCounts.
 * With "large" it reads the one large cell of the "Big" query in 64 KB
 * pieces as SQL_C_CHAR and as SQL_C_WCHAR and prints "LARGE <chars> <bytes
 * of wide text> <CPU seconds of the char read> <CPU seconds of the wide read>
 * <accents of the char read> <accents of the wide read>" (the reading
 * thread's CPU time in SQLGetData), then the cells of the "Small" and the
 * "Big" query each read whole as both types, from the execution on, and
 * prints "WHOLE <CPU seconds of the small cell> <CPU seconds of the big
 * cell>" (the client process's CPU time, every thread of the driver's; the
 * big cell's from the two reads above).
 * Prints one line per failed check and "DONE <failures>" at the end. */
#include <sql.h>
#include <sqlext.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ClientChecks.h"

/* The SQLSTATE of a statement's diagnostic record ("" when there is none). */
static const char* stateOf(SQLHSTMT stmt, SQLSMALLINT record)
{
    static SQLCHAR state[6];
    SQLCHAR message[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    state[0] = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, record, state, &native, message, sizeof(message), &length)))
        state[0] = 0;
    return (const char*)state;
}

/* The query of the cases: seven rows; T is text with a two-byte, a
 * three-byte and a four-byte character, N a numeric column, I an integer,
 * D a date, TS a timestamp with a fraction, X a double; row 2 is NULL in
 * every column. */
static const char* const kQuery =
    "SELECT \"T\".\"T\" AS \"Bufs\", \"T\".\"N\", \"T\".\"I\", \"T\".\"D\", \"T\".\"TS\", "
    "\"T\".\"X\" FROM \"S\".\"T\"";

static SQLHSTMT run(SQLHDBC dbc, const char* sql)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(stmt, 1));
    return stmt;
}

static int untouched(const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0xAB)
            return 0;
    return 1;
}

/* SQL_ROWSET_SIZE is SQLExtendedFetch's: SQLFetch keeps writing one row into
 * buffers bound for one, with guard bytes after them untouched. */
static void rowsetSizeApart(SQLHDBC dbc)
{
    caseName = "SQL_ROWSET_SIZE apart from SQL_ATTR_ROW_ARRAY_SIZE";
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    CHECK(SQL_SUCCEEDED(SQLSetStmtAttr(stmt, SQL_ROWSET_SIZE, (SQLPOINTER)5, 0)), "set rowset size");
    SQLULEN value = 0;
    SQLGetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, &value, 0, NULL);
    CHECK(value == 1, "row array size %lu", (unsigned long)value);
    SQLGetStmtAttr(stmt, SQL_ROWSET_SIZE, &value, 0, NULL);
    CHECK(value == 5, "rowset size %lu", (unsigned long)value);
    SQLExecDirect(stmt, (SQLCHAR*)kQuery, SQL_NTS);
    struct {
        SQLINTEGER number;
        unsigned char guard[64];
    } one;
    struct {
        SQLLEN ind;
        unsigned char guard[64];
    } oneInd;
    memset(&one, 0xAB, sizeof(one));
    memset(&oneInd, 0xAB, sizeof(oneInd));
    SQLBindCol(stmt, 3, SQL_C_SLONG, &one.number, 0, &oneInd.ind);
    SQLRETURN rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d", rc);
    CHECK(one.number == 42, "number %d", (int)one.number);
    CHECK(untouched(one.guard, sizeof(one.guard)) && untouched(oneInd.guard, sizeof(oneInd.guard)),
          "bytes past the bound buffers were written");
    /* SQLExtendedFetch takes the rowset of 5 (on a cursor of its own: ODBC
     * does not mix it with SQLFetch). */
    SQLCloseCursor(stmt);
    SQLExecDirect(stmt, (SQLCHAR*)kQuery, SQL_NTS);
    SQLINTEGER numbers[5 + 8];
    SQLLEN inds[5 + 8];
    SQLUSMALLINT status[5 + 8];
    memset(numbers, 0xAB, sizeof(numbers));
    memset(status, 0xAB, sizeof(status));
    SQLBindCol(stmt, 3, SQL_C_SLONG, numbers, 0, inds);
    SQLULEN count = 0;
    rc = SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &count, status);
    CHECK(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO, "extended fetch rc %d %s", rc, stateOf(stmt, 1));
    CHECK(count == 5, "rows of the extended fetch %lu", (unsigned long)count);
    CHECK(untouched((const unsigned char*)&numbers[5], 8 * sizeof(SQLINTEGER)) &&
              untouched((const unsigned char*)&status[5], 8 * sizeof(SQLUSMALLINT)),
          "bytes past the rowset of 5 were written");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* SQLGetData with a buffer too small for the next character: 01004 with the
 * length still to come and the bytes it has room for; further calls with the
 * same buffer hand out the rest, and the pieces joined are the value. A
 * buffer with room for the terminator only moves nothing: HY090 for the same
 * buffer again, and a larger buffer goes on with nothing lost. */
struct PieceCase {
    const char* name;
    SQLSMALLINT cType;
    SQLLEN smallBuffer; /* bytes */
    size_t offsetChars; /* characters read with a large buffer first */
};

static void piecesMakeProgress(SQLHDBC dbc)
{
    static const struct PieceCase cases[] = {
        {"char: 2 bytes on a two-byte character", SQL_C_CHAR, 2, 0},
        {"char: 3 bytes on a three-byte character", SQL_C_CHAR, 3, 1},
        {"char: 4 bytes on a four-byte character", SQL_C_CHAR, 4, 2},
        {"char: 1 byte (the terminator only)", SQL_C_CHAR, 1, 0},
        {"wide: 4 bytes on a surrogate pair", SQL_C_WCHAR, 4, 2},
        {"wide: 2 bytes (the terminator only)", SQL_C_WCHAR, 2, 0},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        const struct PieceCase* c = &cases[k];
        caseName = c->name;
        SQLHSTMT stmt = run(dbc, kQuery);
        SQLFetch(stmt);
        const int wide = c->cType == SQL_C_WCHAR;
        /* The whole value in the target's form, read at once. */
        unsigned char whole[64], got[128], piece[64];
        SQLLEN wholeLength = 0, ind = 0;
        SQLGetData(stmt, 1, c->cType, whole, sizeof(whole), &wholeLength);
        SQLCloseCursor(stmt);
        SQLExecDirect(stmt, (SQLCHAR*)kQuery, SQL_NTS);
        SQLFetch(stmt);
        size_t have = 0;
        if (c->offsetChars > 0) {
            /* Just enough for the first characters (UTF-8 lengths 2, 3, 4;
             * UTF-16: one unit each for é and 東). */
            static const size_t kCharBytes[] = {2, 5, 9};
            const size_t bytes = wide ? c->offsetChars * 2 : kCharBytes[c->offsetChars - 1];
            const SQLRETURN rc = SQLGetData(stmt, 1, c->cType, piece, (SQLLEN)(bytes + (wide ? 2 : 1)), &ind);
            CHECK(rc == SQL_SUCCESS_WITH_INFO, "first piece rc %d", rc);
            memcpy(got, piece, bytes);
            have = bytes;
        }
        memset(piece, 0xAB, sizeof(piece));
        SQLRETURN rc = SQLGetData(stmt, 1, c->cType, piece, c->smallBuffer, &ind);
        CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(stateOf(stmt, 1), "01004") == 0, "stalled piece rc %d %s", rc,
              stateOf(stmt, 1));
        CHECK(ind == wholeLength - (SQLLEN)have, "length still to come %ld, expected %ld", (long)ind,
              (long)(wholeLength - (SQLLEN)have));
        CHECK(untouched(piece + c->smallBuffer, sizeof(piece) - (size_t)c->smallBuffer),
              "bytes past the buffer were written");
        const size_t unitBytes = wide ? 2 : 1;
        const size_t room = (size_t)c->smallBuffer - unitBytes;
        if (room > 0) {
            /* The small buffer itself reads the value to its end. */
            int calls = 0;
            for (;;) {
                /* ODBC's count: the whole rest, or on 01004 the buffer less
                 * the terminator, wherever that ends (never found by looking
                 * for the terminator: a value may hold a zero byte, and a
                 * short piece would join to another value). */
                const size_t n = rc == SQL_SUCCESS ? (size_t)ind : room;
                if (have + n <= sizeof(got)) {
                    memcpy(got + have, piece, n);
                    have += n;
                }
                if (rc != SQL_SUCCESS_WITH_INFO || ++calls > 64)
                    break;
                rc = SQLGetData(stmt, 1, c->cType, piece, c->smallBuffer, &ind);
            }
            CHECK(rc == SQL_SUCCESS, "the small buffer ended with rc %d after %d calls", rc, calls);
            CHECK((SQLLEN)have == wholeLength && memcmp(got, whole, have) == 0,
                  "read %lu bytes of %ld in small pieces, or other bytes", (unsigned long)have, (long)wholeLength);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            continue;
        }
        rc = SQLGetData(stmt, 1, c->cType, piece, c->smallBuffer, &ind);
        CHECK(rc == SQL_ERROR && strcmp(stateOf(stmt, 1), "HY090") == 0, "the same buffer again rc %d %s", rc,
              stateOf(stmt, 1));
        /* A larger buffer goes on; a loop until SQL_SUCCESS ends. */
        int calls = 0;
        for (;;) {
            rc = SQLGetData(stmt, 1, c->cType, piece, 8, &ind);
            if (rc == SQL_NO_DATA || rc == SQL_ERROR || ++calls > 20)
                break;
            const size_t unit = wide ? 2 : 1;
            /* ODBC's count: the whole rest, or the buffer less the
             * terminator. */
            const size_t n = rc == SQL_SUCCESS ? (size_t)ind : 8 - unit;
            if (have + n <= sizeof(got)) {
                memcpy(got + have, piece, n);
                have += n;
            }
            if (rc == SQL_SUCCESS)
                break;
        }
        CHECK(rc == SQL_SUCCESS, "the larger buffer ended with rc %d after %d calls", rc, calls);
        CHECK((SQLLEN)have == wholeLength && memcmp(got, whole, have) == 0, "read %lu bytes of %ld, or other bytes",
              (unsigned long)have, (long)wholeLength);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* A numeric column is a double for the result's whole life, and
 * SQL_C_DEFAULT bound before the first fetch receives a double. */
static void oneDescription(SQLHDBC dbc)
{
    caseName = "one description per column";
    SQLHSTMT stmt = run(dbc, kQuery);
    SQLSMALLINT before = 0, after = 0;
    SQLLEN attrBefore = 0, attrAfter = 0;
    SQLDescribeCol(stmt, 2, NULL, 0, NULL, &before, NULL, NULL, NULL);
    SQLColAttribute(stmt, 2, SQL_DESC_CONCISE_TYPE, NULL, 0, NULL, &attrBefore);
    SQLDOUBLE value = 0;
    SQLLEN ind = 0;
    SQLBindCol(stmt, 2, SQL_C_DEFAULT, &value, sizeof(value), &ind);
    const SQLRETURN rc = SQLFetch(stmt);
    SQLDescribeCol(stmt, 2, NULL, 0, NULL, &after, NULL, NULL, NULL);
    SQLColAttribute(stmt, 2, SQL_DESC_CONCISE_TYPE, NULL, 0, NULL, &attrAfter);
    CHECK(before == SQL_DOUBLE && after == SQL_DOUBLE, "SQLDescribeCol type %d, after the fetch %d", before, after);
    CHECK(attrBefore == SQL_DOUBLE && attrAfter == SQL_DOUBLE, "SQLColAttribute type %ld, after the fetch %ld",
          (long)attrBefore, (long)attrAfter);
    CHECK(rc == SQL_SUCCESS && value == 12345.6 && ind == sizeof(SQLDOUBLE), "fetch rc %d value %g ind %ld", rc, value,
          (long)ind);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* An ARD record with a type and no data pointer binds nothing: the NULL
 * row (no indicator either) fetches. */
static void recordWithoutDataPointer(SQLHDBC dbc)
{
    caseName = "ARD record without a data pointer";
    SQLHSTMT stmt = run(dbc, kQuery);
    SQLHDESC ard = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, NULL);
    CHECK(SQL_SUCCEEDED(SQLSetDescField(ard, 1, SQL_DESC_TYPE, (SQLPOINTER)SQL_C_CHAR, 0)), "set type");
    SQLINTEGER number = 0;
    SQLLEN ind = 0;
    SQLBindCol(stmt, 3, SQL_C_SLONG, &number, 0, &ind);
    SQLRETURN rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "row 1 rc %d %s", rc, stateOf(stmt, 1));
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS && ind == SQL_NULL_DATA, "row 2 (NULLs) rc %d %s", rc, stateOf(stmt, 1));
    SQLSMALLINT count = 0;
    SQLGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, NULL);
    CHECK(count == 3, "ARD count %d", count);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* Descriptor values: ODBC's refusals change nothing (the bound columns stay
 * bound and are filled), the values it allows are taken whole. Column 1 is
 * bound as text, column 3 (I, 42 in row 1) as an integer. */
struct DescValueCase {
    const char* name;
    int record;        /* 0: SQLSetDescField; 1: SQLSetDescRec */
    SQLSMALLINT rec;   /* the record number */
    SQLSMALLINT field; /* SQLSetDescField's field; SQLSetDescRec's type */
    SQLLEN value;      /* the field's value; SQLSetDescRec's octet length */
    const char* state; /* NULL: accepted */
    SQLSMALLINT count; /* SQL_DESC_COUNT afterwards */
    int filled;        /* column 3 receives 42 at the fetch */
};

static const struct DescValueCase kDescValues[] = {
    {"SQL_DESC_COUNT 32768", 0, 0, SQL_DESC_COUNT, 32768, "07009", 3, 1},
    {"SQL_DESC_COUNT 65536", 0, 0, SQL_DESC_COUNT, 65536, "07009", 3, 1},
    {"SQL_DESC_COUNT -2", 0, 0, SQL_DESC_COUNT, -2, "07009", 3, 1},
    {"SQL_DESC_COUNT 100 adds unbound records", 0, 0, SQL_DESC_COUNT, 100, NULL, 100, 1},
    {"SQL_DESC_COUNT 2 unbinds column 3", 0, 0, SQL_DESC_COUNT, 2, NULL, 2, 0},
    {"SQL_DESC_TYPE 12345", 0, 3, SQL_DESC_TYPE, 12345, "HY021", 3, 1},
    {"SQL_DESC_TYPE 0", 0, 3, SQL_DESC_TYPE, 0, "HY021", 3, 1},
    {"SQL_DESC_OCTET_LENGTH -5", 0, 1, SQL_DESC_OCTET_LENGTH, -5, "HY090", 3, 1},
    {"SQLSetDescRec type 777", 1, 3, 777, 4, "HY021", 3, 1},
    {"SQLSetDescRec length -5", 1, 3, SQL_C_SLONG, -5, "HY090", 3, 1},
    {"SQLSetDescRec of a C type", 1, 3, SQL_C_SLONG, 4, NULL, 3, 1},
};

static const char* descStateOf(SQLHDESC desc)
{
    static SQLCHAR state[6];
    SQLCHAR message[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    state[0] = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_DESC, desc, 1, state, &native, message, sizeof(message), &length)))
        state[0] = 0;
    return (const char*)state;
}

static void descriptorValues(SQLHDBC dbc)
{
    for (size_t i = 0; i < sizeof kDescValues / sizeof kDescValues[0]; ++i) {
        const struct DescValueCase* c = &kDescValues[i];
        caseName = c->name;
        SQLHSTMT stmt = run(dbc, kQuery);
        SQLHDESC ard = SQL_NULL_HDESC;
        SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, NULL);
        unsigned char text[40];
        SQLINTEGER number = 0;
        SQLLEN textInd = 0, numberInd = 0;
        SQLBindCol(stmt, 1, SQL_C_CHAR, text, sizeof text, &textInd);
        SQLBindCol(stmt, 3, SQL_C_SLONG, &number, 0, &numberInd);
        SQLRETURN rc = c->record
                           ? SQLSetDescRec(ard, c->rec, c->field, 0, c->value, 0, 0, &number, &numberInd, &numberInd)
                           : SQLSetDescField(ard, c->rec, c->field, (SQLPOINTER)c->value, 0);
        if (c->state)
            CHECK(rc == SQL_ERROR && strcmp(descStateOf(ard), c->state) == 0, "rc %d state '%s', expected %s", rc,
                  descStateOf(ard), c->state);
        else
            CHECK(SQL_SUCCEEDED(rc), "rc %d state '%s'", rc, descStateOf(ard));
        SQLSMALLINT count = -1;
        SQLINTEGER length = -1;
        rc = SQLGetDescField(ard, 0, SQL_DESC_COUNT, NULL, 0, &length);
        CHECK(rc == SQL_SUCCESS && length == (SQLINTEGER)sizeof(SQLSMALLINT),
              "SQL_DESC_COUNT without a buffer: rc %d length %d", rc, (int)length);
        SQLGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, NULL);
        CHECK(count == c->count, "SQL_DESC_COUNT %d, expected %d", count, c->count);
        number = -1;
        rc = SQLFetch(stmt);
        CHECK(SQL_SUCCEEDED(rc), "fetch rc %d %s", rc, stateOf(stmt, 1));
        if (c->filled)
            CHECK(number == 42, "column 3 holds %d after the fetch", (int)number);
        else
            CHECK(number == -1, "column 3 unbound, yet it holds %d", (int)number);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* SQL_RD_OFF: the fetch moves the cursor and fills no bound buffer;
 * SQLGetData reads the row it stands on; SQL_RD_ON fills them again. */
static void retrieveDataOff(SQLHDBC dbc)
{
    caseName = "SQL_RD_OFF";
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLRETURN rc = SQLSetStmtAttr(stmt, SQL_ATTR_RETRIEVE_DATA, (SQLPOINTER)SQL_RD_OFF, 0);
    CHECK(rc == SQL_SUCCESS, "set SQL_RD_OFF rc %d", rc);
    SQLULEN retrieve = 99;
    SQLGetStmtAttr(stmt, SQL_ATTR_RETRIEVE_DATA, &retrieve, 0, NULL);
    CHECK(retrieve == SQL_RD_OFF, "SQL_ATTR_RETRIEVE_DATA reads %lu", (unsigned long)retrieve);
    rc = SQLExecDirect(stmt, (SQLCHAR*)kQuery, SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(stmt, 1));
    unsigned char guarded[8];
    SQLLEN ind = 12345;
    memset(guarded, 0xAB, sizeof guarded);
    SQLBindCol(stmt, 3, SQL_C_SLONG, guarded, 0, &ind);
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d", rc);
    CHECK(untouched(guarded, sizeof guarded) && ind == 12345, "SQL_RD_OFF filled the bound buffer (ind %ld)",
          (long)ind);
    SQLINTEGER number = 0;
    SQLLEN numberInd = 0;
    rc = SQLGetData(stmt, 3, SQL_C_SLONG, &number, 0, &numberInd);
    CHECK(SQL_SUCCEEDED(rc) && number == 42, "SQLGetData on the row: rc %d value %d", rc, (int)number);
    rc = SQLSetStmtAttr(stmt, SQL_ATTR_RETRIEVE_DATA, (SQLPOINTER)7, 0);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(stmt, 1), "HY024") == 0, "SQL_ATTR_RETRIEVE_DATA 7: rc %d %s", rc,
          stateOf(stmt, 1));
    SQLSetStmtAttr(stmt, SQL_ATTR_RETRIEVE_DATA, (SQLPOINTER)SQL_RD_ON, 0);
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS && ind == SQL_NULL_DATA, "row 2 with SQL_RD_ON: rc %d ind %ld", rc, (long)ind);
    rc = SQLFetch(stmt);
    memcpy(&number, guarded, sizeof number);
    CHECK(rc == SQL_SUCCESS && number == 3 && ind == sizeof(SQLINTEGER), "row 3 with SQL_RD_ON: rc %d value %d", rc,
          (int)number);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* Values of blanks only are values on every reading path (bound and read
 * with SQLGetData, narrow and wide); an empty cell and a missing one are
 * NULL. */
static void blankValues(SQLHDBC dbc)
{
    static const char* const kExpected[] = {" ", "\t\n", "  tab\n", NULL, NULL, "x"};
    for (int wide = 0; wide < 2; ++wide) {
        for (int bound = 0; bound < 2; ++bound) {
            caseName = wide ? (bound ? "blank values, bound wide" : "blank values, SQLGetData wide")
                            : (bound ? "blank values, bound" : "blank values, SQLGetData");
            SQLHSTMT stmt = run(dbc, "SELECT \"T\".\"T\" AS \"Blank\" FROM \"S\".\"T\"");
            SQLWCHAR buffer[16];
            SQLLEN ind = 0;
            const SQLSMALLINT cType = wide ? SQL_C_WCHAR : SQL_C_CHAR;
            if (bound)
                SQLBindCol(stmt, 1, cType, buffer, sizeof buffer, &ind);
            for (size_t row = 0; row < sizeof kExpected / sizeof kExpected[0]; ++row) {
                memset(buffer, 0, sizeof buffer);
                SQLRETURN rc = SQLFetch(stmt);
                CHECK(rc == SQL_SUCCESS, "row %lu fetch rc %d", (unsigned long)row + 1, rc);
                if (!bound)
                    rc = SQLGetData(stmt, 1, cType, buffer, sizeof buffer, &ind);
                CHECK(SQL_SUCCEEDED(rc), "row %lu read rc %d", (unsigned long)row + 1, rc);
                const char* want = kExpected[row];
                if (!want) {
                    CHECK(ind == SQL_NULL_DATA, "row %lu: NULL expected, indicator %ld", (unsigned long)row + 1,
                          (long)ind);
                    continue;
                }
                char got[16] = {0};
                for (size_t k = 0; k < 15; ++k)
                    got[k] = wide ? (char)buffer[k] : ((const char*)buffer)[k];
                const SQLLEN unit = wide ? (SQLLEN)sizeof(SQLWCHAR) : 1;
                CHECK(ind == (SQLLEN)strlen(want) * unit && strcmp(got, want) == 0,
                      "row %lu: '%s' (indicator %ld), expected '%s'", (unsigned long)row + 1, got, (long)ind, want);
            }
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        }
    }
}

/* Numbers, dates and timestamps into character buffers: whole digits and
 * date fields that do not fit are 22003, a cut fraction 01004. */
struct CutCase {
    const char* name;
    SQLUSMALLINT column;
    SQLSMALLINT cType;
    SQLLEN buffer;
    SQLRETURN rc;
    const char* state;
    const char* text; /* what the buffer holds (ASCII; NULL: not checked) */
};

static void cutToFit(SQLHDBC dbc)
{
    static const struct CutCase cases[] = {
        {"42 into 2 bytes", 3, SQL_C_CHAR, 2, SQL_ERROR, "22003", NULL},
        {"42 into 3 bytes", 3, SQL_C_CHAR, 3, SQL_SUCCESS, "", "42"},
        {"12.5 into 4 bytes", 6, SQL_C_CHAR, 4, SQL_SUCCESS_WITH_INFO, "01004", "12."},
        {"12.5 into 2 bytes", 6, SQL_C_CHAR, 2, SQL_ERROR, "22003", NULL},
        {"42 into 4 wide bytes", 3, SQL_C_WCHAR, 4, SQL_ERROR, "22003", NULL},
        {"date into 5 bytes", 4, SQL_C_CHAR, 5, SQL_ERROR, "22003", NULL},
        {"date into 10 bytes", 4, SQL_C_CHAR, 10, SQL_ERROR, "22003", NULL},
        {"date into 11 bytes", 4, SQL_C_CHAR, 11, SQL_SUCCESS, "", "2024-05-06"},
        {"timestamp into 15 bytes", 5, SQL_C_CHAR, 15, SQL_ERROR, "22003", NULL},
        {"timestamp into 20 bytes", 5, SQL_C_CHAR, 20, SQL_SUCCESS_WITH_INFO, "01004", "2024-05-06 07:08:09"},
        {"timestamp into 22 bytes", 5, SQL_C_CHAR, 22, SQL_SUCCESS_WITH_INFO, "01004", "2024-05-06 07:08:09.1"},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        const struct CutCase* c = &cases[k];
        caseName = c->name;
        SQLHSTMT stmt = run(dbc, kQuery);
        SQLFetch(stmt);
        char buffer[64];
        SQLLEN ind = 0;
        memset(buffer, 0xAB, sizeof(buffer));
        const SQLRETURN rc = SQLGetData(stmt, c->column, c->cType, buffer, c->buffer, &ind);
        CHECK(rc == c->rc && strcmp(stateOf(stmt, 1), c->state) == 0, "rc %d %s", rc, stateOf(stmt, 1));
        if (c->text)
            CHECK(strcmp(buffer, c->text) == 0, "text %.30s", buffer);
        CHECK(untouched((unsigned char*)buffer + c->buffer, sizeof(buffer) - (size_t)c->buffer),
              "bytes past the buffer were written");
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    /* The same through a bound column in a fetch. */
    caseName = "bound: 42 into 2 bytes";
    SQLHSTMT stmt = run(dbc, kQuery);
    char small[2];
    SQLLEN ind = 0;
    SQLBindCol(stmt, 3, SQL_C_CHAR, small, sizeof(small), &ind);
    const SQLRETURN rc = SQLFetch(stmt);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(stmt, 1), "22003") == 0, "fetch rc %d %s", rc, stateOf(stmt, 1));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

static unsigned numericValue(const SQL_NUMERIC_STRUCT* n)
{
    return (unsigned)n->val[0] | ((unsigned)n->val[1] << 8) | ((unsigned)n->val[2] << 16);
}

/* SQL_C_NUMERIC takes the ARD record's precision and scale (scale 0
 * without one); SQL_ARD_TYPE reads the column as the record says. */
static void numericStructures(SQLHDBC dbc)
{
    caseName = "SQL_C_NUMERIC default scale";
    SQLHSTMT stmt = run(dbc, kQuery);
    SQLFetch(stmt);
    SQL_NUMERIC_STRUCT n;
    SQLLEN ind = 0;
    memset(&n, 0, sizeof(n));
    SQLRETURN rc = SQLGetData(stmt, 6, SQL_C_NUMERIC, &n, sizeof(n), &ind);
    CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(stateOf(stmt, 1), "01S07") == 0, "rc %d %s", rc, stateOf(stmt, 1));
    CHECK(n.scale == 0 && numericValue(&n) == 12 && n.sign == 1, "12.5 as scale %d value %u", n.scale,
          numericValue(&n));
    /* The value went out whole, with its warning: a loop until SQL_SUCCESS
     * ends here. */
    rc = SQLGetData(stmt, 6, SQL_C_NUMERIC, &n, sizeof(n), &ind);
    CHECK(rc == SQL_NO_DATA, "a second read rc %d %s", rc, stateOf(stmt, 1));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    caseName = "SQL_ARD_TYPE with precision 10 and scale 2";
    stmt = run(dbc, kQuery);
    SQLHDESC ard = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, NULL);
    SQLSetDescField(ard, 6, SQL_DESC_TYPE, (SQLPOINTER)SQL_C_NUMERIC, 0);
    SQLSetDescField(ard, 6, SQL_DESC_PRECISION, (SQLPOINTER)10, 0);
    SQLSetDescField(ard, 6, SQL_DESC_SCALE, (SQLPOINTER)2, 0);
    SQLFetch(stmt);
    memset(&n, 0, sizeof(n));
    rc = SQLGetData(stmt, 6, SQL_ARD_TYPE, &n, sizeof(n), &ind);
    CHECK(rc == SQL_SUCCESS, "rc %d %s", rc, stateOf(stmt, 1));
    CHECK(n.precision == 10 && n.scale == 2 && numericValue(&n) == 1250, "precision %d scale %d value %u", n.precision,
          n.scale, numericValue(&n));
    /* Precision 2 cannot hold 12.50. */
    SQLSetDescField(ard, 6, SQL_DESC_PRECISION, (SQLPOINTER)2, 0);
    char text[32];
    SQLGetData(stmt, 2, SQL_C_CHAR, text, sizeof(text), &ind); /* another column: column 6 starts over */
    rc = SQLGetData(stmt, 6, SQL_ARD_TYPE, &n, sizeof(n), &ind);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(stmt, 1), "22003") == 0, "precision 2: rc %d %s", rc, stateOf(stmt, 1));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* SQL_ATTR_ROW_NUMBER: the number of the row the cursor stands on. */
static void rowNumbers(SQLHDBC dbc)
{
    caseName = "SQL_ATTR_ROW_NUMBER";
    SQLHSTMT stmt = run(dbc, kQuery);
    SQLULEN number = 99;
    SQLFetch(stmt);
    SQLFetch(stmt);
    SQLGetStmtAttr(stmt, SQL_ATTR_ROW_NUMBER, &number, 0, NULL);
    CHECK(number == 2, "after two fetches %lu", (unsigned long)number);
    /* A rowset of 3: the cursor stands on its first row, SQLSetPos moves it. */
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)3, 0);
    SQLFetch(stmt);
    SQLGetStmtAttr(stmt, SQL_ATTR_ROW_NUMBER, &number, 0, NULL);
    CHECK(number == 3, "first row of the rowset %lu", (unsigned long)number);
    SQLSetPos(stmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE);
    SQLGetStmtAttr(stmt, SQL_ATTR_ROW_NUMBER, &number, 0, NULL);
    CHECK(number == 5, "third row of the rowset %lu", (unsigned long)number);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* A rowset fetch's 01004 records name their row of the rowset and their
 * column. */
static void warningRowsAndColumns(SQLHDBC dbc)
{
    caseName = "SQL_DIAG_ROW_NUMBER and SQL_DIAG_COLUMN_NUMBER";
    SQLHSTMT stmt = run(dbc, kQuery);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)3, 0);
    char texts[3][4];
    SQLLEN inds[3];
    SQLBindCol(stmt, 1, SQL_C_CHAR, texts, sizeof(texts[0]), inds);
    const SQLRETURN rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS_WITH_INFO, "fetch rc %d", rc);
    SQLINTEGER records = 0;
    SQLGetDiagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_NUMBER, &records, 0, NULL);
    /* Rows 1 and 3 are cut (row 2 is NULL). */
    CHECK(records == 2, "records %d", (int)records);
    const SQLLEN expectedRows[] = {1, 3};
    for (SQLSMALLINT r = 1; r <= records && r <= 2; ++r) {
        SQLLEN row = 0;
        SQLINTEGER column = 0;
        SQLGetDiagField(SQL_HANDLE_STMT, stmt, r, SQL_DIAG_ROW_NUMBER, &row, 0, NULL);
        SQLGetDiagField(SQL_HANDLE_STMT, stmt, r, SQL_DIAG_COLUMN_NUMBER, &column, 0, NULL);
        CHECK(row == expectedRows[r - 1] && column == 1, "record %d: row %ld column %d", r, (long)row, (int)column);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* SQL_DESC_TYPE of date and time columns is SQL_DATETIME, as the IRD says;
 * SQL_DESC_CONCISE_TYPE the concise type. */
static void verboseTypes(SQLHDBC dbc)
{
    caseName = "SQL_DESC_TYPE of date and time columns";
    SQLHSTMT stmt = run(dbc, kQuery);
    const SQLUSMALLINT columns[] = {4, 5};
    const SQLLEN concise[] = {SQL_TYPE_DATE, SQL_TYPE_TIMESTAMP};
    SQLHDESC ird = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, NULL);
    for (int i = 0; i < 2; ++i) {
        SQLLEN type = 0, conciseType = 0;
        SQLSMALLINT irdType = 0;
        SQLColAttribute(stmt, columns[i], SQL_DESC_TYPE, NULL, 0, NULL, &type);
        SQLColAttribute(stmt, columns[i], SQL_DESC_CONCISE_TYPE, NULL, 0, NULL, &conciseType);
        SQLGetDescField(ird, (SQLSMALLINT)columns[i], SQL_DESC_TYPE, &irdType, 0, NULL);
        CHECK(type == SQL_DATETIME && irdType == SQL_DATETIME && conciseType == concise[i],
              "column %d: type %ld (IRD %d), concise %ld", columns[i], (long)type, irdType, (long)conciseType);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* CPU time: of the calling thread (CLOCK_THREAD_CPUTIME_ID), the work of
 * the reads themselves, or of the client process (CLOCK_PROCESS_CPUTIME_ID),
 * with the driver's threads that receive and read the page. A loaded
 * machine stretches neither as it stretches the wall clock, and neither
 * counts the server's work. */
static double cpuSeconds(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs the query of the one large cell named alias and reads the cell in
 * 64 KB pieces: the bytes read (terminators aside), the reading thread's
 * CPU time in SQLGetData (seconds) and the process's CPU time from the
 * execution to the last piece (wholeSeconds). */
static size_t readLarge(SQLHDBC dbc, const char* alias, SQLSMALLINT cType, double* seconds, double* wholeSeconds,
                        size_t* accents)
{
    char sql[128];
    snprintf(sql, sizeof(sql), "SELECT \"T\".\"T\" AS \"%s\" FROM \"S\".\"T\"", alias);
    const double wholeStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    SQLHSTMT stmt = run(dbc, sql);
    SQLFetch(stmt);
    const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
    static unsigned char piece[64 * 1024];
    size_t total = 0;
    *accents = 0;
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int calls = 0; calls < 10000; ++calls) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(stmt, 1, cType, piece, sizeof(piece), &ind);
        if (rc == SQL_NO_DATA)
            break;
        CHECK(SQL_SUCCEEDED(rc), "large read rc %d %s", rc, stateOf(stmt, 1));
        if (!SQL_SUCCEEDED(rc))
            break;
        size_t n = rc == SQL_SUCCESS ? (size_t)ind : sizeof(piece) - unit;
        if (rc == SQL_SUCCESS_WITH_INFO) /* a piece may end before a character that does not fit */
            while (n > 0 && (unit == 1 ? piece[n - 1] == 0 : (piece[n - 1] | piece[n - 2]) == 0))
                n -= unit;
        for (size_t i = 0; i + unit <= n; i += unit)
            if (unit == 1 ? piece[i] == 0xC3 : (piece[i] == 0xE9 && piece[i + 1] == 0))
                ++*accents;
        total += n;
        if (rc == SQL_SUCCESS)
            break;
    }
    *seconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    *wholeSeconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - wholeStart;
    return total;
}

/* The process's CPU time to read the cell of the "Small" query whole, as
 * SQL_C_CHAR and as SQL_C_WCHAR: the least of two tries, so that the fixed
 * costs of a first execution do not stand for the read. */
static double smallReadSeconds(SQLHDBC dbc)
{
    double least = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        double sum = 0;
        for (int wide = 0; wide < 2; ++wide) {
            double seconds = 0, whole = 0;
            size_t accents = 0;
            readLarge(dbc, "Small", wide ? SQL_C_WCHAR : SQL_C_CHAR, &seconds, &whole, &accents);
            sum += whole;
        }
        if (least < 0 || sum < least)
            least = sum;
    }
    return least;
}

/* A length and an indicator buffer set apart through the row descriptor
 * (SQLSetDescRec; SQLSetDescField beside SQLBindCol), for one row and for
 * row arrays bound by column and by row with a bind offset: NULL goes to
 * the indicator alone, a value's length to the length buffer alone and 0
 * to the indicator; the descriptor gives each pointer back. Guard bytes
 * after every buffer; a length the driver must not write keeps its fill. */
static SQLLEN filledLength(void)
{
    SQLLEN v;
    memset(&v, 0xAB, sizeof(v));
    return v;
}

static void lengthAndIndicatorApart(SQLHDBC dbc)
{
    caseName = "length and indicator apart, one row";
    SQLHSTMT stmt = run(dbc, kQuery);
    SQLHDESC ard = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, NULL);
    struct {
        char text[32];
        SQLLEN length;
        SQLLEN indicator;
        unsigned char guard[16];
    } t;
    struct {
        SQLINTEGER number;
        SQLLEN length;
        SQLLEN indicator;
        unsigned char guard[16];
    } n;
    memset(&t, 0xAB, sizeof(t));
    memset(&n, 0xAB, sizeof(n));
    SQLRETURN rc = SQLSetDescRec(ard, 1, SQL_C_CHAR, 0, sizeof(t.text), 0, 0, t.text, &t.length, &t.indicator);
    CHECK(rc == SQL_SUCCESS, "SQLSetDescRec rc %d %s", rc, stateOf(stmt, 1));
    SQLBindCol(stmt, 3, SQL_C_SLONG, &n.number, 0, &n.length);
    rc = SQLSetDescField(ard, 3, SQL_DESC_INDICATOR_PTR, &n.indicator, 0);
    CHECK(rc == SQL_SUCCESS, "SQLSetDescField rc %d", rc);
    SQLPOINTER p = NULL;
    SQLGetDescField(ard, 1, SQL_DESC_INDICATOR_PTR, &p, sizeof(p), NULL);
    CHECK(p == &t.indicator, "indicator pointer of record 1 %p", p);
    SQLGetDescField(ard, 1, SQL_DESC_OCTET_LENGTH_PTR, &p, sizeof(p), NULL);
    CHECK(p == &t.length, "length pointer of record 1 %p", p);
    SQLGetDescField(ard, 3, SQL_DESC_INDICATOR_PTR, &p, sizeof(p), NULL);
    CHECK(p == &n.indicator, "indicator pointer of record 3 %p", p);
    SQLGetDescField(ard, 3, SQL_DESC_OCTET_LENGTH_PTR, &p, sizeof(p), NULL);
    CHECK(p == &n.length, "length pointer of record 3 %p", p);
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d %s", rc, stateOf(stmt, 1));
    CHECK(t.length == 11 && t.indicator == 0 &&
              strcmp(t.text, "\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80"
                             "ab") == 0,
          "text row 1: length %ld indicator %ld", (long)t.length, (long)t.indicator);
    CHECK(n.number == 42 && n.length == 4 && n.indicator == 0, "number row 1: %d length %ld indicator %ld",
          (int)n.number, (long)n.length, (long)n.indicator);
    t.length = filledLength();
    n.length = filledLength();
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch of the NULL row rc %d %s", rc, stateOf(stmt, 1));
    CHECK(t.indicator == SQL_NULL_DATA && t.length == filledLength(), "text NULL: length %ld indicator %ld",
          (long)t.length, (long)t.indicator);
    CHECK(n.indicator == SQL_NULL_DATA && n.length == filledLength() && n.number == 42,
          "number NULL: %d length %ld indicator %ld", (int)n.number, (long)n.length, (long)n.indicator);
    CHECK(untouched(t.guard, sizeof(t.guard)) && untouched(n.guard, sizeof(n.guard)),
          "bytes past the bound buffers were written");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    caseName = "length and indicator apart, column-wise array";
    stmt = run(dbc, kQuery);
    SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, NULL);
    SQLINTEGER numbers[3 + 4];
    SQLLEN lengths[3 + 4];
    SQLLEN inds[3 + 4];
    memset(numbers, 0xAB, sizeof(numbers));
    memset(lengths, 0xAB, sizeof(lengths));
    memset(inds, 0xAB, sizeof(inds));
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)3, 0);
    SQLBindCol(stmt, 3, SQL_C_SLONG, numbers, 0, lengths);
    SQLSetDescField(ard, 3, SQL_DESC_INDICATOR_PTR, inds, 0);
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d %s", rc, stateOf(stmt, 1));
    CHECK(numbers[0] == 42 && lengths[0] == 4 && inds[0] == 0, "row 1: %d %ld %ld", (int)numbers[0], (long)lengths[0],
          (long)inds[0]);
    CHECK(inds[1] == SQL_NULL_DATA && lengths[1] == filledLength(), "row 2: length %ld indicator %ld", (long)lengths[1],
          (long)inds[1]);
    CHECK(numbers[2] == 3 && lengths[2] == 4 && inds[2] == 0, "row 3: %d %ld %ld", (int)numbers[2], (long)lengths[2],
          (long)inds[2]);
    CHECK(untouched((const unsigned char*)&numbers[3], 4 * sizeof(SQLINTEGER)) &&
              untouched((const unsigned char*)&lengths[3], 4 * sizeof(SQLLEN)) &&
              untouched((const unsigned char*)&inds[3], 4 * sizeof(SQLLEN)),
          "bytes past the arrays were written");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    caseName = "length and indicator apart, row-wise array with an offset";
    stmt = run(dbc, kQuery);
    SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, NULL);
    struct Row {
        SQLINTEGER number;
        SQLLEN length;
        SQLLEN indicator;
    } rows[1 + 2 + 2];
    memset(rows, 0xAB, sizeof(rows));
    SQLLEN offset = sizeof(struct Row); /* the rows land from rows[1] on */
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, (SQLPOINTER)sizeof(struct Row), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)2, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0);
    SQLBindCol(stmt, 3, SQL_C_SLONG, &rows[0].number, 0, &rows[0].length);
    SQLSetDescField(ard, 3, SQL_DESC_INDICATOR_PTR, &rows[0].indicator, 0);
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d %s", rc, stateOf(stmt, 1));
    CHECK(rows[1].number == 42 && rows[1].length == 4 && rows[1].indicator == 0, "row 1: %d %ld %ld",
          (int)rows[1].number, (long)rows[1].length, (long)rows[1].indicator);
    CHECK(rows[2].indicator == SQL_NULL_DATA && rows[2].length == filledLength(), "row 2: length %ld indicator %ld",
          (long)rows[2].length, (long)rows[2].indicator);
    CHECK(untouched((const unsigned char*)&rows[0], sizeof(rows[0])) &&
              untouched((const unsigned char*)&rows[3], 2 * sizeof(rows[0])),
          "bytes outside the offset rows were written");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ODBC 2's SQL_COLUMN_PRECISION is ODBC 3's column size, for text too (an
 * ODBC 2 application sizes its buffers by it). */
static void odbc2Precision(SQLHDBC dbc)
{
    caseName = "SQL_COLUMN_PRECISION";
    SQLHSTMT stmt = run(dbc, kQuery);
    const SQLUSMALLINT columns[] = {1, 2, 3, 4};
    for (size_t i = 0; i < sizeof columns / sizeof columns[0]; ++i) {
        SQLULEN size = 0;
        SQLSMALLINT type = 0;
        SQLDescribeCol(stmt, columns[i], NULL, 0, NULL, &type, &size, NULL, NULL);
        SQLLEN precision = -1;
        const SQLRETURN rc = SQLColAttributes(stmt, columns[i], SQL_COLUMN_PRECISION, NULL, 0, NULL, &precision);
        CHECK(SQL_SUCCEEDED(rc) && size > 0 && precision == (SQLLEN)size,
              "column %d (type %d): SQL_COLUMN_PRECISION %ld, column size %lu", columns[i], type, (long)precision,
              (unsigned long)size);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* Pieces as ODBC counts them, over the cells of the "Pieces" query (texts
 * of one- to four-byte characters). Each cell is read whole as SQL_C_CHAR
 * and as SQL_C_WCHAR (printed as "CELL <row> <hex of the UTF-8>"; the wide
 * value must be its UTF-16), then with every buffer size from 1 to beyond
 * the value, by SQLGetData and by a bound column, and by SQLGetData with a
 * random size for each call (seeds from the command line). On 01004 a piece
 * holds the buffer less the terminator (a wide buffer counted in whole
 * units), wherever that ends, the terminator after it and nothing past the
 * buffer written; the length is what remains. The pieces are joined by that
 * count, never by looking for the terminator, and make the value. */
#define PIECE_ROWS 64
#define PIECE_BYTES 512
static const char* const kPiecesQuery = "SELECT \"T\".\"T\" AS \"Pieces\" FROM \"S\".\"T\"";

struct PieceCell {
    unsigned char bytes[PIECE_BYTES];
    size_t length;
};
static struct PieceCell narrowCells[PIECE_ROWS], wideCells[PIECE_ROWS];
static size_t pieceRows = 0;

/* The UTF-16 of valid UTF-8. */
static size_t utf16Of(const unsigned char* in, size_t n, unsigned char* out)
{
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        unsigned cp = in[i];
        size_t more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
        cp &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        for (size_t k = 1; k <= more; ++k)
            cp = (cp << 6) | (in[i + k] & 0x3F);
        i += more + 1;
        if (cp >= 0x10000) {
            const unsigned v = cp - 0x10000;
            const unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
            out[o++] = hi & 0xFF, out[o++] = hi >> 8, out[o++] = lo & 0xFF, out[o++] = lo >> 8;
        } else {
            out[o++] = cp & 0xFF, out[o++] = cp >> 8;
        }
    }
    return o;
}

/* The room of a piece: the buffer less the terminator, in whole units. */
static size_t roomOf(SQLSMALLINT cType, SQLLEN bufferLength)
{
    if (cType == SQL_C_WCHAR)
        return bufferLength >= 4 ? (size_t)(bufferLength / 2 - 1) * 2 : 0;
    return bufferLength >= 2 ? (size_t)bufferLength - 1 : 0;
}

/* One call's piece checked against the value at the offset; returns the
 * count joined (0 for a buffer without room). */
static size_t checkPiece(SQLSMALLINT cType, SQLRETURN rc, SQLHSTMT stmt, const unsigned char* buffer,
                         SQLLEN bufferLength, SQLLEN ind, const struct PieceCell* cell, size_t offset, size_t row,
                         const char* how)
{
    const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
    const size_t remaining = cell->length - offset;
    const size_t room = roomOf(cType, bufferLength);
    const size_t n = remaining <= room ? remaining : room;
    if (remaining <= room) {
        CHECK(rc == SQL_SUCCESS, "%s row %lu size %ld at %lu: rc %d %s", how, (unsigned long)row, (long)bufferLength,
              (unsigned long)offset, rc, stateOf(stmt, 1));
    } else {
        CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(stateOf(stmt, 1), "01004") == 0,
              "%s row %lu size %ld at %lu: rc %d %s, expected 01004", how, (unsigned long)row, (long)bufferLength,
              (unsigned long)offset, rc, stateOf(stmt, 1));
    }
    CHECK(ind == (SQLLEN)remaining || (rc == SQL_SUCCESS_WITH_INFO && ind == SQL_NO_TOTAL),
          "%s row %lu size %ld at %lu: length %ld, %lu remain", how, (unsigned long)row, (long)bufferLength,
          (unsigned long)offset, (long)ind, (unsigned long)remaining);
    CHECK(memcmp(buffer, cell->bytes + offset, n) == 0, "%s row %lu size %ld at %lu: other bytes than the value's", how,
          (unsigned long)row, (long)bufferLength, (unsigned long)offset);
    if ((size_t)bufferLength >= n + unit)
        CHECK(buffer[n] == 0 && buffer[n + unit - 1] == 0, "%s row %lu size %ld at %lu: no terminator after %lu bytes",
              how, (unsigned long)row, (long)bufferLength, (unsigned long)offset, (unsigned long)n);
    CHECK(untouched(buffer + bufferLength, 16), "%s row %lu size %ld: bytes past the buffer were written", how,
          (unsigned long)row, (long)bufferLength);
    return n;
}

/* Reads the current row's cell with SQLGetData, each call's buffer size
 * from sizes (called with the offset so far); joins by ODBC's count. */
static void readPieces(SQLHSTMT stmt, SQLSMALLINT cType, size_t row, SQLLEN (*size)(size_t offset, size_t length),
                       const char* how)
{
    const struct PieceCell* cell = cType == SQL_C_WCHAR ? &wideCells[row] : &narrowCells[row];
    unsigned char buffer[PIECE_BYTES + 16];
    unsigned char joined[PIECE_BYTES];
    size_t have = 0;
    int stalledBefore = 0;
    for (int calls = 0; calls <= 2 * PIECE_BYTES + 2; ++calls) {
        /* A buffer without room moves nothing, and the same again is an
         * error: the call after it has room for one unit. */
        const SQLLEN bufferLength = stalledBefore ? (cType == SQL_C_WCHAR ? 4 : 2) : size(have, cell->length);
        memset(buffer, 0xAB, sizeof(buffer));
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(stmt, 1, cType, buffer, bufferLength, &ind);
        if (have == cell->length && calls > 0) {
            CHECK(rc == SQL_NO_DATA, "%s row %lu: rc %d after the last piece", how, (unsigned long)row, rc);
            break;
        }
        const size_t n = checkPiece(cType, rc, stmt, buffer, bufferLength, ind, cell, have, row, how);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            break;
        if (n == 0 && have < cell->length) {
            /* Room for the terminator only: a larger buffer goes on. */
            CHECK(!stalledBefore, "%s row %lu: two buffers without room in a row", how, (unsigned long)row);
            stalledBefore = 1;
        } else {
            stalledBefore = 0;
        }
        memcpy(joined + have, buffer, n);
        have += n;
    }
    CHECK(have == cell->length && memcmp(joined, cell->bytes, have) == 0,
          "%s row %lu: the pieces joined are %lu bytes of %lu, or other bytes", how, (unsigned long)row,
          (unsigned long)have, (unsigned long)cell->length);
}

static SQLLEN fixedSize = 0;
static SQLLEN sizeFixed(size_t offset, size_t length)
{
    (void)offset, (void)length;
    return fixedSize;
}

/* From 1 (room for nothing) to a few bytes past what is left. */
static SQLLEN sizeRandom(size_t offset, size_t length)
{
    return (SQLLEN)(rand() % (int)(length - offset + 6)) + 1;
}

static void piecesAsOdbcCounts(SQLHDBC dbc, unsigned firstSeed, unsigned seeds)
{
    caseName = "pieces as ODBC counts them";
    SQLHSTMT stmt = run(dbc, kPiecesQuery);
    while (pieceRows < PIECE_ROWS && SQL_SUCCEEDED(SQLFetch(stmt))) {
        struct PieceCell* n = &narrowCells[pieceRows];
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(stmt, 1, SQL_C_CHAR, n->bytes, sizeof(n->bytes), &ind);
        CHECK(rc == SQL_SUCCESS && ind > 0, "row %lu whole as SQL_C_CHAR: rc %d length %ld", (unsigned long)pieceRows,
              rc, (long)ind);
        n->length = rc == SQL_SUCCESS && ind > 0 ? (size_t)ind : 0;
        wideCells[pieceRows].length = utf16Of(n->bytes, n->length, wideCells[pieceRows].bytes);
        printf("CELL %lu ", (unsigned long)pieceRows);
        for (size_t i = 0; i < n->length; ++i)
            printf("%02x", n->bytes[i]);
        printf("\n");
        ++pieceRows;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    size_t longest = 0;
    stmt = run(dbc, kPiecesQuery);
    for (size_t row = 0; row < pieceRows && SQL_SUCCEEDED(SQLFetch(stmt)); ++row) {
        const struct PieceCell* w = &wideCells[row];
        unsigned char wide[PIECE_BYTES];
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(stmt, 1, SQL_C_WCHAR, wide, sizeof(wide), &ind);
        CHECK(rc == SQL_SUCCESS && ind == (SQLLEN)w->length && memcmp(wide, w->bytes, w->length) == 0,
              "row %lu whole as SQL_C_WCHAR: rc %d length %ld, not the UTF-16 of its UTF-8", (unsigned long)row, rc,
              (long)ind);
        if (w->length > longest)
            longest = w->length;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    static const SQLSMALLINT types[] = {SQL_C_CHAR, SQL_C_WCHAR};
    for (size_t t = 0; t < 2; ++t) {
        const SQLSMALLINT cType = types[t];
        const char* how = cType == SQL_C_WCHAR ? "SQLGetData wide" : "SQLGetData char";
        const char* bound = cType == SQL_C_WCHAR ? "bound wide" : "bound char";
        for (SQLLEN size = 1; size <= (SQLLEN)longest + 5; ++size) {
            fixedSize = size;
            stmt = run(dbc, kPiecesQuery);
            for (size_t row = 0; row < pieceRows && SQL_SUCCEEDED(SQLFetch(stmt)); ++row)
                readPieces(stmt, cType, row, sizeFixed, how);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            /* A bound column too small holds the first piece. */
            stmt = run(dbc, kPiecesQuery);
            unsigned char buffer[PIECE_BYTES + 16];
            SQLLEN ind = 0;
            SQLBindCol(stmt, 1, cType, buffer, size, &ind);
            for (size_t row = 0; row < pieceRows; ++row) {
                memset(buffer, 0xAB, sizeof(buffer));
                const SQLRETURN rc = SQLFetch(stmt);
                checkPiece(cType, rc, stmt, buffer, size, ind,
                           cType == SQL_C_WCHAR ? &wideCells[row] : &narrowCells[row], 0, row, bound);
            }
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        }
        /* Random sizes, one for each call. */
        for (unsigned seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            srand(seed);
            stmt = run(dbc, kPiecesQuery);
            for (size_t row = 0; row < pieceRows && SQL_SUCCEEDED(SQLFetch(stmt)); ++row)
                readPieces(stmt, cType, row, sizeRandom, cType == SQL_C_WCHAR ? "random wide" : "random char");
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        }
    }
    printf("PIECES %lu\n", (unsigned long)pieceRows);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: application_buffer_client CONNECTION-STRING [large | pieces [SEED [SEEDS]]]\n");
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = connectClient(argv[1], &env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        printf("FAIL connect rc %d\n", rc);
        return 1;
    }
    if (argc > 2 && strcmp(argv[2], "pieces") == 0) {
        piecesAsOdbcCounts(dbc, argc > 3 ? (unsigned)atoi(argv[3]) : 1, argc > 4 ? (unsigned)atoi(argv[4]) : 8);
    } else if (argc > 2 && strcmp(argv[2], "large") == 0) {
        caseName = "large cell";
        /* Every buffer of a megabyte or more is mapped afresh and given
         * back when freed, whatever sizes came before: a large cell's
         * buffers then cost the same per byte as a small one's, so the
         * two cells' costs compare as their lengths do. */
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        double charSeconds = 0, wideSeconds = 0, charWhole = 0, wideWhole = 0;
        size_t charAccents = 0, wideAccents = 0;
        const size_t chars = readLarge(dbc, "Big", SQL_C_CHAR, &charSeconds, &charWhole, &charAccents);
        const size_t wideBytes = readLarge(dbc, "Big", SQL_C_WCHAR, &wideSeconds, &wideWhole, &wideAccents);
        printf("LARGE %lu %lu %.2f %.2f %lu %lu\n", (unsigned long)chars, (unsigned long)wideBytes, charSeconds,
               wideSeconds, (unsigned long)charAccents, (unsigned long)wideAccents);
        printf("WHOLE %.3f %.3f\n", smallReadSeconds(dbc), charWhole + wideWhole);
    } else {
        rowsetSizeApart(dbc);
        piecesMakeProgress(dbc);
        oneDescription(dbc);
        recordWithoutDataPointer(dbc);
        cutToFit(dbc);
        numericStructures(dbc);
        rowNumbers(dbc);
        warningRowsAndColumns(dbc);
        verboseTypes(dbc);
        descriptorValues(dbc);
        retrieveDataOff(dbc);
        blankValues(dbc);
        lengthAndIndicatorApart(dbc);
        odbc2Precision(dbc);
    }
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("DONE %d\n", failures);
    return failures == 0 ? 0 : 1;
}
