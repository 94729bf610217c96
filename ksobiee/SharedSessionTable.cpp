#include "ksobiee/SharedSessionTable.h"

#include "core/FileHelpers.h"
#include "core/SharedRecordText.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <signal.h>
#include <unistd.h>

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

// A record whose logon is under way in the process that reserved it.
const wchar_t* const kReserved = L" ";

// A session is shared only when the record keeps its server key, user and id
// whole: a cut id joined by another process is an invalid session there (a
// logon, a fault and a relogin for every request), and a cut user would name
// a record that its own logon never finds again. Such a session stays the
// connection's own and is logged off at its disconnect.
bool fitsRecord(const std::wstring& server, const std::wstring& user, const std::wstring& sessionId)
{
    constexpr size_t units = sizeof(_BISessionInfo::server) / sizeof(char16_t);
    static_assert(sizeof(_BISessionInfo::user) == sizeof(_BISessionInfo::server) &&
                      sizeof(_BISessionInfo::sessionId) == sizeof(_BISessionInfo::server),
                  "one width for the record's texts");
    if (recordTextFits(units, server) && recordTextFits(units, user) && recordTextFits(units, sessionId))
        return true;
    KSLOG(TL_WARN,
          L"SharedBISessionTable: the session of user %ws is not shared: its %ws is longer than the "
          L"shared record keeps (%d characters)",
          recordTextFits(units, user) ? user : user.substr(0, 20) + L"...",
          !recordTextFits(units, sessionId) ? L"session id"
          : !recordTextFits(units, user)    ? L"user"
                                            : L"server",
          static_cast<int>(units - 1));
    return false;
}

// What became of a process that holds a use or a reservation.
enum class Holder { runs, stopped, ended };

// A zombie (killed, not yet reaped) has ended: it will never give back what
// it holds. A process id given to a new process since (another start time)
// is the old process ended.
Holder holderState(int32_t pid, uint64_t startTime)
{
    if (pid <= 0)
        return Holder::ended;
    uint64_t started = 0;
    const char state = ksplatform::processState(pid, &started);
    if (state == 0) {
        // No /proc entry readable: ask the kernel whether the id lives.
        return ::kill(pid, 0) != 0 && errno == ESRCH ? Holder::ended : Holder::runs;
    }
    if (state == 'Z' || state == 'X' || state == 'x')
        return Holder::ended;
    if (startTime != 0 && started != 0 && started != startTime)
        return Holder::ended;
    return state == 'T' || state == 't' ? Holder::stopped : Holder::runs;
}

// How long a stopped process (SIGSTOP, Ctrl-Z) keeps its reservation: the
// logon it sends is not sent while it is stopped, and the connections that
// wait for it log on themselves.
constexpr std::chrono::milliseconds kStoppedReservationBound{2000};

// Whether this process has seen the holder (pid and start time) stopped for
// the bound; the first sight starts the count.
bool stoppedPastBound(int32_t pid, uint64_t startTime)
{
    static std::mutex seenMutex;
    static std::map<std::pair<int32_t, uint64_t>, std::chrono::steady_clock::time_point> seen;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(seenMutex);
    for (auto it = seen.begin(); it != seen.end();)
        it = now - it->second > std::chrono::minutes(10) ? seen.erase(it) : std::next(it);
    auto found = seen.emplace(std::make_pair(pid, startTime), now).first;
    return now - found->second >= kStoppedReservationBound;
}

// Uses this process could not give back when its connections ended (the
// table was held by a stopped process): given back at its next look.
struct LateRelease {
    int32_t pid; // the process that counted the use (not a child forked since)
    std::wstring server, user, sessionId;
};
std::mutex g_lateMutex;
std::vector<LateRelease> g_late;

struct ProcessIdentity {
    int32_t pid;
    uint64_t startTime;
};

// This process (looked up again after a fork).
ProcessIdentity self()
{
    static std::atomic<int32_t> cachedPid{0};
    static std::atomic<uint64_t> cachedStart{0};
    const int32_t pid = static_cast<int32_t>(::getpid());
    if (cachedPid.load() != pid) {
        cachedStart = ksplatform::processStartTime(pid);
        cachedPid = pid;
    }
    return ProcessIdentity{pid, cachedStart.load()};
}

