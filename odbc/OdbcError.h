// The one error type of the ODBC layer: a SQLSTATE and its message. Code
// below an export throws it; the export guard (callOdbc in odbc/Dispatch.h)
// turns it into a diagnostic record on the handle and SQL_ERROR.
#pragma once
#include "odbc/SqlState.h"

#include <exception>
#include <string>

class OdbcError : public std::exception
{
  public:
    // The state's own text, or "text: detail".
    explicit OdbcError(SqlState state, const std::wstring& detail = std::wstring())
        : state_(state), message_(sqlStateMessage(state, detail))
    {
    }
    // A message that replaces the state's text (the BI server's own words).
    static OdbcError withMessage(SqlState state, std::wstring message, int32_t nativeError = 0)
    {
        OdbcError error(state);
        error.message_ = std::move(message);
        error.nativeError_ = nativeError;
        return error;
    }

    SqlState state() const { return state_; }
    const std::wstring& message() const { return message_; }
    int32_t nativeError() const { return nativeError_; }
    const char* what() const noexcept override { return "ODBC error"; }

    // Appends the error's record to a handle's list.
    void post(DiagList& list) const { postDiagMessage(list, state_, message_, nativeError_); }

  private:
    SqlState state_;
    std::wstring message_;
    int32_t nativeError_ = 0;
};
