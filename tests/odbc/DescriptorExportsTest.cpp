// The descriptor and statement exports of the stub-client driver, resolved
// with dlsym and called directly.
#include "DriverLibrary.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

// dlsym gives a null pointer for a name the library does not export, so each test asserts its
// resolved pointers before the first call. The cast checks nothing: F has to match the export's
// real signature, or the call passes its arguments wrongly.
template <class F> F resolve(DriverLibrary& d, const char* name)
{
    return reinterpret_cast<F>(dlsym(d.module, name));
}

// Gives each test a fresh connected statement. The handles build on each other (environment,
// connection, statement), and the aliases below spell out the signatures that resolve needs.
class DescriptorExportsTest : public testing::Test
{
  protected:
    DriverLibrary d;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;

    using GetDescField = SQLRETURN (*)(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
    using SetDescField = SQLRETURN (*)(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER);
    using GetDescRec = SQLRETURN (*)(SQLHDESC, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                                     SQLSMALLINT*, SQLLEN*, SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*);
    using SetDescRec = SQLRETURN (*)(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLLEN, SQLSMALLINT, SQLSMALLINT,
                                     SQLPOINTER, SQLLEN*, SQLLEN*);
    using CopyDesc = SQLRETURN (*)(SQLHDESC, SQLHDESC);
    using Fetch = SQLRETURN (*)(SQLHSTMT);

    // An assertion that fails here ends SetUp and skips the test body, but TearDown still runs.
    // The order is ODBC's own: the version is declared on the environment before a connection is
    // allocated from it, and a statement needs an open connection.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(d.load(QV_STUB_DRIVER_PATH, error)) << error;
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
        // An integer attribute travels in the pointer argument itself; the pointer is not an
        // address. The same convention explains the casts of 64, 10 and 7 further down.
        ASSERT_EQ(d.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        std::u16string in = u16("SERVER=s;PORT=1;UID=u;PWD=pwd");
        ASSERT_EQ(d.DriverConnectW(dbc, nullptr, sqlw(in), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS);
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    }
    void TearDown() override
    {
        // env is still null when SetUp stopped at the load or at the first allocation, and then
        // there is nothing to free.
        if (env)
            d.FreeHandle(SQL_HANDLE_ENV, env);
    }
    // Fetches the handle of one of the statement's four descriptors, chosen by the attribute. The
    // check is an EXPECT because a function that returns a value cannot use ASSERT; on failure the
    // test goes on with a null handle.
    SQLHDESC descriptor(SQLINTEGER attribute)
    {
        SQLHDESC h = SQL_NULL_HDESC;
        EXPECT_EQ(d.GetStmtAttrW(stmt, attribute, &h, 0, nullptr), SQL_SUCCESS);
        return h;
    }
};

// Checks both directions: a value set as a statement attribute is read through the descriptor,
// then one set in the descriptor is read as a statement attribute.
TEST_F(DescriptorExportsTest, HeaderFieldsFollowTheStatementAttributes)
{
    auto getField = resolve<GetDescField>(d, "SQLGetDescFieldW");
    auto setField = resolve<SetDescField>(d, "SQLSetDescFieldW");
    ASSERT_TRUE(getField && setField);
    // Only the address of this array matters; nothing is fetched, so its elements are not read
    // here.
    SQLUSMALLINT status[4];
    ASSERT_EQ(d.SetStmtAttrW(stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    const SQLHDESC ird = descriptor(SQL_ATTR_IMP_ROW_DESC);
    const SQLHDESC ard = descriptor(SQL_ATTR_APP_ROW_DESC);
    SQLPOINTER p = nullptr;
    ASSERT_EQ(getField(ird, 0, SQL_DESC_ARRAY_STATUS_PTR, &p, sizeof(p), nullptr), SQL_SUCCESS);
    EXPECT_EQ(p, status);

    // An implementation descriptor has no bind type: refused (the IRD is
    // not the application's to set), not taken as a success that did nothing.
    EXPECT_EQ(setField(ird, 0, SQL_DESC_BIND_TYPE, reinterpret_cast<SQLPOINTER>(64), 0), SQL_ERROR);
    ASSERT_EQ(setField(ard, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(10), 0), SQL_SUCCESS);
    // The attribute is a full SQLULEN, so the variable must have that width; a narrower one would
    // be overrun.
    SQLULEN size = 0;
    ASSERT_EQ(d.GetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(size, 10u);

    // Record fields: nothing is bound, no result: past the count.
    SQLSMALLINT type = 0;
    EXPECT_EQ(getField(ard, 1, SQL_DESC_TYPE, &type, 0, nullptr), SQL_NO_DATA);
    EXPECT_EQ(getField(ird, 1, SQL_DESC_TYPE, &type, 0, nullptr), SQL_NO_DATA);
    // An unknown field id is an error in its own right, distinct from the SQL_NO_DATA given for a
    // known field of a record past the count.
    EXPECT_EQ(getField(ard, 0, 9999, &type, 0, nullptr), SQL_ERROR);
}

// The steps build on one another: empty ARD, two bindings, a copy to a second statement, a reduced
// count, a full unbind and a copy of the header alone. Moving a step changes the counts expected
// after it.
TEST_F(DescriptorExportsTest, RecordsAndCopies)
{
    auto getRec = resolve<GetDescRec>(d, "SQLGetDescRecW");
    auto setRec = resolve<SetDescRec>(d, "SQLSetDescRec");
    auto copy = resolve<CopyDesc>(d, "SQLCopyDesc");
    auto getField = resolve<GetDescField>(d, "SQLGetDescFieldW");
    auto bindCol =
        resolve<SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*)>(d, "SQLBindCol");
    ASSERT_TRUE(getRec && setRec && copy && getField && bindCol);
    const SQLHDESC ard = descriptor(SQL_ATTR_APP_ROW_DESC);
    const SQLHDESC apd = descriptor(SQL_ATTR_APP_PARAM_DESC);
    const SQLHDESC ird = descriptor(SQL_ATTR_IMP_ROW_DESC);
    SQLSMALLINT length = 0;
    EXPECT_EQ(getRec(ard, 1, nullptr, 0, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_NO_DATA);
    // The IRD describes the result set, so an application cannot write its records.
    EXPECT_EQ(setRec(ird, 1, SQL_INTEGER, 0, 4, 0, 0, nullptr, nullptr, nullptr), SQL_ERROR);

    // The ARD's records are the bindings: SQLBindCol and SQLSetDescRec alike.
    SQLINTEGER number = 0;
    SQLLEN numberInd = 0, textInd = 0;
    SQLWCHAR text[8];
    // Column 1 is left out on purpose, which makes record 1 a gap below the count.
    ASSERT_EQ(bindCol(stmt, 2, SQL_C_SLONG, &number, 0, &numberInd), SQL_SUCCESS);
    // The length is in octets, not characters, hence sizeof(text) and not 8. Length and indicator
    // share one variable, as they do in SQLBindCol, which takes a single pointer for both.
    ASSERT_EQ(setRec(ard, 3, SQL_C_WCHAR, 0, sizeof(text), 0, 0, text, &textInd, &textInd), SQL_SUCCESS);
    // subType starts at -1 so that the 0 expected below must have been written by the call.
    SQLSMALLINT count = 0, type = 0, subType = -1;
    SQLLEN octets = 0;
    ASSERT_EQ(getField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
    // The count is the highest bound record, not the number of bindings: columns 2 and 3 are
    // bound, and the count is 3.
    EXPECT_EQ(count, 3);
    ASSERT_EQ(getRec(ard, 2, nullptr, 0, &length, &type, &subType, &octets, nullptr, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_C_SLONG);
    EXPECT_EQ(subType, 0);
    ASSERT_EQ(getRec(ard, 1, nullptr, 0, &length, &type, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_C_DEFAULT) << "an unbound record below the count";
    SQLPOINTER data = nullptr;
    ASSERT_EQ(getField(ard, 3, SQL_DESC_DATA_PTR, &data, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(data, text);
    ASSERT_EQ(getField(ard, 3, SQL_DESC_OCTET_LENGTH, &octets, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(octets, static_cast<SQLLEN>(sizeof(text)));

    // Copied into another statement's ARD, the bindings bind its columns.
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(d.AllocHandle(SQL_HANDLE_STMT, dbc, &other), SQL_SUCCESS);
    SQLHDESC otherArd = SQL_NULL_HDESC;
    ASSERT_EQ(d.GetStmtAttrW(other, SQL_ATTR_APP_ROW_DESC, &otherArd, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(copy(ard, otherArd), SQL_SUCCESS);
    ASSERT_EQ(getField(otherArd, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(count, 3);
    // type still holds SQL_C_DEFAULT from the read of record 1, so SQL_C_SLONG can only come from
    // the copied record.
    ASSERT_EQ(getField(otherArd, 2, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_C_SLONG);

    // A smaller count unbinds the records past it; SQL_UNBIND all of them.
    ASSERT_EQ(resolve<SetDescField>(d, "SQLSetDescFieldW")(ard, 0, SQL_DESC_COUNT, reinterpret_cast<SQLPOINTER>(2), 0),
              SQL_SUCCESS);
    ASSERT_EQ(getField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
    // Record 3 is gone and record 2, bound by SQLBindCol, is now the highest.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(resolve<SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT)>(d, "SQLFreeStmt")(stmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(getField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(count, 0);

    // The ARD has no records left at this point, so the copy that follows shows that header fields
    // travel too: the 7 set through the statement arrives in the APD.
    ASSERT_EQ(d.SetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(7), 0), SQL_SUCCESS);
    ASSERT_EQ(copy(ard, apd), SQL_SUCCESS);
    SQLULEN size = 0;
    ASSERT_EQ(getField(apd, 0, SQL_DESC_ARRAY_SIZE, &size, sizeof(size), nullptr), SQL_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(copy(ard, ird), SQL_ERROR);
    // A live handle of the wrong kind has to be told apart from a descriptor, not read as one.
    EXPECT_EQ(copy(reinterpret_cast<SQLHDESC>(stmt), apd), SQL_INVALID_HANDLE);
}

// Values ODBC refuses are refused with its state and change nothing; the
// ones it allows are taken whole (never cut to 16 bits).
TEST_F(DescriptorExportsTest, FieldValuesAreCheckedAndRefusalsChangeNothing)
{
    auto getField = resolve<GetDescField>(d, "SQLGetDescFieldW");
    auto setField = resolve<SetDescField>(d, "SQLSetDescFieldW");
    auto setRec = resolve<SetDescRec>(d, "SQLSetDescRec");
    auto bindCol =
        resolve<SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*)>(d, "SQLBindCol");
    auto freeStmt = resolve<SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT)>(d, "SQLFreeStmt");
    auto bindParameter = resolve<SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                                               SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*)>(d, "SQLBindParameter");
    ASSERT_TRUE(getField && setField && setRec && bindCol && freeStmt && bindParameter);
    const SQLHDESC ard = descriptor(SQL_ATTR_APP_ROW_DESC);
    const SQLHDESC ird = descriptor(SQL_ATTR_IMP_ROW_DESC);
    const SQLHDESC apd = descriptor(SQL_ATTR_APP_PARAM_DESC);
    const SQLHDESC ipd = descriptor(SQL_ATTR_IMP_PARAM_DESC);
    // Returns the SQLSTATE of the handle's first diagnostic record, or an empty string when there
    // is none. The buffer holds five characters and the terminator. Call it right after the call
    // under test, because the next ODBC call on the same handle clears its diagnostics.
    auto diagState = [&](SQLHANDLE h, SQLSMALLINT type = SQL_HANDLE_DESC) {
        SQLWCHAR s[6] = {0};
        SQLINTEGER native = 0;
        SQLWCHAR message[256];
        SQLSMALLINT length = 0;
        if (d.GetDiagRecW(type, h, 1, s, &native, message, 256, &length) != SQL_SUCCESS)
            return std::string();
        return std::string(s, s + 5);
    };
    enum Call { field, record };
    // One call and the state expected after it. The columns 1 and 2 and the parameters 1 and 2 are
    // bound anew before each case, so a refused call must leave every count at 2 and record 2 at
    // SQL_C_SLONG.
    struct Case {
        const char* name;
        Call call;
        SQLHDESC desc;
        SQLSMALLINT rec;
        SQLSMALLINT id;    // field id; for SQLSetDescRec the type
        // Wider than 16 bits so that a case can hold values a SQLSMALLINT cannot. Cut to 16 bits,
        // 65536 would become 0 and unbind everything; the case expects 07009 and a count of 2.
        SQLLEN value;      // field value; for SQLSetDescRec the octet length
        const char* state; // "" accepted
        SQLSMALLINT count; // SQL_DESC_COUNT of the ARD after the call
        SQLSMALLINT type2; // SQL_DESC_CONCISE_TYPE of record 2 after the call
        // SQL_DESC_COUNT of the APD and the IPD after the call; parameters 1
        // and 2 are bound before it.
        SQLSMALLINT apdCount = 2;
        SQLSMALLINT ipdCount = 2;
    } cases[] = {
        {"count 32768 is not cut to 0", field, ard, 0, SQL_DESC_COUNT, 32768, "07009", 2, SQL_C_SLONG},
        {"count 65536", field, ard, 0, SQL_DESC_COUNT, 65536, "07009", 2, SQL_C_SLONG},
        {"count -1", field, ard, 0, SQL_DESC_COUNT, -1, "07009", 2, SQL_C_SLONG},
        {"raising the count adds unbound records", field, ard, 0, SQL_DESC_COUNT, 100, "", 100, SQL_C_SLONG},
        {"count 32767", field, ard, 0, SQL_DESC_COUNT, 32767, "", 32767, SQL_C_SLONG},
        {"the IRD's count is the result's", field, ird, 0, SQL_DESC_COUNT, 3, "HY016", 2, SQL_C_SLONG},
        {"type 12345", field, ard, 2, SQL_DESC_TYPE, 12345, "HY021", 2, SQL_C_SLONG},
        {"type 0", field, ard, 2, SQL_DESC_TYPE, 0, "HY021", 2, SQL_C_SLONG},
        {"concise type -1234", field, ard, 2, SQL_DESC_CONCISE_TYPE, -1234, "HY021", 2, SQL_C_SLONG},
        {"octet length -5", field, ard, 2, SQL_DESC_OCTET_LENGTH, -5, "HY090", 2, SQL_C_SLONG},
        {"a C type", field, ard, 2, SQL_DESC_CONCISE_TYPE, SQL_C_DOUBLE, "", 2, SQL_C_DOUBLE},
        {"SQLSetDescRec type 777", record, ard, 2, 777, 8, "HY021", 2, SQL_C_SLONG},
        {"SQLSetDescRec length -5", record, ard, 2, SQL_C_CHAR, -5, "HY090", 2, SQL_C_SLONG},
        {"SQLSetDescRec on record 4", record, ard, 4, SQL_C_CHAR, 8, "", 4, SQL_C_SLONG},
        // Header fields a descriptor of the kind does not have.
        {"the IRD's bind type", field, ird, 0, SQL_DESC_BIND_TYPE, 64, "HY016", 2, SQL_C_SLONG},
        {"the IPD's array size", field, descriptor(SQL_ATTR_IMP_PARAM_DESC), 0, SQL_DESC_ARRAY_SIZE, 4, "HY091", 2,
         SQL_C_SLONG},
        {"the ARD's rows processed pointer", field, ard, 0, SQL_DESC_ROWS_PROCESSED_PTR, 64, "HY091", 2, SQL_C_SLONG},
        {"the ARD's allocation type", field, ard, 0, SQL_DESC_ALLOC_TYPE, SQL_DESC_ALLOC_USER, "HY091", 2, SQL_C_SLONG},
        // The parameter descriptors' counts: each its own, as set.
        {"the APD's count 5 adds unbound records", field, apd, 0, SQL_DESC_COUNT, 5, "", 2, SQL_C_SLONG, 5, 2},
        {"the IPD's count 32767", field, ipd, 0, SQL_DESC_COUNT, 32767, "", 2, SQL_C_SLONG, 2, 32767},
        {"the APD's count 1 unbinds parameter 2", field, apd, 0, SQL_DESC_COUNT, 1, "", 2, SQL_C_SLONG, 1, 2},
        {"the IPD's count 0 unbinds both parameters", field, ipd, 0, SQL_DESC_COUNT, 0, "", 2, SQL_C_SLONG, 2, 0},
        {"the APD's count 32768", field, apd, 0, SQL_DESC_COUNT, 32768, "07009", 2, SQL_C_SLONG},
        {"the IPD's count -1", field, ipd, 0, SQL_DESC_COUNT, -1, "07009", 2, SQL_C_SLONG},
        {"a parameter's record field alone", field, apd, 2, SQL_DESC_CONCISE_TYPE, SQL_C_CHAR, "HYC00", 2, SQL_C_SLONG},
        {"SQLSetDescRec on a parameter's record", record, ipd, 2, SQL_C_CHAR, 8, "HYC00", 2, SQL_C_SLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptors keep the addresses of these locals beyond the iteration. That does no
        // harm here, since no statement is executed or fetched and the next round unbinds them
        // first.
        SQLINTEGER number = 0;
        SQLLEN numberInd = 0;
        char text[8];
        // Binding only raises a count. Without this reset, the 32767 left by one case would still
        // stand in the next, which expects to start from 2.
        ASSERT_EQ(freeStmt(stmt, SQL_UNBIND), SQL_SUCCESS);
        ASSERT_EQ(bindCol(stmt, 1, SQL_C_CHAR, text, sizeof text, &numberInd), SQL_SUCCESS);
        ASSERT_EQ(bindCol(stmt, 2, SQL_C_SLONG, &number, 0, &numberInd), SQL_SUCCESS);
        SQLINTEGER parameter = 0;
        // The null pointer is the value 0. SQL_RESET_PARAMS clears the APD's count only, so the
        // IPD's is set back here; otherwise its 32767 would outlive the case that set it.
        ASSERT_EQ(setField(ipd, 0, SQL_DESC_COUNT, nullptr, 0), SQL_SUCCESS);
        ASSERT_EQ(freeStmt(stmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        for (SQLUSMALLINT n : {1, 2})
            ASSERT_EQ(bindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &parameter, 0, nullptr),
                      SQL_SUCCESS);
        // SQLLEN is as wide as a pointer, so negative values such as -5 reach the driver with
        // their sign.
        const SQLRETURN rc = c.call == field
                                 ? setField(c.desc, c.rec, c.id, reinterpret_cast<SQLPOINTER>(c.value), 0)
                                 : setRec(c.desc, c.rec, c.id, 0, c.value, 0, 0, text, &numberInd, &numberInd);
        if (*c.state) {
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_EQ(diagState(c.desc), c.state);
        } else {
            EXPECT_EQ(rc, SQL_SUCCESS) << diagState(c.desc);
        }
        SQLSMALLINT count = -1, type = 0;
        // The ARD is read after each case, also when the call went to another descriptor, to show
        // that the columns were left alone.
        ASSERT_EQ(getField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(getField(ard, 2, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(type, c.type2);
        // A record added by the count reads as an unbound one.
        if (c.count > 4) {
            // Only the counts 100 and 32767 come here. In the case that ends at 4, SQLSetDescRec
            // has bound record 4 itself, so it would not read as unbound.
            ASSERT_EQ(getField(ard, c.count, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(type, SQL_C_DEFAULT);
            SQLPOINTER data = &number;
            ASSERT_EQ(getField(ard, c.count, SQL_DESC_DATA_PTR, &data, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(data, nullptr);
        }
        // Parameter 2 is bound while both descriptors keep its record; a
        // record of either deleted unbinds it, and the other descriptor's
        // record 2 then reads as an unbound one.
        SQLSMALLINT apdCount = -1, ipdCount = -1;
        ASSERT_EQ(getField(apd, 0, SQL_DESC_COUNT, &apdCount, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(getField(ipd, 0, SQL_DESC_COUNT, &ipdCount, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(apdCount, c.apdCount);
        EXPECT_EQ(ipdCount, c.ipdCount);
        const bool bound = c.apdCount >= 2 && c.ipdCount >= 2;
        // The address of number marks "not written": it differs both from null and from the
        // address of parameter.
        SQLPOINTER data = &number;
        EXPECT_EQ(getField(apd, 2, SQL_DESC_DATA_PTR, &data, 0, nullptr), c.apdCount >= 2 ? SQL_SUCCESS : SQL_NO_DATA);
        // Three outcomes. With both counts at 2, the parameter's address; with the IPD's count at
        // 0, null, as the APD's record 2 remains but is unbound; with the APD's count at 1, the
        // marker, because the read gave SQL_NO_DATA.
        EXPECT_EQ(data, bound ? static_cast<SQLPOINTER>(&parameter) : c.apdCount >= 2 ? nullptr : &number);
        type = -1;
        EXPECT_EQ(getField(ipd, 2, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr),
                  c.ipdCount >= 2 ? SQL_SUCCESS : SQL_NO_DATA);
        // The same three outcomes seen from the IPD: SQL_INTEGER while bound, 0 for a record left
        // unbound when the APD's count drops to 1, and the -1 set above when the IPD's count is 0.
        EXPECT_EQ(type, bound ? SQL_INTEGER : c.ipdCount >= 2 ? 0 : -1);
        if (c.apdCount > 2) {
            ASSERT_EQ(getField(apd, c.apdCount, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(type, SQL_C_DEFAULT);
        }
    }

    // SQLBindParameter raises both parameter counts to its parameter, and
    // SQL_RESET_PARAMS sets the APD's to 0.
    SQLINTEGER parameter = 0;
    // The last case leaves both counts at 2, so the APD now starts at 5 and the IPD at 2; binding
    // parameter 9 has to lift both to 9 from different values.
    ASSERT_EQ(setField(apd, 0, SQL_DESC_COUNT, reinterpret_cast<SQLPOINTER>(5), 0), SQL_SUCCESS);
    ASSERT_EQ(bindParameter(stmt, 9, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &parameter, 0, nullptr),
              SQL_SUCCESS);
    for (SQLHDESC h : {apd, ipd}) {
        SQLSMALLINT n = -1;
        ASSERT_EQ(getField(h, 0, SQL_DESC_COUNT, &n, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(n, 9);
    }
    ASSERT_EQ(freeStmt(stmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    SQLSMALLINT apdCount = -1;
    ASSERT_EQ(getField(apd, 0, SQL_DESC_COUNT, &apdCount, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(apdCount, 0);

    // SQLBindCol refuses what SQLSetDescRec refuses, and binds nothing.
    SQLINTEGER number = 0;
    SQLLEN numberInd = 0;
    // The last case left two columns bound. Starting from none makes the count of 0 checked below
    // proof that the refused calls bound nothing.
    ASSERT_EQ(freeStmt(stmt, SQL_UNBIND), SQL_SUCCESS);
    EXPECT_EQ(bindCol(stmt, 1, 12345, &number, 0, &numberInd), SQL_ERROR);
    // The same unknown C type gives HY003 here and HY021 when set through a descriptor, and the
    // diagnostic sits on the statement, not on its ARD.
    EXPECT_EQ(diagState(stmt, SQL_HANDLE_STMT), "HY003");
    EXPECT_EQ(bindCol(stmt, 1, SQL_C_CHAR, &number, -5, &numberInd), SQL_ERROR);
    EXPECT_EQ(diagState(stmt, SQL_HANDLE_STMT), "HY090");
    SQLSMALLINT count = -1;
    ASSERT_EQ(getField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(count, 0);

    // A header field the descriptor does not have is refused when read, too.
    SQLULEN untouched = 77;
    EXPECT_EQ(getField(ird, 0, SQL_DESC_ARRAY_SIZE, &untouched, sizeof untouched, nullptr), SQL_ERROR);
    EXPECT_EQ(diagState(ird), "HY091");
    // A refused read must leave the caller's buffer as it was.
    EXPECT_EQ(untouched, 77u);

    // Without a value buffer a field gives its length (and nothing else).
    SQLINTEGER length = -1;
    EXPECT_EQ(getField(ard, 0, SQL_DESC_COUNT, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, static_cast<SQLINTEGER>(sizeof(SQLSMALLINT)));
    // Reset so that the length of the previous field cannot pass for this one.
    length = -1;
    EXPECT_EQ(getField(ard, 0, SQL_DESC_BIND_OFFSET_PTR, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, static_cast<SQLINTEGER>(sizeof(SQLPOINTER)));
}

TEST_F(DescriptorExportsTest, StatementExportsCheckTheirHandle)
{
    auto fetch = resolve<Fetch>(d, "SQLFetch");
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch(nullptr), SQL_INVALID_HANDLE);
    // The connection handle is valid, only of the wrong kind, so a null check alone would not
    // catch it.
    EXPECT_EQ(fetch(reinterpret_cast<SQLHSTMT>(dbc)), SQL_INVALID_HANDLE);
    // No result yet: a fetch is a cursor-state error.
    EXPECT_EQ(fetch(stmt), SQL_ERROR);
}

} // namespace
