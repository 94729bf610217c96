/*
 * Builds a private quorvanecfg installation in a temporary folder and runs the program there as a
 * child process. The constructor lays out the binaries, a recording service script, empty ini
 * files and the base environment env_. run and runAs each copy env_ before changing it, so one
 * call's variables do not reach the next. Both pass arguments through shellQuoted into a command
 * line and return the exit status and text as a CfgRun.
 */
#include "CfgSupport.h"

#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

CfgInstall::CfgInstall(bool withDriver)
{
    fs::create_directories(bin());
    fs::copy_file(QV_CFG_PATH, bin() / "quorvanecfg");
    if (withDriver)
        fs::copy_file(QV_DRIVER_PATH, bin() / "libksquorvane.so");
    const std::string service = (bin() / "ksqvservice").string();
    // The switches are appended, so service.log keeps the order across runs, while service.env is
    // overwritten and shows the last call alone.
    writeFile(service, "#!/bin/sh\necho \"$@\" >> " + shellQuoted((dir.path() / "service.log").string()) + "\nenv > " +
                           shellQuoted((dir.path() / "service.env").string()) + "\n");
    fs::permissions(service, fs::perms::owner_all);
    writeFile(dir.path() / "odbcinst.ini", "");
    writeFile(dir.path() / "odbc.ini", "");
    env_ = {{"ODBCSYSINI", dir.str()},
            {"ODBCINI", (dir.path() / "odbc.ini").string()},
            {"ALLUSERSPROFILE", dir.str()},
            {"HOME", dir.str()}};
}

CfgRun CfgInstall::run(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& extraEnv) const
{
    // Both streams, as a terminal shows them: a failure's text is standard
    // error's.
    std::string command = "sh -c 'exec \"$0\" \"$@\" 2>&1' " + shellQuoted((bin() / "quorvanecfg").string());
    for (const std::string& arg : args)
        command += " " + shellQuoted(arg);
    std::map<std::string, std::string> env = env_;
    // Assignment lets extraEnv replace a base variable such as ODBCINI as well as add new ones.
    for (const auto& [k, v] : extraEnv)
        env[k] = v;
    const CommandResult r = runCommand(command, env, input);
    return CfgRun{r.exitCode, r.output};
}

void CfgInstall::registerDriver() const
{
    writeFile(dir.path() / "odbcinst.ini", "[Quorvane Driver]\nDriver=" + (bin() / "libksquorvane.so").string() + "\n");
}

std::string CfgInstall::json(const std::string& name, const std::string& text) const
{
    const fs::path path = dir.path() / name;
    writeFile(path, text);
    return path.string();
}

std::string CfgInstall::serviceLog() const
{
    return readFile(dir.path() / "service.log");
}

bool canRunAsAnotherUser()
{
    return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0;
}

CfgRun CfgInstall::runAs(uid_t uid, const std::vector<std::string>& args, bool inTerminal) const
{
    // The installation is readable by everyone and writable by root alone.
    for (const fs::path& path : {dir.path(), bin(), bin() / "quorvanecfg", bin() / "libksquorvane.so"}) {
        // The error code keeps a missing file, such as the library after withDriver=false, from
        // throwing.
        std::error_code ec;
        fs::permissions(path, fs::perms(0755), ec);
    }
    for (const char* file : {"odbc.ini", "odbcinst.ini"}) {
        std::error_code ec;
        fs::permissions(dir.path() / file, fs::perms(0644), ec);
    }
    const fs::path home = homeOf(uid);
    fs::create_directories(home);
    // A failed chown returns the default CfgRun, whose exit code is -1, without running the
    // program.
    if (::chown(home.c_str(), uid, uid) != 0)
        return CfgRun{};
    fs::permissions(home, fs::perms(0700));
    std::string command = shellQuoted((bin() / "quorvanecfg").string());
    for (const std::string& arg : args)
        command += " " + shellQuoted(arg);
    // script's -c takes one string, so the already quoted command is quoted a second time.
    if (inTerminal)
        command = "env TERM=xterm script -qec " + shellQuoted(command) + " /dev/null";
    const std::string id = std::to_string(uid);
    std::map<std::string, std::string> env = env_;
    env["HOME"] = home.string();
    env["ODBCINI"] = (home / "odbc.ini").string();
    const CommandResult r = runCommand("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + command, env);
    return CfgRun{r.exitCode, r.output};
}
