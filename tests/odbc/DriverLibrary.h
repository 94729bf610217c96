// The built driver library, loaded with dlopen, and its exports.
#pragma once
#include <sql.h>
#include <sqlext.h>

#include <string>

// A table of function pointers that load fills and the tests call directly, without a driver
// manager between. There is no destructor: the library stays loaded until unload is called, and a
// copy of the object shares the same loader handle.
struct DriverLibrary {
    // The handle from dlopen, null while nothing is loaded.
    void* module = nullptr;
    // clang-format off
    SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*) = nullptr;
    SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE) = nullptr;
    SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*GetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*) = nullptr;
    SQLRETURN (*DriverConnectW)(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT) = nullptr;
    SQLRETURN (*ConnectW)(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) = nullptr;
    SQLRETURN (*Disconnect)(SQLHDBC) = nullptr;
    SQLRETURN (*GetInfoW)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    SQLRETURN (*GetFunctions)(SQLHDBC, SQLUSMALLINT, SQLUSMALLINT*) = nullptr;
    SQLRETURN (*GetConnectAttrW)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*) = nullptr;
    SQLRETURN (*SetConnectAttrW)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*GetStmtAttrW)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*) = nullptr;
    SQLRETURN (*SetStmtAttrW)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*GetDiagRecW)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    // Counts text lengths in bytes, while GetDiagRecW above counts characters.
    SQLRETURN (*GetDiagFieldW)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) = nullptr;
    SQLRETURN (*GetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    // The narrow forms take SQLCHAR text and count bytes.
    SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    SQLRETURN (*GetDiagField)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    int (*ConfigDSNW)(void*, unsigned short, const SQLWCHAR*, const SQLWCHAR*) = nullptr;
    int (*DllInstall)(int, const SQLWCHAR*) = nullptr;
    // clang-format on

    // Loads the library; false with the loader's message on failure.
    bool load(const std::string& path, std::string& error);
    // Does nothing if no library is loaded. The function pointers keep their old values, so none
    // of them may be called afterwards.
    void unload();
};

// UTF-16 text for SQLWCHAR arguments.
std::u16string u16(const std::string& ascii);
// Takes a non-const reference, so a temporary cannot be passed. The pointer is valid only until
// the string is changed or destroyed, and the cast needs a 16-bit SQLWCHAR.
inline SQLWCHAR* sqlw(std::u16string& s)
{
    return reinterpret_cast<SQLWCHAR*>(s.data());
}
