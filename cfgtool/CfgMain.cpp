// quorvanecfg: the console configuration program.
#include "cfgtool/CfgProgram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const int rc = cfgProgramMain(argc, argv);
    // What a command prints is its answer, which scripts read: an answer
    // that could not be written (a full disk, a closed file) fails the run.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout)) {
        const int code = errno;
        std::fprintf(stderr, "quorvanecfg: the output could not be written%s%s\n", code != 0 ? ": " : "",
                     code != 0 ? std::strerror(code) : "");
        return rc != 0 ? rc : 1;
    }
    return rc;
}
