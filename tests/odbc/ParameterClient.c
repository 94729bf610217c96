/* Parameters as a C application binds them, through the Driver Manager: bare
 * offsets moved by SQL_ATTR_PARAM_BIND_OFFSET_PTR (pyodbc's fast_executemany
 * binds so), real addresses with an offset, row-wise and column-wise; the
 * processed count and status array of the one parameter set; arrays of
 * parameter sets and output parameters refused; timestamps with their
 * fraction; the columns of a prepared text with markers before SQLExecute,
 * and that describing it leaves the statement prepared, with no cursor;
 * values sent as bound or refused with nothing sent; what SQLGetInfo says of
 * parameters. Prints one line per failed check and
 * "DONE <failures>"; the test reads what the server received.
 *
 * Every statement selects "T"."A" AS "P" (the server answers A integer,
 * B varchar, one row 1, 'x').
 *
 * usage: parameter_client CONNECTION-STRING */
#include <math.h>
#include <sql.h>
#include <sqlext.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Raised by CHECK alone and never reset, so it covers the whole run: main prints it in the DONE
   line and turns it into the exit status. */
static int failures = 0;

/* Needs a variable named section in scope, which is why each function declares one, set to the
   case's name where it walks a table. A failure is printed and counted but stops nothing: the
   calls after it still run. The condition is evaluated once, the message's arguments only on
   failure. The do/while makes it one statement, which the unbraced if/else in describeStateCases
   depends on. */
#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("FAIL %s:%d: ", section, __LINE__);                                                                 \
            printf(__VA_ARGS__);                                                                                       \
            printf("\n");                                                                                              \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Copies the SQLSTATE of the handle's first diagnostic record into state, which must hold 6 bytes:
   five characters and the terminating zero. The next ODBC call on the same handle clears its
   records, so this must come right after the call being judged. */
static void stateOf(SQLSMALLINT type, SQLHANDLE h, char* state)
{
    SQLCHAR s[6] = {0}, message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    /* With no record the result is the empty string, so a state left in the buffer by an earlier
       call cannot pass for this one's. */
    state[0] = 0;
    /* A message longer than the buffer gives SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED accepts;
       the state is complete even then. */
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, s, &native, message, sizeof message, &length)))
        memcpy(state, s, 6);
}

/* Each table case takes a fresh statement, so bindings, attributes and diagnostics of one case
   cannot reach the next. The caller frees it. A failed allocation is not reported here: it shows
   in the caller's next checked call on the handle. */
static SQLHSTMT newStatement(SQLHDBC dbc)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    return stmt;
}

/* The texts differ in the column compared, and so in the type the server expects: A integer, E
   timestamp, B varchar, D date. The test recognises a value in the received text by its column, as
   in "A" = 12, so the quoting and the names are part of what is compared. */
static const char* kByA = "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" WHERE \"T\".\"A\" = ?";
static const char* kByE = "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" WHERE \"T\".\"E\" = ?";
static const char* kByB = "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" WHERE \"T\".\"B\" = ?";
static const char* kByD = "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" WHERE \"T\".\"D\" = ?";
static const char* kAll = "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" WHERE 1 = 1";
/* The describe cases bind 'y' to this marker: the one row has B 'x', so the condition holds for it
   and a row is due after execution. */
static const char* kNotB = "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" WHERE \"T\".\"B\" <> ?";

/* ---- bind offsets ---- */

struct IntRow {
    /* The value is narrower than the indicator on 64-bit platforms, so padding lies between them:
       there the indicator starts at byte 8 and a row takes 16 bytes. Offsets are therefore taken
       with offsetof and sizeof. */
    SQLINTEGER value;
    SQLLEN indicator;
};

struct OffsetCase {
    const char* name;
    int bareOffsets; /* 1: pointers are offsets from 16, the offset holds the array's address - 16 */
    /* 0 leaves SQL_ATTR_PARAM_BIND_TYPE at its default, which is binding by column. */
    int rowWise;
    SQLULEN row; /* the row the offset points at; the test finds its value (41, 52, 63) sent */
};

/* Rows 0, 2 and 1 should send 41, 63 and 52. In the last two cases a driver that ignored the
   offset would send 41 instead, which the server's side of the test can see. */
static const struct OffsetCase kOffsets[] = {
    {"bare offsets, row-wise (pyodbc's fast_executemany)", 1, 1, 0},
    {"real addresses, row-wise, offset to row 2", 0, 1, 2},
    {"real addresses, column-wise, offset to row 1", 0, 0, 1},
};

/* Binds one parameter in each of the three ways and executes once. The checks here cover the
   return codes, the processed count and the status; whether the right row was read shows only in
   the value the server receives. */
