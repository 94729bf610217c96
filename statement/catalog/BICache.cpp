#include "statement/catalog/BICache.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/KSSharedMutex2.h"
#include "core/SharedSegment.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"
#include "reports/ReportCatalog.h"

#include <rapidjson/document.h>

#include <initializer_list>
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;
using rapidjson::Document;
using rapidjson::Value;

namespace
{

const char* const kLockName = "KS_CACHE_MUTEX";
const char* const kShared = "shared";
const wchar_t* const kSharedSection = L"shared";
const char* const kReportList = "reportList";
const char* const kFolderList = "folderList";
const char* const kSubjectAreaList = "SubjectAreaList";
constexpr size_t kBufferBytes = 64 * 1024;

// The test hook of BICache::runBeforeNextUpdate.
std::mutex hookMutex;
std::function<void()> beforeNextUpdate;

bool equalsYes(const std::wstring& text)
{
    return text.size() == 3 && toLowerChar(text[0]) == L'y' && toLowerChar(text[1]) == L'e' &&
           toLowerChar(text[2]) == L's';
}

using CacheLockHold = shmem_scoped_lock<KSSharedMutex2>;

std::string utf8(const std::wstring& text)
{
    return wideToUtf8(text);
}

Value jsonString(const std::wstring& text, Document::AllocatorType& allocator)
{
    const std::string bytes = utf8(text);
    return Value(bytes.data(), static_cast<rapidjson::SizeType>(bytes.size()), allocator);
}

// ---- Reading: a member of another type than expected reads as absent ----

const Value* findMember(const Value& object, const std::string& name)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// The section's list, or null when the section or the list is missing or of
// another JSON type (logged).
const Value* sectionList(const Document& document, const std::string& section, const char* list)
{
    const Value* object = findMember(document, section);
    if (!object)
        return nullptr;
    if (!object->IsObject()) {
        KSLOG(TL_WARN, L"BICache: section [%hs] is not an object; ignored", section);
        return nullptr;
    }
    const Value* array = findMember(*object, list);
    if (array && !array->IsArray()) {
        KSLOG(TL_WARN, L"BICache: [%hs].%hs is not an array; ignored", section, list);
        return nullptr;
    }
    return array;
}

// Why the file is not of the shape its lists need: the top is no object, or
// a section is no object, or one of its lists is no array ("" when it is).
// Such a file holds lists nobody can read: it is no file without lists.
std::string listShapeProblem(const Document& document, std::initializer_list<std::string> sections,
                             std::initializer_list<const char*> lists)
{
    if (!document.IsObject())
        return "the file is not a JSON object";
    for (const std::string& section : sections) {
        const Value* object = findMember(document, section);
        if (!object)
            continue;
        if (!object->IsObject())
            return "section [" + section + "] is not an object";
        for (const char* list : lists) {
            const Value* array = findMember(*object, list);
            if (array && !array->IsArray())
                return "[" + section + "]." + list + " is not an array";
        }
    }
    return std::string();
}

// The members an item of each list holds as the driver writes it; the first
// is required (an item without it names nothing).
const std::vector<std::string>& itemMembers(const std::string& list)
{
    static const std::vector<std::string> report{"path",
                                                 "caption",
                                                 "dateCreated",
                                                 "dateLastAccessed",
                                                 "dateLastModified",
                                                 "maxRowsToFetch",
                                                 "totalRecordsToFetch"};
    static const std::vector<std::string> folder{"path"};
    static const std::vector<std::string> area{"Name"};
    if (list == kReportList)
        return report;
    return list == kFolderList ? folder : area;
}

// Why a section's lists are not what the driver writes: a member of the
// section that is none of its lists (another version's spelling, say), an
// item that is no object, has a member the driver does not write, a member
// that is no text, or lacks its required member ("" when they are). Such a
// file is not read as fewer items: what it configures cannot be seen.
std::string listContentProblem(const Document& document, std::initializer_list<std::string> sections,
                               std::initializer_list<const char*> lists)
{
    for (const std::string& section : sections) {
        const Value* object = findMember(document, section);
        if (!object || !object->IsObject())
            continue;
        for (const auto& member : object->GetObject()) {
            const std::string name(member.name.GetString(), member.name.GetStringLength());
            if (std::none_of(lists.begin(), lists.end(), [&](const char* list) { return name == list; }))
                return "section [" + section + "] has the member \"" + name + "\", which is none of its lists";
            const std::vector<std::string>& known = itemMembers(name);
            rapidjson::SizeType index = 0;
            for (const Value& item : member.value.GetArray()) {
                const std::string at = "item " + std::to_string(index++ + 1) + " of [" + section + "]." + name;
                if (!item.IsObject())
                    return at + " is not an object";
                for (const auto& field : item.GetObject()) {
                    const std::string fieldName(field.name.GetString(), field.name.GetStringLength());
                    if (std::find(known.begin(), known.end(), fieldName) == known.end())
                        return at + " has the member \"" + fieldName + "\", which is not one of its members";
                    if (!field.value.IsString())
                        return at + ": its member \"" + fieldName + "\" is not a text";
                }
                if (!findMember(item, known.front()))
                    return at + " has no \"" + known.front() + "\"";
            }
        }
    }
    return std::string();
}

std::wstring stringMember(const Value& item, const char* name)
{
    const Value* value = findMember(item, name);
    if (!value)
        return std::wstring();
    if (!value->IsString()) {
        KSLOG(TL_WARN, L"BICache: member %hs is not a string; read as empty", name);
        return std::wstring();
    }
    return utf8ToWide(std::string(value->GetString(), value->GetStringLength()));
}

// The items of a list that are objects; others are logged and skipped.
template <class Visit> void forEachItem(const Value* list, const char* listName, Visit visit)
{
    if (!list)
        return;
    for (const Value& item : list->GetArray()) {
        if (!item.IsObject()) {
            KSLOG(TL_WARN, L"BICache: an item of %hs is not an object; skipped", listName);
            continue;
        }
        visit(item);
    }
}

// ---- Writing: a member of another type is replaced ----

Value& memberOfType(Value& object, const std::string& name, rapidjson::Type type, Document::AllocatorType& allocator)
{
    auto it = object.FindMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    if (it == object.MemberEnd()) {
        object.AddMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator), Value(type),
                         allocator);
        return (object.MemberEnd() - 1)->value;
    }
    if (it->value.GetType() != type) {
        KSLOG(TL_WARN, L"BICache: member [%hs] has another JSON type; replaced", name);
        it->value = Value(type);
    }
    return it->value;
}

