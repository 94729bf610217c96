// The INI settings file <data>/Quorvane.config and the typed tables that map
// its keys to fields of a record.
//
// File dialect: Boost property-tree INI, UTF-8 without byte-order mark; root
// keys first, then the sections. Line ends inside values are stored as "<CR>"
// and "<LF>". Neither keys nor section names contain ".".
//
// Locking: a ConfigFile takes the lock file "quorvane_config" when it first
// reads the file and keeps it until it is destroyed, so a save's read and its
// rewrite are one hold and no change of another process is lost. A save
// changes only the lines of the values set (core/SharedTextFile.h): comments,
// keys it does not know and the layout stay as they are. Two
// ConfigFile objects alive on one thread therefore wait for each other: use
// one at a time.
#pragma once
#include "core/kssync_shared_lock.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

class AppConstants;

// Value types of the typed tables and their text forms in the file.
enum SettingType : int {
    ST_TEXT = 1,   // the text, line ends escaped
    ST_BOOL = 2,   // "0"/"1"; read as a decimal number, non-zero is true
    ST_INT32 = 3,  // "%d"; read: leading decimal digits, 0 when none
    ST_INT64 = 4,  // "%I64d"
    ST_UINT64 = 5, // "%I64u"
    ST_HEX64 = 6,  // lower-case hexadecimal without prefix; "0x" accepted on read
};

// A field of a record, by member pointer.
template <class R>
using SettingField = std::variant<std::wstring R::*, bool R::*, int32_t R::*, int64_t R::*, uint64_t R::*>;

// A row of a typed table whose keys lie in one section; ends with a null key.
template <class R> struct SettingDef {
    const wchar_t* key;
    uint8_t notSaved; // read but never written
    SettingType type;
    SettingField<R> field;
};

// A row of a typed table across sections (empty section = root); ends with a null section.
template <class R> struct ConfigKeyDef {
    const wchar_t* section;
    const wchar_t* key;
    SettingType type;
    SettingField<R> field;
};

// The address of one field of one record.
using SettingSlot = std::variant<std::wstring*, bool*, int32_t*, int64_t*, uint64_t*>;

// Stores the file text of a value into the slot by type; false when type and slot disagree.
bool settingFromText(SettingType type, const std::wstring& text, SettingSlot slot);
// The file text of the slot's value by type; false when type and slot disagree.
bool settingToText(SettingType type, SettingSlot slot, std::wstring& text);

std::wstring int64ToText(int64_t value);
std::wstring uint64ToHexText(uint64_t value);

using ConfigTree = boost::property_tree::wptree;

// True when nobody but root and the process's own user can have written the
// settings file: a regular file (no symbolic link) owned by either, writable
// by neither group nor others, in a folder of the same kind. Switches that
// weaken security (IgnoreInvalidCert, the dump levels of LogLevel) or turn on
// QA behaviour are honoured only from such a file; on an installation that is
// root's alone, from root's.
bool configFileTrusted(const std::string& path);

// The text of an INI file as a tree, read line by line: a line that cannot be
// taken (no "=", a repeated key or section, text that is not UTF-8) is skipped
// with a warning naming the path and the line, and every other line counts.
// A ";" or "#" after a blank ends a value. The settings file and the mail
// account file are read by it.
void parseSettingsText(const std::string& bytes, const std::string& path, ConfigTree& tree);

// Reads the file into the tree under the lock "quorvane_config"; a missing file
// is created empty first. 0, or -2 on a parse, decode, open or lock failure.
int readConfigFile(const std::string& path, ConfigTree& tree);
// Rewrites the file from the tree under the lock. 0, or -2.
int writeConfigFile(const std::string& path, const ConfigTree& tree);
// Whether this process may rewrite the file at path, as the settings file is
// rewritten (the file, when there is one, and its folder, or the nearest
// folder that exists, are writable); when not, `why` names the path that is
// not and the reason.
bool configFileWritable(const std::string& path, std::string& why);

