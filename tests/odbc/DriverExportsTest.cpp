// The exported functions of the driver library (built with the stub BI
// client, which accepts the password "pwd"), called directly.
#include "DriverLibrary.h"
#include "TestSupport.h"
#include "odbc/ExportTable.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace
{
// Created by main before the tests run and deleted after them. ALLUSERSPROFILE and ODBCSYSINI
// point into this directory, so a lookup through them finds empty ini files and not the data
// sources of the machine.
TempDir* gHome = nullptr;

// Loads the stub build on the first call and returns the same object from then on. The static
// initialiser runs once even if several threads arrive together. The object is never deleted, so
// the library stays mapped until the process ends or unload is called.
DriverLibrary& driver()
{
    static DriverLibrary* lib = [] {
        auto* l = new DriverLibrary();
        std::string error;
        if (!l->load(QV_STUB_DRIVER_PATH, error))
            ADD_FAILURE() << error;
        return l;
    }();
    return *lib;
}

// Returns the names of the global functions a library defines, read from the text output of nm. A
// line such as "0000000000001234 T SQLGetInfo" yields "SQLGetInfo"; lines with another type
// letter, such as data or weak symbols, are skipped.
std::set<std::string> dynamicSymbols(const std::string& library)
{
    // With -D nm reads the dynamic symbol table, the one dlsym searches, and --defined-only leaves
    // out the symbols the library merely imports.
    const CommandResult r = runCommand("nm -D --defined-only " + library, {});
    std::set<std::string> names;
    size_t start = 0;
    while (start < r.output.size()) {
        // The last line may lack a newline; its end is then the end of the output, and the step to
        // end + 1 below finishes the loop.
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos)
            end = r.output.size();
        const std::string line = r.output.substr(start, end - start);
        // The name follows the last space and the type letter stands just before it. The check for
        // space >= 2 keeps the index space - 1 inside the line.
        const size_t space = line.rfind(' ');
        if (space != std::string::npos && space >= 2 && line[space - 1] == 'T')
            names.insert(line.substr(space + 1));
        start = end + 1;
    }
    return names;
}

// Compares whole sets, so the test fails on an export that is missing and equally on an internal
// function that became visible. A function added to the driver has to be added to the export
// tables too.
TEST(DriverExportsTest, DynamicSymbolsEqualTheExportList)
{
    std::set<std::string> expected;
    for (size_t i = 0; i < kExportedFunctionCount; ++i)
        expected.insert(kExportedFunctions[i].name);
    for (size_t i = 0; i < kSetupExportCount; ++i)
        expected.insert(kSetupExports[i]);
    EXPECT_EQ(dynamicSymbols(QV_DRIVER_PATH), expected);
    EXPECT_EQ(dynamicSymbols(QV_STUB_DRIVER_PATH), expected);
}

// Fixture: one environment and one connection of the loaded driver.
class DriverTest : public testing::Test
{
  protected:
    // The library is shared by the whole process; only the two handles below are new for each
    // test.
    DriverLibrary& d = driver();
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;

