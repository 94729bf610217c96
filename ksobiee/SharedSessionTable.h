// The machine-wide BI session table in the shared segment
// "quorvane_shared_session_420", which the session service creates.
#pragma once
#include "core/BISessionRecord.h"
#include "core/SharedSegment.h"
#include "ksobiee/ksobiee.h"

// Matching: find, add and claim by server (scheme, host and port), user and
// password; update, release and remove by server, user and the client's own
// session id, so that a client never changes the record of a session it does
// not hold.
//
// A record is a live session: the last use released takes it out of the
// table before that client's logoff is sent, so a connect never joins a
// session that is being logged off. A record at use count 0 is a session
// whose users all ended without disconnecting; it is live and may be joined
// by its user, and another connection to its server logs it off.
//
// Every use is also counted for the process that holds it (the uses vector
// beside the records). Whenever the table is read, the uses of processes that
// have ended without giving them back (killed) are taken off their records,
// and a reservation whose logon was under way in such a process goes: a
// session is logged off when its last live user disconnects.
class SharedBISessionTable : public BISessionTable
{
  public:
    SharedBISessionTable();

    [[nodiscard]] int find(const ConnectionInfo& info, std::wstring& sessionId) override;
    [[nodiscard]] int add(const ConnectionInfo& info, const std::wstring& sessionId) override;
    [[nodiscard]] int update(const ConnectionInfo& info, const std::wstring& sessionId) override;
    [[nodiscard]] int release(const ConnectionInfo& info, const std::wstring& sessionId) override;
    void releaseLater(const ConnectionInfo& info, const std::wstring& sessionId) override;
    [[nodiscard]] int remove(const ConnectionInfo& info, const std::wstring& sessionId) override;
    [[nodiscard]] Claim claim(const ConnectionInfo& info, std::wstring& sessionId) override;
    [[nodiscard]] bool publish(const ConnectionInfo& info, const std::wstring& sessionId) override;
    void abandon(const ConnectionInfo& info) override;
    [[nodiscard]] std::vector<std::wstring> takeEndedSessions(const ConnectionInfo& info) override;

  private:
    using Vector = SharedVector<_BISessionInfo>::vector_type;
    using Uses = ShmVector<_BISessionUse>;
    struct Held;
    // The table, starting the session service when the segment is missing.
    Vector* openSessionSegment();
    Vector::iterator findOwn(Vector& v, const ConnectionInfo& info, const std::wstring& sessionId);
    // Runs action(held, record) on this client's own record under the table
    // mutex; missing when there is no table or no such record.
    template <class Action>
    int withOwnRecord(const ConnectionInfo& info, const std::wstring& sessionId, int missing, Action action);
    // Runs action(held) under the table mutex with the dead processes' uses
    // taken off; missing when there is no table or the mutex was not had.
    template <class Action> int withTable(int missing, Action action);
    // Gives back, under the table mutex, the uses this process could not
    // give back before (releaseLater).
    void giveLateUsesBack(Held& held);
    int releaseOwn(const ConnectionInfo& info, const std::wstring& sessionId);

    SharedVector<_BISessionInfo> holder_;
    bool notHad_ = false; // the last withTable found the table held past its wait
};
