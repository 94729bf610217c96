// Runs a list of statements through the shipped driver in one pyodbc process
// of a tool's name, against a fake BI server of the given scenario: for each
// statement the columns and rows the client got (or its error) and the SQL
// texts the server received while it ran.
#pragma once
#include "FakeBiDsn.h"
#include "SqlText.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct StatementRun {
    int columns = -1;
    std::vector<std::string> names; // the result's column names
    int rowCount = -1;
    // The rows' cells as text (numbers as fakebi::comparableNumber writes
    // them), with rows asked for.
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string error;
    std::vector<std::string> sent;

    // What the server received, one squeezed text a line, for a failure's message.
    std::string sentList() const
    {
        std::string out;
        for (const std::string& sql : sent)
            out += "\n  sent: " + squeezedSql(sql);
        return out;
    }
};

inline const char* const kToolStatementScript = R"py(import json, sys, html, pyodbc, decimal
statements = json.load(open(sys.argv[1]))
log = sys.argv[2]
with_rows = len(sys.argv) > 3 and sys.argv[3] == 'rows'
def executes():
    out = []
    for line in open(log):
        entry = json.loads(line)
        if entry.get('operation') != 'executeSQLQuery':
            continue
        body = entry.get('body', '')
        a, b = body.find('<v6:sql>'), body.find('</v6:sql>')
        out.append(html.unescape(body[a + 8:b]) if a >= 0 and b > a else '')
    return out
def cell(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return str(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, (float, decimal.Decimal)):
        f = float(v)
        return '%.0f' % f if f.is_integer() and abs(f) < 1e15 else '%.10g' % f
    return str(v)
c = pyodbc.connect(sys.argv[4] if len(sys.argv) > 4 else 'DSN=qv;UID=alice;PWD=pw', autocommit=True)
def literal(text):
    if text.startswith("'"):
        return text[1:-1].replace("''", "'")
    return float(text) if '.' in text else int(text)
for entry in statements:
    sql, _, given = entry.partition('\x1e')
    params = [literal(p) for p in given.split('\x1e')] if given else []
    before = len(executes())
    result = {}
    try:
        cur = c.cursor()
        cur.execute(sql, *params)
        result['columns'] = len(cur.description)
        result['names'] = [d[0] for d in cur.description]
        rows = cur.fetchall()
        result['rowCount'] = len(rows)
        if with_rows:
            result['rows'] = [[cell(v) for v in r] for r in rows]
        cur.close()
    except pyodbc.Error as e:
        result['error'] = str(e)
    result['sent'] = executes()[before:]
    print('RESULT ' + json.dumps(result))
)py";

// A statement with parameter markers and the values the client binds to
// them, in order, each written as its SQL literal ('East', 250, 2.5): the
// runner binds them as strings and numbers.
inline std::string withParameters(const std::string& sql, const std::vector<std::string>& literals)
{
    std::string out = sql;
    for (const std::string& value : literals)
        out += '\x1e' + value;
    return out;
}

// The statement's text with its bound values written in place of its
// markers (no marker stands in a literal of these statements).
inline std::string withValuesInPlace(const std::string& statement)
{
    std::string sql = statement.substr(0, statement.find('\x1e'));
    size_t at = statement.find('\x1e');
    size_t marker = 0;
    while (at != std::string::npos) {
        const size_t next = statement.find('\x1e', at + 1);
        const std::string value = statement.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        marker = sql.find('?', marker);
        if (marker == std::string::npos)
            throw std::invalid_argument("more values than markers in " + sql);
        sql.replace(marker, 1, value);
        marker += value.size();
        at = next;
    }
    return sql;
}

// Runs the statements in one process of the tool against the data source
// the caller set up in dir (its settings written there as it wants them).
// connection: the connection string ("" = the data source as alice).
inline std::vector<StatementRun> runToolStatementsIn(const TempDir& dir, FakeBiDsn& dsn, const ToolProcess& tool,
                                                     const std::vector<std::string>& statements, bool withRows = false,
                                                     int timeoutSeconds = 300,
                                                     const std::string& connection = std::string())
{
    rapidjson::StringBuffer list;
    rapidjson::Writer<rapidjson::StringBuffer> writer(list);
    writer.StartArray();
    for (const std::string& sql : statements)
        writer.String(sql.c_str());
    writer.EndArray();
    writeFile(dir.path() / "statements.json", list.GetString());
    writeFile(dir.path() / "tool.py", kToolStatementScript);
    const std::string command =
        toolCommand(dir, tool,
                    (dir.path() / "tool.py").string() + " " + (dir.path() / "statements.json").string() + " " +
                        dsn.server().logFile() + (withRows ? " rows" : " names") +
                        (connection.empty() ? std::string() : " \"" + connection + "\""));
    const CommandResult r = runCommand(command, dsn.env(), std::string(), timeoutSeconds);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<StatementRun> runs;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RESULT ", 0) != 0)
            continue;
        rapidjson::Document d;
        d.Parse(line.c_str() + 7);
        StatementRun run;
        if (d.HasMember("columns"))
            run.columns = d["columns"].GetInt();
        if (d.HasMember("names"))
            for (const auto& name : d["names"].GetArray())
                run.names.push_back(name.GetString());
        if (d.HasMember("rowCount"))
            run.rowCount = d["rowCount"].GetInt();
        if (d.HasMember("rows"))
            for (const auto& row : d["rows"].GetArray()) {
                std::vector<std::optional<std::string>> cells;
                for (const auto& v : row.GetArray())
                    cells.push_back(v.IsNull() ? std::nullopt : std::optional<std::string>(v.GetString()));
                run.rows.push_back(std::move(cells));
            }
        if (d.HasMember("error"))
            run.error = d["error"].GetString();
        for (const auto& sent : d["sent"].GetArray())
            run.sent.push_back(sent.GetString());
        runs.push_back(std::move(run));
    }
    EXPECT_EQ(runs.size(), statements.size()) << r.output;
    return runs;
}

// settings: the driver's settings file text ("" = none); dsnLines: more
// lines of the data source (e.g. "ShowReports=Yes\n").
inline std::vector<StatementRun> runToolStatements(const ToolProcess& tool, const std::string& scenarioJson,
                                                   const std::vector<std::string>& statements, bool withRows = false,
                                                   const std::string& settings = std::string(),
                                                   const std::string& dsnLines = std::string())
{
    TempDir dir;
    FakeBiDsn dsn(dir, scenarioJson, QV_DRIVER_PATH);
    if (!settings.empty())
        writeDriverSettings(dir, settings);
    if (!dsnLines.empty())
        std::ofstream(dir.path() / "odbc.ini", std::ios::app) << dsnLines;
    return runToolStatementsIn(dir, dsn, tool, statements, withRows);
}
