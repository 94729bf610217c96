// The one boundary of every exported ODBC function.
//
// callOdbc checks that the handle is one this driver issued and of the
// expected type (SQL_INVALID_HANDLE otherwise), clears its diagnostic
// records unless the function reads them, takes the handle's call mutex
// (Note_handle_locks in HandleBase.h), runs the body and turns every
// exception into a record and SQL_ERROR: an OdbcError into its own state and
// message, an allocation failure into HY001, anything else into HY000.
#pragma once
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "odbc/Handles.h"
#include "odbc/OdbcError.h"

#include <new>

enum class DiagPolicy { Clear, Keep };

// Symbol visibility of the exports (the library is built with hidden default
// visibility; exports.map names them).
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace dispatch_detail
{
inline void recordFailure(HandleBase& handle, const OdbcError& error) noexcept
{
    try {
        error.post(handle.diagnostics());
    } catch (...) {
        // Out of memory while reporting: the SQL_ERROR itself still reaches the caller.
    }
}

inline void recordFailure(HandleBase& handle, SqlState state, const std::wstring& message) noexcept
{
    try {
        postDiagMessage(handle.diagnostics(), state, message);
    } catch (...) {
    }
}
} // namespace dispatch_detail

template <class T, class Body>
SQLRETURN callOdbc(SQLSMALLINT handleType, const void* handle, DiagPolicy policy, Body&& body) noexcept
{
    std::shared_ptr<HandleBase> object;
    try {
        object = findHandle(handle, handleType);
    } catch (...) {
        return SQL_ERROR;
    }
    if (!object)
        return SQL_INVALID_HANDLE;
    std::unique_lock<std::mutex> lock(object->callMutex());
    if (policy == DiagPolicy::Clear)
        object->clearDiagnostics();
    try {
        return body(static_cast<T&>(*object));
    } catch (const OdbcError& e) {
        dispatch_detail::recordFailure(*object, e);
    } catch (const std::bad_alloc&) {
        dispatch_detail::recordFailure(*object, SqlState::MemoryAllocation,
                                       sqlStateMessage(SqlState::MemoryAllocation));
    } catch (const std::exception& e) {
        try {
            KSLOGBLOCKA(TL_ERROR, L"ODBC call: Exception :", std::string(e.what()));
        } catch (...) {
        }
        std::wstring message = sqlStateEntry(SqlState::GeneralError).text;
        try {
            message = sqlStateMessage(SqlState::GeneralError, utf8ToWideLenient(e.what()));
        } catch (...) {
        }
        dispatch_detail::recordFailure(*object, SqlState::GeneralError, message);
    } catch (...) {
        dispatch_detail::recordFailure(*object, SqlState::GeneralError, sqlStateEntry(SqlState::GeneralError).text);
    }
    return SQL_ERROR;
}

// The guard of the statement and descriptor exports. A cancel request
// belongs to the call that was running when it came: each call starts
// without one, and a call that ends with one is a cancelled call
// (CKSodbcStatement::endCancelledCall).
template <class Body> SQLRETURN onStatement(SQLHSTMT handle, Body&& body) noexcept
{
    return callOdbc<CKSodbcStatement>(SQL_HANDLE_STMT, handle, DiagPolicy::Clear,
                                      [&body](CKSodbcStatement& stmt) -> SQLRETURN {
                                          // Cleared only when set: the store is a full
                                          // barrier, paid on every SQLGetData otherwise.
                                          if (stmt.cancelFlag().load(std::memory_order_relaxed))
                                              stmt.cancelFlag().store(false);
                                          const SQLRETURN rc = body(stmt);
                                          if (stmt.cancelFlag().load(std::memory_order_acquire))
                                              return stmt.endCancelledCall(rc);
                                          return rc;
                                      });
}

// SQLCancel and SQLCancelHandle: while another thread's call holds the
// statement, its wait for the BI server is stopped (Note_wait_control);
// otherwise `idle` runs as an ordinary call.
template <class Body> SQLRETURN cancelStatement(SQLHSTMT handle, Body&& idle) noexcept
{
    std::shared_ptr<HandleBase> object;
    try {
        object = findHandle(handle, SQL_HANDLE_STMT);
    } catch (...) {
        return SQL_ERROR;
    }
    if (!object)
        return SQL_INVALID_HANDLE;
    {
        std::unique_lock<std::mutex> busy(object->callMutex(), std::try_to_lock);
        if (!busy.owns_lock()) {
            static_cast<CKSodbcStatement&>(*object).cancelFlag().store(true);
            try {
                KSLOG(TL_INFO, L"SQLCancel: stmt:%p is busy; its wait for the BI server is stopped", handle);
            } catch (...) {
            }
            return SQL_SUCCESS;
        }
    }
    return onStatement(handle, std::forward<Body>(idle));
}

template <class Body> SQLRETURN onDescriptor(SQLHDESC handle, Body&& body) noexcept
{
    return callOdbc<Descriptor>(SQL_HANDLE_DESC, handle, DiagPolicy::Clear, std::forward<Body>(body));
}

// For functions that work without a handle of theirs (setup entry points).
template <class R, class Body> R callNoHandle(R onError, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            KSLOGBLOCKA(TL_ERROR, L"ODBC call: Exception :", std::string(e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
    return onError;
}
