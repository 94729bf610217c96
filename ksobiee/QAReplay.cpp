#include "ksobiee/QAReplay.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "platform/Platform.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <sstream>

namespace
{

bool contains(const std::wstring& text, const wchar_t* what)
{
    return text.find(what) != std::wstring::npos;
}

// Reads a replay file whole. A missing file gives an empty text and true; a
// file that fails the trust test gives false (it is not used at all).
bool readReplayFile(const std::wstring& path, std::string& content)
{
    content.clear();
    const int rc = ksplatform::readOwnerOnlyFile(nativePath(path), content);
    if (rc == 0)
        return true;
    if (rc == ENOENT) {
        KSLOG(TL_INFO, L"file(%ws) does not exist", path);
        return true;
    }
    KSLOG(TL_WARN, L"QA replay file ignored (not owned by the user, or writable by others): %ws [%d]", path, rc);
    return false;
}

bool readAnswerFile(const wchar_t* name, std::string& answer)
{
    return readReplayFile(joinPath(qaFolder(), name), answer);
}

// The lines of a report replay file as wide texts (UTF-8, CR LF or LF).
std::vector<std::wstring> replayLines(const std::wstring& caption, const wchar_t* suffix)
{
    std::vector<std::wstring> lines;
    std::string content;
    if (!qaReplayHonoured() || !readReplayFile(qaReplayFilePath(caption, suffix), content))
        return lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(utf8ToWideLenient(line));
    }
    return lines;
}

// The first bracketed value after a tag: "Tag[value]" (or "Tag [value]").
bool tagValue(const std::wstring& line, const boost::wregex& re, std::wstring& value)
{
    boost::wsmatch m;
    if (!boost::regex_search(line, m, re))
        return false;
    value = m[2].str();
    return true;
}

void setReplayTypes(ColumnInfo& col, const std::wstring& typeName)
{
    const int16_t t = static_cast<int16_t>(sqlTypeFromName(wideToUtf8Lenient(typeName)));
    col.serverType = t;
    col.sqlType = t == sqltype::NUMERIC ? sqltype::DOUBLE : t;
}

} // namespace

std::wstring qaFolder()
{
    return joinPath(getAppConstants().dataFolder(), L"QA");
}

std::wstring qaReplayFilePath(const std::wstring& caption, const wchar_t* suffix)
{
    std::wstring name;
    name.reserve(caption.size());
    for (wchar_t c : caption)
        name += (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) ? L'_' : c;
    // Two dots in a row could still climb out when the suffix is empty or
    // the name is used as a path part elsewhere: no ".." survives.
    size_t at;
    while ((at = name.find(L"..")) != std::wstring::npos)
        name.replace(at, 2, L"__");
    if (name.empty() || name == L".")
        name = L"_";
    return joinPath(qaFolder(), name + suffix);
}

bool qaReplayHonoured()
{
    const AppConstants& app = getAppConstants();
    if (!app.qaMode())
        return false;
    const int rc = ksplatform::checkOwnerOnlyFile(nativePath(app.configFile()));
    if (rc == 0)
        return true;
    KSLOG(TL_WARN, L"QA mode ignored: the settings file is not owned by the user or is writable by others: %ws [%d]",
          app.configFile(), rc);
    return false;
}

bool readQAResponseFile(const std::wstring& action, const std::wstring& requestBody, std::string& answer)
{
    const AppConstants& app = getAppConstants();
    const wchar_t* file = nullptr;
    if (app.qaSwitch(L"@ReadCustomerSOAPResponse")) {
        if (contains(action, L"generateReportSQL"))
            file = L"generateReportSQL.txt";
        else if (contains(action, L"executeSQLQuery"))
            file = L"sqlResponse.txt";
        else if (contains(action, L"executeXMLQuery"))
            file = L"xmlResponse.txt";
        else if (contains(action, L"getPromptedFilters"))
            file = L"promptResponse.txt";
        else
            return false;
    } else if (app.qaSwitch(L"@CustomSoapResponse") && contains(requestBody, L"SAWRowsetSchemaAndData")) {
        file = L"CustomSOAPResponse_Fetch.txt";
    } else {
        return false;
    }
    if (!qaReplayHonoured())
        return false;
    return readAnswerFile(file, answer);
}

bool readQANullDateResponse(const std::wstring& action, const std::wstring& requestBody, std::string& answer)
{
    if (!getAppConstants().qaSwitch(L"@PBINullDate") || !contains(action, L"executeSQLQuery") ||
        !contains(requestBody, L"FETCH FIRST 501") || !contains(requestBody, L"Order"))
        return false;
    if (!qaReplayHonoured())
        return false;
    return readAnswerFile(L"Response_timestampreports.txt", answer);
}

bool getSoapAnswerText(const std::wstring& action, const std::wstring& requestBody, std::string& answer,
                       std::string& httpBody)
{
    std::string replayed;
    if (readQAResponseFile(action, requestBody, replayed) || readQANullDateResponse(action, requestBody, replayed)) {
        answer = std::move(replayed);
        return true;
    }
    answer = std::move(httpBody);
    return false;
}

