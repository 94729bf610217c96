#include "core/TextHelpers.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; returns false on an invalid one
// (overlong forms, surrogates and values past U+10FFFF are invalid).
bool decodeUtf8(const std::string& text, size_t& i, char32_t& out)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    }
    size_t extra;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < extra; ++k, ++j) {
        if (j >= text.size()) {
            i = j;
            return false;
        }
        const auto b = static_cast<unsigned char>(text[j]);
        if ((b & 0xC0) != 0x80) {
            i = j;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    out = cp;
    return true;
}

void encodeUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool validScalar(char32_t cp)
{
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

std::wstring fromUtf8(const std::string& text, bool strict)
{
    // The leading ASCII run (mostly the whole text) is widened in one go.
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    std::wstring out(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i));
    out.reserve(text.size());
    while (i < text.size()) {
        char32_t cp;
        if (decodeUtf8(text, i, cp)) {
            out.push_back(static_cast<wchar_t>(cp));
        } else {
            if (strict)
                throw std::range_error("invalid UTF-8 text");
            out.push_back(static_cast<wchar_t>(kReplacement));
        }
    }
    return out;
}

std::string toUtf8(const std::wstring& text, bool strict)
{
    // The leading ASCII run (mostly the whole text) is copied in one go.
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<char32_t>(text[ascii]) < 0x80)
        ++ascii;
    std::string out;
    out.reserve(text.size());
    out.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(ascii));
    for (size_t i = ascii; i < text.size(); ++i) {
        const wchar_t wc = text[i];
        auto cp = static_cast<char32_t>(wc);
        if (!validScalar(cp)) {
            if (strict)
                throw std::range_error("text holds an invalid character");
            cp = kReplacement;
        }
        encodeUtf8(cp, out);
    }
    return out;
}

} // namespace

std::wstring utf8ToWide(const std::string& text)
{
    return fromUtf8(text, true);
}
std::string wideToUtf8(const std::wstring& text)
{
    return toUtf8(text, true);
}
std::wstring utf8ToWideLenient(const std::string& text)
{
    return fromUtf8(text, false);
}
std::string wideToUtf8Lenient(const std::wstring& text)
{
    return toUtf8(text, false);
}

std::wstring utf16ToWide(const char16_t* text, size_t units)
{
    std::wstring out;
    if (!text)
        return out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                out.push_back(static_cast<wchar_t>(cp));
                ++i;
            } else {
                out.push_back(static_cast<wchar_t>(kReplacement));
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(kReplacement));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

std::u16string wideToUtf16(const std::wstring& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<char32_t>(wc);
        if (!validScalar(cp))
            cp = kReplacement;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

template <class S> static void replaceAllT(S& text, const S& what, const S& with)
{
    if (what.empty())
        return;
    S out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(what, pos);
        if (hit == S::npos)
            break;
        out.append(text, pos, hit - pos);
        out += with;
        pos = hit + what.size();
    }
    if (pos == 0)
        return;
    out.append(text, pos, S::npos);
    text.swap(out);
}

void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    replaceAllT(text, what, with);
}
void replaceAllA(std::string& text, const std::string& what, const std::string& with)
{
    replaceAllT(text, what, with);
}

std::wstring escapeXml(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + 16);
    for (wchar_t c : text) {
        switch (c) {
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'&':
            out += L"&amp;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::wstring maskString(const std::wstring& text, size_t keepFront, size_t keepBack)
{
    const size_t n = text.size();
    if (n == 0)
        return std::wstring();
    const double ratio = static_cast<double>(keepFront + keepBack) / static_cast<double>(n);
    if (ratio <= 0.0 || ratio > 0.3)
        return std::wstring(n, L'*');
    std::wstring out = text;
    for (size_t i = keepFront; i < n - keepBack; ++i)
        out[i] = L'*';
    return out;
}

// ---- Splitting ----

std::vector<std::wstring> splitString(const std::wstring& text, wchar_t delimiter)
{
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start < text.size()) {
        const size_t hit = text.find(delimiter, start);
        if (hit == std::wstring::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, hit - start));
        start = hit + 1;
    }
    return parts;
}

