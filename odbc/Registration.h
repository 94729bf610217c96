// Registration of the driver with the ODBC installer (odbcinst.ini).
#pragma once
#include <string>

// The name the driver is registered under.
extern const char* const kRegisteredDriverName;

// Registers "Quorvane Driver" with Driver and Setup pointing at the library's
// absolute path (UTF-8); an earlier registration is removed first, so there is
// always one entry. 0 on success, -1 on failure.
int installDriver(const std::string& libraryPath);
// Removes every registration of the driver (its data sources stay). Always 0;
// failures are logged unless quiet.
int uninstallDriver(bool quiet);
