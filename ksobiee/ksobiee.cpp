#include "ksobiee/ksobiee.h"

#include "core/AppConstants.h"
#include "core/AsciiText.h"
#include "core/CurlSupport.h"
#include "core/LockWaitBound.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "core/kssync_shared_lock.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/SharedSessionTable.h"
#include "ksobiee/WaitControl.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace
{

// Serialises the steps of logons, relogins and logoffs on the shared session
// table across all driver processes of the machine. It is held only while the
// table is read and written, never while a request waits for the server: a
// silent server delays nobody else's connect. Without the lock in time the
// table is not touched at all.
class ObiSessionLock
{
  public:
    explicit ObiSessionLock(const wchar_t* who) : lock_("quorvnae_obisession")
    {
        KSLOG(TL_INFO2, L"%ws quorvane_obisession lock...", who);
        owns_ = lock_.lock();
        if (!owns_)
            KSLOG(TL_WARN, L"%ws quorvane_obisession lock not taken: the shared session table is left as it is", who);
    }
    ~ObiSessionLock()
    {
        if (owns_)
            lock_.unlock();
    }
    bool owns() const { return owns_; }

  private:
    kssync_shared_lock lock_;
    bool owns_ = false;
};

// How often a logon looks again whether another connection's logon for the
// same user has given its session.
constexpr std::chrono::milliseconds kPendingLogonPoll(50);

const wchar_t* const kLogonBody =
    L"<v6:logon> <v6:name>[user]</v6:name> <v6:password>[password]</v6:password> </v6:logon>";
// How long a logoff waits for a lock whose holder is stopped.
constexpr std::chrono::milliseconds kLogoffStoppedHolderWait{10000};

const wchar_t* const kLogoffBody = L"<v6:logoff> <v6:sessionID>[sId]</v6:sessionID> </v6:logoff>";
const wchar_t* const kSessionEnvBody =
    L"<v6:getSessionEnvironment><v6:sessionID>[sId]</v6:sessionID></v6:getSessionEnvironment>";
const wchar_t* const kSessionService = L"SoapImpl=nQSessionService";

} // namespace

// ---------------------------------------------------------------- ConnectionInfo

void ConnectionInfo::setMaxAnswerMB(uint64_t megabytes)
{
    if (megabytes == 0)
        maxAnswerBytes = kDefaultMaxAnswerBytes;
    else if (megabytes > (UINT64_MAX >> 20))
        maxAnswerBytes = UINT64_MAX;
    else
        maxAnswerBytes = megabytes << 20;
}

namespace
{
// "scheme://user:password@host": user information with a password.
bool userInfoHoldsPassword(const std::wstring& server)
{
    const size_t scheme = server.find(L"://");
    const size_t start = scheme == std::wstring::npos ? 0 : scheme + 3;
    const size_t end = server.find_first_of(L"/?#", start);
    const size_t at = server.rfind(L'@', end == std::wstring::npos ? std::wstring::npos : end);
    return at != std::wstring::npos && at >= start && server.find(L':', start) < at;
}
} // namespace

std::wstring ConnectionInfo::formUrl(std::wstring& server, const std::wstring& port, std::wstring& url)
{
    url.clear();
    kscurl::UrlParts parts;
    kscurl::ServerNameReading written;
    const uint32_t read = kscurl::readServerNameAs(wideToUtf8Lenient(server), "http", parts, written);
    if (read != 0) {
        KSLOG(TL_ERROR, L"ConnectionInfo::formUrl->server(%ws) is not an address (%u)",
              maskAddressSecretsForText(kscurl::withoutUserInfo(server)), read);
        return L"SERVER=" + kscurl::withoutUserInfo(server) +
               (read == 12006 ? L" names a scheme other than http and https"
                              : L" is not a host name, host:port or http(s) address");
    }
    std::string decimal;
    if (!kscurl::readPort(wideToUtf8Lenient(port), decimal)) {
        KSLOG(TL_ERROR, L"ConnectionInfo::formUrl->port(%ws) is not a port number", port);
        return L"PORT=" + port + L" is not a port number (1-65535)";
    }
    // A port written in SERVER that PORT contradicts is refused: which one
    // the user meant cannot be told (was: PORT's silently).
    const std::wstring shownServer = kscurl::withoutUserInfo(server);
    if (written.portWritten && parts.port != decimal) {
        KSLOG(TL_ERROR, L"ConnectionInfo::formUrl->server(%ws) names port %hs, port(%ws) another", shownServer,
              parts.port, port);
        return L"SERVER=" + shownServer + L" names port " + utf8ToWideLenient(parts.port) + L" and PORT=" + port +
               L" another; write the port in one of them, or the same in both";
    }
    // The address the requests go to: PORT's port.
    parts.port = decimal;
    // What SERVER holds beyond scheme, host and port is not used: said in
    // the log, naming the setting and the address the requests go to,
    // rather than dropped unseen (data sources stored so keep working).
    if (written.userWritten)
        KSLOG(TL_WARN,
              L"ConnectionInfo::formUrl->SERVER=%ws holds user information, which is not used (the user and "
              L"password are UID and PWD): the server's address is %hs",
              shownServer, parts.origin());
    if (written.pathWritten)
        KSLOG(TL_WARN,
              L"ConnectionInfo::formUrl->SERVER=%ws holds a path, query or fragment, which is not used: the "
              L"server's address is %hs",
              maskAddressesForText(shownServer), parts.origin());
    // The user information is never used: the server's name kept for the
    // session table, the catalog cache (its files and their names), the
    // dialogs and every log line holds no password of it. A user name alone
    // is no secret and stays part of the name (it may be the word that
    // names the kind of server).
    if (written.userWritten && userInfoHoldsPassword(server))
        server = shownServer;
    // A server written without a scheme is one of http, and is kept so.
    if (!written.schemeWritten)
        server.insert(0, L"http://");
    url = utf8ToWideLenient(parts.origin());
    return std::wstring();
}

