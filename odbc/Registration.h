// Registration of the driver with the ODBC installer (odbcinst.ini).
#pragma once
#include <string>

// The name the driver is registered under.
extern const char* const kRegisteredDriverName;

// unixODBC's odbcinst.ini as its installer names it now ($ODBCSYSINI,
// $ODBCINSTINI or its built-in place).
std::string odbcinstIniPath();

// Registers "Quorvane Driver" with Driver and Setup pointing at the library's
// absolute path (UTF-8). An existing entry is changed where it stands: the
// keys an administrator added to it stay; later repeats of the entry go, so
// there is always one. 0 on success; -1 on failure, with the reason logged
// and posted to the installer's error queue (SQLInstallerError).
[[nodiscard]] int installDriver(const std::string& libraryPath);
// Removes every registration of the driver (its data sources stay). 0 when
// none is left (a driver that was not registered is logged unless quiet);
// -1 when odbcinst.ini could not be changed, with the reason logged and
// posted as for installDriver.
[[nodiscard]] int uninstallDriver(bool quiet);
