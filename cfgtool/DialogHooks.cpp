/*
 * Both hooks receive the terminal dialogs' addresses during constant initialisation, before any
 * dynamic initialiser runs.
 */
#include "cfgtool/DialogHooks.h"

#include "cfgtool/DialogCommands.h"

namespace cfgdialogs
{

AdvancedSettingsHook launchAdvancedSettings = ::launchAdvancedSettings;
DataSourcesHook launchDataSources = ::launchDataSourcesDialog;

} // namespace cfgdialogs
