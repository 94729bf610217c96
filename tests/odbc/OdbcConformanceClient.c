/* What ODBC 3 says a driver answers, through the Driver Manager as a C
 * application calls it, as tables of cases: the catalog functions' argument
 * forms and column values, the type list of an ODBC 3 and of an ODBC 2
 * application, conversions ODBC does not define and those that cut a value,
 * bindings past the result, the descriptors of a result and of its bindings,
 * a statement run over an open cursor, attributes, SQLGetFunctions, a
 * prepared statement described with a warning and the message of a long
 * statement that fails. Prints one line per failed check
 * and "DONE <failures>".
 *
 * The server's query "Conv" gives one row: N 2.5 (double), I 7 (integer),
 * D 2026-03-04 (date), TS 2026-03-04T10:11:12 (timestamp), TM 10:11:12.
 * Subject area S has table T (A integer, B varchar, D date, E timestamp, TM time).
 *
 * usage: odbc_conformance_client CONNECTION-STRING */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Raised by CHECK and never reset: a failed check does not stop the run, and the total decides the
   DONE line and the exit code. */
static int failures = 0;
/* The alias "Conv" makes the server give its five-column row, although the statement selects a
   single column. The cases address the cells by position: 1 N, 2 I, 3 D, 4 TS, 5 TM. */
static const char* kConv = "SELECT \"T\".\"N\" AS \"Conv\" FROM \"S\".\"T\"";

/* Needs a variable named section in the calling function, which heads the printed line. The
   do/while makes it one statement, so it can stand unbraced between if and else. The condition is
   evaluated once, and many conditions make the ODBC call under test; the message arguments are
   evaluated after a failure only. */
#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("FAIL %s:%d: ", section, __LINE__);                                                                 \
            printf(__VA_ARGS__);                                                                                       \
            printf("\n");                                                                                              \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Copies the SQLSTATE of the first diagnostic record, five characters and a NUL, into a buffer of
   at least 6 bytes. The next call on a handle replaces its records, so this has to follow directly
   on the call being judged. */
static void stateOf(SQLSMALLINT type, SQLHANDLE h, char* state)
{
    SQLCHAR s[6] = {0}, message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    /* Without a record the state stays "", which is what the case tables give for a plain
       SQL_SUCCESS. */
    state[0] = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, s, &native, message, sizeof message, &length)))
        memcpy(state, s, 6);
}

/* The caller frees the handle. Most cases take a new statement, so that no open cursor, binding or
   half-read cell of the case before can influence them. */
static SQLHSTMT newStatement(SQLHDBC dbc)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    return stmt;
}

/* Returns nonzero when connected. Both handles are written in either case, and the caller
   disconnects and frees them. */
static int connectWith(const char* connection, SQLINTEGER version, SQLHENV* env, SQLHDBC* dbc)
{
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, env);
    /* The version must be set before a connection is allocated on the environment; the Driver
       Manager refuses the allocation otherwise. The number itself travels in the pointer argument,
       hence the casts. */
    SQLSetEnvAttr(*env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)(SQLLEN)version, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, *env, dbc);
    return SQL_SUCCEEDED(
        SQLDriverConnect(*dbc, NULL, (SQLCHAR*)connection, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT));
}

/* ---- SQLTables: the argument forms ---- */

struct TablesCase {
    const char *name, *catalog, *schema, *table, *types; /* NULL: a null argument */
    /* The exact number of rows expected; the two fields after it are compared with the first row
       only. */
    int rows;
    const char* firstCatalog; /* "" for NULL */
    const char* firstType;    /* "" for NULL */
};

/* Null and "" are different arguments: schema "S" with a null table gives 1 row, with an empty
   table 2. "%" in one argument and "" in the others asks for a list of catalogs, schemas or types
   instead of tables. */
static const struct TablesCase kTables[] = {
    {"all null: every table", NULL, NULL, NULL, NULL, 1, "127.0.0.1", "TABLE"},
    {"table and type patterns (LibreOffice)", NULL, NULL, "%", "%", 1, "127.0.0.1", "TABLE"},
    {"quoted type list with a table pattern", NULL, NULL, "T", "'TABLE','VIEW'", 1, "127.0.0.1", "TABLE"},
    {"SQL_ALL_CATALOGS", "%", "", "", NULL, 1, "127.0.0.1", ""},
    {"SQL_ALL_SCHEMAS", "", "%", "", NULL, 1, "127.0.0.1", "VIEW"},
    {"SQL_ALL_TABLE_TYPES", "", "", "", "%", 2, "", "TABLE"},
    /* ODBC's order puts the tables before the subject area's own row. */
    {"a schema with an empty table: its tables and its row", NULL, "S", "", NULL, 2, "127.0.0.1", "TABLE"},
    {"a schema, null table: its tables", NULL, "S", NULL, NULL, 1, "127.0.0.1", "TABLE"},
    {"the catalog by its name", "127.0.0.1", "%", "%", NULL, 1, "127.0.0.1", "TABLE"},
};

/* Reads a character column as text. NULL and a failed read both give "", so a caller cannot tell
   them from an empty value; a value too long for the buffer arrives cut. */
static void textColumn(SQLHSTMT stmt, SQLUSMALLINT column, char* out, size_t size)
{
    SQLLEN ind = 0;
    out[0] = 0;
    if (!SQL_SUCCEEDED(SQLGetData(stmt, column, SQL_C_CHAR, out, (SQLLEN)size, &ind)) || ind == SQL_NULL_DATA)
        out[0] = 0;
}

