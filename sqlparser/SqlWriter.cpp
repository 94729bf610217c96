// SQL regeneration: the logical SQL text the BI server receives. Blanks, line
// breaks and commas are fixed (clause keywords followed by a blank and a line
// break, three blanks per indentation level, ", \n" between select items).
#include "sqlparser/SqlNodes.h"

#include <cctype>

namespace kssqlparser
{

namespace
{

std::string blanks(int level)
{
    return std::string(static_cast<size_t>(level > 0 ? level : 0) * 3, ' ');
}

bool isCallKind(int32_t kind)
{
    return kind == NK_FUNCTION || kind == NK_FUNCTION_FN || kind == NK_LITERAL_FN;
}

// Characters the scanner reads as one run of operators.
bool isOperatorChar(char c)
{
    return c == '-' || c == '+' || c == '*' || c == '/';
}

// A character of an unquoted name or number.
bool isWordChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#' || c == '@';
}

} // namespace

void indentText(std::string& text, int level)
{
    const std::string pad = blanks(level);
    if (pad.empty())
        return;
    std::string out;
    out.reserve(text.size() + pad.size() * 4);
    out += pad;
    // A line break inside a string literal or a quoted name is part of its
    // value: only the writer's own line breaks are indented. The quotes are
    // read as the scanner reads them (a doubled quote stays inside; so does
    // a quote after a backslash in a literal, while in a quoted name a
    // backslash is a character like any other).
    char quote = 0;
    bool escaped = false;
    for (char c : text) {
        out += c;
        if (quote) {
            if (escaped)
                escaped = false;
            else if (c == '\\' && quote == '\'')
                escaped = true;
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\n') {
            out += pad;
        }
    }
    text.swap(out);
}

void CSqlBase::toSql(std::string& out, int32_t, int level) const
{
    if (!children)
        return;
    for (const CSqlBase* child : *children)
        child->toSql(out, kind, level);
}

void CSqlBase::childrenToSql(std::string& out) const
{
    if (!children)
        return;
    for (const CSqlBase* child : *children)
        child->toSql(out, kind, 0);
}

void CSqlQueryMain::toSql(std::string& out, int32_t, int level) const
{
    bool first = true;
    for (const CSqlBase* child : *children) {
        if (!first)
            out += ";\n";
        first = false;
        child->toSql(out, NK_SQLQUERY, level);
    }
}

namespace
{
// The text begins (after white space) with the word ALL or DISTINCT, which
// right after SELECT would read back as the block's set quantifier.
bool startsWithSetQuantifier(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r'))
        ++at;
    size_t end = at;
    while (end < text.size() && isWordChar(text[end]))
        ++end;
    std::string word = text.substr(at, end - at);
    for (char& c : word)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word == "ALL" || word == "DISTINCT";
}
} // namespace

void CSqlQueryBlock::toSql(std::string& out, int32_t parentKind, int level) const
{
    out += blanks(level);
    out += "SELECT ";
    bool optionWritten = false;
    for (const CSqlBase* clause : clauses) {
        if (!clause)
            continue;
        if (clause->kind == NK_SELECT_LIST && !optionWritten) {
            // ALL is not kept in the tree (DISTINCT is, as a select option);
            // a first select item that itself begins with ALL or DISTINCT
            // ("SELECT ALL ALL x") gets the default quantifier written in
            // front when no option was, so that it stays the item's own word
            // when the text is read again.
            std::string list;
            clause->toSql(list, parentKind, level);
            if (startsWithSetQuantifier(list))
                out += "ALL ";
            out += list;
            continue;
        }
        const size_t before = out.size();
        clause->toSql(out, parentKind, level);
        if (clause->kind == NK_SELECT_OPTIONS) {
            optionWritten = out.find_first_not_of(" \n", before) != std::string::npos;
            out += "\n";
        }
    }
}

std::string CSqlSelectOpts::optionsText() const
{
    std::string text;
    for (const auto& option : options) {
        text += option.first;
        text += " ";
        if (!option.first.empty()) {
            text += option.second;
            text += " ";
        }
    }
    return text;
}

void CSqlSelectOpts::toSql(std::string& out, int32_t, int) const
{
    out += optionsText();
}

void CSqlSelectList::toSql(std::string& out, int32_t, int level) const
{
    bool first = true;
    for (const CSqlBase* item : items) {
        if (!first)
            out += ", \n";
        first = false;
        item->toSql(out, NK_SELECT_LIST, level + 1);
    }
    out += "\n";
}

void CSqlFromList::toSql(std::string& out, int32_t, int level) const
{
    out += blanks(level);
    out += "FROM \n";
    for (const CSqlBase* item : items)
        item->toSql(out, NK_FROM_LIST, level + 1);
    out += "\n";
}

void CSqlClauseList::toSql(std::string& out, int32_t, int level) const
{
    out += blanks(level);
    out += keyword_;
    std::string text;
    for (const CSqlBase* child : *children)
        child->toSql(text, kind, 0);
    indentText(text, level + 1);
    out += text;
    out += "\n";
}

