#include "odbc/QuorvaneConn.h"

#include "core/ClientKinds.h"
#include "core/CurlSupport.h"
#include "core/LockWaitBound.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/WaitControl.h"
#include "odbc/KSQuorvane.h"
#include "odbc/ServerAddress.h"
#include "odbc/SqlState.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace
{
// "host:port" of the data source's server, as messages name it: SERVER
// read as the connect reads it (an IPv6 host in its brackets), with PORT
// when it is given, else the port SERVER names; a SERVER that is no
// address as written.
std::wstring serverAddressText(const std::wstring& server, const std::wstring& port)
{
    kscurl::UrlParts parts;
    kscurl::ServerNameReading written;
    if (kscurl::readServerNameAs(wideToUtf8Lenient(server), "http", parts, written) != 0)
        return kscurl::withoutUserInfo(server) + (port.empty() ? std::wstring() : L":" + port);
    return utf8ToWideLenient(parts.host) + L":" + (port.empty() ? utf8ToWideLenient(parts.port) : port);
}
} // namespace

CKSQuorvaneConn::CKSQuorvaneConn(const std::shared_ptr<CKSodbcEnv>& environment, DsnStore& store)
    : CKSodbcConnection(environment), dsn_(store)
{
    KSLOGF(TL_FUNC, "CKSQuorvaneConn::CKSQuorvaneConn", L"%p", this);
}

CKSQuorvaneConn::~CKSQuorvaneConn()
{
    KSLOGF(TL_FUNC, "CKSQuorvaneConn::~CKSQuorvaneConn", L"%p", this);
    // Statements go before the BI client they may still refer to.
    statements().clear();
    // A connection freed while connected (SQLFreeHandle without
    // SQLDisconnect) logs its session off all the same, as the last
    // disconnect would (a shared session only when this was its last use);
    // the wait is short. When the driver object itself goes (unload or
    // process exit), the exit close has ended every open session already
    // (closeSessionsAtExit): nothing is sent from here then.
    if (connected_ && biClient_ && getConnector()) {
        std::wstring problem;
        const std::chrono::seconds limit = closeAtFreeLimit();
        if (closeSession(limit, CloseReason::Freed, &problem) != 0)
            KSLOG(TL_WARN, L"[~CKSQuorvaneConn] the session of a connection freed while connected: %ws",
                  problem.empty() ? std::wstring(L"the BI server did not confirm the logoff") : problem);
    }
    biClient_.reset();
}

std::chrono::seconds CKSQuorvaneConn::closeAtFreeLimit() const
{
    SQLULEN connectionTimeout = 0;
    getIntAttribute(SQL_ATTR_CONNECTION_TIMEOUT, connectionTimeout);
    const auto limit = std::chrono::seconds(kCloseAtFreeSeconds);
    return connectionTimeout > 0 && std::chrono::seconds(connectionTimeout) < limit
               ? std::chrono::seconds(connectionTimeout)
               : limit;
}

