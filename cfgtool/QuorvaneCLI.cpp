// CQuorvaneCLI: the dispatcher, the JSON argument file and the data-source
// commands.
#include "cfgtool/QuorvaneCLI.h"

#include "core/AppConstants.h"
#include "core/CurlSupport.h"
#include "core/FileHelpers.h"
#include "core/KSSharedMutex2.h"
#include "core/ProcessHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "core/kssync_shared_lock.h"
#include "odbc/DSNinfo.h"
#include "odbc/Registration.h"
#include "sso/KSsso.h"

#include <odbcinst.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

const wchar_t* const kFailureHead = L"\n Status  : Failure \n Message : ";
const wchar_t* const kSuccessHead = L"\n Status  : Success \n Message : ";
const wchar_t* const kSuccessListHead = L"\n Status : Success";
const wchar_t* const kFailureListHead = L"\n Status : Failure";
const wchar_t* const kDataSourceInfoHead = L"\n Status : Success \n Data Source Info : ";

namespace
{
const wchar_t* const kDriverName = L"Quorvane Driver";

// The argument file's names of the keys Create- and Update-DataSource write.
const DSNinfo::KeyLabels kJsonKeyLabels = {
    {KW_DSN, L"DataSourceName"}, {KW_DESCRIPTION, L"Description"},    {KW_SERVER, L"ServerName"},
    {KW_PORT, L"Port"},          {KW_SSOPROVIDER, L"Single Sign-On"},
};

bool iequals(const std::wstring& a, const std::wstring& b)
{
    return boost::algorithm::iequals(a, b);
}

// The argument file's keys a data source cannot do without.
const wchar_t* const kRequiredKeys[] = {L"ServerName", L"Port"};
} // namespace

std::wstring trimText(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isWhiteSpaceChar(text[begin]))
        ++begin;
    while (end > begin && isWhiteSpaceChar(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::vector<std::wstring> splitListValue(const std::wstring& value)
{
    std::vector<std::wstring> items = splitString(value, L',');
    for (std::wstring& item : items)
        item = trimText(item);
    return items;
}

void writeOut(const std::wstring& text, bool toError)
{
    // Note_address_masking: what the program says keeps no user information
    // of an address and no secret parameter of a query.
    const std::string utf8 = wideToUtf8Lenient(maskAddressSecretsForText(text));
    // What came before on standard output stands before a failure's text.
    std::fflush(stdout);
    std::FILE* stream = toError ? stderr : stdout;
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

namespace
{
thread_local int lookupsOfBoth = 0;
}

DsnLookupOfBoth::DsnLookupOfBoth()
{
    ++lookupsOfBoth;
}

DsnLookupOfBoth::~DsnLookupOfBoth()
{
    --lookupsOfBoth;
}

void selectDsnConfigMode()
{
    // Root works on the machine's data sources, anyone else on their own;
    // every read takes both, the user's first, as a connect does.
    checkWindowsServer();
    // Whatever file a change goes to, data sources are read, shown, tested
    // and read back as a connect by this user reads them.
    readDsnsAsConnect(true);
    if (lookupsOfBoth > 0 && ::geteuid() != 0)
        SQLSetConfigMode(ODBC_BOTH_DSN);
    else
        SQLSetConfigMode(::geteuid() == 0 ? ODBC_SYSTEM_DSN : ODBC_USER_DSN);
}

CQuorvaneCLI::CQuorvaneCLI()
    : lock_(std::make_unique<KSSharedMutex2>("KS_CLI_MUTEX")), document_(std::make_unique<rapidjson::Document>())
{
}

CQuorvaneCLI::~CQuorvaneCLI() = default;

BICache& CQuorvaneCLI::newCache()
{
    cache_ = std::make_unique<BICache>();
    return *cache_;
}

namespace
{
using Handler = int (*)(CQuorvaneCLI&, CliArgs&, std::wstring&);
struct CommandRow {
    const wchar_t* word;
    bool readsFile;
    Handler run;
    // The members its argument file may hold; any other is refused (a
    // misspelt key would otherwise be ignored without a word).
    std::vector<const wchar_t*> members;
};

const std::vector<const wchar_t*> kDataSourceMembers = {
    L"DataSourceName",         L"Description", L"ServerName",   L"Port",       L"Single Sign-On",  L"DataSourceType",
    L"IncludeMyFolderReports", L"UserName",    L"SubjectAreas", L"ReportList", L"ReportFolderList"};
const std::vector<const wchar_t*> kNameMembers = {L"DataSourceName"};
const std::vector<const wchar_t*> kSubjectAreaMembers = {L"DataSourceName", L"UserName", L"SubjectAreas"};
const std::vector<const wchar_t*> kReportMembers = {L"DataSourceName", L"UserName", L"ReportList", L"ReportFolderList"};
const std::vector<const wchar_t*> kSettingsMembers = CQuorvaneCLI::settingsKeys();

const CommandRow kCommands[] = {
    {L"Create-DataSource", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.configDSN(a, o, 1); },
     kDataSourceMembers},
    {L"Update-DataSource", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.configDSN(a, o, 2); },
     kDataSourceMembers},
    {L"Get-DataSource", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.getDSNInfo(a, o, nullptr); },
     kNameMembers},
    {L"Delete-DataSource", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.removeDSN(a, o); },
     kNameMembers},
    {L"Add-SubjectArea", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.addSubjectArea(a, o); },
     kSubjectAreaMembers},
    {L"Get-SubjectArea", true,
     [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.getSubjectAreaList(a, o, nullptr); },
     kSubjectAreaMembers},
    {L"Delete-SubjectArea", true,
     [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.deleteSubjectArea(a, o); }, kSubjectAreaMembers},
    {L"Add-Report", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.addReports(a, o); },
     kReportMembers},
    {L"Get-Report", true,
     [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.getReports(a, o, nullptr, nullptr); }, kReportMembers},
    {L"Delete-Report", true, [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.deleteReports(a, o); },
     kReportMembers},
    {L"Update-AdvancedSettings", true,
     [](CQuorvaneCLI& c, CliArgs& a, std::wstring& o) { return c.updateAdvancedSettings(a, o); }, kSettingsMembers},
    {L"Get-AdvancedSettings",
     false,
     [](CQuorvaneCLI& c, CliArgs&, std::wstring& o) { return c.getAdvancedSettings(o); },
     {}},
    {L"Launch-AdvancedSettings",
     false,
     [](CQuorvaneCLI& c, CliArgs&, std::wstring& o) { return c.launchAdvancedSettings(o); },
     {}},
};