std::wstring ConnectionInfo::serverIdentity() const
{
    // Scheme and host are not case-sensitive (the parsed address holds them
    // in lower case); the path is. Without a parsed address (a server text
    // that is no URL: no request is ever sent to it) the text given.
    kscurl::UrlParts parts;
    if (kscurl::splitUrl(wideToUtf8Lenient(biWsUrl), parts) != 0)
        return biServer + L":" + biPort + biWsUrl;
    return utf8ToWideLenient(parts.origin() + parts.path);
}

namespace
{
// A failed address in the record: nothing to send requests to.
Outcome addressRefused(std::wstring& url, const std::wstring& why, const wchar_t* who)
{
    url.clear();
    KSLOG(TL_ERROR, L"%ws->%ws", who, why);
    return Outcome::failure(why);
}
} // namespace

Outcome UpdateBIinfo(ConnectionInfo& info, const std::wstring& server, const std::wstring& port,
                     const std::wstring& user, const std::wstring& password)
{
    info.biServer = server;
    info.biPort = port;
    info.biUser = user;
    info.biPassword = password;
    info.biBaseUrl.clear();
    info.biWsUrl.clear();
    const std::wstring why = ConnectionInfo::formUrl(info.biServer, info.biPort, info.biBaseUrl);
    if (!why.empty())
        return addressRefused(info.biWsUrl, L"the BI server's address: " + why, L"UpdateBIinfo");
    info.biWsUrl = info.biBaseUrl + L"/analytics";
    if (info.useSso && ssoProviderCodeFromName(info.ssoProviderName) == 0)
        info.biWsUrl += L"-ws";
    KSLOG(TL_INFO, L"UpdateBIinfo->url:%ws", info.biWsUrl);
    return Outcome::success();
}

Outcome UpdateSSOinfo(ConnectionInfo& info, const std::wstring& server, const std::wstring& port,
                      const std::wstring& user, const std::wstring& password)
{
    info.ssoServer = server;
    info.ssoPort = port;
    info.ssoUser = user;
    info.ssoPassword = password;
    const std::wstring why = ConnectionInfo::formUrl(info.ssoServer, info.ssoPort, info.ssoUrl);
    if (!why.empty())
        return addressRefused(info.ssoUrl, L"the sign-on server's address: " + why, L"UpdateSSOinfo");
    KSLOG(TL_INFO, L"UpdateSSOinfo->sso url:%ws", info.ssoUrl);
    return Outcome::success();
}

// ---------------------------------------------------------------- ksobiee_base

ksobiee_base::ksobiee_base() : transport(new ksobiee_api(nullptr)) {}

ksobiee_base::~ksobiee_base()
{
    sessionTable.reset();
    delete provider;
    provider = taleoView = ebsView = morvelaView = cloudView = nullptr;
    delete transport;
}

std::wstring ksobiee_base::getCookieHeader() const
{
    if (!provider)
        return std::wstring();
    std::wstring header = provider->cookie;
    if (!provider->customInfo.nqidCookie.empty())
        header += L";" + utf8ToWideLenient(provider->customInfo.nqidCookie);
    // Only what the BI server's host may receive: never a cookie an identity
    // provider set for its own host (its load balancer's, its session's).
    return header.empty() ? header : provider->cookieTextFor(header, connection.biWsUrl);
}