static void tablesCases(SQLHDBC dbc)
{
    const char* section = "SQLTables";
    for (size_t i = 0; i < sizeof kTables / sizeof kTables[0]; ++i) {
        const struct TablesCase* c = &kTables[i];
        SQLHSTMT stmt = newStatement(dbc);
        SQLRETURN rc = SQLTables(stmt, (SQLCHAR*)c->catalog, SQL_NTS, (SQLCHAR*)c->schema, SQL_NTS, (SQLCHAR*)c->table,
                                 SQL_NTS, (SQLCHAR*)c->types, SQL_NTS);
        CHECK(SQL_SUCCEEDED(rc), "%s: rc %d", c->name, (int)rc);
        int rows = 0;
        char cat[128], type[64];
        /* The bound of 100 ends the loop should a result never report its end. */
        while (rows < 100 && SQL_SUCCEEDED(SQLFetch(stmt))) {
            /* The first row finds rows at 0 and goes on to the comparisons; later ones are merely
               counted. With two rows the loop compares one and ends at 2. */
            if (rows++ > 0)
                continue;
            textColumn(stmt, 1, cat, sizeof cat);
            textColumn(stmt, 4, type, sizeof type);
            CHECK(strcmp(cat, c->firstCatalog) == 0, "%s: TABLE_CAT '%s', want '%s'", c->name, cat, c->firstCatalog);
            CHECK(strcmp(type, c->firstType) == 0, "%s: TABLE_TYPE '%s', want '%s'", c->name, type, c->firstType);
        }
        CHECK(rows == c->rows, "%s: %d rows, want %d", c->name, rows, c->rows);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- SQLColumns, the catalog name and its usage ---- */

struct ColumnCase {
    const char* name;
    /* The size of the value in its default C type: 4 for an integer, 6 for SQL_DATE_STRUCT and
       SQL_TIME_STRUCT, 16 for SQL_TIMESTAMP_STRUCT. */
    long bufferLength;
    long charOctetLength; /* -1: NULL */
};

/* In the order SQLColumns must list them, as the row number is the index here. KSID comes before
   the table's own columns, which makes six in all; the described SELECT * further down counts the
   same six. */
static const struct ColumnCase kColumns[] = {
    {"KSID", 131070, 131070}, {"A", 4, -1}, {"B", 131070, 131070}, {"D", 6, -1}, {"E", 16, -1}, {"TM", 6, -1},
};

static void columnsCases(SQLHDBC dbc)
{
    const char* section = "SQLColumns";
    SQLHSTMT stmt = newStatement(dbc);
    CHECK(SQL_SUCCEEDED(SQLColumns(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"T", SQL_NTS, NULL, 0)), "SQLColumns failed");
    size_t row = 0;
    while (row < 20 && SQL_SUCCEEDED(SQLFetch(stmt))) {
        char cat[64], name[64];
        SQLINTEGER ordinal = 0, bufferLength = 0, octets = 0;
        /* The octet length keeps an indicator of its own because its NULL is checked below;
           starting at 0, it does not pass for NULL when the read fails. */
        SQLLEN ind = 0, octetsInd = 0;
        textColumn(stmt, 1, cat, sizeof cat);
        textColumn(stmt, 4, name, sizeof name);
        /* Columns 8, 16 and 17 are BUFFER_LENGTH, CHAR_OCTET_LENGTH and ORDINAL_POSITION. They are
           read in ascending order, as SQLGetData need not support going back to an earlier column. */
        SQLGetData(stmt, 8, SQL_C_SLONG, &bufferLength, 0, &ind);
        SQLGetData(stmt, 16, SQL_C_SLONG, &octets, 0, &octetsInd);
        SQLGetData(stmt, 17, SQL_C_SLONG, &ordinal, 0, &ind);
        CHECK(strcmp(cat, "127.0.0.1") == 0, "TABLE_CAT '%s'", cat);
        CHECK(ordinal == (SQLINTEGER)(row + 1), "%s: ORDINAL_POSITION %d, want %d", name, (int)ordinal, (int)row + 1);
        /* A row beyond the table has nothing to be compared with; the count after the loop reports
           it. */
        if (row < sizeof kColumns / sizeof kColumns[0]) {
            const struct ColumnCase* c = &kColumns[row];
            CHECK(strcmp(name, c->name) == 0, "column %lu is '%s', want '%s'", (unsigned long)row, name, c->name);
            CHECK(bufferLength == c->bufferLength, "%s: BUFFER_LENGTH %d, want %ld", name, (int)bufferLength,
                  c->bufferLength);
            /* SQLGetData writes no value for a NULL cell, so octets would still be 0. Only the
               indicator tells a NULL from a length of 0. */
            if (c->charOctetLength < 0)
                CHECK(octetsInd == SQL_NULL_DATA, "%s: CHAR_OCTET_LENGTH not NULL (%d)", name, (int)octets);
            else
                CHECK(octetsInd != SQL_NULL_DATA && octets == c->charOctetLength, "%s: CHAR_OCTET_LENGTH %d", name,
                      (int)octets);
        }
        ++row;
    }
    CHECK(row == sizeof kColumns / sizeof kColumns[0], "%lu columns", (unsigned long)row);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    /* Column name patterns: null is every column, "" only an empty name,
     * which no column has. */
    section = "SQLColumns patterns";
    /* "_" stands for exactly one character and so finds A, B, D and E, four columns, but neither
       KSID nor TM. */
    const struct {
        const char* pattern; /* NULL: a null pointer */
        size_t rows;
    } patterns[] = {{NULL, sizeof kColumns / sizeof kColumns[0]},
                    {"%", sizeof kColumns / sizeof kColumns[0]},
                    {"", 0},
                    {"B", 1},
                    {"_", 4}};
    for (size_t i = 0; i < sizeof patterns / sizeof patterns[0]; ++i) {
        stmt = newStatement(dbc);
        /* The null pointer goes with length 0, while "" goes with SQL_NTS and is thus a real,
           empty pattern. */
        const SQLRETURN rc = SQLColumns(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"T", SQL_NTS, (SQLCHAR*)patterns[i].pattern,
                                        patterns[i].pattern ? SQL_NTS : 0);
        size_t rows = 0;
        while (rows < 20 && SQL_SUCCEEDED(SQLFetch(stmt)))
            ++rows;
        CHECK(SQL_SUCCEEDED(rc) && rows == patterns[i].rows, "pattern '%s': rc %d, %lu columns, want %lu",
              patterns[i].pattern ? patterns[i].pattern : "(null)", rc, (unsigned long)rows,
              (unsigned long)patterns[i].rows);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }

    section = "catalog name";
    char catalog[128] = {0};
    SQLINTEGER length = 0;
    /* The catalog name is asked for in two ways that must agree with each other and with TABLE_CAT
       above. The buffer is used twice, but as each check also requires success, a failed second
       call cannot pass on the first one's text. */
    CHECK(SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof catalog, &length)) &&
              strcmp(catalog, "127.0.0.1") == 0,
          "SQL_ATTR_CURRENT_CATALOG '%s'", catalog);
    SQLSMALLINT infoLength = 0;
    CHECK(SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DATABASE_NAME, catalog, sizeof catalog, &infoLength)) &&
              strcmp(catalog, "127.0.0.1") == 0,
          "SQL_DATABASE_NAME '%s'", catalog);
    SQLUINTEGER usage = 0;
    CHECK(SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_CATALOG_USAGE, &usage, sizeof usage, NULL)) &&
              usage == SQL_CU_DML_STATEMENTS,
          "SQL_CATALOG_USAGE %lu", (unsigned long)usage);
}

