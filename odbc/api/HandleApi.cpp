// Handle allocation and freeing, environment attributes, transactions.
#include "odbc/Dispatch.h"
#include "odbc/KSQuorvane.h"

namespace
{
// An environment has no parent handle to look up or to carry a diagnostic record, so this goes
// through callNoHandle with SQL_ERROR as the failure value.
SQLRETURN allocEnvironment(SQLHANDLE* output)
{
    return callNoHandle<SQLRETURN>(SQL_ERROR, [&]() -> SQLRETURN {
        CKSQuorvane* driver = getConnector();
        // Nothing has been created yet, so the caller keeps the SQL_NULL_HANDLE that
        // SQLAllocHandle stored before the switch.
        if (!driver)
            return SQL_ERROR;
        // The application receives only a raw handle and env goes out of scope with this lambda,
        // so the object lives on through the driver's own reference, which SQLFreeHandle gives up
        // with releaseEnv.
        auto env = driver->AllocEnvObj();
        *output = toHandle(env.get());
        KSLOGF(TL_FUNC, "SQLAllocEnv", L"oHandle:%p", *output);
        return SQL_SUCCESS;
    });
}

// The driver object is gone while the library unloads.
CKSQuorvane& liveDriver()
{
    // Callers run inside callOdbc with a valid parent handle, so the failure is thrown to become a
    // record on that parent instead of a bare SQL_ERROR as in allocEnvironment.
    CKSQuorvane* driver = getConnector();
    if (!driver)
        throw OdbcError::withMessage(SqlState::GeneralError, L"The driver is unloading");
    return *driver;
}
} // namespace

// The type of the new handle decides what input must be: ignored for an environment, an
// environment for a connection, and a connection for a statement or descriptor.
QV_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT handleType, SQLHANDLE input, SQLHANDLE* output)
{
    KSLOGF(TL_FUNC, "SQLAllocHandle", L"hType:%d iHandle:%p", handleType, input);
    // This has to come before the reset of *output, which writes through the pointer.
    if (!output)
        return SQL_ERROR;
    *output = SQL_NULL_HANDLE;
    // Each successful case stores its handle only after the object exists, so a case that throws
    // first leaves SQL_NULL_HANDLE in *output.
    switch (handleType) {
    case SQL_HANDLE_ENV:
        return allocEnvironment(output);
    case SQL_HANDLE_DBC:
        return callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, input, DiagPolicy::Clear, [&](CKSodbcEnv& env) -> SQLRETURN {
            // The new connection is given shared ownership of its parent. shared_from_this yields
            // a pointer to a base type, and the static cast back is valid because env already is a
            // CKSodbcEnv.
            auto conn = liveDriver().AllocConnObj(std::static_pointer_cast<CKSodbcEnv>(env.shared_from_this()));
            *output = toHandle(conn.get());
            KSLOGF(TL_FUNC, "SQLAllocConnect", L"env:%p connPtr:%p", input, *output);
            return SQL_SUCCESS;
        });
    case SQL_HANDLE_STMT:
        return callOdbc<CKSodbcConnection>(
            SQL_HANDLE_DBC, input, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
                auto stmt =
                    liveDriver().AllocStmtObj(std::static_pointer_cast<CKSodbcConnection>(conn.shared_from_this()));
                *output = toHandle(stmt.get());
                KSLOGF(TL_FUNC, "SQLAllocStmt", L"conn:%p, stmtPtr:%p", input, *output);
                return SQL_SUCCESS;
            });
    // Applications cannot allocate descriptors of their own. The connection is still looked up
    // first, so that the refusal (HYC00) has a handle to be recorded on.
    case SQL_HANDLE_DESC:
        return callOdbc<CKSodbcConnection>(
            SQL_HANDLE_DBC, input, DiagPolicy::Clear,
            [&](CKSodbcConnection&) -> SQLRETURN { throw OdbcError(SqlState::OptionalFeatureNotImplemented); });
    // An unknown type gives no way to interpret input, hence no handle that could hold a record.
    default:
        return SQL_ERROR;
    }
}

// Freeing means unlinking the object from whoever keeps it: the driver for an environment, the
// environment's list for a connection, the connection's list for a statement.
QV_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle)
{
    KSLOGF(TL_FUNC, "SQLFreeHandle", L"HandleType:%d,  Handle:%p", handleType, handle);
    // The object is destroyed when the dispatcher lets go of it, after its
    // call mutex is released (Note_handle_ownership).
    SQLRETURN rc = SQL_INVALID_HANDLE;
    switch (handleType) {
    case SQL_HANDLE_ENV:
        rc = callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear, [&](CKSodbcEnv& env) -> SQLRETURN {
            CKSQuorvane* driver = getConnector();
            // While the library unloads there is no driver left to release from, and the call
            // still succeeds.
            if (driver)
                driver->releaseEnv(&env);
            return SQL_SUCCESS;
        });
        break;
    case SQL_HANDLE_DBC:
        rc = callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear,
                                         [&](CKSodbcConnection& conn) -> SQLRETURN {
                                             // A connection without an environment is in no list,
                                             // so there is nothing to unlink.
                                             if (auto env = conn.environment())
                                                 env->connections().remove(&conn);
                                             return SQL_SUCCESS;
                                         });
        break;
    case SQL_HANDLE_STMT:
        rc = onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
            if (auto conn = stmt.connection())
                conn->statements().remove(&stmt);
            return SQL_SUCCESS;
        });
        break;
    // Descriptors come into being with their statement, so an explicit free is refused (HY017).
    case SQL_HANDLE_DESC:
        rc = onDescriptor(handle,
                          [&](Descriptor&) -> SQLRETURN { throw OdbcError(SqlState::InvalidAutoDescriptorUse); });
        break;
    default:
        break;
    }
    // Reached both when the lookup rejects the handle and when handleType matched no case, since
    // rc starts out as SQL_INVALID_HANDLE.
    if (rc == SQL_INVALID_HANDLE)
        KSLOG(TL_ERROR, L"SQLFreeHandle: Invalid Handle: HandleType: %d,  Handle: %p", handleType, handle);
    return rc;
}

QV_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length)
{
    KSLOGF(TL_FUNC, "SQLSetEnvAttr", L"henv:%p, attr:%d", handle, attribute);
    return callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear, [&](CKSodbcEnv& env) -> SQLRETURN {
        // Success is returned unconditionally, so setAttribute has to throw to refuse an attribute
        // or value.
        env.setAttribute(attribute, value);
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value,
                                          SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    KSLOGF(TL_FUNC, "SQLGetEnvAttr", L"henv:%p, attr:%d", handle, attribute);
    return callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear, [&](CKSodbcEnv& env) -> SQLRETURN {
        env.getAttribute(attribute, value, stringLength);
        return SQL_SUCCESS;
    });
}

// Commit and rollback take the same path; the handle is still looked up, so a bad one is reported.
QV_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completionType)
{
    KSLOGF(TL_FUNC, "SQLEndTran", L"hType:%d, handle:%p, complType:%d", handleType, handle, completionType);
    // The BI server is read only: there is never a transaction to end.
    if (handleType == SQL_HANDLE_ENV)
        return callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear,
                                    [](CKSodbcEnv&) -> SQLRETURN { return SQL_SUCCESS; });
    if (handleType == SQL_HANDLE_DBC)
        return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear,
                                           [](CKSodbcConnection&) -> SQLRETURN { return SQL_SUCCESS; });
    // Transactions end on an environment or a connection only; a statement handle, for instance,
    // lands here without a lookup.
    return SQL_INVALID_HANDLE;
}
