// quorvanecfg installed into a temporary folder: the program, the driver
// library beside it and a stand-in ksqvservice that records its switches;
// private ODBCSYSINI/ODBCINI and data folder.
#pragma once
#include "TestSupport.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct CfgRun {
    int exitCode = -1;
    std::string out; // standard output and standard error, as a terminal shows them
};

class CfgInstall
{
  public:
    // withDriver: copy the driver library beside the program.
    explicit CfgInstall(bool withDriver = true);

    // Runs the installed quorvanecfg with the arguments (no shell involved in
    // the arguments) and the given standard input.
    CfgRun run(const std::vector<std::string>& args, const std::string& input = std::string(),
               const std::map<std::string, std::string>& extraEnv = {}) const;
    // Registers the driver beside the program in odbcinst.ini as /Register
    // would (the Driver Manager loads it for "Quorvane Driver").
    void registerDriver() const;
    // Writes a JSON argument file into the folder and returns its path.
    std::string json(const std::string& name, const std::string& text) const;

    // The same run as another user with a home folder of its own (its
    // HOME, and its ODBCINI there): the installation stays root's, as the
    // package leaves it. Standard error is part of `out` here. Needs root
    // and setpriv (see canRunAsAnotherUser).
    // inTerminal: on a terminal of script(1).
    CfgRun runAs(uid_t uid, const std::vector<std::string>& args, bool inTerminal = false) const;
    std::filesystem::path homeOf(uid_t uid) const { return dir.path() / ("home" + std::to_string(uid)); }

    std::string serviceLog() const;
    std::string odbcinst() const { return readFile(dir.path() / "odbcinst.ini"); }
    std::string odbcini() const { return readFile(dir.path() / "odbc.ini"); }
    std::filesystem::path bin() const { return dir.path() / "bin"; }
    std::filesystem::path dataFolder() const { return dir.path() / "Kestrova" / "Quorvane"; }
    const std::map<std::string, std::string>& env() const { return env_; }

    TempDir dir;

  private:
    std::map<std::string, std::string> env_;
};

std::string shellQuoted(const std::string& text);

// Root with setpriv: runAs can be used.
bool canRunAsAnotherUser();
