// The one reading of an ODBC connection string ("keyword=value;..."): the
// driver takes its attributes from it and the log's masking finds the
// secrets by it, so what the driver uses as a password is exactly what the
// log hides.
//
// The reading is the Driver Manager's: attributes are separated by ";"; a
// keyword runs to its "="; a value that opens with "{" runs to the "}" that
// closes it ("}}" inside standing for one "}"), any other value to the next
// ";". Blanks around a keyword, around the "=" and around a value that is not
// in braces are no part of them ("UID = bob ;" is UID "bob"); a value in
// braces keeps every character between them.
#pragma once
#include <string>
#include <vector>

// One attribute as read, with where it stands in the text.
struct ConnectionAttribute {
    std::wstring keyword; // the name before "=", blanks around it left out
    std::wstring value;   // see above; braces taken off, "}}" read as "}"
    size_t nameAt = 0;    // where the attribute starts (its first non-blank)
    // The value as written: from right after "=" (blanks and braces
    // included) to the ";" or the end of the text; for a braced value, to its
    // closing "}". For an attribute without "=", the end of its name.
    size_t valueAt = 0;
    size_t valueLength = 0;
    // Where the attribute's own text ends: after its value, or, when text
    // follows a closing brace, at the next ";" (or the end).
    size_t endAt = 0;
    bool hasValue = true; // false: no "=" before the next ";" or the end
    // What keeps the attribute from being read as ODBC writes it (empty when
    // nothing does). A value that no "}" closes runs to the end of the text;
    // after text that follows a closing brace the next attribute starts right
    // there, as the Driver Manager reads it.
    enum class Problem { None, Unclosed, TextAfterBrace };
    Problem problem = Problem::None;
};

struct ConnectionAttributes {
    std::vector<ConnectionAttribute> items;
};

// Reads every attribute of the text, in order, in one pass.
ConnectionAttributes readConnectionAttributes(const std::wstring& text);

// Whether an attribute's name names a secret: PWD, PASSWORD or a longer name
// ending in either (SSOPassword, "{PWD}"), any case, braces and blanks in
// the name left out.
bool isSecretAttributeName(const std::wstring& keyword);
