#include "odbc/DsnStore.h"

#include "core/SharedTextFile.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "odbc/Registration.h"

#include <fcntl.h>
#include <odbcinst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

// unixODBC's names of the user's and the system's odbc.ini, as its installer
// finds them ($ODBCINI, $ODBCSYSINI or the built-in places).
extern "C" BOOL _odbcinst_UserINI(char* fileName, BOOL verify);
extern "C" BOOL _odbcinst_SystemINI(char* fileName, BOOL verify);

namespace
{
std::atomic<bool> readsAsConnect{false};
// unixODBC's installer keeps its answers to key reads for a while (keyed by
// the question, its default text among it): a read made in the middle of
// another program's rewrite would be answered so again. Once this process
// has waited for a file to stand whole, or written it, every read asks the
// file itself (a default text of its own for each question).
std::atomic<bool> readsAfresh{false};

// The user's and the system's odbc.ini as the installer names them now.
std::string userIni()
{
    char file[4096] = {0};
    return _odbcinst_UserINI(file, 0) ? std::string(file) : std::string();
}

std::string systemIni()
{
    char file[4096] = {0};
    return _odbcinst_SystemINI(file, 0) ? std::string(file) : std::string();
}

bool sameFile(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    std::error_code ec;
    const bool same = std::filesystem::equivalent(sharedFileTarget(a), sharedFileTarget(b), ec);
    return ec ? sharedFileTarget(a) == sharedFileTarget(b) : same;
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

void readDsnsAsConnect(bool on)
{
    readsAsConnect = on;
}

DsnReadMode::DsnReadMode()
{
    if (!readsAsConnect)
        return;
    SQLGetConfigMode(&saved_);
    switched_ = saved_ != ODBC_BOTH_DSN;
    if (switched_)
        SQLSetConfigMode(ODBC_BOTH_DSN);
}

DsnReadMode::~DsnReadMode()
{
    if (switched_)
        SQLSetConfigMode(saved_);
}

std::wstring dsnReadProblem(const std::wstring& dsn)
{
    // unixODBC reads a key line that starts with a blank in the system file
    // when it reads that file alone (root's tools, odbcinst -q -l), and skips
    // it when it reads the user's and the system's data sources together (a
    // connect): the two would use different values.
    const std::string system = systemIni();
    if (system.empty() || dsn.empty())
        return std::wstring();
    const std::string section = wideToUtf8Lenient(dsn);
    // A connect that finds the data source in the user's file (which may be
    // the system file itself) reads every line of it.
    const std::string user = userIni();
    if (!user.empty() && IniText(fileBytes(user), true).sectionCount(section) > 0)
        return std::wstring();
    const IniText ini(fileBytes(system), true);
    const auto indented = ini.indentedKey(section);
    if (!indented)
        return std::wstring();
    return L"The data source \"" + dsn + L"\" in " + utf8ToWideLenient(system) + L" has the key line " +
           std::to_wstring(indented->first) + L" (\"" + utf8ToWideLenient(indented->second) +
           L"\") that starts with a blank: unixODBC reads it for some programs and skips it for a connect, so the "
           L"data source would be shown and tested with other settings than a connect uses. Remove the blanks at "
           L"the start of that line (or the line) in " +
           utf8ToWideLenient(system) + L"; nothing was read or written.";
}

bool odbcIniWhole()
{
    // What is read next is to come from the file as it now stands.
    readsAfresh = true;
    bool whole = true;
    for (const std::string& file : {userIni(), systemIni()}) {
        if (!file.empty())
            whole = sharedTextFileWhole(file) && whole;
    }
    return whole;
}

bool DsnStore::updateDsn(const std::wstring& dsn, const KeyValues& keys, Write mode)
{
    const bool exists = sectionExists(dsn);
    if ((mode == Write::Create && exists) || (mode == Write::Update && !exists))
        return false;
    for (const auto& [key, value] : keys) {
        if (value.empty() && readKey(dsn, key).empty() && sectionExists(dsn))
            continue;
        if (!writeKey(dsn, key, value))
            return false;
    }
    return true;
}

namespace
{
// What a section name or a value must not hold to stay one line of the file
// and one section: line ends always; brackets in a name, and blanks around it.
std::string unsafeForIni(const std::string& dsn, const DsnStore::KeyValues& keys)
{
    if (dsn.empty() || dsn.find_first_of("[]\r\n") != std::string::npos || dsn.front() == ' ' || dsn.back() == ' ')
        return "the data source name \"" + dsn + "\" cannot be a section of odbc.ini";
    for (const auto& [key, value] : keys) {
        const std::string k = wideToUtf8Lenient(key);
        if (k.empty() || k.find_first_of("=[;#\r\n") != std::string::npos)
            return "the key \"" + k + "\" cannot be a key of odbc.ini";
        if (value.find_first_of(L"\r\n") != std::wstring::npos)
            return "the value of " + k + " holds a line break";
    }
    return std::string();
}

// odbc.ini read as unixODBC reads it, from the files' bytes: one parse of a
// file for any number of questions while it stays the same (unixODBC parses
// the whole file for each key it is asked: a second or more for each on a
// file of thousands of data sources). A file that unixODBC reads otherwise
// than IniText does (a byte-order mark, a line it reads in pieces, lines
// before the first section), or a key line of the system file that starts
// with a blank where the user's file is read with it, is left to unixODBC.
class IniFileReader
{
  public:
    enum class Answer { Unknown, Absent, Found };

    // The first section of the name in the files a read of "ODBC.INI" takes
    // in the current configuration mode: whether it has a key (`key` empty),
    // or the key's value.
    Answer read(const std::string& section, const std::string& key, std::string& value)
    {
        std::map<std::string, std::string> values;
        const Answer answer = readSection(section, key.empty() ? std::vector<std::string>() : std::vector{key}, values);
        if (answer != Answer::Found || key.empty())
            return answer;
        const auto found = values.find(key);
        if (found == values.end())
            return Answer::Absent;
        value = found->second;
        return Answer::Found;
    }

    // The same section from one parse: Found (with those of `keys` it holds)
    // when it has a key, Absent when not.
    Answer readSection(const std::string& section, const std::vector<std::string>& keys,
                       std::map<std::string, std::string>& values)
    {
        UWORD mode = ODBC_BOTH_DSN;
        SQLGetConfigMode(&mode);
        std::vector<std::string> files;
        if (mode == ODBC_USER_DSN)
            files = {userIni()};
        else if (mode == ODBC_SYSTEM_DSN)
            files = {systemIni()};
        else
            files = {userIni(), systemIni()};
        const std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].empty())
                return Answer::Unknown;
            const Parsed* parsed = parsedOf(files[i]);
            if (parsed == nullptr || !parsed->plain)
                return Answer::Unknown;
            if (parsed->text.sectionCount(section) == 0)
                continue;
            if (files.size() > 1 && i > 0 && parsed->text.indentedKey(section))
                return Answer::Unknown;
            if (!parsed->text.hasKeys(section))
                return Answer::Absent;
            for (const std::string& key : keys) {
                const std::optional<std::string> found = parsed->text.value(section, key);
                if (found)
                    values[key] = *found;
            }
            return Answer::Found;
        }
        return Answer::Absent;
    }

