// Shared text rewrites over query text and through the parse tree.
#include "sqlparser/SqlTextRewrites.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTreeServices.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <memory>

namespace kssqlparser
{

namespace
{

// A Perl-syntax pattern, case-insensitive. Matching non-ASCII letters without
// case needs a UTF-8 locale on the regex object; the process locale is never touched.
boost::wregex perlNoCase(const wchar_t* pattern)
{
    boost::wregex re;
    re.imbue(utf8Locale());
    re.assign(pattern, boost::regex::perl | boost::regex::icase);
    return re;
}

// Stands in for every character inside a literal or quoted name: no letter,
// blank, parenthesis or quote, so that no pattern or count sees it.
constexpr wchar_t kMasked = L'\uE000';

// Copy of the text of the same length in which the characters inside
// single-quoted literals and double-quoted names are masked (the quote
// characters stay). Positions in the copy are positions in the text.
std::wstring maskQuoted(const std::wstring& text)
{
    std::wstring masked(text);
    wchar_t quote = 0;
    for (wchar_t& c : masked) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                c = kMasked;
        } else if (c == L'\'' || c == L'"') {
            quote = c;
        }
    }
    return masked;
}

bool isWordChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

bool isBlank(wchar_t c)
{
    return isWhiteSpaceChar(c);
}

