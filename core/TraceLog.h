// The trace log: one text line per event in a UTF-8 file under <data>/logs,
// optionally mirrored to the debugger channel.
//
// Callers test their level bit before formatting anything:
//     KSLOG(TL_INFO, L"Connected to %ws", server);
//     KSFUNC(TL_FUNC, "CQuorvane::relogin");
// The logger itself looks only at the output bits (file, debugger, flush).
#pragma once
#include "core/MsFormat.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

enum TraceLevel : uint64_t {
    TL_ERROR = 0x1,
    TL_WARN = 0x2,
    TL_INFO = 0x10,
    TL_INFO2 = 0x20,
    TL_INFO3 = 0x40,
    TL_FUNC = 0x100,
    TL_FUNC2 = 0x200,
    TL_FUNC3 = 0x400,
    TL_HTTP = 0x1000, // SOAP/mail request and answer dumps
    TL_ROWVALUES = 0x2000,
    TL_TOFILE = 0x10000,
    TL_TODEBUGGER = 0x20000,
    TL_FLUSH = 0x40000,
};

// Five-character tag of a level bit ("ERROR", "WARN ", "INFO ", ...).
const char* traceTagOf(uint64_t level);

class TraceLog;
extern TraceLog* mainTraceLog;
extern TraceLog* diagnosticsTraceLog;

class TraceLog
{
  public:
    static constexpr uint64_t kDefaultSizeLimit = 0xA00000; // 10,485,760 bytes
    static constexpr size_t kLineChars = 1024;

    // holder: the process-wide pointer that publishes this instance, or null.
    // A holder that already names a live logger keeps it: the session service
    // builds its logger before anything builds the application constants.
    explicit TraceLog(TraceLog** holder = nullptr);
    // Writes the closing line when the file is open.
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Stores folder and module, creates <folder>/logs, sets the flags
    // (level | 0x50003) and (re)opens the file. Null folder: flags and reopen only.
    int initialize(const std::wstring* folder, const std::wstring& module, uint64_t level);
    int initialize(const std::wstring& folder, const std::wstring& module, uint64_t level)
    {
        return initialize(&folder, module, level);
    }
    // Applies the configured level to the flags (level | 0x10003, | 0x40000 with the flush byte).
    void applyLevel(uint64_t level);
    // Always acts on the main logger.
    int setTracingSession(bool on, const std::wstring& suffix);
    // Process exit: writes the closing line, closes the file for good and
    // stops publishing this logger. Later calls on it are harmless: lines go
    // to the debugger channel only.
    void shutdown();

    uint64_t flags() const { return flags_.load(std::memory_order_relaxed); }
    void setFlags(uint64_t f) { flags_.store(f, std::memory_order_relaxed); }
    bool enabled(uint64_t level) const { return (flags() & level) != 0; }
    const std::wstring& filePath() const { return filePath_; }
    // Why the log file could not be opened the last time it was tried: the
    // file and the system's words; empty while it is open (or never tried).
    std::wstring openProblem();
    // Inside a tracing session: why this process's session log cannot be
    // written (openProblem after the module rule has tried the session's
    // file); empty when it is open or no session is on.
    std::wstring tracingProblem();
    const std::wstring& module() const { return module_; }
    // The size above which the log and the dump file are rotated (each keeps
    // one backup, <name>.bak). Tests set a small one here, or for a whole
    // process through QUORVANE_TEST_LOG_SIZE_LIMIT.
    void setSizeLimit(uint64_t bytes);
    uint64_t sizeLimit() const { return sizeLimit_; }
    // Called with a backup's path just before a rotation deletes it, while
    // the rotation holds its lock (no process writes into the backup then).
    // Test programs keep every rotated line through it; null: none.
    using BackupObserver = void (*)(const std::wstring& backupPath);
    static void setBackupObserver(BackupObserver observer);

    template <class... A> int log(uint64_t level, std::wstring_view format, const A&... args)
    {
        const FmtArg list[] = {FmtArg(args)..., FmtArg()};
        return writeFormatted(traceTagOf(level), nullptr, format, list, sizeof...(A));
    }
    template <class... A> int logFunc(const char* function, uint64_t level, std::wstring_view format, const A&... args)
    {
        const FmtArg list[] = {FmtArg(args)..., FmtArg()};
        return writeFormatted(traceTagOf(level), function, format, list, sizeof...(A));
    }
    template <class... A> int logTag(const char* tag, const char* function, std::wstring_view format, const A&... args)
    {
        const FmtArg list[] = {FmtArg(args)..., FmtArg()};
        return writeFormatted(tag, function, format, list, sizeof...(A));
    }
    // A line for the debugger channel only (tag "DBSTR"), whatever the flags;
    // needs no logger, so it works before the application constants exist.
    template <class... A> static void debugString(std::wstring_view format, const A&... args)
    {
        const FmtArg list[] = {FmtArg(args)..., FmtArg()};
        debugStringArgs(format, list, sizeof...(A));
    }

