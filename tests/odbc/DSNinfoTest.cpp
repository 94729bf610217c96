#include "odbc/DSNinfo.h"
#include "MemoryDsnStore.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

namespace
{
struct ParseCase {
    const wchar_t* text;
    AttributeMap expected;
};

TEST(DSNinfoTest, ParserTable)
{
    const ParseCase cases[] = {
        {L"DSN=qv;UID=user;PWD=pwd", {{KW_DSN, L"qv"}, {KW_UID, L"user"}, {KW_PWD, L"pwd"}}},
        // a braced password holding ";" (and "=") is kept whole, without braces
        {L"DSN=qv;PWD={p;w=d};UID=u", {{KW_DSN, L"qv"}, {KW_PWD, L"p;w=d"}, {KW_UID, L"u"}}},
        {L"PWD={a;b}", {{KW_PWD, L"a;b"}}},
        // ODBC braces: "}}" inside stands for one "}", the value ends at the single "}"
        {L"DSN=qv;PWD={p;w}}d=1};UID=u", {{KW_DSN, L"qv"}, {KW_PWD, L"p;w}d=1"}, {KW_UID, L"u"}}},
        {L"PWD={p;w}}d=1}", {{KW_PWD, L"p;w}d=1"}}},
        {L"PWD={}}}}}", {{KW_PWD, L"}}"}}},
        {L"PWD={a}}};UID={b;c}}}", {{KW_PWD, L"a}"}, {KW_UID, L"b;c}"}}},
        {L"PWD={a}};UID=u}", {{KW_PWD, L"a};UID=u"}}},
        {L"PWD={};UID=u", {{KW_PWD, L""}, {KW_UID, L"u"}}},
        // blanks around the keyword, the "=" and an unbraced value are no part
        // of them; a braced value keeps its own
        {L"DSN=qv;SERVER = s2 ;PORT = 9503;UID = bob ;PWD = x",
         {{KW_DSN, L"qv"}, {KW_SERVER, L"s2"}, {KW_PORT, L"9503"}, {KW_UID, L"bob"}, {KW_PWD, L"x"}}},
        {L" UID\t=\talice ; PWD = { p w } ", {{KW_UID, L"alice"}, {KW_PWD, L" p w "}}},
        // DSN and DRIVER: the one written first selects, the other is not read
        {L"DRIVER={Quorvane Driver};DSN=FOREIGN;UID=u", {{KW_DRIVER, L"Quorvane Driver"}, {KW_UID, L"u"}}},
        {L"DSN=qv;DRIVER=other;DSN=qv2", {{KW_DSN, L"qv2"}}},
        // a name without "=" that is no keyword is ignored
        {L"Trusted;UID=u", {{KW_UID, L"u"}}},
        // keyword case does not matter
        {L"dsn=qv;uid=u;Server=s;port=9502", {{KW_DSN, L"qv"}, {KW_UID, L"u"}, {KW_SERVER, L"s"}, {KW_PORT, L"9502"}}},
        // duplicates: the later one wins
        {L"UID=a;UID=b", {{KW_UID, L"b"}}},
        // an equals sign with no keyword: skipped, parsing goes on to the end
        {L"=x;UID=u;=y;", {{KW_UID, L"u"}}},
        {L"DSN=qv;=x;", {{KW_DSN, L"qv"}}},
        // unknown keywords ignored; Locale accepted
        {L"Foo=bar;Locale=en;DSN=qv", {{KW_LOCALE, L"en"}, {KW_DSN, L"qv"}}},
        // "QVN-DSN" is not the keyword DSN (unless the client's family reads it)
        {L"QVN-DSN=qv;UID=u", {{KW_UID, L"u"}}},
        {L"DSN=;UID=u", {{KW_DSN, L""}, {KW_UID, L"u"}}},
        {L"", {}},
        {L"no keywords here", {}},
    };
    for (const auto& c : cases) {
        AttributeMap map;
        ParseConnectionAttributes(c.text, map);
        EXPECT_EQ(map, c.expected) << testing::PrintToString(std::wstring(c.text));
    }
}

TEST(DSNinfoTest, ParserAddsToAnExistingMap)
{
    AttributeMap map{{KW_SERVER, L"old"}, {KW_PORT, L"1"}};
    ParseConnectionAttributes(L"SERVER=new", map);
    EXPECT_EQ(map, (AttributeMap{{KW_SERVER, L"new"}, {KW_PORT, L"1"}}));
}

// The product's own keyword names the data source beside DRIVER, and only as
// a keyword: a value holding its text is not changed.
TEST(DSNinfoTest, ProductDsnKeywordNamesTheDataSource)
{
    const ConnectionStringReading read =
        readConnectionString(L"DRIVER={Quorvane Driver};QVN-DSN=a;PWD={xQVN-DSN=y}", true);
    EXPECT_EQ(read.refusal, L"");
    EXPECT_EQ(read.attributes,
              (AttributeMap{{KW_DRIVER, L"Quorvane Driver"}, {KW_DSN, L"a"}, {KW_PWD, L"xQVN-DSN=y"}}));
    EXPECT_EQ(readConnectionString(L"QVN-DSN=a", false).attributes, AttributeMap());
}

// A string the driver cannot read as written, or a value it cannot use, is
// refused with the keyword named; a password never appears in the reason.
// A data-source name becomes connection-string text as one value: read
// back, it is the same name, whatever separators and braces it holds. A name
// no section of odbc.ini can have is refused with the reason.
TEST(DSNinfoTest, DataSourceNamesPassThroughTheConnectionStringWhole)
{
    for (const std::wstring name : {L"a;b", L"a", L"{c}", L"c", L"}x{", L"a=b;DSN=c", L"{a;b}}"}) {
        const ConnectionStringReading read = readConnectionString(L"DSN=" + connectionValue(name) + L";");
        EXPECT_TRUE(read.refusal.empty()) << wideToUtf8(name) << ": " << wideToUtf8(read.refusal);
        ASSERT_EQ(read.attributes.count(KW_DSN), 1u) << wideToUtf8(name);
        EXPECT_EQ(read.attributes.at(KW_DSN), name);
        EXPECT_TRUE(dsnSectionNameProblem(name).empty()) << wideToUtf8(name);
    }
    const std::pair<std::wstring, const wchar_t*> refused[] = {
        {L"a]b", L"holds \"]\""},
        {L"[a", L"holds \"[\""},
        {L"a\nb", L"control character U+000A"},
        {L" a", L"begins or ends with a blank"},
        {L"a ", L"begins or ends with a blank"},
        {L"", L"is empty"},
    };
    for (const auto& [name, reason] : refused)
        EXPECT_NE(dsnSectionNameProblem(name).find(reason), std::wstring::npos)
            << wideToUtf8(dsnSectionNameProblem(name));
}

TEST(DSNinfoTest, UnusableStringsAreRefusedNamingTheKeyword)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"DSN=qv;UseSSO=maybe", L"UseSSO is \"maybe\"; it takes Yes or No"},
        {L"DSN=qv;ShowReports=1", L"ShowReports is \"1\""},
        {L"DSN=qv;IncludeMyFolderReports=true", L"IncludeMyFolderReports is \"true\""},
        {L"DSN=qv;UID;PWD=x", L"UID has no \"=\""},
        {L"DSN=qv;PWD={secret;UID=u", L"the value of PWD opens with \"{\" and no \"}\" closes it"},
        {L"DSN=qv;PWD={sec}ret;UID=u", L"text follows the \"}\" that closes the value of PWD"},
        {L"DSN=qv;Comment={a}b;PWD=x", L"value of Comment"},
    };
    for (const auto& [text, reason] : cases) {
        const ConnectionStringReading read = readConnectionString(text);
        EXPECT_NE(read.refusal.find(reason), std::wstring::npos)
            << wideToUtf8Lenient(text) << " -> " << wideToUtf8Lenient(read.refusal);
        EXPECT_EQ(read.refusal.find(L"sec"), std::wstring::npos) << wideToUtf8Lenient(read.refusal);
    }
    for (const wchar_t* fine : {L"DSN=qv;UseSSO=yes;ShowReports=NO;IncludeMyFolderReports=", L"Foo;DSN=qv",
                                L"=x;DSN=qv", L"DSN=qv;Other={a} ;PWD={b}"}) {
        EXPECT_EQ(readConnectionString(fine).refusal, L"") << wideToUtf8Lenient(fine);
    }
}