  private:
    struct Parsed {
        struct stat st = {};
        std::string bytes;
        IniText text{std::string(), true};
        bool plain = false;
    };

    // The file parsed, again only when it changed (a missing file: an empty
    // one); null when it cannot be read.
    const Parsed* parsedOf(const std::string& path)
    {
        struct stat st = {};
        Parsed& parsed = files_[path];
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return nullptr;
            st = {};
        }
        // The same file is known by its bytes, not by its size and time: a
        // file rewritten in place within one tick of the file system's clock
        // keeps both, and a parse of a read in the middle of that rewrite
        // (a data source missing) would be answered again and again.
        std::string bytes = st.st_ino == 0 ? std::string() : fileBytes(path);
        const bool same =
            parsed.plain && parsed.st.st_dev == st.st_dev && parsed.st.st_ino == st.st_ino && parsed.bytes == bytes;
        if (same)
            return &parsed;
        parsed.bytes = bytes;
        parsed.st = st;
        parsed.plain = unixOdbcReadProblem(bytes).empty();
        parsed.text = IniText(bytes, true);
        return &parsed;
    }

    std::mutex mutex_;
    std::map<std::string, Parsed> files_;
};

IniFileReader& iniFileReader()
{
    static IniFileReader* reader = new IniFileReader();
    return *reader;
}

class OdbcInstDsnStore : public DsnStore
{
  public:
    bool sectionExists(const std::wstring& dsn) override
    {
        if (dsn.empty())
            return false;
        {
            const DsnReadMode asConnect;
            std::string unused;
            const IniFileReader::Answer answer = iniFileReader().read(wideToUtf8Lenient(dsn), "", unused);
            if (answer != IniFileReader::Answer::Unknown)
                return answer == IniFileReader::Answer::Found;
        }
        std::vector<char> keys(8192, 0);
        const DsnReadMode asConnect;
        const int n = SQLGetPrivateProfileString(wideToUtf8Lenient(dsn).c_str(), nullptr, "", keys.data(),
                                                 static_cast<int>(keys.size()), "ODBC.INI");
        return n > 0;
    }

    std::wstring readKey(const std::wstring& dsn, const std::wstring& key) override
    {
        if (dsn.empty())
            return std::wstring();
        std::string value;
        if (!readStored(wideToUtf8Lenient(dsn), wideToUtf8Lenient(key), value))
            return std::wstring();
        return utf8ToWideLenient(value);
    }

