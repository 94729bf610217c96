// The terminal's place of the ODBC Administrator: the data sources of this
// driver, with Add, Configure and Remove; Add and Configure open the
// data-source setup dialog.
#pragma once
#include "core/CBIConfig.h"
#include "platform/Dialogs.h"

#include <functional>
#include <string>
#include <vector>

namespace cfgdialogs
{

enum DataSourcesDialogId : int {
    IDD_DATA_SOURCES = 900,
    IDC_DS_LIST = 901,
    IDC_DS_ADD = 902,
    IDC_DS_CONFIGURE = 903,
    IDC_DS_REMOVE = 904,
    IDC_DS_CLOSE = 2,
};

class DataSourcesDialog : public ksplatform::DialogProcedure
{
  public:
    // listNames: the data sources of this driver; remove: removes one (an
    // empty text when done, else why not).
    DataSourcesDialog(CBIConfig& config, std::function<std::vector<std::wstring>()> listNames,
                      std::function<std::wstring(const std::wstring&)> remove);
    static const ksplatform::DialogTemplate& dialogTemplate();

    void onInit(ksplatform::Dialog& dialog) override;
    void onCommand(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;

  private:
    void refresh(ksplatform::Dialog& dialog, const std::wstring& select);
    std::wstring selectedName(const ksplatform::Dialog& dialog) const;
    void openSetup(ksplatform::Dialog& dialog, int request, const std::wstring& name);

    CBIConfig& config_;
    std::function<std::vector<std::wstring>()> listNames_;
    std::function<std::wstring(const std::wstring&)> remove_;
};

} // namespace cfgdialogs
