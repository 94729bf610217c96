// Shared helpers of the cache tests. The process runs in its own temporary
// data folder (ALLUSERSPROFILE) with every log level on, set up by the
// settings tests' main program, whose helpers these tests share.
#pragma once
#include "../core/SettingsTestEnv.h"

#include "statement/catalog/BICache.h"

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

// What a load found, in words: "listed", "nothing for the user", "missing",
// or "unreadable" for a load that failed (its reason is looked at apart).
inline std::string found(const Result<CacheListFound>& loaded)
{
    if (!loaded)
        return "unreadable";
    switch (loaded.value()) {
    case CacheListFound::listed:
        return "listed";
    case CacheListFound::nothingForUser:
        return "nothing for the user";
    case CacheListFound::missing:
        return "missing";
    }
    return "?";
}

} // namespace cachetest
