/*
 * Keeps sign-on cookies in fixed-size records of a shared segment, so that one process can use the
 * cookie another obtained. The public methods are thin wrappers that turn a std::exception into a
 * failure; the Impl methods behind them do the work. Each of those fetches the record vector,
 * takes the table lock, and only then walks the records from the front, keeping the lock until it
 * returns. Lookup and adding first turn the password into the key that the records hold. A table
 * that cannot be opened or locked is logged and reported with its reason.
 */
#include "core/SSOTable.h"

#include "core/SessionServiceStart.h"
#include "core/SharedRecordText.h"
#include "core/TextHelpers.h"

#include <cwctype>

namespace
{

// What std::iswspace accepts depends on the C locale, so the Unicode blanks are listed as well; a
// host therefore ends at the same characters in every locale.
bool urlBlank(wchar_t c)
{
    return std::iswspace(static_cast<wint_t>(c)) != 0 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// "http://host" of "http://host:port..." (http or https in any case, up to
// two slashes after the colon, a host without ':', '/' or blanks directly
// followed by ':'); the URL itself otherwise. Plain scanning: this runs on
// the logoff path, also while the process exits, where no library cache
// built later (a regular expression's) may be relied upon.
std::wstring schemeAndHostOfUrlWithPort(const std::wstring& url)
{
    // Reads as 0 past the end, so the prefix tests need no length check: "ht" fails at index 2 and
    // comes back unchanged.
    auto lower = [&](size_t i) { return i < url.size() ? std::towlower(static_cast<wint_t>(url[i])) : 0; };
    size_t at = 0;
    if (lower(0) != L'h' || lower(1) != L't' || lower(2) != L't' || lower(3) != L'p')
        return url;
    at = 4;
    if (lower(at) == L's')
        ++at;
    if (at >= url.size() || url[at] != L':')
        return url;
    ++at;
    for (int slash = 0; slash < 2 && at < url.size() && url[at] == L'/'; ++slash)
        ++at;
    const size_t hostStart = at;
    while (at < url.size() && url[at] != L':' && url[at] != L'/' && !urlBlank(url[at]))
        ++at;
    if (at == hostStart || at >= url.size() || url[at] != L':')
        return url;
    return url.substr(0, at);
}

// The password field holds a derived key, so `key` must come from passwordKey; the plain password
// would not match.
bool matches(const _SSoInfo& r, const std::wstring& serverKey, const std::wstring& user, const std::wstring& key)
{
    return recordTextEquals(r.user, user) && recordTextEquals(r.serverKey, serverKey) &&
           recordTextEquals(r.password, key);
}

} // namespace

SSOTable::SSOTable(const std::string& segmentName, bool created) : SharedVector<_SSoInfo>(segmentName, created) {}

Outcome SSOTable::unusable(const wchar_t* what) const
{
    std::wstring reason = L"the sign-on cookie table " + utf8ToWideLenient(sharedSegmentPath(segmentName())) + L" ";
    reason += what;
    const std::string damage = sharedSegmentDamage(segmentName());
    // The cause is told apart by its wording, so this phrase must stay in step with the text
    // sharedSegmentDamage gives. An empty damage text leaves just the caller's `what`.
    if (damage.find("not this user's own") != std::string::npos)
        reason += L": " + utf8ToWideLenient(damage); // another user's folder or file: never used
    else if (!damage.empty())
        reason += L": it is damaged, " + utf8ToWideLenient(damage);
    KSLOG(sessionServiceMissing() ? TL_INFO2 : TL_WARN, L"SSOTable: %ws", reason);
    return Outcome::failure(reason);
}

namespace
{
// Both lookup wrappers pass "get" and both adding wrappers pass "add", so the log line does not
// tell which of the two was called.
Outcome thrown(const char* where, const std::exception& e)
{
    const std::wstring reason =
        L"the sign-on cookie table failed in " + utf8ToWideLenient(where) + L": " + utf8ToWideLenient(e.what());
    KSLOG(TL_ERROR, L"SSOTable: %ws", reason);
    return Outcome::failure(reason);
}
} // namespace

Result<bool> SSOTable::get(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                           std::wstring& cookie)
{
    try {
        return getImpl(serverKey, user, password, cookie, nullptr);
    } catch (const std::exception& e) {
        cookie.clear();
        return Result<bool>::failure(thrown("get", e));
    }
}

Result<bool> SSOTable::getWithBIUrl(const std::wstring& serverKey, const std::wstring& user,
                                    const std::wstring& password, std::wstring& cookie, std::wstring& biUrl)
{
    try {
        return getImpl(serverKey, user, password, cookie, &biUrl);
    } catch (const std::exception& e) {
        // The exception may come after the cookie was loaded, while the BI URL was being read;
        // clearing both keeps half a result from the caller.
        cookie.clear();
        biUrl.clear();
        return Result<bool>::failure(thrown("get", e));
    }
}

// Three answers are possible: a failure when the table cannot be used, success(false) when no
// record matches, success(true) with the cookie. A null biUrl means the caller does not want that
// field.
Result<bool> SSOTable::getImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                               std::wstring& cookie, std::wstring* biUrl)
{
    // Cleared before the inputs are read, so the output strings must not be the same objects as
    // the search arguments.
    cookie.clear();
    if (biUrl)
        biUrl->clear();
    vector_type* records = getVector();
    std::wstring key;
    if (!records || !passwordKey(password, key))
        return Result<bool>::failure(unusable(L"cannot be opened (the session service is not running, or the table "
                                              L"is damaged)"));
    SharedTableLock hold(*this);
    if (!hold.owns())
        return Result<bool>::failure(unusable(L"was not locked in time"));
    for (const _SSoInfo& r : *records) {
        if (matches(r, serverKey, user, key)) {
            // Copied out while the lock is held, since another process may replace or erase the
            // record once it is released.
            cookie = loadRecordText(r.cookie);
            if (biUrl)
                *biUrl = loadRecordText(r.biUrl);
            return Result<bool>::success(true);
        }
    }
    return Result<bool>::success(false);
}

