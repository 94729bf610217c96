// The machine-wide BI session table in the shared segment
// "quorvane_shared_session_420", which the session service creates.
#pragma once
#include "core/BISessionRecord.h"
#include "core/SharedSegment.h"
#include "ksobiee/ksobiee.h"

// Matching: find and add by server (scheme, host and port), user and
// password; update, release and remove by server, user and the client's own
// session id, so that a client never changes the record of a session it does
// not hold.
class SharedBISessionTable : public BISessionTable
{
  public:
    SharedBISessionTable();

    int find(const ConnectionInfo& info, std::wstring& sessionId) override;
    int add(const ConnectionInfo& info, const std::wstring& sessionId) override;
    int update(const ConnectionInfo& info, const std::wstring& sessionId) override;
    int release(const ConnectionInfo& info, const std::wstring& sessionId) override;
    int remove(const ConnectionInfo& info, const std::wstring& sessionId) override;

  private:
    using Vector = SharedVector<_BISessionInfo>::vector_type;
    // The table, starting the session service when the segment is missing.
    Vector* openSessionSegment();
    Vector::iterator findOwn(Vector& v, const ConnectionInfo& info, const std::wstring& sessionId);
    // Runs action(vector, record) on this client's own record under the table
    // mutex; missing when there is no table or no such record.
    template <class Action>
    int withOwnRecord(const ConnectionInfo& info, const std::wstring& sessionId, int missing, Action action);

    SharedVector<_BISessionInfo> holder_;
};