const CommandRow* findCommand(const std::wstring& word)
{
    for (const CommandRow& row : kCommands) {
        if (iequals(word, row.word))
            return &row;
    }
    return nullptr;
}

// The first member of the arguments that no command reads (a misspelt key),
// or empty. A member another command reads is let through: one argument file
// serves Create-DataSource, Get-DataSource and Delete-DataSource alike.
std::wstring unknownMember(const CliArgs& args)
{
    for (const auto& entry : args) {
        const bool known = std::any_of(std::begin(kCommands), std::end(kCommands), [&entry](const CommandRow& row) {
            return std::any_of(row.members.begin(), row.members.end(),
                               [&entry](const wchar_t* member) { return entry.first == member; });
        });
        if (!known)
            return entry.first;
    }
    return std::wstring();
}

// A member's value for the log: only a member some command reads and whose
// name says nothing secret shows its value; any other (a "Password" member
// that is then refused, a misspelt key that may hold anything) shows its
// name alone.
std::wstring memberValueForLog(const std::wstring& name, const std::wstring& value)
{
    static const wchar_t* const secretWords[] = {L"pass", L"pwd", L"secret", L"token", L"key", L"credential"};
    const bool secret = std::any_of(std::begin(secretWords), std::end(secretWords),
                                    [&name](const wchar_t* word) { return boost::algorithm::icontains(name, word); });
    CliArgs one;
    one.emplace(name, value);
    if (secret || !unknownMember(one).empty())
        return L"(not logged)";
    return value;
}

std::wstring memberList(const CommandRow& row)
{
    std::wstring text;
    for (const wchar_t* member : row.members)
        text += (text.empty() ? L"\"" : L", \"") + std::wstring(member) + L"\"";
    return text;
}