class DsnRecordTest : public testing::Test
{
  protected:
    MemoryDsnStore store;
    void SetUp() override
    {
        store.sections[L"qv"] = {{L"driver", L"Quorvane Driver"},
                                 {L"server", L"iniserver"},
                                 {L"port", L"9502"},
                                 {L"uid", L"iniuser"},
                                 {L"pwd", L"inipwd"},
                                 {L"showreports", L"Yes"},
                                 {L"description", L"from ini"}};
    }
};

TEST_F(DsnRecordTest, SetAttributesTakesOnlyServerAndPortFromIniAndOnlyWithUid)
{
    DSNinfo withUid(store);
    withUid.setAttributes(nullptr, L"DSN=qv;UID=u;PWD=p");
    EXPECT_EQ(withUid.SERVER, L"iniserver");
    EXPECT_EQ(withUid.PORT, L"9502");
    EXPECT_EQ(withUid.UID, L"u");
    EXPECT_EQ(withUid.DESCRIPTION, L"");
    EXPECT_EQ(withUid.ShowReports, L"");

    DSNinfo withoutUid(store);
    withoutUid.setAttributes(nullptr, L"DSN=qv;PWD=p");
    EXPECT_EQ(withoutUid.SERVER, L"");
    EXPECT_EQ(withoutUid.PORT, L"");
}

