/*
 * Runs TraceLog against real files in a temporary folder and reads back what it wrote: line
 * layout, length limit, flags, module names, tracing sessions, HTTP dumps, rotation and writers in
 * parallel. Most tests follow one path: build a logger, initialize() it on the folder, write, then
 * read the file while the logger is still alive. The process-wide mainTraceLog is the shared
 * state, so the fixture sets it aside for each test. Cases that could hang or that change the
 * process run in a forked child, and the multi-process tests start a probe program and compare the
 * files afterwards.
 */
#include "core/TraceLog.h"

#include "TestSupport.h"
#include "core/TextHelpers.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>
#include <thread>

using testsupport::DebuggerCapture;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace
{

// A log file begins with this marker, so finding it at offset 0 shows that a file was newly
// started.
const std::string kStartMarker = "\xE2\x98\xBB"; // U+263B in UTF-8

// Each test owns the process-wide main-logger pointer while it runs, so a
// logger built by another test in the same process cannot interfere.
class TraceLogTest : public ::testing::Test
{
  protected:
    // A logger built with &mainTraceLog publishes itself only when that pointer is empty, so it
    // has to be cleared, not just remembered.
    void SetUp() override
    {
        savedMain_ = mainTraceLog;
        mainTraceLog = nullptr;
    }
    // The loggers of a test are locals of its body and are gone by now, so none of them can clear
    // the pointer after it is restored.
    void TearDown() override { mainTraceLog = savedMain_; }

    fs::path logsDir() const { return dir.path() / "logs"; }
    fs::path logFile(const std::string& module) const { return logsDir() / (module + ".log"); }

    // GoogleTest builds a new fixture object for each test, so each starts with an empty folder,
    // which is deleted with the object.
    TempDir dir;

  private:
    TraceLog* savedMain_ = nullptr;
};

// Measures the part of a line before its text by building a line with empty text. It can't be a
// constant, because the head holds the process number, whose digit count varies from run to run.
size_t headLength(const char* tag, const char* function)
{
    std::wstring line;
    TraceLog::buildLine(line, tag, function, L"");
    return line.size() - 1; // without the line feed
}

} // namespace

TEST_F(TraceLogTest, StartsWithMarkerAndStartLineAndEndsWithClosingLine)
{
    {
        // The inner block ends the logger before the file is read: the closing line is written by
        // its destruction.
        TraceLog log;
        ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
        // initialize() adds bits of its own to the level it is given: 287 is 0x11F, and with
        // 0x50003 that makes 0x5011F, the level the start line shows.
        EXPECT_EQ(log.flags(), 287u | 0x50003u);
        log.log(TL_INFO, L"hello %ws %d", L"w\u00e9rld", 7);
    }
    const auto lines = splitLines(readFile(logFile("quorvane")));
    ASSERT_EQ(lines.size(), 3u);
    const std::string path = logFile("quorvane").string();
    const boost::regex start("\xE2\x98\xBB\\[\\d+\\] \\[\\d+\\] \\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\] "
                             "\\[LOG <\\] \\[Trace log Started\\] file:(.*), level:5011F");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(lines[0], m, start)) << lines[0];
    EXPECT_EQ(m[1], path);
    // With no function name, blanks stand where the bracketed name would be. The wide argument
    // arrives in the file as UTF-8.
    const boost::regex info("\\[(\\d+)\\] \\[\\d+\\] \\[[0-9/: ]{19}\\] \\[INFO \\]       hello w\xC3\xA9rld 7");
    ASSERT_TRUE(boost::regex_match(lines[1], m, info)) << lines[1];
    // The first bracketed number is the process id.
    EXPECT_EQ(std::stol(m[1]), static_cast<long>(::getpid()));
    EXPECT_TRUE(boost::regex_match(lines[2], boost::regex("\\[\\d+\\] \\[\\d+\\] \\[[0-9/: ]{19}\\] \\[LOG >\\] "
                                                          "\\[Trace log closed\\] file:" +
                                                          path)))
        << lines[2];
}