/* ---- SQLGetTypeInfo ---- */

static void typeInfoCases(SQLHDBC dbc, int odbc3)
{
    /* The flag must match the version the connection's environment was set to; it chooses which
       datetime codes and which error state are expected. */
    const char* section = odbc3 ? "SQLGetTypeInfo ODBC 3" : "SQLGetTypeInfo ODBC 2";
    SQLHSTMT stmt = newStatement(dbc);
    CHECK(SQL_SUCCEEDED(SQLGetTypeInfo(stmt, SQL_ALL_TYPES)), "SQL_ALL_TYPES failed");
    /* ODBC 3 numbers date, time and timestamp 91, 92 and 93, ODBC 2 numbers them 9, 10 and 11. For
       an ODBC 2 application a row of type 9 raises seen[0] and one of type 91 raises seen[3]. */
    int seen[4] = {0, 0, 0, 0}; /* date, time, timestamp under the expected code; under the other */
    int rows = 0;
    while (rows < 100 && SQL_SUCCEEDED(SQLFetch(stmt))) {
        char name[64];
        SQLSMALLINT type = 0;
        SQLLEN ind = 0, unsignedInd = 0;
        SQLSMALLINT unsignedAttribute = 0;
        ++rows;
        textColumn(stmt, 1, name, sizeof name);
        SQLGetData(stmt, 2, SQL_C_SSHORT, &type, 0, &ind);
        SQLGetData(stmt, 10, SQL_C_SSHORT, &unsignedAttribute, 0, &unsignedInd);
        if (type == (odbc3 ? SQL_TYPE_DATE : SQL_DATE))
            ++seen[0];
        if (type == (odbc3 ? SQL_TYPE_TIME : SQL_TIME))
            ++seen[1];
        if (type == (odbc3 ? SQL_TYPE_TIMESTAMP : SQL_TIMESTAMP))
            ++seen[2];
        if (type == (odbc3 ? SQL_DATE : SQL_TYPE_DATE) || type == (odbc3 ? SQL_TIME : SQL_TYPE_TIME) ||
            type == (odbc3 ? SQL_TIMESTAMP : SQL_TYPE_TIMESTAMP))
            ++seen[3];
        /* Signedness means nothing for a character type, so the column must be NULL there and not
           0. */
        if (strcmp(name, "varchar") == 0 || strcmp(name, "char") == 0 || strcmp(name, "text") == 0)
            CHECK(unsignedInd == SQL_NULL_DATA, "%s: UNSIGNED_ATTRIBUTE %d, want NULL", name, (int)unsignedAttribute);
    }
    /* Exactly once each: 0 would be a missing type, 2 a type listed twice under the same code. */
    CHECK(seen[0] == 1 && seen[1] == 1 && seen[2] == 1, "date, time, timestamp listed %d, %d, %d times", seen[0],
          seen[1], seen[2]);
    CHECK(seen[3] == 0, "%d rows under the other ODBC version's datetime codes", seen[3]);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    stmt = newStatement(dbc);
    char state[6];
    /* 4242 is no SQL type, so the call has to fail instead of giving an empty list. */
    const SQLRETURN rc = SQLGetTypeInfo(stmt, 4242);
    stateOf(SQL_HANDLE_STMT, stmt, state);
    /* An ODBC 2 application reads the Driver Manager's ODBC 2 state. */
    CHECK(rc == SQL_ERROR && strcmp(state, odbc3 ? "HY004" : "S1004") == 0, "type 4242: rc %d state %s", (int)rc,
          state);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- conversions of the Conv row ---- */

struct ConversionCase {
    /* One cell of the Conv row read as one C type. An empty state means no diagnostic record, and
       a null value leaves the converted data unchecked. */
    const char* name;
    SQLUSMALLINT column;
    SQLSMALLINT cType;
    SQLRETURN rc;
    const char* state;
    const char* value; /* the value as text, checked when given */
};

/* Three outcomes are told apart. A pair ODBC does not define is refused with 07006. A value that
   loses something is delivered with the warning 01S07, as 2.5 becomes 2 and a timestamp drops its
   time. The rest succeeds with no record. */
static const struct ConversionCase kConversions[] = {
    {"date as SQL_C_SLONG", 3, SQL_C_SLONG, SQL_ERROR, "07006", NULL},
    {"date as SQL_C_DOUBLE", 3, SQL_C_DOUBLE, SQL_ERROR, "07006", NULL},
    {"date as SQL_C_NUMERIC", 3, SQL_C_NUMERIC, SQL_ERROR, "07006", NULL},
    {"date as SQL_C_TYPE_TIME", 3, SQL_C_TYPE_TIME, SQL_ERROR, "07006", NULL},
    {"integer as SQL_C_TYPE_DATE", 2, SQL_C_TYPE_DATE, SQL_ERROR, "07006", NULL},
    {"double as SQL_C_TYPE_TIMESTAMP", 1, SQL_C_TYPE_TIMESTAMP, SQL_ERROR, "07006", NULL},
    {"2.5 as SQL_C_SLONG", 1, SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", "2"},
    {"timestamp with a time as SQL_C_TYPE_DATE", 4, SQL_C_TYPE_DATE, SQL_SUCCESS_WITH_INFO, "01S07", "2026-03-04"},
    {"7 as SQL_C_SLONG", 2, SQL_C_SLONG, SQL_SUCCESS, "", "7"},
    {"date as SQL_C_CHAR", 3, SQL_C_CHAR, SQL_SUCCESS, "", "2026-03-04"},
    {"date as SQL_C_TYPE_TIMESTAMP", 3, SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, "", NULL},
};

/* Renders the C types for which kConversions gives a value. Any other type yields "", so a new
   case with a value needs a branch here. */
static void valueText(SQLSMALLINT cType, const unsigned char* buffer, char* out, size_t size)
{
    out[0] = 0;
    if (cType == SQL_C_SLONG) {
        SQLINTEGER v;
        /* The buffer is an array of bytes without the alignment of the wider types, so the value
           is copied out instead of read through a cast pointer. */
        memcpy(&v, buffer, sizeof v);
        snprintf(out, size, "%d", (int)v);
    } else if (cType == SQL_C_TYPE_DATE) {
        SQL_DATE_STRUCT d;
        memcpy(&d, buffer, sizeof d);
        snprintf(out, size, "%04d-%02d-%02d", d.year, d.month, d.day);
    } else if (cType == SQL_C_CHAR) {
        snprintf(out, size, "%s", (const char*)buffer);
    }
}

static void conversionCases(SQLHDBC dbc)
{
    const char* section = "conversions";
    for (size_t i = 0; i < sizeof kConversions / sizeof kConversions[0]; ++i) {
        const struct ConversionCase* c = &kConversions[i];
        /* Each case executes and fetches anew, as a cell that was read whole gives SQL_NO_DATA
           when it is asked for again. */
        SQLHSTMT stmt = newStatement(dbc);
        CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt)),
              "%s: no row", c->name);
        unsigned char buffer[64];
        SQLLEN ind = 0;
        char state[6], value[64];
        memset(buffer, 0, sizeof buffer);
        /* All the C types in the table fit in the 64 bytes, so a cut value here comes from the
           conversion and not from the buffer. */
        const SQLRETURN rc = SQLGetData(stmt, c->column, c->cType, buffer, sizeof buffer, &ind);
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(rc == c->rc, "%s: rc %d, want %d", c->name, (int)rc, (int)c->rc);
        CHECK(strcmp(state, c->state) == 0, "%s: state '%s', want '%s'", c->name, state, c->state);
        if (c->value) {
            valueText(c->cType, buffer, value, sizeof value);
            CHECK(strcmp(value, c->value) == 0, "%s: value '%s', want '%s'", c->name, value, c->value);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- cells at the edges of ODBC's SQL-to-C tables, beside their description ----
 * The query "Edge" gives one row: TMF 23:59:59.999999999 (time), BAD
 * 2024-01-02T25:61:61 and Z 2024-01-02T03:04:05Z (timestamps that are none),
 * TINY 1e-300 and FMAX 3.4028235e38 (doubles), NUM 123456 (integer). Table T
 * has the time column TM. A time is described as wide as what it delivers
 * (hh:mm:ss.fffffffff); a cell that is no value of its type is refused by
 * every C type. */

static const char* kEdge = "SELECT \"T\".\"N\" AS \"Edge\" FROM \"S\".\"T\"";

/* Like ConversionCase, with the buffer's length and the returned length added, as several of these
   cases depend on the room offered. */
struct EdgeCase {
    const char* name;
    SQLUSMALLINT column;
    SQLSMALLINT cType;
    /* For the fixed types this is the exact size of the C type. It decides the outcome for
       SQL_C_BINARY: the six digits of 123456 are refused with 22003 in 4 bytes and fit in 6. */
    SQLLEN bufferLength;
    SQLRETURN rc;
    const char* state;
    const char* value; /* the value as text, checked when given */
    SQLLEN length;     /* the length/indicator, checked when not -9 */
};

/* The double 3.4028235e38 lies slightly above the largest float but rounds to it, so it must be
   delivered (3.40282347e+38) and not refused as out of range. 1e-300 is far below the smallest
   float and becomes 0, a loss reported as 01S07. */
static const struct EdgeCase kEdges[] = {
    {"time with nanoseconds as SQL_C_CHAR", 1, SQL_C_CHAR, 64, SQL_SUCCESS, "", "23:59:59.999999999", 18},
    {"time with nanoseconds as SQL_C_TYPE_TIMESTAMP", 1, SQL_C_TYPE_TIMESTAMP, 16, SQL_SUCCESS, "",
     "23:59:59.999999999", 16},
    {"time with nanoseconds as SQL_C_TYPE_TIME", 1, SQL_C_TYPE_TIME, 6, SQL_SUCCESS_WITH_INFO, "01S07", "23:59:59", 6},
    {"hour 25 as SQL_C_TYPE_DATE", 2, SQL_C_TYPE_DATE, 6, SQL_ERROR, "22007", NULL, -9},
    {"hour 25 as SQL_C_TYPE_TIMESTAMP", 2, SQL_C_TYPE_TIMESTAMP, 16, SQL_ERROR, "22007", NULL, -9},
    {"hour 25 as SQL_C_CHAR", 2, SQL_C_CHAR, 64, SQL_ERROR, "22007", NULL, -9},
    {"hour 25 as SQL_C_WCHAR", 2, SQL_C_WCHAR, 64, SQL_ERROR, "22007", NULL, -9},
    {"a Z after the time as SQL_C_TYPE_DATE", 3, SQL_C_TYPE_DATE, 6, SQL_ERROR, "22018", NULL, -9},
    {"a Z after the time as SQL_C_CHAR", 3, SQL_C_CHAR, 64, SQL_ERROR, "22018", NULL, -9},
    {"1e-300 as SQL_C_FLOAT", 4, SQL_C_FLOAT, 4, SQL_SUCCESS_WITH_INFO, "01S07", "0", 4},
    {"1e-300 as SQL_C_NUMERIC", 4, SQL_C_NUMERIC, 19, SQL_SUCCESS_WITH_INFO, "01S07", "0", -9},
    {"1e-300 as SQL_C_DOUBLE", 4, SQL_C_DOUBLE, 8, SQL_SUCCESS, "", "1e-300", 8},
    {"3.4028235e38 as SQL_C_FLOAT", 5, SQL_C_FLOAT, 4, SQL_SUCCESS, "", "3.40282347e+38", 4},
    {"123456 as SQL_C_BINARY of 4 bytes", 6, SQL_C_BINARY, 4, SQL_ERROR, "22003", NULL, -9},
    {"123456 as SQL_C_BINARY of 6 bytes", 6, SQL_C_BINARY, 6, SQL_SUCCESS, "", "123456", 6},
};

/* Has no branch for SQL_C_TYPE_DATE or SQL_C_WCHAR, whose cases expect an error and give no value;
   a case with a value for one of them needs a branch first. */
static void edgeValueText(SQLSMALLINT cType, const unsigned char* buffer, char* out, size_t size)
{
    out[0] = 0;
    if (cType == SQL_C_CHAR) {
        snprintf(out, size, "%s", (const char*)buffer);
    } else if (cType == SQL_C_BINARY) {
        /* Binary data carries no terminating NUL, so the precision limits the text to the six
           bytes expected. */
        snprintf(out, size, "%.6s", (const char*)buffer);
    } else if (cType == SQL_C_FLOAT) {
        float f;
        memcpy(&f, buffer, sizeof f);
        /* Nine significant digits identify a float without doubt, as the 17 below do a double, so
           a neighbouring value would show. */
        snprintf(out, size, "%.9g", f);
    } else if (cType == SQL_C_DOUBLE) {
        double d;
        memcpy(&d, buffer, sizeof d);
        snprintf(out, size, "%.17g", d);
    } else if (cType == SQL_C_TYPE_TIME) {
        SQL_TIME_STRUCT t;
        memcpy(&t, buffer, sizeof t);
        snprintf(out, size, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    } else if (cType == SQL_C_TYPE_TIMESTAMP) {
        SQL_TIMESTAMP_STRUCT t;
        memcpy(&t, buffer, sizeof t);
        /* The fraction counts billionths of a second, so nine digits print it whole. The date is
           left out: ODBC fills it with the current date when a time becomes a timestamp, and it
           would differ from day to day. */
        snprintf(out, size, "%02d:%02d:%02d.%09u", t.hour, t.minute, t.second, (unsigned)t.fraction);
    } else if (cType == SQL_C_NUMERIC) {
        SQL_NUMERIC_STRUCT n;
        int zero = 1;
        memcpy(&n, buffer, sizeof n);
        /* Zero when each byte of the magnitude is 0; sign, precision and scale are not looked at. */
        for (int i = 0; i < SQL_MAX_NUMERIC_LEN; ++i)
            zero = zero && n.val[i] == 0;
        snprintf(out, size, "%s", zero ? "0" : "not zero");
    }
}

static void edgeCases(SQLHDBC dbc)
{
    const char* section = "edges";
    for (size_t i = 0; i < sizeof kEdges / sizeof kEdges[0]; ++i) {
        const struct EdgeCase* c = &kEdges[i];
        SQLHSTMT stmt = newStatement(dbc);
        CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kEdge, SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt)),
              "%s: no row", c->name);
        unsigned char buffer[64];
        /* -9 is neither a length nor the indicator of a NULL cell, so if it is still there after
           the call, nothing was written. */
        SQLLEN ind = -9;
        char state[6], value[64];
        memset(buffer, 0, sizeof buffer);
        const SQLRETURN rc = SQLGetData(stmt, c->column, c->cType, buffer, c->bufferLength, &ind);
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(rc == c->rc, "%s: rc %d, want %d", c->name, (int)rc, (int)c->rc);
        CHECK(strcmp(state, c->state) == 0, "%s: state '%s', want '%s'", c->name, state, c->state);
        if (c->value) {
            edgeValueText(c->cType, buffer, value, sizeof value);
            CHECK(strcmp(value, c->value) == 0, "%s: value '%s', want '%s'", c->name, value, c->value);
        }
        if (c->length != -9)
            CHECK(ind == c->length, "%s: length %ld, want %ld", c->name, (long)ind, (long)c->length);
        /* Holds for each refused case, also where the table leaves the length unchecked: an
           application must not find a length for data it did not get. */
        if (rc == SQL_ERROR)
            CHECK(ind == -9, "%s: a refused cell wrote the length %ld", c->name, (long)ind);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }

    /* A value read whole stays read, whatever C type asks for it again. */
    section = "SQLGetData after a whole value";
    /* This statement serves the next two sections. Column 6 is used up by the reads below, while
       column 1 is only described. */
    SQLHSTMT stmt = newStatement(dbc);
    CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kEdge, SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt)), "no row");
    SQLINTEGER number = 0;
    char text[32];
    SQLLEN ind = 0;
    CHECK(SQLGetData(stmt, 6, SQL_C_SLONG, &number, 0, &ind) == SQL_SUCCESS && number == 123456, "first read %d",
          (int)number);
    /* The buffer has ample room for "123456", so SQL_NO_DATA can only mean that the cell counts as
       read, though it was read as another type. */
    CHECK(SQLGetData(stmt, 6, SQL_C_CHAR, text, sizeof text, &ind) == SQL_NO_DATA, "again as SQL_C_CHAR");
    CHECK(SQLGetData(stmt, 6, SQL_C_SLONG, &number, 0, &ind) == SQL_NO_DATA, "again as SQL_C_SLONG");

    /* What is delivered is what was described. */
    section = "a time's description";
    /* 0 would be a valid number of digits, so -1 marks a value the call did not write. */
    SQLSMALLINT type = 0, digits = -1;
    SQLULEN size = 0;
    SQLLEN display = 0;
    CHECK(SQL_SUCCEEDED(SQLDescribeCol(stmt, 1, NULL, 0, NULL, &type, &size, &digits, NULL)), "SQLDescribeCol");
    /* 18 is hh:mm:ss (8), the point (1) and nine digits. It is the length the first case of kEdges
       gets for the same column as text, so an application that sizes its buffer by the description
       loses nothing. */
    CHECK(type == SQL_TYPE_TIME && size == 18 && digits == 9, "described type %d size %lu digits %d", (int)type,
          (unsigned long)size, (int)digits);
    CHECK(SQL_SUCCEEDED(SQLColAttribute(stmt, 1, SQL_DESC_DISPLAY_SIZE, NULL, 0, NULL, &display)) && display == 18,
          "SQL_DESC_DISPLAY_SIZE %ld", (long)display);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    stmt = newStatement(dbc);
    CHECK(SQL_SUCCEEDED(SQLColumns(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"T", SQL_NTS, NULL, 0)), "SQLColumns(T)");
    int found = 0;
    while (found < 20 && SQL_SUCCEEDED(SQLFetch(stmt))) {
        char name[64];
        SQLINTEGER columnSize = 0;
        SQLSMALLINT decimalDigits = -1;
        textColumn(stmt, 4, name, sizeof name);
        if (strcmp(name, "TM") != 0)
            continue;
        ++found;
        /* Columns 7 and 9 are COLUMN_SIZE and DECIMAL_DIGITS; the catalog must describe a time
           just as the result's description above does. */
        SQLGetData(stmt, 7, SQL_C_SLONG, &columnSize, 0, &ind);
        SQLGetData(stmt, 9, SQL_C_SSHORT, &decimalDigits, 0, &ind);
        CHECK(columnSize == 18 && decimalDigits == 9, "SQLColumns: TM's COLUMN_SIZE %d, DECIMAL_DIGITS %d",
              (int)columnSize, (int)decimalDigits);
    }
    CHECK(found == 1, "SQLColumns listed TM %d times", found);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- bindings and descriptors ---- */

