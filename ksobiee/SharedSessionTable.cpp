#include "ksobiee/SharedSessionTable.h"

#include "core/SharedRecordText.h"

SharedBISessionTable::SharedBISessionTable() : holder_(kSessionSegmentName) {}

SharedBISessionTable::Vector* SharedBISessionTable::openSessionSegment()
{
    return holder_.getVector();
}

SharedBISessionTable::Vector::iterator SharedBISessionTable::findOwn(Vector& v, const ConnectionInfo& info,
                                                                     const std::wstring& sessionId)
{
    for (auto it = v.begin(); it != v.end(); ++it)
        if (recordTextEquals(it->user, info.biUser) && recordTextEquals(it->server, info.biServer) &&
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
    SharedTableLock lock(holder_);
    if (!lock.owns() || !(v = holder_.vector()))
        return -1;
    for (const _BISessionInfo& r : *v) {
        if (recordTextEquals(r.user, info.biUser) && recordTextEquals(r.password, key) &&
            recordTextEquals(r.server, info.biServer)) {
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
    SharedTableLock lock(holder_);
    if (!lock.owns() || !(v = holder_.vector()))
        return 0;
    for (_BISessionInfo& r : *v) {
        if (recordTextEquals(r.user, info.biUser) && recordTextEquals(r.server, info.biServer) &&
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
    storeRecordText(record.server, info.biServer);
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
