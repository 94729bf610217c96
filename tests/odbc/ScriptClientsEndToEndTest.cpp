// PHP (odbc_* and PDO_ODBC with its default options) and Perl DBD::ODBC
// read every column type of a result with long texts, NULLs, dates and
// fractional timestamps, through unixODBC and the shipped driver against
// the fake BI server. Each script prints the values it read and whether the
// long texts came back whole.
#include "FakeBiDsn.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// A text of n characters: "0123456789" repeated, with a non-ASCII letter at
// the end so that a cut shows.
std::string longText(size_t n)
{
    std::string s;
    for (size_t i = 0; i + 1 < n; ++i)
        s += static_cast<char>('0' + i % 10);
    return s + "\xc3\xa9"; // é
}

std::string scenario()
{
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "I", "type": "integer"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Typed\"",
     "columns": [{"name": "I", "type": "integer"}, {"name": "D", "type": "double"}, {"name": "Dt", "type": "date"},
                 {"name": "Ts", "type": "timestamp"}, {"name": "Tm", "type": "time"}, {"name": "V", "type": "varchar"},
                 {"name": "L", "type": "varchar"}],
     "rows": [[1, 2.5, "2026-01-02", "2026-01-02T03:04:05.123", "12:34:56", "J\u00f6rg", ")" +
           longText(3000) + R"("],
              [null, null, null, null, null, null, null],
              [-7, -0.125, "1999-12-31", "1999-12-31T23:59:59", "00:00:01", "", ")" +
           longText(300) + R"("]]}
  ]
})";
}

const char* const kQuery = "SELECT \"T\".\"I\" AS \"Typed\" FROM \"S\".\"T\"";

// What every client must print: one line per row, NULL for NULL, the long
// text's length in characters and whether it is the text sent.
const char* const kExpected = "ROW 1|2.5|2026-01-02|2026-01-02 03:04:05.123|12:34:56|J\xc3\xb6rg|3000 whole\n"
                              "ROW NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"
                              "ROW -7|-0.125|1999-12-31|1999-12-31 23:59:59|00:00:01|NULL|300 whole\n"
                              "END\n";

class ScriptClientsFixture : public testing::Test
{
  protected:
    explicit ScriptClientsFixture(const std::string& scenarioJson) : dsn{dir, scenarioJson, QV_DRIVER_PATH} {}

    TempDir dir;
    FakeBiDsn dsn;

    CommandResult run(const std::string& interpreter, const std::string& file, const std::string& script)
    {
        writeFile(dir.path() / file, script);
        return runCommand(interpreter + " " + (dir.path() / file).string(), dsn.env());
    }
    static bool have(const char* path) { return access(path, X_OK) == 0; }
};

class ScriptClientsEndToEndTest : public ScriptClientsFixture
{
  protected:
    ScriptClientsEndToEndTest() : ScriptClientsFixture(scenario()) {}
};

// PHP's printing of one row read as strings (or nulls).
const char* const kPhpPrint = R"(
function show($row) {
    $long = 3000;
    $out = [];
    foreach ($row as $i => $v) {
        if ($v === null) { $out[] = 'NULL'; continue; }
        if ($i == 6) {
            $n = preg_match_all('/./su', $v);
            $want = '';
            for ($k = 0; $k + 1 < $n; ++$k) $want .= chr(48 + $k % 10);
            $want .= "\u{e9}";
            $out[] = $n . ($v === $want ? ' whole' : ' cut');
            continue;
        }
        $out[] = (string)$v;
    }
    echo 'ROW ', implode('|', $out), "\n";
}
)";

TEST_F(ScriptClientsEndToEndTest, PhpOdbcFunctionsReadEveryType)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    const CommandResult r = run("/usr/bin/php", "odbc.php", std::string("<?php\n") + kPhpPrint + R"(
$c = odbc_connect('qv', 'alice', 'pw');
if (!$c) { echo 'CONNECT FAILED ', odbc_errormsg(), "\n"; exit(1); }
$r = odbc_exec($c, ')" + kQuery + R"(');
if (!$r) { echo 'EXEC FAILED ', odbc_errormsg($c), "\n"; exit(1); }
while (odbc_fetch_row($r)) {
    $row = [];
    for ($i = 1; $i <= odbc_num_fields($r); ++$i) {
        $v = odbc_result($r, $i);
        $row[] = ($v === false || $v === null) ? null : $v;
    }
    show($row);
}
echo "END\n";
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, kExpected);
}

