// fake_bi_server as a child process, for tests that drive the driver through real
// clients: writes the scenario into a folder, starts the server, waits for its
// port file, and ends it (SIGTERM, then SIGKILL after 5 seconds) when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fakebi
{

class FakeBiProcess
{
  public:
    struct Options {
        std::string folder;       // existing folder for scenario, port file, log and certificate
        std::string scenarioJson; // the scenario (format in tests/fakes/README.md)
        bool tls = false;         // serve HTTPS with a certificate generated into folder
        std::string executable;   // empty: the fake_bi_server built with this library
        int port = 0;             // 0: any free port
        std::string address;      // empty: 127.0.0.1; "::1" listens on IPv6 loopback
    };

    explicit FakeBiProcess(Options options);
    ~FakeBiProcess();
    FakeBiProcess(const FakeBiProcess&) = delete;
    FakeBiProcess& operator=(const FakeBiProcess&) = delete;

    // Throws std::runtime_error when the process does not write its port in time.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The exit status as waitpid reports it; -1 when it was not running.
    int stop();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url(const std::string& base = "/analytics") const;
    std::string logFile() const { return options_.folder + "/fakebi-requests.jsonl"; }
    std::string certFile() const { return options_.folder + "/cert.pem"; } // with tls
    // The request log so far, one JSON text per request.
    std::vector<std::string> logLines() const;

  private:
    Options options_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace fakebi