Value& sectionObject(Document& document, const std::string& name)
{
    return memberOfType(document, name, rapidjson::kObjectType, document.GetAllocator());
}

Value& listArray(Value& section, const char* name, Document& document)
{
    return memberOfType(section, name, rapidjson::kArrayType, document.GetAllocator());
}

// Which section an item of the given catalog path belongs to.
enum class Placement { User, Shared, None };

bool isUsersPath(const std::vector<std::wstring>& parts)
{
    return parts.size() >= 2 && parts[0] == L"users";
}

// Whole-list saves: users items to the user, everything else to "shared".
Placement placeForSave(const std::wstring& path)
{
    return isUsersPath(tokenizeString(path, L"/")) ? Placement::User : Placement::Shared;
}

// Updates: "/shared/..." to "shared", users items to the user, others nowhere.
Placement placeForUpdate(const std::wstring& path)
{
    const std::vector<std::wstring> parts = tokenizeString(path, L"/");
    if (!parts.empty() && parts[0] == L"shared")
        return Placement::Shared;
    return isUsersPath(parts) ? Placement::User : Placement::None;
}

Value reportItem(const SubjectAreaInfo& report, Document::AllocatorType& allocator)
{
    const CatalogItemInfo& item = report.item;
    Value value(rapidjson::kObjectType);
    value.AddMember("path", jsonString(item.path, allocator), allocator);
    value.AddMember("caption", jsonString(item.caption, allocator), allocator);
    value.AddMember("dateCreated", jsonString(item.created, allocator), allocator);
    value.AddMember("dateLastAccessed", jsonString(item.accessed, allocator), allocator);
    value.AddMember("dateLastModified", jsonString(item.lastModified, allocator), allocator);
    value.AddMember("maxRowsToFetch", "default", allocator);
    value.AddMember("totalRecordsToFetch", "default", allocator);
    return value;
}

Value folderItem(const std::wstring& path, Document::AllocatorType& allocator)
{
    Value value(rapidjson::kObjectType);
    value.AddMember("path", jsonString(path, allocator), allocator);
    return value;
}

// The report entry of one cached report item.
SubjectAreaInfo fillReportEntry(const Value& item, const std::wstring& biServer)
{
    // The path as the server wrote it, escapes included, is the report's
    // identity ("sl\\/ash" is a report named "sl/ash", "sl/ash" report "ash"
    // of folder "sl"): it is kept as read.
    const std::wstring path = stringMember(item, "path");
    const std::wstring& name = path;

    SubjectAreaInfo entry(biServer);
    entry.caption = path;
    entry.name = name;
    entry.report = true;
    entry.item.path = name;
    entry.item.rawPath = path;
    entry.item.kind = L"queryItem1";
    entry.item.caption = stringMember(item, "caption");
    entry.item.created = stringMember(item, "dateCreated");
    entry.item.accessed = stringMember(item, "dateLastAccessed");
    entry.item.lastModified = stringMember(item, "dateLastModified");
    entry.item.maxRowsToFetch = stringMember(item, "maxRowsToFetch");
    entry.item.totalRecordsToFetch = stringMember(item, "totalRecordsToFetch");

    TableInfo table(biServer);
    table.name = reportTableName(entry.item.caption, name);
    table.catalogPath = name;
    entry.tables.push_back(std::move(table));
    return entry;
}

// Paths of the object items of a list (items of another type have none).
void collectPaths(const Value& list, std::vector<std::wstring>& paths)
{
    for (const Value& item : list.GetArray()) {
        if (item.IsObject())
            paths.push_back(stringMember(item, "path"));
    }
}

