/* fetch_client: reads a whole result set through the unixODBC Driver Manager and
 * prints one BENCH line with rows/s, CPU seconds and peak RSS.
 *
 *   fetch_client -d DRIVER_LABEL -c CONNECTION_STRING -q SQL -m getdata|bindcol -n EXPECTED_ROWS
 *                [-a ROW_ARRAY_SIZE]
 *
 * The wide (W) entry points are used throughout, as a Unicode client does: a
 * Unicode driver answers only those. Each column is read in the C type that
 * matches its SQL type (integers as SQL_C_SBIGINT, numbers as SQL_C_DOUBLE,
 * dates and timestamps as structures, text as SQL_C_WCHAR).
 * Exit status: 0 measured, 3 skipped (the driver could not run the query; the
 * reason is printed), 2 usage. */
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* Size of the per-column arrays in main. A result with more columns is reported as skipped. */
#define MAX_COLS 64
/* Units in the buffer for one text value, including the terminator, so up to 255 are received per
   value. */
#define TEXT_CHARS 256

/* These settings are global so that skipped_st can print the same labels as a measured run from
   any point of failure. */
static const char* g_label = "?";
static const char* g_mode = "?";
static unsigned long long g_expected = 0;

static double wall_now(void)
{
    struct timespec ts;
    /* The monotonic clock is not moved by changes to the system time, so differences stay valid. */
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_now(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* CPU of the calling thread only: the fetching thread, without the threads a
   driver may run beside it (an HTTP library's reception, for one). */
static double thread_cpu_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double peak_rss_mb(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    /* Linux gives ru_maxrss in kilobytes. */
    return ru.ru_maxrss / 1024.0;
}

static double current_rss_mb(void)
{
    unsigned long size = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        /* The second field is the resident size in pages. If the file cannot be opened or parsed,
           the result is 0. */
        if (fscanf(f, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (double)sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

/* ASCII/UTF-8 command-line text to UTF-16 (code points above U+FFFF as pairs). */
static SQLWCHAR* widen(const char* s)
{
    size_t n = strlen(s), o = 0;
    /* Two units per input byte plus the terminator is more than any sequence needs. The buffer
       belongs to the caller, and main keeps it until exit. */
    SQLWCHAR* w = calloc(2 * n + 1, sizeof(SQLWCHAR));
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        unsigned long cp;
        int extra;
        /* The high bits of the first byte tell how many continuation bytes follow, and the mask
           keeps its payload bits. */
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else {
            cp = *p & 0x07;
            extra = 3;
        }
        ++p;
        /* Stops at the first byte that is not a continuation. The terminating zero is one of
           those, so a sequence cut short does not read past the string. */
        while (extra-- > 0 && (*p & 0xC0) == 0x80)
            cp = (cp << 6) | (*p++ & 0x3F);
        if (cp >= 0x10000) {
            /* U+1F600 becomes 0xF600 here. Its upper part 0x3D gives 0xD83D and its lower ten bits
               0x200 give 0xDE00. */
            cp -= 0x10000;
            w[o++] = (SQLWCHAR)(0xD800 + (cp >> 10));
            w[o++] = (SQLWCHAR)(0xDC00 + (cp & 0x3FF));
        } else {
            w[o++] = (SQLWCHAR)cp;
        }
    }
    w[o] = 0;
    return w;
}

/* The first diagnostic record of the handle as "SQLSTATE message" (ASCII part). */
static void diag(SQLSMALLINT type, SQLHANDLE h, char* out, size_t cap)
{
    /* An SQLSTATE has five characters, so six units hold it with its terminator. */
    SQLWCHAR state[6] = {0}, msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    size_t o = 0, i;
    out[0] = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, h, 1, state, &native, msg, 1024, &len))) {
        snprintf(out, cap, "no diagnostic record");
        return;
    }
    /* The test o + 1 < cap, here and below, leaves room for the final zero. */
    for (i = 0; i < 5 && state[i] && o + 1 < cap; ++i)
        out[o++] = (char)state[i];
    if (o + 1 < cap)
        out[o++] = ' ';
    for (i = 0; msg[i] && o + 1 < cap; ++i) {
        SQLWCHAR c = msg[i];
        /* Line breaks become spaces so that the BENCH result stays on one line for whoever parses
           it. Characters outside ASCII become question marks. */
        out[o++] = (c == '\n' || c == '\r') ? ' ' : (c < 0x80 ? (char)c : '?');
    }
    out[o] = 0;
}

static SQLHENV g_env = SQL_NULL_HENV;
static SQLHDBC g_dbc = SQL_NULL_HDBC;
static int g_connected = 0;

/* Handles are given back in order on every way out, as a well-behaved client does. */
static void release(SQLHSTMT st)
{
    /* ODBC requires this order: a connection cannot be freed while connected, nor an environment
       while it still has connections. */
    if (st != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (g_connected)
        SQLDisconnect(g_dbc);
    if (g_dbc != SQL_NULL_HDBC)
        SQLFreeHandle(SQL_HANDLE_DBC, g_dbc);
    if (g_env != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, g_env);
    /* After the reset, another call would not touch the connection or environment again. The
       statement handle is passed by value, so the caller's copy is not cleared. */
    g_connected = 0;
    g_dbc = SQL_NULL_HDBC;
    g_env = SQL_NULL_HENV;
}

/* Prints the skipped line, frees the handles and returns the exit status for main. h is the handle
   holding the error, which for a failed connect or statement allocation is the connection rather
   than st. */
static int skipped_st(const char* what, SQLSMALLINT type, SQLHANDLE h, SQLHSTMT st)
{
    char reason[1200];
    /* Has to come before release(), because freeing a handle discards its diagnostic records. */
    diag(type, h, reason, sizeof reason);
    printf("BENCH fetch_%s driver=%s n=%llu skipped: %s failed: %s\n", g_mode, g_label, g_expected, what, reason);
    fflush(stdout);
    release(st);
    return 3;
}

/* How one result column is read. In bindcol mode width is also the distance between values in the
   bound array. */
typedef struct {
    SQLSMALLINT sqlType;
    SQLSMALLINT cType;
    SQLLEN width; /* bytes of one value */
} Column;

/* Chooses the C type and the buffer width together, so the two cannot disagree. Types not listed
   are read as text. */
static SQLSMALLINT c_type_for(SQLSMALLINT sqlType, SQLLEN* width)
{
    switch (sqlType) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
        *width = sizeof(int64_t);
        return SQL_C_SBIGINT;
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
        *width = sizeof(double);
        return SQL_C_DOUBLE;
    /* Dates and timestamps have both an ODBC 3 and an older ODBC 2 type code, and both are
       accepted. */
    case SQL_TYPE_DATE:
    case SQL_DATE:
        *width = sizeof(SQL_DATE_STRUCT);
        return SQL_C_TYPE_DATE;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        *width = sizeof(SQL_TIMESTAMP_STRUCT);
        return SQL_C_TYPE_TIMESTAMP;
    default:
        *width = TEXT_CHARS * sizeof(SQLWCHAR);
        return SQL_C_WCHAR;
    }
}

int main(int argc, char** argv)
{
    const char *conn = NULL, *sql = NULL;
    /* Rows per SQLFetch, used in bindcol mode only. */
    SQLULEN arraySize = 1000;
    int opt;
    while ((opt = getopt(argc, argv, "d:c:q:m:n:a:")) != -1) {
        switch (opt) {
        case 'd':
            g_label = optarg;
            break;
        case 'c':
            conn = optarg;
            break;
        case 'q':
            sql = optarg;
            break;
        case 'm':
            g_mode = optarg;
            break;
        case 'n':
            g_expected = strtoull(optarg, NULL, 10);
            break;
        case 'a':
            arraySize = strtoul(optarg, NULL, 10);
            break;
        default:
            return 2;
        }
    }
    int bindMode = strcmp(g_mode, "bindcol") == 0;
    /* strtoul gives 0 for text that is not a number, so the zero test also catches a malformed -a.
       The range check applies in both modes. */
    if (!conn || !sql || (!bindMode && strcmp(g_mode, "getdata") != 0) || arraySize == 0 || arraySize > 100000) {
        fprintf(stderr, "usage: fetch_client -d LABEL -c CONNSTR -q SQL -m getdata|bindcol -n ROWS [-a ARRAY]\n");
        return 2;
    }

    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_env);
    /* The ODBC version has to be declared before a connection handle can be allocated from the
       environment. */
    SQLSetEnvAttr(g_env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, g_env, &g_dbc);
    SQLHDBC dbc = g_dbc;
    double t0 = wall_now();
    SQLWCHAR* wconn = widen(conn);
    SQLWCHAR outConn[2048];
    SQLSMALLINT outLen = 0;
    if (!SQL_SUCCEEDED(SQLDriverConnectW(dbc, NULL, wconn, SQL_NTS, outConn, 2048, &outLen, SQL_DRIVER_NOPROMPT)))
        return skipped_st("SQLDriverConnectW", SQL_HANDLE_DBC, dbc, SQL_NULL_HSTMT);
    /* Set only after a successful connect, so release() does not disconnect a connection that was
       never opened. */
    g_connected = 1;
    double connectS = wall_now() - t0;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st)))
        return skipped_st("SQLAllocHandle", SQL_HANDLE_DBC, dbc, SQL_NULL_HSTMT);

    /* Read after connecting and before the query, so memory taken by loading the driver and
       connecting counts as the base. */
    const double rssBase = current_rss_mb();
    const double cpu0 = cpu_now();
    const double threadCpu0 = thread_cpu_now();
    /* The clock restarts here. Rows per second cover execution and fetching, while the connect
       time is kept apart in connectS. */
    t0 = wall_now();
    SQLWCHAR* wsql = widen(sql);
    if (!SQL_SUCCEEDED(SQLExecDirectW(st, wsql, SQL_NTS)))
        return skipped_st("SQLExecDirectW", SQL_HANDLE_STMT, st, st);
    SQLSMALLINT ncols = 0;
    /* A statement without a result set gives zero columns and is reported as skipped, as is one
       too wide for the arrays. */
    if (!SQL_SUCCEEDED(SQLNumResultCols(st, &ncols)) || ncols <= 0 || ncols > MAX_COLS)
        return skipped_st("SQLNumResultCols", SQL_HANDLE_STMT, st, st);
    Column cols[MAX_COLS];
    for (SQLSMALLINT c = 0; c < ncols; ++c) {
        SQLWCHAR name[256];
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        /* ODBC numbers columns from 1, and the arrays here start at 0. */
        if (!SQL_SUCCEEDED(
                SQLDescribeColW(st, (SQLUSMALLINT)(c + 1), name, 256, &nameLen, &type, &size, &digits, &nullable)))
            return skipped_st("SQLDescribeColW", SQL_HANDLE_STMT, st, st);
        cols[c].sqlType = type;
        cols[c].cType = c_type_for(type, &cols[c].width);
    }

    unsigned long long rows = 0, textChars = 0, nulls = 0;
    long long idSum = 0;    /* a checksum over the first integer column, so no read is optimized away */
    SQLSMALLINT idCol = -1; /* (the driver may put a pseudo-column such as KSID first) */
    /* Stops at the first column read as an integer. If there is none, idCol stays -1 and the sum
       stays 0. */
    for (SQLSMALLINT c = 0; c < ncols && idCol < 0; ++c)
        if (cols[c].cType == SQL_C_SBIGINT)
            idCol = c;
    SQLRETURN rc;
    /* Time to the first row: connect, execute and the first fetch, as a user waits for it. */
    double firstRowS = -1;
    if (!bindMode) {
        /* One buffer serves all columns. It is sized for text, the largest of the types chosen
           above. */
        unsigned char buf[TEXT_CHARS * sizeof(SQLWCHAR)];
        while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            if (firstRowS < 0)
                firstRowS = connectS + (wall_now() - t0);
            for (SQLSMALLINT c = 0; c < ncols; ++c) {
                SQLLEN ind = 0;
                rc = SQLGetData(st, (SQLUSMALLINT)(c + 1), cols[c].cType, buf, (SQLLEN)sizeof buf, &ind);
                if (!SQL_SUCCEEDED(rc))
                    return skipped_st("SQLGetData", SQL_HANDLE_STMT, st, st);
                /* Tested before the indicator is used as a length, because the null mark is a
                   negative number. */
                if (ind == SQL_NULL_DATA) {
                    ++nulls;
                    continue;
                }
                if (cols[c].cType == SQL_C_WCHAR)
                    textChars += (unsigned long long)ind / sizeof(SQLWCHAR);
                else if (c == idCol) {
                    int64_t v;
                    /* Copied because buf is a plain byte array with no promised alignment for a
                       64-bit integer. */
                    memcpy(&v, buf, sizeof v);
                    idSum += v;
                }
            }
            ++rows;
        }
    } else {
        /* The driver writes the number of rows of each fetch here, so the variable has to stay in
           scope for the whole loop. */
        SQLULEN fetched = 0;
        unsigned char* data[MAX_COLS];
        SQLLEN* ind[MAX_COLS];
        SQLSetStmtAttr(st, SQL_ATTR_ROW_BIND_TYPE, (SQLPOINTER)SQL_BIND_BY_COLUMN, 0);
        /* The result is checked because the arrays below and the fetch loop rely on this row count
           per fetch. */
        if (!SQL_SUCCEEDED(SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)arraySize, 0)))
            return skipped_st("SQLSetStmtAttr(SQL_ATTR_ROW_ARRAY_SIZE)", SQL_HANDLE_STMT, st, st);
        SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        for (SQLSMALLINT c = 0; c < ncols; ++c) {
            /* Column-wise binding needs one contiguous array per column: 1000 text values of 512
               bytes take 512000 bytes. The driver keeps these addresses and fills them on each
               SQLFetch, so they must not be freed before the statement is. */
            data[c] = malloc((size_t)cols[c].width * arraySize);
            ind[c] = malloc(sizeof(SQLLEN) * arraySize);
            if (!SQL_SUCCEEDED(SQLBindCol(st, (SQLUSMALLINT)(c + 1), cols[c].cType, data[c], cols[c].width, ind[c])))
                return skipped_st("SQLBindCol", SQL_HANDLE_STMT, st, st);
        }
        while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            if (firstRowS < 0)
                firstRowS = connectS + (wall_now() - t0);
            /* The last fetch may fill only part of the arrays: 2500 rows at 1000 per fetch arrive
               as 1000, 1000 and 500. Entries beyond fetched are left over from the fetch before. */
            for (SQLULEN r = 0; r < fetched; ++r) {
                for (SQLSMALLINT c = 0; c < ncols; ++c) {
                    SQLLEN i = ind[c][r];
                    if (i == SQL_NULL_DATA) {
                        ++nulls;
                        continue;
                    }
                    if (cols[c].cType == SQL_C_WCHAR)
                        textChars += (unsigned long long)i / sizeof(SQLWCHAR);
                    else if (c == idCol) {
                        int64_t v;
                        /* The step is the width bound for integer columns, sizeof(int64_t). */
                        memcpy(&v, data[c] + r * sizeof(int64_t), sizeof v);
                        idSum += v;
                    }
                }
            }
            rows += fetched;
        }
    }
    /* Both loops end on the return code of SQLFetch. Anything but the normal end of data means the
       read broke off, so no figures are printed for it. */
    if (rc != SQL_NO_DATA)
        return skipped_st("SQLFetch", SQL_HANDLE_STMT, st, st);
    /* Taken before release(), so closing the statement and connection is not part of the measured
       time. */
    const double secs = wall_now() - t0;
    const double cpu = cpu_now() - cpu0;
    const double threadCpu = thread_cpu_now() - threadCpu0;
    release(st);

    /* The peak memory is read after the handles are freed, which does not matter because a peak
       does not fall. A row count other than the expected one adds MISMATCH to the line, but the
       exit status remains 0. */
    printf("BENCH fetch_%s driver=%s n=%llu rows=%llu s=%.3f rows_per_s=%.0f cpu_s=%.3f thread_cpu_s=%.3f rss_mb=%.1f "
           "base_mb=%.1f "
           "connect_s=%.3f first_row_s=%.3f text_chars=%llu nulls=%llu id_sum=%lld%s\n",
           g_mode, g_label, g_expected, rows, secs, secs > 0 ? rows / secs : 0.0, cpu, threadCpu, peak_rss_mb(),
           rssBase, connectS, firstRowS, textChars, nulls, idSum, rows == g_expected ? "" : " MISMATCH");
    return 0;
}