const wchar_t* jsonTypeName(const rapidjson::Value& value)
{
    if (value.IsObject())
        return L"an object";
    if (value.IsArray())
        return L"an array";
    if (value.IsNumber())
        return L"a number";
    if (value.IsBool())
        return L"true or false";
    if (value.IsNull())
        return L"null";
    return L"a string";
}

// Line and column (both from 1, the column in characters) of a byte offset.
std::wstring lineAndColumn(const std::string& text, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return L"line " + std::to_wstring(line) + L", column " + std::to_wstring(column);
}

// An argument file is a few keys; a bigger file is not one.
constexpr std::uintmax_t kMaxArgumentFileBytes = 16u << 20;
} // namespace

bool CQuorvaneCLI::isCommandWord(const std::wstring& word)
{
    return findCommand(word) != nullptr;
}

int CQuorvaneCLI::ExecuteCommand(const std::wstring& command, const std::wstring& path, std::wstring& output)
{
    const CommandRow* row = findCommand(command);
    CliArgs args;
    std::wstring why;
    if ((!row || row->readsFile) && !path.empty() && getJSONKeyValues(path, args, &why) != 0) {
        output = std::wstring(kFailureHead) + L"Unable to read given JSON file. " + why;
        return -1;
    }
    if (!row) {
        output = std::wstring(kFailureHead) + L"Please provide a valid command.";
        return -1;
    }
    const std::wstring unknown = unknownMember(args);
    if (!unknown.empty()) {
        output = std::wstring(kFailureHead) + L"Unknown member \"" + unknown + L"\" in the JSON file: " + row->word +
                 L" reads only " + memberList(*row) + L".";
        KSLOG(TL_ERROR, L"ExecuteCommand - [%ws]", output);
        return -1;
    }
    return row->run(*this, args, output);
}

int CQuorvaneCLI::getJSONKeyValues(std::wstring path, CliArgs& args, std::wstring* why)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::getJSONKeyValues");
    std::wstring reason;
    auto refuse = [&](const std::wstring& text) {
        reason = text;
        if (why)
            *why = text;
        args.clear();
        KSLOG(TL_ERROR, L"getJSONKeyValues - Unable to read given JSON file: %ws", text);
        return -1;
    };
    if (path.empty())
        return refuse(L"No file was given.");
    if (path.size() >= 2 && path[0] == L'"')
        path = path.substr(1, path.size() - 2);
    namespace fs = std::filesystem;
    const std::string native = nativePath(path);
    std::error_code ec;
    const fs::file_status status = fs::status(native, ec);
    if (!fs::exists(status))
        return refuse(path + L" does not exist.");
    if (!fs::is_regular_file(status))
        return refuse(path + L" is not a file.");
    const std::uintmax_t size = fs::file_size(native, ec);
    if (!ec && size > kMaxArgumentFileBytes)
        return refuse(path + L" is " + std::to_wstring(size) + L" bytes long; an argument file holds at most " +
                      std::to_wstring(kMaxArgumentFileBytes) + L" bytes.");
    args.clear();
    std::string text;
    lock_->lock();
    {
        std::ifstream in(native, std::ios::in | std::ios::binary);
        if (in.is_open())
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        else
            reason = path + L" cannot be read: " + utf8ToWideLenient(std::strerror(errno)) + L".";
    }
    lock_->unlock();
    if (!reason.empty())
        return refuse(reason);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return refuse(path + L" is empty.");
    rapidjson::Document& document = *document_;
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (document.HasParseError())
        return refuse(path + L" has a syntax error at " + lineAndColumn(text, document.GetErrorOffset()) + L": " +
                      utf8ToWideLenient(rapidjson::GetParseError_En(document.GetParseError())));
    // The root is an object of string members.
    if (!document.IsObject())
        return refuse(path + L" holds " + jsonTypeName(document) +
                      L" where an object of string members (\"DataSourceName\": \"...\") belongs.");
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::wstring key =
            utf8ToWideLenient(std::string(member->name.GetString(), member->name.GetStringLength()));
        if (!member->value.IsString())
            return refuse(L"The member \"" + key + L"\" of " + path + L" is " + jsonTypeName(member->value) +
                          L"; every member's value must be a string (in double quotes).");
        // A member given twice would leave one of the two values unused
        // without a word: which one the user meant is theirs to say.
        if (args.count(key))
            return refuse(L"The member \"" + key + L"\" appears more than once in " + path +
                          L"; give each member once.");
        const std::wstring value =
            utf8ToWideLenient(std::string(member->value.GetString(), member->value.GetStringLength()));
        args.emplace(key, value);
        KSLOG(TL_INFO, L"getKeyValueList - Key : [%ws] - Value : [%ws] ", key, memberValueForLog(key, value));
    }
    if (args.empty())
        return refuse(path + L" holds an empty object; the command needs its members.");
    return 0;
}

