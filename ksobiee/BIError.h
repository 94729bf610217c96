// The error object of BI requests, and the mapping of a failed request's code
// text to a row of the error table.
#pragma once
#include "core/ErrorInfo.h"

// Maps a failed BI request's code text (the server's error code, or the
// transport's Windows HTTP error number) to a row of the error table; other
// codes leave the object unchanged.
void classifyServerError(ErrorInfo& error);
