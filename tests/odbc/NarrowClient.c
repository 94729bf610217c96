/* An ANSI application through the Driver Manager: it calls only the narrow
 * functions, under the process locale its environment gives (setlocale), and
 * expects UTF-8 text with byte counts whatever that locale is. Every string
 * output is read into buffers of the text's exact length, one byte more and
 * less, a few bytes and none, each with guard bytes around it: the driver
 * writes only inside, ends the text with a NUL on a character's boundary,
 * answers 01004 with the whole length in bytes when it cut it. Then
 * non-ASCII SQL text, data and diagnostics, the row and column of a block
 * fetch's records, SQL text that is no UTF-8, and the ODBC 2 functions the
 * Driver Manager maps onto the driver's (SQLColAttributes, SQLGetConnectOption,
 * SQLSetParam) with SQLPutData's pieces that split a character.
 * Usage: narrow_client "DSN=...;UID=...;PWD=..."
 * Prints one line per failed check and "DONE <failures>" at the end. */
#include <sql.h>
#include <sqlext.h>

#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ClientChecks.h"

/* Drives an ODBC connection through a table of text-returning calls and then through a run of
   separate checks, comparing what comes back with known UTF-8 bytes. main connects and leaves two
   statements open for the whole run: described, holding a result, and failed, holding an error.
   The readers in the table use these shared handles and bring different ODBC signatures into one
   shape, so that readEverySize can fetch a text once whole and then have readSized fetch it again
   at chosen buffer sizes. The later checks reuse dbc, described and failed, so the table and the
   checks must run before main frees them. */
static const char* connectionString = "";
/* env and dbc are filled by connectClient in main. The table below stores the address of dbc, not
   its value, so it can be a static constant although the handle does not exist yet. */
static SQLHENV env = SQL_NULL_HENV;
static SQLHDBC dbc = SQL_NULL_HDBC;
/* Executed once in main and left unfetched; the table's cases read only its metadata and cursor
   name. nonAsciiTexts later fetches its first row, which moves the cursor, so that check cannot
   simply be repeated. */
static SQLHSTMT described = SQL_NULL_HSTMT; /* a result with non-ASCII column names */
/* Nothing but diagnostic calls may be made on this statement before it is freed: another ODBC
   function called on it would clear the error records that the diagnostic readers fetch again and
   again. */
static SQLHSTMT failed = SQL_NULL_HSTMT;    /* a statement whose execution failed */

/* The names of the "Names" query's columns, in UTF-8. */
static const char* const kColumnName = "Gr\xc3\xb6\xc3\x9f"
                                       "e\xe2\x82\xac";                       /* Größe€ */
/* Holds characters of one, two, three and four bytes: J is 1, ö 2, r, g and the space 3, 東 3 and
   the emoji 4, which makes 13 bytes for 7 characters. A length counted in characters or UTF-16
   units would therefore not match. */
static const char* const kValue = "J\xc3\xb6rg \xe6\x9d\xb1\xf0\x9f\x98\x80"; /* Jörg 東😀 */
static const char* const kCursorName = "Curseur_\xc3\xa9t\xc3\xa9";           /* Curseur_été */
/* The literal is broken after \x9f because a hex escape takes in every hex digit that follows:
   written together with the next letter, it would be read as \x9fe. The words are searched for
   inside the message, so text around them does not matter. */
static const char* const kServerWords = "Spalte \xc2\xab"
                                        "Gr\xc3\xb6\xc3\x9f"
                                        "e\xc2\xbb unbekannt"; /* in the fault */

/* Gives the SQLSTATE of one diagnostic record, or an empty string when there is no such record.
   The result lies in a static buffer that the next call overwrites, so compare or print it before
   asking for another state; two calls within one CHECK are fine because both ask for the same
   record. */
static const char* stateOf(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record)
{
    /* Five characters of SQLSTATE and the terminator. */
    static SQLCHAR state[6];
    SQLCHAR message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    state[0] = 0;
    /* A message longer than 1024 bytes gives SQL_SUCCESS_WITH_INFO, which still counts as success
       here, so the state is kept. */
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, record, state, &native, message, sizeof(message), &length)))
        state[0] = 0;
    return (const char*)state;
}