int CQuorvaneCLI::getDSNInfo(CliArgs& args, std::wstring& output, DSNinfo* record)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::getDSNInfo");
    if (iequals(args.get(L"DataSourceName"), L"ALL"))
        return getAllDSNInfo(output);
    return findDSN(args, output, record);
}

int CQuorvaneCLI::findDSN(CliArgs& args, std::wstring& output, DSNinfo* record)
{
    const std::wstring given = args.get(L"DataSourceName");
    DSNinfo local;
    DSNinfo& dsn = record ? *record : local;
    dsn.Driver = kDriverName;
    dsn.DSN = trimText(given);
    selectDsnConfigMode();
    const std::wstring unclear = dsnReadProblem(dsn.DSN);
    if (!unclear.empty()) {
        output = kFailureHead + unclear;
        KSLOG(TL_ERROR, L"getDSNInfo - [%ws]", output);
        return -1;
    }
    // A refusal is given only on odbc.ini as it stands whole and settled:
    // read in the middle of another program's rewrite (odbcinst, run one
    // time after another, empties the file and writes it again every few
    // milliseconds), a data source may look missing or another driver's,
    // however many times it is read.
    std::wstring owner;
    std::wstring error;
    DsnOwner found = DsnOwner::None;
    int loaded = -1;
    const bool stands = answerOnSettledOdbcIni([&] {
        owner.clear();
        error.clear();
        found = dsnOwner(odbcIniStore(), dsn.DSN, &owner);
        loaded = found == DsnOwner::OtherDriver ? -1 : dsn.LoadDSNinfo(error);
        return loaded == 0;
    });
    if (!stands) {
        output = std::wstring(kFailureHead) +
                 L"odbc.ini keeps being changed by another program (such as unixODBC's odbcinst), so " +
                 L"whether the data source \"" + dsn.DSN +
                 L"\" is there cannot be told. Run the command again when that program is done.";
        KSLOG(TL_ERROR, L"getDSNInfo - [%ws]", output);
        return -1;
    }
    if (found == DsnOwner::OtherDriver) {
        output = kFailureHead + otherDriverDsnText(dsn.DSN, owner);
        KSLOG(TL_ERROR, L"getDSNInfo - [%ws]", output);
        return -1;
    }
    if (loaded != 0) {
        // A file the user cannot read, or that unixODBC reads nothing of, may
        // hold the data source: said with the reason, not as missing alone.
        const std::wstring files = found == DsnOwner::None ? dsnFilesProblem() : std::wstring();
        output = kFailureHead + error + (files.empty() ? std::wstring() : L" " + files + L".");
        return -1;
    }
    const std::wstring type = iequals(dsn.ShowReports, L"Yes") ? L"Reports" : L"Subject Areas";
    if (!record) {
        KSLOG(TL_INFO, L"getDSNInfo - Successful");
        output = std::wstring(kDataSourceInfoHead) + L"\n\t DataSourceName : " + dsn.DSN + L"\n\t Description    : " +
                 dsn.DESCRIPTION + L"\n\t ServerName     : " + kscurl::withoutUserInfo(dsn.SERVER) +
                 L"\n\t Port           : " + dsn.PORT + L"\n\t Single Sign-On : " + dsn.SSOProvider +
                 L"\n\t DataSourceType : " + type;
        // A stored value a connect refuses is shown as stored, and named.
        const std::wstring unusable = dsn.valueProblem(AttributeMap(), false);
        if (!unusable.empty())
            output += L"\n Note: " + unusable + L"; a connect refuses it.";
        return 0;
    }
    args.emplace(L"Description", dsn.DESCRIPTION);
    args.emplace(L"ServerName", kscurl::withoutUserInfo(dsn.SERVER));
    args.emplace(L"Port", dsn.PORT);
    args.emplace(L"Single Sign-On", dsn.SSOProvider);
    args.emplace(L"DataSourceType", type);
    args.emplace(L"IncludeMyFolderReports", iequals(dsn.IncludeMyFolderReports, L"Yes") ? L"Yes" : L"No");
    return 0;
}

