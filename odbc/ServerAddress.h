#pragma once
// The BI server's address as a data source gives it (SERVER and PORT),
// checked before a logon so that a user learns which key to mend.

#include <string>

// Checks SERVER and PORT of the data source `dsnName` (empty for a
// connection string without DSN). A port written in SERVER ("host:9704",
// "https://host:9804/") fills an empty PORT. Returns an empty text when the
// two can be used, otherwise a message naming the key and the data source.
std::wstring checkServerAndPort(const std::wstring& dsnName, const std::wstring& server, std::wstring& port);

// PORT as a data source may hold it: 1 to 65535, in digits only.
bool isPortNumber(const std::wstring& text);

// The BI server's address as the connect reaches it: SERVER and PORT checked
// as above (a port written in SERVER fills an empty PORT), then the base URL
// of the BI client ("scheme://host:port", SERVER's path left out).
struct ServerEndpoint {
    std::wstring scheme; // "http://" or "https://"
    std::wstring host;
    std::wstring port; // as the base URL holds it
    std::wstring baseUrl;
    std::wstring problem; // checkServerAndPort's text, empty when none
};
ServerEndpoint serverEndpoint(const std::wstring& server, const std::wstring& port);