static SQLHDESC descriptorOf(SQLHSTMT stmt, SQLINTEGER attribute)
{
    /* The descriptor was made with the statement and belongs to it: it goes when the statement is
       freed, and callers do not free it themselves. */
    SQLHDESC desc = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt, attribute, &desc, 0, NULL);
    return desc;
}

static SQLSMALLINT countOf(SQLHDESC desc)
{
    /* Starts at -1, a count no check expects, so a failed call shows up in the comparison. */
    SQLSMALLINT count = -1;
    SQLGetDescField(desc, 0, SQL_DESC_COUNT, &count, 0, NULL);
    return count;
}

static void descriptorCases(SQLHDBC dbc)
{
    /* One statement runs through all the sections of this function: the cursor opened below is
       still open when the "open cursor" section needs it, and the bindings made under "ARD" stay
       in force to the end. */
    const char* section = "bindings";
    char state[6];
    SQLHSTMT stmt = newStatement(dbc);
    CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS)), "Conv failed");
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    /* The bindings keep the addresses of these variables, and later fetches write through them, so
       they have to live as long as the statements bound to them. */
    SQLINTEGER number = 0;
    SQLLEN numberInd = 0, textInd = 0;
    char text[32];
    /* Column 0 is the bookmark column, which cannot be bound with bookmarks off; the second is one
       past the result (6 of 5), the third far past it. */
    const SQLUSMALLINT bad[] = {0, (SQLUSMALLINT)(columns + 1), 200};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        const SQLRETURN rc = SQLBindCol(stmt, bad[i], SQL_C_SLONG, &number, 0, &numberInd);
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(rc == SQL_ERROR && strcmp(state, "07009") == 0, "SQLBindCol column %d of %d: rc %d state '%s'",
              (int)bad[i], (int)columns, (int)rc, state);
    }

    section = "IRD";
    const SQLHDESC ird = descriptorOf(stmt, SQL_ATTR_IMP_ROW_DESC);
    CHECK(countOf(ird) == columns && columns == 5, "IRD COUNT %d, result columns %d", (int)countOf(ird), (int)columns);
    /* Records count from 1, as record 0 is the bookmark. Each name is read in three ways, through
       SQLGetDescRec, SQLDescribeCol and SQLGetDescField, and all must agree. */
    for (SQLSMALLINT record = 1; record <= columns; ++record) {
        SQLCHAR name[64] = {0}, described[64] = {0};
        SQLSMALLINT nameLength = 0, type = 0, subType = 0, precision = 0, scale = 0, nullable = 0, describedType = 0;
        SQLLEN length = 0;
        const SQLRETURN rc = SQLGetDescRec(ird, record, name, sizeof name, &nameLength, &type, &subType, &length,
                                           &precision, &scale, &nullable);
        SQLDescribeCol(stmt, (SQLUSMALLINT)record, described, sizeof described, NULL, &describedType, NULL, NULL, NULL);
        CHECK(rc == SQL_SUCCESS, "SQLGetDescRec(%d): rc %d", (int)record, (int)rc);
        CHECK(strcmp((char*)name, (char*)described) == 0, "record %d named '%s', described '%s'", (int)record,
              (char*)name, (char*)described);
        /* A descriptor record splits a datetime type: SQLDescribeCol gives the concise
           SQL_TYPE_DATE, the record the general SQL_DATETIME with the subtype SQL_CODE_DATE. The
           length 6 is that of SQL_DATE_STRUCT. */
        if (describedType == SQL_TYPE_DATE)
            CHECK(type == SQL_DATETIME && subType == SQL_CODE_DATE && length == 6,
                  "date record: type %d subtype %d length %ld", (int)type, (int)subType, (long)length);
        SQLCHAR fieldName[64] = {0};
        SQLINTEGER fieldLength = 0;
        CHECK(SQL_SUCCEEDED(SQLGetDescField(ird, record, SQL_DESC_NAME, fieldName, sizeof fieldName, &fieldLength)) &&
                  strcmp((char*)fieldName, (char*)described) == 0,
              "SQLGetDescField(%d, SQL_DESC_NAME) '%s'", (int)record, (char*)fieldName);
    }
    SQLCHAR name[8];
    SQLSMALLINT nameLength = 0;
    /* Going past the last record is the normal end for an application that walks the records, so
       the answer is SQL_NO_DATA and not an error. */
    CHECK(SQLGetDescRec(ird, (SQLSMALLINT)(columns + 1), name, sizeof name, &nameLength, NULL, NULL, NULL, NULL, NULL,
                        NULL) == SQL_NO_DATA,
          "a record past the count");

    /* A prepared statement's row descriptor has its columns before SQLExecute. */
    SQLHSTMT prepared = newStatement(dbc);
    CHECK(SQL_SUCCEEDED(SQLPrepare(prepared, (SQLCHAR*)kConv, SQL_NTS)), "prepare");
    CHECK(countOf(descriptorOf(prepared, SQL_ATTR_IMP_ROW_DESC)) == 5, "IRD COUNT %d of a prepared statement",
          (int)countOf(descriptorOf(prepared, SQL_ATTR_IMP_ROW_DESC)));
    /* Describing must not use up the prepared statement: it still executes afterwards and gives
       its row. */
    CHECK(SQL_SUCCEEDED(SQLExecute(prepared)) && SQL_SUCCEEDED(SQLFetch(prepared)), "execute after describing");
    SQLFreeHandle(SQL_HANDLE_STMT, prepared);

    section = "ARD";
    const SQLHDESC ard = descriptorOf(stmt, SQL_ATTR_APP_ROW_DESC);
    /* Also shows that the three refused SQLBindCol calls above left no record behind. */
    CHECK(countOf(ard) == 0, "ARD COUNT %d before any binding", (int)countOf(ard));
    CHECK(SQL_SUCCEEDED(SQLBindCol(stmt, 2, SQL_C_SLONG, &number, 0, &numberInd)), "bind 2");
    CHECK(SQL_SUCCEEDED(SQLBindCol(stmt, 3, SQL_C_CHAR, text, sizeof text, &textInd)), "bind 3");
    /* The count is the highest bound column, not the number of bindings: columns 2 and 3 give 3,
       with column 1 unbound. */
    CHECK(countOf(ard) == 3, "ARD COUNT %d after binding columns 2 and 3", (int)countOf(ard));
    SQLSMALLINT type = 0;
    SQLLEN octets = 0;
    /* The record has to repeat what SQLBindCol was given, the C type and the 32 bytes of the
       buffer. */
    CHECK(
        SQL_SUCCEEDED(SQLGetDescRec(ard, 3, name, sizeof name, &nameLength, &type, NULL, &octets, NULL, NULL, NULL)) &&
            type == SQL_C_CHAR && octets == (SQLLEN)sizeof text,
        "ARD record 3: type %d octet length %ld", (int)type, (long)octets);

    /* SQLCopyDesc gives another statement the bindings: its fetch fills them. */
    SQLHSTMT other = newStatement(dbc);
    /* The copy takes over the buffer addresses, so both statements now write to number and text. */
    const SQLRETURN copied = SQLCopyDesc(ard, descriptorOf(other, SQL_ATTR_APP_ROW_DESC));
    CHECK(copied == SQL_SUCCESS, "SQLCopyDesc rc %d", (int)copied);
    CHECK(countOf(descriptorOf(other, SQL_ATTR_APP_ROW_DESC)) == 3, "copied ARD COUNT %d",
          (int)countOf(descriptorOf(other, SQL_ATTR_APP_ROW_DESC)));
    /* Cleared first, so that the 7 and the date found below can only come from the other
       statement's fetch. */
    number = 0;
    text[0] = 0;
    CHECK(SQL_SUCCEEDED(SQLExecDirect(other, (SQLCHAR*)kConv, SQL_NTS)) && SQLFetch(other) == SQL_SUCCESS,
          "fetch with the copied bindings");
    CHECK(number == 7 && strcmp(text, "2026-03-04") == 0, "copied bindings got %d and '%s'", (int)number, text);
    SQLFreeHandle(SQL_HANDLE_STMT, other);

    section = "open cursor";
    /* The statement's cursor is open: nothing runs over it. The refusal
     * closes it, as the Driver Manager then takes it to be. */
    SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS);
    stateOf(SQL_HANDLE_STMT, stmt, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "24000") == 0, "SQLExecDirect over an open cursor: rc %d state '%s'",
          (int)rc, state);
    /* Succeeds only because the refusal closed the old cursor, and opens a new one for the next
       refusal. The section repeats this pattern for SQLExecDirect, SQLPrepare and SQLExecute, so
       its calls cannot be reordered. */
    CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS)), "execute after the refusal");
    rc = SQLPrepare(stmt, (SQLCHAR*)kConv, SQL_NTS);
    stateOf(SQL_HANDLE_STMT, stmt, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "24000") == 0, "SQLPrepare over an open cursor: rc %d state '%s'", (int)rc,
          state);
    CHECK(SQL_SUCCEEDED(SQLPrepare(stmt, (SQLCHAR*)kConv, SQL_NTS)) && SQL_SUCCEEDED(SQLExecute(stmt)),
          "prepare and execute after the refusal");
    rc = SQLExecute(stmt);
    stateOf(SQL_HANDLE_STMT, stmt, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "24000") == 0, "SQLExecute over an open cursor: rc %d state '%s'", (int)rc,
          state);
    CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS)), "execute after the refusal");
    /* SQLCloseCursor fails with 24000 when no cursor is open, so its success also proves that the
       execution above opened one. */
    CHECK(SQL_SUCCEEDED(SQLCloseCursor(stmt)), "SQLCloseCursor");
    CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS)), "execute after SQLCloseCursor");
    /* Reading to the end does not close the cursor. That is done by SQLMoreResults below, which is
       why the execution after it is allowed. */
    while (SQL_SUCCEEDED(SQLFetch(stmt)))
        ;
    CHECK(SQLMoreResults(stmt) == SQL_NO_DATA, "SQLMoreResults");
    CHECK(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)kConv, SQL_NTS)), "execute after SQLMoreResults closed it");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- attributes and functions ---- */

