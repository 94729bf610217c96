/*
 * Posts JSON mail requests to an https endpoint and runs queued ones on one background worker, so
 * their callers need not wait. queueMailPost() puts settings and body into the process's
 * MailOutbox, whose worker takes them out in order and passes each to postMailRequest(); that
 * checks the endpoint, builds the call with mailServiceCall() and hands it to httpExchange(). The
 * reachability check shares these steps but sends no key. stopMailPosts() ends the worker and also
 * runs from a static object's destructor.
 */
#include "core/MailPost.h"
#include "core/SecretMasking.h"

#include "core/AsciiText.h"
#include "core/CurlSupport.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{

std::wstring authorizationValue(const std::wstring& apiKey)
{
    if (apiKey.compare(0, 7, L"Bearer ") == 0)
        return apiKey;
    return L"Bearer " + apiKey;
}

// The request as the dump shows it; the authorization value is a secret.
std::wstring requestDumpText(const HttpCall& call, const std::wstring& endpoint)
{
    std::wstring text = utf8ToWideLenient(call.method) + L" " + maskAddressesForText(endpoint) + L"\n";
    for (const std::string& line : call.headers) {
        // A line without a colon is all name: find() gives npos, substr() takes the whole line and
        // the value is left empty.
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        text += utf8ToWideLenient(name) + L": " +
                (lowerAscii(name) == "authorization"
                     ? std::wstring(L"Bearer ****")
                     : utf8ToWideLenient(kscurl::trim(colon == std::string::npos ? "" : line.substr(colon + 1)))) +
                L"\n";
    }
    text += L"\n" + utf8ToWideLenient(call.body) + L"\n";
    return text;
}

// The endpoint as the post takes it: an absolute https URL, or why not.
std::string splitMailEndpoint(const std::string& endpoint, kscurl::UrlParts& parts)
{
    if (kscurl::splitUrl(endpoint, parts) != 0)
        return "the mail endpoint [" + maskAddressesForText(endpoint) + "] is not an https URL";
    // The key goes to the service only inside TLS.
    if (parts.scheme != "https")
        return "the mail endpoint " + maskAddressesForText(endpoint) +
               " is not https: the mail service's key is sent over https only (set an https "
               "MailEndpoint in the mail account file)";
    return std::string();
}

// What every exchange with the mail service shares: https to the endpoint's
// host, the certificate always verified, the proxy, the bounds.
HttpCall mailServiceCall(const MailPostSettings& settings, const kscurl::UrlParts& parts,
                         const std::atomic<bool>* cancel)
{
    HttpCall call;
    call.host = parts.host;
    call.secure = true;
    getConfiguredProxyInfo(call.proxy);
    call.tls.caFile = settings.tls.caFile;
    call.tls.ignoreInvalidCert = false;
    call.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout);
    call.maxAnswerBytes = settings.maxAnswerBytes;
    call.cancel = cancel;
    return call;
}

} // namespace

std::string mailEndpointRefusal(const std::wstring& endpoint)
{
    kscurl::UrlParts parts;
    return splitMailEndpoint(wideToUtf8Lenient(endpoint), parts);
}

bool isMailServiceReachable(const MailPostSettings& settings, const std::atomic<bool>* cancel)
{
    try {
        kscurl::UrlParts parts;
        const std::string refusal = splitMailEndpoint(wideToUtf8Lenient(settings.endpoint), parts);
        if (!refusal.empty()) {
            KSLOG(TL_INFO, L"isMailServiceReachable: not asked: %hs", refusal);
            return false;
        }
        HttpCall call = mailServiceCall(settings, parts, cancel);
        call.url = "https://" + parts.host + ":" + parts.port + "/";
        const HttpGetAnswer answer = httpExchange(call);
        if (!answer.answered && !answer.tooLarge)
            KSLOG(TL_INFO, L"isMailServiceReachable: no answer from %hs", answer.failure);
        // An answer past the bound came over a verified connection all the
        // same: the service is there.
        return answer.answered || answer.tooLarge;
    } catch (...) {
        return false;
    }
}

