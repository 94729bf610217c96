#include "ksobiee/SharedSessionTable.h"

#include "core/FileHelpers.h"
#include "core/SharedRecordText.h"

namespace
{

// UTF-16 code units of the text, as a record field stores it.
size_t utf16Units(const std::wstring& text)
{
    size_t units = 0;
    for (wchar_t c : text)
        units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    return units;
}

// The server a record belongs to: scheme, host and port of the client's BI
// server, so that two servers on one host never share a session. A key longer
// than the record's field keeps its head and ends in the MD5 of the whole key,
// so that it still fits and still matches only itself.
std::wstring serverKey(const ConnectionInfo& info)
{
    const std::wstring key = info.biBaseUrl.empty() ? info.biServer + L":" + info.biPort : info.biBaseUrl;
    constexpr size_t room = sizeof(_BISessionInfo::server) / sizeof(char16_t) - 1;
    if (utf16Units(key) <= room)
        return key;
    const std::wstring digest = digestHex(key);
    if (digest.empty())
        return key; // cut when stored: such a record never matches, the session is not shared
    std::wstring head;
    size_t units = 0;
    for (wchar_t c : key) {
        const size_t width = static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
        if (units + width > room - 1 - digest.size())
            break;
        head += c;
        units += width;
    }
    return head + L"#" + digest;
}

} // namespace

SharedBISessionTable::SharedBISessionTable() : holder_(kSessionSegmentName) {}

SharedBISessionTable::Vector* SharedBISessionTable::openSessionSegment()
{
    return holder_.getVector();
}

SharedBISessionTable::Vector::iterator SharedBISessionTable::findOwn(Vector& v, const ConnectionInfo& info,
                                                                     const std::wstring& sessionId)
{
    const std::wstring server = serverKey(info);
    for (auto it = v.begin(); it != v.end(); ++it)
        if (recordTextEquals(it->user, info.biUser) && recordTextEquals(it->server, server) &&
            recordTextEquals(it->sessionId, sessionId))
            return it;
    return v.end();
}

int SharedBISessionTable::find(const ConnectionInfo& info, std::wstring& sessionId)
{
    Vector* v = openSessionSegment();
    std::wstring key;
    if (!v || !holder_.passwordKey(info.biPassword, key))
        return -1;
    const std::wstring server = serverKey(info);
    SharedTableLock lock(holder_);
    if (!lock.owns() || !(v = holder_.vector()))
        return -1;
    for (const _BISessionInfo& r : *v) {
        if (recordTextEquals(r.user, info.biUser) && recordTextEquals(r.password, key) &&
            recordTextEquals(r.server, server)) {
            sessionId = loadRecordText(r.sessionId);
            return 0;
        }
    }
    return -1;
}

int SharedBISessionTable::add(const ConnectionInfo& info, const std::wstring& sessionId)
{
    Vector* v = openSessionSegment();
    std::wstring key;
    if (!v || !holder_.passwordKey(info.biPassword, key))
        return 0;
    const std::wstring server = serverKey(info);
    SharedTableLock lock(holder_);
    if (!lock.owns() || !(v = holder_.vector()))
        return 0;
    for (_BISessionInfo& r : *v) {
        if (recordTextEquals(r.user, info.biUser) && recordTextEquals(r.server, server) &&
            recordTextEquals(r.password, key)) {
            // Another process logged on for the same user between our lookup
            // and our logon: a use counted on its session would never be given
            // back, since this client releases only the row of its own session.
            // Its session then stays its own and is logged off at disconnect.
            if (recordTextEquals(r.sessionId, sessionId))
                ++r.useCount;
            return 0;
        }
    }
    _BISessionInfo record{};
    storeRecordText(record.server, server);
    storeRecordText(record.user, info.biUser);
    storeRecordText(record.password, key);
    storeRecordText(record.sessionId, sessionId);
    record.useCount = 1;
    holder_.append(record); // a full table leaves the session unshared
    return 0;
}

template <class Action>
int SharedBISessionTable::withOwnRecord(const ConnectionInfo& info, const std::wstring& sessionId, int missing,
                                        Action action)
{
    if (!openSessionSegment())
        return missing;
    SharedTableLock lock(holder_);
    Vector* v = holder_.vector();
    if (!lock.owns() || !v)
        return missing;
    auto it = findOwn(*v, info, sessionId);
    return it == v->end() ? missing : action(*v, it);
}

int SharedBISessionTable::update(const ConnectionInfo& info, const std::wstring& sessionId)
{
    withOwnRecord(info, sessionId, 0, [](Vector&, Vector::iterator it) { return ++it->useCount; });
    return 0;
}

int SharedBISessionTable::release(const ConnectionInfo& info, const std::wstring& sessionId)
{
    return withOwnRecord(info, sessionId, -1, [](Vector&, Vector::iterator it) {
        if (it->useCount > 0)
            --it->useCount;
        return static_cast<int>(it->useCount);
    });
}

int SharedBISessionTable::remove(const ConnectionInfo& info, const std::wstring& sessionId)
{
    withOwnRecord(info, sessionId, 0, [](Vector& v, Vector::iterator it) {
        v.erase(it);
        return 0;
    });
    return 0;
}
