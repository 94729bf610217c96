#include "cfgtool/DialogHooks.h"

#include <cstdio>

namespace cfgdialogs {

const char* const kAdvancedSettingsUnavailable =
    "The advanced settings dialog is not available in this build or terminal. "
    "Use /Get-AdvancedSettings and /Update-AdvancedSettings instead.";
const char* const kDataSourcesUnavailable =
    "There is no ODBC Administrator on this system and the data-source dialog is not available in this build "
    "or terminal. Use /Get-DataSource ALL, /Create-DataSource and /Update-DataSource instead.";

namespace {
int advancedSettingsUnavailable()
{
    std::printf("%s\n", kAdvancedSettingsUnavailable);
    std::fflush(stdout);
    return 1;
}

int dataSourcesUnavailable()
{
    std::printf("%s\n", kDataSourcesUnavailable);
    std::fflush(stdout);
    return 1;
}
} // namespace

AdvancedSettingsHook launchAdvancedSettings = advancedSettingsUnavailable;
DataSourcesHook launchDataSources = dataSourcesUnavailable;

} // namespace cfgdialogs
