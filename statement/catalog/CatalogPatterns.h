// The names and search patterns of the catalog functions' arguments, and the
// escaping of "/" in report names.
//
// Note_catalog_names: one reading of a name argument serves every catalog
// function (SQLTablesW, SQLColumnsW and the others), in subject-area and in
// reports mode alike:
// - a pattern argument (SQLTablesW's catalog, schema and table; SQLColumnsW's
//   schema, table and column; the schema and name of the procedure lists):
//   "%" stands for any run of characters, "_" for any one; the search-pattern
//   escape "\" (SQL_SEARCH_PATTERN_ESCAPE) before "%", "_" or "\" makes that
//   character stand for itself, whether or not the argument holds a wildcard;
//   before any other character, or at the end, the backslash is itself
//   ("sl\/ash" is those seven characters). Every other character, blanks,
//   dots, quotes and parentheses included, is itself;
// - an ordinary argument (the other catalog arguments) is its text, every
//   character itself;
// - with SQL_ATTR_METADATA_ID on, every name argument is an identifier: a
//   quoted one ("Name", blanks around the quotes dropped, a doubled quote
//   inside read as one) is its text between the quotes, compared with case;
//   an unquoted one is its text without trailing blanks. Neither knows
//   wildcards or escapes.
// Letter case: names are compared without regard to case (letters beyond
// ASCII too), except a quoted identifier, which is compared exactly.
#pragma once
#include <optional>
#include <string>
#include <vector>

enum class CatalogArgument {
    Pattern,  // a search pattern
    Ordinary, // a name taken as it is
};

class CatalogNameMatcher
{
  public:
    // argument: the caller's text; identifiers: SQL_ATTR_METADATA_ID is on.
    CatalogNameMatcher(const std::wstring& argument, CatalogArgument kind, bool identifiers = false);

    // True when the whole name is what the argument selects.
    bool matches(const std::wstring& name) const;
    // The one name the argument can select, letter case aside (no wildcard):
    // the text with its escapes resolved or its quotes removed.
    const std::optional<std::wstring>& literal() const { return literal_; }
    // The name before the pattern's one wildcard when that is a trailing "%"
    // ("/shared/Sales/%" gives "/shared/Sales/").
    const std::optional<std::wstring>& prefix() const { return prefix_; }
    // "%" alone (or a run of them): every name.
    bool matchesEverything() const;

  private:
    enum class Token { Char, AnyOne, AnyRun };
    struct Item {
        Token token;
        wchar_t c;
    };
    std::vector<Item> items_;
    std::optional<std::wstring> literal_;
    std::optional<std::wstring> prefix_;
    bool exactCase_ = false;
};

// The letter-case folding of catalog names (a fixed UTF-8 locale, whatever
// the host's global one).
wchar_t foldNameCase(wchar_t c);
// Two names alike once letter case is folded.
bool namesEqualIgnoringCase(const std::wstring& a, const std::wstring& b);

// True when the whole name matches the search pattern (Note_catalog_names),
// case ignored. A null pattern counts as the empty text.
bool matchTableNamePattern(const wchar_t* pattern, const std::wstring& name);

// When name contains "/", every occurrence of name in text is replaced by name
// with each "/" written "\/" (the form a catalog path uses inside a name).
void escapeSlashesInName(std::wstring& text, const std::wstring& name);
