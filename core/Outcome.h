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
    static Outcome failure(std::wstring reason) { return failure(std::move(reason), -1); }
    // A failure whose kind its caller acts on (a negative code a step has
    // always answered with, such as a sign-on's refusal of the password).
    static Outcome failure(std::wstring reason, int code)
    {
        Outcome o;
        o.ok_ = false;
        o.code_ = code < 0 ? code : -1;
        o.reason_ = reason.empty() ? std::wstring(L"the reason is not known") : std::move(reason);
        return o;
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Empty for a success.
    const std::wstring& reason() const { return reason_; }
    // 0 for a success; negative for a failure (-1 unless the step said which).
    int code() const { return code_; }

  private:
    Outcome() = default;
    bool ok_ = true;
    int code_ = 0;
    std::wstring reason_;
};

// The value-carrying form: the value of a step that succeeded, or the failure
// with its reason (and no value to take for an empty one).
template <class T> class [[nodiscard]] Result
{
  public:
    static Result success(T value) { return Result(std::move(value)); }
    static Result failure(std::wstring reason) { return Result(Outcome::failure(std::move(reason))); }
    // A failed step's answer passed on; a success has no value and is no Result.
    static Result failure(Outcome failed)
    {
        return failed ? Result(Outcome::failure(L"a step that succeeded was passed on as a failure"))
                      : Result(std::move(failed));
    }

    bool ok() const { return outcome_.ok(); }
    explicit operator bool() const { return outcome_.ok(); }
    const std::wstring& reason() const { return outcome_.reason(); }
    // Only for a success.
    const T& value() const { return value_; }
    T& value() { return value_; }
    const Outcome& outcome() const { return outcome_; }

  private:
    explicit Result(T value) : outcome_(Outcome::success()), value_(std::move(value)) {}
    explicit Result(Outcome failed) : outcome_(std::move(failed)), value_() {}
    Outcome outcome_;
    T value_;
};