_BISessionInfo newRecord(const std::wstring& server, const std::wstring& user, const std::wstring& passwordKey,
                         const std::wstring& sessionId, int32_t useCount)
{
    _BISessionInfo record{};
    storeRecordText(record.server, server);
    storeRecordText(record.user, user);
    storeRecordText(record.password, passwordKey);
    storeRecordText(record.sessionId, sessionId);
    record.useCount = useCount;
    return record;
}

// A session id as the BI server gives them: printable ASCII without blanks.
// A record holding anything else (empty, control characters, text cut or
// overwritten) is damaged: joining it would send every request of the
// connection with a session the server never gave.
bool usableSessionId(const std::wstring& id)
{
    if (id.empty())
        return false;
    for (wchar_t c : id)
        if (c <= L' ' || c > L'~')
            return false;
    return true;
}

bool namesRecord(const _BISessionUse& use, const _BISessionInfo& r)
{
    return std::memcmp(use.server, r.server, sizeof r.server) == 0 &&
           std::memcmp(use.user, r.user, sizeof r.user) == 0 &&
           std::memcmp(use.password, r.password, sizeof r.password) == 0 &&
           std::memcmp(use.sessionId, r.sessionId, sizeof r.sessionId) == 0;
}

} // namespace

struct SharedBISessionTable::Held {
    Vector& records;
    Uses* uses; // null when the segment had no room for it: uses are then not traced

    // One use more (delta 1) or less (-1) of the record by this process;
    // false when a use more cannot be traced (no room in the segment): the
    // caller then counts none.
    bool noteUse(const _BISessionInfo& r, int delta)
    {
        if (!uses)
            return true;
        const ProcessIdentity me = self();
        for (auto it = uses->begin(); it != uses->end(); ++it) {
            if (it->pid == me.pid && it->startTime == me.startTime && namesRecord(*it, r)) {
                it->uses += delta;
                if (it->uses <= 0)
                    uses->erase(it);
                return true;
            }
        }
        if (delta <= 0)
            return true;
        _BISessionUse use{};
        std::memcpy(use.server, r.server, sizeof r.server);
        std::memcpy(use.user, r.user, sizeof r.user);
        std::memcpy(use.password, r.password, sizeof r.password);
        std::memcpy(use.sessionId, r.sessionId, sizeof r.sessionId);
        use.pid = me.pid;
        use.uses = delta;
        use.startTime = me.startTime;
        try {
            uses->push_back(use);
        } catch (const std::exception&) {
            return false; // a full segment
        }
        return true;
    }

    // A holder killed amid a change (between a record and the uses traced
    // to it) leaves the two disagreeing: a reservation nobody holds would
    // keep every logon of its user waiting, a use counted on no process would
    // keep its session from ever being logged off. The uses are what the
    // processes hold: each record's count is made theirs, a reservation of
    // nobody's goes, and a use of no record goes.
    void reconcile()
    {
        if (!uses)
            return;
        for (auto r = records.begin(); r != records.end();) {
            int32_t traced = 0;
            for (const _BISessionUse& use : *uses)
                if (namesRecord(use, *r))
                    traced += use.uses;
            if (recordTextEquals(r->sessionId, kReserved)) {
                if (traced > 0) {
                    ++r;
                    continue;
                }
                KSLOG(TL_WARN, L"Shared session of user %ws: a logon that a process ended amid left reserved goes",
                      loadRecordText(r->user));
                r = records.erase(r);
                continue;
            }
            if (r->useCount != traced) {
                KSLOG(TL_WARN,
                      L"Shared session of user %ws: %d use(s) counted where processes hold %d (a process ended amid "
                      L"a change); the count is set right",
                      loadRecordText(r->user), static_cast<int>(r->useCount), static_cast<int>(traced));
                r->useCount = traced;
            }
            ++r;
        }
        for (auto it = uses->begin(); it != uses->end();) {
            const bool named = std::any_of(records.begin(), records.end(),
                                           [&](const _BISessionInfo& r) { return namesRecord(*it, r); });
            it = named ? it + 1 : uses->erase(it);
        }
    }

