/*
 * Recognises SQL that reads a table by a quoted path and strips the first folder segment from
 * quoted names. The stripping has two forms: one edits the quoted names where they stand in the
 * text, the other parses the SQL, changes the names in the tree and writes the text back from it.
 * Both return at once when the setting is 0 or the SQL has no slash. Exceptions derived from
 * std::exception are logged here and do not reach the caller.
 */
#include "statement/reports/ReportReferences.h"
#include "statement/rules/RewriteSupport.h"

#include "core/SqlLexis.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlTreeServices.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/RewriteRegex.h"

using rewrite::Dialect;

bool isReportQuery(const std::wstring& sql)
{
    // The short test for a quote followed by a slash stands first, so the regular expression runs
    // only when it succeeds. The pattern accepts white space or opening parentheses between the
    // keyword and the name: FROM (("/shared/a" matches as FROM "/shared/a" does.
    try {
        // A report table in brackets ("FROM ("/shared/..."."T" "a")") too.
        static const rewrite::Pattern fromPath =
            rewrite::compile(L"((FROM|JOIN)(\\s+|\\s*(\\(\\s*)+)\"/)", Dialect::Ecma, true);
        return rewrite::holdsKeyword(sql, L"\"/", true) &&
               rewrite::search(sqllexis::keptWithoutLiterals(sql), fromPath);
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(e);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    }
    return false;
}

void RemoveParentTblName(std::wstring& sql, int showFolderInTableName)
{
    if (showFolderInTableName == 0 || sql.find(L'/') == std::wstring::npos)
        return;
    try {
        static const rewrite::Pattern quotedName = rewrite::compile(L"\"([^\"]*)\"", Dialect::Ecma, false);
        static const rewrite::Pattern firstFolder = rewrite::compile(L"\"([^/\"]*)(/)", Dialect::Ecma, false);
        // The quoted names found where they stand (never in a literal or a
        // comment), each rewritten in place.
        const std::wstring work = sqllexis::withoutLiterals(sql);
        // Positions found in work are used to cut from sql, so the two must keep the same length.
        std::wstring out;
        size_t copied = 0;
        rewrite::Match m;
        auto from = work.cbegin();
        while (rewrite::search(from, work.cend(), quotedName, &m)) {
            const size_t at = static_cast<size_t>(m[0].first - work.cbegin());
            const size_t length = static_cast<size_t>(m.length(0));
            out.append(sql, copied, at - copied);
            // A match has to begin at a quote, so one segment goes per name: "A/B/C" becomes "B/C"
            // and not "C".
            out += rewrite::replaceAll(sql.substr(at, length), firstFolder, L"\"");
            copied = at + length;
            from = m[0].second;
        }
        out.append(sql, copied, std::wstring::npos);
        // Assigned after the loop has ended, so an exception during the search leaves sql as it
        // came in.
        sql = std::move(out);
    } catch (const rewrite::RegexFailure& e) {
        KSLOG(TL_ERROR, L"RemoveParentTblName : Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOGBLOCKA(TL_ERROR, L"RemoveParentTblName : Exception :", std::string(e.what()));
    }
}

namespace
{

// One quoted part of a name without its first folder segment.
bool removeFirstFolder(std::string& part)
{
    static const rewrite::Pattern firstFolder = rewrite::compile(L"\"([^/\"]*)(/)", Dialect::Ecma, false);
    if (part.find('/') == std::string::npos)
        return false;
    // The tree holds UTF-8 while the patterns work on wide text, hence the conversion both ways. A
    // part without a slash has already returned and is not converted.
    const std::string renamed = wideToUtf8Lenient(rewrite::replaceAll(utf8ToWideLenient(part), firstFolder, L"\""));
    const bool changed = renamed != part;
    part = renamed;
    return changed;
}

bool removeFirstFolder(kssqlparser::CSqlElementName& name)
{
    // Each call stands to the left of ||, so a change in one part does not short-circuit the work
    // on the next.
    bool changed = removeFirstFolder(name.outerQualifier);
    changed = removeFirstFolder(name.qualifier) || changed;
    return removeFirstFolder(name.objectName) || changed;
}

} // namespace

void RemoveParentTblNameUsingParser(std::wstring& sql, int showFolderInTableName)
{
    using namespace kssqlparser;
    if (showFolderInTableName == 0 || sql.find(L'/') == std::wstring::npos)
        return;
    try {
        ParsedText parsed(sql);
        if (!parsed.ok())
            return;
        bool changed = false;
        NodeList blocks; // every query block, sub-queries of FROM included
        collectQueryBlocks(parsed.root.get(), blocks);
        for (CSqlBase* node : blocks) {
            auto* block = dynamic_cast<CSqlQueryBlock*>(node);
            if (!block || !block->fromList || !block->fromList->children)
                continue;
            for (CSqlBase* item : *block->fromList->children) {
                if (!item || !item->children)
                    continue;
                for (CSqlBase* child : *item->children) {
                    if (auto* name = dynamic_cast<CSqlElementName*>(child)) {
                        changed = removeFirstFolder(*name) || changed;
                    } else if (child && child->kind == NK_EXPRESSION_BLOCK && child->children) {
                        // In a bracketed item the first name found is handled and the loop stops;
                        // later names in that block keep their folders.
                        for (CSqlBase* inner : *child->children) {
                            if (auto* first = dynamic_cast<CSqlElementName*>(inner)) {
                                changed = removeFirstFolder(*first) || changed;
                                break;
                            }
                        }
                    }
                }
            }
        }
        // Written back only when a name changed, so other text keeps its form.
        if (changed)
            sql = parsed.sql();
    } catch (const rewrite::RegexFailure& e) {
        KSLOG(TL_ERROR, L"RemoveParentTblNameUsingParser : Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOGBLOCKA(TL_ERROR, L"RemoveParentTblNameUsingParser : Exception :", std::string(e.what()));
    }
}
