// Single-sign-on providers as the BI client sees them: the provider base
// object, the provider table and the factory.
//
// The site logins of the identity providers are not built yet; until they are,
// the factory hands out the "Default" provider (type code 0), whose login does
// nothing, for every name.
#pragma once
#include <memory>
#include <string>

class SSOTable;

// Record handed to a provider's site login: nine texts and a field the site
// logins own. 1st server, 3rd user, 4th password, 5th URL, 6th port (inputs);
// some site logins fill the 8th (BI port) and 9th (BI server).
struct SSOLoginInfo {
    std::wstring text[9];
    void* siteData = nullptr;
};

class CKSsso {
public:
    CKSsso();
    virtual ~CKSsso();
    CKSsso(const CKSsso&) = delete;
    CKSsso& operator=(const CKSsso&) = delete;

    // Login of the providers with type codes 1 to 4: 0 on success with the
    // cookie text set, -2 when the credentials are rejected, -1 otherwise.
    // The base provider has nothing to log in to.
    virtual int login(const std::wstring& ssoUrl, const std::wstring& ssoUser, const std::wstring& ssoPassword, int reserved);
    // WebAuth providers need custom BI credentials after their login.
    virtual bool usesCustomOBIinfo(const std::wstring& ssoUrl);

    // Site logins of the cloud, Taleo, Oracle EBS and Morvela providers.
    // None is built yet: they fail.
    virtual int cloudLogin(SSOLoginInfo& info);
    virtual int siteLogin(SSOLoginInfo& info);
    // Asks the credential service for custom BI credentials (WebAuth).
    virtual int GetCustomOBIinfo(const std::wstring& biBaseUrl);

    // Drops the cookie entry of (SSO URL, SSO user) from the shared
    // single-sign-on table.
    void removeSsoEntry(const std::wstring& ssoUrl, const std::wstring& ssoUser);
    // The shared single-sign-on cookie table, opened on first use.
    SSOTable& ssoTable();

    int typeCode = 0;
    std::wstring cookie;          // sent as the "Cookie" header
    std::string extraCookie;      // appended after ";" when not empty
    std::string customBiPassword; // from the custom-credential service
    std::string errorText;        // failure text of the last login

private:
    std::unique_ptr<SSOTable> ssoTable_;
};

// Code of the first enabled provider-table row whose name equals the given
// name ignoring case; 0 when none matches.
int ssoProviderCodeFromName(const std::wstring& name);

// New provider object for the name, owned by the caller. Null only when memory
// runs out.
CKSsso* createSsoProvider(const std::wstring& providerName);

// The providers a data source may name: codes 0 to ssoProviderCount() - 1,
// each with its display name (the QA-only test provider only in QA mode with
// "@TestSSO").
int ssoProviderCount();
std::wstring ssoProviderNameFromCode(int code);
