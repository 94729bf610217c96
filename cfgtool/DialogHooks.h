// The configuration program's entry points into the terminal dialogs.
//
// The dialogs are shown in the terminal by a layer of their own; until it is
// linked in, the defaults below say so on standard output and give a non-zero
// result. A dialog layer takes over by assigning these two pointers before
// the command line is handled (for instance from a static initialiser).
#pragma once
#include <string>

namespace cfgdialogs
{

// Opens the advanced settings dialog modally in the terminal; 0 when it ended
// with OK, another value when it was cancelled or could not be shown (the
// function then writes its own explanation to standard output).
using AdvancedSettingsHook = int (*)();
// Opens the list of this driver's data sources (the place of the ODBC
// Administrator); 0 when it was shown, another value when not.
using DataSourcesHook = int (*)();

extern AdvancedSettingsHook launchAdvancedSettings;
extern DataSourcesHook launchDataSources;

// The texts the defaults write.
extern const char* const kAdvancedSettingsUnavailable;
extern const char* const kDataSourcesUnavailable;

} // namespace cfgdialogs
