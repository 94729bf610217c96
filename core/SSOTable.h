// The single-sign-on cookie table shared by all driver processes: one record
// per (server key, user, password) with the cookie its login obtained.
#pragma once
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

// Every operation works under the table mutex; when the segment cannot be had
// (service not running, mutex not taken in time) it logs and shares nothing:
// get* give -1, the others 0. Nothing throws.
class SSOTable : public SharedVector<_SSoInfo>
{
  public:
    explicit SSOTable(const std::string& segmentName = kSSOSegmentName, bool created = false);

    // 0 with the cookie of the first record matching key, user and password
    // (exact, with case); -1 and an empty cookie otherwise.
    int get(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
            std::wstring& cookie);
    int getWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                     std::wstring& cookie, std::wstring& biUrl);
    // A matching record gets only its cookie replaced; a new record needs a
    // cookie. Always 0.
    int add(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
            const std::wstring& cookie);
    int addWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                     const std::wstring& cookie, const std::wstring& biUrl);
    // Erases the first record of the user under the server URL (an Oracle
    // Analytics Cloud URL with an explicit port counts as scheme and host). 0.
    int remove(const std::wstring& serverUrl, const std::wstring& user);

  private:
    int getImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                std::wstring& cookie, std::wstring* biUrl);
    int addImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                const std::wstring& cookie, const std::wstring& biUrl);
    int removeImpl(const std::wstring& serverUrl, const std::wstring& user);
};
