// Shared set-up of the fuzz harnesses: a private data folder so that no
// harness touches the machine's settings, cache or trace files.
#pragma once
#include <cstdlib>
#include <string>
#include <unistd.h>

inline void useScratchDataFolder()
{
    static const std::string folder = [] {
        std::string path = "/tmp/quorvane-fuzz-" + std::to_string(getpid());
        setenv("ALLUSERSPROFILE", path.c_str(), 1);
        return path;
    }();
    (void)folder;
}
