// ANSI applications through unixODBC against the fake BI server, under the
// C locale (as Debian's Apache runs PHP) and a UTF-8 one: the C client
// narrow_client calls only the narrow functions and reads every string output
// into guarded buffers of exact length; PHP and Perl DBD::ODBC (narrow by
// default) read non-ASCII names, values and messages and send non-ASCII SQL.
// The driver serves them itself: their text is UTF-8 and arrives unchanged,
// under a Latin-1 locale too.
// An ANSI installer (narrow_setup_client, the narrow SQLConfigDataSource)
// adds, configures and removes a data source with non-ASCII names and values:
// odbc.ini holds them in UTF-8 and keeps everything else byte for byte.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// Builds the JSON that tells the fake server what to answer: an entry applies when its "sql" text
// occurs in the statement, so the column alias ("Names", "Fails", "Rows", "Lit") picks the answer,
// not the selected column.
std::string scenario()
{
    std::string rows;
    // 300 two-column rows separated by commas, none before the first. B is "x" except in rows 128
    // and 300, where it is "long": a value that grows late in the result, and once more in its
    // last row.
    for (int i = 1; i <= 300; ++i)
        rows += std::string(i > 1 ? "," : "") + "[\"a\", \"" + (i == 128 || i == 300 ? "long" : "x") + "\"]";
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "A", "type": "varchar"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Names\"",
     "columns": [{"name": "Gr\u00f6\u00dfe\u20ac", "type": "varchar"}, {"name": "Zweite \u00fc", "type": "integer"}],
     "rows": [["J\u00f6rg \u6771\ud83d\ude00", 1]]},
    {"match": "substring", "sql": "AS \"Fails\"",
     "fault": {"nqsError": "46008", "nqsMessage": "Spalte \u00abGr\u00f6\u00dfe\u00bb unbekannt"}},
    {"match": "substring", "sql": "AS \"Rows\"",
     "columns": [{"name": "A", "type": "varchar"}, {"name": "B", "type": "varchar"}], "rows": [)" +
           rows + R"(]},
    {"match": "substring", "sql": "AS \"Lit\"", "columns": [{"name": "L", "type": "varchar"}],
     "rows": [["caf\u00e9 \u20ac"]]}
  ]
})";
}

// The locales an application may run under: C (no character set), UTF-8
// and Latin-1 (built for the run from the locales package's sources).
const char* const kLatin1 = "de_DE.ISO-8859-1";
const char* const kLocales[] = {"C", "C.UTF-8", kLatin1};

// The folder (for LOCPATH) holding the Latin-1 locale, built once.
const std::string& latin1LocaleFolder()
{
    // Static, so that the folder lasts until the process ends and the later calls find the locale
    // still there. It has to stand before the flag below, whose initialiser writes into it.
    static TempDir folder;
    // localedef exits with 1 when it merely warned and still wrote its output, so 0 and 1 both
    // count; the check for the folder then proves that something was written.
    static const bool built =
        runCommand("localedef -f ISO-8859-1 -i de_DE " + (folder.path() / kLatin1).string(), {}).exitCode <= 1 &&
        std::filesystem::exists(folder.path() / kLatin1);
    // An empty path stands for "could not be built"; withLocale turns it into a test failure that
    // names the package to install.
    static const std::string path = built ? folder.str() : std::string();
    return path;
}

// Takes the environment by value and returns the changed copy, so a caller's map stays as it was.
// LC_ALL overrides LANG and the single LC_ variables, which makes the result independent of the
// machine's own settings.
std::map<std::string, std::string> withLocale(std::map<std::string, std::string> env, const std::string& locale)
{
    env["LC_ALL"] = locale;
    env["LANG"] = locale;
    if (locale == kLatin1) {
        EXPECT_FALSE(latin1LocaleFolder().empty())
            << "localedef could not build " << kLatin1 << " (scripts/install-deps.sh installs the locales package)";
        env["LOCPATH"] = latin1LocaleFolder();
    }
    return env;
}

