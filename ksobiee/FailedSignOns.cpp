/*
 * Keeps failed sign-ons in two places and answers repeats of them without a new post. The member
 * connect_ holds a refusal for the running connect of one object; the slot last holds the latest
 * failure of the whole process, under lastMutex. signOnKey builds the key by which both are
 * matched. note writes them, and replay looks in connect_ first, then in last. beginConnect clears
 * connect_ but not last, which is how a failure reaches the next connect.
 */
#include "ksobiee/FailedSignOns.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace
{

// How long a failure answers the next connect of the same thread.
constexpr std::chrono::seconds kRetryWindow{10};

struct LastFailure {
    std::string key;
    int result = 0;
    ErrorInfo error;
    bool refused = false;
    std::thread::id thread;
    std::chrono::steady_clock::time_point when;
};

std::mutex lastMutex;
std::optional<LastFailure> last;

// A salt of this process, so that the digest of a password means nothing
// outside it.
const std::string& processSalt()
{
    static const std::string salt = [] {
        unsigned char bytes[16] = {};
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            for (size_t i = 0; i < sizeof bytes; ++i)
                bytes[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
        }
        return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }();
    return salt;
}

} // namespace

std::string signOnKey(int providerType, const std::wstring& ssoUrl, const std::wstring& user,
                      const std::wstring& password)
{
    const std::string text = processSalt() + wideToUtf8Lenient(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string hashed;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) == 1)
        hashed = hexUpper(std::string(reinterpret_cast<const char*>(digest), length));
    else
        hashed = "?"; // no digest: every password of the user counts as the same
    return std::to_string(providerType) + "|" + wideToUtf8Lenient(ssoUrl) + "|" + wideToUtf8Lenient(user) + "|" +
           hashed;
}

void FailedSignOns::note(const std::string& key, int result, const ErrorInfo& error, bool refused)
{
    if (refused)
        connect_ = Refusal{key, result, error};
    // The lock covers last alone. connect_ is changed without it, so one object must not be used
    // by two threads at once.
    std::lock_guard<std::mutex> lock(lastMutex);
    last = LastFailure{key, result, error, refused, std::this_thread::get_id(), std::chrono::steady_clock::now()};
}

bool FailedSignOns::replay(const std::string& key, int& result, ErrorInfo& error)
{
    std::optional<Refusal> found;
    if (connect_ && connect_->key == key) {
        found = connect_;
    } else {
        std::lock_guard<std::mutex> lock(lastMutex);
        if (last && last->key == key && last->thread == std::this_thread::get_id()) {
            // At 9 seconds the failure is replayed; at 10 it is not, and the reset below drops it
            // all the same.
            if (std::chrono::steady_clock::now() - last->when < kRetryWindow) {
                found = Refusal{last->key, last->result, last->error};
                if (last->refused)
                    connect_ = found; // a refusal stands for the rest of this connect
            }
            last.reset(); // once only
        }
    }
    if (!found)
        return false;
    // The relogin flag describes the caller's present attempt, so it survives the copy of the
    // remembered record.
    const bool relogin = error.relogin;
    error = found->error;
    error.relogin = relogin;
    result = found->result;
    return true;
}
