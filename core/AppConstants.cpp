#include "core/AppConstants.h"

#include "core/ConfigFile.h"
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
    using A = AppConstants;
    static const ConfigKeyDef<AppConstants> keys[] = {
        {L"", L"LastUpdatedTime", ST_TEXT, &A::lastUpdatedTime_},
        {L"preview", L"EnablePreview", ST_BOOL, &A::previewMode_},
        {L"preview", L"Features", ST_TEXT, &A::previewFeatures_},
        {L"qamode", L"EnableQAMode", ST_BOOL, &A::qaMode_},
        {L"qamode", L"QAFeature", ST_TEXT, &A::qaFeature_},
        {L"qamode", L"QADuoMailID", ST_TEXT, &A::qaDuoMail_},
        {L"qamode", L"QADuoPassword", ST_TEXT, &A::qaDuoPassword_},
        {nullptr, nullptr, ST_TEXT, &A::qaFeature_},
    };
    {
        ConfigFile file(*this);
        file.loadKeyTable(keys, *this);
    }
    if (qaMode_ || previewMode_)
        traceLog_.debugString(L"<<<< QAMode: %d, PreviewMode: %d  >>>>", qaMode_, previewMode_);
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
