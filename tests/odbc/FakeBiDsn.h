// The shipped driver registered in private ini files under a temporary
// folder, with the data source "qv" pointing at a fake BI server process that
// answers the given scenario. The environment (ODBCSYSINI, ODBCINI,
// ALLUSERSPROFILE) is what isql, iusql and pyodbc are run with.
#pragma once
#include "SqlText.h"
#include "TestSupport.h"
#include "tests/fakes/FakeBiProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

// How a tool's process is started, so that the driver serves it as the tool's
// family: its image name and, when the family depends on it, the image name of
// its parent.
struct ToolProcess {
    const char* name;
    const char* image;  // "" = /usr/bin/python3 itself (the default family)
    const char* parent; // "" = started by the test's shell
};

inline const ToolProcess kTableauTool{"tableau", "", ""}; // a tool the driver does not know is served as Tableau
inline const ToolProcess kMsQueryTool{"msquery", "msqry32", ""};
inline const ToolProcess kDbeaverTool{"dbeaver", "dbeaver", ""};
inline const ToolProcess kQlikTool{"qlik", "qvconnect64", ""};
inline const ToolProcess kPowerBiTool{"powerbi", "python", "pycharm64"};
inline const ToolProcess kTableauServerTool{"tableauserver", "tabprotosrv", "tabsvc"};

// The command that runs the program (python3 unless given) with the arguments
// in a process of the tool's image name (a copy of the program under the test
// folder), started by a shell of its parent's name.
inline std::string toolCommand(const TempDir& dir, const ToolProcess& tool, const std::string& arguments,
                               std::string program = "/usr/bin/python3")
{
    if (*tool.image) {
        const auto copy = dir.path() / tool.name / tool.image;
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(std::filesystem::canonical(program), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        program = copy.string();
    }
    std::string command = program + " " + arguments;
    if (*tool.parent) {
        const auto shell = dir.path() / tool.name / tool.parent;
        std::filesystem::create_directories(shell.parent_path());
        std::filesystem::copy_file("/bin/sh", shell, std::filesystem::copy_options::overwrite_existing);
        // Not the shell's last command: it must stay the parent.
        command = shell.string() + " -c '" + command + "; exit $?'";
    }
    return command;
}

// The rest of the output line that starts with the label and a blank (the
// scripts print "LABEL value" lines).
inline std::string outputLine(const CommandResult& r, const std::string& label)
{
    const size_t at = r.output.find(label + " ");
    if (at == std::string::npos)
        return "<no " + label + " line>";
    const size_t start = at + label.size() + 1;
    return r.output.substr(start, r.output.find('\n', start) - start);
}

// The driver's settings file (Quorvane.config) in the data folder under the
// test folder, which the ALLUSERSPROFILE of FakeBiDsn::env() points at.
inline void writeDriverSettings(const TempDir& dir, const std::string& text)
{
    const auto data = dir.path() / "Kestrova" / "Quorvane";
    std::filesystem::create_directories(data);
    writeFile(data / "Quorvane.config", text);
}

// Settings text of QA mode with one feature switch ("@AppTypePBI",
// "@UseParser", ...).
inline std::string qaFeatureSettings(const std::string& feature)
{
    return "[qamode]\nEnableQAMode=1\nQAFeature=" + feature + "\n";
}

// A pattern of the fake server's scenario (JSON string content) that matches
// exactly the SQL whose squeezed form is the given text, white space aside.
inline std::string exactSqlPatternJson(const std::string& squeezed)
{
    std::string pattern = "^\\s*";
    for (char c : squeezed) {
        if (c == ' ')
            pattern += "\\s+";
        else if (std::strchr("\\^$.|?*+()[]{}", c))
            pattern += std::string("\\") + c;
        else
            pattern += c;
    }
    pattern += "\\s*$";
    std::string json;
    for (char c : pattern) {
        if (c == '\\' || c == '"')
            json += '\\';
        json += c;
    }
    return json;
}

// The text a JSON string of the server's log holds (its escapes undone).
inline std::string jsonUnescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'u':
            out += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The text of an XML element's content (the five entities undone).
inline std::string xmlUnescaped(std::string text)
{
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& e : entities) {
        for (size_t at = text.find(e.first); at != std::string::npos; at = text.find(e.first, at + 1))
            text.replace(at, std::strlen(e.first), e.second);
    }
    return text;
}

// The SQL of an executeSQLQuery request line of the server's log, as the
// driver sent it; "" when the line holds none.
inline std::string sentSqlOf(const std::string& logLine)
{
    const std::string body = jsonUnescaped(logLine);
    const size_t open = body.find("<v6:sql>");
    const size_t close = body.find("</v6:sql>");
    if (open == std::string::npos || close == std::string::npos)
        return std::string();
    return xmlUnescaped(body.substr(open + 8, close - open - 8));
}

// What a row-reading script printed: "SMALL n v" (its one-row query), then
// "ROWS n", "CONNECT-ERROR state message" or "FETCH-ERROR n state message",
// then "SECONDS s".
struct ScriptOutcome {
    std::string small;
    std::string line; // ROWS / CONNECT-ERROR / FETCH-ERROR line
    double seconds = -1;
    std::string output;
};

