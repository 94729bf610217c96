// Shared helpers of the cache tests: the process runs in its own temporary
// data folder (ALLUSERSPROFILE), set up by CacheTestMain.cpp.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

namespace cachetest {

std::string cacheDir(); // <data>/cache
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Everything the main trace log has written so far.
std::string logText();
// Waits (bounded) for a forked child and returns its exit status, or -1.
int waitChild(pid_t pid, std::chrono::seconds limit);

} // namespace cachetest