std::wstring trimWide(const std::wstring& text)
{
    size_t first = 0;
    while (first < text.size() && isBlank(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// True when the (masked) text is one parenthesised group.
bool isParenthesised(const std::wstring& masked)
{
    if (masked.size() < 2 || masked.front() != L'(' || masked.back() != L')')
        return false;
    int depth = 0;
    for (size_t i = 0; i < masked.size(); ++i) {
        if (masked[i] == L'(')
            ++depth;
        else if (masked[i] == L')' && --depth == 0 && i + 1 != masked.size())
            return false;
    }
    return depth == 0;
}

// True when a keyword starts at position i of the masked text (at a word start).
bool keywordAt(const std::wstring& masked, size_t i, const boost::wregex& keywords)
{
    if (i > 0 && isWordChar(masked[i - 1]))
        return false;
    boost::wsmatch match;
    return boost::regex_search(masked.cbegin() + static_cast<std::ptrdiff_t>(i), masked.cend(), match, keywords,
                               boost::match_continuous);
}

// End of the condition that starts at `start`: the ")" that closes its
// enclosing group, a ";" or a clause keyword at its own depth, or the end.
size_t conditionEnd(const std::wstring& masked, size_t start)
{
    static const boost::wregex clauses =
        perlNoCase(L"(?:GROUP\\s+BY|ORDER\\s+BY|HAVING|OFFSET|FETCH|UNION|INTERSECT|EXCEPT|MINUS|LIMIT)\\b");
    int depth = 0;
    for (size_t i = start; i < masked.size(); ++i) {
        const wchar_t c = masked[i];
        if (c == L'(') {
            ++depth;
        } else if (c == L')') {
            if (depth == 0)
                return i;
            --depth;
        } else if (depth == 0 && (c == L';' || (isWordChar(c) && keywordAt(masked, i, clauses)))) {
            return i;
        }
    }
    return masked.size();
}

// " WHERE cond" -> " WHERE (cond)" unless cond is one parenthesised group.
std::wstring parenthesisedWhereText(const std::wstring& whereText)
{
    size_t i = 0;
    while (i < whereText.size() && isBlank(whereText[i]))
        ++i;
    if (whereText.size() < i + 6 || compareIgnoringCaseAndBlanks(whereText.substr(i, 5), L"where") != 0 ||
        !isBlank(whereText[i + 5]))
        return whereText;
    size_t start = i + 5;
    while (start < whereText.size() && isBlank(whereText[start]))
        ++start;
    size_t end = whereText.size();
    while (end > start && isBlank(whereText[end - 1]))
        --end;
    const std::wstring condition = whereText.substr(start, end - start);
    if (condition.empty() || isParenthesised(maskQuoted(condition)))
        return whereText;
    return whereText.substr(0, start) + L"(" + condition + L")" + whereText.substr(end);
}

struct Edit {
    size_t position;
    size_t length; // characters replaced
    std::wstring text;
};

// Applies edits that do not overlap, from the last to the first.
std::wstring applyEdits(std::wstring text, std::vector<Edit> edits)
{
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        if (a.position != b.position)
            return a.position > b.position;
        return a.length > b.length; // at one position the replacement goes first, the insertion lands before it
    });
    for (const Edit& edit : edits)
        text.replace(edit.position, edit.length, edit.text);
    return text;
}

// Every WHERE keyword outside literals becomes whereText + " AND (" and its
// condition gets its closing ")".
std::wstring addToExistingWhere(const std::wstring& query, const std::wstring& masked, const boost::wregex& where,
                                const std::wstring& whereText)
{
    const std::wstring added = parenthesisedWhereText(whereText);
    std::vector<Edit> edits;
    for (boost::wsregex_iterator it(masked.begin(), masked.end(), where), end; it != end; ++it) {
        const size_t position = static_cast<size_t>(it->position());
        const size_t conditionStart = position + static_cast<size_t>(it->length());
        size_t conditionStop = conditionEnd(masked, conditionStart);
        while (conditionStop > conditionStart && isBlank(masked[conditionStop - 1]))
            --conditionStop;
        if (conditionStop == conditionStart) {
            edits.push_back({position, static_cast<size_t>(it->length()), added + L" "});
            continue;
        }
        if (isParenthesised(masked.substr(conditionStart, conditionStop - conditionStart))) {
            edits.push_back({position, static_cast<size_t>(it->length()), added + L" AND "});
            continue;
        }
        edits.push_back({position, static_cast<size_t>(it->length()), added + L" AND ("});
        edits.push_back({conditionStop, 0, L")"});
    }
    return applyEdits(query, std::move(edits));
}

// whereText goes in front of every match of the clause pattern.
std::wstring insertBeforeClause(const std::wstring& query, const std::wstring& masked, const boost::wregex& clause,
                                const std::wstring& whereText)
{
    std::vector<Edit> edits;
    for (boost::wsregex_iterator it(masked.begin(), masked.end(), clause), end; it != end; ++it)
        edits.push_back({static_cast<size_t>(it->position()), 0, whereText + L" "});
    return applyEdits(query, std::move(edits));
}

void logRegexFailure(const wchar_t* operation, const std::exception& error)
{
    KSLOG(TL_ERROR, L"%ws : Exception : [%hs]", operation, error.what());
}

void logOtherFailure(const wchar_t* operation, const std::exception& error)
{
    KSLOGBLOCKA(TL_ERROR, std::wstring(operation) + L" : Exception :", std::string(error.what()));
}

// The text after the first "FROM (" up to the parenthesis that closes it.
std::wstring cutFromSubQueryText(const std::wstring& text)
{
    static const boost::wregex fromOpen = perlNoCase(L"(\\s*FROM\\s*\\(\\s*)");
    const std::wstring masked = maskQuoted(text);
    boost::wsmatch match;
    if (!boost::regex_search(masked, match, fromOpen))
        return std::wstring();
    std::wstring result;
    int depth = 1;
    for (size_t i = static_cast<size_t>(match.position() + match.length()); i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\'' || c == L'"') {
            // A literal or quoted name is copied whole; an unclosed one runs to the end.
            const size_t close = text.find(c, i + 1);
            const size_t stop = close == std::wstring::npos ? text.size() : close + 1;
            result.append(text, i, stop - i);
            i = stop - 1;
            continue;
        }
        if (c == L'(') {
            ++depth;
        } else if (c == L')' && --depth == 0) {
            break;
        }
        result += c;
    }
    return result;
}

struct ParsedQuery {
    SqlParserContext context; // outlives the tree
    std::unique_ptr<CSqlQueryMain> root;
    CSqlQueryBlock* block = nullptr;

    explicit ParsedQuery(const std::wstring& text) : root(new CSqlQueryMain(&context)) { block = root->parse(text); }
    bool hasSelectList() const { return block && block->selectList; }
};

// The number of "." separated parts of a block path.
size_t pathDepth(const std::wstring& path)
{
    return static_cast<size_t>(std::count(path.begin(), path.end(), L'.'));
}

} // namespace