int CQuorvaneCLI::configDSN(CliArgs& args, std::wstring& output, int mode)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::configDSN");
    DSNinfo dsn;
    dsn.setRequest(mode == 1 ? DSN_REQ_ADD : DSN_REQ_CONFIG);
    dsn.setCreateOnly(mode == 1); // a data source of the name made meanwhile is not overwritten
    dsn.Driver = kDriverName;
    dsn.DSN = trimText(args.get(L"DataSourceName"));
    const std::wstring given = args.get(L"DataSourceName");
    if (std::any_of(given.begin(), given.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; })) {
        // Trimming must not pass a line break off as a blank.
        output = std::wstring(kFailureHead) + (mode == 1 ? L"Failed to create DSN: " : L"Failed to update DSN: ") +
                 dsnNameRefusal(given) + L"; nothing was written.";
        return -1;
    }

    if (mode == 1) {
        // A name taken by a data source of any driver is refused, on
        // odbc.ini as it stands whole and stays for a settle time: another
        // program (odbcinst) may be removing the data source of the name.
        selectDsnConfigMode();
        bool settled = false;
        const bool taken = dsnOwnerOfWholeFile(odbcIniStore(), dsn.DSN, nullptr, &settled, true) != DsnOwner::None;
        if (!settled) {
            output = std::wstring(kFailureHead) + L"Failed to create DSN: odbc.ini keeps being changed by another " +
                     L"program (such as unixODBC's odbcinst), so whether the name \"" + dsn.DSN +
                     L"\" is taken cannot be told; nothing was written. Run the command again when that program is " +
                     L"done.";
            KSLOG(TL_ERROR, L"%ws", output);
            return -1;
        }
        if (taken || getDSNInfo(args, output, nullptr) == 0) {
            output = std::wstring(kFailureHead) + L"Data source name already exists.";
            KSLOG(TL_ERROR, L"Data Source Name already exists.");
            return -1;
        }
    }
    // A server or port the file gives must say something: blanks alone
    // would be stored as an empty key.
    const bool blankGiven =
        std::any_of(std::begin(kRequiredKeys), std::end(kRequiredKeys),
                    [&args](const wchar_t* key) { return args.count(key) != 0 && trimText(args.get(key)).empty(); });
    // An update writes only the keys its file names (a choice given empty
    // keeps the stored one): every other line of the data source keeps its
    // bytes, and what another run changed meanwhile stays.
    std::vector<int> named;
    if (mode == 2) {
        const std::pair<const wchar_t*, std::vector<int>> members[] = {
            {L"Description", {KW_DESCRIPTION}},
            {L"ServerName", {KW_SERVER}},
            {L"Port", {KW_PORT}},
            {L"Single Sign-On", {KW_USESSO, KW_SSOPROVIDER}},
            {L"DataSourceType", {KW_SHOWREPORTS}},
            {L"IncludeMyFolderReports", {KW_INCLUDEMYFOLDERREPORTS}},
        };
        for (const auto& [member, ids] : members) {
            const bool choice =
                std::wstring(member) == L"DataSourceType" || std::wstring(member) == L"IncludeMyFolderReports";
            if (args.count(member) != 0 && !(choice && args.get(member).empty()))
                named.insert(named.end(), ids.begin(), ids.end());
        }
    }
    // An update works on the one data source of that name ("ALL" too).
    if (mode == 2 && findDSN(args, output, &dsn) != 0)
        return -1;

    dsn.DESCRIPTION = args.get(L"Description");
    dsn.SERVER = args.get(L"ServerName");
    dsn.PORT = args.get(L"Port");
    dsn.SSOProvider = args.get(L"Single Sign-On");

    if (blankGiven || (mode == 1 && (dsn.SERVER.empty() || dsn.PORT.empty() || dsn.DSN.empty()))) {
        // Named, so that the user knows which member of the file to add.
        std::wstring missing;
        for (const wchar_t* member : {L"DataSourceName", L"ServerName", L"Port"}) {
            const bool required = mode == 1 || std::wstring(member) != L"DataSourceName";
            const bool absent = args.count(member) == 0 ? mode == 1 : trimText(args.get(member)).empty();
            if (required && absent)
                missing += (missing.empty() ? L"\"" : L", \"") + std::wstring(member) + L"\"";
        }
        output = std::wstring(kFailureHead) + L"Please provide all the required data source information." +
                 (missing.empty() ? std::wstring() : L" Missing or blank: " + missing + L"; nothing was written.");
        return -1;
    }
    // The two choices take their word or its opposite (any case); anything
    // else is refused, never taken as the opposite. Given empty, an update
    // keeps the stored choice and a create takes the default.
    const std::wstring storedType = mode == 2 && iequals(dsn.ShowReports, L"Yes") ? L"Reports" : L"Subject Areas";
    const std::wstring storedMine = mode == 2 && iequals(dsn.IncludeMyFolderReports, L"Yes") ? L"Yes" : L"No";
    const std::pair<const wchar_t*, const wchar_t*> choices[] = {{L"DataSourceType", storedType.c_str()},
                                                                 {L"IncludeMyFolderReports", storedMine.c_str()}};
    for (const auto& [key, stored] : choices) {
        const std::wstring value = args.get(key);
        const std::wstring word = std::wstring(key) == L"DataSourceType" ? L"Reports" : L"Yes";
        const std::wstring opposite = std::wstring(key) == L"DataSourceType" ? L"Subject Areas" : L"No";
        if (value.empty())
            args[key] = stored;
        else if (!iequals(value, word) && !iequals(value, opposite)) {
            output = std::wstring(kFailureHead) + (mode == 1 ? L"Failed to create DSN: " : L"Failed to update DSN: ") +
                     key + L" is \"" + value + L"\"; it takes \"" + word + L"\" or \"" + opposite +
                     L"\" (any case); nothing was written.";
            KSLOG(TL_ERROR, L"configDSN - [%ws]", output);
            return -1;
        }
    }
    dsn.ShowReports = iequals(args.get(L"DataSourceType"), L"Reports") ? L"Yes" : L"No";
    dsn.IncludeMyFolderReports = iequals(args.get(L"IncludeMyFolderReports"), L"Yes") ? L"Yes" : L"No";

    if (!dsn.SSOProvider.empty()) {
        const std::wstring wanted = trimText(dsn.SSOProvider);
        bool known = false;
        for (int code = 0; code < ssoProviderCount() && !known; ++code)
            known = ssoProviderNameFromCode(code) == wanted;
        if (!known) {
            std::wstring names;
            for (int code = 0; code < ssoProviderCount(); ++code) {
                if (ssoProviderWorksHere(code))
                    names += std::wstring(names.empty() ? L"\"" : L", \"") + ssoProviderNameFromCode(code) + L"\"";
            }
            output = std::wstring(kFailureHead) + L"Please provide the valid Single Sign-On. \"" + wanted +
                     L"\" is not a single sign-on provider; Single Sign-On takes one of " + names +
                     L" (as written), or is left out for none; nothing was written.";
            return -1;
        }
        const std::wstring unworkable = ssoProviderRefusal(ssoProviderCodeFromName(wanted));
        if (!unworkable.empty()) {
            output = std::wstring(kFailureHead) + (mode == 1 ? L"Failed to create DSN: " : L"Failed to update DSN: ") +
                     L"Single Sign-On is \"" + wanted + L"\"; " + unworkable + L"; nothing was written.";
            KSLOG(TL_ERROR, L"configDSN - [%ws]", output);
            return -1;
        }
        dsn.UseSSO = L"Yes";
    } else {
        dsn.UseSSO = L"No";
    }

    selectDsnConfigMode();
    const std::wstring provider = dsn.SSOProvider;
    const std::wstring driverName = kDriverName;
    dsn.setAttributes(&driverName, dsn.buildConnectionString());
    dsn.SSOProvider = provider; // stored as given
    if (mode == 2)
        dsn.setOnlyKeys(named);
    // What odbc.ini cannot hold is refused first; then the connect's own
    // check of the data source as it would be stored: one a connect refuses
    // is not written.
    std::wstring error;
    const bool holdable = dsn.checkForIni(error, &kJsonKeyLabels) == 0;
    // The keys whose blanks the check removed (the save checks again, on
    // values without them).
    const std::vector<std::wstring> trimmedKeys = dsn.trimmedKeys();
    if (holdable) {
        const std::wstring unusable = dsn.valueProblem(AttributeMap(), false);
        if (!unusable.empty())
            error = unusable + L"; nothing was written.";
    }
    if (!error.empty() || dsn.SaveDSNinfo(error, &kJsonKeyLabels) != 0) {
        // The reason follows: a value odbc.ini cannot hold, a bad name, or
        // the installer's own refusal.
        output = std::wstring(kFailureHead) + (mode == 1 ? L"Failed to create DSN" : L"Failed to update DSN") +
                 (error.empty() ? std::wstring() : L": " + error);
        KSLOG(TL_INFO, mode == 1 ? L"Failed to create DSN" : L"Failed to update DSN");
        return -1;
    }
    // Done only when odbc.ini reads back what was written (the store read it
    // back right after writing it: a data source removed since by another
    // program was written, and is not brought back).
    DsnStore& store = dsn.store();
    const wchar_t* differs = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        differs = nullptr;
        const std::optional<DsnStore::Values> stored = store.readKeys(
            dsn.DSN, {dsnKeywordName(KW_SERVER), dsnKeywordName(KW_PORT), dsnKeywordName(KW_DESCRIPTION)});
        if (!stored)
            break;
        for (const auto& [id, value] :
             {std::make_pair(KW_SERVER, &dsn.SERVER), {KW_PORT, &dsn.PORT}, {KW_DESCRIPTION, &dsn.DESCRIPTION}}) {
            const bool written = mode == 1 || std::find(named.begin(), named.end(), id) != named.end();
            const auto read = stored->find(dsnKeywordName(id));
            if (!differs && written && (read == stored->end() ? std::wstring() : read->second) != *value)
                differs = dsnKeywordName(id);
        }
        // Judged only on odbc.ini as it stands whole.
        if (!differs || !odbcIniWhole())
            break;
    }
    if (differs) {
        output = std::wstring(kFailureHead) + (mode == 1 ? L"Failed to create DSN" : L"Failed to update DSN") +
                 L": odbc.ini does not read back " + differs + L" as it was written.";
        KSLOG(TL_ERROR, L"configDSN - [%ws]", output);
        return -1;
    }
    output = std::wstring(kSuccessHead) +
             (mode == 1 ? L"Data source created successfully" : L"Data source updated successfully");
    KSLOG(TL_INFO, mode == 1 ? L"DSN Created Successfully" : L"DSN Updated Successfully");
    std::vector<std::wstring> trimmed = trimmedKeys;
    if (trimText(args.get(L"DataSourceName")) != args.get(L"DataSourceName"))
        trimmed.insert(trimmed.begin(), L"DataSourceName");
    for (const std::wstring& key : trimmed)
        output += L"\n Note: the blanks around " + key + L" were removed; odbc.ini does not keep them.";
    if (kscurl::withoutUserInfo(args.get(L"ServerName")) != args.get(L"ServerName"))
        output += L"\n Note: the user and password written in ServerName were not stored; a connect never uses "
                  L"them (the user and password are given when connecting).";

    std::wstring listOutput;
    int listed = 0;
    if (iequals(dsn.ShowReports, L"Yes") && !args.get(L"ReportList").empty()) {
        listed = addReports(args, listOutput);
        output += L"\n Configuring the Report(s)..." + listOutput;
    } else if (iequals(dsn.ShowReports, L"No") && !args.get(L"SubjectAreas").empty()) {
        listed = addSubjectArea(args, listOutput);
        output += L"\n Configuring the Subject Area(s)..." + listOutput;
    }
    // The data source is saved; lists that could not be configured fail the
    // command with what was said about them.
    return listed < 0 ? -1 : 0;
}

