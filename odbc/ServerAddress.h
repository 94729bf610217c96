#pragma once
// The BI server's address as a data source gives it (SERVER and PORT),
// checked before a logon so that a user learns which key to mend.

#include <string>

// SERVER is the user's own setting, not a page's address: a host name, a
// "host:port", or an http(s) address, read here and only here (the connect,
// the setup dialog and the diagnostics all read it through these functions).

// Checks SERVER and PORT of the data source `dsnName` (empty for a
// connection string without DSN). A port written in SERVER ("host:9704",
// "https://host:9804/") fills an empty PORT. Returns an empty text when the
// two can be used, otherwise a message naming the key and where its value
// came from: the connection string for a key it gave (serverGiven,
// portGiven: an empty value given there takes the place of odbc.ini's), else
// the data source.
std::wstring checkServerAndPort(const std::wstring& dsnName, const std::wstring& server, std::wstring& port,
                                bool serverGiven = false, bool portGiven = false);

// The port SERVER names: the one written after its host, else the default of
// the scheme it names (http 80, https 443, in any case); empty when it names
// neither, or another scheme than http(s). What the setup dialog stores in an
// empty PORT.
std::wstring serverPort(const std::wstring& server);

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