inline ScriptOutcome readScriptOutcome(const CommandResult& r)
{
    ScriptOutcome o;
    o.output = r.output;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SMALL ", 0) == 0)
            o.small = line;
        else if (line.rfind("ROWS ", 0) == 0 || line.rfind("CONNECT-ERROR", 0) == 0 ||
                 line.rfind("FETCH-ERROR", 0) == 0)
            o.line = line;
        else if (line.rfind("SECONDS ", 0) == 0)
            o.seconds = std::stod(line.substr(8));
    }
    return o;
}

// A test server written in Python (tests/fakes/*.py) as a process of its own
// on 127.0.0.1: started with its port file and arguments, it writes the port
// it listens on to that file and its request log beside it ("<port file>.log").
class PythonServerProcess
{
  public:
    PythonServerProcess(const std::string& script, const std::filesystem::path& portFile,
                        const std::vector<std::string>& arguments)
        : portFile_(portFile)
    {
        std::vector<std::string> words = {"/usr/bin/python3", script, portFile_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + script);
        for (int i = 0; i < 200 && !std::filesystem::exists(portFile_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port_ = std::stoi(readFile(portFile_));
    }
    ~PythonServerProcess()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    PythonServerProcess(const PythonServerProcess&) = delete;
    PythonServerProcess& operator=(const PythonServerProcess&) = delete;

    int port() const { return port_; }
    // The server's request log (empty before its first request).
    std::string log() const
    {
        const auto path = portFile_.string() + ".log";
        return std::filesystem::exists(path) ? readFile(path) : std::string();
    }

  private:
    std::filesystem::path portFile_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class FakeBiDsn
{
  public:
    FakeBiDsn(const TempDir& dir, const std::string& scenarioJson, const std::string& driverPath) : folder_(dir.path())
    {
        const auto fakeFolder = dir.path() / "fake";
        std::filesystem::create_directories(fakeFolder);
        fakebi::FakeBiProcess::Options options;
        options.folder = fakeFolder.string();
        options.scenarioJson = scenarioJson;
        server_ = std::make_unique<fakebi::FakeBiProcess>(options);
        server_->start();
        writeFile(dir.path() / "odbcinst.ini", "[Quorvane Driver]\nDriver=" + driverPath + "\n");
        writeFile(dir.path() / "odbc.ini",
                  "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(server_->port()) + "\n");
        env_ = {
            {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    }

    fakebi::FakeBiProcess& server() { return *server_; }
    const std::map<std::string, std::string>& env() const { return env_; }

    // The operations the server received, in order.
    std::vector<std::string> operations() const
    {
        std::vector<std::string> out;
        const std::string key = "\"operation\":\"";
        for (const std::string& line : server_->logLines()) {
            const size_t at = line.find(key);
            if (at != std::string::npos)
                out.push_back(line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size()));
        }
        return out;
    }

    // The server's log lines of the executeSQLQuery requests, in order.
    std::vector<std::string> executes() const
    {
        std::vector<std::string> out;
        for (const std::string& line : server_->logLines())
            if (line.find("\"operation\":\"executeSQLQuery\"") != std::string::npos)
                out.push_back(line);
        return out;
    }

    // The server's outcome of each executeSQLQuery ("ok" or the fault), in
    // order.
    std::vector<std::string> queryOutcomes() const
    {
        std::vector<std::string> out;
        const std::string key = "\"outcome\":\"";
        for (const std::string& line : executes()) {
            const size_t at = line.find(key);
            if (at != std::string::npos)
                out.push_back(line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size()));
        }
        return out;
    }

    // The SQL of the executeSQLQuery requests, in order, as sent.
    std::vector<std::string> sentSql() const
    {
        std::vector<std::string> out;
        for (const std::string& line : executes())
            out.push_back(sentSqlOf(line));
        return out;
    }

    // The same, white space squeezed (squeezedSql).
    std::vector<std::string> squeezedSentSql() const
    {
        std::vector<std::string> out;
        for (const std::string& sql : sentSql())
            out.push_back(squeezedSql(sql));
        return out;
    }

    // The script (script.py in the test folder) run by /usr/bin/python3 with
    // this data source's environment; arguments are appended to the command
    // line as they are.
    // extraEnv: variables set (or replaced) on top of env().
    CommandResult python(const std::string& script, const std::string& arguments = std::string(),
                         int timeoutSeconds = 60, const std::map<std::string, std::string>& extraEnv = {}) const
    {
        const auto file = folder_ / "script.py";
        writeFile(file, script);
        std::string command = "/usr/bin/python3 " + file.string();
        if (!arguments.empty())
            command += " " + arguments;
        std::map<std::string, std::string> env = env_;
#ifdef QV_SANITIZER_PRELOAD
        // python is not instrumented: the sanitizer's runtime comes first, so
        // that it can load the instrumented driver. Its own leaks are not
        // the driver's.
        env["LD_PRELOAD"] = QV_SANITIZER_PRELOAD;
        env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
        for (const auto& [name, value] : extraEnv)
            env[name] = value;
        return runCommand(command, env, std::string(), timeoutSeconds);
    }

  private:
    std::filesystem::path folder_;
    std::unique_ptr<fakebi::FakeBiProcess> server_;
    std::map<std::string, std::string> env_;
};
