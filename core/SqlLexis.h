// The lexical reading of a SQL statement that every text rewrite shares:
// where its string literals, quoted names and comments are, and where the
// plain code between them is. A rewrite that looks for keywords or names
// reads the code only, so text inside a literal, a quoted name or a comment
// is never taken for SQL and never changed.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sqllexis
{

enum class Run { Code, Literal, Name, Comment };

struct Span {
    Run run;
    size_t begin; // first character (the opening quote or comment mark)
    size_t end;   // one past the last character (the closing quote, the line end)
};

// A character of a bare word: a keyword, an unquoted name or a number.
inline bool isWordChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'$' ||
           c == L'#' || c == L'@' || c > 0x7F;
}

// The text cut into runs, in order, covering it whole. A literal is '...'
// with '' inside it, a name "..." with "" inside it (an unclosed one runs to
// the end); a comment is -- up to the line end (the line end not taken) or
// /* ... */.
std::vector<Span> read(const std::wstring& text);

// A copy of the same length in which every character inside a literal or a
// quoted name (not the quotes) is 'x' and every character of a comment is a
// blank: patterns matched on it see the code only, at the same positions.
std::wstring codeOnly(const std::wstring& text);

// The same with quoted names kept: only literals ('x' inside), comments
// (blanks) and the doubled quotes inside a name ("a""b" reads "axxb") are
// hidden, for rules that match quoted names.
std::wstring withoutLiterals(const std::wstring& text);

// The same two copies without copying them out: a reference to the copy this
// thread keeps, valid until the thread's next call of any of these four.
const std::wstring& keptCodeOnly(const std::wstring& text);
const std::wstring& keptWithoutLiterals(const std::wstring& text);

// Index of the end of the literal, name or comment that starts at i (one
// past its last character); i when none starts there. Inline for the common
// case of plain code, which the scans meet at almost every character.
size_t skipOpenedQuotedOrComment(const std::wstring& text, size_t i);
inline size_t skipQuotedOrComment(const std::wstring& text, size_t i)
{
    if (i >= text.size())
        return i;
    const wchar_t c = text[i];
    if (c != L'\'' && c != L'"' && c != L'-' && c != L'/')
        return i;
    return skipOpenedQuotedOrComment(text, i);
}

// The statement as another statement can hold it: without the blanks, the
// ";" and the comments that end it (a line comment at the end would swallow
// whatever is written after it on the same line).
std::wstring withoutTrailingSeparators(const std::wstring& text);

// Ranges [begin, end) of the set-operation branches at parenthesis depth 0
// (UNION [ALL], INTERSECT, EXCEPT, MINUS between them); one range, the whole
// text, when there is no set operation. The last branch ends before a
// depth-0 ORDER BY, LIMIT or FETCH that follows it: those belong to the
// whole statement when it has more than one branch.
std::vector<std::pair<size_t, size_t>> setOperationBranches(const std::wstring& text);

} // namespace sqllexis
