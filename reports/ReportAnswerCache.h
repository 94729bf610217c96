// The report answer cache: the last good "#executeXMLQuery" answer of each
// report version, kept in <data>/cache and read back only when the server
// cannot answer.
//
// A file is named by the MD5 digest of the report's server, catalog path,
// last-modified time and the user whose request got the answer ("<32 hex
// digits>.resp"), so no part of a catalog path ever reaches the file system
// and one user never reads another's answer: a report the server refuses bob
// never shows him the headings alice was given. Without a user name (nobody
// to own the answer) nothing is written or read. Reads and writes hold the file lock
// "quorvnae_query"; a write goes to a temporary file that is renamed over the
// old one, and is skipped when the lock cannot be had in time (a read goes
// ahead, since a file is only ever replaced whole).
#pragma once
#include "ksobiee/obidefs.h"

#include <string>

// The cache file's full path for the user's answer (nothing is created).
void reportCacheFileName(std::wstring& path, const SubjectAreaInfo& report, const std::wstring& user);
// Writes the answer text as it came from the server for the user. 0.
int save_report_xml_metadata(const SubjectAreaInfo& report, const std::wstring& user, const std::string& answer);
// Reads the whole file of the user's answer into answer (left empty when
// there is none, or no user). 0.
int load_report_metadata(const SubjectAreaInfo& report, const std::wstring& user, std::string& answer);
