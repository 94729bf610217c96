#include "core/TraceLog.h"

#include "core/FileHelpers.h"

#include "core/FileSystem.h"
#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

TraceLog* mainTraceLog = nullptr;
TraceLog* diagnosticsTraceLog = nullptr;

namespace fs = std::filesystem;

const char* traceTagOf(uint64_t level)
{
    switch (level) {
    case TL_ERROR:
        return "ERROR";
    case TL_WARN:
        return "WARN ";
    case TL_INFO:
        return "INFO ";
    case TL_INFO2:
        return "INFO2";
    case TL_INFO3:
        return "INFO3";
    case TL_FUNC:
        return "FUNC ";
    case TL_FUNC2:
        return "FUNC2";
    case TL_FUNC3:
        return "FUNC3";
    default:
        return "INFO ";
    }
}

namespace
{

constexpr const char* kLineTimeFormat = "%m/%d/%Y %H:%M:%S";
constexpr uint64_t kAlwaysOn = 0x10003;      // file, ERROR, WARN
constexpr uint64_t kAlwaysOnFlush = 0x50003; // the same with flush per write

// A test sets a small limit for a whole process (child processes included).
uint64_t sizeLimitFromEnvironment(uint64_t fallback)
{
    const char* text = std::getenv("QUORVANE_TEST_LOG_SIZE_LIMIT");
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' && value > 0 ? static_cast<uint64_t>(value) : fallback;
}

bool contains(const std::wstring& s, const wchar_t* part)
{
    return s.find(part) != std::wstring::npos;
}

} // namespace

TraceLog::TraceLog(TraceLog** holder) : sizeLimit_(sizeLimitFromEnvironment(kDefaultSizeLimit)), holder_(holder)
{
    if (holder && !*holder)
        *holder = this;
}

TraceLog::~TraceLog()
{
    try {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        closeFileLocked(true);
    } catch (...) {
    }
    if (holder_ && *holder_ == this)
        *holder_ = nullptr;
}

void TraceLog::shutdown()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (holder_ && *holder_ == this)
        *holder_ = nullptr;
    try {
        closeFileLocked(true);
    } catch (...) {
    }
    shutDown_ = true;
}

namespace
{

// A narrow name (tag, function) as %hs writes it.
void appendNarrow(std::wstring& out, const char* text)
{
    if (!text)
        return;
    for (const char* p = text; *p; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            out += utf8ToWideLenient(std::string(text));
            return;
        }
    }
    for (const char* p = text; *p; ++p)
        out += static_cast<wchar_t>(*p);
}

// The line time, formatted once per second per thread: lines come by the
// thousand per second while a result is read. The cache holds plain
// characters only: a thread_local object with a destructor is gone before the
// exit handlers run, and the logger writes its closing line from one of them.
void appendLineTime(std::wstring& out)
{
    thread_local std::time_t second = static_cast<std::time_t>(-1);
    thread_local wchar_t text[32];
    thread_local size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        const std::wstring formatted = formatLocalTime(kLineTimeFormat, now);
        length = std::min(formatted.size(), sizeof text / sizeof text[0]);
        std::copy_n(formatted.begin(), length, text);
        second = now;
    }
    out.append(text, length);
}

void appendDecimal(std::wstring& out, unsigned long value)
{
    wchar_t digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out += digits[--n];
}

} // namespace