// ---------------------------------------------------------------- report replay

int CQuorvane::sendSqlQuery_ReportsUsingFile(const std::wstring& caption, ResultSet& rs)
{
    KSLOGF(TL_FUNC, "CQuorvane::sendSqlQuery_ReportsUsingFile", L"[ExecuteSqlQuery]");
    static const boost::wregex kTable(L"TableName:(\\[(.*?)\\])");
    static const boost::wregex kName(L"ColName:(\\[(.*?)\\])");
    static const boost::wregex kFormula(L"DisplayFormula:(\\[(.*?)\\])");
    static const boost::wregex kType(L"DataType:(\\[(.*?)\\])");
    int32_t added = 0;
    for (const std::wstring& line : replayLines(caption, L"_executeSqlQuery.txt")) {
        ColumnInfo col;
        if (!tagValue(line, kName, col.name))
            continue;
        tagValue(line, kTable, col.tableName);
        tagValue(line, kFormula, col.displayFormula);
        if (!col.name.empty()) {
            hideCalculatedColumns(col);
            for (wchar_t& c : col.name)
                if (c == L'"')
                    c = L'\'';
        }
        if (col.displayFormula.find(L"saw_") != std::wstring::npos)
            col.sid = reportNumberAt(col.displayFormula, 4);
        if (col.name == L"0")
            col.hidden = 1;
        col.ordinal = added++;
        std::wstring type;
        if (col.name.compare(0, 4, L"KSID") == 0) {
            col.ksid = 1;
            col.sqlType = sqltype::WVARCHAR;
        } else if (tagValue(line, kType, type)) {
            setReplayTypes(col, type);
        }
        col.nullable = col.ksid ? 0 : 1;
        KSLOG(TL_INFO, L"ExecuteSqlQuery: TableName:[%ws]\tColName:[%ws]\tDisplayFormula:[%ws]\tDataType:[%d]",
              col.tableName, col.name, col.displayFormula, static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    return 0;
}

int CQuorvane::sendXmlQuery_ReportsUsingFile(const std::wstring& caption, ResultSet& rs, QueryOptions& options)
{
    KSLOGF(TL_FUNC, "CQuorvane::sendXmlQuery_ReportsUsingFile", L"[ExecuteXmlQuery]");
    static const boost::wregex kTable(L"TableName: (\\[(.*?)\\])");
    static const boost::wregex kName(L"ColName: (\\[(.*?)\\])");
    static const boost::wregex kFormula(L"SqlFormula: (\\[(.*?)\\])");
    static const boost::wregex kType(L"DataType: (\\[(.*?)\\])");
    int32_t ordinal = 0;
    if (!options.ksidReplaced) {
        rs.columns().push_back(ksidPseudoColumn());
        ordinal = 1;
    }
    for (const std::wstring& line : replayLines(caption, L"_executeXMLQuery.txt")) {
        ColumnInfo col;
        tagValue(line, kTable, col.tableName);
        if (tagValue(line, kFormula, col.sqlFormula) && col.sqlFormula.find(L"saw_") != std::wstring::npos)
            options.sawFormulaSeen = 1;
        tagValue(line, kName, col.name);
        std::wstring type;
        if (!tagValue(line, kType, type))
            continue;
        setReplayTypes(col, type);
        col.ordinal = ordinal++;
        KSLOG(TL_INFO, L"TableName: [%ws]\tColName: [%ws]\tSqlFormula: [%ws]\tDataType: [%d]", col.tableName, col.name,
              col.sqlFormula, static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    return 0;
}

int CQuorvane::getPromptColumnsUsingFile(const SubjectAreaInfo& report, std::vector<PromptFilterSet>& groups,
                                         std::vector<PromptedFilter>& prompts)
{
    static const boost::wregex kPair(L"(\\[(.*?)\\])(\\[(.*?)\\])");
    int32_t count = 0;
    std::wstring lastColumn;
    for (const std::wstring& line : replayLines(report.item.caption, L"_prompts.txt")) {
        boost::wsmatch m;
        if (!boost::regex_search(line, m, kPair))
            continue;
        PromptedFilter prompt;
        prompt.subjectArea = m[2].str();
        lastColumn = prompt.subjectArea;
        const std::wstring value = m[4].str();
        if (!value.empty()) {
            // Each unquoted part of a dotted name gets its double quotes.
            std::vector<std::wstring> parts = splitQualifiedName(value, L'.');
            for (size_t i = 0; i < parts.size(); ++i) {
                if (!parts[i].empty() && parts[i][0] != L'"')
                    quoteString(parts[i], true);
                if (i)
                    prompt.formula += L'.';
                prompt.formula += parts[i];
            }
        }
        ++count;
        KSLOG(TL_INFO, L"Prompt Columns : [%ws][%ws]", prompt.subjectArea, prompt.formula);
        prompts.push_back(std::move(prompt));
    }
    if (!lastColumn.empty())
        groups.push_back(PromptFilterSet{lastColumn, count});
    return 0;
}
