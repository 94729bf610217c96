/*
 * Puts stored text in the place of a server's answer: whole SOAP answers chosen by switches, or
 * the columns and prompts of a report, read line by line. Files come from the QA folder under the
 * data folder, and each read first passes qaReplayHonoured, then the folder and file tests of
 * readReplayFile. A missing file counts as read and empty, a refused one as no replay, and callers
 * depend on that difference. The SOAP functions hand back raw text, while the report readers fill
 * result set columns or prompt lists directly. A per-thread file name, set by the caller through
 * setReplayedAnswerFile, lets answerOrigin say where an answer came from.
 */
#include "ksobiee/QAReplay.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/HttpTransport.h"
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

// The most a replay file is read when no bound is given: that of a live
// answer by default (MaxAnswerMB).
constexpr uint64_t kDefaultReplayBound = uint64_t(256) << 20;

// Empty means that no replay is recorded for this thread, and answerOrigin then names the server.
// The value stays until the same thread sets it again, so a thread going back to live answers has
// to set it empty.
thread_local std::wstring replayedFile;

// Reads a replay file whole, never more than maxBytes. A missing file gives
// an empty text and true; a file that fails the trust test gives false (it
// is not used at all), and so does one larger than the bound (tooLarge set).
bool readReplayFile(const std::wstring& path, std::string& content, uint64_t maxBytes = kDefaultReplayBound,
                    bool* tooLarge = nullptr)
{
    // Cleared ahead of the folder test, so that a refusal there cannot leave the caller's earlier
    // text looking like an answer.
    content.clear();
    // A data folder that is not this user's own: anyone may have put the file there.
    if (const std::string refused = userFolderProblem(); !refused.empty()) {
        KSLOG(TL_WARN, L"QA replay file ignored: %ws (%hs)", path, refused);
        return false;
    }
    const int rc = ksplatform::readOwnerOnlyFile(nativePath(path), content, maxBytes);
    if (rc == 0)
        return true;
    if (rc == ENOENT) {
        KSLOG(TL_INFO, L"file(%ws) does not exist", path);
        return true;
    }
    if (rc == EFBIG) {
        // The shift turns bytes into whole megabytes for the message: 268435456 >> 20 gives 256.
        KSLOG(TL_ERROR, L"QA replay file not read: %ws is larger than %hs", path,
              std::to_string(maxBytes >> 20) + " MB (MaxAnswerMB)");
        // The flag is only ever raised here, never lowered, so the caller must start it at false.
        if (tooLarge)
            *tooLarge = true;
        return false;
    }
    // Every other error code ends here too; the number in brackets tells them apart.
    KSLOG(TL_WARN, L"QA replay file ignored (not owned by the user, or writable by others): %ws [%d]", path, rc);
    return false;
}

// The answer file of a SOAP request chosen by the switches, or null.
const wchar_t* answerFileFor(const std::wstring& action, const std::wstring& requestBody)
{
    const AppConstants& app = getAppConstants();
    // This switch takes precedence: while it is on, an action matching none of the four names
    // gives null and the other switch is not looked at. Matching is by case-sensitive substring,
    // so the action may carry a prefix or quotes around the name.
    if (app.qaSwitch(L"@ReadCustomerSOAPResponse")) {
        if (contains(action, L"generateReportSQL"))
            return L"generateReportSQL.txt";
        if (contains(action, L"executeSQLQuery"))
            return L"sqlResponse.txt";
        if (contains(action, L"executeXMLQuery"))
            return L"xmlResponse.txt";
        if (contains(action, L"getPromptedFilters"))
            return L"promptResponse.txt";
        return nullptr;
    }
    if (app.qaSwitch(L"@CustomSoapResponse") && contains(requestBody, L"SAWRowsetSchemaAndData"))
        return L"CustomSOAPResponse_Fetch.txt";
    return nullptr;
}

// "@PBINullDate": the Power BI first-rows query with ORDER BY.
const wchar_t* nullDateFileFor(const std::wstring& action, const std::wstring& requestBody)
{
    if (!getAppConstants().qaSwitch(L"@PBINullDate") || !contains(action, L"executeSQLQuery") ||
        !contains(requestBody, L"FETCH FIRST 501") || !contains(requestBody, L"Order"))
        return nullptr;
    return L"Response_timestampreports.txt";
}

