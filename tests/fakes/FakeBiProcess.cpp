/*
 * Runs the fake server in a child process, with a positive pid_ as the sign that it is running:
 * start() then returns at once, and stop() sets pid_ back to -1 when the child has been reaped.
 * start() writes the scenario, forks, and polls for the port file, because the port is the
 * server's to report. url() builds on that port, so it is of use after start() has returned.
 */
#include "tests/fakes/FakeBiProcess.h"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fakebi
{

FakeBiProcess::FakeBiProcess(Options options) : options_(std::move(options))
{
    if (options_.executable.empty())
        options_.executable = FAKE_BI_SERVER_EXE;
}

FakeBiProcess::~FakeBiProcess()
{
    stop();
}

void FakeBiProcess::start(std::chrono::milliseconds timeout)
{
    if (pid_ > 0)
        return;
    const std::string scenarioFile = options_.folder + "/fakebi-scenario.json";
    const std::string portFile = options_.folder + "/fakebi-port";
    {
        std::ofstream out(scenarioFile, std::ios::trunc | std::ios::binary);
        out << options_.scenarioJson;
        if (!out)
            throw std::runtime_error("FakeBiProcess: cannot write " + scenarioFile);
    }
    // A port file left in the folder by an earlier run would be read as the new server's port, so
    // it goes before the fork.
    std::remove(portFile.c_str());
    std::vector<std::string> args = {
        options_.executable, "--scenario", scenarioFile, "--port-file", portFile, "--log", logFile()};
    if (options_.tls) {
        args.push_back("--tls-generate");
        args.push_back(options_.folder);
    }
    std::vector<char*> argv;
    if (options_.port > 0) {
        args.push_back("--port");
        args.push_back(std::to_string(options_.port));
    }
    if (!options_.address.empty()) {
        args.push_back("--address");
        args.push_back(options_.address);
    }
    // Filled once args is complete: a later push_back into args may move its strings, and the
    // pointers taken here would dangle.
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("FakeBiProcess: fork failed");
    if (pid_ == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        unsigned port = 0;
        if (in >> port && port > 0 && port < 65536) {
            port_ = static_cast<std::uint16_t>(port);
            return;
        }
        // A child that ended early, such as one whose execv failed and gave 127, is reaped here,
        // so start() fails within a polling step instead of waiting for the deadline.
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("FakeBiProcess: fake_bi_server ended before listening (see its stderr)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("FakeBiProcess: no port file within the time-out");
}

int FakeBiProcess::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    for (int i = 0; i < 500; ++i) { // 5 seconds
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

std::string FakeBiProcess::url(const std::string& base) const
{
    // A colon marks an IPv6 address, which needs brackets in a URL to keep its colons apart from
    // the one before the port: "::1" becomes "[::1]".
    const std::string host = options_.address.empty()                          ? std::string("127.0.0.1")
                             : options_.address.find(':') == std::string::npos ? options_.address
                                                                               : "[" + options_.address + "]";
    return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + base;
}

std::vector<std::string> FakeBiProcess::logLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(logFile());
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

} // namespace fakebi