int CKSQuorvaneConn::connectToDBServer(void* window, const std::wstring& input, int completion, int family,
                                       std::wstring& output)
{
    const bool pbiOrQlik = isPowerBIOrQlikFamily(family);
    // The whole string is read, and refused when it cannot be used as
    // written, before anything is taken from it or sent.
    const ConnectionStringReading reading = readConnectionString(input, !pbiOrQlik);
    if (!reading.refusal.empty()) {
        KSLOG(TL_ERROR, L"connectToDBServer: %ws", reading.refusal);
        addDiagState(diagnostics(), L"08001", reading.refusal);
        return -1;
    }
    // A data source of another driver is not read for its keys (ODBC's
    // Driver Manager would have loaded that driver for it).
    const auto named = reading.attributes.find(KW_DSN);
    std::wstring owner;
    if (named != reading.attributes.end() && !named->second.empty() &&
        dsnOwner(dsn_.store(), named->second, &owner) == DsnOwner::OtherDriver) {
        const std::wstring message = otherDriverDsnText(named->second, owner);
        KSLOG(TL_ERROR, L"connectToDBServer: %ws", message);
        addDiagState(diagnostics(), L"08001", message);
        return -1;
    }
    // Note_no_dialog: the driver never opens a window inside a client's
    // process. Prompting is refused; completing takes what ODBC.INI holds.
    switch (completion) {
    case SQL_DRIVER_NOPROMPT:
    case SQL_DRIVER_COMPLETE:
    case SQL_DRIVER_COMPLETE_REQUIRED:
        break;
    case SQL_DRIVER_PROMPT:
        dsn_.setRequest(DSN_REQ_PROMPT);
        KSLOG(TL_INFO, L"LaunchConfigDialog->Error [%d] ", 0);
        postDiagMessage(diagnostics(), SqlState::GeneralError,
                        L"The driver cannot show its setup dialog: connect with SQL_DRIVER_NOPROMPT or "
                        L"SQL_DRIVER_COMPLETE and the data source's keywords");
        return -1;
    default:
        postDiag(diagnostics(), SqlState::InvalidDriverCompletion);
        return -1;
    }
    // The record keeps what an earlier connect on this handle read for the
    // same data source; a connect for another one, or without one, starts
    // afresh, so that no server, user or password of the earlier one is used.
    const std::wstring selected = named != reading.attributes.end() ? named->second : std::wstring();
    if (selected.empty() || !boost::algorithm::iequals(selected, dsn_.getAttribute(KW_DSN)))
        dsn_.clearAttributes();
    if (pbiOrQlik)
        dsn_.loadFromConnectionString(reading.attributes);
    else
        dsn_.setAttributes(nullptr, reading.attributes);
    if (completion != SQL_DRIVER_NOPROMPT) {
        dsn_.setRequest(completion == SQL_DRIVER_COMPLETE ? DSN_REQ_COMPLETE : DSN_REQ_COMPLETE_REQUIRED);
        dsn_.loadFromConnectionString(reading.attributes);
    } else if (family == CLIENT_FAMILY_TABLEAU) {
        dsn_.loadFromConnectionString(reading.attributes);
    }

    // What odbc.ini gave is checked as the connection string is: a value
    // the driver cannot use is named with its data source and file, never
    // taken for a default.
    const std::wstring valueProblem = dsn_.valueProblem(reading.attributes);
    if (!valueProblem.empty()) {
        KSLOG(TL_ERROR, L"connectToDBServer: %ws", valueProblem);
        addDiagState(diagnostics(), L"08001", valueProblem);
        return -1;
    }

    if (!biClient_) {
        CKSQuorvane* driver = getConnector();
        BISessionOptions options =
            driver ? driver->biSessionOptions(dsn_.useSsoOn(), dsn_.SSOProvider) : BISessionOptions();
        if (!driver) {
            options.useSso = dsn_.useSsoOn();
            options.ssoProvider = options.useSso ? dsn_.SSOProvider : std::wstring();
        }
        biClient_ = createBISession(options);
        if (!biClient_) {
            postDiagMessage(diagnostics(), SqlState::GeneralError, L"The BI server client could not be created");
            return -1;
        }
    }

    const std::wstring addressProblem =
        checkServerAndPort(dsn_.DSN, dsn_.SERVER, dsn_.PORT, reading.attributes.count(KW_SERVER) != 0,
                           reading.attributes.count(KW_PORT) != 0);
    if (!addressProblem.empty()) {
        KSLOG(TL_ERROR, L"connectToDBServer: %ws", addressProblem);
        addDiagState(diagnostics(), L"08001", addressProblem);
        return -1;
    }

    if (sessionsClosedForExit()) {
        // The exit close has run: a session logged on now would never be
        // logged off.
        const std::wstring message = L"The process is ending: the driver logs on to the BI server " +
                                     serverAddressText(dsn_.SERVER, dsn_.PORT) + L" no more";
        KSLOG(TL_ERROR, L"connectToDBServer: %ws", message);
        addDiagState(diagnostics(), L"08001", message);
        return -1;
    }
    clearConnectionDead();
    // SQL_ATTR_LOGIN_TIMEOUT bounds the whole connect: the logon with its
    // waits (another connection's logon, a resend) and the version request;
    // without it, SQL_ATTR_CONNECTION_TIMEOUT does.
    SQLULEN loginTimeout = 0;
    SQLULEN connectionTimeout = 0;
    getIntAttribute(SQL_ATTR_LOGIN_TIMEOUT, loginTimeout);
    getIntAttribute(SQL_ATTR_CONNECTION_TIMEOUT, connectionTimeout);
    const bool byLogin = loginTimeout > 0;
    const SQLULEN limitSeconds = byLogin ? loginTimeout : connectionTimeout;
    WaitControl loginWait;
    if (limitSeconds > 0) {
        loginWait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        loginWait.limit = byLogin ? "the login time-out (SQL_ATTR_LOGIN_TIMEOUT)"
                                  : "the connection time-out (SQL_ATTR_CONNECTION_TIMEOUT)";
    }
    ScopedWaitControl loginScope(loginWait);

    LogonError error;
    int result = biClient_->logonWithCredentials(dsn_.SERVER, dsn_.PORT, dsn_.UID, dsn_.PWD, error);
    if (result != 0) {
        if (result > 0)
            result = -1;
        if (loginWait.timedOut) {
            // What the logon waited for when the time ran out (the BI server, or
            // an identity provider of the sign-on) is in the logon's own error.
            std::wstring message =
                L"The logon at the BI server " + serverAddressText(dsn_.SERVER, dsn_.PORT) +
                L" did not finish within " + (byLogin ? L"the login time-out of " : L"the connection time-out of ") +
                std::to_wstring(limitSeconds) +
                (byLogin ? L" seconds (SQL_ATTR_LOGIN_TIMEOUT)" : L" seconds (SQL_ATTR_CONNECTION_TIMEOUT)");
            if (!error.message.empty())
                message += L": " + error.message;
            KSLOG(TL_ERROR, L"connectToDBServer: %ws", message);
            if (byLogin)
                postDiagMessage(diagnostics(), SqlState::TimeoutExpired, message);
            else
                addDiagState(diagnostics(), L"HYT01", message);
        } else if (error.diagCode == DIAG_AUTH) {
            addDiagRecord(diagnostics(), error.code, DIAG_AUTH, &error.message);
        } else if (error.timedOut) {
            // The logon was not answered in time: ODBC's login time-out.
            const std::wstring message =
                error.message.empty() ? sqlStateMessage(SqlState::TimeoutExpired) : error.message;
            postDiagMessage(diagnostics(), SqlState::TimeoutExpired, message, error.code);
        } else {
            const std::wstring message =
                error.message.empty() ? sqlStateMessage(SqlState::UnableToConnect) : error.message;
            postDiagMessage(diagnostics(), SqlState::UnableToConnect, message, error.code);
        }
        return result;
    }
    connected_ = true;
    ownerPid_ = ::getpid();
    armSessionCloseAtExit();

    std::wstring version;
    serverVersion_.clear();
    if (biClient_->getSessionEnvironment(version) < 0) {
        KSLOG(TL_INFO, L"Unable to get OBIEE version");
    } else {
        KSLOG(TL_INFO, L"OBIEE_Version : %ws", version);
        serverVersion_ = version;
    }

    // The string the application gets back is the completed one in every
    // mode: it connects again as it is, and a file data source saved from it
    // (unixODBC's SAVEFILE, which leaves out PWD and DSN) connects again with
    // the password alone. It holds only what the driver read, so never a
    // secret the driver did not use.
    output = dsn_.buildConnectionString();
    KSLOG(TL_INFO, L"OutConnString:%ws", maskConnectionString(output));
    (void)window;
    return 0;
}