std::vector<std::wstring> tokenizeString(const std::wstring& text, const std::wstring& delimiters)
{
    std::vector<std::wstring> tokens;
    size_t pos = text.find_first_not_of(delimiters);
    while (pos != std::wstring::npos) {
        const size_t end = text.find_first_of(delimiters, pos);
        tokens.push_back(text.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
        if (end == std::wstring::npos)
            break;
        pos = text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

std::vector<std::wstring> splitQualifiedName(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> parts;
    std::wstring current;
    bool quoted = false;
    for (wchar_t c : text) {
        if (c == L'"') {
            quoted = !quoted;
            current.push_back(c);
        } else if (c == separator && !quoted) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

// ---- Quoting and escaping ----

void quoteString(std::wstring& text, bool doubleQuote)
{
    const wchar_t quote = doubleQuote ? L'"' : L'\'';
    if (text.empty()) {
        text.assign(2, quote);
        return;
    }
    if (text[0] == quote)
        return;
    // Inside the quotes only the quote character itself is doubled: a name
    // holding an apostrophe keeps it as it is.
    replaceAll(text, std::wstring(1, quote), std::wstring(2, quote));
    text.insert(text.begin(), quote);
    text.push_back(quote);
}

void escapeSingleQuotesA(std::string& text)
{
    replaceAllA(text, "'", "''");
}

void quoteStringA(std::string& text)
{
    if (text.empty()) {
        text = "\"\"";
        return;
    }
    if (text[0] == '"')
        return;
    replaceAllA(text, "\"", "\"\"");
    text.insert(text.begin(), '"');
    text.push_back('"');
}

void unquoteString(std::wstring& text)
{
    if (text.empty() || text[0] != L'"')
        return;
    if (text.size() == 1) {
        text.clear();
        return;
    }
    text = text.substr(1, text.size() - 2);
}

namespace
{

bool isAsciiWordChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

} // namespace

std::wstring escapeForRegex(const std::wstring& text)
{
    // Only ASCII characters can be pattern syntax, so non-ASCII text is safe
    // as it stands; it then also matches whatever the pattern's locale takes
    // for a letter.
    std::wstring out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        if (c == L' ') {
            out += L"\\s";
        } else if (isAsciiWordChar(c) || static_cast<uint32_t>(c) >= 0x80) {
            out.push_back(c);
        } else if (c == L'<' || c == L'>' || c == L'`' || c == L'\'') {
            // Boost reads "\<", "\>", "\`" and "\'" as word and buffer
            // anchors, so these are written by their code.
            out += c == L'<' ? L"\\x{3C}" : c == L'>' ? L"\\x{3E}" : c == L'`' ? L"\\x{60}" : L"\\x{27}";
        } else {
            out.push_back(L'\\');
            out.push_back(c);
        }
    }
    return out;
}

std::wstring removeBlanksOutsideQuotes(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    bool quoted = false;
    for (wchar_t c : text) {
        if (c == L'"')
            quoted = !quoted;
        if (c == L' ' && !quoted)
            continue;
        out.push_back(c);
    }
    return out;
}

// ---- Tests ----

bool isDigits(const std::wstring& text)
{
    if (text.empty())
        return false;
    for (wchar_t c : text)
        if (c < L'0' || c > L'9')
            return false;
    return true;
}

std::wstring asciiUpper(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

wchar_t toLowerChar(wchar_t c)
{
    const auto u = static_cast<uint32_t>(c);
    auto shift = [c](uint32_t by) { return static_cast<wchar_t>(static_cast<uint32_t>(c) + by); };
    if (u < 0x80)
        return (u >= 'A' && u <= 'Z') ? shift(32) : c;
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7)
        return shift(32);
    if (u >= 0x100 && u <= 0x17F) {
        if (u == 0x130)
            return L'i';
        if (u == 0x178)
            return static_cast<wchar_t>(0xFF);
        const bool evenUpper = (u <= 0x137) || (u >= 0x14A && u <= 0x177);
        const bool oddUpper = (u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E);
        if (evenUpper && u % 2 == 0)
            return shift(1);
        if (oddUpper && u % 2 == 1)
            return shift(1);
        return c;
    }
    if (u >= 0x391 && u <= 0x3A9 && u != 0x3A2)
        return shift(32);
    if (u == 0x386)
        return static_cast<wchar_t>(0x3AC);
    if (u >= 0x388 && u <= 0x38A)
        return shift(37);
    if (u == 0x38C)
        return static_cast<wchar_t>(0x3CC);
    if (u == 0x38E || u == 0x38F)
        return shift(63);
    if (u >= 0x410 && u <= 0x42F)
        return shift(32);
    if (u >= 0x400 && u <= 0x40F)
        return shift(80);
    return c;
}

std::wstring trimWhiteSpace(const std::wstring& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isWhiteSpaceChar(text[begin]))
        ++begin;
    while (end > begin && isWhiteSpaceChar(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

namespace
{

std::wstring trimmedLower(const std::wstring& text)
{
    std::wstring out = trimWhiteSpace(text);
    for (wchar_t& c : out)
        c = toLowerChar(c);
    return out;
}

// One side of the comparison walk: its position and its own quote state.
struct QuoteWalker {
    const std::wstring& text;
    size_t pos = 0;
    bool inDouble = false;
    bool inSingle = false;

    explicit QuoteWalker(const std::wstring& t) : text(t) {}
    bool ended() const { return pos >= text.size(); }
    // Skips a run of white space outside quotes, then notes a quote character.
    void settle()
    {
        if (!ended() && isWhiteSpaceChar(text[pos]) && !inDouble && !inSingle)
            while (!ended() && isWhiteSpaceChar(text[pos]))
                ++pos;
        if (ended())
            return;
        if (text[pos] == L'"')
            inDouble = !inDouble;
        else if (text[pos] == L'\'')
            inSingle = !inSingle;
    }
};

} // namespace

bool equalsIgnoringCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (toLowerChar(a[i]) != toLowerChar(b[i]))
            return false;
    return i == a.size() && b[i] == 0;
}

bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLowerChar(a[i]) != toLowerChar(b[i]))
            return false;
    return true;
}

int compareIgnoringCaseAndBlanks(const std::wstring& a, const std::wstring& b)
{
    const std::wstring la = trimmedLower(a);
    const std::wstring lb = trimmedLower(b);
    QuoteWalker wa(la);
    QuoteWalker wb(lb);
    for (;;) {
        wa.settle();
        wb.settle();
        if (wa.ended() || wb.ended())
            break;
        if (la[wa.pos] != lb[wb.pos])
            return la[wa.pos] < lb[wb.pos] ? -1 : 1;
        ++wa.pos;
        ++wb.pos;
    }
    if (wa.ended() && wb.ended())
        return 0;
    return wa.ended() ? -1 : 1;
}

// ---- HTML ----

namespace
{

// Decodes the reference text between "&" and ";" (exclusive); false when it
// is not one we know, so the caller keeps the text as it stands.
bool decodeReference(const std::wstring& name, std::wstring& out)
{
    static const struct {
        const wchar_t* name;
        const wchar_t* value;
    } named[] = {
        {L"amp", L"&"},       {L"lt", L"<"},    {L"gt", L">"},       {L"nbsp", L" "},
        {L"copy", L"\u00A9"}, {L"quot", L"\""}, {L"reg", L"\u00AE"}, {L"apos", L"'"},
    };
    if (name.empty())
        return false;
    if (name[0] != L'#') {
        for (const auto& entry : named) {
            if (name == entry.name) {
                out += entry.value;
                return true;
            }
        }
        return false;
    }
    const bool hex = name.size() > 1 && name[1] == L'x';
    const size_t first = hex ? 2 : 1;
    if (first >= name.size() || name.size() - first > 8) // longer numbers are out of range anyway
        return false;
    uint32_t code = 0;
    for (size_t i = first; i < name.size(); ++i) {
        const wchar_t c = name[i];
        uint32_t digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<uint32_t>(c - L'0');
        else if (hex && c >= L'a' && c <= L'f')
            digit = static_cast<uint32_t>(c - L'a' + 10);
        else if (hex && c >= L'A' && c <= L'F')
            digit = static_cast<uint32_t>(c - L'A' + 10);
        else
            return false;
        code = code * (hex ? 16 : 10) + digit;
    }
    if (code == 0 || !validScalar(code))
        return false;
    out.push_back(static_cast<wchar_t>(code));
    return true;
}

} // namespace

void decodeHtmlEntities(std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const wchar_t c = text[pos];
        if (c != L'&') {
            out.push_back(c);
            ++pos;
            continue;
        }
        // A reference name never holds another "&" or white space; such text
        // is plain text, and the next "&" gets its own chance. The ";" is
        // looked for only up to that next "&", so a long text with many "&"
        // and no ";" is still read in one pass.
        const size_t nextAmp = text.find(L'&', pos + 1);
        const size_t end = nextAmp == std::wstring::npos ? text.size() : nextAmp;
        const size_t semi = static_cast<size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                                                          text.begin() + static_cast<std::ptrdiff_t>(end), L';') -
                                                text.begin());
        if (semi < end) {
            const std::wstring name = text.substr(pos + 1, semi - pos - 1);
            bool blank = false;
            for (wchar_t n : name)
                blank = blank || isWhiteSpaceChar(n);
            if (!blank && decodeReference(name, out)) {
                pos = semi + 1;
                continue;
            }
        }
        out.push_back(c);
        ++pos;
    }
    text.swap(out);
}

