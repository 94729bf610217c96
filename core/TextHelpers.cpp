#include "core/TextHelpers.h"

#include <stdexcept>

namespace {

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
        extra = 1; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++i;
        return false;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < extra; ++k, ++j) {
        if (j >= text.size())
            { i = j; return false; }
        const auto b = static_cast<unsigned char>(text[j]);
        if ((b & 0xC0) != 0x80)
            { i = j; return false; }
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

bool validScalar(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

std::wstring fromUtf8(const std::string& text, bool strict)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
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
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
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

std::wstring utf8ToWide(const std::string& text) { return fromUtf8(text, true); }
std::string wideToUtf8(const std::wstring& text) { return toUtf8(text, true); }
std::wstring utf8ToWideLenient(const std::string& text) { return fromUtf8(text, false); }
std::string wideToUtf8Lenient(const std::wstring& text) { return toUtf8(text, false); }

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

template <class S>
static void replaceAllT(S& text, const S& what, const S& with)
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

void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) { replaceAllT(text, what, with); }
void replaceAllA(std::string& text, const std::string& what, const std::string& with) { replaceAllT(text, what, with); }

std::wstring escapeXml(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + 16);
    for (wchar_t c : text) {
        switch (c) {
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'&': out += L"&amp;"; break;
        default: out.push_back(c);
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
