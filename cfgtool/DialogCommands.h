// quorvanecfg commands that open a dialog in the terminal.
#pragma once
#include <string>

// "Launch-AdvancedSettings": the advanced settings dialog on the driver
// object's settings. 0 when the dialog was shown; -1 with the reason without
// a terminal on standard input and output, or when this user cannot change
// the settings (said before the dialog would open).
[[nodiscard]] int launchAdvancedSettings(std::wstring& reason);

// "Launch_odbcad32": the list of this driver's data sources, each opening the
// data-source setup dialog. 0 when the dialog was shown, -1 with the reason
// without a terminal on standard input and output.
[[nodiscard]] int launchDataSourcesDialog(std::wstring& reason);