bool contains(const std::vector<std::wstring>& paths, const std::wstring& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

void logException(const char* operation, const std::exception& e)
{
    const std::wstring heading = utf8ToWideLenient(operation) + L" : Exception :";
    KSLOGBLOCKA(TL_ERROR, heading, std::string(e.what()));
}

} // namespace

// ---- Data-source settings ----

bool CacheDataSource::showReportsOn() const
{
    return equalsYes(ShowReports);
}
bool CacheDataSource::includeMyFolderReportsOn() const
{
    return equalsYes(IncludeMyFolderReports);
}

namespace
{
// The base as it was made before names were matched without regard to case:
// the name's letters as spelt, and the digest of the exact name.
std::wstring baseOfSpelling(const std::wstring& dsn)
{
    std::wstring letters;
    for (wchar_t c : dsn) {
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'))
            letters += c;
    }
    const std::wstring digest = digestHex(dsn);
    if (digest.size() < 8)
        return std::wstring();
    return letters + L"-" + digest.substr(0, 8);
}

std::wstring asciiLower(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return text;
}
} // namespace

namespace
{
// Moves from to to unless something is at to: the look for the one name's
// file and this move are not one step, and another process may have saved
// the lists under the one name meanwhile (they are not replaced).
void takeOverWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
        (errno != EINVAL && errno != ENOSYS))
        return;
    // A file system that cannot rename so: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) == 0)
        ::unlink(from.c_str());
}
} // namespace

// Lists saved under a spelling of the name (before names were matched
// without regard to case: the letters as spelt, the digest of the exact
// name) are taken over by the one name of the data source. The spelling is
// told by the file name's letters, and the digest confirms it.
void adoptSpeltLists(const std::string& folder, const std::wstring& dsn, const std::wstring& base,
                     const std::wstring& suffix)
{
    const std::string wanted = wideToUtf8Lenient(suffix);
    const size_t letters = base.find(L'-');
    if (letters == std::wstring::npos)
        return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring name = utf8ToWideLenient(it->path().filename().string());
        if (name.size() != letters + 9 + suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || name[letters] != L'-' ||
            asciiLower(name.substr(0, letters)) != base.substr(0, letters))
            continue;
        // The name with its letters in the file's cases.
        std::wstring spelt = dsn;
        size_t next = 0;
        for (wchar_t& c : spelt) {
            if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))
                c = name[next++];
            else if (c >= L'0' && c <= L'9')
                ++next;
        }
        if (baseOfSpelling(spelt) + suffix != name || baseOfSpelling(spelt) == base)
            continue;
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(it->path(), ignored)))
            takeOverWithoutReplacing(it->path().string(), folder + "/" + wideToUtf8Lenient(base) + wanted);
        return;
    }
}

std::wstring cacheFileBaseName(const std::wstring& dsn)
{
    if (dsn.empty())
        return std::wstring();
    // unixODBC finds a data source whatever the case of its name ("sales"
    // connects to [Sales]): one data source, one set of lists.
    return baseOfSpelling(asciiLower(dsn));
}

// ---- JSON files ----

namespace
{

enum class JsonFileStatus { Ok, Missing, NotRegular, Unreadable, Malformed };

// The cache format nests four levels (root, section, list, item). Deeper files
// are refused: the parser runs iteratively, and a bounded depth keeps the
// later recursive write of the document far from the stack's limit.
constexpr int kMaxJsonDepth = 32;

// Forwards the parser's events to the document and stops at kMaxJsonDepth.
class DepthLimitedHandler
{
  public:
    explicit DepthLimitedHandler(Document& document) : document_(document) {}
    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return document_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document_.Key(text, length, copy); }
    bool StartObject() { return enter() && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType members)
    {
        --depth_;
        return document_.EndObject(members);
    }
    bool StartArray() { return enter() && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements)
    {
        --depth_;
        return document_.EndArray(elements);
    }
    bool tooDeep() const { return tooDeep_; }