int CKSQuorvaneConn::disConnectToDBServer(std::wstring* problem)
{
    // The logoff is a call to the BI server like any other: the connection
    // time-out, when set, bounds its wait, and the connection is closed
    // whether the server answered or not.
    SQLULEN connectionTimeout = 0;
    getIntAttribute(SQL_ATTR_CONNECTION_TIMEOUT, connectionTimeout);
    return closeSession(std::chrono::seconds(connectionTimeout), CloseReason::Disconnect, problem);
}

void CKSQuorvaneConn::closeForExit(std::chrono::steady_clock::time_point deadline)
{
    // A session this process only inherited by fork is not its to end (a
    // call the parent ran at the fork may have left the call mutex held by
    // a thread that does not exist here: it is not waited for).
    const pid_t owner = ownerPid_.load();
    if (owner != 0 && owner != ::getpid())
        return;
    // The connection's own calls (a connect, a disconnect) hold its call
    // mutex: one running on another thread is waited for until the deadline.
    std::unique_lock<std::mutex> call(callMutex(), std::defer_lock);
    while (!call.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            KSLOG(TL_WARN,
                  L"[closeForExit] connection %p is still in a call on another thread as the process ends; its "
                  L"session is left to the BI server's time-out",
                  static_cast<void*>(this));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!connected_ || !biClient_)
        return;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::chrono::milliseconds limit = std::min<std::chrono::milliseconds>(closeAtFreeLimit(), remaining);
    if (limit.count() <= 0) {
        KSLOG(TL_WARN,
              L"[closeForExit] no time is left of the exit close for the session of connection %p; it is left "
              L"to the BI server's time-out",
              static_cast<void*>(this));
        return;
    }
    std::wstring problem;
    if (closeSession(limit, CloseReason::Exit, &problem) != 0)
        KSLOG(TL_WARN, L"[closeForExit] the session of a connection open as the process ends: %ws",
              problem.empty() ? std::wstring(L"the BI server did not confirm the logoff") : problem);
}

