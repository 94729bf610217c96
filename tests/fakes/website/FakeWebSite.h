// Test helper: runs fake_website.py (a scripted HTTP/HTTPS server on
// 127.0.0.1) in a child process and reads back the requests it logged.
//
//     FakeWebSite site(R"({"routes":[{"path":"/","status":200,"body":"hi"}]})");
//     ASSERT_TRUE(site.start());
//     ... request http://a.localhost:<site.httpPort()>/ ...
//     auto seen = site.requests();
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct FakeRequest {
    std::string method;
    std::string target;
    std::string host;   // Host header as sent
    std::string cookie; // all Cookie headers joined by "; "
    std::string body;   // the form / request body
    std::string scheme; // "http" or "https"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const; // first one, case-insensitive
};

class FakeWebSite
{
  public:
    // scenarioJson: {"routes":[...]} as described in fake_website.py.
    // tls: also serve HTTPS with a per-run certificate.
    explicit FakeWebSite(std::string scenarioJson, bool tls = true);
    ~FakeWebSite();
    FakeWebSite(const FakeWebSite&) = delete;
    FakeWebSite& operator=(const FakeWebSite&) = delete;

    // Starts the server and waits (at most 20 s) until it reports its ports.
    bool start();
    void stop();

    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }
    // The CA certificate that signed the server's certificate (empty without TLS).
    std::string caFile() const;
    // Working folder of this run (scenario, log, certificates).
    const std::string& folder() const { return folder_; }
    // "http://<host>:<port>" / "https://<host>:<port>" for a name under localhost.
    std::string httpUrl(const std::string& host = "localhost") const;
    std::string httpsUrl(const std::string& host = "localhost") const;

    std::vector<FakeRequest> requests() const;
    void clearRequests() const;
    // The raw text of the request log.
    std::string requestLogText() const;

  private:
    std::string scenario_;
    bool tls_;
    std::string folder_;
    pid_t pid_ = -1;
    int httpPort_ = 0;
    int httpsPort_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedLocalPort();

// A loopback port that takes connections and never says a word (not even a
// TLS handshake): listened on, never accepted from.
class SilentPort
{
  public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }
    // Whether a client has connected (a connection waits to be accepted).
    bool connectedTo() const;

  private:
    int fd_ = -1;
    int port_ = 0;
};
