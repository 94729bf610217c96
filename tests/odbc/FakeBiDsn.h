// The shipped driver registered in private ini files under a temporary
// folder, with the data source "qv" pointing at a fake BI server process that
// answers the given scenario. The environment (ODBCSYSINI, ODBCINI,
// ALLUSERSPROFILE) is what isql, iusql and pyodbc are run with.
#pragma once
#include "TestSupport.h"
#include "tests/fakes/FakeBiProcess.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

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

class FakeBiDsn
{
  public:
    FakeBiDsn(const TempDir& dir, const std::string& scenarioJson, const std::string& driverPath)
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

  private:
    std::unique_ptr<fakebi::FakeBiProcess> server_;
    std::map<std::string, std::string> env_;
};