TEST_F(ScriptClientsEndToEndTest, PhpPdoOdbcWithDefaultOptionsReadsEveryType)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    const CommandResult r = run("/usr/bin/php", "pdo.php", std::string("<?php\n") + kPhpPrint + R"(
$p = new PDO('odbc:qv', 'alice', 'pw');
$s = $p->query(')" + kQuery + R"(');
if ($s === false) { echo 'QUERY FAILED ', json_encode($p->errorInfo()), "\n"; exit(1); }
while (($row = $s->fetch(PDO::FETCH_NUM)) !== false)
    show($row);
echo "END\n";
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, kExpected);
}

TEST_F(ScriptClientsEndToEndTest, PerlDbdOdbcReadsEveryType)
{
    ASSERT_EQ(runCommand("/usr/bin/perl -MDBD::ODBC -e 1", {}).exitCode, 0)
        << "DBD::ODBC is not installed (scripts/install-deps.sh installs libdbd-odbc-perl)";
    const CommandResult r = run("/usr/bin/perl", "dbd.pl", R"(use strict; use warnings; use DBI;
binmode(STDOUT, ':utf8');
my $d = DBI->connect('dbi:ODBC:DSN=qv', 'alice', 'pw', {RaiseError => 1, PrintError => 0, LongReadLen => 100000});
my $s = $d->prepare(')" + std::string(kQuery) + R"(');
$s->execute;
while (my @row = $s->fetchrow_array) {
    my @out;
    for my $i (0 .. $#row) {
        my $v = $row[$i];
        if (!defined $v) { push @out, 'NULL'; next; }
        # A DBD::ODBC built without Unicode hands out the UTF-8 bytes.
        utf8::decode($v) unless utf8::is_utf8($v);
        if ($i == 6) {
            my $n = length $v;
            my $want = join('', map { chr(48 + $_ % 10) } 0 .. $n - 2) . "\x{e9}";
            push @out, $n . ($v eq $want ? ' whole' : ' cut');
            next;
        }
        push @out, $v;
    }
    print 'ROW ', join('|', @out), "\n";
}
print "END\n";
$d->disconnect;
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, kExpected);
}

// PHP and Perl ask SQLDescribeParam for each marker and bind the value, a
// string, with the SQL type they are given; the driver writes it into the
// statement by that type. A marker compared with a number or date column
// must reach the server as a number or a date, not as a quoted text the BI
// server refuses to compare with the column.
std::string parameterScenario()
{
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "Sales", "tables": [{"name": "Orders", "columns": [
      {"name": "Order Id", "type": "integer"}, {"name": "Amount", "type": "double"},
      {"name": "Customer", "type": "varchar"}, {"name": "Order Date", "type": "date"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "\"Order Id\"",
     "columns": [{"name": "Order Id", "type": "integer"}], "rows": [[7]]}
  ]
})";
}

// A number, a name and a date compared with columns of those types.
std::string parameterQuery(const char* numberColumn)
{
    return std::string("SELECT \"Orders\".\"Order Id\" FROM \"Sales\".\"Orders\" WHERE \"Orders\".\"") + numberColumn +
           "\" > ? AND \"Orders\".\"Customer\" = ? AND \"Orders\".\"Order Date\" >= ?";
}

// The condition as the server must receive it: the number bare, the name
// quoted, the date as the driver writes a date.
std::string sentCondition(const char* numberColumn)
{
    return std::string("\"Orders\".\"") + numberColumn +
           "\" > 10 AND \"Orders\".\"Customer\" = 'Ann' AND \"Orders\".\"Order Date\" >= {d '2026-02-12'}";
}

