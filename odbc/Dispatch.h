// The one boundary of every exported ODBC function.
//
// callOdbc checks that the handle is one this driver issued and of the
// expected type (SQL_INVALID_HANDLE otherwise), clears its diagnostic
// records unless the function reads them, takes the handle's call mutex
// (Note_handle_locks in Handles.h), runs the body and turns every exception
// into an HY000 record (HY001 for an allocation failure) and SQL_ERROR.
#pragma once
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "odbc/Handles.h"

#include <new>

enum class DiagPolicy { Clear, Keep };

// Symbol visibility of the exports (the library is built with hidden default
// visibility; exports.map names them).
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace dispatch_detail {
inline void recordFailure(HandleBase& handle, const wchar_t* state, const std::wstring& message) noexcept
{
    try {
        addDiagState(handle.diagnostics(), state, message);
    } catch (...) {
        // Out of memory while reporting: the SQL_ERROR itself still reaches the caller.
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
    } catch (const std::bad_alloc&) {
        dispatch_detail::recordFailure(*object, L"HY001", L"Memory allocation error");
    } catch (const std::exception& e) {
        try {
            KSLOGBLOCKA(TL_ERROR, L"ODBC call: Exception :", std::string(e.what()));
        } catch (...) {
        }
        std::wstring message = L"General error";
        try {
            message = L"General error: " + utf8ToWideLenient(e.what());
        } catch (...) {
        }
        dispatch_detail::recordFailure(*object, L"HY000", message);
    } catch (...) {
        dispatch_detail::recordFailure(*object, L"HY000", L"General error");
    }
    return SQL_ERROR;
}

// For functions that work without a handle of theirs (setup entry points).
template <class R, class Body>
R callNoHandle(R onError, Body&& body) noexcept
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
