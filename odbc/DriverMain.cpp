// Library start-up and teardown of the driver.
//
// Start-up happens on first use: the first export that needs the driver
// object builds it (getConnector). When the library is unloaded, or the
// process exits with handles still open, the driver object is destroyed with
// every environment, connection and statement it owns.
#include "core/AppConstants.h"
#include "odbc/KSQuorvane.h"

#include <pplx/threadpool.h>

namespace {
struct DriverLibrary {
    DriverLibrary()
    {
        // The REST client's thread pool is a function-local static built on
        // first use. Built here, before this object is complete, it is
        // destroyed after this object at process exit, so connections still
        // open at exit are torn down while their HTTP clients can still run.
        crossplat::threadpool::shared_instance();
        initMainTraceLog();
        getAppConstants().traceLog().debugString(L"DLL Loaded");
    }
    ~DriverLibrary()
    {
        getAppConstants().traceLog().debugString(L"DLL UnLoad");
        releaseConnector();
        getAppConstants().traceLog().debugString(L"DLL UnLoaded");
    }
};
// Built when the library is loaded, so it is destroyed after every
// function-local static of the library that later calls created.
DriverLibrary library;
} // namespace