TEST_F(TraceLogTest, AnUninitialisedLoggerCreatesNoFile)
{
    // The working directory belongs to the whole process, so it is changed in a child only. The
    // child leaves through _exit(), so the fixture's folder is deleted by the parent alone.
    const int rc = testsupport::runInChild([&] {
        if (::chdir(dir.path().c_str()) != 0)
            return 1;
        // Published as the main logger, because dumps go through that one; otherwise the dump call
        // below would prove nothing.
        TraceLog log(&mainTraceLog);
        log.log(TL_ERROR, L"before initialize");
        log.writeLine(L"raw before initialize");
        log.appendHttpDump(L"dump", true);
        // An uninitialised logger has no folder, so a file opened by a relative name would turn up
        // in the current directory. Result 1 means the directory change failed, 2 that something
        // was created, and 99 comes from runInChild() when the body throws.
        return fs::is_empty(dir.path()) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(TraceLogTest, AHolderKeepsTheLoggerPublishedFirst)
{
    TraceLog first(&mainTraceLog);
    {
        // The second logger finds the holder taken and leaves it alone, both when it is built and
        // when it is destroyed. Clearing it on destruction would leave the first logger alive but
        // unpublished.
        TraceLog second(&mainTraceLog);
        EXPECT_EQ(mainTraceLog, &first);
    }
    EXPECT_EQ(mainTraceLog, &first);
}

TEST_F(TraceLogTest, EmptyFunctionNameWritesTheSameHeadAsNone)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
    log.log(TL_WARN, L"A");
    log.logFunc("", TL_WARN, L"A");
    // A null pointer still prints as 16 digits, so the column width does not depend on the value.
    log.logFunc("CKS::fn", TL_FUNC, L"h:%p", nullptr);
    const auto lines = splitLines(readFile(logFile("quorvane")));
    // The start line and three messages. The logger is still alive, so there is no closing line,
    // and the messages are in the file without it having to be closed.
    ASSERT_EQ(lines.size(), 4u);
    // Cuts off the parts that vary. It finds the second "] [", which ends the two numbers, steps
    // over its 3 characters, then over 21 more: 19 for date and time and 2 for the bracket and
    // blank behind them.
    auto afterTime = [](const std::string& l) { return l.substr(l.find("] [", l.find("] [") + 3) + 3 + 21); };
    EXPECT_EQ(afterTime(lines[1]), "[WARN ]       A");
    EXPECT_EQ(afterTime(lines[2]), "[WARN ]       A");
    EXPECT_EQ(afterTime(lines[3]), "[FUNC ] [CKS::fn] h:0000000000000000");
}

TEST_F(TraceLogTest, LineOf1023CharactersFitsAndOneMoreIsCut)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287 | TL_TODEBUGGER), 0);
    // The text length that fills a line to exactly 1023 characters, with the line feed as number
    // 1024.
    const size_t room = 1023 - headLength("INFO ", nullptr);
    // Non-ASCII characters: the limit counts characters, the file holds UTF-8.
    const std::wstring fits(room, L'\u00e9');
    const std::wstring tooLong(room + 1, L'x');
    // Created after initialize(), so whatever was sent while the file was opened is not in the
    // count below.
    DebuggerCapture debugger;
    // The return value counts characters with the line feed: 1023 + 1. A line that had to be cut
    // returns 0 instead, though its shortened text still goes to the file.
    EXPECT_EQ(log.log(TL_INFO, L"%ws", fits), 1024);
    EXPECT_FALSE(debugger.contains("MYTRACE buffer overflow"));
    EXPECT_EQ(log.log(TL_INFO, L"%ws", tooLong), 0);
    EXPECT_EQ(debugger.taken().size(), 2u); // the whole line, then only the overflow note
    EXPECT_EQ(debugger.taken().back(), "MYTRACE buffer overflow\n");

    const auto lines = splitLines(readFile(logFile("quorvane")));
    // The start line, the line that fits, the cut line, and the note about the cut.
    ASSERT_EQ(lines.size(), 4u);
    // Converted back before counting, because each é takes two bytes and the byte length would
    // exceed 1023. The cut line is plain ASCII, so its bytes can be counted directly.
    EXPECT_EQ(utf8ToWide(lines[1]).size(), 1023u);
    EXPECT_EQ(utf8ToWide(lines[1]).substr(1023 - room), fits);
    EXPECT_EQ(lines[2].size(), 1023u);
    EXPECT_EQ(lines[2].substr(1023 - room), std::string(room, 'x'));
    EXPECT_EQ(lines[3], ".TEXT TOO LONG..TRUNCATED..."); // the cut line has no line feed of its own
}

TEST_F(TraceLogTest, WithoutTheFileBitLinesStayOutButBlockBodiesGoIn)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
    // The cast comes before the complement, so that every bit of the 64-bit flags other than this
    // one survives the mask.
    log.setFlags(log.flags() & ~static_cast<uint64_t>(TL_TOFILE));
    log.log(TL_INFO, L"not written");
    // The heading is subject to the file bit like any line, but the body is written regardless.
    log.logBlock(TL_ERROR, L"readConfigFile: Exception :", L"first\r\nsecond");
    const std::string text = readFile(logFile("quorvane"));
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.find("readConfigFile"), std::string::npos);
    // CR LF becomes a plain line feed, and each body line is indented by eight blanks. The first
    // line feed in the searched text is the end of the start line, which shows that nothing came
    // between.
    EXPECT_NE(text.find("\n        first\n        second\n"), std::string::npos) << text;

    log.setFlags(log.flags() | TL_TOFILE);
    log.logBlockA(TL_ERROR, L"heading", "caf\xC3\xA9");
    // An empty heading with a null body adds not even an empty line, so the body of the call
    // before is still the last line checked below.
    log.logBlock(TL_ERROR, L"", nullptr); // nothing at all
    const auto lines = splitLines(readFile(logFile("quorvane")));
    // Asserted because the index size() - 2 would wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("[ERROR]       heading"), std::string::npos);
    EXPECT_EQ(lines.back(), "        caf\xC3\xA9");
}

