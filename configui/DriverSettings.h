// The dialogs' access to the driver's settings object: reload from the INI
// settings file and apply to the logger, and save.
#pragma once
#include "core/CBIConfig.h"

namespace configui
{

// Reloads the settings from the file and applies the log level and the
// tracing session to the main trace log.
void applyLogSettings(CBIConfig& config);
// Writes the settings file and, when that worked, applies it again. The
// save's result (0, or negative).
[[nodiscard]] int saveSettings(CBIConfig& config);
// Why the last save of config did not happen, for the user: the settings
// file that cannot be written (or is not the user's to change) and why.
std::wstring settingsNotSavedReason(const CBIConfig& config);

} // namespace configui