static void offsetCases(SQLHDBC dbc)
{
    for (size_t i = 0; i < sizeof kOffsets / sizeof kOffsets[0]; ++i) {
        const struct OffsetCase* c = &kOffsets[i];
        const char* section = c->name;
        struct IntRow rows[3] = {{41, 0}, {52, 0}, {63, 0}};
        SQLBIGINT values[3] = {41, 52, 63};
        SQLLEN indicators[3] = {0, 0, 0};
        SQLULEN offset = 0;
        /* 99 is neither the expected count nor the expected status, so a variable the driver never
           wrote fails its check. */
        SQLULEN processed = 99;
        SQLUSMALLINT status[1] = {99};
        SQLHSTMT stmt = newStatement(dbc);
        SQLRETURN rc = SQLPrepare(stmt, (SQLCHAR*)kByA, SQL_NTS);
        CHECK(SQL_SUCCEEDED(rc), "prepare rc %d", (int)rc);
        if (c->rowWise) {
            /* The bind type is the size of one row. With a single parameter set it moves nothing
               by itself: the driver steps by it only from one set to the next, so the offset alone
               selects the row. */
            SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_TYPE, (SQLPOINTER)sizeof(struct IntRow), SQL_IS_UINTEGER);
            if (c->bareOffsets) {
                /* These are not addresses yet. Starting at 16 rather than 0 keeps the value
                   pointer from being null, which ODBC gives a meaning of its own. The driver must
                   not read through either pointer before adding the offset. */
                rc = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, (SQLPOINTER)16, 0,
                                      (SQLLEN*)(16 + offsetof(struct IntRow, indicator)));
                /* 16 plus this offset is the address of rows[0]; the bare indicator pointer plus
                   the same offset is the address of rows[0].indicator. */
                offset = (SQLULEN)((char*)&rows[0] - (char*)16);
            } else {
                rc = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &rows[0].value, 0,
                                      &rows[0].indicator);
                /* With 16-byte rows, row 2 gives 32 bytes, which moves both pointers from rows[0]
                   to rows[2], value 63. */
                offset = c->row * sizeof(struct IntRow);
            }
        } else {
            /* Column-wise one offset in bytes moves the value and the length
             * alike: 8-byte values keep both arrays in step. */
            rc = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &values[0], 0,
                                  &indicators[0]);
            /* Row 1 gives 8 bytes: values[1], which is 52, and with an 8-byte SQLLEN also
               indicators[1]. */
            offset = c->row * sizeof(SQLBIGINT);
        }
        CHECK(SQL_SUCCEEDED(rc), "bind rc %d", (int)rc);
        /* The driver is given the address of the offset, not its value, and reads it when the
           statement executes. The variable has to live, with its final value, until SQLExecute
           returns; the same holds for the count and the status array below. */
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_OFFSET_PTR, &offset, SQL_IS_POINTER);
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, SQL_IS_POINTER);
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status, SQL_IS_POINTER);
        rc = SQLExecute(stmt);
        CHECK(SQL_SUCCEEDED(rc), "execute rc %d", (int)rc);
        /* The count is of parameter sets, not of parameters or rows, and one set is executed. */
        CHECK(processed == 1, "SQL_ATTR_PARAMS_PROCESSED_PTR %lu", (unsigned long)processed);
        CHECK(status[0] == SQL_PARAM_SUCCESS, "SQL_ATTR_PARAM_STATUS_PTR[0] %u", (unsigned)status[0]);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- arrays of parameter sets, output parameters ---- */

static void refusalCases(SQLHDBC dbc)
{
    /* All refusals happen on one statement, so that the execution at the end can show that none of
       them left a binding behind. */
    const char* section = "refusals";
    char state[6];
    SQLHSTMT stmt = newStatement(dbc);
    /* The size is an integer passed in the pointer argument. The refusal has to come from this
       call, as an error, not as a success with another size put in its place. */
    SQLRETURN rc = SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)3, SQL_IS_UINTEGER);
    stateOf(SQL_HANDLE_STMT, stmt, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "HYC00") == 0, "SQL_ATTR_PARAMSET_SIZE 3: rc %d state '%s'", (int)rc, state);
    /* Starts at 0 so that reading back 1 proves the attribute was written by the call and kept its
       old value through the refusal. */
    SQLULEN size = 0;
    SQLGetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, &size, 0, NULL);
    CHECK(size == 1, "SQL_ATTR_PARAMSET_SIZE after the refusal %lu", (unsigned long)size);
    /* One set is what the statement already has, so setting it explicitly must be plain
       SQL_SUCCESS, without a warning. */
    CHECK(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)1, SQL_IS_UINTEGER) == SQL_SUCCESS,
          "SQL_ATTR_PARAMSET_SIZE 1 refused");
    SQLHDESC apd = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, NULL);
    /* Record 0 is the descriptor's header. Its array size is the same setting as
       SQL_ATTR_PARAMSET_SIZE, reached another way, so it has to be refused here too. The
       descriptor belongs to the statement and is not freed separately. */
    rc = SQLSetDescField(apd, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)3, 0);
    CHECK(rc == SQL_ERROR, "the APD's SQL_DESC_ARRAY_SIZE 3: rc %d", (int)rc);

    /* Each row has one thing wrong: a direction that is not supported (HYC00), a direction that
       does not exist (HY105), an unknown SQL type (HY004) or an unknown C type (HY003). */
    static const struct {
        SQLSMALLINT ioType;
        SQLSMALLINT sqlType;
        const char* state;
    } kDirections[] = {
        {SQL_PARAM_OUTPUT, SQL_INTEGER, "HYC00"},
        {SQL_PARAM_INPUT_OUTPUT, SQL_INTEGER, "HYC00"},
        {99, SQL_INTEGER, "HY105"},
        {SQL_PARAM_INPUT, 12345, "HY004"},
        {SQL_PARAM_INPUT, 0, "HY004"},
        {SQL_PARAM_INPUT, -12345, "HY003"}, /* the C type is -12345, the SQL type SQL_INTEGER */
    };
    SQLINTEGER value = 5;
    SQLLEN indicator = 0;
    for (size_t i = 0; i < sizeof kDirections / sizeof kDirections[0]; ++i) {
        /* The table has no column for the C type, so -12345 in sqlType marks the row whose C type
           is the wrong one. The binding then uses SQL_INTEGER as its SQL type, leaving the C type
           as the only error. */
        const int badCType = kDirections[i].sqlType == -12345;
        rc = SQLBindParameter(stmt, 1, kDirections[i].ioType, badCType ? -12345 : SQL_C_SLONG,
                              badCType ? SQL_INTEGER : kDirections[i].sqlType, 0, 0, &value, 0, &indicator);
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(rc == SQL_ERROR && strcmp(state, kDirections[i].state) == 0,
              "InputOutputType %d, ParameterType %d: rc %d state '%s'", (int)kDirections[i].ioType,
              (int)kDirections[i].sqlType, (int)rc, state);
    }
    /* Nothing was bound: executing the text finds parameter 1 unbound. */
    rc = SQLExecDirect(stmt, (SQLCHAR*)kByA, SQL_NTS);
    /* 07002 says that fewer parameters are bound than the text has markers. Had a refused
       SQLBindParameter stored anything for parameter 1, the statement would run or fail with
       another state. */
    stateOf(SQL_HANDLE_STMT, stmt, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "07002") == 0, "execute after refused bindings: rc %d state '%s'", (int)rc,
          state);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- timestamps ---- */

