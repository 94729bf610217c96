// The data-source record: connection-string keywords, the parser, the
// ODBC.INI merge rules and the output connection string.
#pragma once
#include "odbc/DsnStore.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Keyword ids of the connection string (the attribute map's keys).
enum DsnKeyword : int {
    KW_DSN = 0,
    KW_LOCALE = 1,
    KW_DRIVER = 2,
    KW_DESCRIPTION = 3,
    KW_USESSO = 4,
    KW_SSOPROVIDER = 5,
    KW_SHOWREPORTS = 6,
    KW_SERVER = 7,
    KW_PORT = 8,
    KW_UID = 9,
    KW_INCLUDEMYFOLDERREPORTS = 10,
    KW_PWD = 11,
    KW_SCHEMAS = 12,
    KW_COUNT = 13
};

// The keyword's name as written in connection strings and ODBC.INI.
const wchar_t* dsnKeywordName(int id);

// A data source's settings as fourteen texts.
struct DSNConnectionInfo {
    std::wstring Driver, DSN, DESCRIPTION, UseSSO, SSOProvider, ShowReports, Schemas;
    std::wstring reserved1, reserved2; // kept for the setup dialog; never filled here
    std::wstring SERVER, PORT, UID, PWD, IncludeMyFolderReports;

    bool useSsoOn() const;
    bool showReportsOn() const;
};

using AttributeMap = std::map<int, std::wstring>;

// What the driver reads from a connection string (core/ConnectionStringReader.h):
// its known keywords, and why the string cannot be used.
struct ConnectionStringReading {
    AttributeMap attributes;
    // Empty when the string can be used; else the reason, naming the keyword:
    // a value whose braces are not closed as ODBC writes them (whatever its
    // keyword: the rest of the string cannot be told apart), a known keyword
    // without "=", a Yes/No keyword with another value.
    std::wstring refusal;
};
// Keywords in any case; a later keyword replaces an earlier one; unknown
// keywords are ignored (tools pass their own); "=x" without a keyword is
// skipped. DSN and DRIVER as ODBC orders them: the one written first selects
// the data source and the other is not read ("DRIVER={..};DSN=x" reads no
// data source). productDsnKeyword: "QVN-DSN" names the data source too, beside
// DRIVER (clients other than Power BI and Qlik).
ConnectionStringReading readConnectionString(const std::wstring& text, bool productDsnKeyword = false);
// The one check of a keyword's value, wherever the value comes from (the
// connection string, odbc.ini): empty when the driver can use it, else what
// the keyword takes ("it takes Yes or No"). Yes/No keywords take Yes or No in
// any case; PORT a port number (1-65535); SSOProvider, when single sign-on is
// on, the name of a provider the driver has. An empty value is no value.
std::wstring keywordValueProblem(int id, const std::wstring& value, bool singleSignOn = false);
// Whether the single sign-on provider of the code can log on on this
// platform, and the reason when it cannot (empty when it can).
bool ssoProviderWorksHere(int code);
std::wstring ssoProviderRefusal(int code);
// Adds the known keywords of a connection string to the map (the reading
// above, its refusal left aside).
void ParseConnectionAttributes(const std::wstring& text, AttributeMap& attributes);
// A value as a connection string holds it: in braces when it holds a
// separator, begins with a brace or has blanks at an end (which an unbraced
// value loses), a closing brace inside doubled.
std::wstring connectionValue(const std::wstring& value);

// Request codes of the record.
enum DsnRequest : int32_t {
    DSN_REQ_NONE = 0,
    DSN_REQ_ADD = 1,
    DSN_REQ_CONFIG = 2,
    DSN_REQ_REMOVE = 3,
    DSN_REQ_COMPLETE = -1,
    DSN_REQ_PROMPT = -2,
    DSN_REQ_COMPLETE_REQUIRED = -3
};

class DSNinfo : public DSNConnectionInfo
{
  public:
    explicit DSNinfo(DsnStore& store = odbcIniStore());

    const AttributeMap& attributes() const { return attributes_; }
    // The ODBC.INI the record is loaded from and saved to.
    DsnStore& store() const { return store_; }
    int32_t request() const { return request_; }
    void setRequest(int32_t request) { request_ = request; }

    // The map's text for the id, or an empty text.
    std::wstring getAttribute(int id) const;
    // Sets the field from the map only when the map holds the id.
    void getAttributeInto(int id, std::wstring& field) const;
    // Empties the map (a later connect on the handle for another data
    // source, or none, takes nothing from the earlier one).
    void clearAttributes() { attributes_.clear(); }