  private:
    bool enter()
    {
        tooDeep_ = ++depth_ > kMaxJsonDepth;
        return !tooDeep_;
    }
    Document& document_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

JsonFileStatus readJsonFile(Document& document, const std::string& path, std::string* reason = nullptr)
{
    std::string ignored;
    std::string& why = reason ? *reason : ignored;
    // Only a regular file is read: a symbolic link or a FIFO in the cache's
    // place is somebody else's object.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec == std::errc::not_a_directory) {
        // Something other than a folder stands where the file's folder
        // should be: whatever was configured there cannot be seen, which
        // is no "nothing configured".
        why = "its folder [" + fs::path(path).parent_path().string() + "] is not a folder (" + ec.message() + ")";
        KSLOG(TL_ERROR, L"loadJsonFile: [%hs] cannot be read (%hs)", path, why);
        return JsonFileStatus::Unreadable;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        why = ec.message();
        KSLOG(TL_ERROR, L"loadJsonFile: [%hs] cannot be read (%hs)", path, why);
        return JsonFileStatus::Unreadable;
    }
    if (ec || !fs::exists(status))
        return JsonFileStatus::Missing;
    if (!fs::is_regular_file(status)) {
        why = "not a regular file";
        KSLOG(TL_ERROR, L"loadJsonFile: [%hs] is not a regular file; not read", path);
        return JsonFileStatus::NotRegular;
    }
    std::ifstream in;
    std::vector<char> buffer(kBufferBytes);
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    errno = 0;
    in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        why = errno != 0 ? std::generic_category().message(errno) : std::string("cannot be opened");
        KSLOG(TL_ERROR, L"loadJsonFile: [%hs] cannot be read (%hs)", path, why);
        return JsonFileStatus::Unreadable;
    }
    rapidjson::IStreamWrapper stream(in);
    rapidjson::Reader reader;
    bool tooDeep = false;
    auto generate = [&](Document& target) {
        DepthLimitedHandler handler(target);
        const bool ok =
            !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(stream, handler)
                 .IsError();
        tooDeep = handler.tooDeep();
        return ok;
    };
    Document parsed;
    parsed.Populate(generate);
    if (reader.HasParseError()) {
        why = tooDeep ? std::string("JSON nested too deeply.")
                      : std::string(rapidjson::GetParseError_En(reader.GetParseErrorCode())) + " (at byte " +
                            std::to_string(reader.GetErrorOffset()) + ")";
        KSLOG(TL_INFO, L"%hs", why);
        return JsonFileStatus::Malformed;
    }
    document.Swap(parsed);
    return JsonFileStatus::Ok;
}

} // namespace

Outcome loadJsonFile(Document& document, const std::string& path)
{
    std::string reason;
    switch (readJsonFile(document, path, &reason)) {
    case JsonFileStatus::Ok:
        return Outcome::success();
    case JsonFileStatus::Missing:
        return Outcome::failure(L"the file [" + utf8ToWideLenient(path) + L"] does not exist");
    default:
        return Outcome::failure(L"the file [" + utf8ToWideLenient(path) + L"] cannot be read: " +
                                utf8ToWideLenient(reason));
    }
}

namespace
{
// Why a file cannot be created at path (the system's words), found by trying
// it again: the open that failed logged on its way, which changes errno.
std::string createFailureReason(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return "cannot be created";
    }
    return std::generic_category().message(errno);
}
} // namespace

Outcome saveJsonFile(const Document& document, const std::string& path)
{
    const auto notWritten = [&](const std::string& why) {
        return Outcome::failure(L"the file [" + utf8ToWideLenient(path) + L"] was not written: " +
                                utf8ToWideLenient(why) + L"; it stays as it was");
    };
    rapidjson::StringBuffer text;
    text.Reserve(kBufferBytes);
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);

    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
        KSLOG(TL_ERROR, L"saveJsonFile: [%hs] is not a regular file; not replaced", path);
        return notWritten("it is not a regular file");
    }

    removeLeftoverWrites(path);
    // A finished file is renamed over the old one: readers see the old or the
    // new file, never a half-written one.
    static std::atomic<unsigned> counter{0};
    const std::wstring target = utf8ToWideLenient(path);
    const std::wstring temporary = target + L".tmp" + std::to_wstring(ksplatform::currentProcessId()) + L"." +
                                   std::to_wstring(ksplatform::currentThreadId()) + L"." +
                                   std::to_wstring(counter.fetch_add(1));
    std::ofstream out;
    if (createOrOpenFile(temporary, out, std::ios::out | std::ios::binary | std::ios::trunc) != 0) {
        const std::string why = createFailureReason(nativePath(temporary));
        KSLOG(TL_ERROR, L"saveJsonFile: [%hs] not written: cannot create [%ws] (%hs)", path, temporary, why);
        deletePath(temporary); // whatever a failed open left
        return notWritten("a new file beside it cannot be created (" + why + ")");
    }
    errno = 0;
    out.write(text.GetString(), static_cast<std::streamsize>(text.GetSize()));
    out.close();
    if (!out) {
        const int error = errno;
        const std::string why = error != 0 ? std::generic_category().message(error) : std::string("write error");
        KSLOG(TL_ERROR, L"saveJsonFile: [%hs] not written: writing [%ws] failed (%hs)", path, temporary, why);
        deletePath(temporary);
        return notWritten("writing the new file failed (" + why + ")");
    }
    // On disk before it takes the old file's place: a crash leaves one or the other whole.
    const int synced = ::open(nativePath(temporary).c_str(), O_RDONLY | O_CLOEXEC);
    const bool durable = synced >= 0 && ::fsync(synced) == 0;
    const int syncError = errno;
    if (synced >= 0)
        ::close(synced);
    if (!durable) {
        const std::string why = std::generic_category().message(syncError);
        KSLOG(TL_ERROR, L"saveJsonFile: [%hs] not written: writing [%ws] failed (%hs)", path, temporary, why);
        deletePath(temporary);
        return notWritten("writing the new file failed (" + why + ")");
    }
    std::error_code renamed;
    fs::rename(fs::path(nativePath(temporary)), fs::path(path), renamed);
    if (renamed) {
        KSLOG(TL_ERROR, L"saveJsonFile: cannot replace [%hs] by [%ws] (%hs)", path, temporary, renamed.message());
        deletePath(temporary);
        return notWritten("the new file cannot take its place (" + renamed.message() + ")");
    }
    return Outcome::success();
}