/* True when the n bytes are whole UTF-8 characters. */
static int wholeUtf8(const unsigned char* s, size_t n)
{
    /* i stands at the start of a character at each turn. With n = 0 the loop does not run and the
       empty text counts as whole. */
    size_t i = 0;
    while (i < n) {
        /* The high bits of the lead byte give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
           4. A continuation byte (10xxxxxx) in this place gives 0, which rejects text that starts
           in the middle of a character. */
        size_t len = s[i] < 0x80             ? 1
                     : (s[i] & 0xE0) == 0xC0 ? 2
                     : (s[i] & 0xF0) == 0xE0 ? 3
                     : (s[i] & 0xF8) == 0xF0 ? 4
                                             : 0;
        /* The second test catches a character cut at the end: for the bytes E2 82 alone, len is 3
           and 0 + 3 > 2. It also keeps the loop below from reading past n. */
        if (len == 0 || i + len > n)
            return 0;
        for (size_t k = 1; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return 0;
        i += len;
    }
    return 1;
}

/* One string output: the call writes into buffer (size bytes) and stores
 * the whole length in *length; postsOwnCut tells whether a cut text leaves
 * 01004 on handle (the diagnostic functions do not post records). */
typedef SQLRETURN (*ReadText)(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length);
/* One row of the table. read and arg belong together: each reader casts arg to the type it
   expects, so a constant of another width behind arg would be misread. handle is a pointer to the
   handle variable and is followed when the case runs, after main has set it. */
struct TextCase {
    const char* name;
    ReadText read;
    const void* arg;
    SQLSMALLINT handleType;
    SQLHANDLE* handle;
    /* 0 also where the record lands on a handle other than the one named here: the descriptor
       readers call on the IRD and readConnectionString on its own connection. */
    int postsOwnCut;
    /* With NULL, the text read into the large buffer becomes the reference for the smaller ones
       and must only be non-empty; an empty string here demands an empty text. */
    const char* expected; /* NULL: any text */
};

/* Guard bytes on each side of the buffer. A block is size + 32 bytes, so even size 0 passes a real
   pointer, unlike the call without a buffer in readEverySize. */
enum { kGuard = 16 };

/* Reads the case's text with a buffer of size bytes between guards; checks
 * the guards, the terminator, the return code, the length and the text. */
static void readSized(const struct TextCase* c, const char* whole, SQLLEN wholeLength, SQLLEN size)
{
    unsigned char* block = malloc((size_t)size + 2 * kGuard);
    /* 0xAB is neither NUL nor a valid UTF-8 lead byte, so a terminator the driver did not write,
       or filler left inside the kept text, shows up in the checks below. */
    memset(block, 0xAB, (size_t)size + 2 * kGuard);
    /* No text has this length: if the driver leaves the length unset, the comparison below fails
       instead of passing by chance. The readers start their own lengths with the same value. */
    SQLLEN length = -7;
    const SQLRETURN rc = c->read(c->arg, block + kGuard, size, &length);
    /* Index i runs upwards in both guards, so in the front one it starts 16 bytes before the
       buffer and in the rear one at the first byte past it. */
    for (int i = 0; i < kGuard; ++i) {
        CHECK(block[i] == 0xAB, "%s size %ld: byte %d before the buffer written", c->name, (long)size, kGuard - i);
        CHECK(block[kGuard + size + i] == 0xAB, "%s size %ld: byte %d past the buffer written", c->name, (long)size,
              i + 1);
        /* One damaged position is enough; without the break an overrun would be reported up to 16
           times. */
        if (block[i] != 0xAB || block[kGuard + size + i] != 0xAB)
            break;
    }
    /* The length is that of the whole text even when it was cut, so an application can allocate
       length + 1 bytes and ask again. */
    CHECK(length == wholeLength, "%s size %ld: length %ld, the text has %ld bytes", c->name, (long)size, (long)length,
          (long)wholeLength);
    /* The text fits only with room for its NUL, hence > and not >=: 10 bytes need a buffer of 11.
       An empty text fits in 1 byte, but with size 0 it takes the other branch, where a cut is
       expected. */
    if (size > wholeLength && size > 0) {
        CHECK(rc == SQL_SUCCESS, "%s size %ld: rc %d for a text that fits", c->name, (long)size, rc);
        /* One byte more than the length is compared, to include the terminator. */
        CHECK(memcmp(block + kGuard, whole, (size_t)wholeLength + 1) == 0, "%s size %ld: not the whole text", c->name,
              (long)size);
    } else {
        CHECK(rc == SQL_SUCCESS_WITH_INFO, "%s size %ld: rc %d for a cut text", c->name, (long)size, rc);
        /* Record 1 is the one this read posted, since an ODBC call drops the records of the call
           before it on the same handle. */
        if (c->postsOwnCut)
            CHECK(strcmp(stateOf(c->handleType, *c->handle, 1), "01004") == 0, "%s size %ld: state %s, not 01004",
                  c->name, (long)size, stateOf(c->handleType, *c->handle, 1));
        /* With size 0 there is no byte to look at; the guards, return code and length have already
           been checked. */
        if (size > 0) {
            const unsigned char* got = block + kGuard;
            /* The search is bounded by size because a missing terminator is one of the failures
               looked for; n == size then means that none was found. */
            const size_t n = strnlen((const char*)got, (size_t)size);
            CHECK(n < (size_t)size, "%s size %ld: no terminator inside the buffer", c->name, (long)size);
            /* The longest whole-character prefix that leaves room for the NUL. */
            CHECK(n + 4 > (size_t)size - 1 || n == (size_t)size - 1, "%s size %ld: only %zu bytes kept", c->name,
                  (long)size, n);
            /* Both halves are needed: the comparison finds changed bytes, and wholeUtf8 finds a
               correct prefix that ends inside a character. Example with the 10 bytes of Größe€:
               size 9 leaves room for 8, but the euro sign fills bytes 8 to 10, so 7 bytes are
               kept, and 7 + 4 > 8 passes the check above. */
            CHECK(memcmp(got, whole, n) == 0 && wholeUtf8(got, n),
                  "%s size %ld: the kept bytes are not a prefix of "
                  "whole characters",
                  c->name, (long)size);
        }
    }
    free(block);
}

/* Reads the text whole first, since everything readSized compares against comes from that read,
   then without a buffer, then at each chosen size. A case whose first read fails is given up, as
   there would be nothing to compare with. */
static void readEverySize(const struct TextCase* c)
{
    caseName = c->name;
    char whole[4096];
    SQLLEN wholeLength = -7;
    SQLRETURN rc = c->read(c->arg, whole, sizeof(whole), &wholeLength);
    CHECK(rc == SQL_SUCCESS, "%s: rc %d with a large buffer (%s)", c->name, rc, stateOf(c->handleType, *c->handle, 1));
    /* A length of 4096 or more means the reference itself was cut, and a negative one that it was
       never set; neither can serve the reads below. */
    if (rc != SQL_SUCCESS || wholeLength < 0 || wholeLength >= (SQLLEN)sizeof(whole))
        return;
    /* Shows that the length counts bytes, not characters, and that no NUL lies inside the text. */
    CHECK((SQLLEN)strlen(whole) == wholeLength, "%s: length %ld for %zu bytes", c->name, (long)wholeLength,
          strlen(whole));
    CHECK(wholeUtf8((const unsigned char*)whole, (size_t)wholeLength), "%s: \"%s\" is not UTF-8", c->name, whole);
    if (c->expected)
        CHECK(strcmp(whole, c->expected) == 0, "%s: \"%s\", not \"%s\"", c->name, whole, c->expected);
    else
        CHECK(wholeLength > 0, "%s: empty", c->name);
    /* The length alone, with no buffer. */
    SQLLEN alone = -7;
    /* The return code may be SQL_SUCCESS or SQL_SUCCESS_WITH_INFO here; what counts is that the
       length arrives, for an application that asks for it before allocating. */
    rc = c->read(c->arg, NULL, 0, &alone);
    CHECK(SQL_SUCCEEDED(rc) && alone == wholeLength, "%s: without a buffer rc %d length %ld", c->name, rc, (long)alone);
    /* Size 0 holds not even the terminator: 01004 for every text, an empty
     * one too. */
    const SQLLEN sizes[] = {wholeLength + 1, wholeLength, wholeLength - 1, wholeLength - 2, wholeLength - 3, 2, 1, 0};
    /* Short texts make some of the computed sizes zero or negative. Those are skipped, and 0 is
       taken only from the last entry, so that it runs once: a text of 1 byte gives 2, 1, 0, -1,
       -2, 2, 1, 0, of which 2, 1, 2, 1 and 0 are used. */
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
        if (sizes[i] >= 1 || (sizes[i] == 0 && i == sizeof(sizes) / sizeof(sizes[0]) - 1))
            readSized(c, whole, wholeLength, sizes[i]);
}

/* ---- The readers: each one narrow function's string output. ---- */

static SQLSMALLINT small(SQLLEN size)
{
    /* Many narrow functions take a 16-bit buffer length. A plain cast of a larger size could turn
       negative; the cap keeps it positive, and the 4096 of the first read passes unchanged. */
    return (SQLSMALLINT)(size > 32767 ? 32767 : size);
}

static SQLRETURN readInfo(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLSMALLINT n = -7;
    /* arg points to the information type, one of the SQLUSMALLINT constants below. */
    const SQLRETURN rc = SQLGetInfo(dbc, *(const SQLUSMALLINT*)arg, buffer, small(size), &n);
    *length = n;
    return rc;
}

static SQLRETURN readConnectAttr(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLINTEGER n = -7;
    /* This function takes and returns 32-bit lengths, so the size is not passed through small. */
    const SQLRETURN rc = SQLGetConnectAttr(dbc, *(const SQLINTEGER*)arg, buffer, (SQLINTEGER)size, &n);
    *length = n;
    return rc;
}

static SQLRETURN readColumnName(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLSMALLINT n = -7, type = 0, digits = 0, nullable = 0;
    SQLULEN columnSize = 0;
    /* The driver also fills type, size, digits and nullability; they are received and ignored, as
       only the name is under test. */
    const SQLRETURN rc = SQLDescribeCol(described, *(const SQLUSMALLINT*)arg, buffer, small(size), &n, &type,
                                        &columnSize, &digits, &nullable);
    *length = n;
    return rc;
}

static SQLRETURN readColumnAttribute(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLSMALLINT n = -7;
    SQLLEN number = 0;
    /* number receives the value of numeric fields; for the text fields asked for here, the result
       comes through buffer and n. */
    const SQLRETURN rc = SQLColAttribute(described, 1, *(const SQLUSMALLINT*)arg, buffer, small(size), &n, &number);
    *length = n;
    return rc;
}

static SQLRETURN readDescField(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLHDESC ird = SQL_NULL_HDESC;
    /* The implementation row descriptor belongs to the statement, so it is looked up at each read
       and never freed here. Errors of the next call are recorded on this descriptor, not on
       described. */
    SQLGetStmtAttr(described, SQL_ATTR_IMP_ROW_DESC, &ird, 0, NULL);
    SQLINTEGER n = -7;
    const SQLRETURN rc = SQLGetDescField(ird, 1, *(const SQLSMALLINT*)arg, buffer, (SQLINTEGER)size, &n);
    *length = n;
    return rc;
}

static SQLRETURN readDescRecName(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    (void)arg;
    SQLHDESC ird = SQL_NULL_HDESC;
    SQLGetStmtAttr(described, SQL_ATTR_IMP_ROW_DESC, &ird, 0, NULL);
    SQLSMALLINT n = -7, type = 0, subType = 0, precision = 0, scale = 0, nullable = 0;
    SQLLEN octets = 0;
    const SQLRETURN rc =
        SQLGetDescRec(ird, 1, buffer, small(size), &n, &type, &subType, &octets, &precision, &scale, &nullable);
    *length = n;
    return rc;
}

static SQLRETURN readCursorName(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    (void)arg;
    SQLSMALLINT n = -7;
    /* Returns the name that main set before executing the statement. */
    const SQLRETURN rc = SQLGetCursorName(described, buffer, small(size), &n);
    *length = n;
    return rc;
}

static SQLRETURN readNativeSql(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLINTEGER n = -7;
    /* Here arg is the SQL text itself, not a pointer to a number as in most other readers. */
    const SQLRETURN rc = SQLNativeSql(dbc, (SQLCHAR*)arg, SQL_NTS, buffer, (SQLINTEGER)size, &n);
    *length = n;
    return rc;
}

static SQLRETURN readDiagMessage(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    (void)arg;
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLSMALLINT n = -7;
    /* Reading a record does not remove it, so the same message can be fetched at each size. A cut
       is told only by the return code and the length. */
    const SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_STMT, failed, 1, state, &native, buffer, small(size), &n);
    *length = n;
    return rc;
}