int CQuorvaneCLI::LoadAllDSNinfo(std::vector<std::wstring>& names, std::wstring& output)
{
    selectDsnConfigMode();
    // The section names of ODBC.INI, each ended by a NUL, the list by two.
    std::vector<char> sections(65536, 0);
    const DsnReadMode asConnect;
    const int n = SQLGetPrivateProfileString(nullptr, nullptr, "", sections.data(), static_cast<int>(sections.size()),
                                             "ODBC.INI");
    if (n < 0) {
        output = L"Unable to retrieve the Data Sources.";
        KSLOG(TL_ERROR, L"LoadAllDSNinfo - Unable to retrieve the Data Sources");
        return -1;
    }
    DsnStore& store = odbcIniStore();
    for (size_t at = 0; at < static_cast<size_t>(n) && sections[at];) {
        const std::string section(sections.data() + at);
        at += section.size() + 1;
        const std::wstring name = utf8ToWideLenient(section);
        if (dsnOwner(store, name) == DsnOwner::ThisDriver)
            names.push_back(name);
    }
    return 0;
}

int CQuorvaneCLI::getAllDSNInfo(std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::getAllDSNInfo");
    std::vector<std::wstring> names;
    if (LoadAllDSNinfo(names, output) != 0)
        return -1;
    std::wstring listing;
    int result = 0;
    for (const std::wstring& name : names) {
        CliArgs one;
        one[L"DataSourceName"] = name;
        std::wstring entry;
        // A data source that cannot be read is listed with why, and the
        // listing fails; one another program deleted since the names were
        // read is not there any more, and is left out.
        if (getDSNInfo(one, entry, nullptr) != 0) {
            if (dsnOwnerOfWholeFile(odbcIniStore(), name) == DsnOwner::None)
                continue;
            result = -1;
        }
        const size_t head = entry.find(kDataSourceInfoHead);
        if (head != std::wstring::npos)
            entry.erase(head, std::wcslen(kDataSourceInfoHead));
        if (!listing.empty())
            listing += L"\n";
        listing += entry;
    }
    output = std::wstring(kSuccessListHead) + L"\n Data Sources : " + listing;
    return result;
}

