/*
 * Recognises SQL that reads from a quoted path starting with a slash, and strips the leading
 * folder from quoted names; both functions log a std::exception instead of passing it on, so a
 * failed check counts as "no report query".
 */
#include "statement/RewriteSupport.h"
#include "statement/ReportReferences.h"

#include "core/TraceLog.h"
#include "statement/RewriteRegex.h"

using rewrite::Dialect;

bool isReportQuery(const std::wstring& sql)
{
    try {
        static const rewrite::Pattern fromPath = rewrite::compile(L"(FROM\\s+\"/)", Dialect::Ecma, true);
        return rewrite::search(sql, fromPath);
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(e);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    }
    return false;
}

// Each quoted name loses what stands before its first slash, and that slash: "Sales/2020/Orders"
// becomes "2020/Orders", and "/shared" becomes "shared". A failure midway leaves the names already
// rewritten as they are.
void RemoveParentTblName(std::wstring& sql, int showFolderInTableName)
{
    if (showFolderInTableName == 0 || sql.find(L'/') == std::wstring::npos)
        return;
    try {
        static const rewrite::Pattern quotedName = rewrite::compile(L"\"([^\"]*)\"", Dialect::Ecma, false);
        static const rewrite::Pattern firstFolder = rewrite::compile(L"\"([^/\"]*)(/)", Dialect::Ecma, false);
        // The search runs over an unchanging copy, because the replacements in sql would
        // invalidate the iterators held in m and from.
        const std::wstring work(sql);
        rewrite::Match m;
        auto from = work.cbegin();
        while (rewrite::search(from, work.cend(), quotedName, &m)) {
            const std::wstring name = m.str(0);
            const std::wstring renamed = rewrite::replaceAll(name, firstFolder, L"\"");
            // The name as it was, at its first occurrence: a name used twice is
            // rewritten once per match, left to right.
            const size_t at = sql.find(name);
            if (at != std::wstring::npos)
                sql.replace(at, name.size(), renamed);
            from = m[0].second;
        }
    } catch (const rewrite::RegexFailure& e) {
        KSLOG(TL_ERROR, L"RemoveParentTblName : Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOGBLOCKA(TL_ERROR, L"RemoveParentTblName : Exception :", std::string(e.what()));
    }
}