TEST_F(TraceLogTest, WriteLineWritesTextAsItIs)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
    log.writeLine(L"raw \u4e2d");
    // Equality with the whole last line shows that writeLine() puts no process number, time or tag
    // in front.
    EXPECT_EQ(splitLines(readFile(logFile("quorvane"))).back(), "raw \xE4\xB8\xAD");
}

// A text holding U+0000 (a refused statement may) keeps the log and the
// dump text: the NUL is written as "\0".
TEST_F(TraceLogTest, ANulIsWrittenAsAnEscapeNeverAsAByte)
{
    // It has to be the main logger: the dump text is written to the dump file of whichever logger
    // is published there.
    TraceLog log(&mainTraceLog);
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287 | TL_HTTP), 0);
    // The NUL is added as a single character, because a literal with a NUL inside would end there
    // when turned into a string.
    log.writeLine(std::wstring(L"SELECT 'a") + L'\0' + L"b'");
    // The length is given for the same reason: 3 characters, the NUL and 4 more make 8.
    log.appendHttpDumpA(std::string("<a>\0</a>", 8));
    const std::string text = readFile(logFile("quorvane"));
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("SELECT 'a\\0b'"), std::string::npos) << text;
    const std::string dump = readFile(dir.path() / "logs" / "quorvane.log-w.txt");
    EXPECT_EQ(dump.find('\0'), std::string::npos);
    EXPECT_NE(dump.find("<a>\\0</a>"), std::string::npos) << dump;
}

TEST_F(TraceLogTest, RotatesOnlyAboveTheSizeLimit)
{
    // The limit is 10 x 1024 x 1024 = 10485760 bytes, and a file of exactly that size still stays.
    // One byte more moves it aside.
    const struct {
        uintmax_t size;
        bool rotated;
    } cases[] = {{10485760, false}, {10485761, true}};
    for (const auto& c : cases) {
        TempDir folder;
        const fs::path logs = folder.path() / "logs";
        fs::create_directories(logs);
        const fs::path file = logs / "quorvane.log";
        const fs::path backup = logs / "quorvane.log.bak";
        {
            // A backup from earlier, so the rotation has to remove it before the rename, and the
            // other row can show it untouched.
            std::ofstream(backup) << "older backup";
        }
        {
            std::ofstream(file) << "x";
        }
        fs::resize_file(file, c.size); // sparse: no 10 MB written

        // Must exist before initialize(), since the rotation and its messages happen in that call.
        DebuggerCapture debugger;
        TraceLog log;
        log.setFlags(log.flags() | TL_TODEBUGGER);
        ASSERT_EQ(log.initialize(folder.wide(), L"quorvane", 287 | TL_TODEBUGGER), 0);
        if (c.rotated) {
            // The backup is now the old log, byte for byte in size, and no longer the few
            // characters written above.
            EXPECT_EQ(fs::file_size(backup), c.size);
            const std::string fresh = readFile(file);
            // rfind() with position 0 tests only the start of the text, so 0 means the new file
            // begins with the marker.
            EXPECT_EQ(fresh.rfind(kStartMarker, 0), 0u);
            EXPECT_EQ(splitLines(fresh).size(), 1u);
            EXPECT_TRUE(debugger.contains("[LOG  ] [LogFile] file deleted:" + backup.string()));
            EXPECT_TRUE(debugger.contains("[LOG  ] [LogFile] file renamed:" + file.string() + " --> " +
                                          backup.string() + " \n"));
        } else {
            EXPECT_EQ(readFile(backup), "older backup");
            // No rotation: the start line was appended to the existing file, which is now larger
            // than before.
            EXPECT_GT(fs::file_size(file), c.size);
        }
    }
}