bool postMailRequest(const MailPostSettings& settings, const std::wstring& jsonBody, std::string& responseOut,
                     const std::atomic<bool>* cancel)
{
    try {
        const std::string endpoint = wideToUtf8Lenient(settings.endpoint);
        kscurl::UrlParts parts;
        const std::string refusal = splitMailEndpoint(endpoint, parts);
        if (!refusal.empty()) {
            responseOut = refusal;
            KSLOG(TL_ERROR, L"PostRequest->refused: %hs", responseOut);
            return false;
        }
        HttpCall call = mailServiceCall(settings, parts, cancel);
        call.method = "POST";
        call.url = endpoint;
        call.body = wideToUtf8Lenient(jsonBody);
        call.headers.push_back("Content-Type: application/json; charset=utf-8");
        // Must stay the last header pushed: the wipe after the exchange overwrites headers.back().
        call.headers.push_back("authorization: " + wideToUtf8Lenient(authorizationValue(settings.apiKey)));

        TraceLog* log = mainTraceLog;
        const bool dump = log && log->enabled(TL_HTTP);
        if (dump) {
            log->appendHttpDump(L"\n\nHTTP-REQUEST: <<<\n", false);
            log->appendHttpDump(L"------------------\n", false);
            log->appendHttpDump(requestDumpText(call, settings.endpoint), true);
        }

        HttpGetAnswer answer = httpExchange(call);
        // Wiped before the outcome is looked at, so the failure return below leaves no key in
        // call.headers either.
        std::fill(call.headers.back().begin(), call.headers.back().end(), '\0');
        if (!answer.answered) {
            KSLOG(TL_ERROR, L"PostRequest->http_exception:[%d]%hs", answer.timedOut ? 12002 : 12152, answer.failure);
            responseOut = answer.failure;
            return false;
        }
        bool accepted = true;
        const long status = answer.status;
        if (status != 200 && status != 202) {
            KSLOG(TL_INFO, L"PostRequest->Server returned returned status code : %d", static_cast<int>(status));
            accepted = false;
        }
        // Set for a refused status too, so the caller can log what the service said. The dump
        // below reads responseOut because answer.body has been moved from.
        responseOut = std::move(answer.body);
        if (dump) {
            log->appendHttpDump(L"\n\nHTTP-RESPONSE:<<<\n", false);
            log->appendHttpDump(L"------------------\n", false);
            log->appendHttpDumpA(responseOut);
        }
        return accepted;
    } catch (const std::system_error& e) {
        KSLOG(TL_ERROR, L"PostRequest->system_error:%hs", std::string(e.what()));
    } catch (...) {
        KSLOG(TL_ERROR, L"PostRequest->unknown exception");
    }
    return false;
}

// ---------------------------------------------------------------- the worker

namespace
{

// How long stopping waits for the posts queued and under way.
constexpr std::chrono::seconds kMailStopGrace{2};

// One worker thread and its queue. m_ guards queue_, busy_ and stopped_; cancel_ is atomic because
// it is handed to the exchange, which runs without m_. The states go one way: no worker, worker
// running, stopped.
class MailOutbox
{
  public:
    bool queue(MailPostSettings settings, std::string body)
    {
        std::lock_guard<std::mutex> lock(m_);
        if (stopped_)
            return false;
        // Counts only the waiting posts; one under way has left queue_, so 16 waiting and 1 being
        // sent make 17 in all.
        if (queue_.size() >= kMostQueuedMails)
            return false;
        // The thread starts with the first post. It needs m_ before it can look at queue_, so it
        // finds the item pushed below.
        if (!worker_.joinable())
            worker_ = std::thread([this] { run(); });
        queue_.push_back(Item{std::move(settings), std::move(body)});
        cv_.notify_one();
        return true;
    }

    bool waitIdle(std::chrono::milliseconds most)
    {
        std::unique_lock<std::mutex> lock(m_);
        // Both parts are needed: the worker removes an item before it posts it, so an empty queue_
        // can still have a post under way.
        return idleCv_.wait_for(lock, most, [this] { return queue_.empty() && !busy_; });
    }

