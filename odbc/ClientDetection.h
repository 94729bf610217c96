// Which reporting tool the driver runs in, from the process image names.
#pragma once
#include <string>

struct ClientProcessRow {
    const char* clientImage; // lower case
    const char* parentImage; // lower case, may be empty
    int family;              // 1 Tableau, 2 Power BI, 3 Qlik, 4 ODBC tools
    int clientType;
};

// The detection table, ended by a row with empty names.
extern const ClientProcessRow clientProcessTable[];

// The row for an own and a parent image name (compared ignoring case and a
// trailing ".exe"); the "default" row when none matches.
const ClientProcessRow& detectClientFrom(const std::string& ownImage, const std::string& parentImage);
// The row for the current process and its parent; writes the two debugger lines.
const ClientProcessRow& detectClientProcess();

// Family and type from the QA switches, when QA mode is on.
void applyQaAppTypeOverride();