void ksobiee_base::updateSharedSession()
{
    // The record went with the last use: it is stored again, unless another
    // session of the user has taken its place meanwhile (this one then stays
    // the client's own).
    sessionInTable = sessionTable && sessionTable->add(connection, sessionId) > 0;
}

int ksobiee_base::releaseSharedSession()
{
    return sessionTable ? sessionTable->release(connection, sessionId) : -1;
}

void ksobiee_base::removeSharedSession()
{
    // 0 is a record gone already (its last use took it): nothing is left.
    if (sessionTable)
        (void)sessionTable->remove(connection, sessionId);
}

bool ksobiee_base::addressesRefused(const std::wstring& biServer, const std::wstring& biPort, const SSOLoginInfo& login,
                                    int signOnResult, ErrorInfo& error)
{
    // An address the sign-on gave (or the data source's, passed on) that
    // is none: the connect fails naming it, and no request goes to a URL
    // without a host. After a failed sign-on (which often gives no
    // address at all) its own failure is the one reported; the record's
    // URLs are then empty and no request is sent to them.
    // Both records are filled, whichever fails.
    const Outcome bi = UpdateBIinfo(connection, biServer, biPort, login.user, login.password);
    const Outcome sso = UpdateSSOinfo(connection, login.ssoServer, login.ssoPort, login.user, login.password);
    if ((!bi || !sso) && signOnResult == 0) {
        error.SetError(2);
        error.message = L"The sign-on gave no usable address: " + (bi ? sso.reason() : bi.reason());
        return true;
    }
    return false;
}

Outcome ksobiee_base::signOnFailed(int code, ErrorInfo& error) const
{
    // What the provider said failed and where; without its words, which
    // sign-on of whom at which address failed.
    if (error.message.empty() && provider && !provider->errorText.empty())
        assignFromUtf8(error.message, provider->errorText);
    if (error.message.empty()) {
        const std::wstring name =
            provider ? std::wstring(ssoProviderNameFromCode(provider->typeCode)) : connection.ssoProviderName;
        const std::wstring where = !connection.ssoUrl.empty() ? connection.ssoUrl : connection.biBaseUrl;
        error.message = L"The single sign-on (" + name + L") of user " + connection.ssoUser +
                        (where.empty() ? std::wstring() : L" at " + kscurl::withoutUserInfo(where)) +
                        (code == SSO_REJECTED ? std::wstring(L" was refused") : std::wstring(L" failed")) + L" (code " +
                        std::to_wstring(code) + L")";
    }
    return Outcome::failure(error.message, code);
}

Outcome ksobiee_base::siteLogin(SSOProviderType code, ErrorInfo& error)
{
    SSOLoginInfo login;
    login.ssoServer = connection.ssoServer;
    login.user = connection.ssoUser;
    login.password = connection.ssoPassword;
    login.ssoUrl = connection.ssoUrl;
    login.ssoPort = connection.ssoPort;
    if (code == SSO_DEFAULT) {
        connection.useSso = 1;
        cloudView = provider;
        int r = provider->cloudLogin(login);
        for (int again = 0; r == SSO_OAC_TRY_AGAIN && again < 5; ++again)
            r = provider->cloudLogin(login);
        if (r == SSO_OAC_NO_AZURE)
            return Outcome::success();
        // -5 after the last run is a refusal too: the connect ends with a record.
        if (r == SSO_OAC_REFUSED || r == SSO_OAC_TRY_AGAIN)
            error.SetError(4);
        // A login that names no BI port (it failed before reaching the BI
        // server) leaves the connection's port as it was.
        const std::wstring biPort = login.biPort.empty() ? connection.biPort : login.biPort;
        if (addressesRefused(login.ssoServer, biPort, login, r, error))
            return Outcome::failure(error.message);
        if (r == 0)
            return Outcome::success();
        if (!provider->errorText.empty())
            assignFromUtf8(error.message, provider->errorText); // what failed and where
        return signOnFailed(r, error);
    }
    const int r = provider->siteLogin(login);
    // Taleo: BI URL and SSO port; Oracle EBS: BI URL and BI port; Morvela: SSO server and BI port.
    const std::wstring& biServer = code == SSO_MORVELA ? login.ssoServer : login.biUrl;
    const std::wstring& biPort = code == SSO_TALEO ? login.ssoPort : login.biPort;
    if (addressesRefused(biServer, biPort, login, r, error))
        return Outcome::failure(error.message);
    return r == 0 ? Outcome::success() : signOnFailed(r, error);
}