std::wstring extractFromSubQuery(const std::wstring& query, bool addCondition, const std::wstring& unionKeyword,
                                 const std::wstring& condition)
{
    std::wstring result;
    try {
        result = cutFromSubQueryText(query);
    } catch (const boost::regex_error& error) {
        logRegexFailure(L"extractFromSubQuery", error);
        return std::wstring();
    } catch (const std::exception& error) {
        logOtherFailure(L"extractFromSubQuery", error);
        return std::wstring();
    }
    if (!result.empty() && !unionKeyword.empty())
        dropUnionBrackets(result, addCondition, unionKeyword, condition);
    return result;
}

std::wstring extractFromSubQueryUsingParser(const std::wstring& query, bool addCondition,
                                            const std::wstring& unionKeyword, const std::wstring& condition,
                                            const QueryBlockInfoList& descriptions, bool useDescriptions)
{
    std::wstring result;
    try {
        ParsedQuery parsed(query);
        if (!parsed.hasSelectList() || !parsed.block->fromList)
            return std::wstring();
        std::string from;
        parsed.block->fromList->toSql(from, 0, 0);
        result = cutFromSubQueryText(utf8ToWide(from));
    } catch (const boost::regex_error& error) {
        logRegexFailure(L"extractFromSubQueryUsingParser", error);
        return std::wstring();
    } catch (const std::exception& error) {
        logOtherFailure(L"extractFromSubQueryUsingParser", error);
        return std::wstring();
    }
    if (!unionKeyword.empty()) {
        if (useDescriptions)
            removeBracketsFromUnionQueryUsingParser(result, descriptions, addCondition, condition);
        else
            dropUnionBrackets(result, addCondition, unionKeyword, condition);
    }
    return result;
}

void dropUnionBrackets(std::wstring& text, bool addCondition, const std::wstring& unionKeyword,
                       const std::wstring& condition)
{
    if (!text.empty() && text[0] == L'(')
        removeBracketsFromUnionQuery(text, addCondition, unionKeyword, condition);
}

void removeBracketsFromUnionQuery(std::wstring& text, bool addCondition, const std::wstring& unionKeyword,
                                  const std::wstring& condition)
{
    KSFUNC(TL_FUNC, "removeBracketsFromUnionQuery");
    std::wstring output;
    try {
        static const boost::wregex setOperator =
            perlNoCase(L"(?:UNION(?:\\s+ALL)?|INTERSECT(?:\\s+ALL)?|EXCEPT(?:\\s+ALL)?|MINUS)\\b");
        const std::wstring masked = maskQuoted(text);
        // Branches are the parts between the set operators of the union itself
        // (depth 0); a set operator inside a branch's own sub-queries does not
        // split. Each branch is followed by its own operator (UNION, MINUS,
        // INTERSECT, EXCEPT), as the text has it.
        std::vector<std::pair<size_t, size_t>> parts;
        std::vector<std::wstring> operators;
        size_t partStart = 0;
        int depth = 0;
        for (size_t i = 0; i < masked.size(); ++i) {
            const wchar_t c = masked[i];
            if (c == L'(') {
                ++depth;
            } else if (c == L')') {
                --depth;
            } else if (depth == 0 && isWordChar(c) && keywordAt(masked, i, setOperator)) {
                boost::wsmatch match;
                boost::regex_search(masked.cbegin() + static_cast<std::ptrdiff_t>(i), masked.cend(), match, setOperator,
                                    boost::match_continuous);
                parts.emplace_back(partStart, i);
                operators.push_back(text.substr(i, static_cast<size_t>(match.length())));
                i += static_cast<size_t>(match.length()) - 1;
                partStart = i + 1;
            }
        }
        parts.emplace_back(partStart, masked.size());
        operators.emplace_back();
        for (size_t n = 0; n < parts.size(); ++n) {
            const auto& [start, stop] = parts[n];
            size_t first = start;
            size_t last = stop;
            while (first < last && isBlank(masked[first]))
                ++first;
            while (last > first && isBlank(masked[last - 1]))
                --last;
            if (!isParenthesised(masked.substr(first, last - first)))
                continue; // a branch without brackets is not taken
            // Redundant brackets around a bracketed branch go as well.
            do {
                ++first;
                --last;
                while (first < last && isBlank(masked[first]))
                    ++first;
                while (last > first && isBlank(masked[last - 1]))
                    --last;
            } while (isParenthesised(masked.substr(first, last - first)));
            static const boost::wregex selectStart = perlNoCase(L"SELECT\\b");
            boost::wsmatch match;
            if (!boost::regex_search(masked.cbegin() + static_cast<std::ptrdiff_t>(first), masked.cend(), match,
                                     selectStart, boost::match_continuous))
                continue;
            std::wstring branch = text.substr(first, last - first);
            if (addCondition)
                ModifyQueryForWhereClause(branch, L" WHERE " + condition, addCondition);
            if (!operators[n].empty())
                branch += L" " + operators[n] + L" ";
            else if (masked.find(unionKeyword, stop) != std::wstring::npos)
                branch += L" " + unionKeyword + L" ";
            output += branch;
        }
    } catch (const boost::regex_error& error) {
        logRegexFailure(L"removeBracketsFromUnionQuery", error);
    } catch (const std::exception& error) {
        logOtherFailure(L"removeBracketsFromUnionQuery", error);
    }
    if (!output.empty())
        text = output;
}

