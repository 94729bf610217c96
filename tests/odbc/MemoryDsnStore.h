// An in-memory ODBC.INI for data-source record tests.
#pragma once
#include "odbc/DsnStore.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <map>

// Keeps data-source sections in a map that a test can fill and inspect directly; key names are
// lower-cased on write and on read, while section names must match exactly.
class MemoryDsnStore : public DsnStore
{
  public:
    using Section = std::map<std::wstring, std::wstring>; // key (lower case) -> value
    // Keys put here directly must be lower case, or readKey misses them.
    std::map<std::wstring, Section> sections;
    bool failWrites = false;

    // An empty section counts as absent; count() goes first so that operator[] never inserts an
    // unknown name.
    bool sectionExists(const std::wstring& dsn) override { return sections.count(dsn) && !sections[dsn].empty(); }
    std::wstring readKey(const std::wstring& dsn, const std::wstring& key) override
    {
        auto s = sections.find(dsn);
        if (s == sections.end())
            return std::wstring();
        auto k = s->second.find(boost::algorithm::to_lower_copy(key));
        return k == s->second.end() ? std::wstring() : k->second;
    }
    bool writeDsn(const std::wstring& dsn, const std::wstring& driver) override
    {
        if (failWrites)
            return false;
        // Replaces the whole section, so keys written earlier are dropped.
        sections[dsn] = {{L"driver", driver}};
        return true;
    }
    bool writeKey(const std::wstring& dsn, const std::wstring& key, const std::wstring& value) override
    {
        if (failWrites)
            return false;
        // Creates the section when it is absent.
        sections[dsn][boost::algorithm::to_lower_copy(key)] = value;
        return true;
    }
    // False if there was no such section; failWrites has no effect here.
    bool removeDsn(const std::wstring& dsn) override { return sections.erase(dsn) > 0; }
};