Outcome ksobiee_base::logon_sso(ErrorInfo& error)
{
    KSFUNC(TL_FUNC, "ksobiee_base::logon_sso");
    if (!provider) {
        error.SetError(4);
        error.message = L"No single sign-on provider is known by the name \"" + connection.ssoProviderName +
                        L"\"; nothing was sent to a sign-on server";
        KSLOG(TL_ERROR, L"logon_sso: %ws", error.message);
        return Outcome::failure(error.message);
    }
    provider->cookieFromCache = false;
    // Only this sign-on's own words explain its failure.
    provider->errorText.clear();
    const auto code = static_cast<SSOProviderType>(provider->typeCode);
    if (code == SSO_DEFAULT) {
        if (connection.biServer.find(L"oraclecloud") == std::wstring::npos)
            return Outcome::success();
        return siteLogin(SSO_DEFAULT, error);
    }
    if (code == SSO_TALEO || code == SSO_ORACLE_EBS || code == SSO_MORVELA)
        return siteLogin(code, error);

    // Credentials a login fetched itself are not asked for a second time.
    provider->customInfo.clear();
    int r = provider->login(connection.ssoUrl, connection.ssoUser, connection.ssoPassword, 0);
    if (r == 0 && provider->usesCustomOBIinfo(connection.ssoUrl)) {
        if (provider->customInfo.status != "success" || provider->customInfo.nqidCookie.empty())
            r = provider->GetCustomOBIinfo(connection.biBaseUrl);
        if (r == -2) {
            KSLOG(TL_ERROR, L"logon_sso: Exception : Unable to get custom OBI password for user:%ws",
                  connection.biUser);
        } else {
            assignFromUtf8(connection.biPassword, provider->customInfo.uip);
            if (connection.biPassword.empty()) {
                KSLOG(TL_ERROR, L"logon_sso: Unable to get custom OBI password for user:%ws", connection.biUser);
                r = -1;
                if (provider->errorText.empty())
                    provider->errorText = "Single sign-on: the credential service for " +
                                          wideToUtf8Lenient(kscurl::withoutUserInfo(connection.biBaseUrl)) +
                                          " gave no BI password for the user";
            } else {
                // The credential service names the BI account the password is for.
                if (!provider->customInfo.uid.empty())
                    assignFromUtf8(connection.biUser, provider->customInfo.uid);
                KSLOG(TL_ERROR, L"logon_sso: setting custom OBI password for user:%ws", connection.biUser);
            }
        }
        sessionId.clear();
    } else if (r != 0) {
        KSLOG(TL_ERROR, L"logon_sso: failed for user:%ws", connection.biUser);
        if (r == -2) {
            KSLOG(TL_ERROR, L"logon_sso(OAM): failed for user");
            error.SetError(4);
            // The table's words, then what the provider said and where.
            if (!provider->errorText.empty())
                error.message += L" (" + utf8ToWideLenient(provider->errorText) + L")";
        } else if (r == -1 && !provider->customInfo.message.empty()) {
            KSLOG(TL_ERROR, L"logon_sso(OAM): failed for user");
            error.SetError(4);
            assignFromUtf8(error.message, provider->customInfo.message);
        }
    }
    return r == 0 ? Outcome::success() : signOnFailed(r, error);
}

Outcome ksobiee_base::logonSsoWithRetry(ErrorInfo& error)
{
    if (!provider)
        return logon_sso(error);
    const std::string key =
        signOnKey(provider->typeCode, connection.ssoUrl, connection.ssoUser, connection.ssoPassword);
    int r = 0;
    if (failedSignOns.replay(key, r, error)) {
        KSLOG(TL_ERROR, L"logon_sso: the sign-on of user:%ws failed just now with this password; not tried again",
              connection.ssoUser);
        return r == 0 ? Outcome::success() : signOnFailed(r, error);
    }
    Outcome signedOn = logon_sso(error);
    r = signedOn.code();
    // Only a cookie from the table can have been refused without the
    // password: then the entry goes and the password is posted once.
    if (r == SSO_REJECTED && provider->cookieFromCache) {
        KSLOG(TL_INFO, L"logon: removing sso entry for user:%ws", connection.biUser);
        provider->removeSsoEntry(connection.ssoUrl, connection.ssoUser);
        KSLOG(TL_INFO, L"logon: attempting sso logon for user:%ws", connection.biUser);
        // The refusal of the cookie is no reason of the password's sign-on.
        error.message.clear();
        error.codeText.clear();
        error.definition = nullptr;
        signedOn = logon_sso(error);
        r = signedOn.code();
    }
    if (r == SSO_REJECTED && provider->typeCode == SSO_MORVELA) {
        KSLOG(TL_ERROR, L"logon_sso: failed for user");
        error.SetError(3);
    }
    // A failure at the transport (no answer, an answer cut short, a reset)
    // is no answer of the sign-on's servers: the next connect tries again.
    if (r != 0 && !provider->cookieFromCache && !(r == SSO_FAILED && provider->failedAtTransport()))
        failedSignOns.note(key, r, error, r == SSO_REJECTED || r == SSO_OAC_REFUSED);
    return signedOn ? signedOn : Outcome::failure(error.message, r);
}