Outcome SSOTable::add(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                      const std::wstring& cookie)
{
    try {
        // A record created this way has an empty BI URL; one that already exists keeps the URL it
        // has.
        return addImpl(serverKey, user, password, cookie, std::wstring());
    } catch (const std::exception& e) {
        return thrown("add", e);
    }
}

Outcome SSOTable::addWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                               const std::wstring& cookie, const std::wstring& biUrl)
{
    try {
        return addImpl(serverKey, user, password, cookie, biUrl);
    } catch (const std::exception& e) {
        return thrown("add", e);
    }
}

Outcome SSOTable::addImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                          const std::wstring& cookie, const std::wstring& biUrl)
{
    vector_type* records = getVector();
    std::wstring key;
    if (!records || !passwordKey(password, key))
        return unusable(L"cannot be opened (the session service is not running, or the table is damaged)");
    // A cookie (or a name) longer than the record keeps is not shared: another
    // process would send it cut and be taken for signed off. The record of an
    // earlier cookie goes, as this sign-on has replaced it.
    constexpr size_t urlUnits = sizeof(_SSoInfo::serverKey) / sizeof(char16_t);
    // Lengths are compared in char16_t units, not bytes: the cookie field has 20480 / 2 = 10240.
    // The password is not tested here, as its derived key is what gets stored.
    const bool fits = recordTextFits(urlUnits, serverKey) && recordTextFits(urlUnits, biUrl) &&
                      recordTextFits(sizeof(_SSoInfo::user) / sizeof(char16_t), user) &&
                      recordTextFits(sizeof(_SSoInfo::cookie) / sizeof(char16_t), cookie);
    SharedTableLock hold(*this);
    if (!hold.owns())
        return unusable(L"was not locked in time");
    // Declared outside the loop because its final position is used below: at the outdated record
    // when the new values do not fit, at end() when nothing matched.
    auto it = records->begin();
    for (; it != records->end(); ++it) {
        if (matches(*it, serverKey, user, key)) {
            if (!fits)
                break;
            storeRecordText(it->cookie, cookie);
            return Outcome::success();
        }
    }
    if (!fits) {
        if (it != records->end())
            records->erase(it);
        const std::wstring reason = L"the sign-on of user " + user +
                                    L" is not shared: its cookie or URL is longer than the shared record keeps";
        KSLOG(TL_WARN, L"SSOTable:add - %ws", reason);
        return Outcome::failure(reason);
    }
    if (cookie.empty()) {
        const std::wstring reason = L"the sign-on of user " + user + L" is not shared: it gave no cookie";
        KSLOG(TL_ERROR, L"SSOTable:add - %ws", reason);
        return Outcome::failure(reason);
    }
    // 25 KB: built on the heap, not on the caller's stack.
    auto record = std::make_unique<_SSoInfo>();
    storeRecordText(record->serverKey, serverKey);
    storeRecordText(record->user, user);
    storeRecordText(record->password, key);
    storeRecordText(record->biUrl, biUrl);
    storeRecordText(record->cookie, cookie);
    // Runs under the lock taken before the search, so no other process can add the same sign-on in
    // between.
    if (!append(*record))
        return unusable((L"has no room for the sign-on of user " + user + L"; it is not shared").c_str());
    return Outcome::success();
}

Outcome SSOTable::remove(const std::wstring& serverUrl, const std::wstring& user)
{
    try {
        return removeImpl(serverUrl, user);
    } catch (const std::exception& e) {
        return thrown("remove", e);
    }
}

Outcome SSOTable::removeImpl(const std::wstring& serverUrl, const std::wstring& user)
{
    vector_type* records = getVector();
    if (!records)
        return unusable(L"cannot be opened (the session service is not running, or the table is damaged)");
    SharedTableLock hold(*this);
    if (!hold.owns())
        return unusable(L"was not locked in time");
    // An Oracle Analytics Cloud URL with an explicit port is kept under its
    // scheme and host.
    const std::wstring key =
        serverUrl.find(L"oraclecloud") != std::wstring::npos ? schemeAndHostOfUrlWithPort(serverUrl) : serverUrl;
    for (auto it = records->begin(); it != records->end(); ++it) {
        if (recordTextEquals(it->user, user) && recordTextEquals(it->serverKey, key)) {
            // The loop must end here, because erasing invalidates the iterator it would advance.
            records->erase(it);
            break;
        }
    }
    return Outcome::success();
}
