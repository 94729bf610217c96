/*
 * Turns a printf-style format and an array of typed FmtArg values into text. formatMsArgs() reads
 * each directive into a Spec, takes the arguments it needs from left to right, formats the value
 * without its width and leaves the width to pad(). The stored kind of an argument decides how it
 * is read, not the letters of the directive, so a mismatch is converted and not reinterpreted.
 * msFormatArgsA() goes through the same code for UTF-8 text.
 */
#include "core/MsFormat.h"

#include "core/TextHelpers.h"

#include <clocale>
#include <cstdio>
#include <cstring>

// Text and empty arguments give 0, so %d on a string prints 0. A Double loses its fraction toward
// zero: -2.7 gives -2.
long long FmtArg::asInt() const
{
    switch (kind_) {
    case Kind::Int:
        return i_;
    case Kind::UInt:
        return static_cast<long long>(u_);
    case Kind::Double:
        return static_cast<long long>(d_);
    case Kind::Pointer:
        return static_cast<long long>(reinterpret_cast<uintptr_t>(p_));
    default:
        return 0;
    }
}

// A negative Int wraps modulo 2^64, so -1 becomes 18446744073709551615.
unsigned long long FmtArg::asUInt() const
{
    switch (kind_) {
    case Kind::Int:
        return static_cast<unsigned long long>(i_);
    case Kind::UInt:
        return u_;
    case Kind::Double:
        return static_cast<unsigned long long>(d_);
    case Kind::Pointer:
        return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p_));
    default:
        return 0;
    }
}

// Unlike in the integer readers, a Pointer falls to the default here and gives 0.
double FmtArg::asDouble() const
{
    switch (kind_) {
    case Kind::Int:
        return static_cast<double>(i_);
    case Kind::UInt:
        return static_cast<double>(u_);
    case Kind::Double:
        return d_;
    default:
        return 0;
    }
}

namespace
{

// One parsed directive. -1 in width or precision means not given, which differs from a precision
// of 0: %.0s prints nothing, %s the whole text.
struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = -1;
    int precision = -1;
    int lenBits = 0; // 8 or 16 for hh/h, 0 for "as given"
    wchar_t conv = 0;
};

// Width is a minimum: a body as long or longer goes out uncut, and so does one whose width is -1.
// The - flag wins over 0, and 0 counts only for numbers.
void pad(std::wstring& out, const std::wstring& body, const Spec& s, bool numeric)
{
    const int len = static_cast<int>(body.size());
    if (s.width <= len) {
        out += body;
        return;
    }
    const size_t fill = static_cast<size_t>(s.width - len);
    if (s.left) {
        out += body;
        out.append(fill, L' ');
    } else if (s.zero && numeric) {
        // Zeros go after a sign or a 0x prefix.
        size_t signLen = 0;
        if (!body.empty() && (body[0] == L'-' || body[0] == L'+' || body[0] == L' '))
            signLen = 1;
        if (body.size() >= signLen + 2 && body[signLen] == L'0' &&
            (body[signLen + 1] == L'x' || body[signLen + 1] == L'X'))
            signLen += 2;
        // "-42" at width 5 has signLen 1 and fill 2 and gives "-0042"; "0xff" at width 6 has
        // signLen 2 and gives "0x00ff".
        out.append(body, 0, signLen);
        out.append(fill, L'0');
        out.append(body, signLen, std::wstring::npos);
    } else {
        out.append(fill, L' ');
        out += body;
    }
}

