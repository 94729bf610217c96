#include "odbc/QuorvaneConn.h"

#include "core/TraceLog.h"
#include "odbc/KSQuorvane.h"

CKSQuorvaneConn::CKSQuorvaneConn(const std::shared_ptr<CKSodbcEnv>& environment, DsnStore& store)
    : CKSodbcConnection(environment), dsn_(store)
{
    KSLOGF(TL_FUNC, "CKSQuorvaneConn::CKSQuorvaneConn", L"%p", this);
}

CKSQuorvaneConn::~CKSQuorvaneConn()
{
    KSLOGF(TL_FUNC, "CKSQuorvaneConn::~CKSQuorvaneConn", L"%p", this);
    // Statements go before the BI client they may still refer to.
    statements().clear();
    biClient_.reset();
}

int CKSQuorvaneConn::connectToDBServer(void* window, const std::wstring& input, int completion, int family,
                                       std::wstring& output)
{
    const bool pbiOrQlik = family == 2 || family == 3;
    std::wstring used = input;
    if (pbiOrQlik) {
        dsn_.loadFromConnectionString(input);
    } else {
        used = replaceProductDsnKeyword(input);
        dsn_.setAttributes(nullptr, used);
    }

    // Note_no_dialog: the driver never opens a window inside a client's
    // process. Prompting is refused; completing takes what ODBC.INI holds.
    switch (completion) {
    case SQL_DRIVER_NOPROMPT:
        if (family == 1)
            dsn_.loadFromConnectionString(used);
        break;
    case SQL_DRIVER_COMPLETE:
    case SQL_DRIVER_COMPLETE_REQUIRED:
        dsn_.setRequest(completion == SQL_DRIVER_COMPLETE ? DSN_REQ_COMPLETE : DSN_REQ_COMPLETE_REQUIRED);
        dsn_.loadFromConnectionString(used);
        break;
    case SQL_DRIVER_PROMPT:
        dsn_.setRequest(DSN_REQ_PROMPT);
        KSLOG(TL_INFO, L"LaunchConfigDialog->Error [%d] ", 0);
        addDiagState(diagnostics(), L"HY000",
                     L"The driver cannot show its setup dialog: connect with SQL_DRIVER_NOPROMPT or "
                     L"SQL_DRIVER_COMPLETE and the data source's keywords");
        return -1;
    default:
        addDiagState(diagnostics(), L"HY110", L"Invalid driver completion");
        return -1;
    }

    if (!biClient_) {
        CKSQuorvane* driver = getConnector();
        BISessionOptions options = driver ? driver->biSessionOptions(dsn_.useSsoOn(), dsn_.SSOProvider) : BISessionOptions();
        if (!driver) {
            options.useSso = dsn_.useSsoOn();
            options.ssoProvider = options.useSso ? dsn_.SSOProvider : std::wstring();
        }
        biClient_ = createBISession(options);
        if (!biClient_) {
            addDiagState(diagnostics(), L"HY000", L"The BI server client could not be created");
            return -1;
        }
    }

    LogonError error;
    int result = biClient_->logonWithCredentials(dsn_.SERVER, dsn_.PORT, dsn_.UID, dsn_.PWD, error);
    if (result != 0) {
        if (result > 0)
            result = -1;
        if (error.diagCode == DIAG_AUTH) {
            addDiagRecord(diagnostics(), error.code, DIAG_AUTH, &error.message);
        } else {
            const std::wstring message =
                error.message.empty() ? std::wstring(L"Unable to connect to the BI server") : error.message;
            addDiagState(diagnostics(), L"08001", message, error.code);
        }
        return result;
    }
    connected_ = true;

    std::wstring version;
    if (biClient_->getSessionEnvironment(version) < 0)
        KSLOG(TL_INFO, L"Unable to get OBIEE version");
    else
        KSLOG(TL_INFO, L"OBIEE_Version : %ws", version);

    output = completion == SQL_DRIVER_NOPROMPT ? used : dsn_.buildConnectionString();
    KSLOG(TL_INFO, L"OutConnString:%ws", maskConnectionString(output));
    (void)window;
    return 0;
}

int CKSQuorvaneConn::disConnectToDBServer()
{
    const int result = biClient_ ? biClient_->logoff() : -1;
    KSLOG(TL_INFO, L"[disConnectToDBServer] Retval:%d", result);
    connected_ = false;
    return result;
}

std::wstring CKSQuorvaneConn::getCurrentCatalog() const { return biClient_ ? biClient_->biServer() : dsn_.SERVER; }
