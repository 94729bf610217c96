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