TEST_F(TraceLogTest, FailedRotationKeepsLoggingIntoTheLargeFile)
{
    const fs::path file = logFile("quorvane");
    const fs::path backup = logsDir() / "quorvane.log.bak";
    // A folder with something in it can be neither removed as a file nor replaced by a rename, so
    // both steps of the rotation fail. The call also creates the logs folder that the next stream
    // needs.
    fs::create_directories(backup / "occupied"); // neither deletable nor a rename target
    {
        std::ofstream(file) << "x";
    }
    fs::resize_file(file, 10485761);

    DebuggerCapture debugger;
    TraceLog log;
    // Success in spite of the failed rotation: an oversized log counts as better than none.
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287 | TL_TODEBUGGER), 0);
    log.log(TL_INFO, L"after failed rotation");
    EXPECT_TRUE(debugger.contains("[LOG  ] [LogFile] file not deleted:" + backup.string()));
    EXPECT_TRUE(
        debugger.contains("[LOG  ] [LogFile] file not renamed:" + file.string() + " --> " + backup.string() + "\n"));
    // The start line and the message were added to the large file, and the obstacle is still in
    // place.
    EXPECT_GT(fs::file_size(file), 10485761u);
    EXPECT_TRUE(fs::is_directory(backup / "occupied"));
}

TEST_F(TraceLogTest, ServiceModuleWritesIntoTheDriverFile)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"ksqvservice", 287), 0);
    log.log(TL_INFO, L"first service line");
    // Outside a tracing session this module name is replaced by the driver's, so module() differs
    // from the name passed in.
    EXPECT_EQ(log.module(), L"quorvane");
    EXPECT_NE(readFile(logFile("quorvane")).find("first service line"), std::string::npos);
    // readFile() gives empty text for a missing file, so this holds whether or not a file of that
    // name exists.
    EXPECT_EQ(readFile(logFile("ksqvservice")).find("first service line"), std::string::npos);
}

TEST_F(TraceLogTest, ModuleRuleOutsideAndInsideATracingSession)
{
    // Outside a session a stamp at the end of the name is dropped. Inside one, a name without a
    // stamp gets the session's, and a name that has one keeps its own. The diagnostics name stays
    // the same both ways, and the service name turns into the driver's only outside.
    const struct {
        const wchar_t* module;
        const wchar_t* outside;
        const wchar_t* inside; // with the session stamp 052322_1405
    } cases[] = {
        {L"quorvane", L"quorvane", L"quorvane_052322_1405"},
        {L"quorvane_diagnostics", L"quorvane_diagnostics", L"quorvane_diagnostics"},
        {L"quorvanecfg", L"quorvanecfg", L"quorvanecfg_052322_1405"},
        {L"quorvanecfg_010101_0101", L"quorvanecfg", L"quorvanecfg_010101_0101"},
        {L"quorvane_010101_0101", L"quorvane", L"quorvane_010101_0101"},
        {L"ksqvservice", L"quorvane", L"ksqvservice"},
    };
    for (const auto& c : cases) {
        for (bool session : {false, true}) {
            TempDir folder;
            TraceLog log(&mainTraceLog);
            // Also shows that the logger of the previous pass withdrew itself; otherwise this one
            // would not have been published.
            ASSERT_EQ(mainTraceLog, &log);
            // Set before initialize(), so the file name is right from the first line and no file
            // under the other name is needed.
            log.setTracingSession(session, L"052322_1405");
            log.initialize(folder.wide(), c.module, 287);
            log.log(TL_INFO, L"probe line");
            const std::wstring expected = session ? c.inside : c.outside;
            EXPECT_EQ(log.module(), expected) << wideToUtf8(c.module) << " session " << session;
            const fs::path file = folder.path() / "logs" / (expected + L".log");
            EXPECT_NE(readFile(file).find("probe line"), std::string::npos) << file;
        }
    }
    EXPECT_EQ(mainTraceLog, nullptr); // a destroyed logger unpublishes itself
}

TEST_F(TraceLogTest, TracingSessionSetOnAnyLoggerChangesTheMainOne)
{
    TraceLog mainLog(&mainTraceLog);
    // Not published, so it stands for any other logger in the process.
    TraceLog diagnostics;
    ASSERT_EQ(mainLog.initialize(dir.wide(), L"quorvane", 287), 0);
    ASSERT_EQ(diagnostics.initialize(dir.wide(), L"quorvane_diagnostics", 287), 0);

    // Called on the diagnostics logger, yet it is the main logger that moves to a stamped file;
    // the diagnostics file keeps its name.
    EXPECT_EQ(diagnostics.setTracingSession(true, L"052322_1405"), 0);
    mainLog.log(TL_INFO, L"during session");
    diagnostics.log(TL_INFO, L"diagnostics line");
    EXPECT_NE(readFile(logFile("quorvane_052322_1405")).find("during session"), std::string::npos);
    EXPECT_NE(readFile(logFile("quorvane_diagnostics")).find("diagnostics line"), std::string::npos);

    // Ending the session takes the main logger back to its plain file without another
    // initialize().
    diagnostics.setTracingSession(false, L"");
    mainLog.log(TL_INFO, L"after session");
    EXPECT_EQ(mainLog.module(), L"quorvane");
    EXPECT_NE(readFile(logFile("quorvane")).find("after session"), std::string::npos);
    EXPECT_EQ(readFile(logFile("quorvane_052322_1405")).find("after session"), std::string::npos);
}

