// ODBC.INI access for data-source records.
//
// Reading goes through unixODBC's installer library, so that the driver sees
// exactly what the Driver Manager sees: its W functions keep only the low
// byte of each character, so the real store converts text to UTF-8 itself and
// calls the narrow functions, always with the file name "ODBC.INI" (the
// user's $ODBCINI and the system file, as the installer merges them).
//
// Writing does not: the installer rewrites the whole file without a lock, so
// two writers at once lose each other's data sources. The real store edits
// the file the installer would write (the user's or the system's, by the
// configuration mode) in place under a lock (core/SharedTextFile.h), changes
// only the lines it is asked to, and reads every written key back through the
// installer before it reports success.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DsnStore
{
  public:
    virtual ~DsnStore() = default;
    // The data source's section exists (it has at least one key).
    virtual bool sectionExists(const std::wstring& dsn) = 0;
    // One key of the section; empty when absent.
    virtual std::wstring readKey(const std::wstring& dsn, const std::wstring& key) = 0;
    // Several keys of the section read together, from one look at the file:
    // a change another program writes meanwhile is had whole or not at all
    // (asked one at a time, a server could come from before an update and its
    // port from after, or a data source deleted between two questions pass
    // for one without a Driver). nullopt when there is no such section; a key
    // the section lacks (or holds empty) is left out.
    using Values = std::map<std::wstring, std::wstring>;
    virtual std::optional<Values> readKeys(const std::wstring& dsn, const std::vector<std::wstring>& keys)
    {
        if (!sectionExists(dsn))
            return std::nullopt;
        Values values;
        for (const std::wstring& key : keys) {
            std::wstring value = readKey(dsn, key);
            if (!value.empty())
                values.emplace(key, std::move(value));
        }
        return values;
    }
    // Creates (or re-creates) the section with its Driver key.
    [[nodiscard]] virtual bool writeDsn(const std::wstring& dsn, const std::wstring& driver) = 0;
    [[nodiscard]] virtual bool writeKey(const std::wstring& dsn, const std::wstring& key,
                                        const std::wstring& value) = 0;
    [[nodiscard]] virtual bool removeDsn(const std::wstring& dsn) = 0;
    // Writes the keys into the data source's section as one change of the
    // file, made on the file as it stands under its lock: a missing section is
    // created with the keys in the order given; keys not named keep their
    // lines byte for byte; a key that is not stored and would be stored empty
    // is left out. Only a data source of this driver is changed (the first
    // section of the name, the one unixODBC reads).
    //   Create: refused when the section exists already (another writer came
    //           first);
    //   Update: refused when it does not exist (any more): a data source
    //           deleted meanwhile is never brought back;
    //   Any:    either.
    // True when done; lastError() says why not.
    using KeyValues = std::vector<std::pair<std::wstring, std::wstring>>;
    enum class Write { Any, Create, Update };
    [[nodiscard]] virtual bool updateDsn(const std::wstring& dsn, const KeyValues& keys, Write mode);
    // The installer's last error text, for diagnostics (may be empty).
    virtual std::wstring lastError() { return std::wstring(); }
    // The file a connect reads the data source from (the user's odbc.ini
    // when it holds the section, else the system's), for messages; empty
    // when unknown.
    virtual std::wstring fileOf(const std::wstring& dsn)
    {
        (void)dsn;
        return std::wstring();
    }
};

// The store backed by libodbcinst.
DsnStore& odbcIniStore();

// On: the store reads data sources as a connect by this user reads them
// (unixODBC's user and system data sources together, the user's first),
// whatever configuration mode its writes follow. Changes of a data source
// (update, removal) are then refused where the one a connect reads is not in
// the file written, naming that file.
void readDsnsAsConnect(bool on);
// While one lives, installer reads follow readDsnsAsConnect.
class DsnReadMode
{
  public:
    DsnReadMode();
    ~DsnReadMode();
    DsnReadMode(const DsnReadMode&) = delete;
    DsnReadMode& operator=(const DsnReadMode&) = delete;

  private:
    unsigned short saved_ = 0;
    bool switched_ = false;
};
// Why the data source cannot be read as a connect reads it (a key line of the
// system file that starts with a blank, which unixODBC reads two ways), with
// the fix; empty when it can.
std::wstring dsnReadProblem(const std::wstring& dsn);
// Waits until the user's and the system's odbc.ini are whole (no other
// program is in the middle of rewriting them). False when one kept changing.
bool odbcIniWhole();