// ---- BICache ----

BICache::BICache() : lock_(std::make_unique<KSSharedMutex2>(kLockName)), document_(std::make_unique<Document>())
{
    document_->SetObject();
}

BICache::~BICache() = default;

std::wstring BICache::getCacheFilePath(const CacheDataSource& source)
{
    if (source.DSN.empty())
        return std::wstring();
    const std::wstring base = cacheFileBaseName(source.DSN);
    if (base.empty())
        return std::wstring();
    // A data folder that is not this user's own holds no list of theirs, and
    // a list found there (anyone may have put it) is never believed.
    if (!userFolderProblem().empty())
        return std::wstring();
    AppConstants& app = getAppConstants();
    createDirectory(app.getCacheFolderPath(), false);
    const std::wstring suffix = std::wstring(L".") + (source.showReportsOn() ? L"Reports" : L"SubjectArea") + L".List";
    const std::wstring path = app.getCacheFolderPath(base + suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(nativePath(path), ec)))
        adoptSpeltLists(nativePath(app.getCacheFolderPath()), source.DSN, base, suffix);
    KSLOG(TL_INFO, L"cacheFilepath : [%ws] :", path);
    return path;
}

Outcome BICache::removeListFiles(const std::wstring& dsn)
{
    const std::wstring base = cacheFileBaseName(dsn);
    if (base.empty())
        return Outcome::failure(L"the data source [" + dsn + L"] gives no cache file name");
    // Nothing of this user's is kept there: nothing of theirs to remove.
    if (!userFolderProblem().empty())
        return Outcome::success();
    CacheLockHold hold(*lock_);
    if (!hold.owns()) {
        KSLOG(TL_ERROR, L"removeListFiles : cache lock not obtained; the lists of [%ws] stay", dsn);
        return Outcome::failure(L"the lock of the cache files was not had in time; the lists of [" + dsn + L"] stay");
    }
    AppConstants& app = getAppConstants();
    std::wstring failed;
    for (const std::wstring& name : {base, baseOfSpelling(dsn)}) {
        for (const wchar_t* kind : {L".Reports.List", L".SubjectArea.List"}) {
            std::error_code ec;
            const std::string path = nativePath(app.getCacheFolderPath(name + kind));
            if (fs::is_regular_file(fs::symlink_status(path, ec)) && !fs::remove(path, ec)) {
                KSLOG(TL_ERROR, L"removeListFiles : [%hs] cannot be removed (%hs)", path, ec.message());
                failed += (failed.empty() ? L"" : L"; ") + (L"the cache file [" + utf8ToWideLenient(path) +
                                                            L"] cannot be removed: " + utf8ToWideLenient(ec.message()));
            }
        }
    }
    return failed.empty() ? Outcome::success() : Outcome::failure(failed);
}

namespace
{
// The failure of a load or update that found the file there but not readable.
Outcome unreadableFile(const std::wstring& path, const std::string& reason)
{
    return Outcome::failure(L"the cache file [" + path + L"] cannot be read: " + utf8ToWideLenient(reason));
}
} // namespace

Result<CacheListFound> BICache::lockedRead(const std::wstring& path)
{
    CacheLockHold hold(*lock_);
    std::string reason;
    switch (readJsonFile(*document_, nativePath(path), &reason)) {
    case JsonFileStatus::Ok:
        if (document_->IsObject())
            return Result<CacheListFound>::success(CacheListFound::listed);
        reason = "it holds no JSON object";
        break;
    case JsonFileStatus::Missing:
        return Result<CacheListFound>::success(CacheListFound::missing);
    default:
        break;
    }
    Outcome failed = unreadableFile(path, reason);
    KSLOG(TL_ERROR, L"BICache: %ws; it is not taken for an empty list", failed.reason());
    return Result<CacheListFound>::failure(std::move(failed));
}

template <class Modify>
Outcome BICache::lockedUpdate(const char* operation, const CacheDataSource& source, bool logEmptyPath, Modify modify)
{
    try {
        if (const std::string refused = userFolderProblem(); !refused.empty() && !source.DSN.empty())
            return Outcome::failure(L"the list is not kept on disk: " + utf8ToWideLenient(refused));
        const std::wstring path = getCacheFilePath(source);
        if (path.empty()) {
            if (logEmptyPath)
                KSLOG(TL_ERROR, L"%hs : Empty cache file path", operation);
            return Outcome::failure(source.DSN.empty()
                                        ? std::wstring(L"the list is kept in a file named by the data source, and "
                                                       L"this one has no name")
                                        : L"the data source [" + source.DSN + L"] gives no cache file name");
        }
        Outcome written = updateFile(operation, path, modify);
        if (!written)
            KSLOG(TL_ERROR, L"%hs : the cache file [%ws] was not written; it stays as it was", operation, path);
        return written;
    } catch (const std::exception& e) {
        logException(operation, e);
        return Outcome::failure(L"the cache file was not written (" + utf8ToWideLenient(e.what()) +
                                L"); it stays as it was");
    }
}

