// C-level behaviours of the exports, as tables of cases: text outputs and
// their truncation, null pointers, lengths, and the functions that cannot do
// their work saying so. The stub-client driver, called directly.
#include "DriverLibrary.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace
{

// Looks up an export by name. The cast is unchecked, so F has to match the export's real
// signature. A missing export is a non-fatal failure, because the ASSERT_ macros cannot be used in
// a function that returns a value; the caller then holds a null pointer.
template <class F> F resolve(DriverLibrary& d, const char* name)
{
    auto f = reinterpret_cast<F>(dlsym(d.module, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// Placed in a length variable before a call; finding it there afterwards shows that the driver did
// not write the length. No real length can be negative like this.
const SQLLEN kUnset = -777;

// Gives each test its own environment, connection and statement. The function types below are for
// exports that the tests look up themselves with resolve.
class SurfaceCasesTest : public testing::Test
{
  protected:
    DriverLibrary d;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;

    using NativeSql = SQLRETURN (*)(SQLHDBC, SQLWCHAR*, SQLINTEGER, SQLWCHAR*, SQLINTEGER, SQLINTEGER*);
    using GetCursorName = SQLRETURN (*)(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
    using SetCursorName = SQLRETURN (*)(SQLHSTMT, SQLWCHAR*, SQLSMALLINT);
    using SetPos = SQLRETURN (*)(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT);
    using CancelHandle = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE);
    using GetTypeInfo = SQLRETURN (*)(SQLHSTMT, SQLSMALLINT);
    using StmtCall = SQLRETURN (*)(SQLHSTMT);

    // The order is fixed by ODBC: the version is set on the environment before a connection is
    // allocated, and a statement needs an open connection. A failed ASSERT ends the setup and
    // googletest then skips the test body, but TearDown still runs.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(d.load(QV_STUB_DRIVER_PATH, error)) << error;
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
        ASSERT_EQ(d.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        // The password is the one the stub accepts when QV_STUB_PASSWORD is unset. With
        // SQL_DRIVER_NOPROMPT the string has to hold everything needed to connect.
        std::u16string in = u16("SERVER=s;PORT=1;UID=u;PWD=pwd");
        ASSERT_EQ(d.DriverConnectW(dbc, nullptr, sqlw(in), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS);
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    }
    void TearDown() override
    {
        // env is still null when the setup stopped at loading the driver, and then there is
        // nothing to free.
        if (env)
            d.FreeHandle(SQL_HANDLE_ENV, env);
    }
    // The SQLSTATE of the handle's first record, "" without one.
    std::string state(SQLSMALLINT type, SQLHANDLE handle)
    {
        // Five characters of SQLSTATE and the terminator.
        SQLWCHAR s[6] = {0};
        SQLINTEGER native = 0;
        SQLWCHAR message[256];
        SQLSMALLINT length = 0;
        if (d.GetDiagRecW(type, handle, 1, s, &native, message, 256, &length) != SQL_SUCCESS)
            return "";
        return std::string(s, s + 5);
    }
    // Narrows unit by unit, which is right for the ASCII texts used here. The input must be
    // terminated.
    static std::string text(const SQLWCHAR* s)
    {
        std::string out;
        for (; *s; ++s)
            out += static_cast<char>(*s);
        return out;
    }
};

TEST_F(SurfaceCasesTest, NativeSqlGivesTheTextBackWithOdbcLengths)
{
    auto nativeSql = resolve<NativeSql>(d, "SQLNativeSqlW");
    struct Case {
        const char* name;
        bool inNull;
        SQLINTEGER inLength;
        bool outNull;
        SQLINTEGER outChars;
        SQLRETURN rc;
        const char* out;   // the buffer afterwards (nullptr: untouched)
        SQLINTEGER length; // kUnset: not written
        const char* state;
    };
    // The text has 15 characters and outChars counts the terminator: 16 fits exactly, 15 leaves 14
    // characters ("SELECT 1 FROM "), and 1 leaves an empty string. The reported length stays 15 in
    // all of these, so a caller can size a second call. A null buffer is a plain length query and
    // succeeds, while a real buffer with no room counts as truncation. Rejected arguments leave
    // both buffer and length alone.
    const Case cases[] = {
        {"whole text", false, SQL_NTS, false, 64, SQL_SUCCESS, "SELECT 1 FROM t", 15, ""},
        {"counted input", false, 6, false, 64, SQL_SUCCESS, "SELECT", 6, ""},
        {"exact room", false, SQL_NTS, false, 16, SQL_SUCCESS, "SELECT 1 FROM t", 15, ""},
        {"one short", false, SQL_NTS, false, 15, SQL_SUCCESS_WITH_INFO, "SELECT 1 FROM ", 15, "01004"},
        {"room for the terminator only", false, SQL_NTS, false, 1, SQL_SUCCESS_WITH_INFO, "", 15, "01004"},
        {"length only", false, SQL_NTS, true, 0, SQL_SUCCESS, nullptr, 15, ""},
        {"no room", false, SQL_NTS, false, 0, SQL_SUCCESS_WITH_INFO, nullptr, 15, "01004"},
        {"null input", true, SQL_NTS, false, 64, SQL_ERROR, nullptr, kUnset, "HY009"},
        {"bad input length", false, -5, false, 64, SQL_ERROR, nullptr, kUnset, "HY090"},
        {"bad output length", false, SQL_NTS, false, -1, SQL_ERROR, nullptr, kUnset, "HY090"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string in = u16("SELECT 1 FROM t");
        SQLWCHAR out[64];
        // The filler makes an untouched buffer recognisable, and the zero at the end stops text()
        // even if the driver wrote no terminator.
        for (auto& ch : out)
            ch = u'#';
        out[63] = 0;
        SQLINTEGER length = static_cast<SQLINTEGER>(kUnset);
        const SQLRETURN rc =
            nativeSql(dbc, c.inNull ? nullptr : sqlw(in), c.inLength, c.outNull ? nullptr : out, c.outChars, &length);
        EXPECT_EQ(rc, c.rc);
        // An expected "" still requires a written terminator; nullptr requires the first filler
        // character to have survived.
        if (c.out)
            EXPECT_EQ(text(out), c.out);
        else
            EXPECT_EQ(out[0], u'#');
        EXPECT_EQ(length, c.length);
        // Cases share one connection, so an expected "" after a case that left 01004 also shows
        // that a new call clears the earlier records.
        EXPECT_EQ(state(SQL_HANDLE_DBC, dbc), c.state);
    }
}

// The native text is what an execution sends: an {oj ...} outer join as
// the join it holds; text without such an escape comes back as given.
TEST_F(SurfaceCasesTest, NativeSqlGivesOuterJoinEscapesAsAnExecutionSendsThem)
{
    auto nativeSql = resolve<NativeSql>(d, "SQLNativeSqlW");
    // The escape becomes its trimmed content with one space on either side, hence the double space
    // after FROM. In the first case 51 characters become 48: "{oj " and "}" go, two spaces come.
    // The keyword matches in any case and after a blank; a nested {d ...} and an {oj inside quotes
    // stay as they are.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"SELECT 1 FROM {oj a LEFT OUTER JOIN b ON a.k = b.k}", "SELECT 1 FROM  a LEFT OUTER JOIN b ON a.k = b.k "},
        {"SELECT 1 FROM { OJ a LEFT JOIN b ON a.d = {d '2020-01-01'} } WHERE c = '{oj'",
         "SELECT 1 FROM  a LEFT JOIN b ON a.d = {d '2020-01-01'}  WHERE c = '{oj'"},
        {"SELECT '{oj x}' FROM t", "SELECT '{oj x}' FROM t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::u16string in = u16(c.in);
        SQLWCHAR out[128];
        SQLINTEGER length = 0;
        ASSERT_EQ(nativeSql(dbc, sqlw(in), SQL_NTS, out, 128, &length), SQL_SUCCESS);
        EXPECT_EQ(text(out), c.out);
        // The length is that of the rewritten text, not of the input.
        EXPECT_EQ(length, static_cast<SQLINTEGER>(std::string(c.out).size()));
    }
}

TEST_F(SurfaceCasesTest, CursorNamesFollowTheOdbcRules)
{
    auto getName = resolve<GetCursorName>(d, "SQLGetCursorNameW");
    auto setName = resolve<SetCursorName>(d, "SQLSetCursorNameW");
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(d.AllocHandle(SQL_HANDLE_STMT, dbc, &other), SQL_SUCCESS);

    // The driver's own names: "SQL_CUR" and a number, one per statement.
    SQLWCHAR name[32];
    SQLSMALLINT length = 0;
    ASSERT_EQ(getName(stmt, name, 32, &length), SQL_SUCCESS);
    const std::string first = text(name);
    EXPECT_EQ(first.substr(0, 7), "SQL_CUR");
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(first.size()));
    ASSERT_EQ(getName(other, name, 32, &length), SQL_SUCCESS);
    // Both names are generated on the same connection and must differ, as cursor names are unique
    // within it.
    EXPECT_NE(text(name), first);

    struct Case {
        const char* name;
        SQLHSTMT* on;
        const char* value; // nullptr: a null pointer
        SQLSMALLINT length;
        SQLRETURN rc;
        const char* state;
    };
    // The rows run in order and build on each other: the first gives "orders" to stmt, which the
    // later clashes on other depend on. In the counted row, 6 characters of "ordersXYZ" are
    // "orders", so 3C000 proves that the length is respected.
    const Case cases[] = {
        {"a name", &stmt, "orders", SQL_NTS, SQL_SUCCESS, ""},
        {"the same name again on its statement", &stmt, "orders", SQL_NTS, SQL_SUCCESS, ""},
        {"the name of another statement", &other, "orders", SQL_NTS, SQL_ERROR, "3C000"},
        {"a counted name", &other, "ordersXYZ", 6, SQL_ERROR, "3C000"},
        {"reserved prefix SQL_CUR", &other, "SQL_CUR7", SQL_NTS, SQL_ERROR, "34000"},
        {"reserved prefix SQLCUR, any case", &other, "sqlcur", SQL_NTS, SQL_ERROR, "34000"},
        {"empty name", &other, "", SQL_NTS, SQL_ERROR, "34000"},
        {"null name", &other, nullptr, SQL_NTS, SQL_ERROR, "HY009"},
        {"bad length", &other, "x", -7, SQL_ERROR, "HY090"},
        {"another name", &other, "lines", SQL_NTS, SQL_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string value = u16(c.value ? c.value : "");
        EXPECT_EQ(setName(*c.on, c.value ? sqlw(value) : nullptr, c.length), c.rc);
        EXPECT_EQ(state(SQL_HANDLE_STMT, *c.on), c.state);
    }

    // Reading it back: cut with 01004 and the full length in characters.
    SQLWCHAR small[4];
    // Four units hold three characters of "orders" and the terminator.
    ASSERT_EQ(getName(stmt, small, 4, &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(text(small), "ord");
    EXPECT_EQ(length, 6);
    EXPECT_EQ(state(SQL_HANDLE_STMT, stmt), "01004");
    // Without a buffer this asks for the length alone, so it is no truncation.
    ASSERT_EQ(getName(stmt, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(getName(stmt, name, -1, &length), SQL_ERROR);
    EXPECT_EQ(state(SQL_HANDLE_STMT, stmt), "HY090");

    // A freed statement gives its name up.
    ASSERT_EQ(d.FreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    // The freed handle must not be used again in this test.
    stmt = SQL_NULL_HSTMT;
    std::u16string orders = u16("orders");
    // The same call was refused with 3C000 while stmt held the name. It also shows that a
    // statement can replace a name set earlier, here "lines".
    EXPECT_EQ(setName(other, sqlw(orders), SQL_NTS), SQL_SUCCESS);

    // Not while a result is open.
    auto typeInfo = resolve<GetTypeInfo>(d, "SQLGetTypeInfoW");
    auto closeCursor = resolve<StmtCall>(d, "SQLCloseCursor");
    // SQLGetTypeInfo opens a result without the test having to send a query.
    ASSERT_EQ(typeInfo(other, SQL_ALL_TYPES), SQL_SUCCESS);
    std::u16string renamed = u16("renamed");
    EXPECT_EQ(setName(other, sqlw(renamed), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(state(SQL_HANDLE_STMT, other), "24000");
    ASSERT_EQ(closeCursor(other), SQL_SUCCESS);
    // The rename refused above now succeeds, so the open result was what blocked it.
    EXPECT_EQ(setName(other, sqlw(renamed), SQL_NTS), SQL_SUCCESS);
}

TEST_F(SurfaceCasesTest, CallsThatCannotDoTheirWorkSaySo)
{
    auto setPos = resolve<SetPos>(d, "SQLSetPos");
    auto cancelHandle = resolve<CancelHandle>(d, "SQLCancelHandle");
    // resolve does not stop the test on a missing export; this does, before a null pointer is
    // called.
    ASSERT_TRUE(setPos && cancelHandle);

    // Results are read only: SQLSetPos positions, it does not update.
    EXPECT_EQ(setPos(stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(state(SQL_HANDLE_STMT, stmt), "HYC00");
    // Browsing is not exported: the Driver Manager neither offers it nor
    // calls it.
    EXPECT_EQ(dlsym(d.module, "SQLBrowseConnectW"), nullptr);

    // Nothing ever runs asynchronously: cancelling finds nothing to stop.
    EXPECT_EQ(cancelHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    EXPECT_EQ(cancelHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    // The type must fit the handle: a statement passed as a connection is refused. An environment
    // is refused even under its own type, because SQLCancelHandle takes connections and
    // statements.
    EXPECT_EQ(cancelHandle(SQL_HANDLE_DBC, stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(cancelHandle(SQL_HANDLE_ENV, env), SQL_INVALID_HANDLE);
}

} // namespace
