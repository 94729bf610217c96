#include "core/SSOTable.h"

#include "core/SessionServiceStart.h"
#include "core/SharedRecordText.h"

#include <cwctype>

namespace
{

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

bool matches(const _SSoInfo& r, const std::wstring& serverKey, const std::wstring& user, const std::wstring& key)
{
    return recordTextEquals(r.user, user) && recordTextEquals(r.serverKey, serverKey) &&
           recordTextEquals(r.password, key);
}

} // namespace

SSOTable::SSOTable(const std::string& segmentName, bool created) : SharedVector<_SSoInfo>(segmentName, created) {}

int SSOTable::get(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                  std::wstring& cookie)
{
    try {
        return getImpl(serverKey, user, password, cookie, nullptr);
    } catch (const std::exception&) {
        cookie.clear();
        return -1;
    }
}

int SSOTable::getWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                           std::wstring& cookie, std::wstring& biUrl)
{
    try {
        return getImpl(serverKey, user, password, cookie, &biUrl);
    } catch (const std::exception&) {
        cookie.clear();
        biUrl.clear();
        return -1;
    }
}

int SSOTable::getImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                      std::wstring& cookie, std::wstring* biUrl)
{
    cookie.clear();
    if (biUrl)
        biUrl->clear();
    vector_type* records = getVector();
    std::wstring key;
    if (!records || !passwordKey(password, key)) {
        KSLOG(sessionServiceMissing() ? TL_INFO2 : TL_WARN, L"SSOTable:get - Unable to get SharedMem");
        return -1;
    }
    SharedTableLock hold(*this);
    if (!hold.owns())
        return -1;
    for (const _SSoInfo& r : *records) {
        if (matches(r, serverKey, user, key)) {
            cookie = loadRecordText(r.cookie);
            if (biUrl)
                *biUrl = loadRecordText(r.biUrl);
            return 0;
        }
    }
    return -1;
}

int SSOTable::add(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                  const std::wstring& cookie)
{
    try {
        return addImpl(serverKey, user, password, cookie, std::wstring());
    } catch (const std::exception&) {
        return 0;
    }
}

int SSOTable::addWithBIUrl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                           const std::wstring& cookie, const std::wstring& biUrl)
{
    try {
        return addImpl(serverKey, user, password, cookie, biUrl);
    } catch (const std::exception&) {
        return 0;
    }
}

int SSOTable::addImpl(const std::wstring& serverKey, const std::wstring& user, const std::wstring& password,
                      const std::wstring& cookie, const std::wstring& biUrl)
{
    vector_type* records = getVector();
    std::wstring key;
    if (!records || !passwordKey(password, key)) {
        KSLOG(sessionServiceMissing() ? TL_INFO2 : TL_WARN, L"SSOTable:add - Unable to get SharedMem");
        return 0;
    }
    // A cookie (or a name) longer than the record keeps is not shared: another
    // process would send it cut and be taken for signed off. The record of an
    // earlier cookie goes, as this sign-on has replaced it.
    constexpr size_t urlUnits = sizeof(_SSoInfo::serverKey) / sizeof(char16_t);
    const bool fits = recordTextFits(urlUnits, serverKey) && recordTextFits(urlUnits, biUrl) &&
                      recordTextFits(sizeof(_SSoInfo::user) / sizeof(char16_t), user) &&
                      recordTextFits(sizeof(_SSoInfo::cookie) / sizeof(char16_t), cookie);
    SharedTableLock hold(*this);
    if (!hold.owns())
        return 0;
    auto it = records->begin();
    for (; it != records->end(); ++it) {
        if (matches(*it, serverKey, user, key)) {
            if (!fits)
                break;
            storeRecordText(it->cookie, cookie);
            return 0;
        }
    }
    if (!fits) {
        if (it != records->end())
            records->erase(it);
        KSLOG(TL_WARN,
              L"SSOTable:add - the sign-on of user %ws is not shared: its cookie or URL is longer than "
              L"the shared record keeps",
              user);
        return 0;
    }
    if (cookie.empty()) {
        KSLOG(TL_ERROR, L"SSOTable:add - cookie is empty");
        return 0;
    }
    // 25 KB: built on the heap, not on the caller's stack.
    auto record = std::make_unique<_SSoInfo>();
    storeRecordText(record->serverKey, serverKey);
    storeRecordText(record->user, user);
    storeRecordText(record->password, key);
    storeRecordText(record->biUrl, biUrl);
    storeRecordText(record->cookie, cookie);
    append(*record);
    return 0;
}

int SSOTable::remove(const std::wstring& serverUrl, const std::wstring& user)
{
    try {
        return removeImpl(serverUrl, user);
    } catch (const std::exception&) {
        return 0;
    }
}

int SSOTable::removeImpl(const std::wstring& serverUrl, const std::wstring& user)
{
    vector_type* records = getVector();
    if (!records) {
        KSLOG(sessionServiceMissing() ? TL_INFO2 : TL_WARN, L"SSOTable:remove - Unable to get SharedMem");
        return 0;
    }
    SharedTableLock hold(*this);
    if (!hold.owns())
        return 0;
    // An Oracle Analytics Cloud URL with an explicit port is kept under its
    // scheme and host.
    const std::wstring key =
        serverUrl.find(L"oraclecloud") != std::wstring::npos ? schemeAndHostOfUrlWithPort(serverUrl) : serverUrl;
    for (auto it = records->begin(); it != records->end(); ++it) {
        if (recordTextEquals(it->user, user) && recordTextEquals(it->serverKey, key)) {
            records->erase(it);
            break;
        }
    }
    return 0;
}
