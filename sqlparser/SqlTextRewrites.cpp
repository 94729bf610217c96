// Shared text rewrites over query text and through the parse tree.
#include "sqlparser/SqlTextRewrites.h"

#include "core/SqlLexis.h"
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

// Copy of the text of the same length in which the characters inside
// literals and quoted names are masked (the quote characters stay) and every
// comment is blank: the lexical reading's code. Positions in the copy are
// positions in the text, and no keyword, parenthesis or quote inside a
// literal, a name or a comment is seen by a pattern or a count.
std::wstring maskQuoted(const std::wstring& text)
{
    return sqllexis::codeOnly(text);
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

// [begin, end) of the text.
struct Part {
    size_t begin;
    size_t end;
};

// The part without the blanks at its ends (a comment is blank in the masked copy).
Part trimmedPart(const std::wstring& masked, size_t begin, size_t end)
{
    while (begin < end && isBlank(masked[begin]))
        ++begin;
    while (end > begin && isBlank(masked[end - 1]))
        --end;
    return {begin, end};
}

// The ")" that closes the "(" at open; npos when it is left open.
size_t closingParenthesis(const std::wstring& masked, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < masked.size(); ++i) {
        if (masked[i] == L'(')
            ++depth;
        else if (masked[i] == L')' && --depth == 0)
            return i;
    }
    return std::wstring::npos;
}

// The first place in [begin, end) outside every parenthesis of the part
// where one of the keywords starts; npos when there is none.
size_t keywordOutsideParentheses(const std::wstring& masked, size_t begin, size_t end, const boost::wregex& keywords)
{
    int depth = 0;
    for (size_t i = begin; i < end; ++i) {
        const wchar_t c = masked[i];
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        else if (depth == 0 && isWordChar(c) && keywordAt(masked, i, keywords))
            return i;
    }
    return std::wstring::npos;
}

const boost::wregex& setOperatorPattern()
{
    static const boost::wregex setOperator =
        perlNoCase(L"(?:UNION(?:\\s+ALL)?|INTERSECT(?:\\s+ALL)?|EXCEPT(?:\\s+ALL)?|MINUS)\\b");
    return setOperator;
}

// The query blocks a text stands for at its own level, in text order: the
// text itself; the query inside brackets around it (a clause after the
// brackets belongs to the whole); each branch of a set operation between its
// operators, read the same way. Blocks inside parentheses of a block (derived
// tables, IN, EXISTS and scalar sub-queries, WITH bodies) are part of their
// block, never blocks of their own here.
void ownBlocks(const std::wstring& masked, size_t begin, size_t end, std::vector<Part>& blocks, int depth = 0)
{
    const Part part = trimmedPart(masked, begin, end);
    if (part.begin >= part.end)
        return;
    if (depth > 64) {
        blocks.push_back(part);
        return;
    }
    std::vector<Part> branches;
    size_t start = part.begin;
    for (size_t at = keywordOutsideParentheses(masked, start, part.end, setOperatorPattern()); at != std::wstring::npos;
         at = keywordOutsideParentheses(masked, start, part.end, setOperatorPattern())) {
        boost::wsmatch match;
        boost::regex_search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), match,
                            setOperatorPattern(), boost::match_continuous);
        branches.push_back({start, at});
        start = at + static_cast<size_t>(match.length());
    }
    if (!branches.empty()) {
        branches.push_back({start, part.end});
        for (const Part& branch : branches)
            ownBlocks(masked, branch.begin, branch.end, blocks, depth + 1);
        return;
    }
    if (masked[part.begin] == L'(') {
        static const boost::wregex query = perlNoCase(L"(?:SELECT|WITH)\\b|\\(");
        const size_t close = closingParenthesis(masked, part.begin);
        const Part inner = trimmedPart(masked, part.begin + 1, close == std::wstring::npos ? part.end : close);
        if (inner.begin < inner.end && keywordAt(masked, inner.begin, query)) {
            ownBlocks(masked, inner.begin, inner.end, blocks, depth + 1);
            return;
        }
    }
    blocks.push_back(part);
}

std::vector<Part> ownBlocks(const std::wstring& masked)
{
    std::vector<Part> blocks;
    ownBlocks(masked, 0, masked.size(), blocks);
    return blocks;
}

