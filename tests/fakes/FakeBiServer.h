// The fake BI server: an HTTP(S) server on 127.0.0.1 that answers the BI server's
// SOAP web services (nQSessionService, metadataService, securityService,
// xmlViewService, reportService, webCatalogService) from a Scenario, checks every
// request the way the driver must send it, and keeps a log of the requests for the
// tests to read.
#pragma once

#include "tests/fakes/FakeBiScenario.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakebi
{

struct LoggedRequest {
    std::uint64_t sequence = 0;   // 1, 2, ... in arrival order
    std::uint64_t connection = 0; // 1, 2, ... the connection it came on, in order of acceptance
    std::string method;
    std::string target;    // as sent, e.g. "/analytics/saw.dll?SoapImpl=nQSessionService"
    std::string base;      // "/analytics" or "/analytics-ws" (empty when the path was wrong)
    std::string service;   // e.g. "nQSessionService"
    std::string action;    // the SOAPAction header, e.g. "#logon"
    std::string operation; // the body's operation element without prefix
    std::string version;   // "v6" or "v5"
    std::string sessionId; // the request's sessionID element
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string problem; // why the request was rejected; empty when it was sound
    int status = 0;      // HTTP status answered (0: no answer was sent)
    std::string outcome; // "ok", "fault:<code>", "html", "drop", "truncate", "hang", "rejected"

    // The value of a header (case-insensitive name), empty when absent.
    std::string header(const std::string& name) const;
    // One line of the JSON-lines log.
    std::string toJson() const;
};

struct ServerOptions {
    std::uint16_t port = 0;            // 0: an ephemeral port
    std::string address = "127.0.0.1"; // the loopback address listened on ("::1" for IPv6)
    bool tls = false;
    std::string certFile; // PEM, needed with tls
    std::string keyFile;  // PEM, needed with tls
    std::string portFile; // written with the port number once listening (optional)
    std::string logFile;  // JSON-lines request log, appended (optional)
};

class FakeBiServer
{
  public:
    explicit FakeBiServer(Scenario scenario, ServerOptions options = {});
    ~FakeBiServer();
    FakeBiServer(const FakeBiServer&) = delete;
    FakeBiServer& operator=(const FakeBiServer&) = delete;

    // Listens on 127.0.0.1 and serves on background threads; throws
    // std::runtime_error when it cannot listen or load the TLS files.
    void start();
    // Closes the listener and every open connection (also hanging ones) and waits
    // for the serving threads. Safe to call twice.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" + base (https with TLS).
    std::string url(const std::string& base = "/analytics") const;

    // Replaces the scenario; fault rule counters start again. Sessions stay.
    void setScenario(Scenario scenario);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(const std::string& operation) const;
    void clearRequests();
    // Waits until at least count requests are logged (since the last clear); false
    // when timeout passed first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Accepted calls per operation (rejected requests are not counted).
    int callCount(const std::string& operation) const;
    std::map<std::string, int> callCounts() const;

    // Every open session becomes invalid (the next use answers "IAI2Z2JJ").
    void expireSessions();
    std::size_t openSessions() const;
    // The ids of the sessions open now.
    std::vector<std::string> openSessionIds() const;
    // The user who logged the session on (any session ever given); empty when unknown.
    std::string sessionUser(const std::string& sessionId) const;
    std::size_t openQueries() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct CertificateFiles {
    std::string certFile;
    std::string keyFile;
};

// A self-signed certificate for "localhost" and 127.0.0.1, valid for two days,
// written as cert.pem and key.pem into dir (which must exist). Uses the openssl
// command; throws std::runtime_error when it fails.
CertificateFiles generateSelfSignedCertificate(const std::string& dir);

} // namespace fakebi