// Why a data-source name cannot select a section of odbc.ini as it is
// written (a bracket, a line break or another control character, blanks at
// an end: unixODBC cannot store such a section, or reads it under another
// name); empty when it can. Unlike dsnNameRefusal, which also holds names to
// what the Driver Manager can connect to, this only keeps a name from selecting a
// section other than its own: "a;b" and "{c}" pass.
std::wstring dsnSectionNameProblem(const std::wstring& name);

// Removes this driver's data source `dsn` from the file the current
// configuration mode writes. Whether it exists, and whose it is, is decided
// on odbc.ini as it stands whole (never on half of another program's
// rewrite), and the removal itself on the file under its lock. False with
// `why` (naming the data source) when not done.
[[nodiscard]] bool removeThisDriversDsn(DsnStore& store, const std::wstring& dsn, std::wstring& why);
// The text of the installer's first error record (SQLInstallerError), or
// empty.
std::wstring installerErrorText();

// Whose data source a section of ODBC.INI is. The configuration program, the
// dialogs and the installer requests change only this driver's data sources:
// ODBC.INI is shared with every other driver of the machine.
enum class DsnOwner {
    None,        // no such section
    ThisDriver,  // Driver names "Quorvane Driver" (any case) or this driver's library
    OtherDriver, // any other Driver, or none at all
};
// The owner of the data source; `driver` (when given) receives its Driver key.
DsnOwner dsnOwner(DsnStore& store, const std::wstring& dsn, std::wstring* driver = nullptr);
// The same, where an answer other than ThisDriver stands only when read
// again from odbc.ini confirmed whole (not half of another program's
// rewrite) and unchanged for a settle time after: for refusals. `settled`
// (when given) is false when the file kept changing until the deadline, and
// the answer then says nothing. forCreate: the refusal is any answer but
// None (the name is taken), and that is what settles.
DsnOwner dsnOwnerOfWholeFile(DsnStore& store, const std::wstring& dsn, std::wstring* driver = nullptr,
                             bool* settled = nullptr, bool forCreate = false);
// Runs `read` (a read of odbc.ini that answers true when it found what it
// looks for) until its answer stands: true at once, or false read between
// two looks that found the user's and the system's odbc.ini whole and the
// same (inode, size, modification time and bytes) a settle time apart. A
// read in the middle of another program's rewrite (unixODBC's odbcinst
// empties the file and writes it again, without a lock) is so never taken
// for a missing data source. True when the answer stands; false when the
// files kept changing until the deadline (the last answer then says nothing).
bool answerOnSettledOdbcIni(const std::function<bool()>& read);
// The refusal for another driver's data source, naming it and its Driver.
std::wstring otherDriverDsnText(const std::wstring& dsn, const std::wstring& driver);
// Whether a Driver key names this driver ("Quorvane Driver" in any case, or
// a path to this driver's library).
bool isThisDriver(const std::wstring& driver);
// What a connect through unixODBC's Driver Manager misses before it loads
// the driver of the data source `dsn`, whose Driver key is `driver`: no
// Driver key, a driver name odbcinst.ini does not register (IM002), a library
// file that is not there or that this user cannot read. The Driver Manager's
// own reading: a key starting with '/' is the library, any other names an
// odbcinst.ini entry whose Driver64, else Driver, key is. Empty when it finds
// a library to load.
std::wstring driverLoadProblem(const std::wstring& dsn, const std::wstring& driver);
// Why a data source that was not found may be there all the same: the
// user's or the system's odbc.ini is there but this user cannot read it, or
// it holds text with which unixODBC reads none of its sections. Empty when
// both files read (or are not there).
std::wstring dsnFilesProblem();

// What ODBC.INI can hold whole. unixODBC keeps one "key=value" per line and
// reads back at most 998 bytes of key and value together (UTF-8), cutting a
// longer line without a word; it drops the blanks around a value when it
// reads it; a section name is one line without brackets or blanks at its
// ends, and the Driver Manager connects to a data-source name of at most 32
// bytes.
constexpr size_t kIniKeyValueBytes = 998;
constexpr size_t kDsnNameBytes = 32;

// Empty when `value` can be written under `key` and read back unchanged
// (surrounding blanks aside, which the caller removes and reports); else why
// not, naming the key and the limit. Nothing may be written after a refusal.
// `label` names the key for the user (the key itself when empty).
std::wstring iniValueRefusal(const std::wstring& key, const std::wstring& value,
                             const std::wstring& label = std::wstring());
// The same for a data-source name (a section of ODBC.INI): any name a
// section can hold (dsnSectionNameProblem) that the Driver Manager can hand to
// the driver (the Basic Multilingual Plane, at most kDsnNameBytes).
std::wstring dsnNameRefusal(const std::wstring& name);
// `value` without its surrounding blanks; true when it had some.
bool trimIniBlanks(std::wstring& value);
