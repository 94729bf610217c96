#include "cfgtool/DialogCommands.h"

#include "cfgtool/DataSourcesDialog.h"
#include "cfgtool/QuorvaneCLI.h"
#include "cfgtool/TerminalDialogs.h"
#include "configui/AdvancedSettingsDialog.h"
#include "core/TraceLog.h"
#include "odbc/DSNinfo.h"
#include "odbc/DsnStore.h"
#include "odbc/KSQuorvane.h"

#include <cstdio>
#include <odbcinst.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

namespace
{

// newt draws UTF-8 only under a UTF-8 character type; numbers and messages
// keep the C locale.
void useUtf8Characters()
{
    const char* chosen = std::setlocale(LC_CTYPE, "");
    if (!chosen || std::strstr(chosen, "UTF-8") == nullptr)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

const wchar_t* const kNoDriverObject = L"The driver object could not be created; see the log.";

} // namespace

int launchAdvancedSettings(std::wstring& reason)
{
    reason.clear();
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        KSLOG(TL_ERROR, L"Launch-AdvancedSettings: no terminal to show the dialog in");
        reason = L"The advanced settings dialog needs a terminal on standard input and output, and there is none. "
                 L"Use /Get-AdvancedSettings and /Update-AdvancedSettings instead.";
        return -1;
    }
    reason = configui::advancedSettingsRefusal();
    if (!reason.empty()) {
        reason += L" Run quorvanecfg /Launch-AdvancedSettings as root; /Get-AdvancedSettings shows them.";
        KSLOG(TL_ERROR, L"Launch-AdvancedSettings: %ws", reason);
        return -1;
    }
    // The dialog edits the driver object's settings, as the driver's own
    // dialogs do.
    CKSQuorvane* driver = getConnector();
    if (!driver) {
        reason = kNoDriverObject;
        return -1;
    }
    useUtf8Characters();
    TerminalDialogs terminal;
    configui::launchAdvancedConfigDialog(driver->settings());
    return 0;
}

int launchDataSourcesDialog(std::wstring& reason)
{
    reason.clear();
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        KSLOG(TL_ERROR, L"Launch_odbcad32: no terminal to show the dialog in");
        reason = L"There is no ODBC Administrator on this system, and the data-source dialog that takes its place "
                 L"needs a terminal on standard input and output: there is none. Use /Get-DataSource, "
                 L"/Create-DataSource and /Update-DataSource instead.";
        return -1;
    }
    CKSQuorvane* driver = getConnector();
    if (!driver) {
        reason = kNoDriverObject;
        return -1;
    }
    useUtf8Characters();
    CQuorvaneCLI cli;
    auto listNames = [&cli] {
        std::vector<std::wstring> names;
        std::wstring why;
        // The dialog shows what could be read; odbc.ini that cannot be read
        // is said here, not shown as a machine without data sources.
        if (cli.LoadAllDSNinfo(names, why) != 0) {
            KSLOG(TL_ERROR, L"Data sources dialog: %ws", why);
            std::fputws((L" " + why + L"\n").c_str(), stderr);
        }
        return names;
    };
    // Removing asks the driver object, as the installer's removal does: the
    // name reaches it as one value of the connection string, whatever it
    // holds (";", braces), so that exactly the data source shown is removed.
    auto remove = [driver](const std::wstring& name) -> std::wstring {
        selectDsnConfigMode();
        std::wstring why = dsnSectionNameProblem(name);
        if (!why.empty())
            return why + L"; nothing was removed.";
        if (driver->configDSN(nullptr, ODBC_REMOVE_DSN, L"Quorvane Driver", L"DSN=" + connectionValue(name) + L";"))
            return std::wstring();
        why = installerErrorText();
        return why.empty() ? std::wstring(L"Unable to remove the data source; see the log.") : why;
    };
    TerminalDialogs terminal;
    cfgdialogs::DataSourcesDialog procedure(driver->settings(), listNames, remove);
    ksplatform::Dialog dialog(cfgdialogs::DataSourcesDialog::dialogTemplate(), procedure);
    dialog.runModal();
    return 0;
}
