// Shared helpers of the settings tests: every test process runs in its own
// temporary data folder (ALLUSERSPROFILE), set up by SettingsTestMain.cpp.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace settingstest
{

std::string dataDir();    // <tmp>/Kestrova/Quorvane
std::string configPath(); // <data>/Quorvane.config
std::string sharedDir();  // <data>/sessions, created when missing
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Everything the main trace log has written so far.
std::string logText();
// Waits (bounded) for a forked child and returns its exit status, or -1.
int waitChild(pid_t pid, std::chrono::seconds limit);
// Runs body in a forked child to which file modes apply even when the tests
// run as root (its permission override is dropped) and returns body's
// result, 97 when the override could not be dropped, -1 when it did not end.
int runSubjectToFileModes(const std::function<int()>& body);

} // namespace settingstest
