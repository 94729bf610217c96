#include "tests/fakes/website/FakeWebSite.h"

#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>

#ifndef FAKE_WEBSITE_SCRIPT
#error FAKE_WEBSITE_SCRIPT must name fake_website.py
#endif

namespace
{
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

std::string FakeRequest::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return {};
}

FakeWebSite::FakeWebSite(std::string scenarioJson, bool tls) : scenario_(std::move(scenarioJson)), tls_(tls)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv_website_XXXXXX").string();
    if (mkdtemp(pattern.data()))
        folder_ = pattern;
}

FakeWebSite::~FakeWebSite()
{
    stop();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool FakeWebSite::start()
{
    if (folder_.empty() || pid_ > 0)
        return pid_ > 0;
    const std::string scenarioFile = folder_ + "/scenario.json";
    const std::string portFile = folder_ + "/ports.json";
    std::ofstream(scenarioFile, std::ios::binary) << scenario_;
    std::filesystem::remove(portFile);

    std::vector<std::string> args = {
        "/usr/bin/python3",        FAKE_WEBSITE_SCRIPT, "--scenario", scenarioFile, "--log",
        folder_ + "/requests.log", "--port-file",       portFile};
    if (tls_) {
        args.push_back("--tls-dir");
        args.push_back(folder_ + "/tls");
    }
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the test
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = child;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (std::filesystem::exists(portFile)) {
            rapidjson::Document doc;
            doc.Parse(readFile(portFile).c_str());
            if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("http")) {
                httpPort_ = doc["http"].GetInt();
                httpsPort_ = doc.HasMember("https") ? doc["https"].GetInt() : 0;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void FakeWebSite::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) { // at most 5 s, then force
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string FakeWebSite::caFile() const
{
    return tls_ ? folder_ + "/tls/ca.pem" : std::string();
}

std::string FakeWebSite::httpUrl(const std::string& host) const
{
    return "http://" + host + ":" + std::to_string(httpPort_);
}

std::string FakeWebSite::httpsUrl(const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(httpsPort_);
}

std::string FakeWebSite::requestLogText() const
{
    return readFile(folder_ + "/requests.log");
}

void FakeWebSite::clearRequests() const
{
    std::ofstream(folder_ + "/requests.log", std::ios::binary | std::ios::trunc);
}

std::vector<FakeRequest> FakeWebSite::requests() const
{
    std::vector<FakeRequest> out;
    std::istringstream lines(requestLogText());
    std::string line;
    auto text = [](const rapidjson::Value& v, const char* name) {
        return v.HasMember(name) && v[name].IsString() ? std::string(v[name].GetString()) : std::string();
    };
    while (std::getline(lines, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        if (doc.HasParseError() || !doc.IsObject())
            continue;
        FakeRequest r;
        r.method = text(doc, "method");
        r.target = text(doc, "target");
        r.host = text(doc, "host");
        r.cookie = text(doc, "cookie");
        r.body = text(doc, "body");
        r.scheme = text(doc, "scheme");
        if (doc.HasMember("headers") && doc["headers"].IsArray())
            for (const auto& h : doc["headers"].GetArray())
                if (h.IsArray() && h.Size() == 2 && h[0].IsString() && h[1].IsString())
                    r.headers.emplace_back(h[0].GetString(), h[1].GetString());
        out.push_back(std::move(r));
    }
    return out;
}

int unusedLocalPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

SilentPort::SilentPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort()
{
    ::close(fd_);
}

bool SilentPort::connectedTo() const
{
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