// Formats one number with the C library. which picks the one of iv, uv and dv that is passed and
// has to agree with lenMod and conv, because snprintf reads its argument as the format says: 0
// goes with "ll" and d, 1 with "ll" and an unsigned conversion, 2 with "" and a floating one.
// Width, - and 0 are left out here, as pad() applies them.
std::wstring viaPrintf(const Spec& s, char conv, const char* lenMod, long long iv, unsigned long long uv, double dv,
                       int which)
{
    std::string f = "%";
    if (s.plus)
        f += '+';
    if (s.space)
        f += ' ';
    if (s.alt)
        f += '#';
    if (s.precision >= 0)
        f += "." + std::to_string(s.precision);
    f += lenMod;
    f += conv;
    char buf[512];
    int n;
    if (which == 0)
        n = std::snprintf(buf, sizeof buf, f.c_str(), iv);
    else if (which == 1)
        n = std::snprintf(buf, sizeof buf, f.c_str(), uv);
    else
        n = std::snprintf(buf, sizeof buf, f.c_str(), dv);
    if (n < 0)
        return std::wstring();
    // snprintf returns the length the full text would have, so a longer result, such as one with a
    // precision of 600, is cut to the 511 characters buf holds.
    std::string r(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    if (which == 2) {
        // The host process may have set a numeric locale; log texts always
        // use the full stop.
        const char* point = std::localeconv()->decimal_point;
        if (point && *point && std::strcmp(point, ".") != 0) {
            const size_t at = r.find(point);
            if (at != std::string::npos)
                r.replace(at, std::strlen(point), ".");
        }
    }
    return std::wstring(r.begin(), r.end());
}

// Running out of arguments is no error: a default-constructed FmtArg stands in for each missing
// one, and args is not read past count.
const FmtArg& take(const FmtArg* args, size_t count, size_t& next)
{
    static const FmtArg none;
    if (next < count)
        return args[next++];
    ++next;
    return none;
}

std::wstring textOf(const FmtArg& a)
{
    switch (a.kind()) {
    case FmtArg::Kind::Wide:
        return std::wstring(a.wide());
    case FmtArg::Kind::Narrow:
        return utf8ToWideLenient(std::string(a.narrow()));
    case FmtArg::Kind::None:
        return std::wstring();
    case FmtArg::Kind::Pointer:
        return a.pointer() ? std::wstring(L"(ptr)") : std::wstring(L"(null)");
    default: {
        // A number where text was expected: print it rather than crash.
        if (a.kind() == FmtArg::Kind::Double)
            return std::to_wstring(a.asDouble());
        return a.kind() == FmtArg::Kind::Int ? std::to_wstring(a.asInt()) : std::to_wstring(a.asUInt());
    }
    }
}

} // namespace