    // Every process's uses of a record that goes.
    void dropUses(const _BISessionInfo& r)
    {
        if (!uses)
            return;
        for (auto it = uses->begin(); it != uses->end();)
            it = namesRecord(*it, r) ? uses->erase(it) : it + 1;
    }

    Vector::iterator erase(Vector::iterator record)
    {
        dropUses(*record);
        return records.erase(record);
    }

    // Uses of processes that ended without giving them back (killed, or
    // zombies not yet reaped) come off their records; a reservation of such a
    // process goes, and so does one whose process has been stopped past a
    // short bound (its logon waits with it). A stopped process keeps the uses
    // of its sessions: it goes on with them when it is continued.
    void dropEndedProcesses()
    {
        if (!uses)
            return;
        for (auto it = uses->begin(); it != uses->end();) {
            const Holder state = holderState(it->pid, it->startTime);
            if (state == Holder::runs) {
                ++it;
                continue;
            }
            auto r = records.begin();
            while (r != records.end() && !namesRecord(*it, *r))
                ++r;
            const bool reservation = r != records.end() && recordTextEquals(r->sessionId, kReserved);
            if (state == Holder::stopped && !(reservation && stoppedPastBound(it->pid, it->startTime))) {
                ++it;
                continue;
            }
            const _BISessionUse ended = *it;
            it = uses->erase(it);
            if (r == records.end())
                continue;
            if (reservation) {
                KSLOG(TL_INFO, L"Shared session of user %ws: the logon under way in process %d is given up (%hs)",
                      loadRecordText(r->user), ended.pid, std::string(state == Holder::stopped ? "stopped" : "ended"));
                records.erase(r);
            } else {
                KSLOG(TL_INFO, L"Shared session of user %ws: %d use(s) of ended process %d given back",
                      loadRecordText(r->user), ended.uses, ended.pid);
                r->useCount = std::max<int32_t>(0, r->useCount - ended.uses);
            }
        }
    }
};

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

template <class Action> int SharedBISessionTable::withTable(int missing, Action action)
{
    // The service may put a new table in place between the lookup and the
    // lock (a restart, the records carried over): looked up again then.
    notHad_ = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!openSessionSegment()) {
            notHad_ = holder_.lockFailed();
            return missing;
        }
        SharedTableLock lock(holder_);
        Vector* v = holder_.vector();
        if (!lock.owns() || !v) {
            if (!holder_.viewCurrent())
                continue;
            notHad_ = !lock.owns() && holder_.mutex().timedOut();
            return missing;
        }
        Held held{*v, holder_.companion<_BISessionUse>("_Uses")};
        if (holder_.lastHolderEnded())
            held.reconcile();
        held.dropEndedProcesses();
        giveLateUsesBack(held);
        return action(held);
    }
    return missing;
}

template <class Action>
int SharedBISessionTable::withOwnRecord(const ConnectionInfo& info, const std::wstring& sessionId, int missing,
                                        Action action)
{
    return withTable(missing, [&](Held& held) {
        auto it = findOwn(held.records, info, sessionId);
        return it == held.records.end() ? missing : action(held, it);
    });
}

int SharedBISessionTable::find(const ConnectionInfo& info, std::wstring& sessionId)
{
    std::wstring key;
    if (!openSessionSegment() || !holder_.passwordKey(info.biPassword, key))
        return -1;
    const std::wstring server = serverKey(info);
    return withTable(-1, [&](Held& held) {
        for (const _BISessionInfo& r : held.records) {
            if (recordTextEquals(r.user, info.biUser) && recordTextEquals(r.password, key) &&
                recordTextEquals(r.server, server) && !recordTextEquals(r.sessionId, kReserved) &&
                usableSessionId(loadRecordText(r.sessionId))) {
                sessionId = loadRecordText(r.sessionId);
                return 0;
            }
        }
        return -1;
    });
}