bool TraceLog::buildLine(std::wstring& line, const char* tag, const char* function, const std::wstring& message)
{
    // "[pid] [tid] [time] [tag] [function] " or "[pid] [tid] [time] [tag]       ",
    // put together directly rather than through the formatter.
    // The line is built in place: a caller that passes the same string
    // again reuses its storage.
    std::wstring& head = line;
    head.clear();
    head.reserve(96 + message.size());
    head += L'[';
    appendDecimal(head, static_cast<unsigned long>(ksplatform::currentProcessId()));
    head += L"] [";
    appendDecimal(head, ksplatform::currentThreadId());
    head += L"] [";
    appendLineTime(head);
    head += L"] [";
    appendNarrow(head, tag);
    if (function && function[0]) {
        head += L"] [";
        appendNarrow(head, function);
        head += L"] ";
    } else {
        head += L"]       ";
    }
    const size_t room = kLineChars - 1; // head and message share 1023 characters
    if (head.size() > room)
        head.resize(room);
    const size_t left = room - line.size();
    if (message.size() <= left) {
        line += message;
        line += L'\n';
        return true;
    }
    line.append(message, 0, left);
    return false;
}

void TraceLog::toDebugger(const std::wstring& text) const
{
    if (flags() & TL_TODEBUGGER)
        ksplatform::debuggerOutputA(wideToUtf8Lenient(text));
}

int TraceLog::writeFormatted(const char* tag, const char* function, std::wstring_view format, const FmtArg* args,
                             size_t count)
{
    try {
        // Note_address_masking: masked before the line is cut to its bound,
        // so a cut never leaves the start of a secret behind.
        const std::wstring message = maskAddressSecretsForText(formatMsArgs(format, args, count));
        std::wstring line;
        const bool fits = buildLine(line, tag, function, message);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (fits) {
            toDebugger(line);
            if (flags() & TL_TOFILE) {
                applyModuleRuleLocked();
                writeRawLocked(line);
            }
            return static_cast<int>(line.size());
        }
        if (flags() & TL_TOFILE) {
            applyModuleRuleLocked();
            writeRawLocked(line);
            applyModuleRuleLocked();
            writeRawLocked(L"\n.TEXT TOO LONG..TRUNCATED...\n");
        }
        ksplatform::debuggerOutputA("MYTRACE buffer overflow\n");
        return 0;
    } catch (...) {
        return 0; // logging never throws
    }
}

void TraceLog::debugStringArgs(std::wstring_view format, const FmtArg* args, size_t count)
{
    try {
        std::wstring line;
        buildLine(line, "DBSTR", nullptr, maskAddressSecretsForText(formatMsArgs(format, args, count)));
        ksplatform::debuggerOutputA(wideToUtf8Lenient(line));
    } catch (...) {
    }
}

void TraceLog::writeRawLocked(const std::wstring& input)
{
    // While the file is being opened, the helpers' own lines ("Creating file
    // success...") reach only the debugger: the file starts with its marker.
    if (!file_.is_open() || opening_)
        return;
    // A NUL (a refused statement may hold one) is written as "\0": the log
    // stays text that every tool reads to its end.
    std::wstring withoutNul;
    if (input.find(L'\0') != std::wstring::npos) {
        withoutNul = input;
        replaceAll(withoutNul, std::wstring(1, L'\0'), L"\\0");
    }
    // Note_address_masking: whatever line reaches the file, the user
    // information of an address in it and the secret parameters of a query
    // do not.
    std::wstring masked;
    {
        const std::wstring& line = withoutNul.empty() ? input : withoutNul;
        std::wstring net = maskAddressSecretsForText(line);
        if (net != line)
            masked = std::move(net);
    }
    const std::wstring& text = !masked.empty() ? masked : withoutNul.empty() ? input : withoutNul;
    // Lines are ASCII but for their messages' text: copied straight, the
    // library conversion only when a character needs more than one byte.
    // A local copy: a reopen below writes lines of its own.
    std::string bytes(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<char32_t>(text[i]) >= 0x80) {
            bytes = wideToUtf8Lenient(text);
            break;
        }
        bytes[i] = static_cast<char>(text[i]);
    }
    // The lines a reopen writes itself (marker, start line) go into the file
    // it just opened; a write's own line follows the file the path names.
    if (reopening_ > 0) {
        if (appendIfCurrentLocked(bytes, false) != Append::Written && file_.is_open()) {
            file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            file_.flush();
        }
        return;
    }
    // Others may rotate the file any number of times between two writes:
    // each write looks, under the file's lock, at what the path names.
    for (int attempt = 0; attempt < 8 && file_.is_open(); ++attempt) {
        const Append done = appendIfCurrentLocked(bytes, true);
        if (done == Append::Written)
            return;
        ++reopening_;
        if (done == Append::Moved) {
            // Another process rotated the file: the one held open is a
            // backup now (or gone). The path's file is opened instead.
            file_.close();
            file_.clear();
            closeLockLocked();
        }
        // Large: closed with its closing line, rotated, the new file opened.
        openFileLocked();
        --reopening_;
    }
    // Rotated under this writer at every try: the line goes into the file
    // held rather than nowhere.
    if (file_.is_open()) {
        file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file_.flush();
    }
}

