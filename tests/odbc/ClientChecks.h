/* The C clients' check: a failed condition is counted and printed with the
 * case it belongs to and its line; the client exits non-zero at the end when
 * any failed; the connection every client starts with. */
#ifndef QUORVANE_TESTS_CLIENT_CHECKS_H
#define QUORVANE_TESTS_CLIENT_CHECKS_H

#include <sql.h>
#include <sqlext.h>
#include <stdio.h>

static int failures = 0;
static const char* caseName = "";

#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            ++failures;                                                                                                \
            printf("FAIL %s:%d: ", caseName, __LINE__);                                                                \
            printf(__VA_ARGS__);                                                                                       \
            printf("\n");                                                                                              \
        }                                                                                                              \
    } while (0)

/* An ODBC 3 environment and a connection made with the connection string,
 * as an application through the Driver Manager makes them. */
static inline SQLRETURN connectClient(const char* connection, SQLHENV* env, SQLHDBC* dbc)
{
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, env);
    SQLSetEnvAttr(*env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, *env, dbc);
    return SQLDriverConnect(*dbc, NULL, (SQLCHAR*)connection, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
}

#endif
