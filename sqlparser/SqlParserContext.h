// The parse context that every node of a parse tree points to, and the
// parser log stream that node traces and tree dumps write to.
//
// A context must outlive every tree built on it. It is used by one thread at
// a time; two threads parse at once on two contexts.
#pragma once
#include <atomic>
#include <fstream>
#include <memory>
#include <string>

namespace kssqlparser
{

class SqlParserContext;
class CSqlQueryMain;

// Debug log of the parser: node traces and tree dumps. Writes only while the
// context's logEnabled flag is on and the stream has been opened; each line
// goes to the stream's file and to the main trace log (never to the host
// process's standard streams: the driver runs inside someone else's process).
class SqlParserLogStream
{
  public:
    explicit SqlParserLogStream(SqlParserContext* context) : context_(context) {}
    SqlParserLogStream(const SqlParserLogStream&) = delete;
    SqlParserLogStream& operator=(const SqlParserLogStream&) = delete;

    // Opens (creates, mode 0660, no symlink following) the log file for appending. 0 or -1.
    int open(const std::wstring& path);
    void close();
    bool isOpen() const { return file_.is_open(); }
    // True when printLine would write (logEnabled on and the file open).
    bool active() const;
    // Writes one already formatted line followed by "\n".
    void printLine(const std::string& text);

  private:
    SqlParserContext* context_; // not owned
    std::ofstream file_;
};

class SqlParserContext
{
  public:
    SqlParserContext() : logStream(new SqlParserLogStream(this)) {}
    ~SqlParserContext() { delete logStream; }
    SqlParserContext(const SqlParserContext&) = delete;
    SqlParserContext& operator=(const SqlParserContext&) = delete;

    // Parses the UTF-8 text (up to its first zero byte) under the root. 0 on
    // success (the root is organized), -1 on failure ("Parser failed for query"
    // is logged at ERROR). Never throws.
    int runParser(const std::string& text, CSqlQueryMain* root);

    SqlParserLogStream* logStream;     // owned
    bool dropParenthesisTokens = true; // function nodes drop their "(" and ")" tokens
    bool dropOrderBy = false;          // query blocks delete an ORDER BY on arrival
    bool selectListDetail = false;     // select-list dumps list every child
    bool allocationTrace = false;      // node allocation/removal/addObj traces
    bool logEnabled = false;           // gate of SqlParserLogStream::printLine
    bool parserTrace = false;          // copied into parserTraceSwitch at every parse
};

// The process-wide parser trace switch, written by every parse from its
// context's parserTrace flag. Atomic: parses on different threads write it.
extern std::atomic<int> parserTraceSwitch;

} // namespace kssqlparser
