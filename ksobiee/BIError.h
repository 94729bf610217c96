// The error object of BI requests, and the mapping of a failed request's code
// text to a row of the error table.
#pragma once
#include "core/ErrorInfo.h"

// Maps a failed BI request's code text (the server's error code, or the
// transport's Windows HTTP error number) to a row of the error table; other
// codes leave the object unchanged.
void classifyServerError(ErrorInfo& error);

// The request got no answer: no connection, or none within the time-out.
// Sending it again, or another form of it, would only wait again.
bool isTransportFailure(const ErrorInfo& error);

// The request timed out: no answer within the BI client's time-out
// (httpTimeout), or the server's pages did not come within it.
bool isTimeoutFailure(const ErrorInfo& error);