// ---- Helpers the single-sign-on, report and rewriting code share ----

const std::locale& utf8Locale()
{
    static const std::locale locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return std::locale(name);
            } catch (const std::runtime_error&) {
            }
        }
        return std::locale::classic();
    }();
    return locale;
}

std::wstring removeNonWordChars(const std::wstring& text)
{
    static const boost::wregex nonWord = [] {
        boost::wregex re;
        re.imbue(utf8Locale());
        re.assign(L"\\W", boost::regex::perl);
        return re;
    }();
    return boost::regex_replace(text, nonWord, L"");
}

namespace
{

// The characters a form value must not carry as they are.
bool needsPercent(uint32_t c)
{
    static const char table[] = "%\n\r\t';:@&=+$,/?#[]^~`{}|\\\"<>";
    return c < 0x80 && c != 0 && std::char_traits<char>::find(table, sizeof table - 1, static_cast<char>(c)) != nullptr;
}

template <class S> void percentEncode(S& text)
{
    static const char hex[] = "0123456789ABCDEF";
    S out;
    out.reserve(text.size());
    for (auto c : text) {
        const auto u = static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
        if (!needsPercent(u)) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(hex[u >> 4]);
        out.push_back(hex[u & 0xF]);
    }
    text.swap(out);
}

} // namespace