const boost::wregex& whereKeywordPattern()
{
    static const boost::wregex where = perlNoCase(L"WHERE\\b");
    return where;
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

// Where a condition goes at the end of a block: after the white space that
// ends the text, else right after the block's code (before a comment).
size_t endOfCode(const std::wstring& query, size_t end)
{
    size_t next = end;
    while (next < query.size() && isBlank(query[next]))
        ++next;
    return next == query.size() ? next : end;
}

// The condition whereText carries goes into each block the query stands for
// at its own level (each branch of a set operation): in front of the
// block's own WHERE condition, else before its first GROUP BY, HAVING, ORDER
// BY, LIMIT, OFFSET or FETCH, else at its end (a comment that ends the text
// stays after it). A sub-query's clauses and anything inside a literal, a
// quoted name or a comment are never taken for the block's.
std::wstring addToEachOwnBlock(const std::wstring& query, const std::wstring& whereText)
{
    static const boost::wregex clauses = perlNoCase(L"(?:GROUP\\s+BY|HAVING|ORDER\\s+BY|LIMIT|OFFSET|FETCH)\\b");
    const std::wstring masked = maskQuoted(query);
    const std::wstring added = parenthesisedWhereText(whereText);
    std::vector<Edit> edits;
    for (const Part& block : ownBlocks(masked)) {
        const size_t where = keywordOutsideParentheses(masked, block.begin, block.end, whereKeywordPattern());
        if (where == std::wstring::npos) {
            const size_t clause = keywordOutsideParentheses(masked, block.begin, block.end, clauses);
            if (clause != std::wstring::npos)
                edits.push_back({clause, 0, whereText + L" "});
            else
                edits.push_back({endOfCode(query, block.end), 0, whereText});
            continue;
        }
        // The keyword with the white space around it gives way to the
        // added condition.
        size_t position = where;
        while (position > block.begin && isBlank(query[position - 1]))
            --position;
        // A line comment before the keyword keeps the line end after it:
        // the added text starts on the keyword's own line.
        if (position > block.begin && masked[position - 1] != query[position - 1]) {
            const size_t lineEnd = query.find_last_of(L"\r\n", where - 1);
            if (lineEnd != std::wstring::npos && lineEnd >= position)
                position = lineEnd + 1;
        }
        size_t conditionStart = where + 5;
        while (conditionStart < block.end && isBlank(query[conditionStart]))
            ++conditionStart;
        size_t conditionStop = std::min(conditionEnd(masked, conditionStart), block.end);
        while (conditionStop > conditionStart && isBlank(masked[conditionStop - 1]))
            --conditionStop;
        const size_t length = conditionStart - position;
        if (conditionStop == conditionStart) {
            edits.push_back({position, length, added + L" "});
            continue;
        }
        if (isParenthesised(masked.substr(conditionStart, conditionStop - conditionStart))) {
            edits.push_back({position, length, added + L" AND "});
            continue;
        }
        edits.push_back({position, length, added + L" AND ("});
        edits.push_back({conditionStop, 0, L")"});
    }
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

// The text inside the derived table that the FROM clause of the text's
// first own block starts with ("FROM (" ... ")", blanks after the "(" left
// out); "" when that FROM reads no derived table. A FROM of a sub-query, or
// one in a literal, a quoted name or a comment, is not the block's.
std::wstring cutFromSubQueryText(const std::wstring& text)
{
    static const boost::wregex from = perlNoCase(L"FROM\\b");
    const std::wstring masked = maskQuoted(text);
    const std::vector<Part> blocks = ownBlocks(masked);
    if (blocks.empty())
        return std::wstring();
    const Part& block = blocks.front();
    const size_t at = keywordOutsideParentheses(masked, block.begin, block.end, from);
    if (at == std::wstring::npos)
        return std::wstring();
    size_t open = at + 4;
    while (open < masked.size() && isBlank(masked[open]))
        ++open;
    if (open >= masked.size() || masked[open] != L'(')
        return std::wstring();
    size_t start = open + 1;
    while (start < masked.size() && isBlank(masked[start]))
        ++start;
    const size_t close = closingParenthesis(masked, open);
    // An unclosed derived table runs to the end of the text.
    return text.substr(start, (close == std::wstring::npos ? text.size() : std::max(close, start)) - start);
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
        const boost::wregex& setOperator = setOperatorPattern();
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
            // The clauses after the last bracketed branch (ORDER BY, LIMIT,
            // OFFSET, FETCH) order or limit the whole union: they stay after
            // it, as written.
            std::wstring tail;
            if (n + 1 == parts.size() && first < last && masked[first] == L'(') {
                static const boost::wregex unionClauses = perlNoCase(L"(?:ORDER\\s+BY|LIMIT|OFFSET|FETCH)\\b");
                const size_t close = closingParenthesis(masked, first);
                size_t after = close == std::wstring::npos ? last : close + 1;
                while (after < last && isBlank(masked[after]))
                    ++after;
                if (close != std::wstring::npos && after < last && keywordAt(masked, after, unionClauses)) {
                    tail = L" " + text.substr(after, last - after);
                    last = close + 1;
                }
            }
            // A branch loses its brackets, redundant ones too; a branch
            // written without them is taken as it stands.
            while (isParenthesised(masked.substr(first, last - first))) {
                ++first;
                --last;
                while (first < last && isBlank(masked[first]))
                    ++first;
                while (last > first && isBlank(masked[last - 1]))
                    --last;
            }
            static const boost::wregex selectStart = perlNoCase(L"SELECT\\b");
            boost::wsmatch match;
            if (!boost::regex_search(masked.cbegin() + static_cast<std::ptrdiff_t>(first), masked.cend(), match,
                                     selectStart, boost::match_continuous))
                continue;
            std::wstring branch = text.substr(first, last - first);
            if (addCondition)
                ModifyQueryForWhereClause(branch, L" WHERE " + condition, addCondition);
            branch += tail;
            if (!operators[n].empty())
                branch += L" " + operators[n] + L" ";
            else if (masked.find(unionKeyword, stop) != std::wstring::npos)
                branch += L" " + unionKeyword + L" ";
            output += branch;
        }
    } catch (const boost::regex_error& error) {
        // Note_text_rewrite_failure (SqlTextRewrites.h).
        logRegexFailure(L"removeBracketsFromUnionQuery", error);
        throw;
    } catch (const std::exception& error) {
        logOtherFailure(L"removeBracketsFromUnionQuery", error);
        throw;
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
        std::wstring result = addToEachOwnBlock(query, whereText);
        query.swap(result);
    } catch (const boost::regex_error& error) {
        // Note_text_rewrite_failure (SqlTextRewrites.h).
        logRegexFailure(L"ModifyQueryForWhereClause", error);
        throw;
    } catch (const std::exception& error) {
        logOtherFailure(L"ModifyQueryForWhereClause", error);
        throw;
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
        // Note_text_rewrite_failure (SqlTextRewrites.h).
        logOtherFailure(L"ModifyQueryToRetrieveMetaData", error);
        throw;
    }
}