static SQLRETURN readDiagField(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLSMALLINT n = -7;
    const SQLRETURN rc = SQLGetDiagField(SQL_HANDLE_STMT, failed, 1, *(const SQLSMALLINT*)arg, buffer, small(size), &n);
    *length = n;
    return rc;
}

/* The ODBC 2 form, which the Driver Manager maps onto SQLColAttribute. */
static SQLRETURN readColumnAttributes(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    SQLSMALLINT n = -7;
    SQLLEN number = 0;
    const SQLRETURN rc = SQLColAttributes(described, 1, *(const SQLUSMALLINT*)arg, buffer, small(size), &n, &number);
    *length = n;
    return rc;
}

/* SQLDriverConnect's completed connection string, on a connection of its own. */
static SQLRETURN readConnectionString(const void* arg, SQLPOINTER buffer, SQLLEN size, SQLLEN* length)
{
    (void)arg;
    /* Kept between calls so that the next read can close it, which leaves at most one extra
       connection open at a time. The completed string is given only while connecting, so each read
       is a login of its own: up to ten for this case, one large, one without a buffer and eight
       sizes. */
    static SQLHDBC other = SQL_NULL_HDBC;
    if (other != SQL_NULL_HDBC) {
        SQLDisconnect(other);
        SQLFreeHandle(SQL_HANDLE_DBC, other);
    }
    SQLAllocHandle(SQL_HANDLE_DBC, env, &other);
    SQLSMALLINT n = -7;
    /* No window handle and SQL_DRIVER_NOPROMPT: the connection string must be enough by itself, as
       no dialog may ask for more. */
    const SQLRETURN rc = SQLDriverConnect(other, NULL, (SQLCHAR*)connectionString, SQL_NTS, buffer, small(size), &n,
                                          SQL_DRIVER_NOPROMPT);
    *length = n;
    return rc;
}