    std::optional<Values> readKeys(const std::wstring& dsn, const std::vector<std::wstring>& keys) override
    {
        if (dsn.empty())
            return std::nullopt;
        {
            const DsnReadMode asConnect;
            std::vector<std::string> names;
            for (const std::wstring& key : keys)
                names.push_back(wideToUtf8Lenient(key));
            std::map<std::string, std::string> found;
            const IniFileReader::Answer answer = iniFileReader().readSection(wideToUtf8Lenient(dsn), names, found);
            if (answer == IniFileReader::Answer::Absent)
                return std::nullopt;
            if (answer == IniFileReader::Answer::Found) {
                Values values;
                for (const auto& [key, value] : found) {
                    if (!value.empty())
                        values.emplace(utf8ToWideLenient(key), utf8ToWideLenient(value));
                }
                return values;
            }
        }
        // A file unixODBC reads otherwise is read through it, a question at a
        // time: the keys count only for a section still there after them.
        std::optional<Values> values = DsnStore::readKeys(dsn, keys);
        if (values && !sectionExists(dsn))
            return std::nullopt;
        return values;
    }

    bool writeDsn(const std::wstring& dsn, const std::wstring& driver) override
    {
        // The installer's meaning: the section anew, with its Driver key.
        const std::string section = wideToUtf8Lenient(dsn);
        const KeyValues keys = {{L"Driver", driver}};
        return change(section, keys, false, [&](IniText& ini, std::string& why) {
            if (!ourSectionOrNone(ini, section, why))
                return false;
            ini.removeSectionIf(section, [&](size_t n) { return ours(ini, section, n); });
            ini.set(section, "Driver", wideToUtf8Lenient(driver));
            return true;
        });
    }

    bool writeKey(const std::wstring& dsn, const std::wstring& key, const std::wstring& value) override
    {
        return updateDsn(dsn, {{key, value}}, Write::Any);
    }

    bool updateDsn(const std::wstring& dsn, const KeyValues& keys, Write mode) override
    {
        const std::string section = wideToUtf8Lenient(dsn);
        return change(section, keys, mode == Write::Update, [&](IniText& ini, std::string& why) {
            const bool existed = ini.sectionCount(section) > 0;
            if (mode == Write::Create && existed) {
                why =
                    "the data source \"" + section + "\" was created by another program meanwhile; nothing was written";
                return false;
            }
            if (mode == Write::Update && !existed) {
                why = "the data source \"" + section +
                      "\" was not found (another program deleted it meanwhile); "
                      "nothing was written";
                return false;
            }
            if (!ourSectionOrNone(ini, section, why))
                return false;
            for (const auto& [key, value] : keys) {
                const std::string k = wideToUtf8Lenient(key);
                if (existed && value.empty() && !ini.value(section, k))
                    continue;
                ini.set(section, k, wideToUtf8Lenient(value));
            }
            return true;
        });
    }

    bool removeDsn(const std::wstring& dsn) override
    {
        // Every section of the name that is this driver's; another driver's
        // section of the same name stays.
        const std::string section = wideToUtf8Lenient(dsn);
        if (!change(section, {}, true, [&](IniText& ini, std::string& why) {
                if (!ourSectionOrNone(ini, section, why))
                    return false;
                if (!ini.removeSectionIf(section, [&](size_t n) { return ours(ini, section, n); })) {
                    why = "the data source \"" + section + "\" was not found";
                    return false;
                }
                // Its line in the list of data sources goes with it.
                const std::optional<std::string> listed = ini.value(kDataSourceList, section);
                if (listed && isThisDriver(utf8ToWideLenient(*listed)))
                    ini.removeKey(kDataSourceList, section);
                return true;
            }))
            return false;
        // Gone from the file it was removed from (a data source of the name
        // in another file is the caller's to tell about).
        const std::string file = writtenFile();
        const IniText after(fileBytes(file), true);
        if (after.sectionCount(section) > 0 && ours(after, section, 0)) {
            lastError_ = L"the data source \"" + dsn + L"\" is still there after its removal; file " +
                         utf8ToWideLenient(writtenFile());
            return false;
        }
        return true;
    }

    std::wstring lastError() override
    {
        if (!lastError_.empty())
            return lastError_;
        DWORD code = 0;
        char message[1001] = {0};
        WORD len = 0;
        std::wstring text;
        if (SQLInstallerError(1, &code, message, sizeof(message) - 1, &len) == SQL_SUCCESS)
            text = utf8ToWideLenient(message);
        // The file the installer works on, which its texts do not name.
        const std::string file = writtenFile();
        if (!file.empty())
            text += (text.empty() ? L"" : L"; ") + std::wstring(L"file ") + utf8ToWideLenient(file);
        return text;
    }

    std::wstring fileOf(const std::wstring& dsn) override
    {
        return utf8ToWideLenient(connectReadsFrom(wideToUtf8Lenient(dsn)));
    }

  private:
    // The file the installer writes data sources to in the current
    // configuration mode: the system's, else the user's.
    static std::string writtenFile()
    {
        char file[4096] = {0};
        UWORD mode = ODBC_USER_DSN;
        SQLGetConfigMode(&mode);
        const bool named = mode == ODBC_SYSTEM_DSN ? _odbcinst_SystemINI(file, 0) : _odbcinst_UserINI(file, 0);
        return named ? std::string(file) : std::string();
    }