class ScriptClientsParameterTest : public ScriptClientsFixture
{
  protected:
    ScriptClientsParameterTest() : ScriptClientsFixture(parameterScenario()) {}

    // The client printed the row and the server got the values in their
    // columns' forms (the last request runs the statement; one before it
    // may ask for its result's columns).
    void expectTypedValues(const CommandResult& r, const char* numberColumn)
    {
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "ROW 7\nEND\n");
        const std::vector<std::string> sent = dsn.squeezedSentSql();
        ASSERT_FALSE(sent.empty());
        EXPECT_NE(sent.back().find(sentCondition(numberColumn)), std::string::npos) << sent.back();
    }
};

TEST_F(ScriptClientsParameterTest, PhpOdbcExecuteSendsValuesAsTheirColumnsTypes)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    expectTypedValues(run("/usr/bin/php", "odbc.php", std::string(R"(<?php
$c = odbc_connect('qv', 'alice', 'pw');
if (!$c) { echo 'CONNECT FAILED ', odbc_errormsg(), "\n"; exit(1); }
$s = odbc_prepare($c, ')") + parameterQuery("Amount") + R"(');
if (!$s || !odbc_execute($s, [10, 'Ann', '2026-02-12'])) { echo 'EXECUTE FAILED ', odbc_errormsg($c), "\n"; exit(1); }
while (odbc_fetch_row($s))
    echo 'ROW ', odbc_result($s, 1), "\n";
echo "END\n";
)"),
                      "Amount");
}

