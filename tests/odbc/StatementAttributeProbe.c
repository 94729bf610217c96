/* Statement attributes through the Driver Manager, as a table of cases: the
 * value set, the result and SQLSTATE of the set, the value read back and,
 * where the attribute has one, its effect on a query. The same for statement
 * attributes set on the connection, which statements allocated afterwards
 * start with (checked on the connection as the statement checks them, and
 * refused there for the attributes ODBC 3 keeps to statements);
 * SQL_ASYNC_MODE. Then SQLConnect with empty arguments. Prints one line per failed check and exits 1 when
 * any failed.
 *
 * usage: statement_attribute_probe CONNECTION-STRING QUERY DSN-WITH-UID */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what, const char* name, long got, long want)
{
    if (!ok) {
        printf("FAIL %s: %s got %ld want %ld\n", name, what, got, want);
        ++failures;
    }
}

static void stateOf(SQLSMALLINT type, SQLHANDLE h, char* state)
{
    SQLCHAR s[6] = {0}, message[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    state[0] = 0;
    if (SQLGetDiagRec(type, h, 1, s, &native, message, sizeof message, &length) == SQL_SUCCESS)
        memcpy(state, s, 6);
}

struct AttributeCase {
    const char* name;
    SQLINTEGER attribute;
    SQLULEN value;
    SQLRETURN setResult;
    const char* setState; /* "" for none */
    SQLULEN readBack;
    long rowsOfQuery; /* rows fetched from the query after the set; -1 not run */
};

static long rowsOf(SQLHSTMT stmt, const char* query)
{
    long rows = 0;
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)query, SQL_NTS)))
        return -2;
    while (rows < 100000 && SQL_SUCCEEDED(SQLFetch(stmt)))
        ++rows;
    SQLCloseCursor(stmt);
    return rows;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONNECTION-STRING QUERY DSN-WITH-UID\n", argv[0]);
        return 2;
    }
    const struct AttributeCase cases[] = {
        {"max rows honoured", SQL_ATTR_MAX_ROWS, 7, SQL_SUCCESS, "", 7, 7},
        {"max rows 0 is all", SQL_ATTR_MAX_ROWS, 0, SQL_SUCCESS, "", 0, 250},
        {"max rows above the result", SQL_ATTR_MAX_ROWS, 1000, SQL_SUCCESS, "", 1000, 250},
        {"static cursor refused", SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_CURSOR_FORWARD_ONLY, 250},
        {"keyset cursor refused", SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_CURSOR_FORWARD_ONLY, -1},
        {"forward-only cursor", SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY, SQL_SUCCESS, "", SQL_CURSOR_FORWARD_ONLY,
         -1},
        {"scrollable refused", SQL_ATTR_CURSOR_SCROLLABLE, SQL_SCROLLABLE, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_NONSCROLLABLE, -1},
        {"non-scrollable", SQL_ATTR_CURSOR_SCROLLABLE, SQL_NONSCROLLABLE, SQL_SUCCESS, "", SQL_NONSCROLLABLE, -1},
        {"locking refused", SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK, SQL_SUCCESS_WITH_INFO, "01S02", SQL_CONCUR_READ_ONLY,
         -1},
        {"sensitive refused", SQL_ATTR_CURSOR_SENSITIVITY, SQL_SENSITIVE, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_UNSPECIFIED, -1},
        {"insensitive", SQL_ATTR_CURSOR_SENSITIVITY, SQL_INSENSITIVE, SQL_SUCCESS, "", SQL_INSENSITIVE, -1},
        {"max length refused", SQL_ATTR_MAX_LENGTH, 10, SQL_SUCCESS_WITH_INFO, "01S02", 0, -1},
        {"query time-out kept", SQL_ATTR_QUERY_TIMEOUT, 30, SQL_SUCCESS, "", 30, 250},
        /* Nothing runs asynchronously: asked for, it is replaced and the
         * statement's calls still run to their end. */
        {"asynchronous replaced", SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_ASYNC_ENABLE_OFF, 250},
        {"synchronous", SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF, SQL_SUCCESS, "", SQL_ASYNC_ENABLE_OFF, -1},
        /* A row array has at least one row. */
        {"row array of no rows refused", SQL_ATTR_ROW_ARRAY_SIZE, 0, SQL_ERROR, "HY024", 1, -1},
        {"row array of one row", SQL_ATTR_ROW_ARRAY_SIZE, 1, SQL_SUCCESS, "", 1, 250},
    };
    SQLHENV env;
    SQLHDBC dbc;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, NULL, (SQLCHAR*)argv[1], SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) {
        char state[6];
        stateOf(SQL_HANDLE_DBC, dbc, state);
        printf("FAIL connect %s\n", state);
        return 1;
    }
    /* What the driver says of asynchronous execution: none. */
    SQLUINTEGER asyncMode = 12345;
    SQLGetInfo(dbc, SQL_ASYNC_MODE, &asyncMode, sizeof asyncMode, NULL);
    check(asyncMode == SQL_AM_NONE, "SQLGetInfo", "SQL_ASYNC_MODE", (long)asyncMode, SQL_AM_NONE);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct AttributeCase* c = &cases[i];
        SQLHSTMT stmt;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        char state[6];
        const SQLRETURN rc = SQLSetStmtAttr(stmt, c->attribute, (SQLPOINTER)c->value, 0);
        stateOf(SQL_HANDLE_STMT, stmt, state);
        check(rc == c->setResult, "set result", c->name, rc, c->setResult);
        if (strcmp(state, c->setState) != 0) {
            printf("FAIL %s: set state '%s' want '%s'\n", c->name, state, c->setState);
            ++failures;
        }
        SQLULEN back = 12345;
        SQLGetStmtAttr(stmt, c->attribute, &back, 0, NULL);
        check(back == c->readBack, "read back", c->name, (long)back, (long)c->readBack);
        if (c->rowsOfQuery >= 0) {
            const long rows = rowsOf(stmt, argv[2]);
            check(rows == c->rowsOfQuery, "rows of the query", c->name, rows, c->rowsOfQuery);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }

    /* Set on the connection: read back from it, and the value of every
     * statement allocated afterwards; then back to the default. */
    const struct ConnectionCase {
        const char* name;
        SQLINTEGER attribute;
        SQLULEN value;
        SQLRETURN setResult;
        const char* setState;
        SQLULEN readBack;
        SQLULEN defaultValue;
        long rowsOfQuery;
    } connectionCases[] = {
        {"connection max rows", SQL_ATTR_MAX_ROWS, 7, SQL_SUCCESS, "", 7, 0, 7},
        {"connection max rows above the result", SQL_ATTR_MAX_ROWS, 1000, SQL_SUCCESS, "", 1000, 0, 250},
        {"connection query time-out", SQL_ATTR_QUERY_TIMEOUT, 30, SQL_SUCCESS, "", 30, 0, 250},
        {"connection no-scan", SQL_ATTR_NOSCAN, SQL_NOSCAN_ON, SQL_SUCCESS, "", SQL_NOSCAN_ON, SQL_NOSCAN_OFF, -1},
        {"connection max length refused", SQL_ATTR_MAX_LENGTH, 10, SQL_SUCCESS_WITH_INFO, "01S02", 0, 0, -1},
        {"connection metadata id", SQL_ATTR_METADATA_ID, SQL_TRUE, SQL_SUCCESS, "", SQL_TRUE, SQL_FALSE, -1},
        {"connection asynchronous replaced", SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_ASYNC_ENABLE_OFF, SQL_ASYNC_ENABLE_OFF, 250},
        /* The other statement options of ODBC 2, checked as the statement
         * checks them: replaced with 01S02, refused with HY024. */
        {"connection static cursor replaced", SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_FORWARD_ONLY, 250},
        {"connection locking replaced", SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_CONCUR_READ_ONLY, SQL_CONCUR_READ_ONLY, -1},
        {"connection bookmarks replaced", SQL_ATTR_USE_BOOKMARKS, SQL_UB_VARIABLE, SQL_SUCCESS_WITH_INFO, "01S02",
         SQL_UB_OFF, SQL_UB_OFF, -1},
        {"connection retrieve data off", SQL_ATTR_RETRIEVE_DATA, SQL_RD_OFF, SQL_SUCCESS, "", SQL_RD_OFF, SQL_RD_ON,
         -1},
        {"connection retrieve data invalid", SQL_ATTR_RETRIEVE_DATA, 7, SQL_ERROR, "HY024", SQL_RD_ON, SQL_RD_ON, -1},
        {"connection keyset size", SQL_ATTR_KEYSET_SIZE, 10, SQL_SUCCESS, "", 10, 0, -1},
        {"connection row bind type", SQL_ATTR_ROW_BIND_TYPE, 16, SQL_SUCCESS, "", 16, SQL_BIND_BY_COLUMN, -1},
        {"connection rowset size", SQL_ROWSET_SIZE, 5, SQL_SUCCESS, "", 5, 1, -1},
        /* Statement attributes of ODBC 3 are set on statements. */
        {"connection row array size refused", SQL_ATTR_ROW_ARRAY_SIZE, 5, SQL_ERROR, "HY092", 1, 1, -1},
        {"connection scrollable refused", SQL_ATTR_CURSOR_SCROLLABLE, SQL_SCROLLABLE, SQL_ERROR, "HY092",
         SQL_NONSCROLLABLE, SQL_NONSCROLLABLE, -1},
    };
    for (size_t i = 0; i < sizeof connectionCases / sizeof connectionCases[0]; ++i) {
        const struct ConnectionCase* c = &connectionCases[i];
        char state[6];
        const SQLRETURN rc = SQLSetConnectAttr(dbc, c->attribute, (SQLPOINTER)c->value, 0);
        stateOf(SQL_HANDLE_DBC, dbc, state);
        check(rc == c->setResult, "set result", c->name, rc, c->setResult);
        if (strcmp(state, c->setState) != 0) {
            printf("FAIL %s: set state '%s' want '%s'\n", c->name, state, c->setState);
            ++failures;
        }
        SQLULEN back = 12345;
        /* A refused attribute is not the connection's to report. */
        if (SQL_SUCCEEDED(rc)) {
            SQLGetConnectAttr(dbc, c->attribute, &back, 0, NULL);
            check(back == c->readBack, "read back from the connection", c->name, (long)back, (long)c->readBack);
        }
        SQLHSTMT stmt;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        back = 12345;
        SQLGetStmtAttr(stmt, c->attribute, &back, 0, NULL);
        check(back == c->readBack, "read back from a new statement", c->name, (long)back, (long)c->readBack);
        if (c->rowsOfQuery >= 0) {
            const long rows = rowsOf(stmt, argv[2]);
            check(rows == c->rowsOfQuery, "rows of the query", c->name, rows, c->rowsOfQuery);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLSetConnectAttr(dbc, c->attribute, (SQLPOINTER)c->defaultValue, 0);
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        back = 12345;
        SQLGetStmtAttr(stmt, c->attribute, &back, 0, NULL);
        check(back == c->defaultValue, "default again on a new statement", c->name, (long)back, (long)c->defaultValue);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    SQLDisconnect(dbc);

    /* SQLConnect: an empty user name or password is no value; the data
     * source's own keys are used. */
    const struct {
        const char* user;
        const char* password;
        int connects;
    } connects[] = {{"", "", 1}, {NULL, NULL, 1}, {"", "pw", 1}, {"alice", "", 1}, {"alice", "wrong", 0}};
    for (size_t i = 0; i < sizeof connects / sizeof connects[0]; ++i) {
        const SQLRETURN rc = SQLConnect(dbc, (SQLCHAR*)argv[3], SQL_NTS, (SQLCHAR*)connects[i].user, SQL_NTS,
                                        (SQLCHAR*)connects[i].password, SQL_NTS);
        char name[64];
        snprintf(name, sizeof name, "SQLConnect case %u", (unsigned)i);
        check(SQL_SUCCEEDED(rc) == connects[i].connects, "connects", name, SQL_SUCCEEDED(rc), connects[i].connects);
        if (SQL_SUCCEEDED(rc))
            SQLDisconnect(dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("DONE %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
