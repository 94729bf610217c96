#include "cfgtool/DialogCommands.h"

#include "cfgtool/TerminalDialogs.h"
#include "configui/AdvancedSettingsDialog.h"
#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TraceLog.h"

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <iostream>

namespace {

// newt draws UTF-8 only under a UTF-8 character type; numbers and messages
// keep the C locale.
void useUtf8Characters()
{
    const char* chosen = std::setlocale(LC_CTYPE, "");
    if (!chosen || std::strstr(chosen, "UTF-8") == nullptr)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

} // namespace

int launchAdvancedSettings(std::string& output)
{
    output.clear();
    AppConstants& app = getAppConstants();
    app.traceLog().initialize(app.dataFolder(), L"quorvanecfg", 0x11F);
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        KSLOG(TL_ERROR, L"Launch-AdvancedSettings: no terminal to show the dialog in");
        std::cerr << "Launch-AdvancedSettings needs a terminal.\n";
        return -1;
    }
    static CBIConfig config;
    config.setDefaults(cbiConfigSettingsTable);
    useUtf8Characters();
    TerminalDialogs terminal;
    configui::launchAdvancedConfigDialog(config);
    return 0;
}