std::wstring formatMsArgs(std::wstring_view fmt, const FmtArg* args, size_t count)
{
    std::wstring out;
    out.reserve(fmt.size() + 32);
    size_t next = 0;
    const size_t n = fmt.size();
    for (size_t i = 0; i < n; ++i) {
        wchar_t c = fmt[i];
        if (c != L'%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= n) {
            out.push_back(c);
            break;
        }
        if (fmt[i + 1] == L'%') {
            out.push_back(L'%');
            ++i;
            continue;
        }
        Spec s;
        size_t j = i + 1;
        for (; j < n; ++j) {
            wchar_t f = fmt[j];
            if (f == L'-')
                s.left = true;
            else if (f == L'+')
                s.plus = true;
            else if (f == L' ')
                s.space = true;
            else if (f == L'0')
                s.zero = true;
            else if (f == L'#')
                s.alt = true;
            else
                break;
        }
        // A * takes its argument before the value does, so %*d uses two. A negative one means
        // left-aligned: -8 sets left and width 8.
        if (j < n && fmt[j] == L'*') {
            long long w = take(args, count, next).asInt();
            if (w < 0) {
                s.left = true;
                w = -w;
            }
            s.width = static_cast<int>(w > 4096 ? 4096 : w);
            ++j;
        } else {
            // w stays -1 when no digit follows. The cap inside the loop also keeps long digit runs
            // from overflowing: 9999 becomes 4096, and a further 9 gives 40969 and then 4096
            // again.
            int w = -1;
            while (j < n && fmt[j] >= L'0' && fmt[j] <= L'9') {
                w = (w < 0 ? 0 : w) * 10 + (fmt[j] - L'0');
                if (w > 4096)
                    w = 4096;
                ++j;
            }
            s.width = w;
        }
        if (j < n && fmt[j] == L'.') {
            ++j;
            if (j < n && fmt[j] == L'*') {
                long long p = take(args, count, next).asInt();
                s.precision = p < 0 ? -1 : static_cast<int>(p > 4096 ? 4096 : p);
                ++j;
            } else {
                // A point without digits means precision 0, hence the start at 0 and not at -1.
                int p = 0;
                while (j < n && fmt[j] >= L'0' && fmt[j] <= L'9') {
                    p = p * 10 + (fmt[j] - L'0');
                    if (p > 4096)
                        p = 4096;
                    ++j;
                }
                s.precision = p;
            }
        }
        // Length modifiers, Microsoft and C99 alike.
        bool narrowText = false, wideText = false;
        // Apart from h the modifiers are only skipped, since integers are formatted as long long
        // and text goes by the argument's kind; %I64d and %I32d give the same result.
        for (bool more = true; more && j < n;) {
            wchar_t m = fmt[j];
            if (m == L'h') {
                // The first h gives 16, a second one 8. The value is cut to that size later: %hd
                // of 70000 prints 4464, %hhd of 255 prints -1.
                s.lenBits = (s.lenBits == 16) ? 8 : 16;
                narrowText = true;
                ++j;
            } else if (m == L'l' || m == L'w') {
                wideText = true;
                ++j;
            } else if (m == L'L' || m == L'z' || m == L'j' || m == L't' || m == L'q') {
                ++j;
            } else if (m == L'I') {
                if (j + 2 < n && fmt[j + 1] == L'6' && fmt[j + 2] == L'4')
                    j += 3;
                else if (j + 2 < n && fmt[j + 1] == L'3' && fmt[j + 2] == L'2')
                    j += 3;
                else
                    ++j;
            } else {
                more = false;
            }
        }
        if (j >= n) {
            // The format ended inside a directive, such as "%-5": its text is copied from the %
            // on.
            out.append(fmt.substr(i));
            break;
        }
        s.conv = fmt[j];
        (void)narrowText;
        (void)wideText;
        switch (s.conv) {
        case L'd':
        case L'i': {
            long long v = take(args, count, next).asInt();
            if (s.lenBits == 16)
                v = static_cast<short>(v);
            else if (s.lenBits == 8)
                v = static_cast<signed char>(v);
            pad(out, viaPrintf(s, 'd', "ll", v, 0, 0, 0), s, true);
            break;
        }
        case L'u':
        case L'x':
        case L'X':
        case L'o': {
            unsigned long long v = take(args, count, next).asUInt();
            if (s.lenBits == 16)
                v = static_cast<unsigned short>(v);
            else if (s.lenBits == 8)
                v = static_cast<unsigned char>(v);
            pad(out, viaPrintf(s, static_cast<char>(s.conv), "ll", 0, v, 0, 1), s, true);
            break;
        }
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        case L'a':
        case L'A': {
            double v = take(args, count, next).asDouble();
            pad(out, viaPrintf(s, static_cast<char>(s.conv), "", 0, 0, v, 2), s, true);
            break;
        }
        case L'c':
        case L'C': {
            unsigned long long v = take(args, count, next).asUInt();
            std::wstring body(1, static_cast<wchar_t>(v));
            pad(out, body, s, false);
            break;
        }
        case L's':
        case L'S':
        case L'Z': {
            std::wstring body = textOf(take(args, count, next));
            // The cut comes before the padding: %5.3s of "abcdef" gives two spaces and "abc".
            if (s.precision >= 0 && body.size() > static_cast<size_t>(s.precision))
                body.resize(static_cast<size_t>(s.precision));
            pad(out, body, s, false);
            break;
        }
        case L'p': {
            const FmtArg& a = take(args, count, next);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(a.asUInt()));
            std::string r(buf);
            pad(out, std::wstring(r.begin(), r.end()), s, false);
            break;
        }
        case L'n':
            // Never write through an argument.
            break;
        default:
            // Unknown conversion: copy the text of the directive unchanged.
            out.append(fmt.substr(i, j - i + 1));
            break;
        }
        // j is on the conversion letter, and the loop's ++i steps past it.
        i = j;
    }
    return out;
}

std::string msFormatArgsA(std::string_view format, const FmtArg* args, size_t count)
{
    // Width and precision are applied to the wide text, so they count wide characters and not
    // UTF-8 bytes.
    std::wstring wfmt = utf8ToWideLenient(std::string(format));
    return wideToUtf8Lenient(formatMsArgs(wfmt, args, count));
}