TEST_F(TraceLogTest, HttpDumpsGoToTheMainLoggersDumpFile)
{
    TraceLog mainLog(&mainTraceLog);
    // Never initialised, so it has no file of its own and its text can only end up in the main
    // logger's dump.
    TraceLog other;
    ASSERT_EQ(mainLog.initialize(dir.wide(), L"quorvane", 287 | TL_HTTP), 0);
    // The flag decides whether a line with date and time is put in front. The narrow variant puts
    // it there when no flag is given.
    other.appendHttpDump(L"\n\nSQL-REQUEST: <<<\n", false);
    other.appendHttpDump(L"select \u00e9", true);
    mainLog.appendHttpDumpA("<a>\xC3\xA9</a>");
    const std::string dump = readFile(dir.path() / "logs" / "quorvane.log-w.txt");
    // The whole file has to match, which shows that no line feed is added after a text: the second
    // time stamp follows straight after the é.
    const boost::regex expected("\n\nSQL-REQUEST: <<<\n"
                                "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\nselect \xC3\xA9"
                                "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\n<a>\xC3\xA9</a>");
    EXPECT_TRUE(boost::regex_match(dump, expected)) << dump;
}

TEST_F(TraceLogTest, DebugStringReachesOnlyTheDebugger)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
    DebuggerCapture debugger;
    // A static call that needs no logger and no debugger bit: the logger above was initialised
    // without TL_TODEBUGGER, and the line still arrives.
    TraceLog::debugString(L"<<<< QAMode: %d, PreviewMode: %d  >>>>", 1, 0);
    ASSERT_EQ(debugger.taken().size(), 1u);
    EXPECT_TRUE(boost::regex_match(debugger.taken()[0],
                                   boost::regex("\\[\\d+\\] \\[\\d+\\] \\[[0-9/: ]{19}\\] \\[DBSTR\\]       "
                                                "<<<< QAMode: 1, PreviewMode: 0  >>>>\n")))
        << debugger.taken()[0];
    EXPECT_EQ(readFile(logFile("quorvane")).find("QAMode"), std::string::npos);
}

TEST_F(TraceLogTest, AFileThatCannotBeOpenedNeverBlocksAndLinesGoToTheDebugger)
{
    enum class Obstacle { Folder, Fifo, Symlink };
    // Three things that can stand where the log file should be. A folder can't be opened for
    // writing, a FIFO makes a plain open wait for a reader, and a link would lead the log into
    // another file.
    for (Obstacle obstacle : {Obstacle::Folder, Obstacle::Fifo, Obstacle::Symlink}) {
        TempDir folder;
        const fs::path logs = folder.path() / "logs";
        fs::create_directories(logs);
        const fs::path file = logs / "quorvane.log";
        const fs::path target = folder.path() / "elsewhere.txt";
        switch (obstacle) {
        case Obstacle::Folder:
            fs::create_directory(file);
            break;
        case Obstacle::Fifo:
            ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
            break;
        case Obstacle::Symlink: {
            std::ofstream(target) << "keep";
        }
            fs::create_symlink(target, file);
            break;
        }
        // In a child with a time limit: a FIFO without a reader would hang an
        // open that waits.
        const int rc = testsupport::runInChild([&] {
            // Created in the child, because the captured lines live in that process's memory and
            // the parent would never see them.
            DebuggerCapture debugger;
            TraceLog log;
            // The result is -1, but the logger stays usable: the message below returns a positive
            // length and reaches the debugger channel.
            if (log.initialize(folder.wide(), L"quorvane", 287 | TL_TODEBUGGER) != -1)
                return 1;
            if (!debugger.contains("Unable to open log file..." + file.string()))
                return 2;
            if (log.log(TL_INFO, L"still logging") <= 0 || !debugger.contains("still logging"))
                return 3;
            return 0;
        });
        // 1, 2 or 3 names the step that failed; -1 means the child was stopped by the time limit,
        // as a blocked open would be, or died by a signal.
        EXPECT_EQ(rc, 0) << static_cast<int>(obstacle);
        if (obstacle == Obstacle::Symlink) {
            // The file the link points to was neither appended to nor emptied.
            EXPECT_EQ(readFile(target), "keep");
        }
    }
}

TEST_F(TraceLogTest, ConcurrentWritersNeverInterleaveLines)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    // All threads share one logger. The 100 letters at the end of each message make a line torn by
    // another thread easy to see.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
                log.logFunc("Walk::subFolder", TL_INFO, L"thread %d line %d %ws", t, i, std::wstring(100, L'z'));
        });
    for (auto& th : threads)
        th.join();
    const auto lines = splitLines(readFile(logFile("quorvane")));
    // One start line and 4 x 200 messages. A lost line or a stray line feed changes the count, and
    // the pattern below finds lines mixed into each other.
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    const boost::regex shape("\\[\\d+\\] \\[\\d+\\] \\[[0-9/: ]{19}\\] \\[INFO \\] \\[Walk::subFolder\\] "
                             "thread \\d line \\d+ z{100}");
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(boost::regex_match(lines[i], shape)) << lines[i];
}

