// ODBC.INI access for data-source records.
//
// unixODBC's installer library keeps only the low byte of each character in
// its W functions, so the real store converts text to UTF-8 itself and calls
// the narrow functions, always with the file name "ODBC.INI" (the user's
// $ODBCINI and the system file, as the installer merges them).
#pragma once
#include <string>

class DsnStore
{
  public:
    virtual ~DsnStore() = default;
    // The data source's section exists (it has at least one key).
    virtual bool sectionExists(const std::wstring& dsn) = 0;
    // One key of the section; empty when absent.
    virtual std::wstring readKey(const std::wstring& dsn, const std::wstring& key) = 0;
    // Creates (or re-creates) the section with its Driver key.
    virtual bool writeDsn(const std::wstring& dsn, const std::wstring& driver) = 0;
    virtual bool writeKey(const std::wstring& dsn, const std::wstring& key, const std::wstring& value) = 0;
    virtual bool removeDsn(const std::wstring& dsn) = 0;
    // The installer's last error text, for diagnostics (may be empty).
    virtual std::wstring lastError() { return std::wstring(); }
};

// The store backed by libodbcinst.
DsnStore& odbcIniStore();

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
// The refusal for another driver's data source, naming it and its Driver.
std::wstring otherDriverDsnText(const std::wstring& dsn, const std::wstring& driver);