int SharedBISessionTable::add(const ConnectionInfo& info, const std::wstring& sessionId)
{
    std::wstring key;
    if (!openSessionSegment() || !holder_.passwordKey(info.biPassword, key))
        return 0;
    const std::wstring server = serverKey(info);
    if (!fitsRecord(server, info.biUser, sessionId))
        return 0;
    return withTable(0, [&](Held& held) {
        for (_BISessionInfo& r : held.records) {
            if (recordTextEquals(r.user, info.biUser) && recordTextEquals(r.server, server) &&
                recordTextEquals(r.password, key)) {
                // Another process logged on for the same user between our lookup
                // and our logon: a use counted on its session would never be given
                // back, since this client releases only the row of its own session.
                // Its session then stays its own and is logged off at disconnect.
                if (!recordTextEquals(r.sessionId, sessionId) || !held.noteUse(r, 1))
                    return 0;
                ++r.useCount;
                return 1;
            }
        }
        // The use is traced before the record is there: a process killed
        // between the two leaves a use of no record, which goes.
        const _BISessionInfo record = newRecord(server, info.biUser, key, sessionId, 1);
        if (!held.noteUse(record, 1))
            return 0;
        if (!holder_.append(record)) { // a full table leaves the session unshared
            held.noteUse(record, -1);
            return 0;
        }
        return 1;
    });
}

BISessionTable::Claim SharedBISessionTable::claim(const ConnectionInfo& info, std::wstring& sessionId)
{
    std::wstring key;
    if (!openSessionSegment() || !holder_.passwordKey(info.biPassword, key))
        return Claim::unshared;
    const std::wstring server = serverKey(info);
    if (!fitsRecord(server, info.biUser, std::wstring()))
        return Claim::unshared;
    const int claimed = withTable(static_cast<int>(Claim::unshared), [&](Held& held) {
        for (auto it = held.records.begin(); it != held.records.end(); ++it) {
            _BISessionInfo& r = *it;
            if (!recordTextEquals(r.user, info.biUser) || !recordTextEquals(r.password, key) ||
                !recordTextEquals(r.server, server))
                continue;
            if (recordTextEquals(r.sessionId, kReserved))
                return static_cast<int>(Claim::pending);
            if (!usableSessionId(loadRecordText(r.sessionId)) || r.useCount < 0) {
                // Not a session anybody can use: the record goes, and this
                // client logs on (the uses counted on it went with it).
                KSLOG(TL_WARN,
                      L"SharedBISessionTable: the shared record of user %ws in %hs is damaged (session id or use "
                      L"count not valid); it is taken out and the user logs on anew",
                      info.biUser, kSessionSegmentName);
                held.erase(it);
                break;
            }
            if (!held.noteUse(r, 1))
                return static_cast<int>(Claim::unshared);
            ++r.useCount;
            sessionId = loadRecordText(r.sessionId);
            return static_cast<int>(Claim::joined);
        }
        const _BISessionInfo record = newRecord(server, info.biUser, key, kReserved, 0);
        if (!held.noteUse(record, 1)) // the reservation is this process's
            return static_cast<int>(Claim::unshared);
        if (!holder_.append(record)) {
            held.noteUse(record, -1);
            // A full table: the session of this logon stays the client's own,
            // logged off at its disconnect.
            KSLOG(TL_WARN,
                  L"SharedBISessionTable: %hs has no room for another record; the session of user %ws is not "
                  L"shared",
                  kSessionSegmentName, info.biUser);
            return static_cast<int>(Claim::unshared);
        }
        return static_cast<int>(Claim::reserved);
    });
    return static_cast<Claim>(claimed);
}

bool SharedBISessionTable::publish(const ConnectionInfo& info, const std::wstring& sessionId)
{
    if (!fitsRecord(serverKey(info), info.biUser, sessionId)) {
        // The reservation goes: the connections waiting for it log on
        // themselves, as this one did.
        abandon(info);
        return false;
    }
    // No reservation when the table was made anew during the logon (the
    // session service restarted): the session is then this client's alone.
    // The use of the session is traced before the record becomes it, and the
    // reservation's after: a process killed at any step leaves what the next
    // look takes off (a reservation or a use of an ended process).
    return withOwnRecord(info, kReserved, 0, [&](Held& held, Vector::iterator it) {
               const _BISessionInfo reservation = *it;
               _BISessionInfo published = *it;
               storeRecordText(published.sessionId, sessionId);
               published.useCount = 1;
               if (!held.noteUse(published, 1)) {
                   held.erase(it); // the waiting connections log on themselves
                   return 0;
               }
               *it = published;
               held.noteUse(reservation, -1);
               return 1;
           }) == 1;
}

