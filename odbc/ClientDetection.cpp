/*
 * Picks the row of a static table that describes the reporting tool around the driver, by
 * comparing the names of the running process and its parent. The table is indexed once by
 * normalized own name; a lookup walks the rows sharing that name until the parent fits too, and
 * falls back to the "default" row. Rows are handed out as references into the static table, so
 * callers own nothing. Detection itself stores nothing, while the QA override writes family and
 * type into the application constants.
 */
#include "odbc/ClientDetection.h"

#include "core/AppConstants.h"
#include "core/AsciiText.h"
#include "core/ProcessHelpers.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

#include <map>
#include <mutex>

// The row with the empty client name ends the loops over this table, so new rows go above it. Rows
// sharing a client name are tried in the order they stand here.
const ClientProcessRow clientProcessTable[] = {
    {"microsoft.mashup.container.netfx45.exe", "pbidesktop.exe", 2, 4},
    {"microsoft.mashup.container.netfx40.exe", "pbidesktop.exe", 2, 4},
    {"microsoft.mashup.container.netfx45.exe", "microsoft.powerbi.enterprisegateway.exe", 2, 5},
    {"microsoft.mashup.container.netfx40.exe", "microsoft.powerbi.enterprisegateway.exe", 2, 5},
    {"tabprotosrv.exe", "tableau.exe", 1, 1},
    {"tabprotosrv.exe", "tabsvc.exe", 1, 2},
    {"tabprotosrv.exe", "prepservice.exe", 1, 3},
    {"odbcad32.exe", "explorer.exe", 4, 9},
    {"odbct32w.exe", "explorer.exe", 4, 10},
    {"python.exe", "pycharm64.exe", 2, 4},
    {"qvconnect64.exe", "qliksense.exe", 3, 6},
    {"microsoft.mashup.container.loader.exe", "excel.exe", 2, 4},
    {"reportingservicesservice.exe", "rshostingservice.exe", 2, 5},
    {"microsoft.mashup.container.netfx45.exe", "rspowerbi.exe", 2, 5},
    {"microsoft.mashup.container.netfx40.exe", "rshostingservice.exe", 2, 5},
    {"default", "", 1, 1},
    {"", "", 0, 0},
};

namespace
{
// Lower case (C locale) without a trailing ".exe": Linux images carry no
// extension, the table's names do.
std::string imageKey(const std::string& name)
{
    // Only a longer name loses its suffix: "Tableau.exe" becomes "tableau", while a bare ".exe"
    // stays as it is rather than turning into an empty key.
    std::string key = lowerAscii(name);
    const std::string exe = ".exe";
    if (key.size() > exe.size() && key.compare(key.size() - exe.size(), exe.size(), exe) == 0)
        key.resize(key.size() - exe.size());
    return key;
}

const std::multimap<std::string, const ClientProcessRow*>& clientMap()
{
    static const std::multimap<std::string, const ClientProcessRow*> map = [] {
        std::multimap<std::string, const ClientProcessRow*> m;
        for (const ClientProcessRow* row = clientProcessTable;; ++row) {
            m.emplace(imageKey(row->clientImage), row);
            // Tested after the insert, so the end row is indexed as well, under the empty key.
            if (!row->clientImage[0])
                break;
        }
        return m;
    }();
    return map;
}

const ClientProcessRow& defaultRow()
{
    // The first row of the table is returned only when it has no "default" row, so the reference
    // is valid in either case.
    for (const ClientProcessRow* row = clientProcessTable; row->clientImage[0]; ++row) {
        if (std::string(row->clientImage) == "default")
            return *row;
    }
    return clientProcessTable[0];
}
} // namespace

const ClientProcessRow& detectClientFrom(const std::string& ownImage, const std::string& parentImage)
{
    const std::string own = imageKey(ownImage);
    // Qlik's connector is matched whatever starts it.
    const std::string parent = own == "qvconnect64" ? "qliksense" : imageKey(parentImage);
    // An empty own name must not reach the map: it would find the end row and, with an empty
    // parent, return its family 0 and type 0.
    if (!own.empty()) {
        auto range = clientMap().equal_range(own);
        for (auto it = range.first; it != range.second; ++it) {
            // For "tabprotosrv.exe" under "tabsvc.exe", the "tableau" row is passed over and the
            // next one gives family 1, type 2.
            if (imageKey(it->second->parentImage) == parent)
                return *it->second;
        }
    }
    return defaultRow();
}

const ClientProcessRow& detectClientProcess()
{
    const std::string own = ksplatform::getProcessBaseName(ksplatform::currentProcessId());
    // The host application when it runs the client tool through a helper
    // process (getParentProcessName's host rule), else the direct parent.
    const std::string parent = wideToUtf8Lenient(getParentProcessName());
    const ClientProcessRow& row = detectClientFrom(own, parent);
    TraceLog& log = getAppConstants().traceLog();
    // For an unmatched process these lines show the row's "default" and empty parent, not the real
    // image names.
    log.debugString(L"client process: %hs(%d)-(%d)", row.clientImage, row.clientType, row.family);
    log.debugString(L"parent process: %hs", row.parentImage);
    return row;
}

void applyQaAppTypeOverride()
{
    AppConstants& app = getAppConstants();
    if (!app.qaMode())
        return;
    struct Switch {
        const wchar_t* word;
        int family;
        int type;
    };
    // "@AppTypeTableauPrep" extends "@AppTypeTableau" and is tried first.
    static const Switch switches[] = {
        {L"@AppTypePBI", 2, 4}, {L"@AppTypeTableauPrep", 1, 3}, {L"@AppTypeTableau", 1, 1}, {L"@AppTypeQlik", 3, 6}};
    for (const Switch& s : switches) {
        if (app.qaSwitch(s.word)) {
            // The type goes first here, the reverse of the order in the table rows. Without a
            // matching switch the client stays as it was.
            app.setClient(s.type, s.family);
            return;
        }
    }
}