template <class Modify> Outcome BICache::updateFile(const char* operation, const std::wstring& path, Modify& modify)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(hookMutex);
        hook.swap(beforeNextUpdate);
    }
    if (hook)
        hook();
    CacheLockHold hold(*lock_);
    if (!hold.owns()) {
        KSLOG(TL_ERROR, L"%hs : cache lock not obtained; [%ws] not written", operation, path);
        return Outcome::failure(L"the cache file [" + path +
                                L"] was not written: its lock was not had in time (another program holds it); it "
                                L"stays as it was");
    }
    Document fresh;
    fresh.SetObject();
    document_->Swap(fresh);
    // The file is the only record of the lists configured in it: an update
    // never replaces a file it could not read. One that exists but cannot be
    // read (another user's, say), does not parse or holds no JSON object is
    // left as it is, and the update fails with the path and the reason, so
    // that the next load fails loudly too instead of reading a rebuilt file
    // that lacks what the damaged one held. Only an empty file (nothing in
    // it to lose) is written afresh.
    std::string reason;
    const std::string native = nativePath(path);
    JsonFileStatus read = readJsonFile(*document_, native, &reason);
    if (read == JsonFileStatus::Malformed) {
        std::error_code ec;
        if (fs::file_size(native, ec) == 0 && !ec) {
            KSLOG(TL_WARN, L"%hs : [%ws] is empty; written afresh", operation, path);
            read = JsonFileStatus::Ok;
            document_->SetObject();
        }
    }
    const bool notAnObject = read == JsonFileStatus::Ok && !document_->IsObject();
    if (notAnObject)
        reason = "it holds no JSON object";
    if (notAnObject || (read != JsonFileStatus::Ok && read != JsonFileStatus::Missing)) {
        Outcome failed = unreadableFile(path, reason + "; it is not replaced (mend or remove it)");
        KSLOG(TL_ERROR, L"%hs : %ws", operation, failed.reason());
        return failed;
    }
    modify(*document_);
    return saveJsonFile(*document_, nativePath(path));
}

void BICache::GetReportsList(const std::wstring& section, CatalogMap& catalog, const std::wstring& biServer)
{
    forEachItem(sectionList(*document_, utf8(section), kReportList), kReportList, [&](const Value& item) {
        KSLOG(TL_INFO, L"GetReportsList - BIServer Name : %ws", biServer);
        storeSubjectAreaInfo(catalog, fillReportEntry(item, biServer));
    });
}

void BICache::GetFolderList(const std::wstring& section, FolderList& folders)
{
    forEachItem(sectionList(*document_, utf8(section), kFolderList), kFolderList, [&](const Value& item) {
        std::wstring path = stringMember(item, "path");
        if (!path.empty())
            folders.push_back(std::move(path));
    });
}

void BICache::GetSubjectAreaList(const std::wstring& section, CatalogMap& catalog, const std::wstring& biServer)
{
    forEachItem(sectionList(*document_, utf8(section), kSubjectAreaList), kSubjectAreaList, [&](const Value& item) {
        KSLOG(TL_INFO, L"GetSubjectAreaList - BIServer Name : %ws", biServer);
        SubjectAreaInfo area(biServer);
        area.name = stringMember(item, "Name");
        TableInfo placeholder(biServer); // until the tables are described
        placeholder.catalogPath = area.name;
        area.tables.push_back(std::move(placeholder));
        storeSubjectAreaInfo(catalog, area);
    });
}

Result<CacheListFound> BICache::LoadListFromCache(CatalogMap& catalog, FolderList& folders,
                                                  const CacheDataSource& source, const std::wstring& biServer)
{
    KSFUNC(TL_FUNC, "BICache::LoadListFromCache");
    try {
        const std::wstring path = getCacheFilePath(source);
        if (path.empty())
            return Result<CacheListFound>::success(CacheListFound::missing);
        catalog.clear();
        folders.clear();
        // No file: nothing configured yet. A file that cannot be read or does
        // not parse is no empty list (a failure naming the file, logged).
        Result<CacheListFound> read = lockedRead(path);
        if (!read || read.value() == CacheListFound::missing)
            return read;
        std::string shape =
            listShapeProblem(*document_, {utf8(source.UID), std::string(kShared)}, {kReportList, kFolderList});
        if (shape.empty())
            shape =
                listContentProblem(*document_, {utf8(source.UID), std::string(kShared)}, {kReportList, kFolderList});
        if (!shape.empty()) {
            Outcome failed = unreadableFile(path, shape);
            KSLOG(TL_ERROR, L"LoadListFromCache: %ws", failed.reason());
            return Result<CacheListFound>::failure(std::move(failed));
        }
        GetReportsList(source.UID, catalog, biServer);
        GetFolderList(source.UID, folders);
        const CacheListFound found =
            catalog.empty() && folders.empty() ? CacheListFound::nothingForUser : CacheListFound::listed;
        // The shared lists come along, unless they are the ones just read.
        if (source.UID != kSharedSection) {
            GetReportsList(kSharedSection, catalog, biServer);
            GetFolderList(kSharedSection, folders);
        }
        return Result<CacheListFound>::success(found);
    } catch (const std::exception& e) {
        logException("BICache::LoadListFromCache", e);
        catalog.clear();
        folders.clear();
        return Result<CacheListFound>::failure(L"the cache file could not be read: " + utf8ToWideLenient(e.what()));
    }
}