void SharedBISessionTable::abandon(const ConnectionInfo& info)
{
    withOwnRecord(info, kReserved, 0, [](Held& held, Vector::iterator it) {
        held.erase(it);
        return 0;
    });
}

int SharedBISessionTable::update(const ConnectionInfo& info, const std::wstring& sessionId)
{
    return withOwnRecord(info, sessionId, 0, [](Held& held, Vector::iterator it) {
        if (!held.noteUse(*it, 1))
            return 0;
        return static_cast<int>(++it->useCount);
    });
}

void SharedBISessionTable::giveLateUsesBack(Held& held)
{
    std::vector<LateRelease> late;
    {
        std::lock_guard<std::mutex> hold(g_lateMutex);
        if (g_late.empty())
            return;
        const int32_t me = static_cast<int32_t>(::getpid());
        for (auto it = g_late.begin(); it != g_late.end();) {
            if (it->pid == me)
                late.push_back(*it);
            it = g_late.erase(it); // a forked child's copy of its parent's list is not its own
        }
    }
    for (const LateRelease& r : late) {
        for (_BISessionInfo& record : held.records) {
            if (recordTextEquals(record.user, r.user) && recordTextEquals(record.server, r.server) &&
                recordTextEquals(record.sessionId, r.sessionId)) {
                if (record.useCount > 0)
                    --record.useCount;
                held.noteUse(record, -1);
                KSLOG(TL_INFO,
                      L"Shared session of user %ws: a use this process could not give back before is given "
                      L"back (%d left)",
                      r.user, static_cast<int>(record.useCount));
                break;
            }
        }
    }
}

void SharedBISessionTable::releaseLater(const ConnectionInfo& info, const std::wstring& sessionId)
{
    std::lock_guard<std::mutex> hold(g_lateMutex);
    g_late.push_back(LateRelease{static_cast<int32_t>(::getpid()), serverKey(info), info.biUser, sessionId});
}

int SharedBISessionTable::release(const ConnectionInfo& info, const std::wstring& sessionId)
{
    const int left = releaseOwn(info, sessionId);
    return left == -1 && notHad_ ? kNotHad : left;
}

int SharedBISessionTable::releaseOwn(const ConnectionInfo& info, const std::wstring& sessionId)
{
    return withOwnRecord(info, sessionId, -1, [](Held& held, Vector::iterator it) {
        if (it->useCount > 0)
            --it->useCount;
        held.noteUse(*it, -1);
        const int left = static_cast<int>(it->useCount);
        // The last use takes the record with it, before the caller's logoff
        // is sent: a connect meanwhile logs on by itself rather than join a
        // session that is ending.
        if (left == 0)
            held.erase(it);
        return left;
    });
}

std::vector<std::wstring> SharedBISessionTable::takeEndedSessions(const ConnectionInfo& info)
{
    std::vector<std::wstring> ended;
    std::wstring key;
    if (!openSessionSegment() || !holder_.passwordKey(info.biPassword, key))
        return ended;
    const std::wstring server = serverKey(info);
    withTable(0, [&](Held& held) {
        for (auto it = held.records.begin(); it != held.records.end();) {
            const bool nobodys = it->useCount == 0 && recordTextEquals(it->server, server) &&
                                 !recordTextEquals(it->sessionId, kReserved) &&
                                 usableSessionId(loadRecordText(it->sessionId));
            const bool joinable = recordTextEquals(it->user, info.biUser) && recordTextEquals(it->password, key);
            if (!nobodys || joinable) {
                ++it;
                continue;
            }
            KSLOG(TL_INFO, L"Shared session of user %ws: nobody uses it any more; taken out to be logged off",
                  loadRecordText(it->user));
            ended.push_back(loadRecordText(it->sessionId));
            it = held.erase(it);
        }
        return 0;
    });
    return ended;
}

int SharedBISessionTable::remove(const ConnectionInfo& info, const std::wstring& sessionId)
{
    return withOwnRecord(info, sessionId, 0, [](Held& held, Vector::iterator it) {
        held.erase(it);
        return 1;
    });
}