TEST_F(ScriptClientsParameterTest, PhpPdoOdbcSendsValuesAsTheirColumnsTypes)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    expectTypedValues(run("/usr/bin/php", "pdo.php", std::string(R"(<?php
$p = new PDO('odbc:qv', 'alice', 'pw', [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$s = $p->prepare(')") + parameterQuery("Amount") + R"(');
$s->execute([10, 'Ann', '2026-02-12']);
while (($row = $s->fetch(PDO::FETCH_NUM)) !== false)
    echo 'ROW ', $row[0], "\n";
echo "END\n";
)"),
                      "Amount");
}

// DBD::ODBC binds a text value as SQL_VARCHAR where a marker is described as
// a decimal or floating type (a rule of its own, whatever the driver says),
// as a marker compared with an integer column is: the number, text compared
// with a numeric column, still reaches the server as a number.
TEST_F(ScriptClientsParameterTest, PerlDbdOdbcSendsValuesAsTheirColumnsTypes)
{
    ASSERT_EQ(runCommand("/usr/bin/perl -MDBD::ODBC -e 1", {}).exitCode, 0)
        << "DBD::ODBC is not installed (scripts/install-deps.sh installs libdbd-odbc-perl)";
    expectTypedValues(run("/usr/bin/perl", "dbd.pl", std::string(R"(use strict; use warnings; use DBI;
my $d = DBI->connect('dbi:ODBC:DSN=qv', 'alice', 'pw', {RaiseError => 1, PrintError => 0});
my $s = $d->prepare(')") + parameterQuery("Order Id") + R"(');
$s->execute(10, 'Ann', '2026-02-12');
while (my @row = $s->fetchrow_array) { print "ROW $row[0]\n"; }
print "END\n";
$d->disconnect;
)"),
                      "Order Id");
}

// A fraction compared with an integer column reaches the server as the
// client gave it: the marker is described as a type that holds it, so the
// clients that bind by the description never send "> 12" for 12.9.
const char* const kFractionQuery =
    "SELECT \"Orders\".\"Order Id\" FROM \"Sales\".\"Orders\" WHERE \"Orders\".\"Order Id\" > ?";

class ScriptClientsFractionTest : public ScriptClientsParameterTest
{
  protected:
    // The statement that ran holds the value whole, and no text sent holds
    // it cut to an integer.
    void expectWhole(const CommandResult& r, const std::string& condition)
    {
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "ROW 7\nEND\n");
        const std::vector<std::string> sent = dsn.squeezedSentSql();
        ASSERT_FALSE(sent.empty());
        EXPECT_NE(sent.back().find(condition), std::string::npos) << sent.back();
        for (const std::string& sql : sent)
            EXPECT_EQ(sql.find("\"Order Id\" > 12 "), std::string::npos) << sql;
        for (const std::string& sql : sent) {
            const size_t at = sql.find("\"Order Id\" > 12");
            if (at != std::string::npos) {
                EXPECT_EQ(sql.substr(at, 17), "\"Order Id\" > 12.9") << sql;
            }
        }
    }
};

TEST_F(ScriptClientsFractionTest, PhpOdbcExecuteSendsTheFractionWhole)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    expectWhole(run("/usr/bin/php", "odbc.php", std::string(R"(<?php
$c = odbc_connect('qv', 'alice', 'pw');
$s = odbc_prepare($c, ')") + kFractionQuery + R"(');
if (!$s || !odbc_execute($s, ['12.9'])) { echo 'EXECUTE FAILED ', odbc_errormsg($c), "\n"; exit(1); }
while (odbc_fetch_row($s))
    echo 'ROW ', odbc_result($s, 1), "\n";
echo "END\n";
)"),
                "\"Orders\".\"Order Id\" > 12.9");
}

TEST_F(ScriptClientsFractionTest, PhpPdoOdbcSendsTheFractionWhole)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    expectWhole(run("/usr/bin/php", "pdo.php", std::string(R"(<?php
$p = new PDO('odbc:qv', 'alice', 'pw', [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$s = $p->prepare(')") + kFractionQuery + R"(');
$s->execute([12.9]);
while (($row = $s->fetch(PDO::FETCH_NUM)) !== false)
    echo 'ROW ', $row[0], "\n";
echo "END\n";
)"),
                "\"Orders\".\"Order Id\" > 12.9");
}

// DBD::ODBC binds a value as SQL_VARCHAR where the marker is described as a
// floating type (its own rule). Text compared with a numeric column is read
// as the server reads it: a plain number goes as that number, whole and
// unquoted (integers and fractions alike); any other text goes quoted, and
// the server answers it. Bound with its type the value goes as a number.
TEST_F(ScriptClientsFractionTest, PerlDbdOdbcSendsTheFractionWhole)
{
    ASSERT_EQ(runCommand("/usr/bin/perl -MDBD::ODBC -e 1", {}).exitCode, 0)
        << "DBD::ODBC is not installed (scripts/install-deps.sh installs libdbd-odbc-perl)";
    const CommandResult r =
        run("/usr/bin/perl", "fraction.pl", std::string(R"(use strict; use warnings; use DBI qw(:sql_types);
my $d = DBI->connect('dbi:ODBC:DSN=qv', 'alice', 'pw', {RaiseError => 1, PrintError => 0});
my $s = $d->prepare(')") + kFractionQuery + R"(');
for my $v (10, 12.9, '-0.5', ' 7 ', '1e5', '12 OR 1=1', 'NaN') {
    $s->execute($v);
    $s->fetchall_arrayref;
}
$s = $d->prepare(')" + kFractionQuery + R"(');
$s->bind_param(1, '12.9', SQL_DOUBLE);
$s->execute;
while (my @row = $s->fetchrow_array) { print "ROW $row[0]\n"; }
print "END\n";
$d->disconnect;
)");
    expectWhole(r, "\"Orders\".\"Order Id\" > 12.9");
    const std::vector<std::string> sent = dsn.squeezedSentSql();
    std::string all;
    for (const std::string& sql : sent)
        all += sql + "\n";
    const auto times = [&](const std::string& condition) {
        // The statements run (not the ones that ask for the result's columns).
        const std::string run = "WHERE \"Orders\"." + condition;
        return std::count_if(sent.begin(), sent.end(),
                             [&](const std::string& sql) { return sql.find(run) != std::string::npos; });
    };
    const struct {
        const char* condition;
        long times;
    } expected[] = {
        {"\"Order Id\" > 10", 1},     {"\"Order Id\" > '10'", 0},  {"\"Order Id\" > 12.9", 2},
        {"\"Order Id\" > '12.9'", 0}, {"\"Order Id\" > -0.5", 1},  {"\"Order Id\" > 7", 1},
        {"\"Order Id\" > ' 7 '", 0},  {"\"Order Id\" > 1e5", 1},   {"\"Order Id\" > '12 OR 1=1'", 1},
        {"\"Order Id\" > 12 OR", 0},  {"\"Order Id\" > 'NaN'", 1},
    };
    for (const auto& e : expected)
        EXPECT_EQ(times(e.condition), e.times) << e.condition << "\n" << all;
}

TEST_F(ScriptClientsFractionTest, PyodbcFastExecutemanySendsTheFloatWhole)
{
    const CommandResult r = dsn.python(std::string(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
cur.fast_executemany = True
cur.executemany(')") + kFractionQuery + R"(', [(12.9,)])
cur.fast_executemany = False
cur.execute(')" + kFractionQuery + R"(', 12.9)
for row in cur.fetchall():
    print('ROW', row[0])
print('END')
c.close()
)");
    expectWhole(r, "\"Orders\".\"Order Id\" > 12.9");
    size_t whole = 0;
    for (const std::string& sql : dsn.squeezedSentSql())
        whole += sql.find("\"Order Id\" > 12.9") != std::string::npos ? 1 : 0;
    EXPECT_GE(whole, 2u) << "fast_executemany and execute both";
}

// A number bound to a character SQL type (pyodbc's setinputsizes with
// SQL_VARCHAR; the value stays a Python int or float) for a marker compared
// with a numeric column goes as that number: quoted, the server would compare
// texts and '10' > '9' would be false.
TEST_F(ScriptClientsFractionTest, PyodbcNumbersBoundAsCharacterTypesGoAsNumbers)
{
    const CommandResult r = dsn.python(std::string(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
for value in (10, 12.9):
    cur.setinputsizes([(pyodbc.SQL_VARCHAR, 30, 0)])
    cur.execute(')") + kFractionQuery + R"(', value)
    for row in cur.fetchall():
        print('ROW', row[0])
print('END')
c.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "ROW 7\nROW 7\nEND\n");
    std::string all;
    for (const std::string& sql : dsn.squeezedSentSql())
        all += sql + "\n";
    EXPECT_NE(all.find("\"Order Id\" > 10"), std::string::npos) << all;
    EXPECT_NE(all.find("\"Order Id\" > 12.9"), std::string::npos) << all;
    EXPECT_EQ(all.find("> '"), std::string::npos) << all;
}

// A whole number past 2**53 reaches the server digit for digit from every
// client. A marker compared with an integer column is described as DOUBLE:
// pyodbc's fast_executemany still binds a Python int as a whole number, and
// PHP and Perl bind its text. The BI server's "bigint" is a number to the
// driver (SQL_BIGINT) as "integer" is: a value compared with such a column
// goes as the number, never as a quoted text the server would compare as
// text.
std::string bigintScenario()
{
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "Sales", "tables": [{"name": "Orders", "columns": [
      {"name": "Order Id", "type": "integer"}, {"name": "Serial", "type": "bigint"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "\"Order Id\"",
     "columns": [{"name": "Order Id", "type": "integer"}], "rows": [[7]]}
  ]
})";
}

std::string bigintQuery(const char* column)
{
    return std::string("SELECT \"Orders\".\"Order Id\" FROM \"Sales\".\"Orders\" WHERE \"Orders\".\"") + column +
           "\" = ?";
}

class ScriptClientsBigintTest : public ScriptClientsFixture
{
  protected:
    ScriptClientsBigintTest() : ScriptClientsFixture(bigintScenario()) {}

    // The statements sent (to run, or to ask for the columns) that hold text.
    size_t sentHolding(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& sql : dsn.squeezedSentSql())
            n += sql.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string all() const
    {
        std::string text;
        for (const std::string& sql : dsn.squeezedSentSql())
            text += sql + "\n";
        return text;
    }
    // No value was rounded to a double's 53 bits on the way.
    void expectNoneRounded() const
    {
        for (const char* rounded : {"9007199254740992", "9007199254740996", "9.007", "e+15", "E+15"})
            EXPECT_EQ(sentHolding(rounded), 0u) << rounded << "\n" << all();
    }
};

TEST_F(ScriptClientsBigintTest, PyodbcSendsALargeIntWhole)
{
    const CommandResult r = dsn.python("import pyodbc\n"
                                       "c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')\n"
                                       "cur = c.cursor()\n"
                                       "cur.fast_executemany = True\n"
                                       "cur.executemany('" +
                                       bigintQuery("Order Id") +
                                       "', [(9007199254740993,)])\n"
                                       "cur.executemany('" +
                                       bigintQuery("Serial") +
                                       "', [(9007199254740995,)])\n"
                                       "cur.fast_executemany = False\n"
                                       "cur.execute('" +
                                       bigintQuery("Order Id") +
                                       "', 9007199254740997)\n"
                                       "print('ROWS', len(cur.fetchall()))\n"
                                       "c.close()\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_GE(sentHolding("\"Order Id\" = 9007199254740993 "), 1u) << all();
    EXPECT_GE(sentHolding("\"Serial\" = 9007199254740995 "), 1u) << all();
    EXPECT_GE(sentHolding("\"Order Id\" = 9007199254740997 "), 1u) << all();
    expectNoneRounded();
}

TEST_F(ScriptClientsBigintTest, PerlAndPhpSendALargeIntWhole)
{
    ASSERT_TRUE(have("/usr/bin/php")) << "php-cli is not installed (scripts/install-deps.sh installs it)";
    ASSERT_EQ(runCommand("/usr/bin/perl -MDBD::ODBC -e 1", {}).exitCode, 0)
        << "DBD::ODBC is not installed (scripts/install-deps.sh installs libdbd-odbc-perl)";
    const CommandResult perl = run("/usr/bin/perl", "big.pl",
                                   "use strict; use warnings; use DBI;\n"
                                   "my $d = DBI->connect('dbi:ODBC:DSN=qv', 'alice', 'pw', {RaiseError => 1});\n"
                                   "for my $q ('" +
                                       bigintQuery("Order Id") + "', '" + bigintQuery("Serial") +
                                       "') {\n"
                                       "    my $s = $d->prepare($q);\n"
                                       "    $s->execute('9007199254740993');\n"
                                       "    $s->fetchall_arrayref;\n"
                                       "}\n"
                                       "$d->disconnect;\n");
    ASSERT_EQ(perl.exitCode, 0) << perl.output;
    const CommandResult php = run("/usr/bin/php", "big.php",
                                  "<?php\n"
                                  "$c = odbc_connect('qv', 'alice', 'pw');\n"
                                  "foreach (['" +
                                      bigintQuery("Order Id") + "', '" + bigintQuery("Serial") +
                                      "'] as $q) {\n"
                                      "    $s = odbc_prepare($c, $q);\n"
                                      "    if (!$s || !odbc_execute($s, ['9007199254740995'])) { echo 'FAILED ', "
                                      "odbc_errormsg($c), \"\\n\"; exit(1); }\n"
                                      "}\n");
    ASSERT_EQ(php.exitCode, 0) << php.output;
    // (odbc_execute alone asks for the result's columns only: the value is
    // in that request.)
    EXPECT_GE(sentHolding("WHERE \"Orders\".\"Order Id\" = 9007199254740993"), 1u) << all();
    EXPECT_GE(sentHolding("WHERE \"Orders\".\"Serial\" = 9007199254740993"), 1u) << all();
    EXPECT_GE(sentHolding("\"Orders\".\"Order Id\" = 9007199254740995"), 1u) << all();
    EXPECT_GE(sentHolding("\"Orders\".\"Serial\" = 9007199254740995"), 1u) << all();
    expectNoneRounded();
}

// A page whose second row holds a cell that is not what its column says
// between good ones: a date no calendar has (year 0, 22007), a text of bytes
// that are no UTF-8 (22018; a NUL or a surrogate by reference is read so too,
// see HostileAnswersEndToEndTest). That cell is refused when it is read, the
// rows before and after it are read as they are, and the bad value is never
// handed out altered.
struct BadCell {
    const char* name;
    const char* type;       // of column D
    const char* rows;       // JSON rows of I and D
    const char* state;      // the refusal
    const char* pyodbcRows; // what pyodbc prints
};

const BadCell kBadCells[] = {
    {"DateOfYearZero", "date", R"([[1, "2024-01-31"], [2, "0000-05-17"], [3, "2024-02-29"], [4, "0000-00-00"]])",
     "22007", "ROW 1 2024-01-31\nERROR 22007\nROW 3 2024-02-29\nROW 4 None\nEND\n"},
    {"TextNotUtf8", "varchar",
     "[[1, \"one\"], [2, \"b\xff\xc3\x28"
     "c\"], [3, \"three\"], [4, \"four\"]]",
     "22018", "ROW 1 one\nERROR 22018\nROW 3 three\nROW 4 four\nEND\n"},
};

std::string badCellScenario(const BadCell& c)
{
    return std::string(R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "I", "type": "integer"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Dates\"",
     "columns": [{"name": "I", "type": "integer"}, {"name": "D", "type": ")") +
           c.type + R"("}],
     "rows": )" +
           c.rows + R"(}
  ]
})";
}

const char* const kBadCellQuery = "SELECT \"T\".\"I\" AS \"Dates\", \"T\".\"D\" FROM \"S\".\"T\"";

class ScriptClientsBadCellTest : public ScriptClientsFixture, public testing::WithParamInterface<BadCell>
{
  protected:
    ScriptClientsBadCellTest() : ScriptClientsFixture(badCellScenario(GetParam())) {}
};

// pyodbc reads each cell with SQLGetData.
TEST_P(ScriptClientsBadCellTest, PyodbcGetDataRefusesTheBadCellAlone)
{
    const CommandResult r = dsn.python(std::string(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
cur.execute(')") + kBadCellQuery + R"(')
for attempt in range(6):
    try:
        row = cur.fetchone()
    except pyodbc.Error as e:
        print('ERROR', e.args[0])
        continue
    if row is None:
        break
    print('ROW', row[0], row[1])
print('END')
c.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, GetParam().pyodbcRows);
}

// DBD::ODBC binds every column (SQLBindCol) and reads rows with SQLFetch.
TEST_P(ScriptClientsBadCellTest, PerlBoundFetchRefusesTheBadCellsRowAlone)
{
    ASSERT_EQ(runCommand("/usr/bin/perl -MDBD::ODBC -e 1", {}).exitCode, 0)
        << "DBD::ODBC is not installed (scripts/install-deps.sh installs libdbd-odbc-perl)";
    const CommandResult r = run("/usr/bin/perl", "cells.pl", std::string(R"(use strict; use warnings; use DBI;
my $d = DBI->connect('dbi:ODBC:DSN=qv', 'alice', 'pw', {RaiseError => 0, PrintError => 0});
my $s = $d->prepare(')") + kBadCellQuery + R"(');
$s->execute or die $s->errstr;
while (1) {
    my @row = $s->fetchrow_array;
    if (!@row) { print 'ERROR ', $s->state, ' ', $s->errstr, "\n" if $s->err; last; }
    print 'ROW ', join(' ', map { defined $_ ? $_ : 'NULL' } @row), "\n";
}
print "END\n";
$s->finish;
$d->disconnect;
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string first = GetParam().pyodbcRows;
    EXPECT_EQ(r.output.rfind(first.substr(0, first.find('\n') + 1) + "ERROR " + GetParam().state, 0), 0u) << r.output;
    EXPECT_NE(r.output.find("column 2"), std::string::npos) << "the error names the column: " << r.output;
}

INSTANTIATE_TEST_SUITE_P(Cells, ScriptClientsBadCellTest, testing::ValuesIn(kBadCells),
                         [](const testing::TestParamInfo<BadCell>& info) { return std::string(info.param.name); });

} // namespace