// ---------------------------------------------------------------- CQuorvane

CQuorvane::CQuorvane(AppConstants* appSettings, int timeout, bool ignoreInvalidCert, bool useSso,
                     const std::wstring& providerName, const ProxyInfo* proxyInfo, bool useProxy, bool useWsdlV5)
    : settings(appSettings)
{
    transport->setOwner(this);
    sessionTable = std::make_unique<SharedBISessionTable>();
    if (proxyInfo) {
        proxy = *proxyInfo;
        hasProxy_ = true;
    }
    connection.httpTimeout = timeout == 0 ? 5 : timeout;
    connection.ignoreInvalidCert = ignoreInvalidCert ? 1 : 0;
    connection.useWsdlV5 = useWsdlV5 ? 1 : 0;
    connection.useSso = useSso ? 1 : 0;
    connection.useProxy = useProxy ? 1 : 0;
    if (useSso)
        connection.ssoProviderName = providerName;
    provider = createSsoProvider(connection.ssoProviderName);
    if (provider) {
        provider->httpOptions.tls.ignoreInvalidCert = connection.ignoreInvalidCert != 0;
        provider->httpTimeoutMinutes = connection.httpTimeout;
        // Every request of the sign-on is bounded as the BI server's are.
        provider->httpOptions.requestTimeout =
            std::chrono::minutes(connection.httpTimeout > 0 ? connection.httpTimeout : 5);
        switch (provider->typeCode) {
        case SSO_TALEO:
            taleoView = provider;
            break;
        case SSO_ORACLE_EBS:
            ebsView = provider;
            break;
        case SSO_MORVELA:
            morvelaView = provider;
            break;
        default:
            break;
        }
    }
}

CQuorvane::~CQuorvane() = default;

Outcome CQuorvane::logonWithCredentials(std::wstring server, const std::wstring& port, const std::wstring& user,
                                        const std::wstring& password, ErrorInfo& error)
{
    if (server.empty() || port.empty()) {
        error.SetError(1);
        KSLOG(TL_ERROR, L"logon: Server or port information is invalid");
        return logonFailed(-1, error);
    }
    if (user.empty() || password.empty()) {
        error.SetError(3);
        KSLOG(TL_ERROR, L"logon: User or password is not valid");
        return logonFailed(-1, error);
    }
    server = lowerAscii(server);
    closing_ = false;
    failedSignOns.beginConnect();
    Outcome address = UpdateBIinfo(connection, server, port, user, password);
    if (address)
        address = UpdateSSOinfo(connection, server, port, user, password);
    if (!address) {
        error.SetError(2);
        error.message = L"The BI server cannot be reached at SERVER and PORT: " + address.reason();
        return logonFailed(-1, error);
    }
    return logon(error);
}

Outcome CQuorvane::logon(ErrorInfo& error)
{
    KSFUNC(TL_FUNC, "CQuorvane::logon");
    if (connection.biServer.find(L"oraclecloud") != std::wstring::npos)
        connection.useSso = 1;
    if (connection.useSso) {
        const Outcome signedOn = logonSsoWithRetry(error);
        if (!signedOn)
            return logonFailed(signedOn.code(), error);
    }
    transport->createHttpClient();

    const Result<SharedSessionStep> claimed = claimSharedSession(error);
    if (!claimed)
        return logonFailed(-1, error);
    if (claimed.value() == SharedSessionStep::joined) {
        logOffSessionsLeftBehind();
        return Outcome::success();
    }
    const bool reserved = claimed.value() == SharedSessionStep::logOnAndPublish;

    SoapBody body{kLogonBody,
                  {{L"[user]", escapeXml(connection.biUser)}, {L"[password]", escapeXml(connection.biPassword)}}};
    sessionId = L" ";
    KSLOG(TL_INFO, L"logon: Session Not found for user:%ws, creating new session", connection.biUser);
    std::string answer;
    XmlDocument document;
    const int r = transport->PostRequest(kSessionService, L"#logon", body, answer, &error, document);
    XmlNode* id = nullptr;
    if (r == 0) {
        // Not XML: no session id is found below, and the logon fails.
        (void)parseXML(document, answer, &error);
        id = xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:logonResult", "sawsoap:sessionID"});
    }
    if (id)
        assignFromUtf8(sessionId, xmlText(id));
    const bool loggedOn = id && !sessionId.empty() && sessionId != L" ";
    if (reserved) {
        ObiSessionLock lock(L"[logon]");
        if (loggedOn)
            sessionInTable = sessionTable->publish(connection, sessionId);
        else
            sessionTable->abandon(connection);
    }
    if (r != 0) {
        sessionId.clear();
        return logonFailed(r, error);
    }
    if (!id) {
        sessionId.clear();
        parseSoapFault(document, &error);
        describeUnreadAnswer(error, answer, answerOrigin(getConnectionInfo().biWsUrl), "the logon");
        return logonFailed(-1, error);
    }
    KSLOG(TL_INFO, L"OBI Session id:%ws", maskString(sessionId, 3, 3));
    if (loggedOn) {
        logOffSessionsLeftBehind();
        return Outcome::success();
    }
    sessionId.clear();
    error.SetError(3);
    return logonFailed(-1, error);
}

