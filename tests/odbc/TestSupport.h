// Shared helpers of the ODBC tests: temporary folders, running commands.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& text);
// A loopback port nothing listens on (bound, read, released).
int unusedPort();
std::string readFile(const std::filesystem::path& path);
// Every file under the folder whose bytes hold the text (UTF-8 or UTF-16).
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& text);

struct CommandResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};
// Runs a shell command with extra environment variables and the given
// standard input; the command is ended after timeoutSeconds.
CommandResult runCommand(const std::string& command, const std::map<std::string, std::string>& env,
                         const std::string& input = std::string(), int timeoutSeconds = 60);

// Occurrences of a text in another.
size_t countOf(const std::string& text, const std::string& what);
