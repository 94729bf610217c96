// The client tools the driver knows, as the client detection and the QA
// switches set them (AppConstants' client family and client type).
#pragma once
#include <cstdint>

// Client family: the rules a tool's SQL and answers follow.
enum ClientFamily : int32_t {
    CLIENT_FAMILY_NONE = 0,
    CLIENT_FAMILY_TABLEAU = 1,
    CLIENT_FAMILY_POWERBI = 2,
    CLIENT_FAMILY_QLIK = 3,
    CLIENT_FAMILY_ODBC_TOOLS = 4,
};

// Client type: the tool itself.
enum ClientType : int32_t {
    CLIENT_TYPE_NONE = 0,
    CLIENT_TYPE_TABLEAU_DESKTOP = 1,
    CLIENT_TYPE_TABLEAU_SERVER = 2,
    CLIENT_TYPE_TABLEAU_PREP = 3,
    CLIENT_TYPE_POWERBI_DESKTOP = 4,
    CLIENT_TYPE_POWERBI_SERVER = 5, // gateway and report server
    CLIENT_TYPE_QLIK_SENSE = 6,
    CLIENT_TYPE_ODBC_ADMINISTRATOR = 9,
    CLIENT_TYPE_ODBC_TEST = 10,
};

// Power BI and Qlik share their catalog, fetch and rowset rules.
inline bool isPowerBIOrQlikFamily(int32_t family)
{
    return family == CLIENT_FAMILY_POWERBI || family == CLIENT_FAMILY_QLIK;
}