    // A key as the installer reads it. The installer keeps answers for 20
    // seconds keyed by, among others, the default text: a default of our own
    // for each question makes it read the file, so a change just written is
    // what is read.
    // Until this process changes the file, or waits for it to stand whole
    // (after a read that may have been half of another program's rewrite),
    // its answers may come from that memory as they always did.
    static bool readStored(const std::string& section, const std::string& key, std::string& value)
    {
        {
            const DsnReadMode asConnect;
            const IniFileReader::Answer answer = iniFileReader().read(section, key, value);
            if (answer != IniFileReader::Answer::Unknown)
                return answer == IniFileReader::Answer::Found;
        }
        static std::atomic<unsigned long> question{0};
        const std::string absent = wroteHere() || readsAfresh
                                       ? std::string("\x01") + "absent " + std::to_string(question.fetch_add(1))
                                       : std::string();
        std::vector<char> buffer(4096, 0);
        const DsnReadMode asConnect;
        const int n = SQLGetPrivateProfileString(section.c_str(), key.c_str(), absent.c_str(), buffer.data(),
                                                 static_cast<int>(buffer.size()), "ODBC.INI");
        if (n < 0)
            return false;
        value.assign(buffer.data());
        if (absent.empty() || value != absent)
            return true;
        value.clear();
        return false;
    }

    static std::atomic<bool>& wroteHere()
    {
        static std::atomic<bool> wrote{false};
        return wrote;
    }

    // Whether the n-th section of the name is this driver's.
    static bool ours(const IniText& ini, const std::string& section, size_t n)
    {
        const std::optional<std::string> driver = ini.value(section, "Driver", n);
        return driver && isThisDriver(utf8ToWideLenient(*driver));
    }

    // False (with why) when the section unixODBC reads under the name is
    // another driver's: it is not ours to change.
    static bool ourSectionOrNone(const IniText& ini, const std::string& section, std::string& why)
    {
        if (ini.sectionCount(section) == 0 || ours(ini, section, 0))
            return true;
        why = wideToUtf8Lenient(otherDriverDsnText(utf8ToWideLenient(section),
                                                   utf8ToWideLenient(ini.value(section, "Driver", 0).value_or("")))) +
              " Nothing was written.";
        return false;
    }

    static constexpr const char* kDataSourceList = "ODBC Data Sources";

    // The file whose section of the name a connect reads: the user's file
    // first, then the system's (empty when neither has one); unixODBC
    // matches the name in any case.
    static std::string connectReadsFrom(const std::string& section)
    {
        for (const std::string& file : {userIni(), systemIni()}) {
            if (!file.empty() && IniText(fileBytes(file), true).sectionCount(section) > 0)
                return file;
        }
        return std::string();
    }

