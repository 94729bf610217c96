#include "cfgtool/DialogHooks.h"

#include "cfgtool/DialogCommands.h"

#include <cstdio>

namespace cfgdialogs
{

const char* const kAdvancedSettingsUnavailable =
    "The advanced settings dialog is not available in this build or terminal. "
    "Use /Get-AdvancedSettings and /Update-AdvancedSettings instead.";
const char* const kDataSourcesUnavailable =
    "There is no ODBC Administrator on this system and the data-source dialog is not available in this build "
    "or terminal. Use /Get-DataSource ALL, /Create-DataSource and /Update-DataSource instead.";

namespace
{
// The terminal dialog; without a terminal it says so.
int advancedSettingsInTerminal()
{
    std::string output;
    if (::launchAdvancedSettings(output) == 0)
        return 0;
    std::printf("%s\n", kAdvancedSettingsUnavailable);
    std::fflush(stdout);
    return 1;
}

int dataSourcesInTerminal()
{
    if (::launchDataSourcesDialog() == 0)
        return 0;
    std::printf("%s\n", kDataSourcesUnavailable);
    std::fflush(stdout);
    return 1;
}
} // namespace

AdvancedSettingsHook launchAdvancedSettings = advancedSettingsInTerminal;
DataSourcesHook launchDataSources = dataSourcesInTerminal;

} // namespace cfgdialogs
