// fake_bi_server: the fake BI server as a process, for tests that drive real ODBC
// clients. Listens on 127.0.0.1, writes its port to the port file once ready, logs
// every request as one JSON line, and runs until SIGTERM or SIGINT.
//
//   fake_bi_server --scenario FILE --port-file FILE [--port N] [--address A] [--log FILE]
//                  [--tls CERT KEY | --tls-generate DIR]

#include "tests/fakes/FakeBiServer.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>

namespace
{

int usage(const std::string& why)
{
    std::cerr << "fake_bi_server: " << why << "\n"
              << "usage: fake_bi_server --scenario FILE --port-file FILE [--port N] [--address A] [--log FILE]\n"
              << "                      [--tls CERT KEY | --tls-generate DIR]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string scenarioFile;
    fakebi::ServerOptions options;
    std::string generateDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--scenario") {
            if (!next(scenarioFile))
                return usage("--scenario needs a file");
        } else if (a == "--port-file") {
            if (!next(options.portFile))
                return usage("--port-file needs a file");
        } else if (a == "--log") {
            if (!next(options.logFile))
                return usage("--log needs a file");
        } else if (a == "--address") {
            if (!next(options.address))
                return usage("--address needs an address");
        } else if (a == "--port") {
            if (!next(v))
                return usage("--port needs a number");
            char* end = nullptr;
            unsigned long p = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || p > 65535)
                return usage("bad port " + v);
            options.port = static_cast<std::uint16_t>(p);
        } else if (a == "--tls") {
            if (!next(options.certFile) || !next(options.keyFile))
                return usage("--tls needs CERT and KEY");
            options.tls = true;
        } else if (a == "--tls-generate") {
            if (!next(generateDir))
                return usage("--tls-generate needs a folder");
            options.tls = true;
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (scenarioFile.empty() || options.portFile.empty())
        return usage("--scenario and --port-file are required");

    // Signals are taken by sigwait below, not by the serving threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        if (!generateDir.empty()) {
            auto files = fakebi::generateSelfSignedCertificate(generateDir);
            options.certFile = files.certFile;
            options.keyFile = files.keyFile;
        }
        fakebi::FakeBiServer server(fakebi::Scenario::fromFile(scenarioFile), options);
        server.start();
        std::cerr << "fake_bi_server: listening on " << server.url() << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake_bi_server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