void urlEncode(std::string& text)
{
    percentEncode(text);
}
void urlEncodeWide(std::wstring& text)
{
    percentEncode(text);
}

namespace
{

// Note_address_masking: the masking reads an address as the driver's own
// reading does (libcurl's, after the clean-up a browser makes): tabs and
// line ends inside it dropped, a backslash taken for "/", any number of
// slashes after "http:" or "https:", the authority ending at the first "/",
// "\", "?" or "#" and its user part at the last "@" before that. Where the
// text cannot be read as an address (a password holding "/", "?", "#" or
// "%40"), everything between the scheme and the "@" goes.

// The length of an "@" written at `at` ("@", "%40", "&#64;", "&#x40;",
// "&commat;"), 0 where none is.
template <class Text> size_t atSignAt(const Text& text, size_t at)
{
    const auto c = static_cast<unsigned long>(text[at]);
    if (c == '@')
        return 1;
    if (c != '%' && c != '&')
        return 0;
    static const char* const spellings[] = {"%40", "&#64;", "&#x40;", "&#X40;", "&#064;", "&commat;"};
    for (const char* s : spellings) {
        size_t i = 0;
        for (; s[i] && at + i < text.size(); ++i) {
            auto t = static_cast<unsigned long>(text[at + i]);
            if (t >= 'A' && t <= 'Z')
                t += 32;
            auto w = static_cast<unsigned long>(static_cast<unsigned char>(s[i]));
            if (w >= 'A' && w <= 'Z')
                w += 32;
            if (t != w)
                break;
        }
        if (!s[i])
            return i;
    }
    return 0;
}

template <class Text> bool isSchemeChar(unsigned long c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the scheme ending at the ":" at `colon` starts (npos when the
// letters before it are no scheme).
template <class Text> size_t schemeStart(const Text& text, size_t colon)
{
    size_t s = colon;
    while (s > 0 && isSchemeChar<Text>(static_cast<unsigned long>(text[s - 1])))
        --s;
    while (s < colon && !((text[s] >= 'a' && text[s] <= 'z') || (text[s] >= 'A' && text[s] <= 'Z')))
        ++s; // a scheme starts with a letter
    return s < colon ? s : Text::npos;
}

template <class Text> bool isHttpScheme(const Text& text, size_t from, size_t colon)
{
    const size_t n = colon - from;
    if (n != 4 && n != 5)
        return false;
    const char* want = "https";
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned long>(text[from + i]);
        if (c >= 'A' && c <= 'Z')
            c += 32;
        if (c != static_cast<unsigned long>(want[i]))
            return false;
    }
    return true;
}

bool isSlash(unsigned long c)
{
    return c == '/' || c == '\\';
}
bool isDropped(unsigned long c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

struct AddressStart {
    size_t start = std::string::npos;     // where the address's text starts (its scheme, or its "//")
    size_t authority = std::string::npos; // where its authority starts
};

// The next address in `text` from `from`: "scheme:" and two slashes
// (either way, tabs and line ends between them dropped); "http:" or
// "https:" with any number of slashes; or a scheme-relative "//" standing
// alone at the start of a text or after a blank, a quote, a bracket or "=".
template <class Text> AddressStart nextAuthority(const Text& text, size_t from)
{
    AddressStart found;
    for (size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned long>(text[i]);
        if (c != ':' && !isSlash(c))
            continue;
        size_t run = c == ':' ? i + 1 : i;
        size_t slashes = 0;
        while (run < text.size() &&
               (isSlash(static_cast<unsigned long>(text[run])) || isDropped(static_cast<unsigned long>(text[run])))) {
            slashes += isSlash(static_cast<unsigned long>(text[run])) ? 1 : 0;
            ++run;
        }
        if (c == ':') {
            const size_t scheme = schemeStart(text, i);
            if (scheme == Text::npos || run >= text.size())
                continue;
            const bool http = isHttpScheme(text, scheme, i);
            const auto first = static_cast<unsigned long>(text[run]);
            if (slashes >= 2 || (http && first > 0x20 && first != '"' && first != '\'' && first != '<' &&
                                 first != '>' && first != ')' && first != ']')) {
                found.start = scheme;
                found.authority = run;
                return found;
            }
            i = run > i ? run - 1 : i;
            continue;
        }
        if (slashes >= 2) {
            const auto before = i == 0 ? 0ul : static_cast<unsigned long>(text[i - 1]);
            if (i == 0 || before <= 0x20 || before == '"' || before == '\'' || before == '(' || before == '[' ||
                before == '<' || before == '=') {
                found.start = i;
                found.authority = run;
                return found;
            }
        }
        i = run - 1; // a path's "//" (or "///"): not an address
    }
    return found;
}

// Whether [from, to) reads as a host with an optional port and nothing else.
template <class Text> bool readsAsHostPort(const Text& text, size_t from, size_t to)
{
    if (from >= to)
        return false;
    size_t i = from;
    if (text[i] == '[') {
        for (++i; i < to && text[i] != ']'; ++i) {
            const auto c = static_cast<unsigned long>(text[i]);
            if (!std::isxdigit(static_cast<int>(c)) && c != ':' && c != '.' && c != '%')
                return false;
        }
        if (i >= to)
            return false;
        ++i;
    } else {
        for (; i < to && text[i] != ':'; ++i) {
            const auto c = static_cast<unsigned long>(text[i]);
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~' || c == '%' || c >= 0x80))
                return false;
        }
    }
    if (i == to)
        return true;
    // An empty port ("user:" before a password that starts with "?") is no
    // port written.
    if (text[i] != ':' || i + 1 == to)
        return false;
    for (++i; i < to; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The end of the last "@" in [from, to), npos when none.
template <class Text> size_t lastAtSignEnd(const Text& text, size_t from, size_t to)
{
    size_t end = Text::npos;
    for (size_t i = from; i < to; ++i) {
        const size_t n = atSignAt(text, i);
        if (n != 0 && i + n <= to) {
            end = i + n;
            i += n - 1;
        }
    }
    return end;
}

template <class Text> size_t findFirstOf(const Text& text, size_t from, size_t to, const char* set)
{
    for (size_t i = from; i < to; ++i)
        for (const char* s = set; *s; ++s)
            if (static_cast<unsigned long>(text[i]) == static_cast<unsigned char>(*s))
                return i;
    return to;
}

// Where the authority starting at `from` ends: its first "/", "\", "?"
// or "#" (the "#" of an "&#64;" is part of an "@").
template <class Text> size_t authorityEnd(const Text& text, size_t from, size_t bound)
{
    for (size_t i = from; i < bound; ++i) {
        const size_t n = atSignAt(text, i);
        if (n != 0) {
            i += n - 1;
            continue;
        }
        const auto c = static_cast<unsigned long>(text[i]);
        if (isSlash(c) || c == '?' || c == '#')
            return i;
    }
    return bound;
}

// Where the user information of the address whose authority starts at
// `authority` ends (just past its "@"), npos when it has none; `bound` is
// where the next address starts.
template <class Text> size_t userInfoEnd(const Text& text, size_t authority, size_t bound)
{
    const size_t end = authorityEnd(text, authority, bound);
    // libcurl's reading: the user part ends at the authority's last "@".
    size_t userEnd = Text::npos;
    for (size_t i = authority; i < end; ++i)
        if (text[i] == '@')
            userEnd = i + 1;
    if (!readsAsHostPort(text, userEnd != Text::npos ? userEnd : authority, end)) {
        // Not an address as libcurl reads it (a password holding "/", "?",
        // "#", a blank or an encoded "@"): everything from the scheme to the
        // last "@" on its line goes (also past what reads as the start of
        // another address: the password may hold one).
        const size_t line = findFirstOf(text, userEnd != Text::npos ? userEnd : end, text.size(), "\r\n");
        return lastAtSignEnd(text, authority, line);
    }
    if (end >= bound)
        return userEnd;
    const auto stop = static_cast<unsigned long>(text[end]);
    if (stop == '?' || stop == '#') {
        // A query or fragment whose text holds an "@" before any "=": a
        // password holding "?" or "#" rather than a parameter's value.
        const size_t segmentEnd = findFirstOf(text, end + 1, bound, "/\\\r\n");
        for (size_t i = end + 1; i < segmentEnd; ++i) {
            if (text[i] == '=')
                break;
            if (atSignAt(text, i) != 0)
                return lastAtSignEnd(text, end + 1, segmentEnd);
        }
        return userEnd;
    }
    // "host:port" before a "/" whose segment holds an "@": a password
    // holding "/" after digits.
    if (userEnd != Text::npos || findFirstOf(text, authority, end, ":") >= end)
        return userEnd;
    const size_t segmentEnd = findFirstOf(text, end + 1, bound, "/\\?#=&\r\n\"<> ");
    return lastAtSignEnd(text, end + 1, segmentEnd);
}

template <class Text> Text stripUserInfo(const Text& text)
{
    if (text.find(':') == Text::npos && text.find('/') == Text::npos)
        return text;
    if (text.find('@') == Text::npos && text.find('%') == Text::npos && text.find('&') == Text::npos)
        return text;
    AddressStart at = nextAuthority(text, 0);
    if (at.authority == Text::npos)
        return text;
    Text out;
    size_t copied = 0;
    while (at.authority != Text::npos) {
        const AddressStart next = nextAuthority(text, at.authority);
        const size_t bound = next.start == Text::npos ? text.size() : next.start;
        const size_t user = userInfoEnd(text, at.authority, bound);
        if (user != Text::npos) {
            out.append(text, copied, at.authority - copied);
            copied = user;
        }
        at = next;
        // A next address inside the user information taken out is part of it.
        while (at.authority != Text::npos && user != Text::npos && at.start < user)
            at = nextAuthority(text, user);
    }
    out.append(text, copied, Text::npos);
    return out;
}

// Whether `text` holds the escape `code` ("%2F") at `at`, in either case.
template <class Text> bool escapeAt(const Text& text, size_t at, const char* code)
{
    if (at + 3 > text.size() || text[at] != '%')
        return false;
    for (size_t i = 1; i < 3; ++i) {
        const auto c = static_cast<unsigned long>(text[at + i]);
        const unsigned long upper = c >= 'a' && c <= 'z' ? c - 32 : c;
        if (upper != static_cast<unsigned char>(code[i]))
            return false;
    }
    return true;
}

// An address written percent-encoded inside another one's query
// ("?redirect_uri=https%3A%2F%2Fuser%3Apw%40host%2F"): the encoded "//"
// after an encoded ":" or a "=" starts its authority, which ends at its
// encoded "/", "?" or "#", or where the outer value ends.
template <class Text> Text stripEncodedUserInfo(const Text& text)
{
    if (text.find('%') == Text::npos)
        return text;
    Text out;
    size_t copied = 0;
    for (size_t at = text.find('%'); at != Text::npos; at = text.find('%', at + 1)) {
        if (!escapeAt(text, at, "%2F") || !escapeAt(text, at + 3, "%2F"))
            continue;
        if (!(at >= 3 && escapeAt(text, at - 3, "%3A")) && !(at >= 1 && text[at - 1] == '='))
            continue;
        const size_t authority = at + 6;
        size_t lastAt = Text::npos;
        size_t i = authority;
        for (; i < text.size(); ++i) {
            const auto c = static_cast<unsigned long>(text[i]);
            if (c <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '#' || c == ';' ||
                c == '/' || c == '?' || c == 0x7F)
                break;
            if (escapeAt(text, i, "%2F") || escapeAt(text, i, "%3F") || escapeAt(text, i, "%23"))
                break;
            if (escapeAt(text, i, "%40"))
                lastAt = i;
        }
        if (lastAt != Text::npos) {
            out.append(text, copied, authority - copied);
            copied = lastAt + 3;
        }
        at = i > at ? i - 1 : at;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, Text::npos);
    return out;
}

} // namespace

std::wstring withoutAddressUserInfo(const std::wstring& text)
{
    return stripEncodedUserInfo(stripUserInfo(text));
}

std::string withoutAddressUserInfo(const std::string& text)
{
    return stripEncodedUserInfo(stripUserInfo(text));
}

const wchar_t* secretNameWords()
{
    return L"token|ticket|code|state|nonce|canary|sft|ctx|sig|sid|session|saml|assertion|pass|pwd|secret|key";
}

namespace
{

// The words of secretNameWords(), and a few that only a parameter's name
// uses: a value named so is a credential, a session or a single-use token.
const std::vector<std::wstring>& secretParameterWords()
{
    static const std::vector<std::wstring> words = [] {
        std::vector<std::wstring> out;
        std::wstring all = secretNameWords();
        all += L"|nqid|auth|cred|jwt|bearer|otp";
        size_t start = 0;
        while (start <= all.size()) {
            const size_t bar = std::min(all.find(L'|', start), all.size());
            if (bar > start)
                out.push_back(all.substr(start, bar - start));
            start = bar + 1;
        }
        return out;
    }();
    return words;
}

std::wstring lowerName(std::wstring name)
{
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return name;
}

// A name that says a password or a key: its value is masked also where it
// stands after a blank ("pw=x"), as a JSON member or an unquoted one.
bool isPasswordName(const std::wstring& name)
{
    const std::wstring lower = lowerName(name);
    return lower == L"pw" || lower.find(L"pass") != std::wstring::npos || lower.find(L"pwd") != std::wstring::npos ||
           lower.find(L"secret") != std::wstring::npos || lower.find(L"token") != std::wstring::npos ||
           lower.find(L"credential") != std::wstring::npos;
}

bool isSecretParameterName(std::wstring name)
{
    name = lowerName(std::move(name));
    if (name == L"pw")
        return true;
    for (const std::wstring& word : secretParameterWords())
        if (name.find(word) != std::wstring::npos)
            return true;
    return false;
}

bool endsParameterValue(wchar_t c)
{
    return c <= 0x20 || c == L'&' || c == L'#' || c == L';' || c == L'"' || c == L'\'' || c == L'<' || c == L'>' ||
           c == 0x7F;
}

// Every "name=value" after "?", "&", "#" or ";" whose name says a secret:
// its value becomes "****".
std::wstring maskSecretParameters(const std::wstring& text)
{
    if (text.find(L'=') == std::wstring::npos)
        return text;
    std::wstring out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // A password's name standing alone ("pw=x" at the start or after a
        // blank) is one too.
        const bool alone = (i == 0 && std::iswalnum(static_cast<wint_t>(c))) || (c <= 0x20 && c != 0);
        if (c != L'?' && c != L'&' && c != L'#' && c != L';' && !alone)
            continue;
        size_t nameAt = i == 0 && alone && c > 0x20 ? 0 : i + 1;
        if (alone && nameAt < text.size() && (text[nameAt] <= 0x20 || text[nameAt] == L'='))
            continue;
        if (c == L'&' && text.compare(i, 5, L"&amp;") == 0)
            nameAt = i + 5;
        size_t eq = nameAt;
        while (eq < text.size() && text[eq] != L'=' && !endsParameterValue(text[eq]) && text[eq] != L'?')
            ++eq;
        if (eq == nameAt || eq >= text.size() || text[eq] != L'=')
            continue;
        size_t end = eq + 1;
        // A path parameter (";jsessionid=...") ends where the query starts.
        while (end < text.size() && !endsParameterValue(text[end]) && !(c == L';' && text[end] == L'?'))
            ++end;
        const std::wstring name = text.substr(nameAt, eq - nameAt);
        if (end == eq + 1 || (alone ? !isPasswordName(name) : !isSecretParameterName(name)))
            continue;
        if (text.compare(eq + 1, end - eq - 1, L"****") != 0) {
            out.append(text, copied, eq + 1 - copied);
            out += L"****";
            copied = end;
        }
        i = end - 1;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, std::wstring::npos);
    return out;
}

bool isNameChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' ||
           c == L'.';
}

// Every member of a JSON or script object whose name says a password or a
// key ("password": "x", 'pwd': 'x', {password: x}): its value becomes
// "****".
std::wstring maskSecretMembers(const std::wstring& text)
{
    if (text.find(L':') == std::wstring::npos)
        return text;
    std::wstring out;
    size_t copied = 0;
    for (size_t colon = text.find(L':'); colon != std::wstring::npos; colon = text.find(L':', colon + 1)) {
        // The name before the ":", quoted or written plain after "{" or ",".
        size_t end = colon;
        while (end > 0 && (text[end - 1] == L' ' || text[end - 1] == L'\t'))
            --end;
        size_t start = end;
        bool quoted = false;
        if (end > 0 && (text[end - 1] == L'"' || text[end - 1] == L'\'')) {
            const wchar_t quote = text[end - 1];
            size_t open = end >= 2 ? end - 2 : std::wstring::npos;
            while (open != std::wstring::npos && text[open] != quote && end - open <= 64)
                open = open == 0 ? std::wstring::npos : open - 1;
            if (open == std::wstring::npos || text[open] != quote)
                continue;
            start = open + 1;
            --end;
            quoted = true;
        } else {
            while (start > 0 && isNameChar(text[start - 1]))
                --start;
            size_t before = start;
            while (before > 0 && (text[before - 1] == L' ' || text[before - 1] == L'\t' || text[before - 1] == L'\n'))
                --before;
            if (before == 0 || (text[before - 1] != L'{' && text[before - 1] != L','))
                continue;
        }
        if (start >= end || !isPasswordName(text.substr(start, end - start)))
            continue;
        // The value: a quoted string, or a word up to "," "}" "]" or a blank.
        size_t value = colon + 1;
        while (value < text.size() && (text[value] == L' ' || text[value] == L'\t'))
            ++value;
        if (value >= text.size())
            continue;
        size_t valueEnd = value;
        if (text[value] == L'"' || text[value] == L'\'') {
            const wchar_t quote = text[value];
            ++value;
            valueEnd = value;
            while (valueEnd < text.size() && text[valueEnd] != quote) {
                if (text[valueEnd] == L'\\' && valueEnd + 1 < text.size())
                    ++valueEnd;
                ++valueEnd;
            }
            valueEnd = std::min(valueEnd, text.size());
        } else {
            if (quoted && (text[value] == L'{' || text[value] == L'['))
                continue;
            while (valueEnd < text.size() && text[valueEnd] != L',' && text[valueEnd] != L'}' &&
                   text[valueEnd] != L']' && text[valueEnd] > 0x20)
                ++valueEnd;
        }
        if (valueEnd == value || text.compare(value, valueEnd - value, L"****") == 0)
            continue;
        out.append(text, copied, value - copied);
        out += L"****";
        copied = valueEnd;
        colon = valueEnd > 0 ? valueEnd - 1 : valueEnd;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, std::wstring::npos);
    return out;
}

} // namespace

std::wstring maskAddressSecretsForText(const std::wstring& text)
{
    if (text.find(L'@') == std::wstring::npos && text.find(L'=') == std::wstring::npos &&
        text.find(L'%') == std::wstring::npos && text.find(L'&') == std::wstring::npos &&
        text.find(L':') == std::wstring::npos)
        return text;
    return maskSecretMembers(maskSecretParameters(withoutAddressUserInfo(text)));
}

std::string maskAddressSecretsForText(const std::string& text)
{
    if (text.find('@') == std::string::npos && text.find('=') == std::string::npos &&
        text.find('%') == std::string::npos && text.find('&') == std::string::npos &&
        text.find(':') == std::string::npos)
        return text;
    const std::wstring wide = utf8ToWideLenient(text);
    const std::wstring masked = maskAddressSecretsForText(wide);
    return masked == wide ? text : wideToUtf8Lenient(masked);
}