// The lines of a report replay file as wide texts (UTF-8, CR LF or LF).
// A file past maxBytes (the bound of a live answer), or one not trusted,
// gives no lines; unread, when given, is then set.
std::vector<std::wstring> replayLines(const std::wstring& caption, const wchar_t* suffix, uint64_t maxBytes,
                                      bool* unread = nullptr)
{
    std::vector<std::wstring> lines;
    std::string content;
    // False comes back both for a refused file and for QA mode being off, so unread alone does not
    // tell which. Callers ask qaReplayHonoured again before they word an error.
    if (!readReplayText(caption, suffix, maxBytes, content)) {
        if (unread)
            *unread = true;
        return lines;
    }
    std::istringstream in(content);
    std::string line;
    // Blank lines are kept as empty entries, a last line without a line end still counts, and a
    // final line end adds no extra entry. The file is split at LF, so "a\r\n" arrives as "a\r" and
    // loses its CR below.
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
    // Group 1 is the value with its brackets, group 2 the inside. The match is the shortest one,
    // so the value ends at the first closing bracket: "ColName:[a]b]" gives "a". Without a match
    // value keeps what it held, which lets callers ignore the result for optional tags.
    if (!boost::regex_search(line, m, re))
        return false;
    value = m[2].str();
    return true;
}

// serverType keeps the type as the file names it, while sqlType is the one presented: NUMERIC
// becomes DOUBLE there, and other types are the same in both.
void setReplayTypes(ColumnInfo& col, const std::wstring& typeName)
{
    const int16_t t = static_cast<int16_t>(sqlTypeFromName(wideToUtf8Lenient(typeName)));
    col.serverType = t;
    col.sqlType = t == sqltype::NUMERIC ? sqltype::DOUBLE : t;
}

// What a report's replay reader gives its caller: the columns it read, or
// why there are none (QA mode off, a file that cannot be read, or one that
// holds no column), naming the file.
Outcome replayColumnsRead(const std::wstring& caption, const wchar_t* suffix, bool unread, size_t columns)
{
    const std::wstring path = qaReplayFilePath(caption, suffix);
    // Asked before unread, because unread is also set when QA mode is off and the message would
    // otherwise blame the file.
    if (!qaReplayHonoured())
        return Outcome::failure(L"the QA replay file " + path +
                                L" is not read (QA mode is off, or the settings file is not the user's own)");
    if (unread)
        return Outcome::failure(L"the QA replay file " + path +
                                L" cannot be read (larger than MaxAnswerMB, or not the user's own)");
    if (columns == 0)
        return Outcome::failure(L"the QA replay file " + path + L" gives no columns (missing, or no column line)");
    return Outcome::success();
}

} // namespace

std::wstring qaFolder()
{
    return joinPath(getAppConstants().dataFolder(), L"QA");
}

// Makes one file name out of a caption, so that it cannot name another folder. "Sales/2024"
// becomes "Sales_2024", and "/../x" becomes first "_.._x", then "____x". The mapping is not one to
// one: "a/b" and "a_b" share a file.
std::wstring qaReplayFilePath(const std::wstring& caption, const wchar_t* suffix)
{
    std::wstring name;
    name.reserve(caption.size());
    for (wchar_t c : caption)
        name += (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) ? L'_' : c;
    // Two dots in a row could still climb out when the suffix is empty or
    // the name is used as a path part elsewhere: no ".." survives.
    size_t at;
    // Each pass removes two dots and adds none, so the loop ends; "..." becomes "__." after one
    // pass.
    while ((at = name.find(L"..")) != std::wstring::npos)
        name.replace(at, 2, L"__");
    if (name.empty() || name == L".")
        name = L"_";
    return joinPath(qaFolder(), name + suffix);
}

// Nothing is remembered between calls: with QA mode on, each call checks the settings file again,
// and logs a warning each time it fails. Callers therefore test the cheaper conditions first.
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

bool readReplayText(const std::wstring& caption, const wchar_t* suffix, uint64_t maxBytes, std::string& content)
{
    content.clear();
    // The order matters: no replay file is opened unless QA mode is honoured.
    return qaReplayHonoured() && readReplayFile(qaReplayFilePath(caption, suffix), content, maxBytes);
}