void CSqlFetchClause::toSql(std::string& out, int32_t, int level) const
{
    out += blanks(level);
    for (const CSqlBase* child : *children)
        child->toSql(out, NK_FETCH, 0);
    out += "\n";
}

std::string CSqlElementName::nameText() const
{
    std::string text;
    if (!outerQualifier.empty())
        text += outerQualifier + ".";
    if (!qualifier.empty())
        text += qualifier + ".";
    text += objectName;
    return text;
}

void CSqlElementName::toSql(std::string& out, int32_t, int) const
{
    out += nameText();
}

void CSqlFunction::toSql(std::string& out, int32_t, int level) const
{
    auto arguments = [&] {
        for (const CSqlBase* child : *children)
            child->toSql(out, kind, level);
    };
    if (kind == NK_LITERAL_FN) {
        out += "{" + token + " ";
        arguments();
        out += " }";
        return;
    }
    if (kind == NK_FUNCTION_NOPAREN) {
        out += token + " ";
        arguments();
        return;
    }
    if (kind == NK_FUNCTION_FN)
        out += "{ fn ";
    out += token;
    const bool parentheses = context && context->dropParenthesisTokens;
    if (parentheses)
        out += "(";
    arguments();
    if (parentheses)
        out += ")";
    if (kind == NK_FUNCTION_FN)
        out += " }";
}

void CSqlExpression::toSql(std::string& out, int32_t parentKind, int) const
{
    const char* prefix = "";
    const char* suffix = "";
    switch (kind) {
    case NK_EXPR_ALIAS:
        prefix = " ";
        break;
    case NK_EXPR_ALIAS_AS:
        prefix = " AS ";
        break;
    case NK_EXPR_OPERATOR:
        prefix = " ";
        suffix = " ";
        break;
    case NK_EXPR_COMMA:
        suffix = " ";
        break;
    case NK_EXPR_NUMBER:
        suffix = " ";
        break;
    case NK_EXPR_COMPARE:
        prefix = " ";
        suffix = " ";
        break;
    case NK_EXPR_LOGIC:
        // A logical operator starts a new line, except directly among a call's arguments.
        prefix = isCallKind(parentKind) ? "" : "\n";
        suffix = " ";
        break;
    case NK_EXPR_STRING:
        suffix = " ";
        break;
    case NK_EXPR_UNION:
        suffix = "\n";
        break;
    case NK_EXPR_JOIN:
        prefix = " ";
        break;
    default:
        break;
    }
    out += prefix;
    // Two operators written side by side would read back as one token, or as
    // a comment ("a - -1" as "a--1", "a / *" as "a/*"): a blank keeps them
    // apart.
    if (!token.empty() && !out.empty() && isOperatorChar(out.back()) && isOperatorChar(token[0]))
        out += ' ';
    // Likewise two words: among a call's arguments a logical keyword has no
    // line break in front, and "a IS NULL THEN" would read back as "NULLTHEN".
    if (!token.empty() && !out.empty() && isWordChar(out.back()) && isWordChar(token[0]))
        out += ' ';
    out += token;
    out += suffix;
}

void CSqlExpressionList::childrenIndentedSql(std::string& out, int32_t parentKind, int childLevel, int level) const
{
    std::string text;
    for (const CSqlBase* child : *children)
        child->toSql(text, parentKind, childLevel);
    indentText(text, level);
    out += text;
}

void CSqlExpressionList::toSql(std::string& out, int32_t, int level) const
{
    childrenIndentedSql(out, kind, 0, level);
}

void CSqlExpressionBlock::toSql(std::string& out, int32_t parentKind, int level) const
{
    std::string text;
    for (const CSqlBase* child : *children) {
        if (child->kind == NK_SUBQUERY || child->kind == NK_EXPRESSION_LIST) {
            text += "\n";
            child->toSql(text, parentKind, 1);
            text += "\n";
        } else {
            child->toSql(text, parentKind, 0);
        }
    }
    indentText(text, level);
    out += text;
}

void CSqlJoin::toSql(std::string& out, int32_t parentKind, int level) const
{
    std::string text;
    bool first = true;
    for (const CSqlBase* child : *children) {
        if (first)
            text += "\n";
        first = false;
        std::string part;
        child->toSql(part, parentKind, 1);
        // The join keyword is written without a trailing blank: the item
        // after it (a name, a quoted name, a derived table) gets one, so
        // that it never runs into the keyword ("JOINs2", "JOIN"SA"").
        if (!text.empty() && !part.empty() && isWordChar(text.back()) && part.front() != ' ' && part.front() != '\n')
            text += " ";
        text += part;
    }
    indentText(text, level);
    out += text;
}

void CSqlOn::toSql(std::string& out, int32_t parentKind, int level) const
{
    out += "\nON ";
    childrenIndentedSql(out, parentKind, 1, level);
}

void CSqlSetVariable::toSql(std::string& out, int32_t parentKind, int level) const
{
    out += "SET VARIABLE ";
    childrenIndentedSql(out, parentKind, 1, level);
}

} // namespace kssqlparser