void CQuorvane::logOffSessionsLeftBehind()
{
    // The server answers this connection: a session whose users were all
    // killed is ended now rather than at the server's time-out. Nothing of
    // it is this connection's concern, so a failure is only logged. A
    // connection whose session the table does not hold (a stopped process
    // kept the table, or there is no room) does not wait for it once more.
    if (!sessionTable || !sessionInTable)
        return;
    for (const std::wstring& left : sessionTable->takeEndedSessions(connection)) {
        ErrorInfo error;
        error.relogin = true; // never a logon of this connection's own for it
        XmlDocument document;
        document.secrets().addSessionId(left);
        std::string answer;
        const int r =
            transport->PostRequest(kSessionService, L"#logoff", SoapBody{kLogoffBody, {{L"[sId]", escapeXml(left)}}},
                                   answer, &error, document);
        if (r == 0 && error.codeText.empty() && (error.httpStatus == 0 || error.httpStatus == 200))
            KSLOG(TL_INFO, L"logon: session %ws, which nobody used any more, logged off", maskString(left, 3, 3));
        else
            KSLOG(TL_WARN,
                  L"logon: session %ws, which nobody used any more, not logged off (%ws); left to the "
                  L"server's time-out",
                  maskString(left, 3, 3), error.message);
    }
}

Outcome CQuorvane::logonFailed(int code, ErrorInfo& error) const
{
    // Every failed logon says what failed and where, even when the step that
    // failed left no words of its own.
    if (error.message.empty()) {
        const std::wstring where = utf8ToWideLenient(hostPortOfUrl(connection.biWsUrl));
        error.message = L"The logon of user " + connection.biUser + L" at the BI server" +
                        (where.empty() ? std::wstring() : L" " + where) + L" failed (code " + std::to_wstring(code) +
                        L")";
    }
    KSLOG(TL_ERROR, L"logon: %ws", error.message);
    return Outcome::failure(error.message, code);
}

Result<SharedSessionStep> CQuorvane::claimSharedSession(ErrorInfo& error)
{
    using Step = Result<SharedSessionStep>;
    sessionInTable = false;
    if (!sessionTable)
        return Step::success(SharedSessionStep::logOnAlone);
    // Another connection's logon for the same user is waited for as long as
    // this connection's own logon would be.
    const auto waitEnd = std::chrono::steady_clock::now() +
                         std::chrono::minutes(connection.httpTimeout > 0 ? connection.httpTimeout : 5);
    bool waiting = false;
    for (;;) {
        BISessionTable::Claim claim = BISessionTable::Claim::unshared;
        {
            ObiSessionLock lock(L"[logon]");
            if (!lock.owns())
                return Step::success(SharedSessionStep::logOnAlone);
            std::wstring shared;
            claim = sessionTable->claim(connection, shared);
            if (claim == BISessionTable::Claim::joined) {
                sessionId = shared;
                sessionInTable = true;
                KSLOG(TL_INFO, L"logon: Session Found for user: [%ws]  Session id : [%ws] ", connection.biUser,
                      maskString(sessionId, 3, 3));
                return Step::success(SharedSessionStep::joined);
            }
        }
        if (claim != BISessionTable::Claim::pending)
            return Step::success(claim == BISessionTable::Claim::reserved ? SharedSessionStep::logOnAndPublish
                                                                          : SharedSessionStep::logOnAlone);
        if (!waiting) {
            KSLOG(TL_INFO, L"logon: another connection is logging on user:%ws; waiting for its session",
                  connection.biUser);
            waiting = true;
        }
        const bool stopped = sleepUnlessStopped(kPendingLogonPoll);
        if (stopped || std::chrono::steady_clock::now() >= waitEnd) {
            const std::wstring where = utf8ToWideLenient(hostPortOfUrl(connection.biWsUrl));
            error.codeText = stopped ? std::to_wstring(kHttpErrorCancelled) : std::to_wstring(kHttpErrorTimeout);
            classifyServerError(error);
            error.failedWhere =
                L"no answer from " + where + L" to the logon of user " + connection.biUser +
                L" that another connection sent" +
                (stopped ? std::wstring()
                         : L" within " + std::to_wstring(connection.httpTimeout) + L" minute(s) (httpTimeout)");
            error.message = error.failedWhere;
            KSLOG(TL_ERROR, L"logon: %ws", error.message);
            return Step::failure(error.message);
        }
    }
}