struct StampCase {
    const char* name;
    SQLSMALLINT sqlType;
    SQLSMALLINT decimalDigits;
    /* In billionths of a second: 123456000 is .123456 s, and 5 is .000000005 s. */
    SQLUINTEGER fraction;
    const char* state; /* NULL: sent */
};

/* Three digits hold whole milliseconds, multiples of 1000000: 120000000 is .120 and fits,
   123456000 is .123456 and does not. Only digits that are not zero count as lost. For SQL_VARCHAR
   the digits of the binding set no such limit, so a fraction of 5 goes through with 0 digits. */
static const struct StampCase kStamps[] = {
    {"microseconds at 6 digits", SQL_TYPE_TIMESTAMP, 6, 123456000, NULL},
    {"trailing zeros left out", SQL_TYPE_TIMESTAMP, 3, 120000000, NULL},
    {"a fraction past the digits is refused", SQL_TYPE_TIMESTAMP, 3, 123456000, "22008"},
    {"no digits and a fraction is refused", SQL_TYPE_TIMESTAMP, 0, 500000000, "22008"},
    {"a character column takes nine digits, as text", SQL_VARCHAR, 0, 5, NULL},
};

/* Executes each timestamp directly and checks the outcome both ways the application can see it, by
   return code with state and by the status array. The text that was sent is left to the server's
   side of the test. */
