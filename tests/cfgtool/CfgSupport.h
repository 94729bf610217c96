// quorvanecfg installed into a temporary folder: the program, the driver
// library beside it and a stand-in ksqvservice that records its switches;
// private ODBCSYSINI/ODBCINI and data folder.
#pragma once
#include "TestSupport.h"

#include <map>
#include <string>
#include <vector>

struct CfgRun {
    int exitCode = -1;
    std::string out; // standard output only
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
    // Writes a JSON argument file into the folder and returns its path.
    std::string json(const std::string& name, const std::string& text) const;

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
