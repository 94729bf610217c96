// QA replay: in QA mode, answers of SOAP requests and a report's columns and
// prompts come from files in the data folder's subfolder "QA" instead of the
// BI server. The requests are still sent; only the answers are replaced.
//
// A replay file is trusted only when it, and the settings file that switched
// QA mode on, belong to the effective user or root and are writable by no one
// else; other files are ignored (the server's answer stands).
#pragma once
#include <cstdint>
#include <string>

// The QA folder: <data folder>/QA.
std::wstring qaFolder();
// <QA folder>/<caption reduced to one safe file name><suffix>: separators,
// ".." runs and control characters of the caption become "_", so a caption
// can never name a file outside the QA folder.
std::wstring qaReplayFilePath(const std::wstring& caption, const wchar_t* suffix);
// True when QA mode is on and the settings file passes the trust test.
bool qaReplayHonoured();
// The text of the replay file <caption><suffix>, read no further than
// maxBytes (MaxAnswerMB, as a live answer): false, and nothing read, when QA
// replay is not honoured or the file is untrusted or larger than the bound
// (both logged); a missing file gives true and an empty text.
bool readReplayText(const std::wstring& caption, const wchar_t* suffix, uint64_t maxBytes, std::string& content);

// Called by the transport for every HTTP answer while QA mode is on: true and
// the file's text when a replay file answers the request; otherwise false and
// the HTTP answer's body (moved out of httpBody).
bool getSoapAnswerText(const std::wstring& action, const std::wstring& requestBody, std::string& answer,
                       std::string& httpBody);
// "@ReadCustomerSOAPResponse" and "@CustomSoapResponse" answer files.
bool readQAResponseFile(const std::wstring& action, const std::wstring& requestBody, std::string& answer);
// "@PBINullDate": the Power BI first-rows query with ORDER BY.
bool readQANullDateResponse(const std::wstring& action, const std::wstring& requestBody, std::string& answer);

// One SOAP answer replayed from a file, read no further than maxBytes (the
// bound of a live answer, MaxAnswerMB).
struct QAReplayResult {
    bool replayed = false; // a replay file answers the request (answer filled)
    std::wstring file;     // the file chosen
    bool tooLarge = false; // the file holds more than maxBytes: not read, no answer
};
QAReplayResult replaySoapAnswer(const std::wstring& action, const std::wstring& requestBody, std::string& answer,
                                uint64_t maxBytes);

// The replay file that the calling thread's last SOAP answer came from;
// empty when the server's own answer stands. Set by the QA transport, cleared
// before every request.
const std::wstring& replayedAnswerFile();
void setReplayedAnswerFile(const std::wstring& file);

// Where the calling thread's last answer came from, for messages: "the replay
// file <path>" or the server's "host:port".
std::string answerOrigin(const std::wstring& serverUrl);
