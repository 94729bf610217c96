#include "sso/KSsso.h"

#include "core/AppConstants.h"
#include "core/SSOTable.h"
#include "core/TraceLog.h"

#include <cwctype>
#include <new>

int CKSsso::login(const std::wstring&, const std::wstring&, const std::wstring&, int)
{
    return 0;
}

bool CKSsso::usesCustomOBIinfo(const std::wstring&)
{
    return typeCode == 2 || typeCode == 3;
}

int CKSsso::cloudLogin(SSOLoginInfo&)
{
    return -1;
}

int CKSsso::siteLogin(SSOLoginInfo&)
{
    return -1;
}

int CKSsso::GetCustomOBIinfo(const std::wstring&)
{
    return -1;
}

CKSsso::CKSsso() = default;
CKSsso::~CKSsso() = default;

SSOTable& CKSsso::ssoTable()
{
    if (!ssoTable_)
        ssoTable_ = std::make_unique<SSOTable>(kSSOSegmentName);
    return *ssoTable_;
}

void CKSsso::removeSsoEntry(const std::wstring& ssoUrl, const std::wstring& ssoUser)
{
    ssoTable().remove(ssoUrl, ssoUser);
}

namespace {

struct ProviderRow {
    const wchar_t* name;
    int code;
    bool qaOnly;
};

const ProviderRow kProviders[] = {
    {L"Default", 0, false},
    {L"OAM (Oracle Access Manager)", 1, false},
    {L"WebAuth", 2, false},
    {L"WebAuth(with SAML)", 3, false},
    {L"Windows Native Authentication", 4, false},
    {L"Oracle EBS", 6, false},
    {L"Morvela", 7, false},
    {L"Taleo", 5, false},
    {L"TEST:WebAuth(with SAML)", 8, true},
};

bool equalsIgnoreCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

} // namespace

int ssoProviderCodeFromName(const std::wstring& name)
{
    for (const ProviderRow& row : kProviders) {
        if (row.qaOnly && !getAppConstants().qaSwitch(L"@TestSSO"))
            continue;
        if (equalsIgnoreCase(name, row.name))
            return row.code;
    }
    return 0;
}

CKSsso* createSsoProvider(const std::wstring& providerName)
{
    if (!providerName.empty())
        KSLOG(TL_INFO, L"SSO->CreateObject Provider- %ws", providerName);
    // Only the default provider exists so far: every name gets it.
    return new (std::nothrow) CKSsso();
}

int ssoProviderCount()
{
    int count = 0;
    for (const ProviderRow& row : kProviders) {
        if (!row.qaOnly || getAppConstants().qaSwitch(L"@TestSSO"))
            ++count;
    }
    return count;
}

std::wstring ssoProviderNameFromCode(int code)
{
    for (const ProviderRow& row : kProviders) {
        if (row.code == code && (!row.qaOnly || getAppConstants().qaSwitch(L"@TestSSO")))
            return row.name;
    }
    return std::wstring();
}
