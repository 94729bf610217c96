/*
 * Locates report paths, select lists and sub-queries with regular expressions, and cuts, replaces
 * and rejoins the text around them. prepareReport turns a report's SQL into a block and tells
 * through prefix which column names it carries. cutFirstSubQuery and fillHoles are a pair: pieces
 * cut by repeated calls must be handed back in the same order, since they are matched to the holes
 * by position alone. The patterns are function-local statics, compiled at first use and shared by
 * later calls.
 */
#include "statement/ReportRewriteText.h"

#include "core/TraceLog.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/RewriteSupport.h"

#include <stdexcept>

namespace reportrewrite
{

using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

bool searchFrom(const std::wstring& text, size_t from, const Pattern& p, Match& m)
{
    if (from > text.size())
        return false;
    // match_prev_avail tells Boost that the character before the start may be read, which \b and
    // lookbehinds need; at position 0 there is none, so the flag must stay off.
    const auto flags = from > 0 ? boost::match_prev_avail : boost::match_default;
    try {
        return boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), m, p.re, flags);
    } catch (const boost::regex_error& e) {
        // boost::regex_error derives from std::runtime_error, so it has to be caught first; the
        // second handler gets other runtime errors, such as a search that grew too complex.
        throw rewrite::RegexFailure(p.dialect, true, e.code(), e.what());
    } catch (const std::runtime_error& e) {
        throw rewrite::RegexFailure(p.dialect, false, boost::regex_constants::error_unknown, e.what());
    }
}

std::wstring replaceOutsideQuotes(const std::wstring& text, const Pattern& p,
                                  const std::function<std::wstring(const std::wstring&)>& make)
{
    const std::wstring masked = rewrite::maskQuoted(text);
    std::wstring out;
    size_t copied = 0;
    size_t from = 0;
    Match m;
    while (from <= masked.size() && searchFrom(masked, from, p, m)) {
        // Offsets found in the masked copy are applied to text, which relies on masking keeping
        // the length; make thus receives the original characters.
        const size_t at = static_cast<size_t>(m[0].first - masked.cbegin());
        const size_t length = static_cast<size_t>(m.length(0));
        out.append(text, copied, at - copied);
        out += make(text.substr(at, length));
        copied = at + length;
        // An empty match would be found again at the same place, so the search moves one character
        // on; copied stays, and that character goes out with the next append.
        from = length == 0 ? copied + 1 : copied;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

size_t subQueryEnd(const std::wstring& text, size_t start)
{
    int depth = 1;
    for (size_t i = start; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"') {
            const size_t close = text.find(L'"', i + 1);
            if (close == std::wstring::npos)
                return text.size();
            i = close;
        } else if (c == L'(') {
            ++depth;
        } else if (c == L')' && --depth < 1) {
            return i;
        }
    }
    return text.size();
}

const Pattern& fromReportWithAlias(bool ignoreCase)
{
    static const wchar_t* const text = L"(FROM\\s+)((\"[^\"]*\"[\\.]*)+)(\\s+)((\"[^\"]*\"[\\.]*)+)";
    static const Pattern anyCase = rewrite::compile(text, Dialect::Ecma, true);
    static const Pattern exactCase = rewrite::compile(text, Dialect::Ecma, false);
    return ignoreCase ? anyCase : exactCase;
}

const Pattern& selectUpToFrom()
{
    static const Pattern p = rewrite::compile(
        L"(SELECT\\s*)(((\\\"[^\\\"]*\\\")|(\\([^\\)]*\\))|(?=FROM)|[\\s\\S])+)(FROM)", Dialect::Ecma, true);
    return p;
}

std::wstring quoted(const std::wstring& name)
{
    return rewrite::quotedIdentifier(name);
}

PreparedReport prepareReport(const std::wstring& reportSql, const std::wstring& whereCondition,
                             const Pattern& selectList,
                             const std::function<std::wstring(const std::wstring&)>& nameHead)
{
    PreparedReport out;
    std::wstring report = reportSql;
    // The clause is returned even when it stays in the block, so a caller must test whereRemoved
    // before adding it back.
    out.where = kssqlparser::findWhereClause(report);
    std::wstring sub = kssqlparser::extractFromSubQuery(report, false, L"", whereCondition);
    if (!out.where.empty() && !sub.empty() && out.where.find(sub) != std::wstring::npos) {
        const size_t at = report.find(out.where);
        if (at != std::wstring::npos) {
            report.erase(at, out.where.size());
            out.whereRemoved = true;
            // Clearing sub sends the report down the s_ path below, as if it had no FROM
            // sub-query.
            sub.clear();
        }
    }
    if (sub.empty()) {
        out.prefix = L"s_";
        out.block = report;
        return out;
    }
    Match m;
    if (!rewrite::search(report, selectList, &m))
        return out;
    out.prefix = L"ks_s_";
    // The block starts at the matched SELECT: text ahead of the match is not carried over.
    out.block = nameHead(m[0].str()) + m.suffix().str();
    return out;
}

const Pattern& subQueryOpening()
{
    static const Pattern p = rewrite::compile(L"(\\s+)(FROM|JOIN)(\\s+\\(\\s*)(SELECT\\s+)", Dialect::Ecma, true);
    return p;
}

bool cutFirstSubQuery(std::wstring& text, std::wstring& piece)
{
    Match m;
    if (!rewrite::search(text, subQueryOpening(), &m))
        return false;
    // The SELECT is cut out with the rest, so the next search finds the next
    // opening: every round takes the text one sub-query further.
    const size_t start = static_cast<size_t>(m[4].first - text.cbegin());
    // From " FROM (SELECT a FROM t) x" the piece is "SELECT a FROM t", and " FROM () x" remains. A
    // sub-query that never closes is cut to the end of text and leaves no hole for fillHoles.
    const size_t end = subQueryEnd(text, start);
    piece = text.substr(start, end - start);
    text.erase(start, end - start);
    return true;
}

std::wstring fillHoles(const std::wstring& text, const std::vector<std::wstring>& pieces)
{
    static const Pattern hole = rewrite::compile(L"(\\s+)(FROM|JOIN)(\\s+\\(\\s*\\))", Dialect::Ecma, true);
    std::wstring out;
    size_t copied = 0;
    size_t next = 0;
    Match m;
    while (searchFrom(text, copied, hole, m)) {
        const size_t at = static_cast<size_t>(m[0].first - text.cbegin());
        const size_t length = static_cast<size_t>(m.length(0));
        out.append(text, copied, at - copied);
        // The hole is copied without its last character, the closing parenthesis, which goes back
        // after the piece. The search resumes past the hole in text, so inserted pieces are not
        // scanned.
        out.append(text, at, length - 1);
        out += pieces.at(next++);
        out += L")";
        copied = at + length;
    }
    if (next != pieces.size())
        throw std::runtime_error("a cut-out sub-query has no place to go back to");
    out.append(text, copied, std::wstring::npos);
    return out;
}

void logFailure(const wchar_t* op, const std::exception& e)
{
    const auto* failure = dynamic_cast<const rewrite::RegexFailure*>(&e);
    if (failure || dynamic_cast<const boost::regex_error*>(&e))
        KSLOG(TL_ERROR, std::wstring(op) + L" : Exception : [%hs]", e.what());
    else
        KSLOGBLOCKA(TL_ERROR, std::wstring(op) + L" : Exception :", std::string(e.what()));
}

} // namespace reportrewrite
