// The answer of a step that can fail: success, or the failure with its reason
// in words a user can act on. A caller cannot drop it unread, so a failure
// never passes for an empty success.
#pragma once
#include <string>
#include <utility>

class [[nodiscard]] Outcome
{
  public:
    static Outcome success() { return Outcome(); }
    // A failure always carries a reason: an empty one is said as unknown.
    static Outcome failure(std::wstring reason)
    {
        Outcome o;
        o.ok_ = false;
        o.reason_ = reason.empty() ? std::wstring(L"the reason is not known") : std::move(reason);
        return o;
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Empty for a success.
    const std::wstring& reason() const { return reason_; }

  private:
    Outcome() = default;
    bool ok_ = true;
    std::wstring reason_;
};

// The same for a step that gives a value: the value, or the failure with its
// reason. A failure has no value to read.
template <typename T> class [[nodiscard]] Result
{
  public:
    static Result success(T value)
    {
        Result r;
        r.value_ = std::move(value);
        return r;
    }
    static Result failure(std::wstring reason)
    {
        Result r;
        r.ok_ = false;
        r.reason_ = reason.empty() ? std::wstring(L"the reason is not known") : std::move(reason);
        return r;
    }
    // The failure of another step, its reason kept.
    static Result failure(const Outcome& failed) { return failure(failed.reason()); }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::wstring& reason() const { return reason_; }
    // The value of a success; a failure gives the value type's empty value.
    const T& value() const { return value_; }
    // Success or failure without the value.
    Outcome outcome() const { return ok_ ? Outcome::success() : Outcome::failure(reason_); }

  private:
    Result() = default;
    bool ok_ = true;
    T value_{};
    std::wstring reason_;
};