/* These are objects and not plain macros because the table needs an address for arg. They are
   grouped by the type their reader casts to: SQLUSMALLINT here, SQLSMALLINT for descriptor and
   diagnostic fields, SQLINTEGER for connection attributes. SQL_DESC_NAME therefore appears in two
   of the groups. */
static const SQLUSMALLINT kDbmsName = SQL_DBMS_NAME, kDriverName = SQL_DRIVER_NAME, kServerName = SQL_SERVER_NAME,
                          kDriverVer = SQL_DRIVER_VER, kUserName = SQL_USER_NAME, kDbmsVer = SQL_DBMS_VER,
                          kQuoteChar = SQL_IDENTIFIER_QUOTE_CHAR, kCatalogTerm = SQL_CATALOG_TERM,
                          kKeywords = SQL_KEYWORDS, kFirst = 1, kSecond = 2, kDescName = SQL_DESC_NAME,
                          kDescLabel = SQL_DESC_LABEL, kDescTypeName = SQL_DESC_TYPE_NAME,
                          kDescBaseColumn = SQL_DESC_BASE_COLUMN_NAME, kDescTable = SQL_DESC_TABLE_NAME,
                          kColumnName2 = SQL_COLUMN_NAME, kColumnLabel2 = SQL_COLUMN_LABEL,
                          kColumnTypeName2 = SQL_COLUMN_TYPE_NAME;
static const SQLSMALLINT kFieldName = SQL_DESC_NAME, kFieldTypeName = SQL_DESC_TYPE_NAME,
                         kDiagMessage = SQL_DIAG_MESSAGE_TEXT, kDiagState = SQL_DIAG_SQLSTATE,
                         kDiagClass = SQL_DIAG_CLASS_ORIGIN, kDiagServer = SQL_DIAG_SERVER_NAME;
static const SQLINTEGER kCurrentCatalog = SQL_ATTR_CURRENT_CATALOG;
/* Serves as input of readNativeSql and as the expected result in nonAsciiTexts: the driver must
   give this text back unchanged. */
static const char* const kNativeText = "SELECT 'caf\xc3\xa9 \xe2\x82\xac' FROM \"S\".\"T\"";