// Module rule, applied before every write to the file. Outside a tracing
// session every logger but the configuration program's and the diagnostics
// one writes into the driver's file; inside one, the driver's and the
// configuration program's files take the session's stamp.
void TraceLog::applyModuleRuleLocked()
{
    // A logger that was never initialised has no folder to write into; its
    // lines go to the debugger only (no file appears in the working folder).
    if (opening_ || shutDown_ || filePath_.empty())
        return;
    std::wstring name = module_;
    if (!session_) {
        if (contains(name, L"quorvanecfg"))
            name = L"quorvanecfg";
        else if (name != L"quorvane" && name != L"quorvane_diagnostics")
            name = L"quorvane";
    } else {
        if (name == L"quorvanecfg")
            name = L"quorvanecfg_" + sessionSuffix_;
        else if (name == L"quorvane")
            name = L"quorvane_" + sessionSuffix_;
    }
    if (name == module_)
        return;
    closeFileLocked(false);
    module_ = name;
    filePath_ = folder_.empty() ? module_ + L".log" : joinPath(joinPath(folder_, L"logs"), module_ + L".log");
    openFileLocked();
}

void TraceLog::closeFileLocked(bool writeClosingLine)
{
    if (!file_.is_open()) {
        closeLockLocked();
        return;
    }
    if (writeClosingLine && !opening_) {
        std::wstring line;
        buildLine(line, "LOG >", "Trace log closed", msFormat(L"file:%ws", filePath_));
        // Into the file only while the path names it (above the limit too:
        // it is closed for its rotation); a file others rotated away is left.
        (void)appendIfCurrentLocked(wideToUtf8Lenient(line), false);
    }
    file_.close();
    file_.clear();
    closeLockLocked();
}

void TraceLog::closeLockLocked()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
}

