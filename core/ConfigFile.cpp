#include "core/ConfigFile.h"

#include "core/FileHelpers.h"
#include "core/SharedTextFile.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/SharedFiles.h"

#include <boost/property_tree/ini_parser.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace
{

const char* const kConfigLockName = "quorvane_config";

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

int hexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Leading blanks, an optional sign, then digits of the base up to the first
// other character; magnitude saturates at UINT64_MAX. Locale-free on purpose.
uint64_t scanMagnitude(const std::wstring& text, int base, bool& negative, bool& overflow)
{
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    negative = false;
    overflow = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    if (base == 16 && i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X') &&
        i + 2 < text.size() && hexDigit(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0 || d >= base)
            break;
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            overflow = true;
            value = UINT64_MAX;
        } else if (!overflow) {
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
    }
    return value;
}

// Decimal reading of the signed types: out-of-range values saturate.
int64_t parseSigned(const std::wstring& text, int64_t lo, int64_t hi)
{
    bool negative, overflow;
    const uint64_t magnitude = scanMagnitude(text, 10, negative, overflow);
    if (negative)
        return magnitude >= static_cast<uint64_t>(hi) + 1 ? lo : -static_cast<int64_t>(magnitude);
    return magnitude > static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(magnitude);
}

// Unsigned readings follow strtoull: a minus sign negates modulo 2^64, overflow saturates.
uint64_t parseUnsigned(const std::wstring& text, int base)
{
    bool negative, overflow;
    const uint64_t magnitude = scanMagnitude(text, base, negative, overflow);
    if (overflow)
        return UINT64_MAX;
    return negative ? 0 - magnitude : magnitude;
}

std::wstring escapeLineEnds(std::wstring text)
{
    replaceAll(text, L"\r", L"<CR>");
    replaceAll(text, L"\n", L"<LF>");
    return text;
}

std::wstring unescapeLineEnds(std::wstring text)
{
    replaceAll(text, L"<CR>", L"\r");
    replaceAll(text, L"<LF>", L"\n");
    return text;
}

// 1 when a regular file is there, 0 when nothing is, -1 when the path cannot
// be examined or names something else (a folder, a device).
int configFileState(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? 1 : -1;
    struct stat link = {};
    if (errno == ENOENT && ::lstat(path.c_str(), &link) != 0)
        return 0;
    return -1; // a dangling symbolic link is not a missing file either
}

// Creates the missing file empty, without truncating one that another process
// made meanwhile.
void createEmptyConfigFile(const std::string& path)
{
    // Readable by every user, written by its owner (root) alone. A user who
    // may not write the installation folder simply reads no settings.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ksplatform::kSettingsFileMode);
    if (fd < 0)
        return;
    (void)::fchmod(fd, ksplatform::kSettingsFileMode);
    ::close(fd);
}

bool isBlankByte(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmedBytes(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isBlankByte(text[begin]))
        ++begin;
    while (end > begin && isBlankByte(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Whether this process has not logged the warning yet: the file is read at
// every connect and statement, its warnings are said once.
bool firstWarning(const std::string& warning)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(mutex);
    if (said.count(warning))
        return false;
    if (said.size() < 1000)
        said.insert(warning);
    return true;
}

// The reading and writing proper; the caller holds the lock.
int readConfigFileLocked(const std::string& path, ConfigTree& tree, std::string* why = nullptr)
{
    auto failed = [&](const std::string& reason) {
        if (why)
            *why = path + " " + reason;
        return -2;
    };
    try {
        const int state = configFileState(path);
        if (state < 0) {
            KSLOG(TL_ERROR, L"readConfigFile: Config file [%hs] cannot be read", path);
            return failed("is not a file that can be read");
        }
        if (state == 0) {
            createEmptyConfigFile(path);
            tree.clear();
            return 0;
        }
        std::ifstream in(path, std::ios::in | std::ios::binary);
        if (!in.is_open()) {
            // An existing file we cannot open is not an empty one: reporting
            // it empty would let the next save wipe every section.
            if (errno == ENOENT) {
                KSLOG(TL_INFO, L"readConfigFile: Config file [%hs] does not exist", path);
                tree.clear();
                return 0;
            }
            const std::string reason = std::strerror(errno);
            KSLOG(TL_ERROR, L"readConfigFile: Config file [%hs] cannot be opened", path);
            return failed("cannot be opened: " + reason);
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad())
            throw std::runtime_error("read error on " + path);
        ConfigTree parsed;
        parseSettingsText(bytes.str(), path, parsed);
        tree.swap(parsed);
        return 0;
    } catch (const std::exception& e) {
        KSLOGBLOCKA(TL_ERROR, L"readConfigFile: Exception :", std::string(e.what()));
        return failed(std::string("cannot be read: ") + e.what());
    }
}

// A whole tree written as the file's new text, through the same locked,
// atomic replacement as every other change of the settings file.
int writeConfigFileLocked(const std::string& path, const ConfigTree& tree)
{
    try {
        std::wostringstream text;
        boost::property_tree::ini_parser::write_ini(text, tree);
        const std::string utf8 = wideToUtf8(text.str());
        std::string why;
        if (editSharedTextFile(
                path,
                [&utf8](std::string& bytes, std::string&) {
                    bytes = utf8;
                    return true;
                },
                why, ksplatform::kSettingsFileMode, false))
            return 0;
        KSLOG(TL_ERROR, L"writeConfigFile: Config file [%hs] cannot be written (%hs)", path, why);
    } catch (const std::exception& e) {
        KSLOGBLOCKA(TL_ERROR, L"writeConfigFile: Exception :", std::string(e.what()));
    }
    return -2;
}

bool writableByOthers(const struct stat& st)
{
    return (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

// The file's text as the settings' tree, read line by line as an INI reader
// reads it. One line that cannot be taken is skipped with a warning naming
// the file and the line, and the lines after it are read all the same:
// - a line without "=" (or without a key before it);
// - a key or a section name that is not UTF-8 text;
// - a repeated key in a section, or a repeated section: the first of a name
//   counts, as the settings' writer (IniText) changes the first one;
// - a section without a name.
// A ";" or "#" after a blank ends a key line's value: what follows is the
// line's comment.
void parseSettingsText(const std::string& bytes, const std::string& path, ConfigTree& tree)
{
    struct Section {
        ConfigTree* node;                    // null: a section whose keys are ignored
        std::map<std::wstring, size_t> keys; // key -> its line
    };
    std::map<std::wstring, size_t> sectionLines; // section -> its header line
    std::map<std::wstring, Section> sections;
    Section root{&tree, {}};
    Section ignored{nullptr, {}};
    Section* current = &root;
    size_t number = 0;
    size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; // a byte-order mark left by a hand edit
    while (at < bytes.size()) {
        size_t next = bytes.find('\n', at);
        if (next == std::string::npos)
            next = bytes.size();
        const std::string line = trimmedBytes(bytes, at, next);
        at = next + 1;
        ++number;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        auto warn = [&path, number](const std::wstring& what) {
            if (firstWarning(path + ":" + std::to_string(number) + ":" + wideToUtf8Lenient(what)))
                KSLOG(TL_WARN, L"readConfigFile: %hs line %d: %ws", path, static_cast<int>(number), what);
        };
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos) {
                warn(L"the section header has no \"]\"");
                close = line.size();
            }
            std::wstring name;
            try {
                name = utf8ToWide(trimmedBytes(line, 1, close));
            } catch (const std::exception&) {
                warn(L"the section name is not UTF-8 text; the section's keys are ignored");
                current = &ignored;
                continue;
            }
            if (name.empty()) {
                warn(L"the section has no name; its keys are ignored");
                current = &ignored;
            } else if (sectionLines.count(name)) {
                warn(L"the section [" + name + L"] repeats the one of line " + std::to_wstring(sectionLines[name]) +
                     L"; its keys are ignored");
                current = &ignored;
            } else if (root.keys.count(name)) {
                warn(L"the section [" + name + L"] has the name of the key of line " +
                     std::to_wstring(root.keys[name]) + L"; its keys are ignored");
                current = &ignored;
            } else {
                sectionLines[name] = number;
                current = &sections[name];
                current->node = &tree.push_back(ConfigTree::value_type(name, ConfigTree()))->second;
            }
            continue;
        }
        if (!current->node)
            continue; // a key of an ignored section, said at its header
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            warn(L"the line has no \"=\" and is ignored");
            continue;
        }
        size_t valueEnd = line.size();
        for (size_t i = equals + 1; i < line.size(); ++i) {
            if ((line[i] == ';' || line[i] == '#') && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
                valueEnd = i;
                break;
            }
        }
        std::wstring key, value;
        try {
            key = utf8ToWide(trimmedBytes(line, 0, equals));
            value = utf8ToWide(trimmedBytes(line, equals + 1, valueEnd));
        } catch (const std::exception&) {
            warn(L"the line is not UTF-8 text and is ignored");
            continue;
        }
        if (key.empty()) {
            warn(L"the line has no key before \"=\" and is ignored");
            continue;
        }
        auto seen = current->keys.find(key);
        if (seen != current->keys.end()) {
            warn(L"the key " + key + L" repeats the one of line " + std::to_wstring(seen->second) + L" and is ignored");
            continue;
        }
        current->keys[key] = number;
        current->node->push_back(ConfigTree::value_type(key, ConfigTree(value)));
    }
}

bool configFileTrusted(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT; // nothing there: nothing is switched on either
    struct stat st = {};
    const bool fileOk = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !writableByOthers(st);
    ::close(fd);
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat dir = {};
    return fileOk && ::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && !writableByOthers(dir);
}

std::wstring int64ToText(int64_t value)
{
    return msFormat(L"%I64d", value);
}

std::wstring uint64ToHexText(uint64_t value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    return text;
}

bool settingFromText(SettingType type, const std::wstring& text, SettingSlot slot)
{
    switch (type) {
    case ST_TEXT:
        if (auto p = std::get_if<std::wstring*>(&slot)) {
            **p = unescapeLineEnds(text);
            return true;
        }
        break;
    case ST_BOOL:
        if (auto p = std::get_if<bool*>(&slot)) {
            **p = parseSigned(text, INT32_MIN, INT32_MAX) != 0;
            return true;
        }
        break;
    case ST_INT32:
        if (auto p = std::get_if<int32_t*>(&slot)) {
            **p = static_cast<int32_t>(parseSigned(text, INT32_MIN, INT32_MAX));
            return true;
        }
        break;
    case ST_INT64:
        if (auto p = std::get_if<int64_t*>(&slot)) {
            **p = parseSigned(text, INT64_MIN, INT64_MAX);
            return true;
        }
        break;
    case ST_UINT64:
    case ST_HEX64:
        if (auto p = std::get_if<uint64_t*>(&slot)) {
            **p = parseUnsigned(text, type == ST_HEX64 ? 16 : 10);
            return true;
        }
        break;
    }
    return false;
}

bool settingToText(SettingType type, SettingSlot slot, std::wstring& text)
{
    switch (type) {
    case ST_TEXT:
        if (auto p = std::get_if<std::wstring*>(&slot)) {
            text = **p; // escaped by SetValue
            return true;
        }
        break;
    case ST_BOOL:
        if (auto p = std::get_if<bool*>(&slot)) {
            text = msFormat(L"%d", **p ? 1 : 0);
            return true;
        }
        break;
    case ST_INT32:
        if (auto p = std::get_if<int32_t*>(&slot)) {
            text = msFormat(L"%d", **p);
            return true;
        }
        break;
    case ST_INT64:
        if (auto p = std::get_if<int64_t*>(&slot)) {
            text = int64ToText(**p);
            return true;
        }
        break;
    case ST_UINT64:
    case ST_HEX64:
        if (auto p = std::get_if<uint64_t*>(&slot)) {
            text = type == ST_HEX64 ? uint64ToHexText(**p) : msFormat(L"%I64u", **p);
            return true;
        }
        break;
    }
    return false;
}

int readConfigFile(const std::string& path, ConfigTree& tree)
{
    kssync_shared_lock lock(kConfigLockName);
    if (!lock.lock())
        return -2;
    return readConfigFileLocked(path, tree);
}

int writeConfigFile(const std::string& path, const ConfigTree& tree)
{
    kssync_shared_lock lock(kConfigLockName);
    if (!lock.lock())
        return -2;
    return writeConfigFileLocked(path, tree);
}

ConfigFile::ConfigFile(const std::wstring& path) : path_(wideToUtf8Lenient(path)) {}

ConfigFile::~ConfigFile()
{
    try {
        if (dirty_)
            commit();
    } catch (...) {
    }
}

bool ConfigFile::ensureLoaded()
{
    if (attempted_)
        return tree_ != nullptr;
    attempted_ = true;
    lock_ = std::make_unique<kssync_shared_lock>(kConfigLockName);
    if (!lock_->lock()) {
        error_ = "the lock " + std::string(kConfigLockName) + " of " + path_ + " could not be taken";
        return false;
    }
    auto tree = std::make_unique<ConfigTree>();
    if (readConfigFileLocked(path_, *tree, &error_) != 0)
        return false;
    tree_ = std::move(tree);
    return true;
}

int ConfigFile::GetValue(const std::wstring& section, const std::wstring& key, std::wstring& out)
{
    if (!ensureLoaded()) {
        KSLOG(TL_ERROR, L"config.GetValue(exception): File[%hs] section[%ws] key[%ws] not found", path_, section, key);
        return -1;
    }
    const ConfigTree* holder = tree_.get();
    if (!section.empty()) {
        auto it = tree_->find(section);
        if (it == tree_->not_found())
            return -1;
        holder = &it->second;
    }
    auto it = holder->find(key);
    // In the root a name with children is a section, not a key.
    if (it == holder->not_found() || !it->second.empty())
        return -1;
    out = unescapeLineEnds(it->second.data());
    return 0;
}

int ConfigFile::SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& value)
{
    if (!ensureLoaded()) {
        KSLOG(TL_ERROR, L"config.SetValue: File[%hs] section[%ws] key[%ws] not found", path_, section, key);
        return -1;
    }
    ConfigTree* holder = tree_.get();
    if (!section.empty()) {
        auto found = tree_->find(section);
        if (found == tree_->not_found())
            holder = &tree_->push_back(ConfigTree::value_type(section, ConfigTree()))->second;
        else
            holder = &found->second;
    }
    const std::wstring text = escapeLineEnds(value);
    // A ";" or "#" after a blank would start the line's comment: the value
    // would not read back.
    for (size_t i = 1; i < text.size(); ++i) {
        if ((text[i] == L';' || text[i] == L'#') && (text[i - 1] == L' ' || text[i - 1] == L'\t')) {
            KSLOG(TL_ERROR, L"config.SetValue: File[%hs] section[%ws] key[%ws]: the value would not read back", path_,
                  section, key);
            refused_ = "the value of " + wideToUtf8Lenient(key) + " cannot be stored in " + path_ + ": a \"" +
                       std::string(1, static_cast<char>(text[i])) + "\" after a blank would start a comment";
            return -1;
        }
    }
    auto it = holder->find(key);
    if (it == holder->not_found())
        holder->push_back(ConfigTree::value_type(key, ConfigTree(text)));
    else
        it->second.data() = text;
    pending_.emplace_back(section, key, text);
    dirty_ = true;
    return 0;
}

int ConfigFile::commit()
{
    if (attempted_ && !tree_)
        return -2;
    if (!refused_.empty()) {
        // One value that cannot be stored: nothing of this save is written.
        error_ = refused_;
        dirty_ = false;
        pending_.clear();
        return -2;
    }
    if (!dirty_)
        return 0;
    dirty_ = false;
    std::vector<std::tuple<std::wstring, std::wstring, std::wstring>> changes;
    changes.swap(pending_);
    std::string why;
    const bool written = editSharedTextFile(
        path_,
        [&changes](std::string& bytes, std::string&) {
            IniText ini(bytes, false);
            ini.setBlankLineBeforeNewSection(false); // as the settings file has always been written
            ini.setInlineComments(true);
            for (const auto& [section, key, text] : changes)
                ini.set(wideToUtf8Lenient(section), wideToUtf8Lenient(key), wideToUtf8Lenient(text));
            bytes = ini.bytes();
            return true;
        },
        why, ksplatform::kSettingsFileMode, false);
    if (!written) {
        KSLOG(TL_ERROR, L"writeConfigFile: Config file [%hs] cannot be written (%hs)", path_, why);
        error_ = why;
        return -2;
    }
    // Saved is what reads back.
    ConfigTree check;
    if (readConfigFileLocked(path_, check, &error_) != 0)
        return -2;
    for (const auto& [section, key, text] : changes) {
        const ConfigTree* holder = &check;
        if (!section.empty()) {
            auto found = check.find(section);
            holder = found == check.not_found() ? nullptr : &found->second;
        }
        auto value = holder ? holder->find(key) : check.not_found();
        // The reader drops the blanks around a value, as it always has.
        const size_t begin = text.find_first_not_of(L" \t");
        const std::wstring expected = begin == std::wstring::npos
                                          ? std::wstring()
                                          : text.substr(begin, text.find_last_not_of(L" \t") + 1 - begin);
        if (!holder || value == holder->not_found() || value->second.data() != expected) {
            KSLOG(TL_ERROR, L"writeConfigFile: Config file [%hs] does not read [%ws] %ws back as written", path_,
                  section, key);
            error_ = path_ + " does not read [" + wideToUtf8Lenient(section) + "] " + wideToUtf8Lenient(key) +
                     " back as written";
            return -2;
        }
    }
    return 0;
}

bool configFileWritable(const std::string& path, std::string& why)
{
    namespace fs = std::filesystem;
    auto writable = [&why](const std::string& target) {
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0)
            return true;
        why = target + " cannot be written by this user (uid " + std::to_string(::geteuid()) +
              "): " + std::strerror(errno);
        return false;
    };
    struct stat st = {};
    if (::lstat(path.c_str(), &st) == 0 && !writable(path))
        return false;
    // The file is replaced through a new file in its folder.
    fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    while (!folder.empty() && !fs::exists(folder, ec) && folder != folder.parent_path())
        folder = folder.parent_path();
    return writable(folder.empty() ? std::string(".") : folder.string());
}