/* A new case needs a reader, an argument of the type that reader expects, and the handle its
   diagnostics land on. Set postsOwnCut to 0 if the call posts no record there, or the 01004 check
   fails for each cut size. */
static const struct TextCase kTextCases[] = {
    {"SQLGetInfo(SQL_DBMS_NAME)", readInfo, &kDbmsName, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLGetInfo(SQL_DRIVER_NAME)", readInfo, &kDriverName, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLGetInfo(SQL_SERVER_NAME)", readInfo, &kServerName, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLGetInfo(SQL_DRIVER_VER)", readInfo, &kDriverVer, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLGetInfo(SQL_USER_NAME)", readInfo, &kUserName, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLGetInfo(SQL_DBMS_VER)", readInfo, &kDbmsVer, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLGetInfo(SQL_IDENTIFIER_QUOTE_CHAR)", readInfo, &kQuoteChar, SQL_HANDLE_DBC, &dbc, 1, "\""},
    {"SQLGetInfo(SQL_CATALOG_TERM)", readInfo, &kCatalogTerm, SQL_HANDLE_DBC, &dbc, 1, NULL},
    /* An empty list: a buffer of 0 bytes has no room for its terminator. */
    {"SQLGetInfo(SQL_KEYWORDS)", readInfo, &kKeywords, SQL_HANDLE_DBC, &dbc, 1, ""},
    {"SQLGetConnectAttr(SQL_ATTR_CURRENT_CATALOG)", readConnectAttr, &kCurrentCatalog, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLDriverConnect out string", readConnectionString, NULL, SQL_HANDLE_DBC, &dbc, 0, NULL},
    {"SQLNativeSql", readNativeSql, kNativeText, SQL_HANDLE_DBC, &dbc, 1, NULL},
    {"SQLDescribeCol(1)", readColumnName, &kFirst, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLDescribeCol(2)", readColumnName, &kSecond, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLColAttribute(SQL_DESC_NAME)", readColumnAttribute, &kDescName, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLColAttribute(SQL_DESC_LABEL)", readColumnAttribute, &kDescLabel, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLColAttribute(SQL_DESC_TYPE_NAME)", readColumnAttribute, &kDescTypeName, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLColAttribute(SQL_DESC_BASE_COLUMN_NAME)", readColumnAttribute, &kDescBaseColumn, SQL_HANDLE_STMT, &described,
     1, NULL},
    {"SQLColAttribute(SQL_DESC_TABLE_NAME)", readColumnAttribute, &kDescTable, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLColAttributes(SQL_COLUMN_NAME)", readColumnAttributes, &kColumnName2, SQL_HANDLE_STMT, &described, 1,
     kColumnName},
    {"SQLColAttributes(SQL_COLUMN_LABEL)", readColumnAttributes, &kColumnLabel2, SQL_HANDLE_STMT, &described, 1,
     kColumnName},
    {"SQLColAttributes(SQL_COLUMN_TYPE_NAME)", readColumnAttributes, &kColumnTypeName2, SQL_HANDLE_STMT, &described, 1,
     NULL},
    {"SQLGetDescField(IRD, SQL_DESC_NAME)", readDescField, &kFieldName, SQL_HANDLE_STMT, &described, 0, NULL},
    {"SQLGetDescField(IRD, SQL_DESC_TYPE_NAME)", readDescField, &kFieldTypeName, SQL_HANDLE_STMT, &described, 0, NULL},
    {"SQLGetDescRec(IRD) name", readDescRecName, NULL, SQL_HANDLE_STMT, &described, 0, NULL},
    {"SQLGetCursorName", readCursorName, NULL, SQL_HANDLE_STMT, &described, 1, NULL},
    {"SQLGetDiagRec message", readDiagMessage, NULL, SQL_HANDLE_STMT, &failed, 0, NULL},
    {"SQLGetDiagField(SQL_DIAG_MESSAGE_TEXT)", readDiagField, &kDiagMessage, SQL_HANDLE_STMT, &failed, 0, NULL},
    {"SQLGetDiagField(SQL_DIAG_SQLSTATE)", readDiagField, &kDiagState, SQL_HANDLE_STMT, &failed, 0, NULL},
    {"SQLGetDiagField(SQL_DIAG_CLASS_ORIGIN)", readDiagField, &kDiagClass, SQL_HANDLE_STMT, &failed, 0, NULL},
    {"SQLGetDiagField(SQL_DIAG_SERVER_NAME)", readDiagField, &kDiagServer, SQL_HANDLE_STMT, &failed, 0, NULL},
};

/* ---- The other cases ---- */

/* The expected texts of the non-ASCII outputs. */
static void nonAsciiTexts(void)
{
    /* The table mostly compares a text with itself at other sizes, so a text that is wrong in the
       same way each time would pass there. Here the bytes are compared with the constants above. */
    caseName = "non-ASCII names, data and diagnostics";
    SQLCHAR name[64];
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(described, 1, name, sizeof(name), &length, &type, &size, &digits, &nullable);
    CHECK(strcmp((char*)name, kColumnName) == 0 && length == (SQLSMALLINT)strlen(kColumnName),
          "column name \"%s\" (%d bytes)", name, length);
    char text[64];
    SQLLEN indicator = 0;
    /* The first and only fetch on this statement; SQLGetData below needs the row it positions on. */
    SQLRETURN rc = SQLFetch(described);
    CHECK(rc == SQL_SUCCESS, "fetch rc %d", rc);
    rc = SQLGetData(described, 1, SQL_C_CHAR, text, sizeof(text), &indicator);
    /* The indicator is a byte count without the terminator: 13 for this value. */
    CHECK(rc == SQL_SUCCESS && strcmp(text, kValue) == 0 && indicator == (SQLLEN)strlen(kValue),
          "value \"%s\" (%ld) rc %d", text, (long)indicator, rc);
    SQLCHAR message[512];
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    rc = SQLGetDiagRec(SQL_HANDLE_STMT, failed, 1, state, &native, message, sizeof(message), &length);
    CHECK(rc == SQL_SUCCESS && strstr((char*)message, kServerWords) != NULL &&
              length == (SQLSMALLINT)strlen((char*)message),
          "diagnostic \"%s\" (%d) rc %d", message, length, rc);
    SQLCHAR cursor[64];
    SQLGetCursorName(described, cursor, sizeof(cursor), &length);
    CHECK(strcmp((char*)cursor, kCursorName) == 0, "cursor name \"%s\"", cursor);
    SQLCHAR native_[128];
    SQLINTEGER nativeLength = 0;
    SQLNativeSql(dbc, (SQLCHAR*)kNativeText, SQL_NTS, native_, sizeof(native_), &nativeLength);
    CHECK(strcmp((char*)native_, kNativeText) == 0 && nativeLength == (SQLINTEGER)strlen(kNativeText),
          "native SQL \"%s\" (%d)", native_, (int)nativeLength);
}

/* A text attribute set by a narrow call is read as UTF-8 bytes: the current
 * catalog given back is accepted, another (non-ASCII) one refused by its name. */
static void textAttributeSet(void)
{
    caseName = "SQLSetConnectAttr(SQL_ATTR_CURRENT_CATALOG)";
    SQLCHAR catalog[256];
    SQLINTEGER length = 0;
    SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof(catalog), &length);
    /* The length is passed in bytes, as the read returned it; the call further down passes
       SQL_NTS, so both ways of giving a length are used. */
    SQLRETURN rc = SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, catalog, length);
    CHECK(rc == SQL_SUCCESS, "the current catalog given back: rc %d %s", rc, stateOf(SQL_HANDLE_DBC, dbc, 1));
    rc = SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, (SQLPOINTER)kColumnName, SQL_NTS);
    SQLCHAR state[6], message[512];
    SQLINTEGER native = 0;
    SQLSMALLINT messageLength = 0;
    /* State and message are read together, as stateOf gives only the state. Finding the refused
       name in the message shows that its bytes went into the driver and came back as the same
       UTF-8. */
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof(message), &messageLength);
    CHECK(rc == SQL_ERROR && strcmp((char*)state, "HY024") == 0 && strstr((char*)message, kColumnName) != NULL,
          "another catalog: rc %d %s \"%s\"", rc, state, message);
}