void removeBracketsFromUnionQueryUsingParser(std::wstring& text, const QueryBlockInfoList& descriptions,
                                             bool addCondition, const std::wstring& condition)
{
    KSFUNC(TL_FUNC, "removeBracketsFromUnionQueryUsingParser");
    if (text.empty() || descriptions.empty())
        return;
    const QueryBlockInfo& first = *descriptions.front();
    const bool outerFirst = first.currentFromItem() && first.currentFromItem()->isSubQuery;
    // Only the union's own branches: blocks directly under the outer query, or
    // at the first block's level; blocks of the branches' FROM sub-queries are
    // part of their branch's SQL already.
    std::vector<const QueryBlockInfo*> branches;
    const std::wstring prefix = first.blockPath + L".";
    for (size_t i = outerFirst ? 1 : 0; i < descriptions.size(); ++i) {
        const QueryBlockInfo& info = *descriptions[i];
        const bool direct = outerFirst ? info.blockPath.compare(0, prefix.size(), prefix) == 0 &&
                                             pathDepth(info.blockPath) == pathDepth(first.blockPath) + 1
                                       : pathDepth(info.blockPath) == pathDepth(first.blockPath);
        if (direct)
            branches.push_back(&info);
    }
    std::wstring output;
    for (size_t i = 0; i < branches.size(); ++i) {
        std::wstring branch = branches[i]->blockSql;
        if (addCondition) {
            std::wstring filter = condition;
            ModifyQueryToRetrieveMetaData(branch, filter, addCondition);
        }
        if (i + 1 < branches.size())
            branch += L" " + first.unionText + L" ";
        output += branch;
    }
    if (!output.empty())
        text = output;
}

void ModifyQueryForWhereClause(std::wstring& query, const std::wstring& whereText, bool addWhere)
{
    KSLOGF(TL_FUNC, "ModifyQueryForWhereClause", L"Need to add where : %d", addWhere ? 1 : 0);
    if (!addWhere)
        return;
    try {
        static const boost::wregex groupBy =
            perlNoCase(L"(GROUP BY)(\\s*)((\"[^\\\"]*\")|(\\{[^\\}]*\\})|[\\.,\\s0-9])+");
        static const boost::wregex having = perlNoCase(L"(HAVING)(\\s*)((\"[^\\\"]*\")|(\\{[^\\}]*\\})|[\\.,\\s0-9])+");
        static const boost::wregex orderBy = perlNoCase(L"(ORDER BY)(\\s*)((\"[^\\\"]*\")|[\\.,\\s1])+");
        static const boost::wregex fetch = perlNoCase(L"(FETCH)(\\s*)((\"[^\\\"]*\")|[\\.,\\s1])+");
        static const boost::wregex offset = perlNoCase(L"(OFFSET)(\\s*)((\"[^\\\"]*\")|[\\.,\\s1])+");
        static const boost::wregex where = perlNoCase(L"(\\s+)(where)(\\s+)");
        const std::wstring masked = maskQuoted(query);
        struct ClauseTest {
            const wchar_t* upper;
            const wchar_t* lower;
            const boost::wregex* pattern;
        };
        const ClauseTest tests[] = {{L"GROUP BY ", L"group by ", &groupBy},
                                    {L"HAVING ", L"having ", &having},
                                    {L"ORDER BY ", L"order by ", &orderBy},
                                    {L"OFFSET ", L"offset ", &offset},
                                    {L"FETCH ", L"fetch ", &fetch}};
        const boost::wregex* clause = nullptr;
        for (const ClauseTest& test : tests) {
            if (masked.find(test.upper, 1) != std::wstring::npos || masked.find(test.lower, 1) != std::wstring::npos) {
                clause = test.pattern;
                break;
            }
        }
        std::wstring result;
        if (boost::regex_search(masked, where))
            result = addToExistingWhere(query, masked, where, whereText);
        else if (clause)
            result = insertBeforeClause(query, masked, *clause, whereText);
        else
            result = query + whereText;
        query.swap(result);
    } catch (const boost::regex_error& error) {
        logRegexFailure(L"ModifyQueryForWhereClause", error);
    } catch (const std::exception& error) {
        logOtherFailure(L"ModifyQueryForWhereClause", error);
    }
}

