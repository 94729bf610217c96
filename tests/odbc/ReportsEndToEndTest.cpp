// Reports mode of the shipped driver through unixODBC and pyodbc against the
// fake BI server's three-level report catalog: the user's own folder walked
// when no cached list serves, a folder named by the client walked and kept in
// the cache file, the reports listed as schemas and tables, a report's columns
// from its XML schema, and a second process walking the cached folders.
#include "FakeBiDsn.h"
#include "core/TextHelpers.h"
#include "statement/BICache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string catalogScenario()
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_catalog.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* const kConnect =
    "pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes;IncludeMyFolderReports=yes')";

class ReportsEndToEndTest : public testing::Test {
protected:
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(), QV_DRIVER_PATH};

    CommandResult python(const std::string& script)
    {
        writeFile(dir.path() / "script.py", "import pyodbc\nc = " + std::string(kConnect) + "\ncur = c.cursor()\n" + script);
        return runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), dsn.env());
    }

    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }

    std::vector<std::string> walked()
    {
        std::vector<std::string> out;
        for (const std::string& op : dsn.operations())
            if (op == "getSubItems" || op == "getItemInfo")
                out.push_back(op);
        return out;
    }

    std::filesystem::path cacheFolder() const { return dir.path() / "Kestrova" / "Quorvane" / "cache"; }
};

TEST_F(ReportsEndToEndTest, PyodbcListsReportsAndTheirColumns)
{
    const CommandResult r = python(R"(
print('MINE', [(r.table_cat, r.table_schem, r.table_name, r.table_type) for r in cur.tables(schema='%')])
print('FOLDER', cur.tables(schema='/shared/Sales').fetchall())
print('ALL', [(r.table_schem, r.table_type) for r in cur.tables(schema='%')])
print('REPORT', [(r.table_cat, r.table_schem, r.table_name, r.table_type, r.remarks) for r in cur.tables(schema='/shared/Sales/Revenue')])
cols = cur.columns(schema='/shared/Sales/Revenue', table='Revenue').fetchall()
print('COLS', [(r.table_schem, r.table_name, r.column_name, r.data_type, r.ordinal_position) for r in cols])
print('SINGLE', [(r.table_schem, r.table_name) for r in cur.tables(schema='/shared/HR/Headcount')])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // No cached list: the user's own folder.
    EXPECT_EQ(line(r, "MINE"), "[('http://127.0.0.1', '/users/alice/My Report', None, 'VIEW')]") << r.output;
    EXPECT_EQ(line(r, "FOLDER"), "[]") << "a folder is no schema; its reports are added";
    EXPECT_EQ(line(r, "ALL"), "[('/shared/Sales/EMEA/Germany', 'VIEW'), ('/shared/Sales/EMEA/Q1Plan', 'VIEW'), "
                              "('/shared/Sales/Revenue', 'VIEW'), ('/users/alice/My Report', 'VIEW')]");
    EXPECT_EQ(line(r, "REPORT"), "[('http://127.0.0.1', '/shared/Sales/Revenue', None, 'VIEW', '/shared/Sales/Revenue'), "
                                 "('http://127.0.0.1', '/shared/Sales/Revenue', 'Revenue', 'TABLE', 'Revenue')]");
    EXPECT_EQ(line(r, "COLS"), "[('/shared/Sales/Revenue', 'Revenue', 'Region', -9, 1), "
                               "('/shared/Sales/Revenue', 'Revenue', 'Revenue', 8, 2)]");
    EXPECT_EQ(line(r, "SINGLE"), "[('/shared/HR/Headcount', None), ('/shared/HR/Headcount', 'Headcount')]");

    // The folder and the single report named by the client are kept in the
    // data source's cache file; the report's schema answer in its ".resp" file.
    const std::string list = readFile(cacheFolder() / (wideToUtf8(cacheFileBaseName(L"qv")) + ".Reports.List"));
    EXPECT_NE(list.find("\"/shared/Sales\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"/shared/HR/Headcount\""), std::string::npos) << list;
    int answers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolder()))
        answers += entry.path().extension() == ".resp";
    EXPECT_EQ(answers, 2);

    // A second process: the cached folder is walked again (in parallel, level
    // by level), the user's own folder too (the user's section lists nothing).
    const CommandResult again = python(R"(
print('ALL', [r.table_schem for r in cur.tables(schema='%')])
)");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(line(again, "ALL"), "['/shared/HR/Headcount', '/shared/Sales/EMEA/Germany', '/shared/Sales/EMEA/Q1Plan', "
                                  "'/shared/Sales/Revenue', '/users/alice/My Report']");
}

} // namespace
