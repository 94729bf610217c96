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
// In a forked child playing a program that found the file at path before a
// change replaced it: opens it (read-only), says so with a byte on
// ready[1], and returns the descriptor of that file once the path names
// another one. Ends the child with 2 when it cannot open it, 3 when the
// path is not replaced within 20 s.
int holdUntilReplaced(const std::string& path, const int ready[2]);
// In such a child: waits (20 s at most, then ends it with 3) until the file
// it holds open at fd has no name left. The change that replaced it can then
// no longer put it back at the path to let a writer in before the change: a
// write into it from then on comes late, and is merged after the rename.
void waitUntilUnnamed(int fd);
// Forks such a child, which then runs `writer` with the descriptor of the
// replaced file and ends with what it returns; returns the child's pid once
// it holds the file, or -1.
pid_t forkWriterOfReplaced(const std::string& path, const std::function<int(int replaced)>& writer);
// Runs body in a forked child to which file modes apply even when the tests
// run as root (its permission override is dropped) and returns body's
// result, 97 when the override could not be dropped, -1 when it did not end.
int runSubjectToFileModes(const std::function<int()>& body);

} // namespace settingstest