namespace
{

// A shared lock on the descriptor, waited for a bounded time: a rotation
// holds the exclusive one for a delete and a rename only.
bool lockShared(int fd)
{
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// Whether the path names the file of that identity, with its size.
bool pathNames(const std::string& native, uint64_t device, uint64_t inode, uint64_t& size)
{
    struct stat named {
    };
    if (::lstat(native.c_str(), &named) != 0 || static_cast<uint64_t>(named.st_dev) != device ||
        static_cast<uint64_t>(named.st_ino) != inode)
        return false;
    size = static_cast<uint64_t>(named.st_size);
    return true;
}

// A read-only descriptor of the file at path when it is the file of that
// identity (the one just opened for writing), else -1.
int openLockDescriptor(const std::string& native, uint64_t device, uint64_t inode)
{
    const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat held {
    };
    if (::fstat(fd, &held) != 0 || static_cast<uint64_t>(held.st_dev) != device ||
        static_cast<uint64_t>(held.st_ino) != inode) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::atomic<TraceLog::BackupObserver> backupObserver{nullptr};

} // namespace

void TraceLog::setBackupObserver(BackupObserver observer)
{
    backupObserver.store(observer);
}

void TraceLog::holdOpenedFileLocked(uint64_t device, uint64_t inode)
{
    closeLockLocked();
    fileDevice_ = device;
    fileInode_ = inode;
    lockFd_ = openLockDescriptor(nativePath(filePath_), device, inode);
}

TraceLog::Append TraceLog::appendIfCurrentLocked(const std::string& bytes, bool sizeCheck)
{
    const bool locked = lockFd_ >= 0 && lockShared(lockFd_);
    uint64_t size = 0;
    const bool current = lockFd_ < 0 || pathNames(nativePath(filePath_), fileDevice_, fileInode_, size);
    Append done = Append::Written;
    if (!current && locked)
        done = Append::Moved;
    else if (current && sizeCheck && lockFd_ >= 0 && size > sizeLimit_)
        done = Append::Large;
    if (done == Append::Written) {
        // Flushed before the lock goes: bytes left in the buffer could land
        // after the file was rotated away.
        file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file_.flush();
    }
    if (locked)
        ::flock(lockFd_, LOCK_UN);
    return done;
}

namespace
{

// What a rotation did, for the lines that report it.
struct Rotation {
    bool large = false; // the file was above the limit and a rotation was tried
    bool deleted = false;
    bool renamed = false;
};

// The file at path, when above the limit, becomes path + ".bak" (replacing an
// older one). Several processes write the same files: the rotation holds an
// exclusive lock on the file itself while it looks and renames, and rotates
// only the file that the path still names, so two processes that find the
// file large at once rotate it once (the second finds the new, small file).
Rotation rotateFileIfLarge(const std::wstring& path, uint64_t limit)
{
    Rotation done;
    const std::string native = nativePath(path);
    const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return done;
    // The lock is held for a delete and a rename only: a short, bounded wait.
    bool locked = false;
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (!locked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct stat held {
    }, named{};
    if (locked && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::lstat(native.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && static_cast<uint64_t>(held.st_size) > limit) {
        done.large = true;
        const std::wstring backup = path + L".bak";
        if (const TraceLog::BackupObserver observer = backupObserver.load())
            observer(backup);
        done.deleted = deletePath(backup);
        done.renamed = renamePath(path, backup);
    }
    ::close(fd); // releases the lock
    return done;
}

} // namespace

void TraceLog::setSizeLimit(uint64_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sizeLimit_ = bytes;
}

// Rotation when a file is opened and whenever a look finds it above the size
// limit: the file becomes <name>.bak (replacing an older one). The file is
// closed meanwhile, so these lines reach only the debugger.
void TraceLog::rotateIfLargeLocked()
{
    const Rotation done = rotateFileIfLarge(filePath_, sizeLimit_);
    if (!done.large)
        return;
    const std::wstring backup = filePath_ + L".bak";
    std::wstring line;
    buildLine(line, "LOG  ", "LogFile", msFormat(done.deleted ? L"file deleted:%ws" : L"file not deleted:%ws", backup));
    toDebugger(line);
    buildLine(
        line, "LOG  ", "LogFile",
        msFormat(done.renamed ? L"file renamed:%ws --> %ws " : L"file not renamed:%ws --> %ws", filePath_, backup));
    toDebugger(line);
}

int TraceLog::openFileLocked()
{
    closeFileLocked(true);
    if (filePath_.empty() || shutDown_)
        return -1;
    // A file that cannot be opened never stops the caller: its lines keep
    // going to the debugger channel, and only a module change or a new
    // initialize tries the file again.
    opening_ = true;
    rotateIfLargeLocked();
    int rc = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const GrantedOpen opened =
            openGrantedFile(filePath_, file_, std::ios::out | std::ios::app | std::ios::binary, grantQuietly);
        rc = opened.error;
        // ENOENT: found, then renamed away by another's rotation before it
        // was opened: the path's new file is tried.
        if (rc == ENOENT)
            continue;
        if (rc != 0)
            break;
        holdOpenedFileLocked(opened.device, opened.inode);
        if (lockFd_ >= 0)
            break;
        // Rotated between the two opens: the path's new file is taken.
        file_.close();
        file_.clear();
        rc = ENOENT;
    }
    opening_ = false;
    if (rc != 0 || !file_.is_open()) {
        // Kept for whoever turned the log on (the tracing start says it).
        openProblem_ = L"the log file " + filePath_ + L" could not be opened";
        const std::wstring logs = filePath_.substr(0, filePath_.find_last_of(L'/'));
        if (rc == ENOENT && checkFileExists(logs) != 0)
            openProblem_ += L": its folder " + logs + L" is not there and could not be made";
        else if (rc != 0)
            openProblem_ += L": " + utf8ToWideLenient(std::strerror(rc));
        debugString(L"Unable to open log file...%ws", filePath_);
        return -1;
    }
    openProblem_.clear();
    // The marker and the start line go into this very file, in one write:
    // another process opening the file at the same moment writes its own
    // pair, never between them.
    ++reopening_;
    std::wstring line(1, static_cast<wchar_t>(0x263B));
    std::wstring started;
    buildLine(started, "LOG <", "Trace log Started", msFormat(L"file:%ws, level:%04X", filePath_, flags()));
    line += started;
    writeRawLocked(line);
    --reopening_;
    return 0;
}

std::wstring TraceLog::openProblem()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return openProblem_;
}

std::wstring TraceLog::tracingProblem()
{
    try {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!session_ || shutDown_ || filePath_.empty())
            return std::wstring();
        // The session's file is taken at the next write; taken now, so that
        // the answer is about the file the session's lines go to.
        applyModuleRuleLocked();
        return file_.is_open() ? std::wstring() : openProblem_;
    } catch (...) {
        return std::wstring();
    }
}

int TraceLog::initialize(const std::wstring* folder, const std::wstring& module, uint64_t level)
{
    try {
        // A folder another user owns, or one others may change (or below
        // one), gets no log of this user's.
        std::string refused;
        if (folder && !folder->empty()) {
            const std::string native = nativePath(*folder);
            const std::string why = ksplatform::ownFolderPlaceProblem(native, true);
            if (!why.empty())
                refused = "the folder " + native + " is not this user's own: " + why;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (folder) {
            folder_ = *folder;
            module_ = module;
            if (!refused.empty()) {
                // Its lines go to the debugger channel only.
                closeFileLocked(false);
                filePath_.clear();
                openProblem_ = utf8ToWideLenient(refused);
                setFlags(level | (flushByte_ ? kAlwaysOnFlush : kAlwaysOn));
                return -1;
            }
            if (!folder_.empty()) {
                const std::wstring logs = joinPath(folder_, L"logs");
                if (checkFileExists(logs) != 0 && makeFolderLevels(logs, grantQuietly) == 0)
                    grantQuietly(logs);
                filePath_ = joinPath(logs, module_ + L".log");
            } else {
                filePath_ = module_ + L".log";
            }
        }
        setFlags(level | (flushByte_ ? kAlwaysOnFlush : kAlwaysOn));
        return openFileLocked();
    } catch (...) {
        return -1;
    }
}

void TraceLog::applyLevel(uint64_t level)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    setFlags(level | (flushByte_ ? kAlwaysOnFlush : kAlwaysOn));
}

int TraceLog::setTracingSession(bool on, const std::wstring& suffix)
{
    TraceLog* target = mainTraceLog ? mainTraceLog : this;
    std::lock_guard<std::recursive_mutex> lock(target->mutex_);
    target->session_ = on;
    target->sessionSuffix_ = suffix;
    return 0;
}

void TraceLog::logBlock(uint64_t level, const std::wstring& heading, const std::wstring* text)
{
    try {
        if (!heading.empty())
            log(level, L"%ws", heading);
        if (!text)
            return;
        // Every line indented by eight blanks, carriage returns left out;
        // built in one pass (a statement may be 100,000 characters long).
        // Masked before the lines are indented and carriage returns left out
        // (an address may run across them as it is read).
        const std::wstring in = maskAddressSecretsForText(*text);
        std::wstring body;
        body.reserve(in.size() + 8 + 8 * static_cast<size_t>(std::count(in.begin(), in.end(), L'\n')));
        body.append(8, L' ');
        for (size_t at = 0; at < in.size();) {
            const size_t stop = std::min(in.find_first_of(L"\r\n", at), in.size());
            body.append(in, at, stop - at);
            if (stop < in.size() && in[stop] == L'\n')
                body.append(L"\n        ");
            at = stop + 1;
        }
        writeLine(body);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        toDebugger(body);
    } catch (...) {
    }
}

void TraceLog::logBlockA(uint64_t level, const std::wstring& heading, const std::string& text)
{
    const std::wstring wide = utf8ToWideLenient(text);
    logBlock(level, heading, &wide);
}

// Not gated by the file bit: a block's body reaches an open file even when
// lines are not written.
void TraceLog::writeLine(const std::wstring& text)
{
    try {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // One write: another process's line never lands between the text
        // and its line end.
        applyModuleRuleLocked();
        writeRawLocked(text + L"\n");
    } catch (...) {
    }
}

// The HTTP dump file is the main logger's, whatever instance is called.
void TraceLog::appendHttpDump(const std::wstring& text, bool stamp)
{
    try {
        appendToHttpDump(wideToUtf8Lenient(text), stamp);
    } catch (...) {
    }
}

// Response bodies are UTF-8 already: written unchanged, always stamped.
void TraceLog::appendHttpDumpA(const std::string& text)
{
    appendToHttpDump(text, true);
}

void TraceLog::appendToHttpDump(const std::string& bytes, bool stamp)
{
    TraceLog* owner = mainTraceLog ? mainTraceLog : this;
    try {
        std::lock_guard<std::recursive_mutex> lock(owner->mutex_);
        if (owner->filePath_.empty() || owner->shutDown_)
            return;
        const std::wstring dumpPath = owner->filePath_ + L"-w.txt";
        const std::string native = nativePath(dumpPath);
        std::string text;
        if (stamp)
            text = "[" + wideToUtf8Lenient(formatLocalTime(kLineTimeFormat)) + "]\n";
        // Note_address_masking.
        text += maskAddressSecretsForText(bytes);
        if (bytes.find('\0') != std::string::npos)
            replaceAllA(text, std::string(1, '\0'), "\\0");
        // Opened for each append; like the log, the text goes in under a
        // shared lock only while the path names the file opened and it is
        // within the limit (<name>-w.txt.bak kept).
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::ofstream dump;
            const GrantedOpen opened =
                openGrantedFile(dumpPath, dump, std::ios::out | std::ios::app | std::ios::binary, grantQuietly);
            if (opened.error == ENOENT)
                continue; // rotated away between its creation and its opening
            if (opened.error != 0)
                return;
            const int lockFd = openLockDescriptor(native, opened.device, opened.inode);
            const bool locked = lockFd >= 0 && lockShared(lockFd);
            uint64_t size = 0;
            const bool current = locked && pathNames(native, opened.device, opened.inode, size);
            const bool fits = current && size <= owner->sizeLimit_;
            // A file that cannot be locked gets the text as it is; so does the
            // last try of a file rotated under this writer at every try.
            const bool anyway = attempt == 7 || (lockFd >= 0 && !locked);
            if (fits || anyway) {
                dump.write(text.data(), static_cast<std::streamsize>(text.size()));
                dump.flush(); // before the lock goes
            }
            if (lockFd >= 0)
                ::close(lockFd); // releases the lock
            if (fits || anyway)
                return;
            dump.close();
            if (current)
                rotateFileIfLarge(dumpPath, owner->sizeLimit_);
        }
    } catch (...) {
    }
}
