#include "cfgtool/CfgProgram.h"

#include "cfgtool/DialogHooks.h"
#include "cfgtool/ProcessCleanup.h"
#include "cfgtool/QuorvaneCLI.h"
#include "core/AppConstants.h"
#include "core/ConfigFile.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"
#include "platform/ServiceControl.h"

#include <odbcinst.h>

#include <boost/algorithm/string/predicate.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#ifndef QUORVANE_DRIVER_FILE
#define QUORVANE_DRIVER_FILE "libksquorvane.so"
#endif
#ifndef QUORVANE_REL_DRIVER_DIR
#define QUORVANE_REL_DRIVER_DIR "../lib/odbc"
#endif
#ifndef QUORVANE_REL_SERVICE_DIR
#define QUORVANE_REL_SERVICE_DIR "../sbin"
#endif

const char* const kCfgUsage =
    "Usage: quorvanecfg OPTION...\n"
    "Options begin with \"/\" or \"--\"; words are not case-sensitive.\n"
    "  /Register                 register the driver with unixODBC and reinstall ksqvservice\n"
    "  /UnRegister               remove the driver registration and ksqvservice\n"
    "  /KillProcess              end the processes that hold this installation's driver\n"
    "  /Launch_odbcad32          show this driver's data sources in the terminal\n"
    "  /LaunchApp PROGRAM [ARG...]  run a program and wait for it\n"
    "  /Test-DataSource DSN USER [PASSWORD]\n"
    "                            log on to the data source's BI server and verify its lists;\n"
    "                            without PASSWORD it is read from QUORVANE_PASSWORD or standard input\n"
    "  /Create-DataSource FILE   /Update-DataSource FILE   /Get-DataSource FILE   /Delete-DataSource FILE\n"
    "  /Add-SubjectArea FILE     /Get-SubjectArea FILE     /Delete-SubjectArea FILE\n"
    "  /Add-Report FILE          /Get-Report FILE          /Delete-Report FILE\n"
    "  /Update-AdvancedSettings FILE   /Get-AdvancedSettings   /Launch-AdvancedSettings\n"
    "                            FILE is a JSON object of string members (\"DataSourceName\", ...)\n"
    "  /Version                  print the version and the data folder\n"
    "  --help                    print this text\n"
    "Data sources are the user's own, or the system's when run as root.\n";

namespace
{

namespace fs = std::filesystem;

bool iequals(const std::string& a, const std::string& b)
{
    return boost::algorithm::iequals(a, b);
}

std::string ownFolder()
{
    const std::string exe = ksplatform::getExecutablePath();
    return exe.empty() ? std::string() : fs::path(exe).parent_path().string();
}

std::string firstExisting(const std::vector<std::string>& candidates)
{
    for (const std::string& path : candidates) {
        std::error_code ec;
        if (!path.empty() && fs::is_regular_file(path, ec))
            return fs::weakly_canonical(path, ec).string();
    }
    return candidates.empty() ? std::string() : candidates.front();
}

// ---- Registration ----

using DllInstallFn = int (*)(int, const void*);

struct DriverLibrary {
    void* handle = nullptr;
    DllInstallFn dllInstall = nullptr;
    ~DriverLibrary()
    {
        if (handle)
            ::dlclose(handle);
    }
};

// Loads the driver library and finds DllInstall; false when either fails.
bool LoadDriverLibrary(DriverLibrary& library)
{
    const std::string path = driverLibraryPath();
    KSLOG(TL_INFO, L"dll Path:%ws", utf8ToWideLenient(path));
    library.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) {
        const char* error = ::dlerror();
        KSLOG(TL_ERROR, L"LoadDriverLibrary: %hs", std::string(error ? error : "dlopen failed"));
        return false;
    }
    library.dllInstall = reinterpret_cast<DllInstallFn>(::dlsym(library.handle, "DllInstall"));
    KSLOG(TL_INFO, L"dllInstall:%p", reinterpret_cast<void*>(library.dllInstall));
    return library.dllInstall != nullptr;
}

// Runs the service program with one switch; false (said on standard error)
// when it could not be started or reported a failure.
bool runService(const char* serviceSwitch)
{
    ChildProcessInfo child;
    child.program = serviceProgramPath();
    child.args = {serviceSwitch};
    child.environment = ksplatform::serviceEnvironment();
    if (RunChildProcess(child) != 0) {
        std::fprintf(stderr, "quorvanecfg: the service program %s could not be run for %s: %s\n", child.program.c_str(),
                     serviceSwitch, std::strerror(child.startError));
        return false;
    }
    if (child.exitCode != 0) {
        std::fprintf(stderr, "quorvanecfg: the service program %s %s failed (exit status %d); see its log\n",
                     child.program.c_str(), serviceSwitch, child.exitCode);
        return false;
    }
    return true;
}