class ConfigFile
{
  public:
    // The settings file at path; no file access yet.
    explicit ConfigFile(const std::wstring& path);
    // The settings file the app constants name. A template, so that this
    // file needs AppConstants only where a caller has it (AppConstants itself
    // reads its settings through ConfigFile).
    template <class App, class = std::enable_if_t<std::is_same_v<App, AppConstants>>>
    explicit ConfigFile(App& app) : ConfigFile(app.configFile())
    {
    }
    // Writes a dirty tree back (commit), then releases the lock.
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // 0 and the unescaped value, or -1 (missing section or key; file unreadable).
    int GetValue(const std::wstring& section, const std::wstring& key, std::wstring& out);
    // Sets section.key (key alone for the root), creating the section. 0 or -1.
    int SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& value);
    // Writes a dirty tree back while the lock is still held. 0 (also when
    // nothing changed), or -2 when the file could not be read or written.
    int commit();

    // Reads every row of the table into the record; missing keys leave fields unchanged. 0.
    template <class R> int loadKeyTable(const ConfigKeyDef<R>* table, R& record);

    const std::string& path() const { return path_; }
    // Why the last read, refused value or commit failed (empty when none did).
    const std::string& lastError() const { return error_; }

  private:
    bool ensureLoaded();

    std::string path_;
    std::unique_ptr<ConfigTree> tree_;
    std::unique_ptr<kssync_shared_lock> lock_;
    // The values set since the last commit (section, key, escaped text), in
    // order: a commit writes these lines alone and keeps every other byte.
    std::vector<std::tuple<std::wstring, std::wstring, std::wstring>> pending_;
    std::string error_;
    std::string refused_; // a value SetValue could not take: the commit writes nothing
    bool attempted_ = false;
    bool dirty_ = false;
};

template <class R> SettingSlot settingSlotOf(R& record, const SettingField<R>& field)
{
    return std::visit([&record](auto member) -> SettingSlot { return &(record.*member); }, field);
}

template <class R> int ConfigFile::loadKeyTable(const ConfigKeyDef<R>* table, R& record)
{
    if (!table)
        return -1;
    for (const ConfigKeyDef<R>* row = table; row->section; ++row) {
        std::wstring text;
        if (GetValue(row->section, row->key, text) == 0 && row->type != ST_UINT64)
            settingFromText(row->type, text, settingSlotOf(record, row->field));
    }
    return 0;
}

// Reads every row of the table from the section into the record. 0, or -1 without a table.
template <class R>
int loadSettingsTable(AppConstants& app, const std::wstring& section, const SettingDef<R>* table, R& record)
{
    if (!table)
        return -1;
    ConfigFile file(app);
    for (const SettingDef<R>* row = table; row->key; ++row) {
        std::wstring text;
        if (file.GetValue(section, row->key, text) == 0)
            settingFromText(row->type, text, settingSlotOf(record, row->field));
    }
    return 0;
}

// Writes every row without the not-saved flag into the section, keeping the
// file's other keys and sections. 0; -1 without a table; -2 when nothing could
// be written (file unreadable, lock not had, a value that cannot be stored,
// write failed), with the reason in `why` when given.
template <class R>
int saveSettingsTable(AppConstants& app, const std::wstring& section, const SettingDef<R>* table, R& record,
                      std::string* why = nullptr)
{
    if (!table)
        return -1;
    ConfigFile file(app);
    for (const SettingDef<R>* row = table; row->key; ++row) {
        if (row->notSaved)
            continue;
        std::wstring text;
        if (settingToText(row->type, settingSlotOf(record, row->field), text))
            file.SetValue(section, row->key, text);
    }
    const int rc = file.commit();
    if (rc != 0 && why)
        *why = file.lastError();
    return rc;
}

// A save of a record that was loaded from the file earlier (`base` is the
// record as then loaded): the rows the caller changed since are written from
// the record and no other; every other row is taken into the record as the
// file holds it now, read under the same
// hold of the lock as the write, so that a change another process saved since
// the load stays. On success the record holds what was written. Results as
// saveSettingsTable.
template <class R>
int saveChangedSettingsTable(AppConstants& app, const std::wstring& section, const SettingDef<R>* table, R& record,
                             const R& base, std::string* why = nullptr)
{
    if (!table)
        return -1;
    ConfigFile file(app);
    R merged = record;
    R before = base;
    std::vector<const SettingDef<R>*> changed;
    for (const SettingDef<R>* row = table; row->key; ++row) {
        std::wstring mine, loaded, onFile;
        if (!settingToText(row->type, settingSlotOf(record, row->field), mine) ||
            !settingToText(row->type, settingSlotOf(before, row->field), loaded) || mine != loaded) {
            changed.push_back(row); // changed by the caller
            continue;
        }
        if (file.GetValue(section, row->key, onFile) == 0)
            settingFromText(row->type, onFile, settingSlotOf(merged, row->field));
    }
    // Only the changed rows are written: a key the file does not hold stays
    // out of it (its default applies), and every other key keeps its line.
    for (const SettingDef<R>* row : changed) {
        if (row->notSaved)
            continue;
        std::wstring text;
        if (settingToText(row->type, settingSlotOf(merged, row->field), text))
            file.SetValue(section, row->key, text);
    }
    const int rc = file.commit();
    if (rc != 0) {
        if (why)
            *why = file.lastError();
        return rc;
    }
    record = merged;
    return 0;
}