std::wstring conditionWithoutWhere(const std::wstring& setting)
{
    std::wstring filter = trimWide(setting);
    // The keyword in any case ("Where (1=2)" too), not the start of a longer
    // name such as WHEREABOUTS.
    if (filter.size() >= 5 && compareIgnoringCaseAndBlanks(filter.substr(0, 5), L"where") == 0 &&
        (filter.size() == 5 || !isWordChar(filter[5])))
        filter = filter.substr(5);
    return filter;
}

void ModifyQueryToRetrieveMetaData(std::wstring& query, std::wstring& filter, bool addCondition)
{
    ModifyQueryToRetrieveMetaData(query, filter, addCondition, nullptr);
}

void ModifyQueryToRetrieveMetaData(
    std::wstring& query, std::wstring& filter, bool addCondition,
    const std::function<void(const std::wstring&, CSqlQueryMain&, CSqlQueryBlock*)>& parsedTree)
{
    KSLOGF(TL_FUNC, "ModifyQueryToRetrieveMetaData", L"Need to add where : %d", addCondition ? 1 : 0);
    if (!addCondition)
        return;
    filter = conditionWithoutWhere(filter);
    try {
        ParsedQuery parsed(query);
        if (parsedTree)
            parsedTree(query, *parsed.root, parsed.block);
        if (!parsed.hasSelectList())
            return;
        addWhereCondition(parsed.root.get(), wideToUtf8(filter));
        parsed.root->organize();
        std::string sql;
        parsed.root->toSql(sql, 0, 0);
        query = utf8ToWide(sql);
    } catch (const std::exception& error) {
        logOtherFailure(L"ModifyQueryToRetrieveMetaData", error);
    }
}

std::wstring findWhereClause(const std::wstring& query)
{
    try {
        // The keyword with its white space by pattern; the end of the clause by
        // a plain search, which stays linear on client SQL of any length (a
        // repeat of look-aheads per character exhausts the regex engine there).
        static const boost::wregex whereKeyword = perlNoCase(L"\\s+WHERE\\s+");
        const std::wstring masked = maskQuoted(query);
        boost::wsmatch match;
        if (!boost::regex_search(masked, match, whereKeyword))
            return std::wstring();
        const size_t start = static_cast<size_t>(match.position());
        const size_t bodyStart = start + static_cast<size_t>(match.length());
        std::wstring lowered(masked, bodyStart, std::wstring::npos);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), toLowerChar);
        size_t stop = lowered.size();
        for (const wchar_t* next : {L"order by ", L"group by ", L"fetch "})
            stop = std::min(stop, lowered.find(next));
        return query.substr(start, bodyStart - start + stop);
    } catch (const boost::regex_error& error) {
        logRegexFailure(L"findWhereClause", error);
    } catch (const std::exception& error) {
        logOtherFailure(L"findWhereClause", error);
    }
    return std::wstring();
}

std::wstring findWhereClauseUsingParser(const std::wstring& query)
{
    KSFUNC(TL_FUNC, "findWhereClauseUsingParser");
    try {
        ParsedQuery parsed(query);
        if (!parsed.hasSelectList())
            return std::wstring();
        QueryBlockInfoList descriptions;
        describeQueryBlocks(parsed.block, descriptions);
        for (const auto& info : descriptions) {
            if (info->block && info->block->whereList) {
                std::string sql;
                info->block->whereList->toSql(sql, 0, 0);
                return utf8ToWide(sql);
            }
        }
    } catch (const std::exception& error) {
        logOtherFailure(L"findWhereClauseUsingParser", error);
    }
    return std::wstring();
}

} // namespace kssqlparser
