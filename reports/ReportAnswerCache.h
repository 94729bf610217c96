// The report answer cache: the last good "#executeXMLQuery" answer of each
// report version, kept in <data>/cache and read back only when the server
// cannot answer.
//
// A file is named by the MD5 digest of the report's server, catalog path,
// last-modified time as the server gives it (a cached list's date may be that
// of an older version; the server is asked then) and the user whose request got the answer ("<32 hex
// digits>.resp"), so no part of a catalog path ever reaches the file system
// and one user never reads another's answer: a report the server refuses bob
// never shows him the headings alice was given. Without a user name (nobody
// to own the answer) nothing is written or read. Reads and writes hold the file lock
// "quorvnae_query"; a write goes to a temporary file that is renamed over the
// old one, and is skipped when the lock cannot be had in time (a read goes
// ahead, since a file is only ever replaced whole).
//
// Every new version of a report, and every user, adds a file: after each
// write the answers kept are brought back within kReportAnswerCacheLimit
// bytes, the least recently written first (never the answer just written).
#pragma once
#include "ksobiee/obidefs.h"

#include <cstdint>
#include <string>

constexpr uint64_t kReportAnswerCacheLimit = 64ull * 1024 * 1024;

// Deletes the "<32 hex digits>.resp" files of the folder, oldest first, until
// those left hold at most limit bytes; keep (a full path) is never deleted.
// New files that writers killed before their rename left beside an answer
// (of processes that are gone) go too. Other files are left alone. Returns
// how many answers were deleted.
size_t pruneReportAnswerCache(const std::wstring& folder, const std::wstring& keep, uint64_t limit);

// The cache file's full path for the user's answer to the report's version
// of that server date (nothing is created).
void reportCacheFileName(std::wstring& path, const SubjectAreaInfo& report, const std::wstring& user,
                         const std::wstring& serverDate);
// The same with the entry's own last-modified date.
void reportCacheFileName(std::wstring& path, const SubjectAreaInfo& report, const std::wstring& user);
// Writes the answer text as it came from the server for the user: 0 when
// written, 1 when there is no user to own it (nothing is written), -1 when
// it could not be written (the lock not had in time, the file system refused;
// logged with the path).
[[nodiscard]] int save_report_xml_metadata(const SubjectAreaInfo& report, const std::wstring& user,
                                           const std::string& answer);
[[nodiscard]] int save_report_xml_metadata(const SubjectAreaInfo& report, const std::wstring& user,
                                           const std::string& answer, const std::wstring& serverDate);
// Reads the whole file of the user's answer into answer: 0 when read, -1 when
// there is none (no file, or no user), kReportAnswerUnreadable when a file is
// there but cannot be read whole or is empty (logged with the path and the
// system's reason). answer is left empty unless 0.
constexpr int kReportAnswerUnreadable = -2;
[[nodiscard]] int load_report_metadata(const SubjectAreaInfo& report, const std::wstring& user, std::string& answer);
[[nodiscard]] int load_report_metadata(const SubjectAreaInfo& report, const std::wstring& user, std::string& answer,
                                       const std::wstring& serverDate);