    // One locked change of the file, then every named key read back.
    // `existing`: the change is made to the data source a connect reads,
    // which must then be in the file written.
    bool change(const std::string& section, const KeyValues& keys, bool existing,
                const std::function<bool(IniText&, std::string&)>& edit)
    {
        lastError_.clear();
        const std::string unsafe = unsafeForIni(section, keys);
        if (!unsafe.empty()) {
            lastError_ = utf8ToWideLenient(unsafe);
            return false;
        }
        const std::string file = writtenFile();
        if (file.empty()) {
            lastError_ = L"unixODBC names no odbc.ini to write to";
            return false;
        }
        if (existing && readsAsConnect) {
            const std::string where = connectReadsFrom(section);
            if (!where.empty() && !sameFile(where, file)) {
                const bool root = ::geteuid() == 0;
                if (sameFile(where, userIni()))
                    lastError_ = L"the data source \"" + utf8ToWideLenient(section) +
                                 L"\" that a connect as this user reads is in the user's own " +
                                 utf8ToWideLenient(where) + L", which unixODBC reads before " +
                                 utf8ToWideLenient(file) + L"; change it with that file's owner's odbcinst or an " +
                                 L"editor, or remove it from " + utf8ToWideLenient(where) + L" so that the one in " +
                                 utf8ToWideLenient(file) + L" is used; nothing was written";
                else
                    lastError_ = L"the data source \"" + utf8ToWideLenient(section) +
                                 L"\" is a system data source, in " + utf8ToWideLenient(where) +
                                 (root ? std::wstring(L"; nothing was written")
                                       : std::wstring(L"; only the administrator (root) changes or deletes it; "
                                                      L"nothing was written"));
                KSLOG(TL_ERROR, L"odbc.ini not changed: %ws", lastError_);
                return false;
            }
        }
        // unixODBC reads a key line that starts with a blank of the system
        // file one way for root's tools and another for a connect.
        const bool systemFile = sameFile(file, systemIni()) && !sameFile(file, userIni());
        std::string why;
        wroteHere() = true;
        // The file's bytes before and after the change that was written.
        std::string beforeChange, changed;
        const bool written = editSharedTextFile(
            file,
            [&edit, &file, &section, systemFile, &beforeChange, &changed](std::string& bytes, std::string& reason) {
                const std::string unreadable = unixOdbcReadProblem(bytes);
                if (!unreadable.empty()) {
                    reason = file + " is not changed: " + unreadable + ".";
                    return false;
                }
                IniText ini(bytes, true);
                const auto indented = systemFile ? ini.indentedKey(section) : std::nullopt;
                if (indented) {
                    reason = file + " is not changed: the data source \"" + section + "\" has the key line " +
                             std::to_string(indented->first) + " (\"" + indented->second +
                             "\") that starts with a blank, which unixODBC reads for some programs and skips for a " +
                             "connect. Remove the blanks at the start of that line (or the line) and run the " +
                             "command again.";
                    return false;
                }
                if (!edit(ini, reason))
                    return false;
                beforeChange = bytes;
                bytes = ini.bytes();
                changed = bytes;
                return true;
            },
            why, 0666, true,
            [&section, &keys](const std::string& read, const std::string&, const std::string& merged,
                              std::string& reason) {
                // A value of ours never lands in another driver's data
                // source of the name (one put in the place of ours).
                const IniText before(read, true), after(merged, true);
                for (const auto& [key, value] : keys) {
                    const std::string k = wideToUtf8Lenient(key), v = wideToUtf8Lenient(value);
                    const auto othersHolding = [&](const IniText& ini) {
                        size_t count = 0;
                        for (size_t n = 0; n < ini.sectionCount(section); ++n)
                            count += !ours(ini, section, n) && ini.value(section, k, n) == v ? 1 : 0;
                        return count;
                    };
                    if (!v.empty() && othersHolding(after) > othersHolding(before)) {
                        reason = "[" + section + "] " + k + " of this change would be in another driver's data " +
                                 "source of the name";
                        return false;
                    }
                }
                return true;
            });
        if (!written) {
            lastError_ = utf8ToWideLenient(why);
            KSLOG(TL_ERROR, L"odbc.ini not changed: %hs", why);
            return false;
        }
        // Success only for what a connect reads back as written, from a file
        // confirmed whole: another program may be rewriting it. The file is
        // read once for all the keys, as unixODBC reads it (its first section
        // of the name, names in any case, values without their blanks).
        for (int attempt = 0;; ++attempt) {
            const std::wstring differs = readBackProblem(file, section, keys);
            if (differs.empty())
                return true;
            if (attempt < 3 && odbcIniWhole())
                continue;
            lastError_ = differs + restoreBytes(file, changed, beforeChange);
            KSLOG(TL_ERROR, L"odbc.ini: %ws", lastError_);
            return false;
        }
    }

    // Why the keys do not read back from the file as written, or empty.
    static std::wstring readBackProblem(const std::string& file, const std::string& section, const KeyValues& keys)
    {
        if (keys.empty())
            return std::wstring();
        const std::wstring where = L"[" + utf8ToWideLenient(section) + L"] ";
        if (readsAsConnect) {
            const std::string reads = connectReadsFrom(section);
            if (!sameFile(reads, file))
                return where + L"was written to " + utf8ToWideLenient(file) + L" but a connect reads it from " +
                       (reads.empty() ? std::wstring(L"no file") : utf8ToWideLenient(reads));
        }
        const IniText ini(fileBytes(file), true);
        if (ini.sectionCount(section) > 0 && !ours(ini, section, 0))
            return where + L"was written to " + utf8ToWideLenient(file) +
                   L" but reads back as another driver's data source (Driver=" +
                   utf8ToWideLenient(ini.value(section, "Driver").value_or("")) + L")";
        for (const auto& [key, value] : keys) {
            const std::optional<std::string> stored = ini.value(section, wideToUtf8Lenient(key));
            if (value.empty() ? stored.value_or("").empty() : stored == wideToUtf8Lenient(value))
                continue;
            return where + key + L" was written to " + utf8ToWideLenient(file) + L" but reads back as \"" +
                   utf8ToWideLenient(stored.value_or("")) + L"\"";
        }
        return std::wstring();
    }

    // A change that does not read back as made is a failure, and a failure
    // leaves the file as it was: its bytes before the change are put back,
    // unless another program changed it since (its change is not undone).
    // The text that says which, for the reason.
    static std::wstring restoreBytes(const std::string& file, const std::string& changed, const std::string& before)
    {
        if (changed == before)
            return std::wstring();
        std::string why;
        const bool restored = editSharedTextFile(
            file,
            [&changed, &before](std::string& bytes, std::string& reason) {
                if (bytes != changed) {
                    reason = "another program changed the file since";
                    return false;
                }
                bytes = before;
                return true;
            },
            why, 0666);
        if (restored)
            return L"; the file was given back its content as it was before the change";
        return L"; the change could not be taken back (" + utf8ToWideLenient(why) + L")";
    }

    std::wstring lastError_;
};
} // namespace

DsnStore& odbcIniStore()
{
    static OdbcInstDsnStore* store = new OdbcInstDsnStore();
    return *store;
}