static void attributeCases(SQLHDBC dbc)
{
    const char* section = "attributes";
    char state[6];
    SQLHSTMT stmt = newStatement(dbc);
    /* 99 is no bookmark setting, so a call that succeeds without writing the value is noticed. */
    SQLULEN bookmarks = 99;
    CHECK(SQLGetStmtAttr(stmt, SQL_ATTR_USE_BOOKMARKS, &bookmarks, 0, NULL) == SQL_SUCCESS && bookmarks == SQL_UB_OFF,
          "SQL_ATTR_USE_BOOKMARKS %lu", (unsigned long)bookmarks);
    SQLRETURN rc = SQLSetStmtAttr(stmt, 4242, (SQLPOINTER)1, 0);
    stateOf(SQL_HANDLE_STMT, stmt, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "HY092") == 0, "unknown statement attribute: rc %d state '%s'", (int)rc,
          state);
    /* The same unknown number on the connection. The record is then found on the connection
       handle, not on the statement. */
    rc = SQLSetConnectAttr(dbc, 4242, (SQLPOINTER)1, 0);
    stateOf(SQL_HANDLE_DBC, dbc, state);
    CHECK(rc == SQL_ERROR && strcmp(state, "HY092") == 0, "unknown connection attribute: rc %d state '%s'", (int)rc,
          state);
    /* Starts as the wrong answer, so that SQL_FALSE must have been written by the call. */
    SQLUSMALLINT supported = SQL_TRUE;
    CHECK(SQL_SUCCEEDED(SQLGetFunctions(dbc, SQL_API_SQLBROWSECONNECT, &supported)) && supported == SQL_FALSE,
          "SQLGetFunctions says SQLBrowseConnect works");
    SQLUSMALLINT all[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE];
    /* SQLDriverConnect has to be present as well: a bitmap left empty would otherwise pass for one
       that correctly omits SQLBrowseConnect. */
    CHECK(SQL_SUCCEEDED(SQLGetFunctions(dbc, SQL_API_ODBC3_ALL_FUNCTIONS, all)) &&
              !SQL_FUNC_EXISTS(all, SQL_API_SQLBROWSECONNECT) && SQL_FUNC_EXISTS(all, SQL_API_SQLDRIVERCONNECT),
          "the function bitmap offers SQLBrowseConnect");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ---- a prepared statement described with a warning ---- */

