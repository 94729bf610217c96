// ksqvservice: the session service that owns the shared session segments.
#include "service/ServiceApp.h"

#include <cstdio>
#include <cstring>

namespace
{
const char* const kUsage = "Usage: ksqvservice [SWITCH]\n"
                           "Without a switch the service runs in the foreground: it creates the shared session\n"
                           "segments, reports ready and removes them on SIGTERM or SIGINT.\n"
                           "  /install       record the service (and a systemd unit when run as root under systemd)\n"
                           "  /uninstall     stop a running service and remove the record\n"
                           "  /setsecurity   give the user's folder and the segments their owner-only mode\n"
                           "  --help         print this text\n";
} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A "-" option that is none is refused before the service would start;
        // other words (a "/" word that is no exact switch included) are no
        // switch, and the program runs as the service.
        if (arg[0] == '-') {
            std::printf("ksqvservice: unknown option '%s'\n%s", arg, kUsage);
            return 2;
        }
        args.emplace_back(arg);
    }
    return serviceProgramMain(args);
}
