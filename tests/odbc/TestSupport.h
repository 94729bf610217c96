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
// The byte forms a secret (UTF-8) may take in a file or an output: as it
// is, UTF-16, XML-escaped (fully, and as the driver escapes only "&<>"),
// URL-encoded, JSON-escaped, Latin-1, and base64 at each of the three
// alignments it may have inside a longer encoded text.
std::vector<std::string> secretForms(const std::string& secret);
// Where a text holds the secret in one of those forms: the form's name, or
// empty.
std::string secretFormIn(const std::string& text, const std::string& secret);
// Every file under the folder whose bytes hold the secret in one of its
// forms, with the form's name ("path (base64)").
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