namespace
{

// A logon answered with the identity provider's login page or with a refused
// sign-on credential: the sign-on it used has ended.
bool signOnRefused(const ErrorInfo& error)
{
    return (error.html && (error.httpStatus == 200 || error.httpStatus == 401)) || error.codeText == L"S3JT2YUU";
}

} // namespace

Outcome CQuorvane::relogin(ErrorInfo& error)
{
    KSFUNC(TL_FUNC, "CQuorvane::relogin");
    if (closing_) {
        // The connection is being closed: its session is ended, or about to
        // be; a new one would never be logged off.
        KSLOG(TL_WARN, L"relogin: not made, the connection is being closed");
        error.message = L"the connection is being closed";
        return Outcome::failure(error.message);
    }
    error.relogin = true;
    {
        // The record of the session the server dropped goes; the connections
        // that shared it meet again on the first one's new session.
        ObiSessionLock lock(L"[relogin]");
        if (lock.owns())
            removeSharedSession();
    }
    // The sign-on cookie stays: the server dropped its BI session, not the
    // access manager its sign-on, and a cookie still valid spares the user a
    // second password post (and a second push of a second factor). A sign-on
    // that has ended was taken out of the table by the transport already.
    Outcome r = logon(error);
    if (!r && provider && provider->cookieFromCache && signOnRefused(error)) {
        // The cookie from the table was refused at the logon: it goes, and the
        // password is posted once.
        KSLOG(TL_INFO, L"relogin: the shared sign-on cookie of user:%ws was refused; signing on again",
              connection.ssoUser);
        provider->removeSsoEntry(connection.ssoUrl, connection.ssoUser);
        r = logon(error);
    }
    error.relogin = false;
    return r;
}