// Compares bytes, with no decoding or normalising: a statement that was re-encoded on its way to
// the server does not match.
bool sentContains(const FakeBiDsn& dsn, const std::string& text)
{
    for (const std::string& sql : dsn.sentSql())
        if (sql.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(NarrowClientEndToEndTest, AnAnsiClientGetsUtf8WithByteCountsInExactBuffersUnderEveryLocale)
{
    // A new folder and data source for each locale, so the statements searched below come from
    // this locale's run.
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        TempDir dir;
        FakeBiDsn dsn{dir, scenario(), QV_DRIVER_PATH};
        // The inner quotes keep the connection string one argument, as a shell would end the
        // command at its ';'.
        const CommandResult r =
            runCommand(std::string(NARROW_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'", withLocale(dsn.env(), locale));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output;
        // A process whose setlocale fails stays in the C locale, and the other checks could then
        // pass without Latin-1 having been tried. The code set the client reports rules that out.
        if (std::string(locale) == kLatin1) {
            EXPECT_EQ(outputLine(r, "CODESET"), "ISO-8859-1") << r.output;
        }
        // The literals reach the server as the application wrote them.
        EXPECT_TRUE(sentContains(dsn, "'caf\xc3\xa9 \xe2\x82\xac'")) << testing::PrintToString(dsn.sentSql());
        EXPECT_TRUE(sentContains(dsn, "'\xc3\xa9\xe2\x82\xac'")) << testing::PrintToString(dsn.sentSql());
        // ODBC 2's SQLSetParam and SQLPutData's pieces that split characters.
        EXPECT_TRUE(sentContains(dsn, "'\xc3\x9c"
                                      "ber \xe2\x82\xac'"))
            << testing::PrintToString(dsn.sentSql());
        // The bytes c3 a9 of é may arrive in two SQLPutData calls. Finding them together here
        // shows that the pieces were joined before the text was judged, since c3 alone is no valid
        // UTF-8.
        EXPECT_TRUE(sentContains(dsn, "'\xc3\xa9t\xc3\xa9 \xe2\x82\xac'")) << testing::PrintToString(dsn.sentSql());
        // Text that is no UTF-8 is refused before anything is sent.
        EXPECT_FALSE(sentContains(dsn, "Latin1"));
    }
}

// Runs one list of steps against one odbc.ini per locale. The steps build on each other: what
// "add" wrote is configured, must survive two refused requests and is removed at the end.
TEST(NarrowClientEndToEndTest, AnAnsiInstallerWritesItsNonAsciiTextToOdbcIniAsUtf8UnderEveryLocale)
{
    // Another driver's data source (the blank line after it is the file's).
    const std::string other = "[other]\nDriver=Another Driver\nDescription=J\xc3\xb6rg's\n";
    const std::string section = "[caf\xc3\xa9 \xe6\x9d\xb1]\n";
    // One call of the installer client and what odbc.ini must look like after it. The request is
    // SQLConfigDataSource's code as text: 1 adds, 2 configures, 3 removes a data source.
    struct Step {
        const char* what;
        const char* request;
        std::string attributes; // '|' between the attributes
        bool succeeds;
        // Byte strings looked for in the whole file after the step: those that must be there and
        // those that must not.
        std::vector<std::string> inFile, notInFile;
    };
    // The order matters. "configure" gives no SERVER and still expects SERVER=srv, so configuring
    // must keep the keys it is not given. Some literals are split before an "e" because a hex
    // escape swallows each hex digit that follows: \x9fe would be read as one escape.
    const std::vector<Step> steps = {
        {"add",
         "1",
         "DSN=caf\xc3\xa9 \xe6\x9d\xb1|SERVER=srv|PORT=9502|DESCRIPTION=Gr\xc3\xb6\xc3\x9f"
         "e \xe2\x82\xac",
         true,
         {section,
          "DESCRIPTION=Gr\xc3\xb6\xc3\x9f"
          "e \xe2\x82\xac\n",
          "SERVER=srv\n"},
         {}},
        {"configure",
         "2",
         "DSN=caf\xc3\xa9 \xe6\x9d\xb1|DESCRIPTION=\xf0\x9f\x98\x80 \xc2\xab\xc2\xbb",
         true,
         {section, "DESCRIPTION=\xf0\x9f\x98\x80 \xc2\xab\xc2\xbb\n", "SERVER=srv\n"},
         {"Gr\xc3\xb6"}},
        // Latin-1 bytes are no UTF-8: refused, nothing written.
        {"configure in Latin-1",
         "2",
         "DSN=caf\xc3\xa9 \xe6\x9d\xb1|DESCRIPTION=Gr\xf6\xdf"
         "e",
         false,
         {"DESCRIPTION=\xf0\x9f\x98\x80 \xc2\xab\xc2\xbb\n"},
         {"Gr\xf6"}},
        {"add in Latin-1", "1", "DSN=caf\xe9|SERVER=srv", false, {}, {"[caf\xe9]"}},
        {"remove", "3", "DSN=caf\xc3\xa9 \xe6\x9d\xb1", true, {}, {section, "\xf0\x9f\x98\x80"}},
    };
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        TempDir dir;
        // The same library is named as Driver and as Setup: the installer loads the Setup library
        // to carry out SQLConfigDataSource.
        writeFile(dir.path() / "odbcinst.ini",
                  std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\nSetup=" + QV_DRIVER_PATH + "\n");
        writeFile(dir.path() / "odbc.ini", other + "\n");
        // ODBCSYSINI leads to the odbcinst.ini written above and ODBCINI to this test's odbc.ini,
        // so the machine's own data sources are neither read nor changed.
        const auto env = withLocale({{"ODBCSYSINI", dir.str()},
                                     {"ODBCINI", (dir.path() / "odbc.ini").string()},
                                     {"ALLUSERSPROFILE", dir.str()}},
                                    locale);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            // Taken before each step, as a refused request has to leave the file identical to
            // this, byte for byte.
            const std::string before = readFile(dir.path() / "odbc.ini");
            const CommandResult r = runCommand(std::string(NARROW_SETUP_CLIENT) + " " + step.request +
                                                   " 'Quorvane Driver' '" + step.attributes + "'",
                                               env);
            const std::string file = readFile(dir.path() / "odbc.ini");
            // The client exits with 0 after a refusal too and reports it in RESULT; another code
            // means that it did not get that far. This is an ASSERT because the following steps
            // need the file this one leaves.
            ASSERT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(outputLine(r, "RESULT"), step.succeeds ? "1" : "0") << r.output << file;
            if (!step.succeeds) {
                EXPECT_NE(outputLine(r, "ERROR").find("not UTF-8"), std::string::npos) << r.output;
                EXPECT_EQ(file, before);
            }
            // The other driver's section stays first and whole.
            EXPECT_EQ(file.substr(0, other.size()), other) << file;
            for (const std::string& text : step.inFile)
                EXPECT_NE(file.find(text), std::string::npos) << testing::PrintToString(text) << " in\n" << file;
            for (const std::string& text : step.notInFile)
                EXPECT_EQ(file.find(text), std::string::npos) << testing::PrintToString(text) << " in\n" << file;
        }
    }
}

TEST(NarrowClientEndToEndTest, PhpUnderTheCLocaleSendsAndReadsNonAsciiText)
{
    if (access("/usr/bin/php", X_OK) != 0)
        GTEST_SKIP() << "php-cli is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    FakeBiDsn dsn{dir, scenario(), QV_DRIVER_PATH};
    writeFile(dir.path() / "narrow.php", R"(<?php
$c = odbc_connect('qv', 'alice', 'pw');
if (!$c) { echo 'CONNECT FAILED ', odbc_errormsg(), "\n"; exit(1); }
$r = odbc_exec($c, "SELECT '\u{e9}\u{20ac}' AS \"Lit\" FROM \"S\".\"T\"");
odbc_fetch_row($r);
echo 'LIT ', odbc_result($r, 1), "\n";
$r = odbc_exec($c, 'SELECT "T"."A" AS "Names" FROM "S"."T"');
echo 'NAME ', odbc_field_name($r, 1), "\n";
odbc_fetch_row($r);
echo 'VALUE ', odbc_result($r, 1), "\n";
$r = @odbc_exec($c, 'SELECT "T"."A" AS "Fails" FROM "S"."T"');
echo 'ERROR ', odbc_errormsg($c), "\n";
$p = new PDO('odbc:qv', 'alice', 'pw');
$s = $p->query('SELECT "T"."A" AS "Names" FROM "S"."T"');
echo 'PDO ', $s->getColumnMeta(0)['name'], '=', $s->fetchColumn(), "\n";
)");
    const CommandResult r =
        runCommand("/usr/bin/php " + (dir.path() / "narrow.php").string(), withLocale(dsn.env(), "C"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // This is the scenario's fixed answer to "Lit", not an echo of the literal in the statement.
    // What PHP sent is checked separately, at the end.
    EXPECT_EQ(outputLine(r, "LIT"), "caf\xc3\xa9 \xe2\x82\xac") << r.output;
    EXPECT_EQ(outputLine(r, "NAME"), "Gr\xc3\xb6\xc3\x9f"
                                     "e\xe2\x82\xac")
        << r.output;
    EXPECT_EQ(outputLine(r, "VALUE"), "J\xc3\xb6rg \xe6\x9d\xb1\xf0\x9f\x98\x80") << r.output;
    // Searched for instead of compared whole, as the ODBC layers put their own prefixes before the
    // server's text.
    EXPECT_NE(r.output.find("Spalte \xc2\xab"
                            "Gr\xc3\xb6\xc3\x9f"
                            "e\xc2\xbb unbekannt"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(outputLine(r, "PDO"), "Gr\xc3\xb6\xc3\x9f"
                                    "e\xe2\x82\xac=J\xc3\xb6rg \xe6\x9d\xb1\xf0\x9f\x98\x80")
        << r.output;
    EXPECT_TRUE(sentContains(dsn, "'\xc3\xa9\xe2\x82\xac'")) << testing::PrintToString(dsn.sentSql());
}

TEST(NarrowClientEndToEndTest, PerlDbdOdbcUnderTheCLocaleSendsAndReadsNonAsciiText)
{
    // Loading the module is the test, as Perl may well be installed without DBD::ODBC.
    if (runCommand("/usr/bin/perl -MDBD::ODBC -e 1", {}).exitCode != 0)
        GTEST_SKIP() << "DBD::ODBC is not installed (scripts/install-deps.sh installs libdbd-odbc-perl)";
    TempDir dir;
    FakeBiDsn dsn{dir, scenario(), QV_DRIVER_PATH};
    // The literal is given as five single bytes, c3 a9 e2 82 ac, so the Perl string already holds
    // the UTF-8 of é€. RaiseError and PrintError are off, which leaves a failed connection to the
    // die line and its exit code.
    writeFile(dir.path() / "narrow.pl", R"(use strict; use warnings; use DBI;
my $d = DBI->connect('dbi:ODBC:DSN=qv', 'alice', 'pw', {RaiseError => 0, PrintError => 0});
die 'CONNECT FAILED ' . DBI->errstr unless $d;
my ($lit) = $d->selectrow_array(qq{SELECT '\x{c3}\x{a9}\x{e2}\x{82}\x{ac}' AS "Lit" FROM "S"."T"});
print "LIT $lit\n";
my $s = $d->prepare('SELECT "T"."A" AS "Names" FROM "S"."T"');
$s->execute;
print "NAME $s->{NAME}[0]\n";
my ($value) = $s->fetchrow_array;
print "VALUE $value\n";
$s->finish;
)");
    const CommandResult r =
        runCommand("/usr/bin/perl " + (dir.path() / "narrow.pl").string(), withLocale(dsn.env(), "C"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "LIT"), "caf\xc3\xa9 \xe2\x82\xac") << r.output;
    EXPECT_EQ(outputLine(r, "NAME"), "Gr\xc3\xb6\xc3\x9f"
                                     "e\xe2\x82\xac")
        << r.output;
    EXPECT_EQ(outputLine(r, "VALUE"), "J\xc3\xb6rg \xe6\x9d\xb1\xf0\x9f\x98\x80") << r.output;
    EXPECT_TRUE(sentContains(dsn, "'\xc3\xa9\xe2\x82\xac'")) << testing::PrintToString(dsn.sentSql());
}

} // namespace