int CKSQuorvaneConn::closeSession(std::chrono::milliseconds limit, CloseReason reason, std::wstring* problem)
{
    const bool bounded = limit.count() > 0;
    const long long limitSeconds = (limit.count() + 999) / 1000;
    const char* const limitName =
        reason == CloseReason::Disconnect ? "the connection time-out (SQL_ATTR_CONNECTION_TIMEOUT)"
        : reason == CloseReason::Freed    ? "the close time-out of a connection freed while connected"
                                          : "the close time-out of the process's exit";
    WaitControl logoffWait;
    if (bounded) {
        logoffWait.deadline = std::chrono::steady_clock::now() + limit;
        logoffWait.limit = limitName;
    }
    const pid_t owner = ownerPid_.load();
    if (connected_ && owner != 0 && owner != ::getpid()) {
        // A child forked while the connection was open: the session is the
        // logging-on process's, which may still use it (and counts its use in
        // the shared table). It is neither released nor logged off from
        // here; this process only drops its copy. A call the parent ran when
        // it forked has no thread here, so its lock is not waited for.
        KSLOG(TL_INFO,
              L"[disConnectToDBServer] the session was logged on by process %d, of which this one is a fork: "
              L"it is left to that process",
              static_cast<int>(owner));
        if (biClient_)
            biClient_->beginClose();
        connected_ = false;
        std::unique_lock<std::timed_mutex> running(catalogMutex_, std::try_to_lock);
        if (running.owns_lock()) {
            dsn_.catalog.clear();
            dsn_.folders.clear();
        }
        return 0;
    }
    // A call of this connection may still run on another thread (a catalog
    // walk): from now on its requests are refused at once and it logs on
    // again no more, so it ends soon; the logoff waits for it (within the
    // time limit), so that nothing of it reaches the server after the
    // "#logoff".
    if (biClient_)
        biClient_->beginClose();
    std::unique_lock<std::timed_mutex> running(catalogMutex_, std::defer_lock);
    const bool waited = bounded ? running.try_lock_for(limit) : (running.lock(), true);
    if (!waited)
        KSLOG(TL_WARN,
              L"[disConnectToDBServer] a call of the connection still runs after %hs; it sends nothing "
              L"more, and the session is logged off now",
              limitName);
    int result = -1;
    ErrorInfo why;
    {
        ScopedWaitControl logoffScope(logoffWait);
        // As the process ends the session service is not started for a
        // logoff: a shared table that is missing holds no use of this
        // session to give back, and the exit is not held for a start.
        lockwait::ScopedBound noServiceStart(std::chrono::steady_clock::time_point::max(), reason != CloseReason::Exit);
        result = biClient_ ? biClient_->logoff(why) : -1;
    }
    if (result != 0 && !logoffWait.timedOut && problem) {
        *problem = L"the BI server " + serverAddressText(dsn_.SERVER, dsn_.PORT) + L" did not confirm the logoff";
        if (!why.message.empty())
            *problem += L": " + why.message;
        KSLOG(TL_WARN, L"[disConnectToDBServer] %ws", *problem);
    }
    if (result != 0 && logoffWait.timedOut) {
        const std::wstring message =
            L"the BI server " + serverAddressText(dsn_.SERVER, dsn_.PORT) + L" did not answer the logoff within " +
            (reason == CloseReason::Disconnect ? L"the connection time-out of " : L"the close time-out of ") +
            std::to_wstring(limitSeconds) +
            (reason == CloseReason::Disconnect ? L" seconds (SQL_ATTR_CONNECTION_TIMEOUT)" : L" seconds") +
            L"; the connection is closed and the server keeps the session until it expires";
        KSLOG(TL_ERROR, L"[disConnectToDBServer] %ws", message);
        if (problem)
            *problem = message;
    }
    KSLOG(TL_INFO, L"[disConnectToDBServer] Retval:%d", result);
    connected_ = false;
    // The catalog is the logged-on user's: a later connect on this handle may
    // be another user's, who gets theirs from the driver's store. A call that
    // outlasted the time-out above is waited for here: it sends nothing more.
    // Not while the process exits: nothing connects again then, and its exit
    // is not held by a call that does not end.
    if (!running.owns_lock()) {
        if (reason == CloseReason::Exit)
            return result;
        running.lock();
    }
    dsn_.catalog.clear();
    dsn_.folders.clear();
    return result;
}