namespace
{

// The files a log folder holds, by name, with their sizes.
std::map<std::string, uintmax_t> filesIn(const fs::path& folder)
{
    std::map<std::string, uintmax_t> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out[entry.path().filename().string()] = entry.file_size();
    return out;
}

bool holds(const fs::path& file, const std::string& text)
{
    // The check for existence matters for empty text, which would otherwise be "found" in a
    // missing file.
    return fs::exists(file) && readFile(file).find(text) != std::string::npos;
}

} // namespace

// A long-running process keeps its log and its dump to the limit: each is
// rotated while it writes, and only the file and one backup stay.
TEST_F(TraceLogTest, ALongRunningProcessKeepsTheLogAndTheDumpToTheLimit)
{
    TraceLog log(&mainTraceLog);
    // Set before initialize(), so the small limit applies from the first line on.
    log.setSizeLimit(8192);
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287 | TL_HTTP), 0);
    // The filler alone is 2000 x 120 = 240000 bytes per file, about 29 times the limit, so both
    // files rotate many times.
    for (int i = 0; i < 2000; ++i) {
        log.log(TL_INFO, L"line %d %ws", i, std::wstring(120, L'x'));
        log.appendHttpDump(L"dump " + std::to_wstring(i) + L" " + std::wstring(120, L'y') + L"\n", true);
    }
    log.log(TL_INFO, L"final line");
    log.appendHttpDump(L"final dump\n", true);
    // Every write looks at the size: at most a line above the limit.
    const uintmax_t bound = 8192 + 2 * TraceLog::kLineChars;
    const auto files = filesIn(logsDir());
    // The log, the dump and one backup of each: older backups are replaced, not numbered.
    ASSERT_EQ(files.size(), 4u);
    for (const char* name : {"quorvane.log", "quorvane.log.bak", "quorvane.log-w.txt", "quorvane.log-w.txt.bak"}) {
        ASSERT_EQ(files.count(name), 1u) << name;
        EXPECT_LE(files.at(name), bound) << name;
    }
    // The newest text must be in the current file and not only in the backup.
    EXPECT_TRUE(holds(logFile("quorvane"), "final line"));
    EXPECT_TRUE(holds(logsDir() / "quorvane.log-w.txt", "final dump"));
    EXPECT_EQ(readFile(logFile("quorvane")).rfind(kStartMarker, 0), 0u);
}

// Two writers of one file (two loggers behave as two processes: each holds
// its own descriptor): the one whose file the other rotated, twice since its
// last line (its file became the backup, then was deleted), writes its very
// next line into the new file, whatever it wrote or how little time passed.
TEST_F(TraceLogTest, AWriterWhoseFileAnotherRotatedWritesIntoTheNewFile)
{
    TraceLog first;
    TraceLog second;
    first.setSizeLimit(4096);
    second.setSizeLimit(4096);
    ASSERT_EQ(first.initialize(dir.wide(), L"quorvane", 287), 0);
    ASSERT_EQ(second.initialize(dir.wide(), L"quorvane", 287), 0);
    for (int round = 0; round < 3; ++round) {
        const fs::path backup = logsDir() / "quorvane.log.bak";
        // Makes the first logger write through the descriptor that the rotations below leave
        // pointing at an old file.
        first.log(TL_INFO, L"first round %d before", round);
        // The second writer alone rotates the file, more than once.
        for (int i = 0; i < 200; ++i)
            second.log(TL_INFO, L"second %d %ws", i, std::wstring(100, L's'));
        ASSERT_TRUE(fs::exists(backup));
        const std::string last = "first round " + std::to_string(round) + " last";
        // %hs takes the narrow string, so the same text can be searched for in the file without
        // converting it.
        first.log(TL_INFO, L"%hs", last);
        EXPECT_TRUE(holds(logFile("quorvane"), last)) << round;
    }
    // The log and one backup after three rounds. No dump is written here, so any further file
    // would be a leftover of a rotation.
    EXPECT_EQ(filesIn(logsDir()).size(), 2u);
}