static void timestampCases(SQLHDBC dbc)
{
    for (size_t i = 0; i < sizeof kStamps / sizeof kStamps[0]; ++i) {
        const struct StampCase* c = &kStamps[i];
        const char* section = c->name;
        char state[6];
        SQL_TIMESTAMP_STRUCT stamp = {2026, 3, 4, 10, 11, 12, c->fraction};
        SQLLEN indicator = sizeof stamp;
        SQLUSMALLINT status[1] = {99};
        SQLHSTMT stmt = newStatement(dbc);
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status, SQL_IS_POINTER);
        SQLRETURN rc = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, c->sqlType, 26,
                                        c->decimalDigits, &stamp, 0, &indicator);
        /* Binding succeeds even for the cases to be refused: the driver can judge the fraction
           only at execution, when it reads the struct. */
        CHECK(SQL_SUCCEEDED(rc), "bind rc %d", (int)rc);
        rc = SQLExecDirect(stmt, (SQLCHAR*)(c->sqlType == SQL_VARCHAR ? kByB : kByE), SQL_NTS);
        /* Read before the branch because both outcomes print the state in their messages. */
        stateOf(SQL_HANDLE_STMT, stmt, state);
        if (c->state) {
            CHECK(rc == SQL_ERROR && strcmp(state, c->state) == 0, "rc %d state '%s'", (int)rc, state);
            /* A refused value must also mark its parameter set as failed; the initial 99 would
               show a status array left untouched. */
            CHECK(status[0] == SQL_PARAM_ERROR, "status %u", (unsigned)status[0]);
        } else {
            CHECK(SQL_SUCCEEDED(rc), "rc %d state '%s'", (int)rc, state);
            CHECK(status[0] == SQL_PARAM_SUCCESS, "status %u", (unsigned)status[0]);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- describing a prepared text with markers ---- */

static void describeCases(SQLHDBC dbc)
{
    /* Covers the usual order of an application that wants the columns first: prepare, describe,
       bind, execute, fetch. */
    const char* section = "describe before execute";
    SQLHSTMT stmt = newStatement(dbc);
    SQLRETURN rc = SQLPrepare(stmt, (SQLCHAR*)kByB, SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "prepare rc %d", (int)rc);
    SQLSMALLINT columns = -1;
    /* No parameter is bound yet, so describing must not depend on a value for the marker. */
    rc = SQLNumResultCols(stmt, &columns);
    /* The select list has one column, but the two expected are those the server answers with, A
       and B: the driver must report the result it was given, not count the text's columns. */
    CHECK(SQL_SUCCEEDED(rc) && columns == 2, "SQLNumResultCols rc %d columns %d", (int)rc, (int)columns);
    SQLCHAR name[64] = {0};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc = SQLDescribeCol(stmt, 2, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
    CHECK(SQL_SUCCEEDED(rc) && strcmp((char*)name, "B") == 0, "SQLDescribeCol(2) rc %d name '%s'", (int)rc,
          (char*)name);
    char text[16] = "x";
    /* SQL_NTS makes the driver find the length by the terminating zero; 10 is the column size, not
       the length of the value. */
    SQLLEN textLength = SQL_NTS;
    rc = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, text, sizeof text, &textLength);
    CHECK(SQL_SUCCEEDED(rc), "bind rc %d", (int)rc);
    rc = SQLExecute(stmt);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d", (int)rc);
    SQLINTEGER a = 0;
    SQLLEN aIndicator = 0;
    /* The row must still be there for the application: describing may not have used it up. */
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d", (int)rc);
    rc = SQLGetData(stmt, 1, SQL_C_SLONG, &a, 0, &aIndicator);
    CHECK(SQL_SUCCEEDED(rc) && a == 1, "first row's A %d (rc %d)", (int)a, (int)rc);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- describing a prepared text leaves it prepared ----
 * Describing runs the text on the server (only the server knows its
 * columns), but the application never opened a cursor: whatever it calls
 * next behaves as after a plain SQLPrepare. */

enum AfterDescribe { PREPARE_AGAIN, EXEC_DIRECT, CLOSE_CURSOR, FREE_CLOSE, SET_CURSOR_NAME, FETCH };
/* The call that describes the prepared text. */
enum DescribedBy { NUM_RESULT_COLS, DESCRIBE_COL, COL_ATTRIBUTE, IRD_FIELD };

struct DescribeStateCase {
    const char* name;
    /* Only the first character is looked at: 'B' selects kNotB, anything else kAll. */
    const char* text; /* "B": kNotB, with 'y' bound to its marker; "-": kAll */
    enum AfterDescribe next;
    const char* state; /* NULL: succeeds */
    /* Rows that leave this out get 0, which is NUM_RESULT_COLS. That enumerator has to stay first,
       or those rows would describe by another call. */
    enum DescribedBy describedBy;
};

/* Two states recur. 24000 is the answer to closing a cursor that is not open, and HY010 to
   fetching before anything was executed. SQLFreeStmt(SQL_CLOSE) does the work of SQLCloseCursor
   but is no error without a cursor, hence the different expectations for the two. */
static const struct DescribeStateCase kDescribeStates[] = {
    {"SQLPrepare after describing a text with a marker", "B", PREPARE_AGAIN, NULL},
    {"SQLPrepare after describing a text without one", "-", PREPARE_AGAIN, NULL},
    {"SQLExecDirect after describing", "B", EXEC_DIRECT, NULL},
    {"SQLExecDirect after describing a text without a marker", "-", EXEC_DIRECT, NULL},
    {"SQLCloseCursor after describing: no cursor is open", "B", CLOSE_CURSOR, "24000"},
    {"SQLCloseCursor after describing a text without a marker", "-", CLOSE_CURSOR, "24000"},
    {"SQLFreeStmt(SQL_CLOSE) after describing", "-", FREE_CLOSE, NULL},
    {"SQLSetCursorName after describing", "-", SET_CURSOR_NAME, NULL},
    {"SQLFetch after describing, before SQLExecute", "-", FETCH, "HY010"},
    {"SQLPrepare after SQLDescribeCol", "B", PREPARE_AGAIN, NULL, DESCRIBE_COL},
    {"SQLExecDirect after SQLDescribeCol", "B", EXEC_DIRECT, NULL, DESCRIBE_COL},
    {"SQLCloseCursor after SQLDescribeCol", "B", CLOSE_CURSOR, "24000", DESCRIBE_COL},
    {"SQLFetch after SQLDescribeCol", "-", FETCH, "HY010", DESCRIBE_COL},
    {"SQLFreeStmt(SQL_CLOSE) after SQLDescribeCol", "-", FREE_CLOSE, NULL, DESCRIBE_COL},
    {"SQLCloseCursor after SQLColAttribute", "B", CLOSE_CURSOR, "24000", COL_ATTRIBUTE},
    {"SQLFetch after SQLColAttribute", "B", FETCH, "HY010", COL_ATTRIBUTE},
    {"SQLSetCursorName after SQLColAttribute", "-", SET_CURSOR_NAME, NULL, COL_ATTRIBUTE},
    {"SQLCloseCursor after reading the IRD", "B", CLOSE_CURSOR, "24000", IRD_FIELD},
    {"SQLFetch after reading the IRD", "-", FETCH, "HY010", IRD_FIELD},
};

/* Each case prepares, describes by one call, makes the call under test and then runs the statement
   to its row. The last part matters for the refused calls as well: an error from SQLFetch or
   SQLCloseCursor must not have cost the statement its prepared text. */
static void describeStateCases(SQLHDBC dbc)
{
    for (size_t i = 0; i < sizeof kDescribeStates / sizeof kDescribeStates[0]; ++i) {
        const struct DescribeStateCase* c = &kDescribeStates[i];
        const char* section = c->name;
        const char* text = c->text[0] == 'B' ? kNotB : kAll;
        char state[6];
        char value[16] = "y";
        SQLLEN valueLength = SQL_NTS;
        SQLHSTMT stmt = newStatement(dbc);
        /* Bound before preparing, and for kAll too, which has no marker. Bindings belong to the
           statement and outlast SQLPrepare, so the extra one has to be ignored when kAll runs. */
        SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, value, sizeof value, &valueLength);
        SQLRETURN rc = SQLPrepare(stmt, (SQLCHAR*)text, SQL_NTS);
        CHECK(SQL_SUCCEEDED(rc), "prepare rc %d", (int)rc);
        SQLSMALLINT columns = -1;
        SQLCHAR name[32] = "";
        SQLSMALLINT nameLength = 0;
        SQLLEN number = 0;
        SQLHDESC ird = SQL_NULL_HDESC;
        switch (c->describedBy) {
        case NUM_RESULT_COLS:
            rc = SQLNumResultCols(stmt, &columns);
            CHECK(SQL_SUCCEEDED(rc) && columns == 2, "SQLNumResultCols rc %d columns %d", (int)rc, (int)columns);
            break;
        case DESCRIBE_COL:
            /* The outputs that are not wanted are null pointers, which SQLDescribeCol allows. */
            rc = SQLDescribeCol(stmt, 1, name, sizeof name, &nameLength, NULL, NULL, NULL, NULL);
            CHECK(SQL_SUCCEEDED(rc) && strcmp((const char*)name, "A") == 0, "SQLDescribeCol rc %d name '%s'", (int)rc,
                  (const char*)name);
            break;
        case COL_ATTRIBUTE:
            rc = SQLColAttribute(stmt, 1, SQL_DESC_CONCISE_TYPE, NULL, 0, NULL, &number);
            CHECK(SQL_SUCCEEDED(rc) && number == SQL_INTEGER, "SQLColAttribute(SQL_DESC_CONCISE_TYPE) rc %d type %ld",
                  (int)rc, (long)number);
            break;
        case IRD_FIELD:
            /* The implementation row descriptor belongs to the statement, so it is not freed here. */
            SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, NULL);
            /* This call names the descriptor and not the statement, so reading a field of it must
               also be enough to have the prepared text described. */
            rc = SQLGetDescField(ird, 1, SQL_DESC_NAME, name, sizeof name, NULL);
            CHECK(SQL_SUCCEEDED(rc) && strcmp((const char*)name, "A") == 0, "the IRD's name rc %d name '%s'", (int)rc,
                  (const char*)name);
            break;
        }
        switch (c->next) {
        case PREPARE_AGAIN:
            /* Replaces the text by kAll, which is then what the SQLExecute further down runs. */
            rc = SQLPrepare(stmt, (SQLCHAR*)kAll, SQL_NTS);
            break;
        case EXEC_DIRECT:
            rc = SQLExecDirect(stmt, (SQLCHAR*)kAll, SQL_NTS);
            break;
        case CLOSE_CURSOR:
            rc = SQLCloseCursor(stmt);
            break;
        case FREE_CLOSE:
            rc = SQLFreeStmt(stmt, SQL_CLOSE);
            break;
        case SET_CURSOR_NAME:
            rc = SQLSetCursorName(stmt, (SQLCHAR*)"described", SQL_NTS);
            break;
        case FETCH:
            rc = SQLFetch(stmt);
            break;
        }
        /* One read serves every branch above, as each made exactly one call on the statement since
           describing. */
        stateOf(SQL_HANDLE_STMT, stmt, state);
        if (c->state)
            CHECK(rc == SQL_ERROR && strcmp(state, c->state) == 0, "rc %d state '%s', expected %s", (int)rc, state,
                  c->state);
        else
            CHECK(SQL_SUCCEEDED(rc), "rc %d state '%s'", (int)rc, state);
        /* The statement runs as it would have: what was prepared (or run)
         * last gives its row. */
        if (c->next != EXEC_DIRECT) {
            /* After EXEC_DIRECT the statement has already run and its cursor is open, so a second
               execution would be refused; every other case still has a prepared text waiting. */
            rc = SQLExecute(stmt);
            stateOf(SQL_HANDLE_STMT, stmt, state);
            CHECK(SQL_SUCCEEDED(rc), "SQLExecute afterwards: rc %d state '%s'", (int)rc, state);
        }
        SQLINTEGER a = 0;
        SQLLEN aIndicator = 0;
        rc = SQLFetch(stmt);
        CHECK(rc == SQL_SUCCESS, "fetch afterwards rc %d", (int)rc);
        rc = SQLGetData(stmt, 1, SQL_C_SLONG, &a, 0, &aIndicator);
        CHECK(SQL_SUCCEEDED(rc) && a == 1, "the row's A %d (rc %d)", (int)a, (int)rc);
        /* The same call that gives 24000 after describing must succeed now, because an execution
           has opened a cursor. */
        rc = SQLCloseCursor(stmt);
        CHECK(SQL_SUCCEEDED(rc), "SQLCloseCursor of the executed statement rc %d", (int)rc);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- values sent as bound, or refused with nothing sent ----
 * One table of C type x SQL type x value: the text the value becomes, or
 * the state it is refused with. The client prints "SENT <text>" for every
 * value that ran and "NEVER <text>" for what a refused one must not have
 * become; the test looks for each in what the server received. */

struct ValueCase {
    const char* name;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    const void* value;
    /* For numbers and date structs 0 is enough: their size follows from the C type, and the
       indicator only has to be something other than a special value such as SQL_NULL_DATA. */
    SQLLEN length; /* the indicator; with atExec the length given to SQLPutData */
    /* 1: the value is announced at binding and handed over by SQLPutData during execution. */
    int atExec;
    const char* text;   /* the statement: "A" (integer), "D" (date), "E" (timestamp), else "B" (varchar) */
    const char* state;  /* NULL: sent */
    /* Chosen to show the likely wrong result, not just the input: wide text of 5 bytes must never
       arrive as 'ab', its two whole units, and 2023-02-29 must not arrive at all. Every case that
       is sent needs a text here, since printSent searches it. */
    const char* shown;  /* sent: the text the server gets; refused: what it must never get (may be NULL) */
    SQLULEN columnSize; /* 0: 20 */
    /* Total and fraction digits work together: DECIMAL(5,2) leaves three digits before the point,
       so 12345.6 is out of range, while 123.456 fits and is cut to 123.45. For a timestamp it is
       the number of fraction digits: .25 passes with 3, .5 is refused with 0. */
    SQLSMALLINT decimalDigits;
    /* Rows that leave this out get NULL, and then any kind of success passes. */
    const char* warning; /* sent with SQL_SUCCESS_WITH_INFO and this state */
};

/* The table below stores the addresses of these three, so valueCases can fill them in at run time,
   before it reads the first row. */
static double kInf, kMinusInf, kNan;
/* Spelled out unit by unit because L"" literals have the width of wchar_t, which need not be that
   of SQLWCHAR. The cases count two bytes to a unit: "abc" is 6 bytes, so 3 and 5 end in the middle
   of one. */
static const SQLWCHAR kAbc[] = {'a', 'b', 'c', 0};
static const SQLWCHAR kHalf[] = {'h', 'a', 'l', 'f', 0};
/* One character in two units. A length of 2 bytes keeps the first half only, which is no
   character; the replacement character must not be sent in its place. */
static const SQLWCHAR kPair[] = {0xD83D, 0xDE00, 0};
static const SQLWCHAR kWideTime[] = {'1', '3', ':', '4', '5', ':', '1', '2', '.', '7', 0};
static const SQL_DATE_STRUCT kFeb29in2023 = {2023, 2, 29};
static const SQL_DATE_STRUCT kFeb29in2024 = {2024, 2, 29};
static const SQL_DATE_STRUCT kMar6in2024 = {2024, 3, 6};
/* The largest unsigned 64-bit value, about twice what a signed big integer holds. Read as signed
   it would turn into -1. */
static const SQLUBIGINT kUbigMax = 18446744073709551615ULL;
static const double kThreeBillion = 3e9, kTwoAndAHalf = 2.5, kDecimalValue = 123.456, kTwelveAndAHalf = 12.5;
/* 70000 and 300 lie beyond the unsigned ranges too (65535 and 255), so the refusals do not depend
   on whether the small types are signed. */
static const SQLINTEGER k70000 = 70000, k300 = 300, kFive = 5;
static SQL_NUMERIC_STRUCT kTenTo30;

/* A value's case is made of the C type it is read as, the SQL type it is bound as and the column
   it is compared with. Rows with a state must fail and send nothing; rows without one must
   succeed. The same input may do either, depending on its C type: 12.5 as a double becomes 12 with
   a warning, '12.9' as text is refused. */
static const struct ValueCase kValues[] = {
    {"infinity", SQL_C_DOUBLE, SQL_DOUBLE, &kInf, 0, 0, NULL, "22003", "= inf", 0, 0},
    {"-infinity", SQL_C_DOUBLE, SQL_DOUBLE, &kMinusInf, 0, 0, NULL, "22003", "= -inf", 0, 0},
    {"NaN", SQL_C_DOUBLE, SQL_DOUBLE, &kNan, 0, 0, NULL, "22003", "nan", 0, 0},
    {"wide text of 6 bytes is sent", SQL_C_WCHAR, SQL_WVARCHAR, kAbc, 6, 0, NULL, NULL, "\"B\" = 'abc'", 0, 0},
    {"wide text of 3 bytes", SQL_C_WCHAR, SQL_WVARCHAR, kAbc, 3, 0, NULL, "HY090", "\"B\" = 'a'", 0, 0},
    {"wide text of 5 bytes", SQL_C_WCHAR, SQL_WVARCHAR, kAbc, 5, 0, NULL, "HY090", "\"B\" = 'ab'", 0, 0},
    {"wide length -5", SQL_C_WCHAR, SQL_WVARCHAR, kAbc, -5, 0, NULL, "HY090", "\"B\" = ''", 0, 0},
    {"a length that splits a surrogate pair", SQL_C_WCHAR, SQL_WVARCHAR, kPair, 2, 0, NULL, "22018", "\xEF\xBF\xBD", 0,
     0},
    {"SQLPutData of half a unit", SQL_C_WCHAR, SQL_WVARCHAR, kAbc, 3, 1, NULL, "HY090", "\"B\" = 'hal'", 0, 0},
    {"SQLPutData of whole units is sent", SQL_C_WCHAR, SQL_WVARCHAR, kHalf, 8, 1, NULL, NULL, "\"B\" = 'half'", 0, 0},
    {"a day no calendar has", SQL_C_TYPE_DATE, SQL_TYPE_DATE, &kFeb29in2023, 0, 0, "D", "22007", "2023-02-29", 0, 0},
    {"a leap day is sent", SQL_C_TYPE_DATE, SQL_TYPE_DATE, &kFeb29in2024, 0, 0, "D", NULL, "{d '2024-02-29'}", 0, 0},
    {"text that is no number, as an integer", SQL_C_CHAR, SQL_INTEGER, "12.5abc", SQL_NTS, 0, "A", "22018", "12.5abc",
     0, 0},
    /* Each integer type and BIT holds only its own range. */
    {"21 digits as an integer", SQL_C_CHAR, SQL_INTEGER, "100000000000000000000", SQL_NTS, 0, "A", "22003",
     "100000000000000000000", 0, 0},
    {"21 digits and a fraction as an integer", SQL_C_CHAR, SQL_INTEGER, "100000000000000000000.5", SQL_NTS, 0, "A",
     "22003", "100000000000000000000", 0, 0},
    {"a numeric 10^30 as an integer", SQL_C_NUMERIC, SQL_INTEGER, &kTenTo30, 0, 0, "A", "22003",
     "1000000000000000000000000000000", 0, 0},
    {"2^64-1 as a big integer", SQL_C_UBIGINT, SQL_BIGINT, &kUbigMax, 0, 0, "A", "22003", "18446744073709551615", 0, 0},
    {"a double 3e9 as an integer", SQL_C_DOUBLE, SQL_INTEGER, &kThreeBillion, 0, 0, "A", "22003", "3000000000", 0, 0},
    {"70000 as a small integer", SQL_C_SLONG, SQL_SMALLINT, &k70000, 0, 0, "A", "22003", "70000", 0, 0},
    {"300 as a tiny integer", SQL_C_SLONG, SQL_TINYINT, &k300, 0, 0, "A", "22003", "\"A\" = 300", 0, 0},
    {"\"2\" as a bit", SQL_C_CHAR, SQL_BIT, "2", SQL_NTS, 0, "A", "22003", NULL, 0, 0},
    {"\"0.5\" as a bit", SQL_C_CHAR, SQL_BIT, "0.5", SQL_NTS, 0, "A", "22001", "0.5", 0, 0},
    /* A fraction the type does not hold: a number of a numeric C type
     * loses it and the execution says so (01S07); text is refused (22001). */
    {"12.5 as an integer loses its fraction", SQL_C_DOUBLE, SQL_INTEGER, &kTwelveAndAHalf, 0, 0, "A", NULL,
     "\"A\" = 12", 0, 0, "01S07"},
    {"'12.9' as an integer", SQL_C_CHAR, SQL_INTEGER, "12.9", SQL_NTS, 0, "A", "22001", "12.9", 0, 0},
    /* A decimal holds the bound scale; a floating type only finite values. */
    {"123.456 as DECIMAL(5,2)", SQL_C_DOUBLE, SQL_DECIMAL, &kDecimalValue, 0, 0, "A", NULL, "\"A\" = 123.45", 5, 2,
     "01S07"},
    {"'123.456' as DECIMAL(10,2)", SQL_C_CHAR, SQL_DECIMAL, "123.456", SQL_NTS, 0, "A", "22001", "123.456", 10, 2},
    {"12345.6 as DECIMAL(5,2)", SQL_C_CHAR, SQL_DECIMAL, "12345.6", SQL_NTS, 0, "A", "22003", "12345.6", 5, 2},
    {"\"1.5e400\" as a double", SQL_C_CHAR, SQL_DOUBLE, "1.5e400", SQL_NTS, 0, "A", "22003", "1.5e400", 0, 0},
    /* Character SQL types take character text. */
    {"5 as varchar", SQL_C_SLONG, SQL_VARCHAR, &kFive, 0, 0, NULL, NULL, "\"B\" = '5'", 0, 0},
    {"2.5 as varchar", SQL_C_DOUBLE, SQL_VARCHAR, &kTwoAndAHalf, 0, 0, NULL, NULL, "\"B\" = '2.5'", 0, 0},
    {"a date as varchar", SQL_C_TYPE_DATE, SQL_VARCHAR, &kMar6in2024, 0, 0, NULL, NULL, "\"B\" = '2024-03-06'", 0, 0},
    /* Text bound to a date or timestamp is one, sent as one. */
    {"'2023-02-29' as a date", SQL_C_CHAR, SQL_TYPE_DATE, "2023-02-29", SQL_NTS, 0, "D", "22007", "2023-02-29", 0, 0},
    {"'not a date' as a date", SQL_C_CHAR, SQL_TYPE_DATE, "not a date", SQL_NTS, 0, "D", "22018", "not a date", 0, 0},
    {"hour 25 as a timestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "2023-01-01 25:00:00", SQL_NTS, 0, "E", "22007",
     "25:00:00", 0, 0},
    {"a date text as a date", SQL_C_CHAR, SQL_TYPE_DATE, "2024-03-05", SQL_NTS, 0, "D", NULL,
     "\"D\" = {d '2024-03-05'}", 0, 0},
    {"a timestamp text as a timestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, " 2024-03-05 06:07:08 ", SQL_NTS, 0, "E", NULL,
     "\"E\" = {ts '2024-03-05 06:07:08'}", 0, 0},
    /* A time of day alone is a timestamp on today's date ("TODAY" below);
     * a date it is not, and a time no clock shows is none. */
    {"a time text as a timestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "13:45:10", SQL_NTS, 0, "E", NULL,
     "\"E\" = {ts 'TODAY 13:45:10'}", 0, 0},
    {"a time text with a fraction as a timestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, " 13:45:11.25", SQL_NTS, 0, "E",
     NULL, "\"E\" = {ts 'TODAY 13:45:11.25'}", 0, 3},
    {"a wide time text as a timestamp", SQL_C_WCHAR, SQL_TYPE_TIMESTAMP, kWideTime, SQL_NTS, 0, "E", NULL,
     "\"E\" = {ts 'TODAY 13:45:12.7'}", 0, 1},
    {"a time text whose fraction the timestamp does not hold", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "14:46:11.5", SQL_NTS, 0,
     "E", "22008", "14:46:11", 0, 0},
    {"hour 25 alone as a timestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "25:00:00", SQL_NTS, 0, "E", "22007", "25:00:00",
     0, 0},
    {"a time of day as a timestamp that is no time", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "15:47", SQL_NTS, 0, "E", "22018",
     "15:47", 0, 0},
    {"a time text as a date", SQL_C_CHAR, SQL_TYPE_DATE, "16:48:12", SQL_NTS, 0, "D", "22018", "16:48:12", 0, 0},
};

/* "SENT <text>", "TODAY" in the text standing for the local date. */
static void printSent(const char* shown)
{
    /* Only the first "TODAY" is replaced. */
    const char* today = strstr(shown, "TODAY");
    if (!today) {
        printf("SENT %s\n", shown);
        return;
    }
    char date[16];
    const time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    /* For "E" = {ts 'TODAY 13:45:10'} the precision prints the 11 characters before the word, then
       comes the date, then the rest after the 5 letters of "TODAY". */
    printf("SENT %.*s%s%s\n", (int)(today - shown), shown, date, today + 5);
}

/* Fills in the values that are computed, then binds and executes every row of the table. SENT and
   NEVER lines are printed whether or not the checks passed, as they are the list the test compares
   with what the server received. */
static void valueCases(SQLHDBC dbc)
{
    kInf = INFINITY;
    kMinusInf = -INFINITY;
    kNan = NAN;
    /* 10^30 needs 100 bits, more than any 64-bit type holds, hence the 128-bit integer. */
    unsigned __int128 tenTo30 = 1;
    for (int i = 0; i < 30; ++i)
        tenTo30 *= 10;
    /* A 1 and 30 zeros are 31 digits. */
    kTenTo30.precision = 31;
    kTenTo30.scale = 0;
    /* In SQL_NUMERIC_STRUCT 1 means positive and 0 negative. */
    kTenTo30.sign = 1;
    /* The struct stores the number as an integer with its lowest byte first, so each step takes
       the low 8 bits and shifts them out. 10^30 fills 13 of the 16 bytes and the rest become 0. */
    for (int i = 0; i < SQL_MAX_NUMERIC_LEN; ++i, tenTo30 >>= 8)
        kTenTo30.val[i] = (SQLCHAR)(tenTo30 & 0xFF);
    for (size_t i = 0; i < sizeof kValues / sizeof kValues[0]; ++i) {
        const struct ValueCase* c = &kValues[i];
        const char* section = c->name;
        const char* text = !c->text ? kByB : c->text[0] == 'D' ? kByD : c->text[0] == 'E' ? kByE : kByA;
        char state[6];
        /* A data-at-execution case must not reveal its length at binding; it goes to SQLPutData
           instead. */
        SQLLEN indicator = c->atExec ? SQL_DATA_AT_EXEC : c->length;
        SQLUSMALLINT status[1] = {99};
        SQLHSTMT stmt = newStatement(dbc);
        SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status, SQL_IS_POINTER);
        /* The cast drops const, which an input parameter allows, since the driver only reads it.
           The binding has to succeed for every row: a bad value is found when it is read, not
           before. */
        SQLRETURN rc =
            SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, c->cType, c->sqlType, c->columnSize ? c->columnSize : 20,
                             c->decimalDigits, (SQLPOINTER)c->value, 64, &indicator);
        CHECK(SQL_SUCCEEDED(rc), "bind rc %d", (int)rc);
        rc = SQLExecDirect(stmt, (SQLCHAR*)text, SQL_NTS);
        /* The execution stops at SQL_NEED_DATA, the first SQLParamData asks for the parameter,
           SQLPutData delivers it, and the second SQLParamData ends the data and runs the
           statement. */
        if (c->atExec) {
            SQLPOINTER token = NULL;
            CHECK(rc == SQL_NEED_DATA, "execute rc %d, expected SQL_NEED_DATA", (int)rc);
            rc = SQLParamData(stmt, &token);
            CHECK(rc == SQL_NEED_DATA, "SQLParamData rc %d", (int)rc);
            rc = SQLPutData(stmt, (SQLPOINTER)c->value, c->length);
            /* Expected to succeed for the odd length as well: a later piece could complete the
               unit, so the refusal is due only when the data ends. */
            CHECK(SQL_SUCCEEDED(rc), "SQLPutData rc %d", (int)rc);
            /* Its result takes the place of the execution's, so the checks below judge both kinds
               of case alike. */
            rc = SQLParamData(stmt, &token);
        }
        stateOf(SQL_HANDLE_STMT, stmt, state);
        if (c->state) {
            CHECK(rc == SQL_ERROR && strcmp(state, c->state) == 0, "rc %d state '%s', expected %s", (int)rc, state,
                  c->state);
            /* Left out where no text would tell a wrongly sent value apart, as for "2" bound as a
               bit. */
            if (c->shown)
                printf("NEVER %s\n", c->shown);
        } else {
            CHECK(SQL_SUCCEEDED(rc), "rc %d state '%s'", (int)rc, state);
            if (c->warning)
                CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(state, c->warning) == 0, "rc %d state '%s', expected %s",
                      (int)rc, state, c->warning);
            printSent(c->shown);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- markers after a line comment ----
 * A "--" comment ends at CR, LF or CRLF, as the server reads it: the marker
 * on the next line counts and gets its value. */

static void commentCases(SQLHDBC dbc)
{
    /* The LF text also has a question mark inside its comment, which must not be counted as a
       marker: SQLNumParams has to give 1 there as well. */
    static const struct {
        const char* name;
        const char* text;
    } kComments[] = {
        {"a comment ended by CR", "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" -- note\rWHERE \"T\".\"A\" = ?"},
        {"a comment ended by CRLF", "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" -- note\r\nWHERE \"T\".\"A\" = ?"},
        {"a comment ended by LF", "SELECT \"T\".\"A\" AS \"P\" FROM \"S\".\"T\" -- note?\nWHERE \"T\".\"A\" = ?"},
    };
    for (size_t i = 0; i < sizeof kComments / sizeof kComments[0]; ++i) {
        const char* section = kComments[i].name;
        /* 771, 772 and 773: a different value for each text, so the test can tell from the
           server's side which of them arrived. */
        SQLINTEGER value = 771 + (SQLINTEGER)i;
        SQLLEN indicator = 0;
        SQLSMALLINT count = -1;
        SQLHSTMT stmt = newStatement(dbc);
        SQLRETURN rc = SQLPrepare(stmt, (SQLCHAR*)kComments[i].text, SQL_NTS);
        CHECK(SQL_SUCCEEDED(rc), "prepare rc %d", (int)rc);
        rc = SQLNumParams(stmt, &count);
        /* A driver that let the comment run past a lone CR would swallow the WHERE clause and
           count 0 markers. */
        CHECK(SQL_SUCCEEDED(rc) && count == 1, "SQLNumParams rc %d count %d", (int)rc, (int)count);
        SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &indicator);
        rc = SQLExecute(stmt);
        char state[6];
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(SQL_SUCCEEDED(rc), "execute rc %d state '%s'", (int)rc, state);
        printf("SENT \"A\" = %d\n", (int)value);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- what SQLGetInfo says ---- */

static void infoCases(SQLHDBC dbc)
{
    /* These answers have to agree with what the driver does: an application that asks first should
       not be led into binding arrays that refusalCases shows to be refused. */
    const char* section = "SQLGetInfo";
    SQLUINTEGER value = 0;
    SQLGetInfo(dbc, SQL_PARAM_ARRAY_SELECTS, &value, sizeof value, NULL);
    CHECK(value == SQL_PAS_NO_SELECT, "SQL_PARAM_ARRAY_SELECTS %lu", (unsigned long)value);
    SQLGetInfo(dbc, SQL_PARAM_ARRAY_ROW_COUNTS, &value, sizeof value, NULL);
    CHECK(value == SQL_PARC_NO_BATCH, "SQL_PARAM_ARRAY_ROW_COUNTS %lu", (unsigned long)value);
    SQLCHAR text[8] = {0};
    SQLSMALLINT length = 0;
    /* A character answer, unlike the two above: the length comes back without the terminating
       zero, so "N" has length 1. */
    SQLRETURN rc = SQLGetInfo(dbc, SQL_INTEGRITY, text, sizeof text, &length);
    CHECK(SQL_SUCCEEDED(rc) && strcmp((char*)text, "N") == 0 && length == 1, "SQL_INTEGRITY '%s' (length %d)",
          (char*)text, (int)length);
}

/* Runs all groups over one connection, one after the other. The exit status is 0 when every check
   passed, 1 when one failed and 2 for a missing argument, so wrong usage is not taken for a failed
   test. */
int main(int argc, char** argv)
{
    const char* section = "connect";
    if (argc < 2) {
        fprintf(stderr, "usage: %s CONNECTION-STRING\n", argv[0]);
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    /* Must come before the connection handle is allocated, since the Driver Manager wants the
       version first. It also decides which set of states is reported: the HY codes expected
       throughout are those of ODBC 3. */
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    /* SQL_DRIVER_NOPROMPT makes an incomplete connection string an error instead of opening a
       dialog, which no one could answer in a test run. */
    const SQLRETURN rc = SQLDriverConnect(dbc, NULL, (SQLCHAR*)argv[1], SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
    /* A failed connection does not end the run: the groups below then report their own failures,
       and the DONE line still appears. */
    CHECK(SQL_SUCCEEDED(rc), "connect rc %d", (int)rc);
    offsetCases(dbc);
    refusalCases(dbc);
    timestampCases(dbc);
    describeCases(dbc);
    describeStateCases(dbc);
    valueCases(dbc);
    commentCases(dbc);
    infoCases(dbc);
    /* The order is fixed: a connection must be closed before its handle is freed, and freed before
       its environment. */
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    /* Printed last, so its absence tells the test that the client ended early, which a mere lack
       of FAIL lines would not. */
    printf("DONE %d\n", failures);
    return failures == 0 ? 0 : 1;
}