TEST_F(DsnRecordTest, LoadFromConnectionStringTakesEveryMissingKeywordAndTheStringWins)
{
    DSNinfo record(store);
    record.loadFromConnectionString(L"DSN=qv;UID=u;PWD={a;b}");
    EXPECT_EQ(record.UID, L"u");
    EXPECT_EQ(record.PWD, L"a;b");
    EXPECT_EQ(record.SERVER, L"iniserver");
    EXPECT_EQ(record.PORT, L"9502");
    EXPECT_EQ(record.ShowReports, L"Yes");
    EXPECT_EQ(record.DESCRIPTION, L"from ini");
    EXPECT_EQ(record.Driver, L"Quorvane Driver");
}

TEST_F(DsnRecordTest, MissingSectionLeavesTheStringValues)
{
    DSNinfo record(store);
    record.loadFromConnectionString(L"DSN=nosuch;UID=u;PWD=p;SERVER=s;PORT=1");
    EXPECT_EQ(record.SERVER, L"s");
    EXPECT_EQ(record.PORT, L"1");
    EXPECT_EQ(record.UID, L"u");
}

TEST_F(DsnRecordTest, EmptyServerKeyStaysEmpty)
{
    store.sections[L"qv"][L"server"] = L"";
    DSNinfo record(store);
    record.setAttributes(nullptr, L"DSN=qv;UID=u;PWD=p");
    EXPECT_EQ(record.SERVER, L"");
    EXPECT_EQ(record.PORT, L"9502");
}

TEST_F(DsnRecordTest, SaveWritesKeysButNeverThePasswordAndLoadReadsThemBack)
{
    DSNinfo record(store);
    const std::wstring driver = L"Quorvane Driver";
    record.setAttributes(&driver, L"DSN=new;SERVER=s;PORT=1;UID=u;PWD=secret;Schemas=x;ShowReports=No");
    std::wstring error;
    EXPECT_EQ(record.SaveDSNinfo(error), 0) << "request none writes nothing";
    EXPECT_FALSE(store.sections.count(L"new"));
    record.setRequest(DSN_REQ_ADD);
    ASSERT_EQ(record.SaveDSNinfo(error), 0);
    const auto& section = store.sections[L"new"];
    EXPECT_EQ(section.at(L"server"), L"s");
    EXPECT_EQ(section.at(L"driver"), L"Quorvane Driver");
    EXPECT_FALSE(section.count(L"pwd"));
    EXPECT_FALSE(section.count(L"schemas"));

    DSNinfo loaded(store);
    loaded.DSN = L"new";
    ASSERT_EQ(loaded.LoadDSNinfo(error), 0);
    EXPECT_EQ(loaded.SERVER, L"s");
    EXPECT_EQ(loaded.UID, L"u");
    EXPECT_EQ(loaded.ShowReports, L"No");

    DSNinfo missing(store);
    missing.DSN = L"nosuch";
    EXPECT_EQ(missing.LoadDSNinfo(error), -1);
    EXPECT_EQ(error, L"Provided Data Source name does not exist.");
}

TEST_F(DsnRecordTest, SaveFailureIsReported)
{
    store.failWrites = true;
    DSNinfo record(store);
    record.setAttributes(nullptr, L"DSN=new");
    record.setRequest(DSN_REQ_CONFIG);
    std::wstring error;
    EXPECT_EQ(record.SaveDSNinfo(error), -1);
    EXPECT_EQ(error, L"Unable to create Data Source");
}

