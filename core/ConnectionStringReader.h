// The one reading of an ODBC connection string ("keyword=value;..."): the
// driver takes its attributes from it and the log's masking finds the
// secrets by it, so what the driver uses as a password is exactly what the
// log hides.
#pragma once
#include <string>
#include <vector>

// One attribute as read, with where it stands in the text.
struct ConnectionAttribute {
    std::wstring keyword; // the word right before "=" (may be empty: " = x")
    std::wstring value;   // braces taken off, "}}" inside read as "}"
    // The attribute's name as written: from after the last ";" before it up
    // to the "=", blanks trimmed ("PWD" for " PWD =", "{PWD" for ";{PWD=").
    std::wstring writtenName;
    size_t nameAt = 0;      // where that stretch starts (after the ";")
    size_t valueAt = 0;     // the value as written (braces included)
    size_t valueLength = 0; //
};

struct ConnectionAttributes {
    std::vector<ConnectionAttribute> items;
    // False when the text was too much for the pattern reading and was read
    // by plain splitting at ";" and "=" instead.
    bool exact = true;
};

// keyword=value. A value in braces may hold ";" (and "="): as ODBC writes it,
// it runs to the closing brace that ends the attribute, "}}" inside standing
// for one "}"; else to a brace before the next "keyword="; a plain value runs
// to the next ";". The keyword must start the attribute: it may not be the
// tail of a longer name such as "QVN-DSN", but it may follow any other
// character ("{PWD=", "}PWD=").
ConnectionAttributes readConnectionAttributes(const std::wstring& text);

// Whether an attribute's written name names a secret: PWD, PASSWORD or a
// longer name ending in either (SSOPassword), any case.
bool isSecretAttributeName(const std::wstring& writtenName);