// Four processes write the log and the dump at once with a limit small
// enough for a rotation every few dozen lines. Every backup a rotation
// deletes is kept aside by the writers (a test hook of the probe), so each
// line ever written is counted: each is found exactly once, whole, in the
// kept backups, the backup or the file.
TEST_F(TraceLogTest, SeveralProcessesRotatingManyTimesLoseNoLine)
{
    constexpr uint64_t kLimit = 8192;
    constexpr int kLines = 1500;
    // The children are separate programs, so the limit reaches them through the environment and
    // not through setSizeLimit().
    const std::map<std::string, std::optional<std::string>> env = {
        {"QUORVANE_TEST_LOG_SIZE_LIMIT", std::to_string(kLimit)}};
    const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta"};
    // Sized before the threads start. Each writes only its own element and the vector never grows,
    // so no lock is needed.
    std::vector<testsupport::ChildResult> results(names.size());
    std::vector<std::thread> children;
    // runProgram() waits until its program ends, so each one needs a thread of its own for the
    // four to write at the same time.
    for (size_t i = 0; i < names.size(); ++i)
        children.emplace_back([&, i] {
            results[i] = testsupport::runProgram(
                {CORE_PROBE_PATH, "logstorm", dir.path().string(), std::to_string(kLines), names[i]}, env, 120);
        });
    // Gives the programs time to start before the "go" file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(dir.path() / "go") << "go";
    for (auto& child : children)
        child.join();
    // Checked after all joins: a failed ASSERT returns from the test, and destroying a thread that
    // was not joined would end the whole process.
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(results[i].exitCode, 0) << results[i].output;

    struct Kind {
        const char* file;
        const char* word;
        std::string filler;
    };
    // The log and the dump go through the same count; only the file, the word and the filler
    // letter differ.
    for (const Kind& kind : {Kind{"quorvane.log", "line", std::string(100, 'w')},
                             Kind{"quorvane.log-w.txt", "dump", std::string(100, 'd')}}) {
        const std::string base = kind.file;
        // The deleted backups, the last backup and the current file together hold everything ever
        // written.
        const std::string all = readFile(dir.path() / ("kept-" + base + ".bak")) +
                                readFile(logsDir() / (base + ".bak")) + readFile(logsDir() / base);
        std::map<std::string, std::vector<int>> seen;
        const boost::regex entry(std::string("(alpha|beta|gamma|delta) ") + kind.word + " (\\d+) " + kind.filler + "$");
        for (const auto& line : splitLines(all)) {
            boost::smatch m;
            // Start and closing lines lack the word between blanks and are passed over; anything
            // that has it must then match completely.
            const std::string::size_type at = line.find(std::string(" ") + kind.word + " ");
            if (at == std::string::npos)
                continue;
            // Cuts away the head of the line. From the blank before the word it looks back for the
            // blank before the name. When the name opens the line, rfind() returns npos, and
            // adding 1 wraps to 0, so the whole line is taken.
            const std::string tail = line.substr(line.rfind(' ', at - 1) + 1);
            ASSERT_TRUE(boost::regex_match(tail, m, entry)) << base << ": broken line " << line;
            seen[m[1]].push_back(std::stoi(m[2]));
        }
        for (const std::string& name : names) {
            std::vector<int> got = seen[name];
            // Sorted, because the pieces are not read in the order of writing. Comparing with 0 to
            // 1499 then finds a lost line as a gap and a line written twice as a repeat.
            std::sort(got.begin(), got.end());
            std::vector<int> want(kLines);
            std::iota(want.begin(), want.end(), 0);
            EXPECT_EQ(got, want) << base << " of " << name << ": " << got.size() << " lines found";
        }
        // Kept to the limit all along: the file and one backup.
        for (const std::string& name : {base, base + ".bak"}) {
            ASSERT_TRUE(fs::exists(logsDir() / name)) << name;
            // The allowance above the limit is two line lengths for each of the four writers,
            // since they write at the same time.
            EXPECT_LE(fs::file_size(logsDir() / name), kLimit + 4 * 2 * TraceLog::kLineChars) << name;
        }
    }
    // The kept backups lie one folder higher, so the logs folder holds just the two files and
    // their backups.
    EXPECT_EQ(filesIn(logsDir()).size(), 4u);
}