TEST_F(DsnRecordTest, OutputConnectionStringHasPasswordLastAndBracesWhereNeeded)
{
    DSNinfo record(store);
    record.setAttributes(nullptr, L"DSN=qv;Driver=D;UID=u;PWD={p;w};SERVER=s;PORT=1");
    // DRIVER after DSN is not read, as ODBC orders them.
    EXPECT_EQ(record.buildConnectionString(), L"DSN=qv;SERVER=s;PORT=1;UID=u;PWD={p;w}");
    AttributeMap reparsed;
    ParseConnectionAttributes(record.buildConnectionString(), reparsed);
    EXPECT_EQ(reparsed[KW_PWD], L"p;w");

    // A value holding both separators and closing braces comes back whole.
    DSNinfo braced(store);
    braced.setAttributes(nullptr, L"DSN=qv;UID=u;PWD={p;w}}d=1}");
    EXPECT_EQ(braced.PWD, L"p;w}d=1");
    AttributeMap again;
    ParseConnectionAttributes(braced.buildConnectionString(), again);
    EXPECT_EQ(again[KW_PWD], L"p;w}d=1");

    // SERVER's user information is never used: the string holds none.
    const std::pair<const wchar_t*, const wchar_t*> servers[] = {
        {L"http://su:LEAKPW@h:1", L"http://h:1"},
        {L"su:LEAKPW@h", L"h"},
        {L"{https://su:LEAK;PW@[::1]:9/}", L"https://[::1]:9/"},
        {L"h.example", L"h.example"},
    };
    for (const auto& [server, handed] : servers) {
        DSNinfo withUser(store);
        withUser.setAttributes(nullptr, L"DSN=qv;UID=u;PWD=p;PORT=1;SERVER=" + std::wstring(server));
        EXPECT_EQ(withUser.buildConnectionString(), L"DSN=qv;SERVER=" + std::wstring(handed) + L";PORT=1;UID=u;PWD=p");
    }
}

// Stored values are text: braces, separators and equals signs come back from
// odbc.ini as stored, survive the record's own connection string (the path of
// the setup dialog's Save and of quorvanecfg), and name no other key.
TEST_F(DsnRecordTest, StoredValuesWithBracesAndSeparatorsComeBackWhole)
{
    const std::wstring values[] = {L"{Finance}", L"{x};DSN=QVT;A=}", L"a}", L"{", L"}{", L"a;b", L"x=y", L"{}"};
    for (const std::wstring& value : values) {
        store.sections[L"qv"][L"description"] = value;
        store.sections[L"qv"][L"server"] = value;
        std::wstring error;
        DSNinfo loaded(store);
        loaded.DSN = L"qv";
        ASSERT_EQ(loaded.LoadDSNinfo(error), 0);
        EXPECT_EQ(loaded.DESCRIPTION, value);
        EXPECT_EQ(loaded.SERVER, value);
        EXPECT_EQ(loaded.DSN, L"qv");

        DSNinfo connected(store);
        connected.loadFromConnectionString(L"DSN=qv;UID=u");
        EXPECT_EQ(connected.SERVER, value);

        DSNinfo saved(store);
        const std::wstring driver = L"Quorvane Driver";
        saved.setAttributes(&driver, loaded.buildConnectionString());
        EXPECT_EQ(saved.DSN, L"qv") << testing::PrintToString(value);
        EXPECT_EQ(saved.DESCRIPTION, value);
        EXPECT_EQ(saved.SERVER, value);
        EXPECT_EQ(saved.PWD, L"inipwd");
    }
}

// A password goes through the connection string the driver builds and parses
// (the setup dialog's Save, the connect prompt, SQLConnect) unchanged: braces,
// quotes, separators and blanks are its own.
TEST_F(DsnRecordTest, PasswordsSurviveTheConnectionStringUnchanged)
{
    const std::wstring passwords[] = {
        L"\"quoted-Pw1", L"\"both\"", L"{braced}", L"{a}b}", L"{a;b}}c", L"a}b",
        L"semi;colon=1", L" blanks ", L"}{",       L"{",     L"}",       L"=",
    };
    for (const std::wstring& password : passwords) {
        SCOPED_TRACE(wideToUtf8Lenient(password));
        DSNinfo record(store);
        record.DSN = L"qv";
        record.UID = L"u";
        record.PWD = password;
        DSNinfo reread(store);
        reread.setAttributes(nullptr, record.buildConnectionString());
        EXPECT_EQ(reread.PWD, password);
        AttributeMap parsed;
        ParseConnectionAttributes(L"DSN=qv;PWD=" + connectionValue(password) + L";UID=u", parsed);
        EXPECT_EQ(parsed[KW_PWD], password);
        EXPECT_EQ(parsed[KW_UID], L"u");
    }
}
} // namespace
