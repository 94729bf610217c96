// Shared pieces of the data-source dialog tests.
#pragma once
#include <string>

namespace dsnsetuptest
{
// The test process's temporary folder (odbc.ini, odbcinst.ini, data folder).
extern std::string rootFolder;
} // namespace dsnsetuptest