std::wstring findWhereClause(const std::wstring& query)
{
    return findWhereClause(query, nullptr);
}

std::wstring findWhereClause(const std::wstring& query, size_t* at)
{
    if (at)
        *at = std::wstring::npos;
    try {
        const std::wstring masked = maskQuoted(query);
        for (const Part& block : ownBlocks(masked)) {
            const size_t where = keywordOutsideParentheses(masked, block.begin, block.end, whereKeywordPattern());
            if (where == std::wstring::npos)
                continue;
            size_t start = where;
            while (start > block.begin && isBlank(query[start - 1]))
                --start;
            const size_t stop = conditionEnd(masked, where + 5);
            // The condition with the white space after it; a comment after
            // it is not part of it.
            size_t end = std::min(stop, block.end);
            while (end > where + 5 && isBlank(masked[end - 1]))
                --end;
            while (end < stop && isBlank(query[end]))
                ++end;
            if (at)
                *at = start;
            return query.substr(start, end - start);
        }
    } catch (const boost::regex_error& error) {
        // Note_text_rewrite_failure (SqlTextRewrites.h).
        logRegexFailure(L"findWhereClause", error);
        throw;
    } catch (const std::exception& error) {
        logOtherFailure(L"findWhereClause", error);
        throw;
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
        // Note_text_rewrite_failure (SqlTextRewrites.h).
        logOtherFailure(L"findWhereClauseUsingParser", error);
        throw;
    }
    return std::wstring();
}

} // namespace kssqlparser
