// The configuration program's entry points into the terminal dialogs.
//
// The dialogs are shown in the terminal; a dialog layer of another kind takes
// over by assigning these two pointers before the command line is handled
// (for instance from a static initialiser).
#pragma once
#include <string>

namespace cfgdialogs
{

// Opens the advanced settings dialog modally in the terminal; 0 when it was
// shown, another value with the reason in `reason` when it could not be (no
// terminal, settings this user cannot change).
using AdvancedSettingsHook = int (*)(std::wstring& reason);
// Opens the list of this driver's data sources (the place of the ODBC
// Administrator); 0 when it was shown, another value with the reason when not.
using DataSourcesHook = int (*)(std::wstring& reason);

extern AdvancedSettingsHook launchAdvancedSettings;
extern DataSourcesHook launchDataSources;

} // namespace cfgdialogs