/* A rowset of 300 rows whose second column is cut in rows 128 and 300: the
 * records name those rows and column 2. */
static void rowAndColumnNumbers(void)
{
    caseName = "SQL_DIAG_ROW_NUMBER and SQL_DIAG_COLUMN_NUMBER";
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    /* The attribute's value travels in the pointer argument itself. It makes one SQLFetch fill 300
       elements of each bound array. */
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)300, 0);
    /* Four bytes hold three characters and a NUL, so a longer value in the second column is cut.
       With column-wise binding, the ODBC default, row r lies at second[r - 1]: row 128 begins 127
       * 4 = 508 bytes in. The first column has to fit in 7 bytes, or further records would appear. */
    static char first[300][8], second[300][4];
    static SQLLEN firstInd[300], secondInd[300];
    SQLBindCol(stmt, 1, SQL_C_CHAR, first, sizeof(first[0]), firstInd);
    SQLBindCol(stmt, 2, SQL_C_CHAR, second, sizeof(second[0]), secondInd);
    SQLRETURN rc =
        SQLExecDirect(stmt, (SQLCHAR*)"SELECT \"T\".\"A\" AS \"Rows\", \"T\".\"B\" FROM \"S\".\"T\"", SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    rc = SQLFetch(stmt);
    CHECK(rc == SQL_SUCCESS_WITH_INFO, "fetch rc %d", rc);
    SQLINTEGER records = 0;
    /* The number of records is a header field, so it is asked for with record number 0. */
    SQLGetDiagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_NUMBER, &records, 0, NULL);
    CHECK(records == 2, "records %d", (int)records);
    const SQLLEN rows[] = {128, 300};
    /* Limited to 2 as well as to records, so that rows is not read past its end when the driver
       posts more than expected. */
    for (SQLSMALLINT r = 1; r <= records && r <= 2; ++r) {
        /* The types matter, since the driver writes through the pointer without being told a size:
           the row number is an SQLLEN, the column number an SQLINTEGER. */
        SQLLEN row = -7;
        SQLINTEGER column = -7;
        SQLGetDiagField(SQL_HANDLE_STMT, stmt, r, SQL_DIAG_ROW_NUMBER, &row, 0, NULL);
        SQLGetDiagField(SQL_HANDLE_STMT, stmt, r, SQL_DIAG_COLUMN_NUMBER, &column, 0, NULL);
        CHECK(row == rows[r - 1] && column == 2, "record %d: row %ld column %d", r, (long)row, (int)column);
        CHECK(strcmp(stateOf(SQL_HANDLE_STMT, stmt, r), "01004") == 0, "record %d: %s", r,
              stateOf(SQL_HANDLE_STMT, stmt, r));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* Non-ASCII SQL text, run directly and prepared: the server's log shows what
 * arrived (the test reads it). */
static void nonAsciiSqlText(void)
{
    caseName = "non-ASCII SQL text";
    /* The two texts differ, so the direct and the prepared run can be told apart in the server's
       log. */
    const char* const texts[] = {"SELECT 'caf\xc3\xa9 \xe2\x82\xac' AS \"Lit\" FROM \"S\".\"T\"",
                                 "SELECT '\xc3\xa9\xe2\x82\xac' AS \"Lit\" FROM \"S\".\"T\" WHERE 1 = 1"};
    for (int prepared = 0; prepared < 2; ++prepared) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        SQLRETURN rc;
        if (prepared) {
            /* The prepared run gives the length in bytes and the direct one SQL_NTS, so both forms
               are covered. If preparing fails, executing is skipped and rc keeps the first error. */
            rc = SQLPrepare(stmt, (SQLCHAR*)texts[1], (SQLINTEGER)strlen(texts[1]));
            if (SQL_SUCCEEDED(rc))
                rc = SQLExecute(stmt);
        } else {
            rc = SQLExecDirect(stmt, (SQLCHAR*)texts[0], SQL_NTS);
        }
        CHECK(SQL_SUCCEEDED(rc), "%s rc %d %s", prepared ? "prepared" : "direct", rc,
              stateOf(SQL_HANDLE_STMT, stmt, 1));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

/* SQL text that is no UTF-8 (a Latin-1 é) is refused, never sent changed. */
static void textThatIsNoUtf8(void)
{
    caseName = "SQL text that is no UTF-8";
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    /* In Latin-1, é is the single byte E9. UTF-8 reads it as the start of a three-byte character,
       but a quote follows instead of a continuation byte, so the text is invalid. */
    const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 'caf\xe9' AS \"Latin1\" FROM \"S\".\"T\"", SQL_NTS);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(SQL_HANDLE_STMT, stmt, 1), "22018") == 0, "rc %d state %s", rc,
          stateOf(SQL_HANDLE_STMT, stmt, 1));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* ODBC 2 applications: a string connection option read as the attribute is;
 * SQLSetParam binds an input parameter (the Driver Manager's own mapping binds
 * it as input/output, which a query cannot serve); a value sent with
 * SQLPutData in pieces that split its characters arrives whole. */
