#include "core/AppConstants.h"

#include "core/ConfigFile.h"
#include "core/FileHelpers.h"

#include <filesystem>

namespace fs = std::filesystem;

AppConstants::AppConstants() : traceLog_(&mainTraceLog)
{
    maker_ = L"Kestrova";
    product_ = L"Quorvane";
    version_ = L"5.12.0.0523";
    driverName_ = L"Quorvane Driver";
    dataFolder_ = getDataFolder(nullptr, maker_, product_);
    configFile_ = (fs::path(dataFolder_) / (product_ + L".config")).wstring();
}

AppConstants::~AppConstants() = default;

std::wstring AppConstants::getCacheFolderPath(const std::wstring* name) const
{
    fs::path p = fs::path(dataFolder_) / L"cache";
    if (name)
        p /= *name;
    return p.wstring();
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

AppConstants& getAppConstants()
{
    static AppConstants* instance = new AppConstants();
    // Deliberately leaked: the driver may still log from other static
    // destructors while the process exits.
    return *instance;
}