Outcome CQuorvane::logoff(ErrorInfo* why)
{
    KSLOGF(TL_FUNC, "CQuorvane::logoff", L"Session id:%ws", maskString(sessionId, 3, 3));
    ErrorInfo error;
    XmlDocument document;
    // Nothing else of this client goes to the server from here on.
    closing_ = true;
    if (sessionId.empty())
        return Outcome::success();
    // A logoff bounded by its caller (the connection time-out, the close of
    // a freed connection, the process's exit) waits for the locks other
    // processes share no longer than that.
    const WaitControl* wait = currentWaitControl();
    const bool bounded = wait && wait->deadline != std::chrono::steady_clock::time_point();
    lockwait::ScopedBound lockBound(bounded ? wait->deadline : std::chrono::steady_clock::time_point::max(), true);
    // A process stopped while it holds the session lock or the table
    // (Ctrl-Z) is waited for longer here than at a connect: a use this
    // logoff cannot give back keeps the session open.
    lockwait::ScopedStoppedHolderWait patience(kLogoffStoppedHolderWait);
    // The session is left open: this connection's use of it stays counted
    // until this process gives it back at its next look into the table (or
    // ends), and the caller is told.
    auto leftOpen = [&](const std::wstring& reason) {
        KSLOG(TL_WARN, L"logoff: session %ws left open: %ws", maskString(sessionId, 3, 3), reason);
        if (sessionInTable && sessionTable)
            sessionTable->releaseLater(connection, sessionId);
        sessionInTable = false;
        sessionId.clear();
        if (why) {
            *why = ErrorInfo();
            why->message = reason;
        }
        return Outcome::failure(reason);
    };
    // A session the table never held (no table, it was full, or another
    // session of the user was there) is this connection's alone: it is
    // logged off without the table or its lock.
    if (sessionInTable) {
        ObiSessionLock lock(L"[logoff]");
        if (!lock.owns())
            return leftOpen(L"the lock of the shared session table was not had in time; the session is left open "
                            L"until the BI server's time-out");
        const int left = releaseSharedSession();
        if (left == BISessionTable::kNotHad)
            return leftOpen(L"the shared session table was not had in time (a process that holds it does not go "
                            L"on); the session is left open until the BI server's time-out");
        sessionInTable = false;
        // Only a session that other connections still use stays open.
        if (left > 0) {
            sessionId.clear();
            return Outcome::success();
        }
        if (left < 0) {
            // The table no longer knows a session it counted this connection's
            // use of: a relogin elsewhere replaced it after the server had
            // dropped it, or the table was found damaged and refused. Others
            // may still read through it, so it is not logged off here; the
            // server ends it once it has been idle for its time-out.
            KSLOG(TL_INFO, L"logoff: session %ws is no longer in the shared table; left to the server's time-out",
                  maskString(sessionId, 3, 3));
            sessionId.clear();
            return Outcome::success();
        }
        // The last use: its record is gone already, so no connect joins the
        // session while it ends.
    }
    std::string answer;
    const int r =
        transport->PostRequest(kSessionService, L"#logoff", SoapBody{kLogoffBody, {}}, answer, &error, document);
    if (r != 0) {
        // No answer (or none that could be taken): the logoff may have been
        // carried out, so it is not sent again, and nobody joins the session
        // any more (its record is gone already). The server ends it after its
        // time-out.
        KSLOG(TL_WARN, L"logoff: no answer for session %ws; left to the server's time-out: %ws",
              maskString(sessionId, 3, 3), error.message);
        if (error.message.empty())
            error.message = L"no answer from " + utf8ToWideLenient(hostPortOfUrl(connection.biWsUrl)) +
                            L" to #logoff; the session is left to the BI server's time-out";
        if (why)
            *why = error;
        sessionId.clear();
        return Outcome::failure(error.message, r < 0 ? r : -1);
    }
    // The server answered: only an answer without a fault and with a good
    // status ended the session. A refusal (an unknown or expired session, an
    // error page) is reported; the session is dropped all the same, since a
    // second logoff would only be refused again.
    const bool refused = !error.codeText.empty() || (error.httpStatus != 0 && error.httpStatus != 200) ||
                         parseXML(document, answer, nullptr) != 0 ||
                         !xmlPath(document.top("soap:Envelope"), {"soap:Body"});
    if (refused) {
        if (error.message.empty())
            error.message = L"the BI server's answer to #logoff could not be read";
        KSLOG(TL_WARN, L"logoff: the server refused the logoff of session %ws: %ws", maskString(sessionId, 3, 3),
              error.message);
        if (why)
            *why = error;
        if (provider)
            provider->removeSsoEntry(connection.ssoUrl, connection.ssoUser);
        sessionId.clear();
        return Outcome::failure(error.message);
    }
    KSLOG(TL_INFO, L"logoff: Remove Session : %ws", maskString(sessionId, 3, 3));
    if (provider)
        provider->removeSsoEntry(connection.ssoUrl, connection.ssoUser);
    sessionId.clear();
    return Outcome::success();
}

// ---------------------------------------------------------------- CQuorvaneEx, CQuorvaneEx2

CQuorvaneEx2::CQuorvaneEx2(AppConstants* appSettings, int timeout, bool ignoreInvalidCert, bool useSso,
                           const std::wstring& providerName, const ProxyInfo* proxyInfo, bool useProxy, bool useWsdlV5,
                           const std::wstring& where, const std::wstring& exclusion)
    : CQuorvaneEx(appSettings, timeout, ignoreInvalidCert, useSso, providerName, proxyInfo, useProxy, useWsdlV5),
      whereCondition(where), whereExclusion(exclusion),
      vectorMutex_(std::make_unique<KSSharedMutex2>("KS_VECTOR_MUTEX"))
{
}

CQuorvaneEx2::~CQuorvaneEx2() = default;

int CQuorvaneEx2::getSessionEnvironment(std::wstring& version)
{
    ErrorInfo error;
    XmlDocument document;
    std::string answer;
    const int r = transport->PostRequest(kSessionService, L"#getSessionEnvironment", SoapBody{kSessionEnvBody, {}},
                                         answer, &error, document);
    if (r == 0 && parseXML(document, answer, &error) == 0) {
        XmlNode* value = xmlPath(document.top("soap:Envelope"),
                                 {"soap:Body", "sawsoap:getSessionEnvironmentResult", "sawsoap:return",
                                  "sawsoap:homeDirectory", "sawsoap:itemProperties", "sawsoap:value"});
        if (value)
            assignFromUtf8(version, xmlText(value));
    }
    return r;
}