namespace
{
constexpr const char* kLibraryName = "libksquorvane.so";

// The library odbcinst.ini registers under a driver name (empty when none).
std::string registeredLibrary(const std::string& driverName = kRegisteredDriverName, const char* key = "Driver")
{
    std::vector<char> value(4096, 0);
    const int n = SQLGetPrivateProfileString(driverName.c_str(), key, "", value.data(), static_cast<int>(value.size()),
                                             "ODBCINST.INI");
    return n > 0 ? std::string(value.data()) : std::string();
}

// A Driver key that is a path to this driver's library: the registered file,
// or a file of the library's own name.
bool isThisDriversLibrary(const std::wstring& driver)
{
    namespace fs = std::filesystem;
    const fs::path given(wideToUtf8Lenient(driver));
    if (!given.has_parent_path())
        return false;
    if (given.filename() == kLibraryName)
        return true;
    const std::string registered = registeredLibrary();
    if (registered.empty())
        return false;
    std::error_code ec;
    return fs::equivalent(given, fs::path(registered), ec) && !ec;
}
} // namespace

bool isThisDriver(const std::wstring& driver)
{
    if (boost::algorithm::iequals(driver, utf8ToWideLenient(kRegisteredDriverName)) || isThisDriversLibrary(driver))
        return true;
    // An administrator may register this library under a name of their own;
    // the Driver Manager loads it for data sources naming that entry.
    if (driver.empty() || std::filesystem::path(wideToUtf8Lenient(driver)).has_parent_path())
        return false;
    const std::string library = registeredLibrary(wideToUtf8Lenient(driver));
    return !library.empty() && isThisDriversLibrary(utf8ToWideLenient(library));
}

std::wstring driverLoadProblem(const std::wstring& dsn, const std::wstring& driver)
{
    const std::wstring connectFails = L"a connect through the Driver Manager fails";
    if (driver.empty())
        return L"The data source \"" + dsn + L"\" has no Driver key: " + connectFails +
               L" with IM002 (data source name not found and no default driver specified)";
    std::string library = wideToUtf8Lenient(driver);
    std::wstring namedBy = L"the data source \"" + dsn + L"\" names";
    if (library.front() != '/') {
        library = registeredLibrary(wideToUtf8Lenient(driver), "Driver64");
        if (library.empty())
            library = registeredLibrary(wideToUtf8Lenient(driver));
        if (library.empty())
            return L"The driver \"" + driver + L"\" of the data source \"" + dsn + L"\" is not registered in " +
                   utf8ToWideLenient(odbcinstIniPath()) + L": " + connectFails +
                   L" with IM002 (data source name not found and no default driver specified). Register the driver "
                   L"(quorvanecfg /Register, as root)";
        namedBy = utf8ToWideLenient(odbcinstIniPath()) + L" registers for \"" + driver + L"\"";
    }
    struct stat st {
    };
    const std::wstring head = L"The driver library " + utf8ToWideLenient(library) + L" that " + namedBy;
    if (::stat(library.c_str(), &st) != 0)
        return head + L" cannot be found (" + utf8ToWideLenient(std::strerror(errno)) + L"): " + connectFails +
               L" (it cannot load the driver)";
    if (!S_ISREG(st.st_mode))
        return head + L" is not a file: " + connectFails + L" (it cannot load the driver)";
    if (::access(library.c_str(), R_OK) != 0)
        return head + L" cannot be read by this user (" + utf8ToWideLenient(std::strerror(errno)) + L"): " +
               connectFails + L" (it cannot load the driver)";
    return std::wstring();
}

std::wstring dsnFilesProblem()
{
    std::wstring problems;
    const std::string user = userIni();
    const std::string system = systemIni();
    for (const std::string& file : {user, sameFile(user, system) ? std::string() : system}) {
        if (file.empty())
            continue;
        struct stat st {
        };
        if (::stat(file.c_str(), &st) != 0)
            continue;
        std::wstring problem;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            problem = utf8ToWideLenient(file) + L" cannot be read by this user (" +
                      utf8ToWideLenient(std::strerror(errno)) + L"), so its data sources cannot be told";
        } else {
            ::close(fd);
            const std::string why = unixOdbcReadProblem(fileBytes(file));
            if (!why.empty())
                problem = utf8ToWideLenient(file) + L": " + utf8ToWideLenient(why);
        }
        if (!problem.empty())
            problems += (problems.empty() ? L"" : L"; ") + problem;
    }
    return problems;
}

DsnOwner dsnOwner(DsnStore& store, const std::wstring& dsn, std::wstring* driver)
{
    const std::optional<DsnStore::Values> keys = store.readKeys(dsn, {L"Driver"});
    if (!keys)
        return DsnOwner::None;
    const auto found = keys->find(L"Driver");
    const std::wstring value = found == keys->end() ? std::wstring() : found->second;
    if (driver)
        *driver = value;
    return isThisDriver(value) ? DsnOwner::ThisDriver : DsnOwner::OtherDriver;
}

