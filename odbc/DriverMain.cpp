// Library start-up and teardown of the driver.
//
// Start-up happens on first use: the first export that needs the driver
// object builds it (getConnector). When the library is unloaded, or the
// process exits with handles still open, the driver object is destroyed with
// every environment, connection and statement it owns.
#include "core/AppConstants.h"
#include "core/MailPost.h"
#include "ksobiee/HttpTransport.h"
#include "odbc/KSQuorvane.h"

namespace
{
struct DriverLibrary {
    DriverLibrary()
    {
        initMainTraceLog();
        getAppConstants().traceLog().debugString(L"DLL Loaded");
    }
    ~DriverLibrary()
    {
        getAppConstants().traceLog().debugString(L"DLL UnLoad");
        // The failure-mail worker runs this library's code: it ends (a post
        // under way is given up) before the library goes.
        stopMailPosts();
        // Sessions of connections still open are logged off first (at exit
        // the exit handler did so already: Note_exit_close).
        closeSessionsAtExit();
        releaseConnector();
        getAppConstants().traceLog().debugString(L"DLL UnLoaded");
    }
};
// Built when the library is loaded, so it is destroyed after every
// function-local static of the library that later calls created.
DriverLibrary library;

// Destroyed just before `library` (statics go in reverse order). The REST
// library's thread pool is a function-local static made by the first request,
// so at process exit it is gone before `library` tears down connections that
// the client left open; their HTTP clients must then not be torn down.
struct HttpExitMarker {
    ~HttpExitMarker() { markHttpTransportsAtExit(); }
};
HttpExitMarker httpExitMarker;
} // namespace