bool readQAResponseFile(const std::wstring& action, const std::wstring& requestBody, std::string& answer)
{
    const wchar_t* file = answerFileFor(action, requestBody);
    // The file is chosen first, so a request that no switch applies to never costs a check of the
    // settings file.
    if (!file || !qaReplayHonoured())
        return false;
    return readReplayFile(joinPath(qaFolder(), file), answer);
}

bool readQANullDateResponse(const std::wstring& action, const std::wstring& requestBody, std::string& answer)
{
    const wchar_t* file = nullDateFileFor(action, requestBody);
    if (!file || !qaReplayHonoured())
        return false;
    return readReplayFile(joinPath(qaFolder(), file), answer);
}

QAReplayResult replaySoapAnswer(const std::wstring& action, const std::wstring& requestBody, std::string& answer,
                                uint64_t maxBytes)
{
    QAReplayResult result;
    // The candidates are tried in this order and the first one read wins. A missing file counts as
    // read, so it gives an empty answer with replayed set, and the second candidate is not tried.
    // A file refused for its ownership or rights lets the loop go on.
    for (const wchar_t* file : {answerFileFor(action, requestBody), nullDateFileFor(action, requestBody)}) {
        if (!file || !qaReplayHonoured())
            continue;
        result.file = joinPath(qaFolder(), file);
        if (readReplayFile(result.file, answer, maxBytes, &result.tooLarge)) {
            result.replayed = true;
            return result;
        }
        // Too large a file ends the search with result.file still set, so the caller can name the
        // file in its error.
        if (result.tooLarge)
            return result;
    }
    // The name may be that of a refused candidate, and nothing was replayed from it.
    result.file.clear();
    return result;
}

bool getSoapAnswerText(const std::wstring& action, const std::wstring& requestBody, std::string& answer,
                       std::string& httpBody)
{
    std::string replayed;
    // The second reader is asked only when the first gives false. httpBody is left untouched by a
    // replay and moved from otherwise, so the caller must not read it after a false result.
    if (readQAResponseFile(action, requestBody, replayed) || readQANullDateResponse(action, requestBody, replayed)) {
        answer = std::move(replayed);
        return true;
    }
    answer = std::move(httpBody);
    return false;
}

const std::wstring& replayedAnswerFile()
{
    // The reference is to the calling thread's own variable, so a later setReplayedAnswerFile on
    // that thread changes what it shows.
    return replayedFile;
}

void setReplayedAnswerFile(const std::wstring& file)
{
    replayedFile = file;
}

std::string answerOrigin(const std::wstring& serverUrl)
{
    if (!replayedFile.empty())
        return "the replay file " + wideToUtf8Lenient(replayedFile);
    return hostPortOfUrl(serverUrl);
}

// ---------------------------------------------------------------- report replay

