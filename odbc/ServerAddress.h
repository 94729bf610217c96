#pragma once
// The BI server's address as a data source gives it (SERVER and PORT),
// checked before a logon so that a user learns which key to mend.

#include <string>

// Checks SERVER and PORT of the data source `dsnName` (empty for a
// connection string without DSN). A port written in SERVER ("host:9704",
// "https://host:9804/") fills an empty PORT. Returns an empty text when the
// two can be used, otherwise a message naming the key and the data source.
std::wstring checkServerAndPort(const std::wstring& dsnName, const std::wstring& server, std::wstring& port);