static void odbc2Functions(void)
{
    caseName = "SQLGetConnectOption(SQL_CURRENT_QUALIFIER)";
    /* SQLGetConnectOption has no parameter for a buffer length, so the buffer must have the fixed
       maximum the ODBC headers define, plus the terminator. */
    SQLCHAR byOption[SQL_MAX_OPTION_STRING_LENGTH + 1], byAttribute[256];
    SQLINTEGER length = 0;
    memset(byOption, 0, sizeof(byOption));
    SQLRETURN rc = SQLGetConnectOption(dbc, SQL_CURRENT_QUALIFIER, byOption);
    SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, byAttribute, sizeof(byAttribute), &length);
    CHECK(rc == SQL_SUCCESS && strcmp((char*)byOption, (char*)byAttribute) == 0, "rc %d \"%s\", the attribute \"%s\"",
          rc, byOption, byAttribute);

    caseName = "SQLSetParam";
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    /* Broken after \x9c for the same reason as the literals at the top: b is a hex digit too. */
    char value[] = "\xc3\x9c"
                   "ber \xe2\x82\xac"; /* Über € */
    /* Both this length and value are bound by address and read only when the statement executes,
       so they must stay alive and unchanged until SQLExecDirect below. */
    SQLLEN valueLength = SQL_NTS;
    rc = SQLSetParam(stmt, 1, SQL_C_CHAR, SQL_VARCHAR, 20, 0, value, &valueLength);
    CHECK(rc == SQL_SUCCESS, "bind rc %d %s", rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT ? AS \"Lit\" FROM \"S\".\"T\"", SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "execute rc %d %s", rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);

    caseName = "SQLPutData in pieces that split characters";
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLLEN atExecution = SQL_DATA_AT_EXEC;
    /* The pointer is no address here: for a data-at-execution parameter it is a token that
       SQLParamData hands back to the application. atExecution is read at execution and announces
       that the value will follow. */
    rc = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, (SQLPOINTER)1, 0, &atExecution);
    CHECK(rc == SQL_SUCCESS, "bind rc %d %s", rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT ? AS \"Lit\" FROM \"S\".\"T\" WHERE 2 = 2", SQL_NTS);
    /* The calls have to come in this order: SQLExecDirect answers SQL_NEED_DATA, SQLParamData
       selects the parameter, SQLPutData delivers its pieces, and a last SQLParamData ends the
       value and lets the statement run. */
    CHECK(rc == SQL_NEED_DATA, "execute rc %d %s", rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    SQLPOINTER token = NULL;
    rc = SQLParamData(stmt, &token);
    CHECK(rc == SQL_NEED_DATA, "first SQLParamData rc %d", rc);
    /* été € as 1, 3, 1, 3 and 2 bytes: every cut inside a character. */
    const char* const pieces[] = {"\xc3", "\xa9t\xc3", "\xa9", " \xe2\x82", "\xac"};
    /* Nine bytes altogether. The first é is split over pieces 1 and 2, the second over 2 and 3,
       and the euro sign over 4 and 5. Converting each piece by itself would meet incomplete
       characters, so the unfinished bytes must be carried into the next piece. */
    const SQLLEN sizes[] = {1, 3, 1, 3, 1};
    for (int i = 0; i < 5; ++i) {
        rc = SQLPutData(stmt, (SQLPOINTER)pieces[i], sizes[i]);
        CHECK(rc == SQL_SUCCESS, "piece %d rc %d %s", i, rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    }
    /* With no parameter left, this call executes the statement, so errors in the assembled value
       would show here and not at the pieces. */
    rc = SQLParamData(stmt, &token);
    CHECK(SQL_SUCCEEDED(rc), "last SQLParamData rc %d %s", rc, stateOf(SQL_HANDLE_STMT, stmt, 1));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

/* A negative buffer length for a text output is refused with HY090 and
 * nothing written, never taken as a buffer without room (01004). */
static void negativeBufferLengths(void)
{
    caseName = "negative buffer lengths";
    unsigned char buffer[64];
    /* Filled with a known byte so that the loop at the end can show that neither of the refused
       calls touched the buffer. */
    memset(buffer, 0xAB, sizeof(buffer));
    SQLINTEGER attrLength = -7;
    SQLRETURN rc = SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, buffer, -1, &attrLength);
    CHECK(rc == SQL_ERROR && strcmp(stateOf(SQL_HANDLE_DBC, dbc, 1), "HY090") == 0,
          "SQLGetConnectAttr(SQL_ATTR_CURRENT_CATALOG) with -1: rc %d %s", rc, stateOf(SQL_HANDLE_DBC, dbc, 1));
    SQLHDESC ird = SQL_NULL_HDESC;
    SQLGetStmtAttr(described, SQL_ATTR_IMP_ROW_DESC, &ird, 0, NULL);
    SQLSMALLINT n = -7, type = 0, subType = 0, precision = 0, scale = 0, nullable = 0;
    SQLLEN octets = 0;
    rc = SQLGetDescRec(ird, 1, buffer, -1, &n, &type, &subType, &octets, &precision, &scale, &nullable);
    /* The call was made on the descriptor, so its error is looked up there and not on the
       statement. */
    CHECK(rc == SQL_ERROR && strcmp(stateOf(SQL_HANDLE_DESC, ird, 1), "HY090") == 0, "SQLGetDescRec with -1: rc %d %s",
          rc, stateOf(SQL_HANDLE_DESC, ird, 1));
    /* Stops at the first changed byte, so a written buffer is reported once. */
    for (size_t i = 0; i < sizeof(buffer); ++i)
        if (buffer[i] != 0xAB) {
            CHECK(0, "byte %lu of the buffer was written", (unsigned long)i);
            break;
        }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: narrow_client CONNECTION-STRING\n");
        return 2;
    }
    /* Done before the first ODBC call, so that the whole run, connecting included, is under the
       environment's locale. Without it a C program stays in the "C" locale. */
    setlocale(LC_ALL, "");
    printf("CODESET %s\n", nl_langinfo(CODESET)); /* the character set the locale gave */
    connectionString = argv[1];
    SQLRETURN rc = connectClient(argv[1], &env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        /* The connection handle carries the reason why connecting failed; no check has run yet, so
           no DONE line follows. */
        printf("CONNECT FAILED %s\n", stateOf(SQL_HANDLE_DBC, dbc, 1));
        return 1;
    }
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &described);
    /* The name must be set before the query runs, as ODBC refuses to rename a cursor that is open. */
    SQLSetCursorName(described, (SQLCHAR*)kCursorName, SQL_NTS);
    rc = SQLExecDirect(described, (SQLCHAR*)"SELECT \"T\".\"A\" AS \"Names\" FROM \"S\".\"T\"", SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "names query rc %d %s", rc, stateOf(SQL_HANDLE_STMT, described, 1));
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &failed);
    /* Differs from the names query only in the alias, yet must fail: the server tells the two
       apart by their text, so the aliases in these queries should not be changed lightly. */
    rc = SQLExecDirect(failed, (SQLCHAR*)"SELECT \"T\".\"A\" AS \"Fails\" FROM \"S\".\"T\"", SQL_NTS);
    CHECK(rc == SQL_ERROR, "failing query rc %d", rc);

    for (size_t i = 0; i < sizeof(kTextCases) / sizeof(kTextCases[0]); ++i)
        readEverySize(&kTextCases[i]);
    nonAsciiTexts();
    textAttributeSet();
    rowAndColumnNumbers();
    nonAsciiSqlText();
    textThatIsNoUtf8();
    negativeBufferLengths();
    odbc2Functions();

    /* Statements go first, while their connection is still open; the connection must be
       disconnected before its handle can be freed. */
    SQLFreeHandle(SQL_HANDLE_STMT, described);
    SQLFreeHandle(SQL_HANDLE_STMT, failed);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("DONE %d\n", failures);
    /* The exit code is 0 even when checks failed, so the caller has to read the count on the DONE
       line; 1 and 2 stand for a failed connection and a missing argument. */
    return 0;
}