Outcome CQuorvane::sendSqlQuery_ReportsUsingFile(const std::wstring& caption, ResultSet& rs)
{
    KSLOGF(TL_FUNC, "CQuorvane::sendSqlQuery_ReportsUsingFile", L"[ExecuteSqlQuery]");
    static const boost::wregex kTable(L"TableName:(\\[(.*?)\\])");
    static const boost::wregex kName(L"ColName:(\\[(.*?)\\])");
    static const boost::wregex kFormula(L"DisplayFormula:(\\[(.*?)\\])");
    static const boost::wregex kType(L"DataType:(\\[(.*?)\\])");
    int32_t added = 0;
    bool unread = false;
    for (const std::wstring& line :
         replayLines(caption, L"_executeSqlQuery.txt", getConnectionInfo().maxAnswerBytes, &unread)) {
        ColumnInfo col;
        // The name tag makes a line a column here; other lines are skipped before an ordinal is
        // used up. "ColName:[]" still matches and gives a column with an empty name.
        if (!tagValue(line, kName, col.name))
            continue;
        tagValue(line, kTable, col.tableName);
        tagValue(line, kFormula, col.displayFormula);
        if (!col.name.empty()) {
            // Runs before the quotes are changed, so it sees the name as the file has it.
            // Afterwards "Sales"."Units" reads 'Sales'.'Units'.
            hideCalculatedColumns(col);
            for (wchar_t& c : col.name)
                if (c == L'"')
                    c = L'\'';
        }
        // Position 4 is just past "saw_" in a formula that begins with it: in saw_12 it is the 1.
        if (col.displayFormula.find(L"saw_") != std::wstring::npos)
            col.sid = reportNumberAt(col.displayFormula, 4);
        if (col.name == L"0")
            col.hidden = 1;
        col.ordinal = added++;
        std::wstring type;
        // A KSID column has its type fixed and its DataType tag ignored, and is not nullable. A
        // column with neither the prefix nor a DataType keeps the types ColumnInfo starts with.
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
    return replayColumnsRead(caption, L"_executeSqlQuery.txt", unread, static_cast<size_t>(added));
}

Outcome CQuorvane::sendXmlQuery_ReportsUsingFile(const std::wstring& caption, ResultSet& rs, QueryOptions& options)
{
    KSLOGF(TL_FUNC, "CQuorvane::sendXmlQuery_ReportsUsingFile", L"[ExecuteXmlQuery]");
    // These tags need one blank after the colon, unlike those of the SQL reader, so the two kinds
    // of file cannot be swapped.
    static const boost::wregex kTable(L"TableName: (\\[(.*?)\\])");
    static const boost::wregex kName(L"ColName: (\\[(.*?)\\])");
    static const boost::wregex kFormula(L"SqlFormula: (\\[(.*?)\\])");
    static const boost::wregex kType(L"DataType: (\\[(.*?)\\])");
    int32_t ordinal = 0;
    if (!options.ksidReplaced) {
        rs.columns().push_back(ksidPseudoColumn());
        ordinal = 1;
    }
    // Remembers where the file's own columns begin, so the pseudo column does not count as one
    // read. With it and three column lines, ordinals run 1 to 3 and the count is 4 - 1 = 3.
    const int32_t first = ordinal;
    bool unread = false;
    for (const std::wstring& line :
         replayLines(caption, L"_executeXMLQuery.txt", getConnectionInfo().maxAnswerBytes, &unread)) {
        ColumnInfo col;
        tagValue(line, kTable, col.tableName);
        // Set even when the line turns out below to have no DataType and gives no column.
        if (tagValue(line, kFormula, col.sqlFormula) && col.sqlFormula.find(L"saw_") != std::wstring::npos)
            options.sawFormulaSeen = 1;
        tagValue(line, kName, col.name);
        std::wstring type;
        // Here the type tag, not the name, makes a line a column.
        if (!tagValue(line, kType, type))
            continue;
        setReplayTypes(col, type);
        col.ordinal = ordinal++;
        KSLOG(TL_INFO, L"TableName: [%ws]\tColName: [%ws]\tSqlFormula: [%ws]\tDataType: [%d]", col.tableName, col.name,
              col.sqlFormula, static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    return replayColumnsRead(caption, L"_executeXMLQuery.txt", unread, static_cast<size_t>(ordinal - first));
}

Outcome CQuorvane::getPromptColumnsUsingFile(const SubjectAreaInfo& report, std::vector<PromptFilterSet>& groups,
                                             std::vector<PromptedFilter>& prompts)
{
    static const boost::wregex kPair(L"(\\[(.*?)\\])(\\[(.*?)\\])");
    int32_t count = 0;
    std::wstring lastColumn;
    // A missing file is a report without prompts; one that cannot be read
    // would leave its prompts out unseen.
    bool unread = false;
    const std::vector<std::wstring> lines =
        replayLines(report.item.caption, L"_prompts.txt", getConnectionInfo().maxAnswerBytes, &unread);
    // With QA mode off unread is set as well, but that is passed over as a report without prompts.
    if (unread && qaReplayHonoured())
        return Outcome::failure(L"the QA replay file " + qaReplayFilePath(report.item.caption, L"_prompts.txt") +
                                L" cannot be read (larger than MaxAnswerMB, or not the user's own)");
    for (const std::wstring& line : lines) {
        boost::wsmatch m;
        // The two bracketed values must touch, as in "[Area][Sales.Units]"; group 2 is the first
        // inside and group 4 the second.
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
                // Sales."Net Units" becomes "Sales"."Net Units": the part already quoted is left
                // alone. The empty test must come first, as it guards the look at the first
                // character.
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
    // All prompts go into one group, named after the last pair line: three such lines give one
    // group with count 3. When that line's first value is empty, or there is no such line, no
    // group is added.
    if (!lastColumn.empty())
        groups.push_back(PromptFilterSet{lastColumn, count});
    return Outcome::success();
}
