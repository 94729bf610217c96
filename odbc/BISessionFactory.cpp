// The BI client of the shipped driver: the SOAP client CQuorvaneEx2 behind
// the connection's seam (BISession.h).
#include "odbc/BISession.h"

#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/ProxyInfo.h"
#include "ksobiee/BIError.h"
#include "ksobiee/ksobiee.h"
#include "statement/catalog/DsnCatalogStore.h"

namespace
{
// The user's proxy settings; a proxy is in use when the access type names
// one or a proxy text is set. Failure to read them means no proxy.
ProxyInfo configuredProxy(bool& useProxy)
{
    ProxyInfo proxy;
    getConfiguredProxyInfo(proxy);
    useProxy = proxy.accessType == 1 || !proxy.proxy.empty();
    return proxy;
}

// Adapts one client, which the session holds by value, to the BISession interface. Most calls are
// passed straight on; the logon and logoff wrappers also turn the client's Outcome into the
// integer code the interface returns and carry its reason text into the caller's error object.
class SoapBISession : public BISession
{
  public:
    // The proxy address given to the client is never null, so the separate useProxy flag is what
    // tells it whether a proxy applies.
    SoapBISession(const BISessionOptions& o, const ProxyInfo& proxy, bool useProxy)
        : client_(&getAppConstants(), o.httpTimeoutMinutes, o.ignoreInvalidCert, o.useSso, o.ssoProvider, &proxy,
                  useProxy, o.useWsdlV5, o.whereCondition, o.whereExclusion)
    {
        client_.getConnectionInfo().setMaxAnswerMB(o.maxAnswerMB);
    }

    int logonWithCredentials(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                             const std::wstring& password, LogonError& error) override
    {
        // The caller's LogonError is written only on failure; after a successful logon it still
        // holds whatever it held before. The codes come from ErrorInfo, but the text comes from
        // the Outcome.
        ErrorInfo info;
        const Outcome loggedOn = client_.logonWithCredentials(server, port, user, password, info);
        if (!loggedOn) {
            error.code = info.getErrorCode();
            error.diagCode = info.getDiagCode();
            error.message = loggedOn.reason();
            error.timedOut = isTimeoutFailure(info);
        }
        return loggedOn.code();
    }

    int getSessionEnvironment(std::wstring& version) override { return client_.getSessionEnvironment(version); }
    int logoff(ErrorInfo& why) override
    {
        // The Outcome's reason is only a fallback: a message already in why is kept.
        const Outcome loggedOff = client_.logoff(&why);
        if (!loggedOff && why.message.empty())
            why.message = loggedOff.reason();
        return loggedOff.code();
    }
    void beginClose() override { client_.beginClose(); }
    SubjectAreaSource* subjectAreaSource() override { return &subjectAreas_; }
    ReportSource* reportSource() override { return &reports_; }
    int updateReportsData(SubjectAreaInfo& entry, ErrorInfo& why) override
    {
        return client_.updateReportsData(entry, &why);
    }
    Outcome getTables(SubjectAreaInfo& entry, bool showFolder, ErrorInfo& why) override
    {
        return entry.getTables(client_, showFolder, why);
    }
    std::wstring biServer() const override { return const_cast<CQuorvaneEx2&>(client_).getConnectionInfo().biServer; }

    int executeSqlQuerySync(const std::wstring& query, int kind, ResultSet& resultSet, ErrorInfo& error,
                            QueryOptions& options) override
    {
        return client_.executeSqlQuerySync(query, kind, resultSet, error, options);
    }
    int executeSqlQueryPaged(QueryRequest& request) override { return client_.executeSqlQueryPaged(request); }
    int fetchNextPage(QueryRequest& request) override { return client_.fetchNextPage(request); }

  private:
    CQuorvaneEx2 client_;
    // Members are built in declaration order and destroyed in reverse, so client_ has to stay
    // above the two sources that are initialised with it.
    QuorvaneSubjectAreaSource subjectAreas_{client_};
    QuorvaneReportSource reports_{client_};
};
} // namespace

std::unique_ptr<BISession> createBISession(const BISessionOptions& options)
{
    bool useProxy = false;
    // This call also sets useProxy, so it must come before the flag is read below.
    const ProxyInfo proxy = configuredProxy(useProxy);
    return std::make_unique<SoapBISession>(options, proxy, useProxy);
}