std::wstring CKSQuorvaneConn::getCurrentCatalog() const
{
    // One catalog name everywhere: the SERVER text as the data source gives
    // it, as the catalog functions' *_CAT columns and statements name it.
    return shownServer();
}

std::wstring CKSQuorvaneConn::shownServer() const
{
    // What an application is told of the server (its name, the catalog)
    // holds no user information: a password written in SERVER is never used
    // and never handed out.
    return kscurl::withoutUserInfo(dsn_.SERVER);
}

// ---- catalog loading ----

namespace
{
// A catalog pattern's name: a trailing "%" goes and, only then, a leading
// one; a single character stays as it is.
std::wstring trimmedCatalogName(std::wstring name)
{
    if (name.size() > 1 && name.back() == L'%') {
        name.pop_back();
        if (!name.empty() && name.front() == L'%')
            name.erase(0, 1);
    }
    return name;
}

bool showFolderInTableName()
{
    CKSQuorvane* driver = getConnector();
    return driver && driver->getConfigData().ShowFolderInTableName != 0;
}

// A cancel or the query time-out stopped the catalog call's wait for the
// server (Note_wait_control), or a request of it got no answer
// (Note_request_failure): nothing more is asked for it.
bool catalogWaitStopped()
{
    const WaitControl* control = currentWaitControl();
    return (control && control->stopped()) || currentRequestFailure() != nullptr;
}
} // namespace

