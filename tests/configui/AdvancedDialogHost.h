// The advanced settings dialog as the dialog tests open it: default settings
// read from the test's settings file, services that reach nothing (no mail
// service; a desktop installation unless told), and a fresh procedure and
// dialog over the same settings at each opening.
#pragma once
#include "configui/AdvancedSettingsDialog.h"
#include "core/CBIConfig.h"
#include "platform/Dialogs.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <memory>

namespace configuitest
{

// Settings whose update check reaches no one (a closed local port).
inline std::string noUpdateCheck()
{
    return "UpdateCheckUrl=https://localhost:" + std::to_string(unusedLocalPort()) + "/v.json\n";
}

struct AdvancedDialogHost {
    explicit AdvancedDialogHost(bool server = false)
    {
        config.setDefaults(cbiConfigSettingsTable);
        services.isServer = [server] { return server; };
        services.mailServiceReachable = [](const MailPostSettings&, const std::atomic<bool>*) { return false; };
    }
    // A new procedure and dialog (child of parent, when given), initialised.
    ksplatform::Dialog& open(ksplatform::Dialog* parent = nullptr)
    {
        dialog.reset();
        procedure = std::make_unique<configui::AdvancedSettingsDialog>(config, services);
        dialog = std::make_unique<ksplatform::Dialog>(configui::AdvancedSettingsDialog::dialogTemplate(), *procedure,
                                                      parent);
        dialog->initialize();
        return *dialog;
    }

    CBIConfig config;
    configui::AdvancedSettingsServices services;
    std::unique_ptr<configui::AdvancedSettingsDialog> procedure;
    std::unique_ptr<ksplatform::Dialog> dialog;
};

} // namespace configuitest
