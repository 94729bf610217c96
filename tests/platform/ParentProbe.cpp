// Helper program for the parent-process tests. Copies of it under other names
// stand in for host applications:
//   parent_probe print                 prints getParentProcessName()
//   <copy> spawn <program> <args...>   runs the program as its child and
//                                      exits with its exit code
#include "core/ProcessHelpers.h"
#include "core/TextHelpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "print") == 0) {
        std::printf("%s\n", wideToUtf8Lenient(getParentProcessName()).c_str());
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "spawn") == 0) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child < 0)
            return 3;
        if (child == 0) {
            ::execv(argv[2], argv + 2);
            ::_exit(127);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return 4;
        return WEXITSTATUS(status);
    }
    return 2;
}