namespace
{

// Replaces the report and folder lists of the user's and the shared section:
// users items to the user, everything else to "shared".
void writeReportSections(Document& document, const CatalogMap& reports, const FolderList& folders,
                         const std::wstring& user)
{
    auto& allocator = document.GetAllocator();
    Value userReports(rapidjson::kArrayType), userFolders(rapidjson::kArrayType);
    Value sharedReports(rapidjson::kArrayType), sharedFolders(rapidjson::kArrayType);
    for (const auto& entry : reports) {
        Value& list = placeForSave(entry.second.item.path) == Placement::User ? userReports : sharedReports;
        list.PushBack(reportItem(entry.second, allocator), allocator);
    }
    for (const std::wstring& folder : folders) {
        Value& list = placeForSave(folder) == Placement::User ? userFolders : sharedFolders;
        list.PushBack(folderItem(folder, allocator), allocator);
    }
    Value& userSection = sectionObject(document, utf8(user));
    listArray(userSection, kReportList, document) = userReports;
    listArray(userSection, kFolderList, document) = userFolders;
    Value& sharedSection = sectionObject(document, kShared);
    listArray(sharedSection, kReportList, document) = sharedReports;
    listArray(sharedSection, kFolderList, document) = sharedFolders;
}

void writeSubjectAreaSection(Document& document, const CatalogMap& areas, const std::wstring& user)
{
    auto& allocator = document.GetAllocator();
    Value list(rapidjson::kArrayType);
    for (const auto& entry : areas) {
        Value item(rapidjson::kObjectType);
        item.AddMember("Name", jsonString(entry.first, allocator), allocator);
        list.PushBack(item, allocator);
    }
    listArray(sectionObject(document, utf8(user)), kSubjectAreaList, document) = list;
}

// The change applied to a list as read: removed keys go, added entries take
// their key's place.
void applyChange(CatalogMap& stored, const CatalogListChange& change)
{
    for (const std::wstring& key : change.removed)
        stored.erase(key);
    for (const auto& item : change.added)
        stored[item.first] = item.second;
}

// Stored folders not removed, then added folders not listed yet, in order.
FolderList applyFolderChange(const FolderList& stored, const CatalogListChange& change)
{
    FolderList kept;
    for (const std::wstring& folder : stored) {
        if (!change.removedFolders.count(folder))
            kept.push_back(folder);
    }
    for (const std::wstring& folder : change.addedFolders) {
        if (std::find(kept.begin(), kept.end(), folder) == kept.end())
            kept.push_back(folder);
    }
    return kept;
}

} // namespace

void BICache::runBeforeNextUpdate(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(hookMutex);
    beforeNextUpdate = std::move(hook);
}

Outcome BICache::SaveListToCache(const CatalogMap& reports, const FolderList& folders, const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::SaveListToCache");
    return lockedUpdate("BICache::SaveListToCache", source, false,
                        [&](Document& document) { writeReportSections(document, reports, folders, source.UID); });
}

Outcome BICache::editListInCache(const std::function<void(CatalogMap&, FolderList&)>& edit,
                                 const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::editListInCache");
    return lockedUpdate("BICache::editListInCache", source, false, [&](Document& document) {
        // The update reads into document_, which the Get* readers read.
        CatalogMap stored;
        FolderList storedFolders;
        GetReportsList(source.UID, stored, std::wstring());
        GetFolderList(source.UID, storedFolders);
        if (source.UID != kSharedSection) {
            GetReportsList(kSharedSection, stored, std::wstring());
            GetFolderList(kSharedSection, storedFolders);
        }
        edit(stored, storedFolders);
        writeReportSections(document, stored, storedFolders, source.UID);
    });
}

Outcome BICache::mergeListIntoCache(const CatalogListChange& change, const CacheDataSource& source)
{
    return editListInCache(
        [&](CatalogMap& stored, FolderList& folders) {
            applyChange(stored, change);
            folders = applyFolderChange(folders, change);
        },
        source);
}

