// Shared helpers of the cache tests. The process runs in its own temporary
// data folder (ALLUSERSPROFILE) with every log level on, set up by the
// settings tests' main program, whose helpers these tests share.
#pragma once
#include "../core/SettingsTestEnv.h"

#include "statement/BICache.h"

#include <string>
#include <vector>

namespace cachetest
{

using namespace settingstest;

// <data>/cache
inline std::string cacheDir()
{
    return dataDir() + "/cache";
}

// The catalog's names in key order.
inline std::vector<std::wstring> keys(const CatalogMap& map)
{
    std::vector<std::wstring> out;
    for (const auto& entry : map)
        out.push_back(entry.first);
    return out;
}

} // namespace cachetest