/* SELECT * of a table alone is answered from the catalog with a 01000
 * warning (no rows are asked). A tool that prepares it and asks for its
 * columns before SQLExecute gets them, with the warning: each describing
 * call succeeds with information, never fails. */
enum DescribeCall { NUM_RESULT_COLS, DESCRIBE_COL, COL_ATTRIBUTE };
/* One describing call per case, each on a statement of its own, so that each is in turn the first
   to need the columns. */
static const struct DescribeCase {
    const char* name;
    enum DescribeCall call;
} kDescribes[] = {
    {"SQLNumResultCols", NUM_RESULT_COLS},
    {"SQLDescribeCol", DESCRIBE_COL},
    {"SQLColAttribute", COL_ATTRIBUTE},
};

static void describedWithWarningCases(SQLHDBC dbc)
{
    for (size_t i = 0; i < sizeof kDescribes / sizeof kDescribes[0]; ++i) {
        const char* section = kDescribes[i].name;
        SQLHSTMT stmt = newStatement(dbc);
        /* Must be exactly SQL_SUCCESS: preparing gives no warning yet, it arrives with the first
           call that describes the result. */
        CHECK(SQLPrepare(stmt, (SQLCHAR*)"SELECT * FROM \"S\".\"T\"", SQL_NTS) == SQL_SUCCESS, "prepare");
        SQLRETURN rc = SQL_ERROR;
        SQLSMALLINT count = 0, type = 0;
        SQLLEN number = 0;
        switch (kDescribes[i].call) {
        case NUM_RESULT_COLS:
            rc = SQLNumResultCols(stmt, &count);
            /* KSID and the five columns of T. This check makes no ODBC call, so the warning is
               still on the statement when stateOf reads it after the switch. */
            CHECK(count == 6, "%d columns", (int)count);
            break;
        case DESCRIBE_COL:
            /* Column 2 is A, the integer, as KSID is column 1. */
            rc = SQLDescribeCol(stmt, 2, NULL, 0, NULL, &type, NULL, NULL, NULL);
            CHECK(type == SQL_INTEGER, "type %d", (int)type);
            break;
        case COL_ATTRIBUTE:
            /* The count belongs to the result as a whole, so the column number 0 names no column
               here. */
            rc = SQLColAttribute(stmt, 0, SQL_DESC_COUNT, NULL, 0, NULL, &number);
            CHECK(number == 6, "%ld columns", (long)number);
            break;
        }
        char state[6];
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(state, "01000") == 0, "rc %d, state [%s]", (int)rc, state);
        /* The execution takes that run's result, and its warning. */
        rc = SQLExecute(stmt);
        stateOf(SQL_HANDLE_STMT, stmt, state);
        CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(state, "01000") == 0, "execute rc %d, state [%s]", (int)rc, state);
        CHECK(SQLFetch(stmt) == SQL_NO_DATA, "a row where the catalog gave none");
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* ---- a long statement that fails ---- */