    void stop()
    {
        {
            std::unique_lock<std::mutex> lock(m_);
            if (stopped_)
                return;
            // A process that ends right after a failed query still sends its
            // mail: the posts queued and under way get a moment to finish
            // before they are given up.
            if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
                idleCv_.wait_for(lock, kMailStopGrace, [this] { return queue_.empty() && !busy_; });
            // Changed together under m_: queue() refuses from here on, the worker leaves its loop
            // instead of taking another item, and cancel_ asks the post under way to end. Without
            // the cancel, join() could last as long as that post's timeout, 300 seconds by
            // default.
            stopped_ = true;
            queue_.clear();
            cancel_ = true;
        }
        cv_.notify_all();
        // Reading worker_ without m_ relies on stopped_: queue() is the only place that starts the
        // thread, and it now returns before doing so.
        if (!worker_.joinable())
            return;
        // A thread cannot join itself (std::system_error), so a stop() called on the worker
        // detaches it instead.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
        idleCv_.notify_all();
    }

    pid_t owner() const { return owner_; }

  private:
    struct Item {
        MailPostSettings settings;
        std::string body;
    };

    void run()
    {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
                if (stopped_)
                    break;
                item = std::move(queue_.front());
                queue_.pop_front();
                // Set in the same locked block as the pop, so waitIdle() cannot see an empty queue
                // and an idle worker between the two.
                busy_ = true;
            }
            std::string response;
            try {
                if (postMailRequest(item.settings, utf8ToWideLenient(item.body), response, &cancel_))
                    KSLOG(TL_INFO, L"Mail sent successfully");
                else
                    KSLOG(TL_ERROR, L"Error in sending the mail: %hs", response);
            } catch (...) {
                // An exception leaving a thread's function would end the process through
                // std::terminate; caught here, it costs one mail and the loop goes on.
                KSLOG(TL_ERROR, L"Error in sending the mail: %hs", "unknown exception");
            }
            std::fill(item.settings.apiKey.begin(), item.settings.apiKey.end(), L'\0');
            {
                std::lock_guard<std::mutex> lock(m_);
                busy_ = false;
            }
            idleCv_.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_);
        busy_ = false;
        idleCv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idleCv_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopped_ = false;
    std::atomic<bool> cancel_{false};
    std::thread worker_;
    const pid_t owner_ = ::getpid();
};

std::mutex outboxMutex;
MailOutbox* theOutbox = nullptr;

// The process's outbox. Never freed: it may be asked for while statics are
// being destroyed. A process forked from one with a worker starts a fresh
// one (the worker did not come along with the fork).
MailOutbox& outbox()
{
    std::lock_guard<std::mutex> lock(outboxMutex);
    // The parent's outbox is left allocated in the child: destroying a std::thread that is still
    // joinable calls std::terminate.
    if (!theOutbox || theOutbox->owner() != ::getpid())
        theOutbox = new MailOutbox();
    return *theOutbox;
}

// At process exit (or when the library holding this code is unloaded) the
// worker is stopped and joined before the code it runs goes away.
struct StopMailPostsAtExit {
    // Statics are destroyed in reverse order of definition, so this object has to stay below
    // outboxMutex, which stopMailPosts() locks.
    ~StopMailPostsAtExit() { stopMailPosts(); }
} stopMailPostsAtExit;

} // namespace

bool queueMailPost(MailPostSettings settings, std::string jsonBody)
{
    if (outbox().queue(std::move(settings), std::move(jsonBody)))
        return true;
    KSLOG(TL_WARN, L"Error in sending the mail: %hs",
          "the mail was dropped: the mail service has not taken the earlier ones yet, or the driver is unloading");
    return false;
}

bool waitForQueuedMails(std::chrono::milliseconds most)
{
    return outbox().waitIdle(most);
}

void stopMailPosts()
{
    MailOutbox* box = nullptr;
    {
        std::lock_guard<std::mutex> lock(outboxMutex);
        // Reads theOutbox directly, as outbox() would create one just to stop it; in a forked
        // child the parent's worker is left alone.
        if (!theOutbox || theOutbox->owner() != ::getpid())
            return;
        box = theOutbox;
    }
    // Called after outboxMutex is released, since it may last for the grace time and a join, and
    // outbox() calls on other threads would block meanwhile. The pointer stays valid because an
    // outbox is not freed.
    box->stop();
}
