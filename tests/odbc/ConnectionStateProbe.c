/* The connection attributes a pool or an application reads around a lost
 * server, through the Driver Manager: the login and connection time-outs set
 * before the connect read back, SQL_ATTR_CONNECTION_DEAD before and after the
 * server went away. Kills the server process itself between two executes.
 * Prints "NAME value" lines; exits 1 when a call it needs failed.
 *
 * usage: connection_state_probe CONNECTION-STRING QUERY SERVER-PID */
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void printRecord(const char* label, SQLSMALLINT type, SQLHANDLE h)
{
    SQLCHAR state[6] = {0}, message[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length)))
        strcpy((char*)state, "-----");
    printf("%s %s %s\n", label, state, message);
}

static void printAttribute(const char* label, SQLHDBC dbc, SQLINTEGER attribute)
{
    SQLUINTEGER value = 12345;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc, attribute, &value, sizeof value, NULL)))
        printf("%s %lu\n", label, (unsigned long)value);
    else
        printRecord(label, SQL_HANDLE_DBC, dbc);
}

/* Rows of the query, or -1 with its record printed as "label STATE message". */
static long run(SQLHDBC dbc, const char* query, const char* label)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    long rows = 0;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
        return -1;
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)query, SQL_NTS))) {
        printRecord(label, SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return -1;
    }
    while (rows < 100000 && SQL_SUCCEEDED(SQLFetch(stmt)))
        ++rows;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rows;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONNECTION-STRING QUERY SERVER-PID\n", argv[0]);
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)7, 0);
    SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, (SQLPOINTER)9, 0);
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, NULL, (SQLCHAR*)argv[1], SQL_NTS, out, sizeof out, &outLength,
                                        SQL_DRIVER_NOPROMPT))) {
        printRecord("CONNECT", SQL_HANDLE_DBC, dbc);
        return 1;
    }
    printAttribute("LOGIN_TIMEOUT", dbc, SQL_ATTR_LOGIN_TIMEOUT);
    printAttribute("CONNECTION_TIMEOUT", dbc, SQL_ATTR_CONNECTION_TIMEOUT);
    SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, (SQLPOINTER)11, 0);
    printAttribute("CONNECTION_TIMEOUT_RESET", dbc, SQL_ATTR_CONNECTION_TIMEOUT);
    printAttribute("DEAD_BEFORE", dbc, SQL_ATTR_CONNECTION_DEAD);
    printf("ROWS %ld\n", run(dbc, argv[2], "FIRST_RUN"));

    kill((pid_t)atol(argv[3]), SIGKILL);
    usleep(300 * 1000); /* the kernel closes its listening socket */

    run(dbc, argv[2], "FIRST_LOST");
    printAttribute("DEAD_ONCE", dbc, SQL_ATTR_CONNECTION_DEAD);
    run(dbc, argv[2], "SECOND_LOST");
    printAttribute("DEAD_TWICE", dbc, SQL_ATTR_CONNECTION_DEAD);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