static void longStatementCase(SQLHDBC dbc)
{
    const char* section = "long statement";
    const size_t size = 70000;
    /* One byte more than the statement's length, for the terminating NUL. */
    char* text = malloc(size + 1);
    const char* head = "SELECT \"T\".\"A\" AS \"Long\" FROM \"S\".\"T\" WHERE \"T\".\"B\" IN ('";
    strcpy(text, head);
    /* Fills up to the last two characters, which the strcpy below sets to "')"; its NUL lands on
       text[70000], the extra byte. The statement is thus exactly 70000 characters long. */
    memset(text + strlen(head), 'x', size - strlen(head) - 2);
    strcpy(text + size - 2, "')");
    SQLHSTMT stmt = newStatement(dbc);
    const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)text, SQL_NTS);
    CHECK(rc == SQL_ERROR, "rc %d", (int)rc);
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    /* Large enough that the limit of 5000 below tests the driver's shortening and not a cut made
       by this buffer. */
    static SQLCHAR message[16000];
    CHECK(SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length)),
          "no record");
    CHECK(length > 100 && length < 5000, "message of %d characters", (int)length);
    CHECK(strstr((char*)message, "Unresolved query") != NULL, "the server's reason is kept: %.200s", (char*)message);
    CHECK(strstr((char*)message, "xxx...") != NULL, "the statement is shortened with \"...\"");
    /* The statement ends in xx'), so finding that in the message would mean that its tail was
       copied and not just its beginning. */
    CHECK(strstr((char*)message, "xx')") == NULL, "the statement's end is not repeated");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    free(text);
}