// Two processes hold the log open while a third rotates it twice (their
// files become the backup, then are deleted): each then writes into the new
// file, and its last line is found; every line stays whole.
TEST_F(TraceLogTest, TwoProcessesAcrossRotationsKeepTheirLastLines)
{
    constexpr uint64_t kLimit = 32768;
    const std::map<std::string, std::optional<std::string>> env = {
        {"QUORVANE_TEST_LOG_SIZE_LIMIT", std::to_string(kLimit)}};
    const char* names[] = {"alpha", "beta"};
    testsupport::ChildResult results[2];
    std::thread children[2];
    for (int i = 0; i < 2; ++i)
        children[i] = std::thread([&, i] {
            results[i] =
                testsupport::runProgram({CORE_PROBE_PATH, "logwriter", dir.path().string(), "30", names[i]}, env, 60);
        });
    // Waits up to 3000 x 10 ms = 30 seconds for both programs to report ready, so that the
    // rotations below happen while they are running.
    for (int waited = 0; waited < 3000; ++waited) {
        if (fs::exists(dir.path() / "ready-alpha") && fs::exists(dir.path() / "ready-beta"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // The block ends the third logger, and so writes its closing line, before the "go" file
        // lets the others continue.
        TraceLog third;
        third.setSizeLimit(kLimit);
        ASSERT_EQ(third.initialize(dir.wide(), L"quorvane", 287), 0);
        // 3 x 32768 / 200 gives 491 lines. With 150 letters and the head, each is about 200 bytes,
        // so the total is near three times the limit, enough for two rotations.
        for (int i = 0; i < 3 * static_cast<int>(kLimit) / 200; ++i)
            third.log(TL_INFO, L"third %d %ws", i, std::wstring(150, L't'));
    }
    std::ofstream(dir.path() / "go") << "go";
    for (auto& child : children)
        child.join();
    ASSERT_EQ(results[0].exitCode, 0) << results[0].output;
    ASSERT_EQ(results[1].exitCode, 0) << results[1].output;

    const auto files = filesIn(logsDir());
    ASSERT_EQ(files.count("quorvane.log.bak"), 1u);
    // An upper bound only, because whether the dump gets a backup depends on how much the two
    // programs write.
    ASSERT_LE(files.size(), 4u); // the log, the dump and their backups
    // For each of the three writers, a sixteenth of the limit (2048 bytes) and two line lengths
    // are allowed on top.
    const uintmax_t bound = kLimit + 3 * (kLimit / 16 + 2 * TraceLog::kLineChars);
    for (const auto& [name, size] : files)
        EXPECT_LE(size, bound) << name;
    const fs::path log = logFile("quorvane");
    const fs::path dump = logsDir() / "quorvane.log-w.txt";
    // The two writers' own lines may rotate the new file once more, so a
    // last line is in the file or in its backup (the files they held before
    // the third's rotations are gone by then).
    const auto eitherHolds = [&](const fs::path& file, const std::string& text) {
        // The suffix is added to the whole name, since a backup is called quorvane.log.bak and
        // replacing the extension would lose the ".log".
        return holds(file, text) || holds(fs::path(file.string() + ".bak"), text);
    };
    for (const char* name : names) {
        EXPECT_TRUE(eitherHolds(log, std::string(name) + " last line")) << name;
        EXPECT_TRUE(eitherHolds(dump, std::string(name) + " last dump")) << name;
    }
    // Lists every line the three writers can produce: an optional marker, then either a message
    // with its filler at full length or a start or closing line. A torn line fits none of them.
    const boost::regex shape("(\xE2\x98\xBB)?\\[\\d+\\] \\[\\d+\\] \\[[0-9/: ]{19}\\] "
                             "(\\[INFO \\]       ((alpha|beta) (line \\d+ w{120}|last line)|third \\d+ t{150})"
                             "|\\[LOG [<>]\\] \\[Trace log (Started|closed)\\] file:.*)");
    for (const fs::path& file : {log, logsDir() / "quorvane.log.bak"})
        for (const auto& line : splitLines(readFile(file)))
            ASSERT_TRUE(boost::regex_match(line, shape)) << file << ": " << line;
}

// Note_address_masking: a line is masked before it is cut to its bound, so
// a cut that falls inside an address's user information leaves no piece of
// the password (it used to keep "SERVER=http://alice:SECR" with no "@" left
// to find).
TEST_F(TraceLogTest, ALineIsMaskedBeforeItIsCut)
{
    TraceLog log;
    ASSERT_EQ(log.initialize(dir.wide(), L"quorvane", 287), 0);
    // Upper-case letters that appear nowhere else in the logged text, so any piece found in the
    // file can only come from the password.
    const std::wstring password = L"QZXJKVWYQZXJKVWY";
    const std::wstring address = L"SERVER=http://alice:" + password + L"@bi.localhost:9704/analytics";
    const size_t room = 1023 - headLength("INFO ", nullptr);
    // Every cut from before the address's scheme to past its "@".
    for (size_t before = room - address.size() - 4; before < room + 4; ++before)
        log.log(TL_INFO, L"Description=%ws;%ws;UID=alice", std::wstring(before - 13, L'd'), address);
    const std::string written = readFile(logFile("quorvane"));
    const std::string secret = wideToUtf8(password);
    // Looks for all 13 runs of four neighbouring letters in the 16-letter password, so a fragment
    // of four or more is noticed wherever the cut fell.
    for (size_t i = 0; i + 4 <= secret.size(); ++i)
        EXPECT_EQ(std::string::npos, written.find(secret.substr(i, 4))) << secret.substr(i, 4);
    // Shows that the address was really logged: only the user name and password are gone, and the
    // host and path remain.
    EXPECT_NE(std::string::npos, written.find("SERVER=http://bi.localhost:9704/analytics"));
}