    void logBlock(uint64_t level, const std::wstring& heading, const std::wstring* text);
    void logBlock(uint64_t level, const std::wstring& heading, const std::wstring& text)
    {
        logBlock(level, heading, &text);
    }
    void logBlockA(uint64_t level, const std::wstring& heading, const std::string& text);
    void writeLine(const std::wstring& text);

    // HTTP dump file (<log file>-w.txt) of the main logger.
    void appendHttpDump(const std::wstring& text, bool stamp);
    void appendHttpDumpA(const std::string& text);

    // Formats one line head + message into at most kLineChars characters.
    // Returns false when the message had to be cut (overflow).
    static bool buildLine(std::wstring& line, const char* tag, const char* function, const std::wstring& message);

  private:
    // Appends UTF-8 bytes to the main logger's dump file, with the time stamp line first when asked.
    void appendToHttpDump(const std::string& bytes, bool stamp);
    int writeFormatted(const char* tag, const char* function, std::wstring_view format, const FmtArg* args,
                       size_t count);
    static void debugStringArgs(std::wstring_view format, const FmtArg* args, size_t count);
    void writeRawLocked(const std::wstring& line);
    void applyModuleRuleLocked();
    int openFileLocked();
    void closeFileLocked(bool writeClosingLine);
    void rotateIfLargeLocked();
    // Opens the lock descriptor of the file just opened (see lockFd_).
    void holdOpenedFileLocked(uint64_t device, uint64_t inode);
    void closeLockLocked();
    enum class Append { Written, Moved, Large };
    // Appends the bytes (flushed) under a shared lock on the open file, when
    // the path still names it and, with sizeCheck, it is within the limit.
    Append appendIfCurrentLocked(const std::string& bytes, bool sizeCheck);
    void toDebugger(const std::wstring& text) const;

    // Read by every call site's level test on any thread, written by the
    // settings refresh: atomic, so the test needs no lock.
    std::atomic<uint64_t> flags_{0x5FFFF};
    bool flushByte_ = true;
    bool session_ = false;
    uint64_t sizeLimit_ = kDefaultSizeLimit;
    std::wstring folder_;
    std::wstring module_;
    std::wstring filePath_;
    std::wstring sessionSuffix_;
    std::ofstream file_; // UTF-8 bytes, written by hand
    // Writes are serialised: the report catalog walk logs from several threads.
    // Recursive because opening a file logs through the main logger.
    std::recursive_mutex mutex_;
    TraceLog** holder_ = nullptr;
    bool opening_ = false; // inside openFileLocked: nested lines skip the module rule and the file
    int reopening_ = 0;    // inside a write's reopen: its own lines are written without a second reopen
    // The open log file once more, read-only: every write holds a shared
    // lock on it while it checks that the path still names the file (and
    // its size) and appends; a rotation renames a file only under an
    // exclusive lock. So no line goes into a file after it became a backup.
    int lockFd_ = -1;
    uint64_t fileDevice_ = 0; // identity of the open log file
    uint64_t fileInode_ = 0;
    bool shutDown_ = false; // after shutdown() the file is never opened again
    std::wstring openProblem_;
};

#define KSLOG(level, ...)                                                                                              \
    do {                                                                                                               \
        TraceLog* ks_tl_ = mainTraceLog;                                                                               \
        if (ks_tl_ && ks_tl_->enabled(level))                                                                          \
            ks_tl_->log((level), __VA_ARGS__);                                                                         \
    } while (0)

#define KSLOGF(level, function, ...)                                                                                   \
    do {                                                                                                               \
        TraceLog* ks_tl_ = mainTraceLog;                                                                               \
        if (ks_tl_ && ks_tl_->enabled(level))                                                                          \
            ks_tl_->logFunc((function), (level), __VA_ARGS__);                                                         \
    } while (0)

// Entry trace of a function: KSFUNC(TL_FUNC, "Class::method").
#define KSFUNC(level, function) KSLOGF(level, function, L"")

#define KSLOGBLOCK(level, heading, text)                                                                               \
    do {                                                                                                               \
        TraceLog* ks_tl_ = mainTraceLog;                                                                               \
        if (ks_tl_ && ks_tl_->enabled(level))                                                                          \
            ks_tl_->logBlock((level), (heading), (text));                                                              \
    } while (0)

#define KSLOGBLOCKA(level, heading, text)                                                                              \
    do {                                                                                                               \
        TraceLog* ks_tl_ = mainTraceLog;                                                                               \
        if (ks_tl_ && ks_tl_->enabled(level))                                                                          \
            ks_tl_->logBlockA((level), (heading), (text));                                                             \
    } while (0)
