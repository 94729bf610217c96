// The single-sign-on cookie table shared by all driver processes: one record
// per (server key, user, password) with the cookie its login obtained.
#pragma once
#include "core/Outcome.h"
#include "core/SharedSegment.h"

#include <string>

// One cookie-table record (24,976 bytes, a shared-memory format).
struct _SSoInfo {
    char16_t serverKey[1024]; // server URL the provider's login was given
    char16_t user[100];
    char16_t password[100]; // SharedSegmentBase::passwordKey of the password, never the password
    char16_t biUrl[1024];   // BI server URL; only addWithBIUrl stores one
    char16_t cookie[10240];
};

static_assert(sizeof(_SSoInfo) == 24976, "shared-memory record layout");
static_assert(offsetof(_SSoInfo, user) == 2048, "shared-memory record layout");
static_assert(offsetof(_SSoInfo, password) == 2248, "shared-memory record layout");
static_assert(offsetof(_SSoInfo, biUrl) == 2448, "shared-memory record layout");
static_assert(offsetof(_SSoInfo, cookie) == 4496, "shared-memory record layout");

// Every operation works under the table mutex. When the segment cannot be had
// (service not running, mutex not taken in time, a damaged segment) or a
// record cannot be kept, the answer is the failure with its reason: the
// sign-on then stays the connection's own. Nothing throws.
class SSOTable : public SharedVector<_SSoInfo>
{
  public:
    explicit SSOTable(const std::string& segmentName = kSSOSegmentName, bool created = false);

    // true with the cookie of the first record matching key, user and
    // password (exact, with case); false and an empty cookie when none does.
    Result<bool> get(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                     std::wstring& cookie);
    Result<bool> getWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                              std::wstring& cookie, std::wstring& biUrl);
    // A matching record gets only its cookie replaced; a new record needs a
    // cookie. A cookie (or a name) longer than a record keeps, an empty one
    // or a full table is a failure.
    Outcome add(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                const std::wstring& cookie);
    Outcome addWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                         const std::wstring& cookie, const std::wstring& biUrl);
    // Erases the first record of the user under the server URL (an Oracle
    // Analytics Cloud URL with an explicit port counts as scheme and host).
    // No record of the user is a success.
    Outcome remove(const std::wstring& serverUrl, const std::wstring& user);

  private:
    Result<bool> getImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                         std::wstring& cookie, std::wstring* biUrl);
    Outcome addImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                    const std::wstring& cookie, const std::wstring& biUrl);
    Outcome removeImpl(const std::wstring& serverUrl, const std::wstring& user);
    // Why the table cannot be used now, naming the segment.
    Outcome unusable(const wchar_t* what) const;
};
