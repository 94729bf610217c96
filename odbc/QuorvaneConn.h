// The product's connection: connect sequence, disconnect and the
// connection's data-source record and BI client.
#pragma once
#include "odbc/BISession.h"
#include "odbc/DSNinfo.h"
#include "odbc/Handles.h"

#include <memory>

class CKSQuorvaneConn : public CKSodbcConnection {
public:
    explicit CKSQuorvaneConn(const std::shared_ptr<CKSodbcEnv>& environment, DsnStore& store = odbcIniStore());
    ~CKSQuorvaneConn() override;

    // Parses the connection string into the record, merges ODBC.INI, logs on
    // and gives the output connection string. 0 on success; negative with
    // a diagnostic record on the handle otherwise. family: the driver
    // object's client family.
    int connectToDBServer(void* window, const std::wstring& input, int completion, int family, std::wstring& output);
    // Logs off (the BI client is kept for a later connect). -1 without a BI client.
    int disConnectToDBServer();

    std::wstring getCurrentCatalog() const override;
    std::wstring getDataSourceName() const override { return dsn_.DSN; }
    bool isConnected() const override { return connected_; }

    const DSNinfo& dsnInfo() const { return dsn_; }
    BISession* biClient() const { return biClient_.get(); }

private:
    std::unique_ptr<BISession> biClient_;
    DSNinfo dsn_;
    bool connected_ = false;
};
