// The error object of BI requests, and the mapping of a failed request's code
// text to a row of the error table.
#pragma once
#include "core/ErrorInfo.h"

#include <string>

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

// The server was reached before and is lost now: the connection broke, or it
// cannot be connected to again.
bool isLinkLostFailure(const ErrorInfo& error);

// Note_request_failure: a caller that sends several requests for one answer
// (a catalog function) installs a note on its thread for that time. The
// first request that got no answer (no connection, none within the time-out,
// the connection lost) is kept in it with its operation, and every later
// request on that thread fails at once with the same failure instead of
// waiting again: what the caller builds is incomplete, and it reports the
// failure. Without a note requests are not affected.
//
// A request the server answered with a refusal (a SOAP fault, an error page,
// an answer without the result asked for) is kept the same way when the
// caller's answer cannot be built without it (a folder of a catalog walk, the
// columns of a report): the answer would otherwise look complete and empty.
struct RequestFailure {
    std::wstring operation; // the SOAP operation, without the "#"
    ErrorInfo error;
    bool refused = false; // the server answered, with a refusal or an unreadable answer
    std::wstring subject; // what the request was for (a folder's or report's path), when known
};

class ScopedRequestFailureNote
{
  public:
    ScopedRequestFailureNote();
    ~ScopedRequestFailureNote();
    ScopedRequestFailureNote(const ScopedRequestFailureNote&) = delete;
    ScopedRequestFailureNote& operator=(const ScopedRequestFailureNote&) = delete;

    // The first request that got no answer, or null.
    const RequestFailure* failure() const { return noted_ ? &failure_ : nullptr; }

  private:
    friend void noteRequestFailure(const std::wstring& action, const ErrorInfo& error);
    friend void noteRequestFailure(const RequestFailure& failure);
    friend const RequestFailure* currentRequestFailure();
    friend void noteRequestSubject(const std::wstring& subject);
    ScopedRequestFailureNote* previous_;
    bool noted_ = false;
    RequestFailure failure_;
};

// Records a request without an answer (action "#operation") in the calling
// thread's note, when one is installed and holds none yet.
void noteRequestFailure(const std::wstring& action, const ErrorInfo& error);
// Records a refusal of the server (action "#operation", for subject) in the
// calling thread's note, when one is installed and holds none yet.
void noteRequestRefusal(const std::wstring& action, const std::wstring& subject, const ErrorInfo& error);
// Records a failure noted on another thread (a worker of a walk).
void noteRequestFailure(const RequestFailure& failure);
// The failure the calling thread's note holds, or null.
const RequestFailure* currentRequestFailure();
// Names what the noted request was for (a subject area's name), when the
// note holds a failure that names nothing yet.
void noteRequestSubject(const std::wstring& subject);
