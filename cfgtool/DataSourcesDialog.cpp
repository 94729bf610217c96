/*
 * Runs the modal list of this driver's data sources and the actions on it. The names and the
 * removal come from two callbacks given to the constructor, while adding and configuring go
 * through the shared setup dialog. Setup and confirmed removal both end in a refresh, which
 * rebuilds the list from the callback, so the rows follow what is stored and no copy of the names
 * is kept here.
 */
#include "cfgtool/DataSourcesDialog.h"

#include "configui/DataSourceDialog.h"
#include "odbc/DSNinfo.h"

namespace cfgdialogs
{

using ksplatform::ControlKind;
using ksplatform::Dialog;
using ksplatform::DialogNotify;
using ksplatform::DialogTemplate;

namespace
{
const wchar_t* const kDriverName = L"Quorvane Driver";

const DialogTemplate kTemplate{
    IDD_DATA_SOURCES,
    L"Quorvane: Data Sources",
    260,
    150,
    {
        {-1, ControlKind::Label, L"Data sources of the Quorvane Driver", 10, 6, 240, 10},
        {IDC_DS_LIST, ControlKind::ListBox, L"", 10, 20, 240, 90},
        {IDC_DS_ADD, ControlKind::PushButton, L"Add...", 10, 126, 50, 14},
        {IDC_DS_CONFIGURE, ControlKind::PushButton, L"Configure...", 70, 126, 60, 14},
        {IDC_DS_REMOVE, ControlKind::PushButton, L"Remove", 140, 126, 50, 14},
        {IDC_DS_CLOSE, ControlKind::PushButton, L"Close", 200, 126, 50, 14},
    },
};
} // namespace

// The config is held by reference and the callbacks run for as long as the dialog is open, so the
// config and whatever the callbacks capture must outlive this object.
DataSourcesDialog::DataSourcesDialog(CBIConfig& config, std::function<std::vector<std::wstring>()> listNames,
                                     std::function<std::wstring(const std::wstring&)> remove)
    : config_(config), listNames_(std::move(listNames)), remove_(std::move(remove))
{
}

const DialogTemplate& DataSourcesDialog::dialogTemplate()
{
    return kTemplate;
}

void DataSourcesDialog::onInit(Dialog& dialog)
{
    refresh(dialog, std::wstring());
    dialog.setFocus(IDC_DS_ADD);
}

// Selects the row equal to the given name, else the first row. After a removal the name is empty,
// so a list left with A and C selects A at index 0. An empty list leaves -1, which disables
// Configure and Remove.
void DataSourcesDialog::refresh(Dialog& dialog, const std::wstring& select)
{
    dialog.clearItems(IDC_DS_LIST);
    int chosen = -1;
    for (const std::wstring& name : listNames_()) {
        const int index = dialog.addItem(IDC_DS_LIST, name);
        if (name == select)
            chosen = index;
    }
    const auto* list = dialog.item(IDC_DS_LIST);
    if (chosen < 0 && list && !list->items.empty())
        chosen = 0;
    if (chosen >= 0)
        dialog.select(IDC_DS_LIST, chosen);
    const bool any = chosen >= 0;
    dialog.enable(IDC_DS_CONFIGURE, any);
    dialog.enable(IDC_DS_REMOVE, any);
}

// An empty text means no usable selection; callers test for it before acting.
std::wstring DataSourcesDialog::selectedName(const Dialog& dialog) const
{
    const auto* list = dialog.item(IDC_DS_LIST);
    const int index = dialog.selection(IDC_DS_LIST);
    if (!list || index < 0 || index >= static_cast<int>(list->items.size()))
        return std::wstring();
    return list->items[static_cast<size_t>(index)].text;
}

void DataSourcesDialog::openSetup(Dialog& dialog, int request, const std::wstring& name)
{
    DSNinfo record;
    record.Driver = kDriverName;
    record.DSN = name;
    record.setRequest(request);
    configui::launchDataSourceDialog(config_, record, &dialog);
    // Runs whatever the setup dialog's outcome, and looks for the name the record holds by then.
    refresh(dialog, record.DSN);
}

void DataSourcesDialog::onCommand(Dialog& dialog, int id, DialogNotify code)
{
    switch (id) {
    case IDC_DS_ADD:
        openSetup(dialog, DSN_REQ_ADD, std::wstring());
        break;
    case IDC_DS_CONFIGURE:
        if (!selectedName(dialog).empty())
            openSetup(dialog, DSN_REQ_CONFIG, selectedName(dialog));
        break;
    case IDC_DS_LIST:
        // Enter on a data source configures it.
        if (code == DialogNotify::Activated && !selectedName(dialog).empty())
            openSetup(dialog, DSN_REQ_CONFIG, selectedName(dialog));
        break;
    case IDC_DS_REMOVE: {
        // The name is taken before the prompt, so the data source confirmed is the one removed.
        const std::wstring name = selectedName(dialog);
        if (name.empty())
            break;
        if (dialog.shell().messageBox(&dialog, L"Remove the data source \"" + name + L"\"?", L"Remove Data Source",
                                      ksplatform::MB_YESNO | ksplatform::MB_ICONQUESTION | ksplatform::MB_DEFBUTTON2) !=
            ksplatform::IDYES)
            break;
        const std::wstring why = remove_(name);
        if (!why.empty())
            dialog.shell().messageBox(&dialog, L"Unable to remove the data source \"" + name + L"\": " + why,
                                      L"Remove Data Source", ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        // Also reached after a failed removal, so the list shows what is really left.
        refresh(dialog, std::wstring());
        break;
    }
    case IDC_DS_CLOSE:
        dialog.end(0);
        break;
    default:
        break;
    }
}

} // namespace cfgdialogs