bool CKSQuorvaneConn::loadSubjectArea(const std::wstring& name)
{
    CKSQuorvane* driver = getConnector();
    SubjectAreaSource* source = biClient_ ? biClient_->subjectAreaSource() : nullptr;
    bool listed = true;
    catalogFailure_.clear();
    if (driver && source) {
        const Outcome looked = driver->GetSubjectArea(*source, dsn_, trimmedCatalogName(name));
        if (!looked) {
            listed = false;
            catalogFailure_ = looked.reason();
        }
    }
    if (mainTraceLog && mainTraceLog->enabled(TL_HTTP)) {
        for (const auto& entry : dsn_.catalog)
            KSLOG(TL_INFO, L"SubjectArea : %ws", entry.first);
    }
    return listed;
}

bool CKSQuorvaneConn::loadReports(const std::wstring& name, bool refresh)
{
    if (!dsn_.showReportsOn())
        return true;
    CKSQuorvane* driver = getConnector();
    ReportSource* source = biClient_ ? biClient_->reportSource() : nullptr;
    int listed = 0;
    catalogFailure_.clear();
    if (driver && source)
        listed = driver->GetReportsList(*source, dsn_, trimmedCatalogName(name), refresh, &catalogFailure_);
    reportsTruncated_ = listed > 0;
    KSLOG(TL_INFO2, L"Total Reports : %d", static_cast<int>(dsn_.catalog.size()));
    if (mainTraceLog && mainTraceLog->enabled(TL_HTTP) && mainTraceLog->enabled(TL_INFO) &&
        mainTraceLog->enabled(0x100000)) {
        for (const auto& entry : dsn_.catalog)
            KSLOG(TL_INFO, L"Reports : %ws", entry.first);
    }
    // A walk that was stopped, lost a request or met a folder the server
    // refused: the list is not whole (why is in the call's request note).
    return listed >= 0;
}

bool CKSQuorvaneConn::loadCatalog(const std::wstring& name, bool refresh)
{
    if (catalogWaitStopped())
        return false;
    if (dsn_.showReportsOn())
        return loadReports(name, refresh);
    return loadSubjectArea(name);
}

Outcome CKSQuorvaneConn::getTables(SubjectAreaInfo& entry, ErrorInfo& why)
{
    if (entry.report || entry.tablesLoaded || !biClient_)
        return Outcome::success();
    if (catalogWaitStopped()) {
        // The call's wait was stopped or a request got no answer: its caller
        // reports that.
        why.message = L"the call was stopped before the subject area was described";
        return Outcome::failure(why.message);
    }
    return biClient_->getTables(entry, showFolderInTableName(), why);
}

Outcome CKSQuorvaneConn::serverListsSubjectArea(const std::wstring& name, bool& listed)
{
    listed = true;
    SubjectAreaSource* source = biClient_ ? biClient_->subjectAreaSource() : nullptr;
    if (!source)
        return Outcome::success();
    if (catalogWaitStopped())
        return Outcome::failure(L"the call was stopped before the list of subject areas was read");
    std::vector<std::wstring> names;
    if (const Outcome asked = source->getSubjectAreas(names); !asked)
        return Outcome::failure(L"the BI server did not give the list of subject areas: " + asked.reason());
    listed = std::find(names.begin(), names.end(), name) != names.end();
    return Outcome::success();
}

int CKSQuorvaneConn::updateReportsData(SubjectAreaInfo& entry, ErrorInfo& why)
{
    if (!biClient_ || !entry.report)
        return 0;
    if (catalogWaitStopped()) {
        // The call's wait was stopped or a request got no answer: its
        // caller reports that.
        why.message = L"the call was stopped before the report's columns were read";
        return -1;
    }
    // A report the server has no longer (entry.gone) fails this call only:
    // nothing of the answer is kept, and the next call asks again.
    return biClient_->updateReportsData(entry, why);
}