std::wstring otherDriverDsnText(const std::wstring& dsn, const std::wstring& driver)
{
    return L"The data source \"" + dsn + L"\" belongs to another driver (" +
           (driver.empty() ? std::wstring(L"no Driver key") : L"Driver=" + driver) +
           L"); Quorvane does not read or change it.";
}

namespace
{
// Bytes of the character in UTF-8 (0 for a code point UTF-8 cannot carry).
size_t utf8Bytes(wchar_t c)
{
    const auto cp = static_cast<unsigned long>(c);
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    return cp <= 0x10FFFF ? 4 : 0;
}

std::wstring codePoint(wchar_t c)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"U+%04lX", static_cast<unsigned long>(c));
    return text;
}

// Why the text cannot be carried (a control character or a code point UTF-8
// has not), or empty; `what` names the key or the data-source name.
std::wstring characterRefusal(const std::wstring& what, const std::wstring& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        const std::wstring where = L" at character " + std::to_wstring(i + 1);
        if (c < 0x20 || c == 0x7F)
            return what + L" holds the control character " + codePoint(c) + where +
                   L"; odbc.ini keeps each value on one line and cannot hold line breaks, tabs or other control "
                   L"characters";
        if (utf8Bytes(c) == 0)
            return what + L" holds " + codePoint(c) + where + L", which is not a character";
    }
    return std::wstring();
}

size_t utf8Length(const std::wstring& text)
{
    size_t bytes = 0;
    for (wchar_t c : text)
        bytes += utf8Bytes(c);
    return bytes;
}
} // namespace

namespace
{
// The user's and the system's odbc.ini once whole: their bytes and what
// says they were written again (the file, its size and modification time),
// or empty when one kept changing. odbcinst writes the file in place in
// blocks, so a read between two whole states cut at one block's end reads
// alike each time: only the same stamp before and after a read shows it
// was made on a whole file.
// How long odbc.ini is to stay the same before a data source missing from it
// (or another driver's) is taken as so.
constexpr std::chrono::milliseconds kOdbcIniSettleTime{300};

std::string odbcIniWholeStamp()
{
    // What is read next is to come from the files as they now stand.
    readsAfresh = true;
    std::string stamp = "whole";
    for (const std::string& file : {userIni(), systemIni()}) {
        std::string bytes;
        struct stat st = {};
        if (file.empty())
            continue;
        // A file this user cannot read stands as it is (its data sources
        // cannot be told either way): the answer is said with its reason,
        // not waited on as a file that keeps changing.
        if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK) != 0 && errno == EACCES &&
            ::stat(file.c_str(), &st) == 0) {
            stamp += "|unreadable:" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            continue;
        }
        if (!sharedTextFileWhole(file, &bytes))
            return std::string();
        if (::stat(file.c_str(), &st) != 0) {
            stamp += "|-"; // missing
            continue;
        }
        stamp += "|" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + bytes;
    }
    return stamp;
}
} // namespace

bool answerOnSettledOdbcIni(const std::function<bool()>& read)
{
    if (read())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string before = odbcIniWholeStamp();
        if (before.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (read())
            return true;
        std::this_thread::sleep_for(kOdbcIniSettleTime);
        if (odbcIniWholeStamp() == before)
            return true;
    }
    return false;
}

DsnOwner dsnOwnerOfWholeFile(DsnStore& store, const std::wstring& dsn, std::wstring* driver, bool* settled,
                             bool forCreate)
{
    // unixODBC's odbcinst empties odbc.ini and writes it again without a
    // lock: read in that moment, a data source looks missing (or another
    // driver's, its Driver line not written yet). Such an answer stands only
    // when it was read between two looks that found the file whole and the
    // same (inode, size, modification time and bytes) a settle time apart;
    // odbcinst run one time after another is waited out until the deadline.
    // The answer that goes on with the command stands at once (found as this
    // driver's for a change or removal, not found for a create: a half file
    // never shows a data source that is not there, and a create is refused
    // under the file's lock when one of the name was made meanwhile).
    const auto standsAtOnce = [forCreate](DsnOwner answer) {
        return answer == (forCreate ? DsnOwner::None : DsnOwner::ThisDriver);
    };
    DsnOwner whose = dsnOwner(store, dsn, driver);
    if (settled != nullptr)
        *settled = standsAtOnce(whose);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!standsAtOnce(whose) && std::chrono::steady_clock::now() < deadline) {
        const std::string before = odbcIniWholeStamp();
        if (before.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        whose = dsnOwner(store, dsn, driver);
        std::this_thread::sleep_for(kOdbcIniSettleTime);
        if (odbcIniWholeStamp() == before) {
            if (settled != nullptr)
                *settled = true;
            break;
        }
    }
    if (settled != nullptr && standsAtOnce(whose))
        *settled = true;
    return whose;
}

