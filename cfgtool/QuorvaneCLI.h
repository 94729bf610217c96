// The command object of the configuration program: the Verb-Noun commands
// with their JSON argument files and result texts.
//
// Every command writes its result as one text, beginning with one of the
// heads below; failures are reported there and in the trace log, never in the
// program's exit code.
#pragma once
#include "statement/catalog/BICache.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

class KSSharedMutex2;
class kssync_shared_lock;
class CQuorvane;
class CQuorvaneEx2;
class DSNinfo;

// Command arguments: JSON member name -> value; a missing key reads as "".
class CliArgs : public std::map<std::wstring, std::wstring>
{
  public:
    std::wstring get(const std::wstring& key) const
    {
        auto it = find(key);
        return it == end() ? std::wstring() : it->second;
    }
};

// Result heads.
extern const wchar_t* const kFailureHead;        // "\n Status  : Failure \n Message : "
extern const wchar_t* const kSuccessHead;        // "\n Status  : Success \n Message : "
extern const wchar_t* const kSuccessListHead;    // "\n Status : Success"
extern const wchar_t* const kFailureListHead;    // "\n Status : Failure"
extern const wchar_t* const kDataSourceInfoHead; // "\n Status : Success \n Data Source Info : "

class CQuorvaneCLI
{
  public:
    CQuorvaneCLI();
    ~CQuorvaneCLI();
    CQuorvaneCLI(const CQuorvaneCLI&) = delete;
    CQuorvaneCLI& operator=(const CQuorvaneCLI&) = delete;

    // Dispatches one command word (case ignored) with its argument-file path.
    [[nodiscard]] int ExecuteCommand(const std::wstring& command, const std::wstring& path, std::wstring& output);
    // One of the command words ExecuteCommand dispatches (case ignored).
    static bool isCommandWord(const std::wstring& word);

    // Reads the argument file into the map; -1 with the reason in `why`
    // (missing, not a file, empty, a syntax error at line and column, a
    // member that is not a string...).
    [[nodiscard]] int getJSONKeyValues(std::wstring path, CliArgs& args, std::wstring* why = nullptr);

    // Data sources.
    [[nodiscard]] int configDSN(CliArgs& args, std::wstring& output, int mode);
    [[nodiscard]] int getDSNInfo(CliArgs& args, std::wstring& output, DSNinfo* record);
    [[nodiscard]] int getAllDSNInfo(std::wstring& output);
    [[nodiscard]] int LoadAllDSNinfo(std::vector<std::wstring>& names, std::wstring& output);
    [[nodiscard]] int removeDSN(CliArgs& args, std::wstring& output);

    // Subject-area and report lists of the cache files.
    [[nodiscard]] int addSubjectArea(CliArgs& args, std::wstring& output);
    [[nodiscard]] int getSubjectAreaList(CliArgs& args, std::wstring& output, CatalogMap* list);
    [[nodiscard]] int deleteSubjectArea(CliArgs& args, std::wstring& output);
    [[nodiscard]] int addReports(CliArgs& args, std::wstring& output);
    [[nodiscard]] int getReports(CliArgs& args, std::wstring& output, FolderList* folders, CatalogMap* reports);
    [[nodiscard]] int deleteReports(CliArgs& args, std::wstring& output);
    // After a check with the server: takes the reports and folders of those
    // exact paths out of the lists and gives the reports of `valid` (by
    // path) their fresh details; whatever else the lists hold stays. Fails
    // with the reason when the lists were not saved (or did not read back so).
    Outcome keepReports(CliArgs& args, const CatalogMap& valid, const std::vector<std::wstring>& invalidReports,
                        const std::vector<std::wstring>& invalidFolders);

    // Settings and the connection test.
    [[nodiscard]] int updateAdvancedSettings(const CliArgs& args, std::wstring& output);
    [[nodiscard]] int getAdvancedSettings(std::wstring& output);
    // -1 with the reason in the output when the dialog cannot be shown here.
    [[nodiscard]] int launchAdvancedSettings(std::wstring& output);
    [[nodiscard]] int testDataSource(std::wstring name, std::wstring user, std::wstring password, std::wstring& output);
    // Verify the stored list against the server, writing their lines to
    // standard output; a failure's reason is what the check says failed.
    Outcome testSubjectAreas(CQuorvane& client, CliArgs& args);
    Outcome testReports(CQuorvaneEx2& client, CliArgs& args);

    // The keys of Update-AdvancedSettings, in the order they are checked.
    static std::vector<const wchar_t*> settingsKeys();
    static int parseBoolean(const std::wstring& text);
    static bool isAllDigits(const std::wstring& text);

  private:
    // getDSNInfo for one data source: "ALL" is a name here, not the listing
    // (a command that changes a data source or its lists works on one).
    [[nodiscard]] int findDSN(CliArgs& args, std::wstring& output, DSNinfo* record);
    // A new cache object for a command that uses the cache files.
    BICache& newCache();
    // The record a subject-area or report command works on. The report
    // commands (`reports`) read the data source's settings into it and turn
    // reports mode on. A non-null `noUser` is the refusal when "UserName" is
    // empty, checked before the data source is looked up when `userFirst`.
    // Non-zero (with output set) when the record cannot be used.
    [[nodiscard]] int listRecord(CliArgs& args, std::wstring& output, DSNinfo& dsn, bool reports, bool userFirst,
                                 const wchar_t* noUser, const char* command);

    std::unique_ptr<KSSharedMutex2> lock_;
    std::unique_ptr<rapidjson::Document> document_;
    std::unique_ptr<BICache> cache_;
    // Held from the first list command of the run to its end: a command's
    // read of a list and its save are one hold, so two runs that change the
    // lists at once lose neither's entries.
    std::unique_ptr<kssync_shared_lock> listsLock_;
};

// Writes wide text to standard output as UTF-8 (no line end added); a
// failure's text goes to standard error (toError).
void writeOut(const std::wstring& text, bool toError = false);

// Selects user data sources, or system data sources for root, for the
// installer calls that follow.
void selectDsnConfigMode();
// While one lives on this thread, selectDsnConfigMode reads the user's and
// the machine's data sources (a connection test finds what a connect finds).
struct DsnLookupOfBoth {
    DsnLookupOfBoth();
    ~DsnLookupOfBoth();
    DsnLookupOfBoth(const DsnLookupOfBoth&) = delete;
    DsnLookupOfBoth& operator=(const DsnLookupOfBoth&) = delete;
};

// List values: split at commas (an empty item between two commas is kept, a
// trailing comma adds none), each item trimmed.
std::vector<std::wstring> splitListValue(const std::wstring& value);
std::wstring trimText(const std::wstring& text);
