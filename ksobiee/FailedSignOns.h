// Passwords an identity provider refused, kept so that the same password is
// not posted to it again: sites that lock an account after a few failures
// must see one failure per attempt of the user's.
#pragma once
#include "core/ErrorInfo.h"

#include <optional>
#include <string>

// The credentials of one sign-on as a key: provider type, SSO URL, user and a
// salted digest of the password (the password itself is not kept).
std::string signOnKey(int providerType, const std::wstring& ssoUrl, const std::wstring& user,
                      const std::wstring& password);

// The failed sign-ons one BI client remembers. A refusal of the credentials
// stands for the rest of the connect (the relogins of that connection post
// nothing more). Any failure stands, once and for a few seconds, for the next
// connect of the same thread with the same credentials: a client library or
// Driver Manager that sees a connect fail tries it straight away a second
// time, on new handles, and the user's attempt is the first one.
class FailedSignOns
{
  public:
    // A new connect: the refusal of an earlier one on this client is forgotten.
    void beginConnect() { connect_.reset(); }
    // Remembers the failure (result and error record) of the key; refused:
    // the provider refused the credentials.
    void note(const std::string& key, int result, const ErrorInfo& error, bool refused);
    // True, with the failure's result and record, when the key was refused in
    // this connect or failed just before it on this thread.
    bool replay(const std::string& key, int& result, ErrorInfo& error);

  private:
    struct Refusal {
        std::string key;
        int result = 0;
        ErrorInfo error;
    };
    std::optional<Refusal> connect_;
};
