// The process-wide application constants: names, version, data folder, the
// INI settings file, client detection results and the main trace log.
#pragma once
#include "core/TraceLog.h"

#include <mutex>
#include <string>

// The "preview" and "qamode" sections of the settings file, and its
// LastUpdatedTime.
struct QASettings {
    std::wstring lastUpdatedTime;
    bool previewMode = false;
    std::wstring previewFeatures;
    bool qaMode = false;
    std::wstring qaFeature, qaDuoMail, qaDuoPassword;
};

class AppConstants
{
  public:
    AppConstants();
    ~AppConstants();
    AppConstants(const AppConstants&) = delete;
    AppConstants& operator=(const AppConstants&) = delete;

    const std::wstring& maker() const { return maker_; }
    const std::wstring& product() const { return product_; }
    const std::wstring& version() const { return version_; }
    const std::wstring& driverName() const { return driverName_; }
    // This user's own folder (logs, sessions, cache, report answers, QA
    // output); root's is the installation folder.
    const std::wstring& dataFolder() const { return dataFolder_; }
    // The installation folder: the settings file and the mail account, root's.
    const std::wstring& settingsFolder() const { return settingsFolder_; }
    const std::wstring& configFile() const { return configFile_; }

    int clientType() const { return clientType_; }
    int clientFamily() const { return clientFamily_; }
    void setClient(int type, int family)
    {
        clientType_ = type;
        clientFamily_ = family;
    }
    void setClientType(int type) { clientType_ = type; }
    void setClientFamily(int family) { clientFamily_ = family; }

    // The "preview" and "qamode" sections are re-read while other threads use
    // them: every reader takes its own copy under the lock.
    bool qaMode() const { return qaSettings().qaMode; }
    std::wstring qaFeature() const { return qaSettings().qaFeature; }
    std::wstring qaDuoMail() const { return qaSettings().qaDuoMail; }
    std::wstring qaDuoPassword() const { return qaSettings().qaDuoPassword; }
    bool previewMode() const { return qaSettings().previewMode; }
    std::wstring previewFeatures() const { return qaSettings().previewFeatures; }
    std::wstring lastUpdatedTime() const { return qaSettings().lastUpdatedTime; }
    void setQAMode(bool on, const std::wstring& feature);

    // A QA switch is on when QA mode is on and the feature text holds the word
    // (case-sensitive substring).
    bool qaSwitch(const wchar_t* word) const;

    // <data>/cache, and <data>/cache/<name> when a name is given; creates nothing.
    std::wstring getCacheFolderPath(const std::wstring* name = nullptr) const;
    std::wstring getCacheFolderPath(const std::wstring& name) const { return getCacheFolderPath(&name); }
    // Creates this user's folder (every missing parent) and gives it and its
    // subfolders their owner-only mode; for root, whose folder is the
    // installation folder, that folder and the settings file stay readable by all.
    void createDataFolder();
    // Reads the "preview" and "qamode" sections of the settings file.
    void loadQAMode();

    TraceLog& traceLog() { return traceLog_; }

  private:
    friend class ConfigFile;
    TraceLog traceLog_;
    QASettings qaSettings() const;
    mutable std::mutex qaMutex_;
    QASettings qa_;
    std::wstring maker_, product_, version_, driverName_, configFile_, dataFolder_, settingsFolder_;
    int clientType_ = 0;
    int clientFamily_ = 0;
};

// Builds the object on first use; the same object for the life of the process.
// At exit the main logger writes its closing line and closes; the object
// itself is kept for code that still runs during exit.
AppConstants& getAppConstants();
