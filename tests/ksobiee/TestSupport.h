// Shared pieces of the BI client tests: an in-process HTTP layer that plays a
// small BI server, SOAP answer builders and the test environment.
#pragma once
#include "ksobiee/HttpTransport.h"
#include "ksobiee/ksobiee.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kstest
{

// The data folder of this test process (ALLUSERSPROFILE points at a fresh
// temporary folder).
std::string dataFolder();
std::string readFile(const std::string& path);
std::string fixturePath(const std::string& name);

std::string xmlEscape(const std::string& text);
// Text of the first element whose qualified name ends with ":" + local.
std::string elementText(const std::string& body, const std::string& local);

std::string soapAnswer(const std::string& inner);
std::string soapFault(const std::string& code, const std::string& faultString,
                      const std::string& nested = std::string());
std::string rowsetText(int columns, int firstRow, int rows, bool withSchema);

struct Exchange {
    HttpPost post;
    std::string action() const;
    std::string envelope() const { return post.body; }
};

// One answer of the scripted server: either an HTTP answer or a transport
// failure (code != 0).
struct Reply {
    int failure = 0;
    int status = 200;
    std::string body;
    std::string reason; // the status line's reason phrase
    // A body that breaks off after this many bytes (-1: whole): with
    // cutFailure the read then fails with that code, else the body just ends.
    long cutAfter = -1;
    int cutFailure = 0;
    static Reply fail(int code)
    {
        Reply r;
        r.failure = code;
        return r;
    }
    static Reply ok(const std::string& body, int status = 200)
    {
        Reply r;
        r.status = status;
        r.body = body;
        return r;
    }
};

// A small BI server living inside the HTTP layer: logon/logoff/session
// environment, paged queries over generated rows, metadata answers given by
// the test, and injected replies that take precedence (queued per action).
class MiniServer
{
  public:
    std::string user = "alice";
    std::string password = "s3cr&t<pw>";
    std::string version = "12.2.1.4.0";
    int totalRows = 250;
    int columns = 3;
    std::map<std::string, std::string> canned;       // action -> answer body
    std::map<std::string, std::deque<Reply>> inject; // action -> next replies
    std::set<std::string> validSessions;
    std::map<std::string, int> cursor; // query id -> next row
    std::vector<Exchange> log;
    std::vector<HttpClientSettings> clients;
    int sessionCounter = 0;
    // The most a read of a 200 answer's body gives at a time (0: the whole
    // body at once).
    size_t pieceSize = 0;
    // The most each read gives, read after read, starting again at the first
    // after the last (empty: pieceSize).
    std::vector<size_t> pieceSizes;

    Reply handle(const HttpPost& post);
    int count(const std::string& action) const;
    std::string lastSession() const;
};

// Builds a client wired to the mini server, with no real pause before a resend.
std::unique_ptr<CQuorvaneEx2> makeClient(const std::shared_ptr<MiniServer>& server, bool v5 = false,
                                         int* pauses = nullptr);

} // namespace kstest
