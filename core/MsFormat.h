// One type-safe formatter for the system's log and message formats.
//
// The formats are written with Microsoft printf conventions and are kept as
// they stand: "%ws"/"%ls"/"%s" wide text, "%hs"/"%S" narrow text, "%I64u",
// "%I64d", "%I32d", "%lu", "%zu", "%p" (16 upper-case hex digits), "%04X", ...
// Every argument carries its own type, so a wrong length modifier can never
// read the wrong thing: the modifier only decides truncation where Windows
// would truncate (h, hh).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

class FmtArg
{
  public:
    enum class Kind { None, Int, UInt, Double, Narrow, Wide, Pointer };

    FmtArg() = default;
    FmtArg(bool v) : kind_(Kind::Int), i_(v ? 1 : 0) {}
    FmtArg(char v) : kind_(Kind::Int), i_(static_cast<unsigned char>(v)) {}
    FmtArg(wchar_t v) : kind_(Kind::UInt), u_(static_cast<uint32_t>(v)) {}
    FmtArg(char16_t v) : kind_(Kind::UInt), u_(v) {}
    FmtArg(signed char v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned char v) : kind_(Kind::UInt), u_(v) {}
    FmtArg(short v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned short v) : kind_(Kind::UInt), u_(v) {}
    FmtArg(int v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned v) : kind_(Kind::UInt), u_(v) {}
    FmtArg(long v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned long v) : kind_(Kind::UInt), u_(v) {}
    FmtArg(long long v) : kind_(Kind::Int), i_(v) {}
    FmtArg(unsigned long long v) : kind_(Kind::UInt), u_(v) {}
    FmtArg(float v) : kind_(Kind::Double), d_(v) {}
    FmtArg(double v) : kind_(Kind::Double), d_(v) {}
    FmtArg(const char* s) : kind_(Kind::Narrow), n_(s ? s : "(null)") {}
    FmtArg(char* s) : FmtArg(static_cast<const char*>(s)) {}
    FmtArg(const std::string& s) : kind_(Kind::Narrow), n_(s) {}
    FmtArg(std::string_view s) : kind_(Kind::Narrow), n_(s) {}
    FmtArg(const wchar_t* s) : kind_(Kind::Wide), w_(s ? s : L"(null)") {}
    FmtArg(wchar_t* s) : FmtArg(static_cast<const wchar_t*>(s)) {}
    FmtArg(const std::wstring& s) : kind_(Kind::Wide), w_(s) {}
    FmtArg(std::wstring_view s) : kind_(Kind::Wide), w_(s) {}
    FmtArg(std::nullptr_t) : kind_(Kind::Pointer), p_(nullptr) {}
    template <class T, class = std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char> &&
                                                !std::is_same_v<std::remove_cv_t<T>, wchar_t>>>
    FmtArg(T* p) : kind_(Kind::Pointer), p_(static_cast<const void*>(p))
    {
    }
    template <class E, class = std::enable_if_t<std::is_enum_v<E>>, class = void>
    FmtArg(E e) : FmtArg(static_cast<std::underlying_type_t<E>>(e))
    {
    }

    Kind kind() const { return kind_; }
    long long asInt() const;
    unsigned long long asUInt() const;
    double asDouble() const;
    const void* pointer() const { return p_; }
    std::string_view narrow() const { return n_; }
    std::wstring_view wide() const { return w_; }

  private:
    Kind kind_ = Kind::None;
    long long i_ = 0;
    unsigned long long u_ = 0;
    double d_ = 0;
    const void* p_ = nullptr;
    std::string_view n_;
    std::wstring_view w_;
};

// Formats a wide Microsoft-style format with the given arguments.
std::wstring formatMsArgs(std::wstring_view format, const FmtArg* args, size_t count);

template <class... A> std::wstring msFormat(std::wstring_view format, const A&... args)
{
    const FmtArg list[] = {FmtArg(args)..., FmtArg()};
    return formatMsArgs(format, list, sizeof...(A));
}

// Narrow formats ("%hs" and friends in char formats) use the same rules; the
// result is UTF-8.
std::string msFormatArgsA(std::string_view format, const FmtArg* args, size_t count);

template <class... A> std::string msFormatA(std::string_view format, const A&... args)
{
    const FmtArg list[] = {FmtArg(args)..., FmtArg()};
    return msFormatArgsA(format, list, sizeof...(A));
}
