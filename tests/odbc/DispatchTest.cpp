// The boundary dispatcher: handle checks, diagnostics clearing, exceptions.
#include "odbc/Dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// The steps share one environment and depend on their order: the record left by the first throw is
// the one the Keep call counts, and the reset comes last because it ends the life of the handle.
TEST(DispatchTest, ExceptionsBecomeRecordsAndSqlError)
{
    auto env = makeHandle<CKSQuorvaneEnv>();
    // Kept as a raw value so that the same address can still be passed after env.reset(), when
    // env.get() would be null.
    void* handle = toHandle(env.get());
    EXPECT_EQ(callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear,
                                   [](CKSodbcEnv&) -> SQLRETURN { throw std::runtime_error("boom"); }),
              SQL_ERROR);
    // ASSERT stops here on a wrong count, since indexing an empty list on the next lines would be
    // undefined.
    ASSERT_EQ(env->diagnostics().size(), 1u);
    EXPECT_EQ(env->diagnostics()[0].sqlState, L"HY000");
    EXPECT_NE(env->diagnostics()[0].message.find(L"boom"), std::wstring::npos);

    // Keep: a diagnostic function sees the record; Clear: any other function drops it.
    EXPECT_EQ(callOdbc<CKSodbcEnv>(
                  SQL_HANDLE_ENV, handle, DiagPolicy::Keep,
                  [](CKSodbcEnv& e) -> SQLRETURN { return e.diagnostics().size() == 1 ? SQL_SUCCESS : SQL_ERROR; }),
              SQL_SUCCESS);
    EXPECT_EQ(callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear,
                                   [](CKSodbcEnv&) -> SQLRETURN { throw std::bad_alloc(); }),
              SQL_ERROR);
    // One record and not two: Clear dropped "boom" before the callback threw. The out-of-memory
    // exception gets its own state, HY001.
    ASSERT_EQ(env->diagnostics().size(), 1u);
    EXPECT_EQ(env->diagnostics()[0].sqlState, L"HY001");

    // Wrong type, unknown value, freed object.
    EXPECT_EQ(callOdbc<CKSodbcEnv>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear,
                                   [](CKSodbcEnv&) -> SQLRETURN { return SQL_SUCCESS; }),
              SQL_INVALID_HANDLE);
    // A readable address that was never handed out as a handle.
    int other = 0;
    EXPECT_EQ(callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, &other, DiagPolicy::Clear,
                                   [](CKSodbcEnv&) -> SQLRETURN { return SQL_SUCCESS; }),
              SQL_INVALID_HANDLE);
    env.reset();
    EXPECT_EQ(callOdbc<CKSodbcEnv>(SQL_HANDLE_ENV, handle, DiagPolicy::Clear,
                                   [](CKSodbcEnv&) -> SQLRETURN { return SQL_SUCCESS; }),
              SQL_INVALID_HANDLE);
}
} // namespace