bool UnregisterService()
{
    KSLOG(TL_INFO, L"Removing Quorvane Service if exist...");
    return runService("/uninstall");
}

// Every step runs even after a failed one; false when any failed.
bool RegisterService()
{
    bool ok = UnregisterService();
    KSLOG(TL_INFO, L"Registering Quorvane Service...");
    ok = runService("/install") && ok;
    ok = runService("/setsecurity") && ok;
    return ok;
}

} // namespace

// unixODBC's folder and name of its driver list (odbcinst.ini), as its
// installer finds them ($ODBCSYSINI, $ODBCINSTINI or the built-in place).
extern "C" char* odbcinst_system_file_path(char* buffer);
extern "C" char* odbcinst_system_file_name(char* buffer);

namespace
{

// Why this user cannot change the registration (the installer's driver list
// or the installation's service record is not theirs to write), or empty.
std::string registrationRefusal()
{
    // Each answers with its own text (the buffer is not always filled).
    char buffer[4096] = {0};
    const char* folder = odbcinst_system_file_path(buffer);
    const std::string driverList = std::string(folder ? folder : "/etc") + "/";
    char nameBuffer[4096] = {0};
    const char* name = odbcinst_system_file_name(nameBuffer);
    std::string why;
    for (const std::string& path : {driverList + (name && *name ? name : "odbcinst.ini"),
                                    wideToUtf8Lenient(getAppConstants().settingsFolder()) + "/ksqvservice"}) {
        if (!configFileWritable(path, why))
            return why;
    }
    return std::string();
}

// false when the registration is not this user's to change, or the driver
// library or its DllInstall could not be had.
bool registration(bool install)
{
    // Refused before anything runs: a normal user's run would end their own
    // session service and register nothing.
    const std::string refusal = registrationRefusal();
    if (!refusal.empty()) {
        std::fprintf(stderr,
                     "quorvanecfg: /%s changes this machine's ODBC driver list and its session service, which this "
                     "user cannot: %s. Run it as root; nothing was changed.\n",
                     install ? "Register" : "UnRegister", refusal.c_str());
        KSLOG(TL_ERROR, L"registration refused: %hs", refusal);
        return false;
    }
    // A registration without its session service is not made at all.
    const std::string service = serviceProgramPath();
    if (install && ::access(service.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "quorvanecfg: the service program %s cannot be run: %s; nothing was registered\n",
                     service.c_str(), std::strerror(errno));
        KSLOG(TL_ERROR, L"registration refused: no service program [%hs]", service);
        return false;
    }
    DriverLibrary library;
    if (!LoadDriverLibrary(library)) {
        std::fprintf(stderr, "quorvanecfg: the driver library %s could not be loaded; nothing was %s\n",
                     driverLibraryPath().c_str(), install ? "registered" : "unregistered");
        return false; // nothing called, the service step skipped too
    }
    static const char16_t empty[1] = {0};
    if (library.dllInstall(install ? 1 : 0, empty) != 0) {
        // The library posts its reason to the installer's error queue.
        DWORD code = 0;
        char message[1001] = {0};
        WORD length = 0;
        const bool said = SQLInstallerError(1, &code, message, sizeof(message) - 1, &length) == SQL_SUCCESS;
        std::fprintf(stderr, "quorvanecfg: /%s failed: %s; the ODBC driver list was not changed\n",
                     install ? "Register" : "UnRegister", said ? message : "see the log");
        // A registration that failed gets no session service; an
        // unregistration still removes it.
        if (!install)
            UnregisterService();
        return false;
    }
    return install ? RegisterService() : UnregisterService();
}

// ---- Command line ----

enum class Option {
    None,
    Help,
    Version,
    Register,
    UnRegister,
    KillProcess,
    LaunchOdbcAd32,
    LaunchApp,
    TestDataSource,
    Command
};

// A Verb-Noun word: letters, one "-", letters.
bool isVerbNoun(const std::string& word)
{
    const size_t dash = word.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == word.size() ||
        word.find('-', dash + 1) != std::string::npos)
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (i != dash && !std::isalpha(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// The option an element names, with its word; None for an argument. Where
// an option is expected (bare), a known option word or command word without
// "/" or "--" counts as well.
Option optionOf(const std::string& element, std::string& word, bool bare = false)
{
    bool prefixed = true;
    if (element.size() > 2 && element.compare(0, 2, "--") == 0)
        word = element.substr(2);
    else if (element.size() > 1 && element[0] == '/')
        word = element.substr(1);
    else if (element == "-h" || element == "/?")
        word = "help";
    else if (bare && !element.empty() && element[0] != '-')
        word = element, prefixed = false;
    else
        return Option::None;
    if (element == "/?")
        word = "help";
    static const std::pair<const char*, Option> words[] = {
        {"help", Option::Help},
        {"Version", Option::Version},
        {"Register", Option::Register},
        {"UnRegister", Option::UnRegister},
        {"KillProcess", Option::KillProcess},
        {"Launch_odbcad32", Option::LaunchOdbcAd32},
        {"LaunchApp", Option::LaunchApp},
        {"Test-DataSource", Option::TestDataSource},
    };
    for (const auto& entry : words) {
        if (iequals(word, entry.first))
            return entry.second;
    }
    if (!isVerbNoun(word))
        return Option::None;
    return prefixed || CQuorvaneCLI::isCommandWord(utf8ToWideLenient(word)) ? Option::Command : Option::None;
}

struct Action {
    Option option = Option::None;
    std::string word;
    std::vector<std::string> args;
};

// A failure's text goes to standard error, the rest to standard output.
void writeLine(const std::wstring& text, bool failure = false)
{
    writeOut(text + L"\n", failure);
}

// A password not given on the command line: QUORVANE_PASSWORD, else one line
// of standard input (read without echo on a terminal). False when none.
bool passwordFromElsewhere(std::string& password)
{
    if (auto env = ksplatform::getEnv("QUORVANE_PASSWORD")) {
        password = *env;
        return true;
    }
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fputs("Password: ", stdout);
        std::fflush(stdout);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputs("\n", stdout);
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return read;
}

// The result texts that report a failure.
bool isFailureText(const std::wstring& output)
{
    return output.find(L"Status  : Failure") != std::wstring::npos ||
           output.find(L"Status : Failure") != std::wstring::npos ||
           output.find(L"Status: Failure") != std::wstring::npos;
}

// false when the test could not run or failed.
bool testDataSource(CQuorvaneCLI& cli, std::vector<std::string> args)
{
    std::string password;
    if (args.size() == 2 && passwordFromElsewhere(password))
        args.push_back(password);
    if (args.size() < 3) {
        writeLine(L" Status: Failure. \n Message: Please provide the parameters in the following format: <Data "
                  L"source name> <User name> <Password>.",
                  true);
        return false;
    }
    writeLine(L"\n Checking connectivity to the server...");
    std::wstring output;
    const int rc =
        cli.testDataSource(utf8ToWideLenient(args[0]), utf8ToWideLenient(args[1]), utf8ToWideLenient(args[2]), output);
    writeLine(output, rc != 0);
    return rc == 0;
}

// false when the program could not be started or ended with a failure.
bool launchApp(const std::vector<std::string>& args)
{
    if (args.empty()) {
        KSLOG(TL_ERROR, L"HandleLaunchApp: very few parameters passed");
        return false;
    }
    ChildProcessInfo child;
    child.program = args[0];
    child.args.assign(args.begin() + 1, args.end());
    return RunChildProcess(child) == 0 && child.exitCode == 0;
}

void killProcesses()
{
    ProcessCleanupOptions options;
    options.driverLibrary = driverLibraryPath();
    options.program = ksplatform::getExecutablePath();
    for (const EndedProcess& process : killRunningProcesses(options)) {
        writeLine(L" Ended process " + std::to_wstring(process.pid) + L" (" + utf8ToWideLenient(process.name) + L")" +
                  (process.forced ? L", killed" : L""));
    }
}

int run(int argc, char** argv)
{
    // A write past the file size limit (ulimit -f) fails with EFBIG and is
    // reported like any failed write, instead of ending the run unannounced.
    std::signal(SIGXFSZ, SIG_IGN);
    // Parse the whole line first: an element that is no option stops the run
    // before anything is done.
    std::vector<Action> actions;
    for (int i = 1; i < argc; ++i) {
        Action action;
        action.option = optionOf(argv[i], action.word, true);
        if (action.option == Option::None) {
            KSLOG(TL_ERROR, L"Invalid paramter(1) : %ws", utf8ToWideLenient(argv[i]));
            std::fprintf(stderr, "quorvanecfg: unknown option '%s'\n%s", argv[i], kCfgUsage);
            return 2;
        }
        if (action.option == Option::Help) {
            std::fputs(kCfgUsage, stdout);
            return 0;
        }
        // Arguments: the elements up to the next option (LaunchApp takes all).
        size_t wanted = 0;
        switch (action.option) {
        case Option::Command:
            wanted = 1;
            break;
        case Option::TestDataSource:
            wanted = 3;
            break;
        case Option::LaunchApp:
            wanted = static_cast<size_t>(argc);
            break;
        default:
            break;
        }
        std::string ignored;
        while (action.args.size() < wanted && i + 1 < argc &&
               (action.option == Option::LaunchApp || optionOf(argv[i + 1], ignored) == Option::None))
            action.args.push_back(argv[++i]);
        actions.push_back(action);
        // The first command, LaunchApp or KillProcess ends the run.
        if (action.option == Option::Command || action.option == Option::TestDataSource ||
            action.option == Option::LaunchApp || action.option == Option::KillProcess)
            break;
    }
    if (actions.empty()) {
        std::fputs(kCfgUsage, stdout);
        return 0;
    }

    // Every failure ends the run with a non-zero status (1), after what the
    // command wrote: installers and scripts test it.
    bool failed = false;
    std::unique_ptr<CQuorvaneCLI> cli = std::make_unique<CQuorvaneCLI>();
    for (const Action& action : actions) {
        switch (action.option) {
        case Option::Version: {
            AppConstants& app = getAppConstants();
            std::cout << "Status: 0\n"
                      << "Message: " << wideToUtf8Lenient(app.product()) << " " << wideToUtf8Lenient(app.version())
                      << ", data folder " << wideToUtf8Lenient(app.dataFolder()) << "\n";
            std::cout.flush();
            break;
        }
        case Option::Register:
            failed = !registration(true) || failed;
            break;
        case Option::UnRegister:
            failed = !registration(false) || failed;
            break;
        case Option::LaunchOdbcAd32: {
            std::wstring reason;
            if (cfgdialogs::launchDataSources(reason) != 0) {
                writeLine(kFailureHead + reason, true);
                failed = true;
            }
            break;
        }
        case Option::KillProcess:
            killProcesses();
            break;
        case Option::LaunchApp:
            failed = !launchApp(action.args) || failed;
            break;
        case Option::TestDataSource:
            failed = !testDataSource(*cli, action.args) || failed;
            break;
        case Option::Command: {
            std::wstring output;
            const int rc =
                cli->ExecuteCommand(utf8ToWideLenient(action.word),
                                    action.args.empty() ? std::wstring() : utf8ToWideLenient(action.args[0]), output);
            const bool commandFailed = rc < 0 || isFailureText(output);
            writeLine(output, commandFailed);
            failed = commandFailed || failed;
            break;
        }
        default:
            break;
        }
    }
    // Freed here, before the program's exit: nothing may outlive run().
    cli.reset();
    return failed ? 1 : 0;
}

} // namespace

std::string driverLibraryPath()
{
    const std::string own = ownFolder();
    return firstExisting({own + "/" QUORVANE_DRIVER_FILE, own + "/" QUORVANE_REL_DRIVER_DIR "/" QUORVANE_DRIVER_FILE});
}

std::string serviceProgramPath()
{
    const std::string own = ownFolder();
    return firstExisting({own + "/ksqvservice", own + "/" QUORVANE_REL_SERVICE_DIR "/ksqvservice"});
}

int RunChildProcess(ChildProcessInfo& child)
{
    // A close-on-exec pipe reports a failed exec to the parent.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        child.startError = errno;
        KSLOG(TL_ERROR, L"CreateProcess[%ws] failed (%d)", utf8ToWideLenient(child.program), errno);
        return -1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(child.program.c_str()));
    for (const std::string& arg : child.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : child.environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        child.startError = error;
        ::close(report[0]);
        ::close(report[1]);
        KSLOG(TL_ERROR, L"CreateProcess[%ws] failed (%d)", utf8ToWideLenient(child.program), error);
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        std::signal(SIGXFSZ, SIG_DFL); // as the program would have it
        if (child.environment.empty())
            ::execv(argv[0], argv.data());
        else
            ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int execError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof execError)) {
        child.startError = execError;
        KSLOG(TL_ERROR, L"CreateProcess[%ws] failed (%d)", utf8ToWideLenient(child.program), execError);
        return -1;
    }
    child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}

int cfgProgramMain(int argc, char** argv)
{
    try {
        AppConstants& app = getAppConstants();
        app.traceLog().initialize(app.dataFolder(), L"quorvanecfg", 287);
        // Said where the person sees it: the log is not kept then.
        if (const std::string refused = userFolderProblem(); !refused.empty())
            std::fprintf(stderr,
                         "quorvanecfg: %s; its log, metadata lists and trace files are not kept, and what needs "
                         "them fails\n",
                         refused.c_str());
        return run(argc, argv);
    } catch (...) {
        KSLOG(TL_ERROR, L"[InitInstance] Unknown exception occured");
        return 1;
    }
}
