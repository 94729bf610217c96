/*
 * Opens a shared library at run time, looks up its entry points by name and stores them in the
 * typed pointers of the object. load must return true before a caller may rely on all the
 * pointers.
 */
#include "DriverLibrary.h"

#include <dlfcn.h>

bool DriverLibrary::load(const std::string& path, std::string& error)
{
    // RTLD_NOW makes an unresolved symbol fail here and not in a later call; RTLD_LOCAL keeps the
    // driver's names out of the lookup for other libraries.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        error = dlerror();
        return false;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(module, name));
        if (!fn) {
            // The search goes on after a miss, so one run reports all the missing names.
            ok = false;
            error += std::string("missing ") + name + "; ";
        }
    };
    bind(AllocHandle, "SQLAllocHandle");
    bind(FreeHandle, "SQLFreeHandle");
    bind(SetEnvAttr, "SQLSetEnvAttr");
    bind(GetEnvAttr, "SQLGetEnvAttr");
    bind(DriverConnectW, "SQLDriverConnectW");
    bind(ConnectW, "SQLConnectW");
    bind(Disconnect, "SQLDisconnect");
    bind(GetInfoW, "SQLGetInfoW");
    bind(GetFunctions, "SQLGetFunctions");
    bind(GetConnectAttrW, "SQLGetConnectAttrW");
    bind(SetConnectAttrW, "SQLSetConnectAttrW");
    bind(GetStmtAttrW, "SQLGetStmtAttrW");
    bind(SetStmtAttrW, "SQLSetStmtAttrW");
    bind(GetDiagRecW, "SQLGetDiagRecW");
    bind(GetDiagFieldW, "SQLGetDiagFieldW");
    bind(EndTran, "SQLEndTran");
    bind(GetInfo, "SQLGetInfo");
    bind(GetDiagRec, "SQLGetDiagRec");
    bind(GetDiagField, "SQLGetDiagField");
    bind(ConfigDSNW, "ConfigDSNW");
    bind(DllInstall, "DllInstall");
    return ok;
}

void DriverLibrary::unload()
{
    if (module)
        dlclose(module);
    module = nullptr;
}

std::u16string u16(const std::string& ascii)
{
    // Widens byte by byte, which is correct for ASCII only.
    return std::u16string(ascii.begin(), ascii.end());
}