    // Follows the ODBC order: environment, then version, then connection. A failed ASSERT here
    // makes GoogleTest skip the test body but still run TearDown, which copes with a null env.
    void SetUp() override
    {
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
        ASSERT_EQ(d.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
        ASSERT_EQ(d.AllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    }
    // Frees only the environment and relies on the driver to free the connections below it, even
    // open ones. A test that frees env itself has to set it to null, or this would free it a
    // second time.
    void TearDown() override
    {
        if (env) {
            EXPECT_EQ(d.FreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
        }
    }
    // Connects the fixture's dbc. If out is given, it must already hold at least outChars
    // characters, because its size is neither checked nor changed here; without it the driver gets
    // a null buffer of length 0.
    SQLRETURN driverConnect(const std::string& text, SQLUSMALLINT completion = SQL_DRIVER_NOPROMPT,
                            std::u16string* out = nullptr, SQLSMALLINT outChars = 0, SQLSMALLINT* outLength = nullptr)
    {
        std::u16string in = u16(text);
        return d.DriverConnectW(dbc, nullptr, sqlw(in), SQL_NTS, out ? sqlw(*out) : nullptr, outChars, outLength,
                                completion);
    }
    // Every record of a handle as "STATE:message".
    std::vector<std::string> records(SQLSMALLINT type, SQLHANDLE handle)
    {
        std::vector<std::string> out;
        // Record numbers start at 1. The loop ends at the first result other than SQL_SUCCESS:
        // normally SQL_NO_DATA after the last record, but also SQL_SUCCESS_WITH_INFO for a message
        // that does not fit into 512 characters.
        for (SQLSMALLINT i = 1; i < 20; ++i) {
            SQLWCHAR state[6] = {0};
            SQLWCHAR message[512] = {0};
            SQLINTEGER native = 0;
            SQLSMALLINT length = 0;
            if (d.GetDiagRecW(type, handle, i, state, &native, message, 512, &length) != SQL_SUCCESS)
                break;
            std::string s(state, state + 5);
            s += ":";
            // The length from GetDiagRecW counts characters, so it serves directly as the loop
            // bound. Narrowing each one to char is right for ASCII text only.
            for (int k = 0; k < length; ++k)
                s += static_cast<char>(message[k]);
            out.push_back(s);
        }
        return out;
    }
    // Record 0 is the header, and its SQL_DIAG_NUMBER field holds the count of records. This is a
    // diagnostic call, so asking for the count does not clear the records.
    SQLINTEGER diagNumber(SQLSMALLINT type, SQLHANDLE handle)
    {
        SQLINTEGER n = -1;
        EXPECT_EQ(d.GetDiagFieldW(type, handle, 0, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_SUCCESS);
        return n;
    }
};

TEST_F(DriverTest, HandlesAreValidatedByTypeAndValue)
{
    SQLUSMALLINT v = 0;
    EXPECT_EQ(d.GetInfoW(env, SQL_DBMS_NAME, &v, sizeof(v), nullptr), SQL_INVALID_HANDLE); // env given as dbc
    EXPECT_EQ(d.GetInfoW(nullptr, SQL_DBMS_NAME, &v, sizeof(v), nullptr), SQL_INVALID_HANDLE);
    int notAHandle = 0;
    EXPECT_EQ(d.GetInfoW(&notAHandle, SQL_DBMS_NAME, &v, sizeof(v), nullptr), SQL_INVALID_HANDLE);
    // The connection is alive, but the type argument claims a statement, so the value alone must
    // not be enough.
    EXPECT_EQ(d.FreeHandle(SQL_HANDLE_STMT, dbc), SQL_INVALID_HANDLE);
    // Starts as a non-null pointer so that the check for null below proves the driver resets the
    // output on failure.
    SQLHANDLE out = &notAHandle;
    EXPECT_EQ(d.AllocHandle(99, env, &out), SQL_ERROR);
    EXPECT_EQ(out, nullptr);
}

TEST_F(DriverTest, EnvironmentAttributes)
{
    // A second environment is needed to see the default version, since SetUp has already set one
    // on env.
    SQLHENV fresh = SQL_NULL_HENV;
    ASSERT_EQ(d.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &fresh), SQL_SUCCESS);
    SQLINTEGER value = -1;
    EXPECT_EQ(d.GetEnvAttr(fresh, SQL_ATTR_ODBC_VERSION, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, SQL_OV_ODBC3);
    EXPECT_EQ(d.GetEnvAttr(fresh, SQL_ATTR_OUTPUT_NTS, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    // ODBC passes integer attributes in the pointer argument itself, not through an address, hence
    // the cast.
    EXPECT_EQ(d.SetEnvAttr(fresh, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3_80), 0),
              SQL_SUCCESS);
    EXPECT_EQ(d.GetEnvAttr(fresh, SQL_ATTR_ODBC_VERSION, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, SQL_OV_ODBC3_80);
    // The refused attribute leaves its record on the environment the call was made on.
    EXPECT_EQ(d.GetEnvAttr(fresh, SQL_ATTR_CONNECTION_POOLING, &value, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(records(SQL_HANDLE_ENV, fresh).at(0).substr(0, 5), "HY092");
    EXPECT_EQ(d.FreeHandle(SQL_HANDLE_ENV, fresh), SQL_SUCCESS);
}

TEST_F(DriverTest, ConnectWritesTheOutputStringInCharacters)
{
    // The filler shows which characters the driver wrote; the string is sized beforehand because
    // the driver writes straight into it.
    std::u16string out(64, u'#');
    SQLSMALLINT length = -1;
    const std::string input = "SERVER=s;PORT=1;UID=u;PWD=pwd";
    ASSERT_EQ(driverConnect(input, SQL_DRIVER_NOPROMPT, &out, 64, &length), SQL_SUCCESS);
    // The input has 29 characters. A length counted in UTF-16 bytes would come back as 58 and fail
    // here.
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(input.size()));
    EXPECT_EQ(std::u16string(out.c_str()), u16(input));
    // Disconnects so that the same handle can connect again below.
    EXPECT_EQ(d.Disconnect(dbc), SQL_SUCCESS);

    // A buffer of 10 characters gets 9 and a terminator, the full length and 01004.
    std::u16string small(16, u'#');
    // The string object holds 16 characters but only 10 are announced. "SERVER=s;" fills indexes 0
    // to 8, the terminator goes to 9, and index 10 must keep its filler.
    ASSERT_EQ(driverConnect(input, SQL_DRIVER_NOPROMPT, &small, 10, &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::u16string(small.c_str()), u16(input.substr(0, 9)));
    EXPECT_EQ(small[10], u'#');
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(input.size()));
    EXPECT_EQ(records(SQL_HANDLE_DBC, dbc).at(0).substr(0, 5), "01004");
    EXPECT_EQ(d.Disconnect(dbc), SQL_SUCCESS);

    // SQLConnectW on a fresh connection: no ODBC.INI entry here, so no
    // server, and the connect fails with 08001 naming the missing key.
    SQLHDBC fresh = SQL_NULL_HDBC;
    ASSERT_EQ(d.AllocHandle(SQL_HANDLE_DBC, env, &fresh), SQL_SUCCESS);
    std::u16string name = u16("qv"), user = u16("u"), pwd = u16("pwd");
    EXPECT_EQ(d.ConnectW(fresh, sqlw(name), SQL_NTS, sqlw(user), SQL_NTS, sqlw(pwd), SQL_NTS), SQL_ERROR);
    // Compares the complete list, so a second record would fail the test as much as a changed
    // text.
    EXPECT_EQ(records(SQL_HANDLE_DBC, fresh),
              std::vector<std::string>{"08001:[Kestrova][Quorvane Driver]SERVER is missing in the data source \"qv\": "
                                       "set SERVER to the BI server's host name (or https://host)"});
    // SQL_NTS is the one negative length with a meaning, so -7 is refused with HY090. The single
    // record checked next also shows that the 08001 of the previous call is gone.
    EXPECT_EQ(d.ConnectW(fresh, sqlw(name), -7, sqlw(user), SQL_NTS, sqlw(pwd), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(records(SQL_HANDLE_DBC, fresh).size(), 1u);
    EXPECT_EQ(records(SQL_HANDLE_DBC, fresh)[0].substr(0, 5), "HY090");
    // The first connection takes nothing of its earlier connects without a
    // data source (their SERVER and PORT) into a connect for "qv".
    EXPECT_EQ(d.ConnectW(dbc, sqlw(name), SQL_NTS, sqlw(user), SQL_NTS, sqlw(pwd), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(records(SQL_HANDLE_DBC, dbc).at(0).substr(0, 5), "08001");
}

TEST_F(DriverTest, FailuresLeaveRecordsThatTheNextCallClears)
{
    ASSERT_EQ(driverConnect("SERVER=s;PORT=1;UID=u;PWD=bad"), SQL_ERROR);
    const auto recs = records(SQL_HANDLE_DBC, dbc);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].substr(0, 6), "28000:");
    SQLINTEGER native = 0;
    SQLWCHAR state[6];
    // A null message buffer is allowed and does not count as truncation, so the state and native
    // code can be read alone.
    EXPECT_EQ(d.GetDiagRecW(SQL_HANDLE_DBC, dbc, 1, state, &native, nullptr, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(native, 3);
    // Asking one past the last record gives SQL_NO_DATA and not an error; records() depends on
    // this to stop.
    EXPECT_EQ(d.GetDiagRecW(SQL_HANDLE_DBC, dbc, 2, state, &native, nullptr, 0, nullptr), SQL_NO_DATA);

    // A 10-character message buffer: 9 characters, a terminator, the full length.
    SQLWCHAR message[12];
    // Two elements more than the announced 10, so that a write past the end changes the filler at
    // index 10.
    std::fill(std::begin(message), std::end(message), SQLWCHAR('#'));
    SQLSMALLINT length = 0;
    EXPECT_EQ(d.GetDiagRecW(SQL_HANDLE_DBC, dbc, 1, state, &native, message, 10, &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(message[9], 0);
    EXPECT_EQ(message[10], SQLWCHAR('#'));
    // Each entry of records() starts with a five-character state and a colon, so 6 is taken off to
    // get the message length.
    EXPECT_EQ(static_cast<size_t>(length), recs[0].size() - 6);

    // Reading diagnostics keeps them; the next function clears them.
    EXPECT_EQ(diagNumber(SQL_HANDLE_DBC, dbc), 1);
    SQLWCHAR origin[32];
    // Unlike GetDiagRecW, this function counts text in bytes: the five characters of a state are
    // 10 bytes, without the terminator.
    EXPECT_EQ(d.GetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_SQLSTATE, origin, sizeof(origin), &length), SQL_SUCCESS);
    EXPECT_EQ(length, 10); // bytes
    EXPECT_EQ(d.GetDiagFieldW(SQL_HANDLE_DBC, dbc, 2, SQL_DIAG_SQLSTATE, origin, sizeof(origin), &length), SQL_NO_DATA);
    EXPECT_EQ(diagNumber(SQL_HANDLE_DBC, dbc), 1);
    SQLUSMALLINT v = 0;
    // The call succeeds and leaves no record of its own, yet the old one must go. It also shows
    // that this value can be read although the connect failed.
    EXPECT_EQ(d.GetInfoW(dbc, SQL_IDENTIFIER_CASE, &v, sizeof(v), nullptr), SQL_SUCCESS);
    EXPECT_EQ(diagNumber(SQL_HANDLE_DBC, dbc), 0);

    // The password is now the accepted one, so the failure comes from the request to prompt.
    EXPECT_EQ(driverConnect("SERVER=s;PORT=1;UID=u;PWD=pwd", SQL_DRIVER_PROMPT), SQL_ERROR);
    EXPECT_EQ(records(SQL_HANDLE_DBC, dbc).at(0).substr(0, 5), "HY000");
    // The failures belong to the connection; its environment must not have collected a copy.
    EXPECT_EQ(d.GetDiagRecW(SQL_HANDLE_ENV, env, 1, state, &native, nullptr, 0, nullptr), SQL_NO_DATA);
}

// The narrow twins write UTF-8 and count bytes. Each buffer is a heap block
// of exactly the size given, so that a byte written past it is caught by
// AddressSanitizer; the whole length comes back with 01004.
TEST_F(DriverTest, NarrowFormsCountBytesAndStayInsideExactBuffers)
{
    ASSERT_EQ(driverConnect("DSN=;SERVER=s;PORT=1;UID=u;PWD=pwd"), SQL_SUCCESS);
    SQLSMALLINT length = 0;
    // "Quorvane" is 8 bytes. Size 9 holds it with the terminator, 8 gives "Quorvan", 2 gives "Q",
    // and 1 leaves room for the terminator alone. The reported length stays 8 in each case.
    for (const SQLSMALLINT size : {9, 8, 2, 1}) {
        SCOPED_TRACE(size);
        std::vector<char> exact(static_cast<size_t>(size));
        const SQLRETURN rc = d.GetInfo(dbc, SQL_DBMS_NAME, exact.data(), size, &length);
        EXPECT_EQ(length, 8); // "Quorvane", bytes
        EXPECT_EQ(std::string(exact.data()), std::string("Quorvane").substr(0, static_cast<size_t>(size - 1)));
        EXPECT_EQ(rc, size > 8 ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
        // Only a truncated answer leaves a 01004 record to examine.
        if (size > 8)
            continue;
        std::vector<SQLCHAR> state(6);
        SQLINTEGER native = 0;
        SQLSMALLINT messageLength = 0;
        // A first call without a buffer asks for the message length, from which the next buffer is
        // sized.
        ASSERT_EQ(d.GetDiagRec(SQL_HANDLE_DBC, dbc, 1, state.data(), &native, nullptr, 0, &messageLength), SQL_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(state.data())), "01004");
        // The length leaves out the terminator, so this buffer is one byte short on purpose: the
        // text loses its last byte and the call reports truncation.
        std::vector<SQLCHAR> message(static_cast<size_t>(messageLength));
        SQLSMALLINT again = 0;
        EXPECT_EQ(d.GetDiagRec(SQL_HANDLE_DBC, dbc, 1, state.data(), &native, message.data(), messageLength, &again),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(again, messageLength);
        EXPECT_EQ(std::strlen(reinterpret_cast<char*>(message.data())), static_cast<size_t>(messageLength - 1));
        // Five bytes for a five-character state again leave no room for the terminator, so "01004"
        // comes back as "0100" while the reported length stays 5.
        std::vector<char> field(5);
        EXPECT_EQ(d.GetDiagField(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_SQLSTATE, field.data(), 5, &again),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(again, 5);
        EXPECT_EQ(std::string(field.data()), "0100");
    }
}

TEST_F(DriverTest, GetInfoAnswersAndUnknownIds)
{
    ASSERT_EQ(driverConnect("DSN=;SERVER=s;PORT=1;UID=u;PWD=pwd"), SQL_SUCCESS);
    SQLWCHAR text[32];
    SQLSMALLINT length = 0;
    ASSERT_EQ(d.GetInfoW(dbc, SQL_DBMS_NAME, text, sizeof(text), &length), SQL_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"Quorvane");
    // The wide form counts bytes: 8 characters of 2 bytes each.
    EXPECT_EQ(length, 16); // bytes
    ASSERT_EQ(d.GetInfoW(dbc, SQL_DRIVER_ODBC_VER, text, sizeof(text), &length), SQL_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"03.80");
    // 6 bytes of room: 2 characters and a terminator.
    ASSERT_EQ(d.GetInfoW(dbc, SQL_DBMS_NAME, text, 6, &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"Qu");

    unsigned char raw[8];
    // The pattern shows which bytes the driver touches. SQL_GROUP_BY is a 16-bit value, so byte 2
    // must keep it.
    std::memset(raw, 0xAB, sizeof(raw));
    ASSERT_EQ(d.GetInfoW(dbc, SQL_GROUP_BY, raw, sizeof(raw), &length), SQL_SUCCESS);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[2], 0xAB);
    std::memset(raw, 0xAB, sizeof(raw));
    // An id the driver does not know must fail without writing into the buffer.
    EXPECT_EQ(d.GetInfoW(dbc, 200, raw, sizeof(raw), &length), SQL_ERROR);
    EXPECT_EQ(raw[0], 0xAB);
    EXPECT_EQ(records(SQL_HANDLE_DBC, dbc).at(0).substr(0, 5), "HY096");

    // The bitmap holds 16 functions in each element: SQL_FUNC_EXISTS looks at element id / 16, bit
    // id % 16. SQLBulkOperations, with id 24, is bit 8 of element 1.
    std::vector<SQLUSMALLINT> bitmap(SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
    ASSERT_EQ(d.GetFunctions(dbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap.data()), SQL_SUCCESS);
    // Ties the answer of SQLGetFunctions to the export table, so an exported function cannot be
    // left unannounced.
    for (size_t i = 0; i < kExportedFunctionCount; ++i)
        EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap.data(), kExportedFunctions[i].apiId)) << kExportedFunctions[i].name;
    EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap.data(), SQL_API_SQLBULKOPERATIONS));
    EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap.data(), SQL_API_SQLBROWSECONNECT)) << "browsing is not offered";
    EXPECT_EQ(d.Disconnect(dbc), SQL_SUCCESS);
}

TEST_F(DriverTest, ConnectionAttributesKeepTheirWidths)
{
    unsigned char raw[16];
    std::memset(raw, 0xAB, sizeof(raw));
    SQLINTEGER length = 0;
    // The buffer length of 0 does not matter for an integer attribute; the attribute itself fixes
    // the width. Here 4 bytes are written, and byte 4 must keep its pattern.
    ASSERT_EQ(d.GetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, raw, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[4], 0xAB);
    EXPECT_EQ(d.SetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    // Starts at 9, which is neither on nor off, so a call that wrote nothing would be noticed.
    SQLUINTEGER autocommit = 9;
    ASSERT_EQ(d.GetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(autocommit, SQL_AUTOCOMMIT_OFF);

    // All bits are set beforehand. If the driver wrote only 4 of the 8 bytes, the upper half would
    // stay set and the comparison would fail.
    SQLULEN cursors = ~SQLULEN(0);
    ASSERT_EQ(d.GetConnectAttrW(dbc, SQL_ATTR_ODBC_CURSORS, &cursors, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(cursors, SQLULEN(SQL_CUR_USE_DRIVER));
    EXPECT_EQ(length, 8);

    EXPECT_EQ(d.SetConnectAttrW(dbc, SQL_ATTR_PACKET_SIZE, reinterpret_cast<SQLPOINTER>(4096), 0), SQL_ERROR);
    EXPECT_EQ(records(SQL_HANDLE_DBC, dbc).at(0).substr(0, 5), "HYC00");

    ASSERT_EQ(driverConnect("SERVER=srv;PORT=1;UID=u;PWD=pwd"), SQL_SUCCESS);
    SQLWCHAR catalog[64];
    ASSERT_EQ(d.GetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof(catalog), &length), SQL_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(catalog)), u"srv") << "the SERVER text as configured";
    // Three characters of 2 bytes each; this length is in bytes as well.
    EXPECT_EQ(length, 6);
    EXPECT_EQ(d.Disconnect(dbc), SQL_SUCCESS);
}

// An attribute the driver cannot apply is refused or answered with 01S02 and
// the value it keeps; never success without effect.
TEST_F(DriverTest, ConnectionAttributesWithoutEffectAreRefused)
{
    // ODBC declares the value as a pointer to non-const, so the literal needs the cast.
    auto setText = [this](const char16_t* text) {
        return d.SetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG,
                                 const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(text)), SQL_NTS);
    };
    // Uses at(0), so a missing record throws and fails the test instead of reading past the end of
    // the list.
    auto firstState = [this]() { return records(SQL_HANDLE_DBC, dbc).at(0).substr(0, 5); };
    EXPECT_EQ(setText(u"srv"), SQL_ERROR) << "no catalog before the connection names one";
    EXPECT_EQ(firstState(), "HY024");
    ASSERT_EQ(driverConnect("SERVER=srv;PORT=1;UID=u;PWD=pwd"), SQL_SUCCESS);
    // Letter case is ignored when the name is compared, but the stored text does not change: the
    // read further down still gives "srv".
    EXPECT_EQ(setText(u"SRV"), SQL_SUCCESS) << "the connection's own catalog";
    EXPECT_EQ(setText(u"other"), SQL_ERROR);
    EXPECT_EQ(firstState(), "HY024");
    EXPECT_NE(records(SQL_HANDLE_DBC, dbc).at(0).find("\"srv\""), std::string::npos);
    SQLWCHAR catalog[64];
    SQLINTEGER length = 0;
    ASSERT_EQ(d.GetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof(catalog), &length), SQL_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(catalog)), u"srv");

    // The call succeeds with a warning that another value was used, and the value read back is the
    // one the driver keeps, not the one asked for.
    EXPECT_EQ(d.SetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(SQL_TXN_SERIALIZABLE), 0),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(firstState(), "01S02");
    SQLUINTEGER isolation = 9;
    ASSERT_EQ(d.GetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION, &isolation, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(isolation, 0u);

    // Mixes one text attribute with integer ones. The loop passes SQL_NTS for them all, which has
    // a meaning only for the text.
    const std::pair<SQLINTEGER, SQLPOINTER> refused[] = {
        {SQL_ATTR_TRANSLATE_LIB, const_cast<char16_t*>(u"/lib/translate.so")},
        {SQL_ATTR_TRANSLATE_OPTION, reinterpret_cast<SQLPOINTER>(1)},
        {SQL_ATTR_ENLIST_IN_DTC, reinterpret_cast<SQLPOINTER>(1)},
        {SQL_ATTR_ASYNC_DBC_FUNCTIONS_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_DBC_ENABLE_ON)},
        {SQL_ATTR_AUTO_IPD, reinterpret_cast<SQLPOINTER>(SQL_TRUE)},
        {SQL_ATTR_CONNECTION_DEAD, reinterpret_cast<SQLPOINTER>(SQL_CD_TRUE)},
    };
    for (const auto& [attribute, value] : refused) {
        EXPECT_EQ(d.SetConnectAttrW(dbc, attribute, value, SQL_NTS), SQL_ERROR) << attribute;
        const std::string state = firstState();
        // Both states count as a refusal: HYC00 for an optional feature that is not implemented,
        // HY092 for an attribute that cannot be set.
        EXPECT_TRUE(state == "HYC00" || state == "HY092") << attribute << " " << state;
    }
    EXPECT_EQ(d.Disconnect(dbc), SQL_SUCCESS);
}

TEST_F(DriverTest, StatementGivesItsFourDescriptorsAndWritesSqlulenAs64Bits)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    // The driver gives out a statement although dbc was never connected.
    ASSERT_EQ(d.AllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    // A set drops duplicates, so a final size of 4 proves that the four descriptors are distinct.
    std::set<SQLPOINTER> descriptors;
    for (SQLINTEGER attribute :
         {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC, SQL_ATTR_IMP_ROW_DESC, SQL_ATTR_IMP_PARAM_DESC}) {
        SQLPOINTER desc = nullptr;
        SQLINTEGER length = 0;
        ASSERT_EQ(d.GetStmtAttrW(stmt, attribute, &desc, 0, &length), SQL_SUCCESS);
        EXPECT_NE(desc, nullptr);
        EXPECT_EQ(length, 8);
        descriptors.insert(desc);
        // A descriptor is not a statement.
        EXPECT_EQ(d.GetStmtAttrW(desc, SQL_ATTR_ROW_ARRAY_SIZE, &length, 0, nullptr), SQL_INVALID_HANDLE);
    }
    EXPECT_EQ(descriptors.size(), 4u);

    unsigned char raw[16];
    // With this pattern a 32-bit write would leave the upper half of the value set and fail the
    // comparison with 1.
    std::memset(raw, 0xFF, sizeof(raw));
    ASSERT_EQ(d.GetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, raw, 0, nullptr), SQL_SUCCESS);
    SQLULEN size = 0;
    // Copied because a byte array is not guaranteed to be aligned for SQLULEN.
    std::memcpy(&size, raw, 8);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(raw[8], 0xFF);
    // The value is 4294967301. Cut to 32 bits it would come back as 5.
    const SQLULEN big = (SQLULEN(1) << 32) + 5;
    ASSERT_EQ(d.SetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(big), 0), SQL_SUCCESS);
    ASSERT_EQ(d.GetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(size, big);
    SQLULEN concurrency = 0;
    ASSERT_EQ(d.GetStmtAttrW(stmt, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(concurrency, SQLULEN(SQL_CONCUR_READ_ONLY));
    EXPECT_EQ(d.GetStmtAttrW(stmt, 4242, &concurrency, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(d.FreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    // The old value is passed on purpose: a freed handle must be recognised as invalid.
    EXPECT_EQ(d.GetStmtAttrW(stmt, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr), SQL_INVALID_HANDLE);
}

TEST_F(DriverTest, FreeingAnEnvironmentFreesItsConnectionsAndStatements)
{
    std::vector<SQLHANDLE> statements;
    SQLHDBC second = SQL_NULL_HDBC;
    // This connection stays unconnected while dbc gets connected, so the environment is freed with
    // both kinds below it.
    ASSERT_EQ(d.AllocHandle(SQL_HANDLE_DBC, env, &second), SQL_SUCCESS);
    ASSERT_EQ(driverConnect("SERVER=s;PORT=1;UID=u;PWD=pwd"), SQL_SUCCESS);
    for (SQLHDBC conn : {dbc, second}) {
        for (int i = 0; i < 3; ++i) {
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            ASSERT_EQ(d.AllocHandle(SQL_HANDLE_STMT, conn, &stmt), SQL_SUCCESS);
            statements.push_back(stmt);
        }
    }
    ASSERT_EQ(d.FreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
    // Tells TearDown that the environment is already gone.
    env = SQL_NULL_HENV;
    SQLULEN value = 0;
    for (SQLHANDLE stmt : statements)
        EXPECT_EQ(d.GetStmtAttrW(stmt, SQL_ATTR_CONCURRENCY, &value, 0, nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(d.Disconnect(second), SQL_INVALID_HANDLE);
}

TEST_F(DriverTest, ConcurrentAllocationAndFreeingOnOneEnvironment)
{
    // The threads only count failures, and the main thread checks the total once after joining
    // them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                SQLHDBC conn = SQL_NULL_HDBC;
                if (d.AllocHandle(SQL_HANDLE_DBC, env, &conn) != SQL_SUCCESS) {
                    ++failures;
                    // Without a connection there is nothing to use or free in this round.
                    continue;
                }
                SQLHSTMT stmt = SQL_NULL_HSTMT;
                if (d.AllocHandle(SQL_HANDLE_STMT, conn, &stmt) != SQL_SUCCESS)
                    ++failures;
                SQLUSMALLINT v = 0;
                if (d.GetInfoW(conn, SQL_IDENTIFIER_CASE, &v, sizeof(v), nullptr) != SQL_SUCCESS)
                    ++failures;
                // Even rounds free the statement themselves and odd rounds leave it to the
                // connection, so both ways run 25 times in each thread.
                if (i % 2 == 0 && d.FreeHandle(SQL_HANDLE_STMT, stmt) != SQL_SUCCESS)
                    ++failures;
                if (d.FreeHandle(SQL_HANDLE_DBC, conn) != SQL_SUCCESS)
                    ++failures;
            }
        });
    }
    // The threads refer to failures and the fixture by reference, so they must end before this
    // function returns.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// In a child process: the library's teardown destroys what is still open.
int runChild(bool unloadFirst)
{
    // A fork keeps a crash or an exit away from the test process. The child inherits the library
    // if an earlier test loaded it; otherwise driver() loads it there.
    const pid_t pid = fork();
    if (pid == 0) {
        DriverLibrary& l = driver();
        SQLHENV e = SQL_NULL_HENV;
        l.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
        // Leaves two connections and six statements open for the teardown.
        for (int c = 0; c < 2; ++c) {
            SQLHDBC conn = SQL_NULL_HDBC;
            l.AllocHandle(SQL_HANDLE_DBC, e, &conn);
            std::u16string in = u16("SERVER=s;PORT=1;UID=u;PWD=pwd");
            l.DriverConnectW(conn, nullptr, sqlw(in), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
            for (int s = 0; s < 3; ++s) {
                SQLHSTMT stmt = SQL_NULL_HSTMT;
                l.AllocHandle(SQL_HANDLE_STMT, conn, &stmt);
            }
        }
        if (unloadFirst) {
            // The teardown runs inside dlclose: AddressSanitizer stops the
            // child there on any bad access. The process-wide objects the
            // library keeps for exit-time logging go with the unmapped module,
            // which the leak check at exit would report, so leave without it.
            l.unload();
            _exit(0);
        }
        // Unlike _exit, this runs the exit handlers and static destructors, which is where the
        // teardown of a library that is still loaded takes place.
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes a non-zero number as in a shell: signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DriverTeardownTest, ExitingWithHandlesOpenIsClean)
{
    EXPECT_EQ(runChild(false), 0);
}
TEST(DriverTeardownTest, UnloadingWithHandlesOpenIsClean)
{
    EXPECT_EQ(runChild(true), 0);
}
} // namespace

int main(int argc, char** argv)
{
    // The variables and files must be in place before the first call of driver(), which loads the
    // library only when a test asks for it.
    gHome = new TempDir();
    setenv("ALLUSERSPROFILE", gHome->str().c_str(), 1);
    // Empty on purpose: the test of SQLConnectW needs "qv" to have no entry and so no SERVER.
    writeFile(gHome->path() / "odbc.ini", "");
    writeFile(gHome->path() / "odbcinst.ini", "");
    setenv("ODBCSYSINI", gHome->str().c_str(), 1);
    setenv("ODBCINI", (gHome->path() / "odbc.ini").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    delete gHome;
    return rc;
}
