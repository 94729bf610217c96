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
    const std::wstring& module() const { return module_; }
    // The size above which the log and the dump file are rotated (each keeps
    // one backup, <name>.bak). Tests set a small one here, or for a whole
    // process through QUORVANE_TEST_LOG_SIZE_LIMIT.
    void setSizeLimit(uint64_t bytes);
    uint64_t sizeLimit() const { return sizeLimit_; }
    // How many bytes this process writes into a file between two looks at
    // it (its size, and whether its path still names the file held open).
    uint64_t lookInterval() const;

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
    // Counts what was written; past the interval looks at the file: a file
    // above the limit is rotated, one that another process rotated (its path
    // names another file now) is left for the new one.
    void countWrittenLocked(size_t bytes);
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
    std::ofstream file_;   // UTF-8 bytes, written by hand
    std::string utf8Line_; // the line being written, as UTF-8 (under the lock)
    // Writes are serialised: the report catalog walk logs from several threads.
    // Recursive because opening a file logs through the main logger.
    std::recursive_mutex mutex_;
    TraceLog** holder_ = nullptr;
    bool opening_ = false;              // inside openFileLocked: nested lines skip the module rule and the file
    bool looking_ = false;              // inside countWrittenLocked's look at the file
    uint64_t written_ = 0;              // bytes written into the open log file since the last look
    int64_t lastLook_ = 0;              // second of the last look: a writer looks once a second at least
    uint64_t dumpWritten_ = UINT64_MAX; // the same for the dump file (the first append looks)
    uint64_t fileDevice_ = 0;           // identity of the open log file
    uint64_t fileInode_ = 0;
    bool shutDown_ = false; // after shutdown() the file is never opened again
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
