#include "core/AppConstants.h"

#include "core/ConfigFile.h"
#include "core/FileHelpers.h"
#include "core/ProductNames.h"

#include "platform/SharedFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

AppConstants::AppConstants() : traceLog_(&mainTraceLog)
{
    maker_ = kMakerName;
    product_ = kProductName;
    version_ = L"5.12.0.0523";
    driverName_ = L"Quorvane Driver";
    settingsFolder_ = getDataFolder(nullptr, maker_, product_);
    dataFolder_ = getUserDataFolder(maker_, product_);
    configFile_ = joinPath(settingsFolder_, product_ + L".config");
}

AppConstants::~AppConstants() = default;

std::wstring AppConstants::getCacheFolderPath(const std::wstring* name) const
{
    const std::wstring cache = joinPath(dataFolder_, L"cache");
    return name ? joinPath(cache, *name) : cache;
}

void AppConstants::createDataFolder()
{
    // Nothing is made or changed in a folder that is not this user's own.
    if (!ownFolderProblem(dataFolder_).empty())
        return;
    createDirectory(dataFolder_, true);
    for (const wchar_t* sub : {L"logs", L"sessions", L"cache", L"QA"}) {
        const std::wstring path = joinPath(dataFolder_, sub);
        if (checkFileExists(path) == 0)
            grantUsersAccessIfExists(path);
    }
    if (dataFolder_ != settingsFolder_)
        return;
    // The installation's owner (root): the settings file stays readable by
    // every user and writable by root alone.
    const std::string config = nativePath(configFile_);
    struct stat st {
    };
    if (::lstat(config.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != ksplatform::kSettingsFileMode)
        (void)::chmod(config.c_str(), ksplatform::kSettingsFileMode);
}

QASettings AppConstants::qaSettings() const
{
    std::lock_guard<std::mutex> lock(qaMutex_);
    return qa_;
}

bool AppConstants::qaSwitch(const wchar_t* word) const
{
    std::lock_guard<std::mutex> lock(qaMutex_);
    return qa_.qaMode && qa_.qaFeature.find(word) != std::wstring::npos;
}

void AppConstants::setQAMode(bool on, const std::wstring& feature)
{
    std::lock_guard<std::mutex> lock(qaMutex_);
    qa_.qaMode = on;
    qa_.qaFeature = feature;
}

void AppConstants::loadQAMode()
{
    using Q = QASettings;
    static const ConfigKeyDef<QASettings> keys[] = {
        {L"", L"LastUpdatedTime", ST_TEXT, &Q::lastUpdatedTime},
        {L"preview", L"EnablePreview", ST_BOOL, &Q::previewMode},
        {L"preview", L"Features", ST_TEXT, &Q::previewFeatures},
        {L"qamode", L"EnableQAMode", ST_BOOL, &Q::qaMode},
        {L"qamode", L"QAFeature", ST_TEXT, &Q::qaFeature},
        {L"qamode", L"QADuoMailID", ST_TEXT, &Q::qaDuoMail},
        {L"qamode", L"QADuoPassword", ST_TEXT, &Q::qaDuoPassword},
        {nullptr, nullptr, ST_TEXT, &Q::qaFeature},
    };
    // Read outside the lock (the file read may wait for the settings lock);
    // keys the file lacks keep their values.
    QASettings loaded = qaSettings();
    {
        ConfigFile file(*this);
        file.loadKeyTable(keys, loaded);
    }
    // QA behaviour only from a settings file nobody else can have written.
    if (loaded.qaMode && !configFileTrusted(nativePath(configFile_))) {
        loaded.qaMode = false;
        loaded.qaFeature.clear();
        loaded.qaDuoMail.clear();
        loaded.qaDuoPassword.clear();
        traceLog_.debugString(L"QA mode ignored: the settings file can be changed by other users: %ws", configFile_);
    }
    {
        std::lock_guard<std::mutex> lock(qaMutex_);
        qa_ = loaded;
    }
    if (loaded.qaMode || loaded.previewMode)
        traceLog_.debugString(L"<<<< QAMode: %d, PreviewMode: %d  >>>>", loaded.qaMode, loaded.previewMode);
}

namespace
{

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