std::wstring dsnSectionNameProblem(const std::wstring& name)
{
    const std::wstring what = L"The data source name \"" + name + L"\"";
    if (name.empty())
        return L"The data source name is empty";
    for (size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        if (c < 0x20 || c == 0x7F)
            return L"The data source name holds the control character " + codePoint(c) + L" at character " +
                   std::to_wstring(i + 1) + L"; a section name of odbc.ini is one line without control characters";
        if (c == L'[' || c == L']')
            return what + L" holds \"" + std::wstring(1, c) +
                   L"\"; unixODBC reads a section name up to the first \"]\", so no section can have this name";
    }
    if (name.front() == L' ' || name.back() == L' ' || name.front() == L'\t' || name.back() == L'\t')
        return what + L" begins or ends with a blank; unixODBC drops the blanks around a section name, so it "
                      L"would select another data source";
    return std::wstring();
}

std::wstring installerErrorText()
{
    DWORD code = 0;
    char message[1001] = {0};
    WORD len = 0;
    if (SQLInstallerError(1, &code, message, sizeof(message) - 1, &len) != SQL_SUCCESS)
        return std::wstring();
    return utf8ToWideLenient(message);
}

bool removeThisDriversDsn(DsnStore& store, const std::wstring& dsn, std::wstring& why)
{
    why = dsnSectionNameProblem(dsn);
    if (!why.empty()) {
        why += L"; nothing was removed.";
        return false;
    }
    std::wstring owner;
    bool settled = false;
    const DsnOwner whose = dsnOwnerOfWholeFile(store, dsn, &owner, &settled);
    if (!settled) {
        why = L"Unable to Remove DSN entry: odbc.ini keeps being changed by another program (such as unixODBC's "
              L"odbcinst), so whether the data source \"" +
              dsn +
              L"\" is there cannot be told; nothing was removed. Run the command again when that program is "
              L"done.";
        return false;
    }
    switch (whose) {
    case DsnOwner::OtherDriver:
        why = otherDriverDsnText(dsn, owner);
        return false;
    case DsnOwner::None:
        why = L"Provided Data Source name does not exist.";
        return false;
    case DsnOwner::ThisDriver:
        break;
    }
    if (store.removeDsn(dsn))
        return true;
    const std::wstring reason = store.lastError();
    why = L"Unable to Remove DSN entry" + (reason.empty() ? std::wstring() : L": " + reason);
    return false;
}

std::wstring iniValueRefusal(const std::wstring& key, const std::wstring& value, const std::wstring& label)
{
    const std::wstring what = label.empty() ? key : label;
    const std::wstring bad = characterRefusal(what, value);
    if (!bad.empty())
        return bad;
    const size_t room = kIniKeyValueBytes - std::min(kIniKeyValueBytes, utf8Length(key));
    const size_t length = utf8Length(value);
    if (length > room)
        return what + L" is " + std::to_wstring(length) + L" bytes long; odbc.ini holds at most " +
               std::to_wstring(room) + L" bytes (UTF-8) for " + key;
    return std::wstring();
}

std::wstring dsnNameRefusal(const std::wstring& name)
{
    // Any name odbc.ini can hold as a section and unixODBC can hand to a
    // driver: "a;b", "{c}" or "x=y" are names like others (they are quoted
    // wherever they go on: connection strings, installer calls).
    if (name.empty())
        return L"The data source name is empty";
    // A name that cannot be shown on one line is not quoted.
    const std::wstring bad = characterRefusal(L"The data source name", name);
    if (!bad.empty())
        return bad;
    const std::wstring section = dsnSectionNameProblem(name);
    if (!section.empty())
        return section;
    const std::wstring what = L"The data source name \"" + name + L"\"";
    // unixODBC's Driver Manager hands a driver such a name cut into its UTF-8
    // bytes, so no application could connect with it.
    for (size_t i = 0; i < name.size(); ++i) {
        if (static_cast<unsigned long>(name[i]) > 0xFFFF)
            return what + L" holds " + codePoint(name[i]) + L" at character " + std::to_wstring(i + 1) +
                   L", outside the Basic Multilingual Plane; the Driver Manager (unixODBC) cannot pass such a name to "
                   L"the driver, so no application could connect with it";
    }
    // The Driver Manager refuses a longer name at every connect (IM010).
    const size_t length = utf8Length(name);
    if (length > kDsnNameBytes)
        return what + L" is " + std::to_wstring(length) + L" bytes long; a data source name holds at most " +
               std::to_wstring(kDsnNameBytes) + L" bytes (UTF-8)";
    if (boost::algorithm::iequals(name, L"ODBC Data Sources"))
        return what + L" is the name of odbc.ini's list of data sources";
    return std::wstring();
}

bool trimIniBlanks(std::wstring& value)
{
    const size_t begin = value.find_first_not_of(L' ');
    if (begin == std::wstring::npos) {
        const bool had = !value.empty();
        value.clear();
        return had;
    }
    const size_t end = value.find_last_not_of(L' ');
    if (begin == 0 && end + 1 == value.size())
        return false;
    value = value.substr(begin, end + 1 - begin);
    return true;
}
