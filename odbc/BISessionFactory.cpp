// The BI client of the shipped driver.
#include "odbc/BISession.h"

std::unique_ptr<BISession> createBISession(const BISessionOptions& options)
{
    // TODO(biclient): wrap CQuorvaneEx2 (logonWithCredentials, getSessionEnvironment,
    // logoff) once the SOAP client lands; until then no connection can log on.
    (void)options;
    return nullptr;
}