namespace
{

// Appends to the lists named listName of the user's and the shared section
// every item whose path neither lists yet, placed by placeForUpdate.
template <class Items, class PathOf, class MakeItem>
void appendNewItems(Document& document, const std::string& user, const char* listName, const Items& items,
                    PathOf pathOf, MakeItem makeItem)
{
    // A user whose name is the shared section's has no section of their own
    // in the file: their items are not written, never into "shared".
    const bool ownSection = user != kShared;
    Value& sharedList = listArray(sectionObject(document, kShared), listName, document);
    Value& userList = ownSection ? listArray(sectionObject(document, user), listName, document) : sharedList;
    std::vector<std::wstring> known;
    collectPaths(sharedList, known);
    if (ownSection)
        collectPaths(userList, known);
    for (const auto& item : items) {
        const std::wstring& path = pathOf(item);
        const Placement place = placeForUpdate(path);
        if (place == Placement::None || contains(known, path))
            continue;
        if (place == Placement::User && !ownSection) {
            KSLOG(TL_INFO, L"BICache: [%ws] is not recorded: the user's name is that of the shared section", path);
            continue;
        }
        (place == Placement::User ? userList : sharedList).PushBack(makeItem(item), document.GetAllocator());
        known.push_back(path);
    }
}

} // namespace

Outcome BICache::UpdateFolderListToCache(const FolderList& folders, const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::UpdateFolderListToCache");
    return lockedUpdate("BICache::UpdateFolderListToCache", source, false, [&](Document& document) {
        appendNewItems(
            document, utf8(source.UID), kFolderList, folders, [](const std::wstring& folder) { return folder; },
            [&](const std::wstring& folder) { return folderItem(folder, document.GetAllocator()); });
    });
}

Outcome BICache::UpdateReportListToCache(const CatalogMap& reports, const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::UpdateReportListToCache");
    return lockedUpdate("BICache::UpdateReportListToCache", source, false, [&](Document& document) {
        using Report = CatalogMap::value_type;
        appendNewItems(
            document, utf8(source.UID), kReportList, reports, [](const Report& r) { return r.second.item.path; },
            [&](const Report& r) { return reportItem(r.second, document.GetAllocator()); });
    });
}

Outcome BICache::RemoveReportFromCache(const std::wstring& path, const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::RemoveReportFromCache");
    // Only the user's own section: a user named like the shared section has
    // none, and the shared section is never changed by a user's removal.
    if (source.UID == kSharedSection)
        return Outcome::success();
    return lockedUpdate("BICache::RemoveReportFromCache", source, false, [&](Document& document) {
        Value& list = listArray(sectionObject(document, utf8(source.UID)), kReportList, document);
        for (Value* item = list.Begin(); item != list.End();) {
            if (item->IsObject() && stringMember(*item, "path") == path)
                item = list.Erase(item);
            else
                ++item;
        }
    });
}

Result<CacheListFound> BICache::loadSubjectAreaListFromCache(CatalogMap& catalog, const CacheDataSource& source,
                                                             const std::wstring& biServer)
{
    KSFUNC(TL_FUNC, "BICache::loadSubjectAreaListFromCache");
    try {
        const std::wstring path = getCacheFilePath(source);
        if (path.empty()) {
            KSLOG(TL_ERROR, L"loadSubjectAreaListFromCache : Empty cache file path");
            return Result<CacheListFound>::success(CacheListFound::missing);
        }
        catalog.clear();
        Result<CacheListFound> read = lockedRead(path);
        if (!read || read.value() == CacheListFound::missing)
            return read;
        std::string shape = listShapeProblem(*document_, {utf8(source.UID)}, {kSubjectAreaList});
        if (shape.empty())
            shape = listContentProblem(*document_, {utf8(source.UID)}, {kSubjectAreaList});
        if (!shape.empty()) {
            Outcome failed = unreadableFile(path, shape);
            KSLOG(TL_ERROR, L"loadSubjectAreaListFromCache: %ws", failed.reason());
            return Result<CacheListFound>::failure(std::move(failed));
        }
        GetSubjectAreaList(source.UID, catalog, biServer);
        if (catalog.empty()) {
            KSLOG(TL_FUNC, L"Empty Subject Area list ");
            return Result<CacheListFound>::success(CacheListFound::nothingForUser);
        }
        return Result<CacheListFound>::success(CacheListFound::listed);
    } catch (const std::exception& e) {
        logException("BICache::loadSubjectAreaListFromCache", e);
        catalog.clear();
        return Result<CacheListFound>::failure(L"the cache file could not be read: " + utf8ToWideLenient(e.what()));
    }
}

Outcome BICache::saveSubjectAreaListToCache(const CatalogMap& areas, const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::saveSubjectAreaListToCache");
    return lockedUpdate("saveSubjectAreaListToCache", source, true,
                        [&](Document& document) { writeSubjectAreaSection(document, areas, source.UID); });
}

Outcome BICache::editSubjectAreaListInCache(const std::function<void(CatalogMap&)>& edit, const CacheDataSource& source)
{
    KSFUNC(TL_FUNC, "BICache::editSubjectAreaListInCache");
    return lockedUpdate("editSubjectAreaListInCache", source, true, [&](Document& document) {
        CatalogMap stored;
        GetSubjectAreaList(source.UID, stored, std::wstring());
        edit(stored);
        writeSubjectAreaSection(document, stored, source.UID);
    });
}

Outcome BICache::mergeSubjectAreaListIntoCache(const CatalogListChange& change, const CacheDataSource& source)
{
    return editSubjectAreaListInCache([&](CatalogMap& stored) { applyChange(stored, change); }, source);
}