int CQuorvaneCLI::removeDSN(CliArgs& args, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::removeDSN");
    const std::wstring name = trimText(args.get(L"DataSourceName"));
    // Only a stored data source is removed: "ALL" names none here (the
    // listing it gives elsewhere must not pass for a found data source).
    selectDsnConfigMode();
    // Whether it exists and whose it is are decided on odbc.ini as it stands
    // whole: read in the middle of odbcinst's rewrite it may look missing.
    std::wstring error;
    if (!removeThisDriversDsn(odbcIniStore(), name, error)) {
        output = kFailureHead + error;
        KSLOG(TL_ERROR, L"removeDSN - [%ws]", output);
        KSLOG(TL_INFO, L"Failed to delete DSN");
        return -1;
    }
    output = std::wstring(kSuccessHead) + L"Data source deleted successfully";
    KSLOG(TL_INFO, L"Data source deleted successfully");
    // Its lists go with it: a new data source of the name starts without them.
    if (const Outcome removed = newCache().removeListFiles(name); !removed)
        output += L"\n Note: the data source's subject-area and report lists could not all be removed: " +
                  removed.reason() + L".";
    // The name may still reach a data source: say which.
    std::wstring driver;
    const DsnOwner now = dsnOwner(odbcIniStore(), name, &driver);
    if (now == DsnOwner::OtherDriver)
        output += L"\n Note: DSN=" + connectionValue(name) +
                  L" now reaches another driver's data source of that name (" +
                  (driver.empty() ? std::wstring(L"no Driver key") : L"Driver=" + driver) + L").";
    else if (now == DsnOwner::ThisDriver)
        output += L"\n Note: DSN=" + connectionValue(name) +
                  L" now reaches another data source of that name (in another odbc.ini).";
    return 0;
}
