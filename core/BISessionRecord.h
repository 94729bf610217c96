// One record of the shared BI session table (segment "quorvane_shared_session_420"):
// a BI session that connections with the same server, user and password share.
// A shared-memory format: every process that maps the segment uses this layout.
#pragma once
#include <cstddef>
#include <cstdint>

struct _BISessionInfo {
    char16_t server[100];    // BI server as scheme://host:port (SharedSessionTable.cpp)
    char16_t user[100];      // BI user
    char16_t password[100];  // SharedSegmentBase::passwordKey of the password, never the password
    char16_t sessionId[100]; // session id returned by the logon
    int32_t useCount;        // connections using the session
};

static_assert(sizeof(_BISessionInfo) == 804, "shared-memory record layout");
static_assert(offsetof(_BISessionInfo, user) == 200, "shared-memory record layout");
static_assert(offsetof(_BISessionInfo, password) == 400, "shared-memory record layout");
static_assert(offsetof(_BISessionInfo, sessionId) == 600, "shared-memory record layout");
static_assert(offsetof(_BISessionInfo, useCount) == 800, "shared-memory record layout");

// One process's uses of one session of the table (vector "<segment>_Uses" in
// the same segment, built by the first driver that counts a use): the record
// is named by its four texts, the process by its id and its start time (clock
// ticks since boot), so that uses of a process that ended without giving them
// back (killed) can be taken off the record's count.
struct _BISessionUse {
    char16_t server[100];
    char16_t user[100];
    char16_t password[100];
    char16_t sessionId[100];
    int32_t pid;
    int32_t uses;
    uint64_t startTime;
};
