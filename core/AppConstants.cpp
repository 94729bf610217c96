#include "core/AppConstants.h"

#include "core/FileHelpers.h"

#include <cstdlib>

AppConstants::AppConstants() : traceLog_(&mainTraceLog)
{
    maker_ = L"Kestrova";
    product_ = L"Quorvane";
    version_ = L"5.12.0.0523";
    driverName_ = L"Quorvane Driver";
    dataFolder_ = getDataFolder(nullptr, maker_, product_);
    configFile_ = joinPath(dataFolder_, product_ + L".config");
}

AppConstants::~AppConstants() = default;

std::wstring AppConstants::getCacheFolderPath(const std::wstring* name) const
{
    const std::wstring cache = joinPath(dataFolder_, L"cache");
    return name ? joinPath(cache, *name) : cache;
}

void AppConstants::createDataFolder()
{
    createDirectory(dataFolder_, true);
    grantUsersAccessIfExists(configFile_);
}

void AppConstants::loadQAMode()
{
    // Filled from the INI settings file once the settings file support lands.
}

namespace {

AppConstants* theConstants = nullptr;

// Registered at exit: the main logger writes its closing line and closes.
// The object itself stays: static destructors and exit handlers that run
// later may still call getAppConstants() or log, and then find a closed,
// unpublished logger instead of freed memory.
void closeAppConstantsAtExit()
{
    if (theConstants)
        theConstants->traceLog().shutdown();
}

} // namespace

AppConstants& getAppConstants()
{
    static AppConstants* const constants = [] {
        theConstants = new AppConstants();
        std::atexit(closeAppConstantsAtExit);
        return theConstants;
    }();
    return *constants;
}