    // Parses, sets every field from the map, then takes a missing SERVER and
    // PORT from ODBC.INI when UID is given.
    void setAttributes(const std::wstring* driverName, const std::wstring& attributeText);
    void setAttributes(const std::wstring* driverName, const AttributeMap& read);
    // Parses, then takes every keyword the string does not give from ODBC.INI.
    void loadFromConnectionString(const std::wstring& connectionString);
    void loadFromConnectionString(const AttributeMap& read);

    [[nodiscard]] int loadKeyFromIni(int id, std::wstring& error);
    [[nodiscard]] int loadMissingKeysFromIni(std::wstring& error, const AttributeMap& given);
    // Whole data source from ODBC.INI (setup dialog, configure).
    [[nodiscard]] int LoadDSNinfo(std::wstring& error);
    // After a connect's reading: the first value the record holds that the
    // driver cannot use (keywordValueProblem), naming the keyword, the value
    // and where it came from: the connection string (a keyword of `given`
    // with that value), or the data source's section of odbc.ini and the
    // file. Empty when every value can be used. A keyword the connection
    // string gives replaces odbc.ini's, whose value is then not checked.
    // connecting: the text for odbc.ini's value adds that the connection
    // string can give the keyword instead.
    std::wstring valueProblem(const AttributeMap& given, bool connecting = true);
    // Names of keys as the caller's user knows them (keyword id -> name),
    // used in the texts of checkForIni.
    using KeyLabels = std::map<int, std::wstring>;
    // Whether ODBC.INI can hold the record whole, checked before anything is
    // written: the blanks around the name and the values, which unixODBC
    // would drop when it reads them, are removed (their keys are then listed
    // in trimmedKeys()); a name or value the file cannot carry whole (a
    // control character, too long, a character a section name cannot hold)
    // or a PORT that is not a port number gives -1 with the reason.
    [[nodiscard]] int checkForIni(std::wstring& error, const KeyLabels* labels = nullptr);
    const std::vector<std::wstring>& trimmedKeys() const { return trimmedKeys_; }
    // Writes the data source to ODBC.INI for request codes 1 and 2, after
    // checkForIni; a refused record writes nothing.
    // Only the keys whose values differ from the stored ones change; every
    // other line of the file stays as it is.
    [[nodiscard]] int SaveDSNinfo(std::wstring& error, const KeyLabels* labels = nullptr);
    // A save that must create the data source: it fails when another writer
    // created one of the name first.
    void setCreateOnly(bool createOnly) { createOnly_ = createOnly; }
    // A save that changes only these keys (keyword ids) of a data source that
    // must exist: every other line of its section keeps its bytes, whatever
    // the record holds for it (values read through unixODBC may be cut or
    // re-encoded, and another program may have changed them since). The
    // change is made on the file as it is when saved; a data source deleted
    // meanwhile is not brought back.
    void setOnlyKeys(std::vector<int> ids)
    {
        onlyKeys_ = std::move(ids);
        updateOnly_ = true;
    }

    // The completed connection string, each keyword once, from other when
    // given: DSN first when there is one (so that ODBC selects the data source
    // by it), Driver, the other keywords that hold a value, PWD last. It
    // connects again as it is, and every keyword but PWD may be saved in a
    // file data source that connects again without a data source.
    std::wstring buildConnectionString(const DSNConnectionInfo* other = nullptr) const;

  private:
    std::wstring& fieldOf(int id);
    // The keys of ids 2 to 12 of the data source's section, read together
    // (a change written meanwhile is had whole or not at all); nullopt when
    // there is no such section or, with thisDriversOnly, it is another
    // driver's: another driver's section is never read for keys.
    std::optional<DsnStore::Values> storedKeys(bool thisDriversOnly);
    // DSN and every non-empty key of ids 2 to 12 of `read`, leaving out the
    // ids in skip; an empty key sets the error text.
    AttributeMap iniKeys(const DsnStore::Values& read, std::wstring& error, const AttributeMap* skip);
    // Sets every field from the map (Driver from driverName when given), then
    // takes a missing SERVER and PORT from ODBC.INI when UID is given.
    void applyAttributes(const std::wstring* driverName);
    // Adds stored values to the map as they are and applies it.
    void mergeStored(const AttributeMap& stored);

    DsnStore& store_;
    AttributeMap attributes_;
    int32_t request_ = DSN_REQ_NONE;
    std::vector<std::wstring> trimmedKeys_;
    bool createOnly_ = false;
    bool updateOnly_ = false;
    std::vector<int> onlyKeys_;
    bool saves(int id) const;
    uint8_t dialogFlags_[3] = {0, 1, 0};
};
