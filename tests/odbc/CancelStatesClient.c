/* SQLCancel as the Driver Manager's statement states see it: an application
 * that follows them (no SQLCloseCursor where the Driver Manager takes the
 * cursor as closed) gets every call it then makes through on the first try.
 * SQLCancel on an idle statement with an open cursor (executed directly and
 * prepared), and from another thread during a fetch and during an execute
 * that wait for the server.
 * Usage: cancel_states_client "DSN=...;UID=...;PWD=..."
 * Prints one line per failed check and "DONE <failures>" at the end. */
#include <sql.h>
#include <sqlext.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ClientChecks.h"

static const char* stateOf(SQLHSTMT stmt)
{
    static SQLCHAR state[6];
    SQLCHAR message[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    state[0] = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof(message), &length)))
        state[0] = 0;
    return (const char*)state;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static const char* const kFast = "SELECT \"T\".\"I\" AS \"Fast\" FROM \"S\".\"T\"";

/* The rows of the "Fast" query fetched to the end: 3, or -1 after a failure. */
static int fetchAll(SQLHSTMT stmt)
{
    int rows = 0;
    for (int i = 0; i < 10; ++i) {
        const SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA)
            return rows;
        if (!SQL_SUCCEEDED(rc)) {
            printf("INFO fetch rc %d %s\n", rc, stateOf(stmt));
            return -1;
        }
        ++rows;
    }
    return rows;
}

/* The same statement runs the "Fast" query on the first try and reads its
 * three rows; the cursor is closed as the Driver Manager expects. */
static void runsAgain(SQLHSTMT stmt, const char* after)
{
    const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)kFast, SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute after %s rc %d %s", after, rc, stateOf(stmt));
    if (SQL_SUCCEEDED(rc)) {
        const int rows = fetchAll(stmt);
        CHECK(rows == 3, "rows after %s: %d", after, rows);
        CHECK(SQLCloseCursor(stmt) == SQL_SUCCESS, "close after %s: %s", after, stateOf(stmt));
    }
}

static void idleCancel(SQLHDBC dbc)
{
    caseName = "SQLCancel on an idle statement with an open cursor";
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)kFast, SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(stmt));
    CHECK(SQLFetch(stmt) == SQL_SUCCESS, "first fetch %s", stateOf(stmt));
    rc = SQLCancel(stmt);
    CHECK(rc == SQL_SUCCESS, "cancel rc %d %s", rc, stateOf(stmt));
    /* The Driver Manager takes the cursor as closed: a fetch is out of
     * sequence (its own HY010), and the next execute runs. */
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(stmt), "HY010") == 0, "fetch after cancel rc %d %s", rc, stateOf(stmt));
    runsAgain(stmt, "an idle cancel");

    caseName = "SQLCancel on an idle prepared statement with an open cursor";
    rc = SQLPrepare(stmt, (SQLCHAR*)kFast, SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "prepare rc %d %s", rc, stateOf(stmt));
    rc = SQLExecute(stmt);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(stmt));
    CHECK(SQLFetch(stmt) == SQL_SUCCESS, "first fetch %s", stateOf(stmt));
    CHECK(SQLCancel(stmt) == SQL_SUCCESS, "cancel %s", stateOf(stmt));
    rc = SQLExecute(stmt);
    CHECK(SQL_SUCCEEDED(rc), "execute of the prepared text after cancel rc %d %s", rc, stateOf(stmt));
    if (SQL_SUCCEEDED(rc))
        CHECK(fetchAll(stmt) == 3, "rows of the prepared text after cancel");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

struct Canceller {
    SQLHSTMT stmt;
    SQLRETURN rc;
};

static void* cancelSoon(void* arg)
{
    struct Canceller* c = (struct Canceller*)arg;
    usleep(1000 * 1000);
    c->rc = SQLCancel(c->stmt);
    return NULL;
}

/* A call that waits for the server (the query names what waits: the first
 * block for SlowFetchC, the execution for SlowExec), cancelled from another
 * thread after a second. */
static void cancelFromAnotherThread(SQLHDBC dbc, const char* alias, int duringFetch)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    char sql[128];
    snprintf(sql, sizeof(sql), "SELECT \"T\".\"I\" AS \"%s\" FROM \"S\".\"T\"", alias);
    SQLRETURN rc = SQL_SUCCESS;
    if (duringFetch) {
        rc = SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS);
        CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(stmt));
    }
    struct Canceller canceller = {stmt, SQL_ERROR};
    pthread_t thread;
    pthread_create(&thread, NULL, cancelSoon, &canceller);
    const double start = now();
    rc = duringFetch ? SQLFetch(stmt) : SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS);
    const double seconds = now() - start;
    pthread_join(thread, NULL);
    CHECK(canceller.rc == SQL_SUCCESS, "cancel rc %d", canceller.rc);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(stmt), "HY008") == 0, "cancelled call rc %d %s", rc, stateOf(stmt));
    CHECK(seconds < 15, "the cancelled call took %.1f s", seconds);
    runsAgain(stmt, "a cancel from another thread");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cancel_states_client CONNECTION-STRING\n");
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    const SQLRETURN rc = connectClient(argv[1], &env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        printf("FAIL connect rc %d\n", rc);
        return 1;
    }
    idleCancel(dbc);
    caseName = "SQLCancel from another thread during a fetch";
    cancelFromAnotherThread(dbc, "SlowFetchC", 1);
    caseName = "SQLCancel from another thread during an execute";
    cancelFromAnotherThread(dbc, "SlowExec", 0);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("DONE %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