int main(int argc, char** argv)
{
    /* CHECK needs it here too, for the two connection checks. */
    const char* section = "connect";
    if (argc < 2) {
        fprintf(stderr, "usage: %s CONNECTION-STRING\n", argv[0]);
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    CHECK(connectWith(argv[1], SQL_OV_ODBC3, &env, &dbc), "ODBC 3 connect failed");
    tablesCases(dbc);
    columnsCases(dbc);
    typeInfoCases(dbc, 1);
    conversionCases(dbc);
    edgeCases(dbc);
    descriptorCases(dbc);
    attributeCases(dbc);
    describedWithWarningCases(dbc);
    longStatementCase(dbc);
    /* The order is fixed: a connection is disconnected before it is freed, and the environment
       goes last, as it cannot be freed while a connection is allocated on it. */
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);

    SQLHENV env2 = SQL_NULL_HENV;
    SQLHDBC dbc2 = SQL_NULL_HDBC;
    /* The ODBC version belongs to the environment, so the ODBC 2 application needs an environment
       and a connection of its own. Just the type list is repeated, with the older codes expected. */
    CHECK(connectWith(argv[1], SQL_OV_ODBC2, &env2, &dbc2), "ODBC 2 connect failed");
    typeInfoCases(dbc2, 0);
    SQLDisconnect(dbc2);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc2);
    SQLFreeHandle(SQL_HANDLE_ENV, env2);
    /* Stands at the very end, so its absence from the output tells a caller that the run broke
       off. */
    printf("DONE %d\n", failures);
    return failures == 0 ? 0 : 1;
}
