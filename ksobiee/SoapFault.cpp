// Reading a SOAP fault (or an HTML answer) into the error object.
#include "ksobiee/SoapFault.h"

#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <algorithm>

namespace
{

// The longest text of a fault kept for the user (a diagnostic record, a
// mail): a server or anything on the way may send megabytes of it. Well
// inside the bound of a whole diagnostic message, so that the note of the
// cut is still there after the statement's own text.
constexpr size_t kMaxFaultText = 2048;
// Read past the bound, so that a secret standing across it is still whole
// when it is masked, before the text is cut to the bound.
constexpr size_t kFaultTextRead = kMaxFaultText * 4 + 1024;
// The most of the printed fault that is kept (the error's server answer)
// and logged.
constexpr size_t kMaxFaultPrint = 64 * 1024;

// Keeps the beginning of a fault's text and says it was cut (whole: the
// characters of the whole text).
void boundFaultText(std::wstring& text, size_t whole)
{
    whole = std::max(whole, text.size());
    if (whole <= kMaxFaultText)
        return;
    if (text.size() > kMaxFaultText)
        text.resize(kMaxFaultText);
    text += L"... (cut: " + std::to_wstring(whole) + L" characters in all)";
}

// A text of the fault, read no further than needed, with the exchange's
// secrets masked and cut to the bound.
std::wstring faultText(const XmlNode* node, const KnownSecrets& secrets)
{
    size_t whole = 0;
    std::wstring text;
    assignFromUtf8(text, xmlTextBounded(node, kFaultTextRead, whole));
    // Masked before the cut: no cut leaves the start of a secret behind.
    text = maskAddressSecretsForText(maskKnownSecrets(std::move(text), secrets));
    boundFaultText(text, whole);
    return text;
}

struct FaultDetails {
    std::wstring codes;
    std::wstring messages;
    bool contributed = false;
};

void takeDetail(const XmlNode* err, FaultDetails& out, ErrorInfo& error, const KnownSecrets& secrets)
{
    const std::wstring code = faultText(xmlChild(err, "sawsoape:Code"), secrets);
    std::wstring message = faultText(xmlChild(err, "sawsoape:Message"), secrets);
    if (code == L"OI2DL65P") {
        error.keptApartMessage = std::move(message);
        return;
    }
    // A long run of details stays bounded as a whole: the codes are read
    // from it, the messages are what the user sees.
    if (out.codes.size() < kFaultTextRead) {
        if (out.contributed)
            out.codes += L":";
        out.codes += code;
    }
    if (out.messages.size() < kFaultTextRead)
        out.messages += message;
    out.contributed = true;
}

} // namespace

void describeUnreadAnswer(ErrorInfo& error, const std::string& answer, const std::string& where,
                          const std::string& request)
{
    if (!error.codeText.empty() || !error.message.empty() || !error.detailMessages.empty())
        return;
    std::string what;
    if (answer.find_first_not_of(" \t\r\n") == std::string::npos) {
        what = "the answer was empty";
    } else if (answer.size() >= 2 && static_cast<unsigned char>(answer[0]) == 0x1F &&
               static_cast<unsigned char>(answer[1]) == 0x8B) {
        what = "it is a gzip-compressed body, which the driver did not ask for and does not read (a proxy or the "
               "server compressed it)";
    } else if (looksLikeHtmlAnswer(answer)) {
        what = "it is an HTML page, not a SOAP answer (a sign-on page or a proxy may stand in front of the server)";
    } else {
        XmlDocument probe;
        try {
            probe.parse(answer);
            what = "it is a SOAP answer without the " + request.substr(request.rfind(' ') + 1) + "'s result";
        } catch (const std::exception& e) {
            what = std::string("it is not well-formed XML (") + e.what() + ")";
        }
    }
    error.message = utf8ToWideLenient("The BI server's answer to " + request + " could not be read: " + what +
                                      " (from " + where + ")");
}

int parseSoapFault(XmlDocument& document, ErrorInfo* error)
{
    if (!error)
        return 0;
    error->codeText.clear();
    error->message.clear();
    if (error->html) {
        if (error->httpStatus != 200) {
            if (error->httpStatus == 500) {
                error->SetError(15);
                error->message = L"PostRequest->Server returned returned status code : 500";
            } else {
                error->SetError(5);
                // The status and the server it came from, not "Http error".
                if (!error->failedWhere.empty())
                    error->message = error->failedWhere;
            }
        }
        return 0;
    }
    // Every text is read no further than its bound (a fault of tens of
    // megabytes costs no more than its answer) and with the secrets the
    // server may have echoed masked: the request's password, the session id.
    const KnownSecrets& secrets = document.secrets();
    XmlNode* fault = xmlPath(document.top("soap:Envelope"), {"soap:Body", "soap:Fault"});
    if (fault) {
        error->message = faultText(xmlChild(fault, "faultstring"), secrets);
        XmlNode* top = xmlPath(fault, {"detail", "sawsoape:Error"});
        error->codeText = faultText(xmlChild(top, "sawsoape:Code"), secrets);
        if (XmlNode* second = xmlChild(top, "sawsoape:Error")) {
            error->detailMessages.clear();
            error->detailCodes.clear();
            FaultDetails details;
            for (XmlNode* third = xmlChild(second, "sawsoape:Error"); third; third = xmlNext(third))
                takeDetail(third, details, *error, secrets);
            if (!details.contributed)
                for (XmlNode* e = second; e; e = xmlNext(e))
                    takeDetail(e, details, *error, secrets);
            error->detailCodes = std::move(details.codes);
            error->detailMessages = std::move(details.messages);
            boundFaultText(error->detailCodes, 0);
            boundFaultText(error->detailMessages, 0);
        }
    }
    if (fault) {
        // The fault says what failed; the status it came with adds nothing.
        error->failedWhere.clear();
    } else if (error->httpStatus != 200 && error->httpStatus != 0 && !error->failedWhere.empty()) {
        // An error status without a fault (a proxy's or web server's answer).
        error->SetError(5);
        error->message = error->failedWhere;
        return 0;
    }
    if (!error->codeText.empty()) {
        std::string printed;
        size_t whole = 0;
        try {
            printed = document.print(kMaxFaultPrint, whole);
        } catch (...) {
        }
        printed = maskKnownSecrets(maskSecretsForDump(printed, std::wstring()), secrets);
        if (whole > printed.size())
            printed += "... (cut: " + std::to_string(whole) + " bytes in all)";
        assignFromUtf8(error->serverAnswer, printed);
        // Logged once per answer: the readers that decode the fault again
        // (the request's own, after the transport's) add nothing to the log.
        if (document.firstFaultReport()) {
            KSLOG(TL_ERROR, L"OBIEE returned Error code : %ws", error->codeText);
            KSLOGBLOCKA(TL_ERROR, L"OBIEE returned Error", printed);
        }
        if (error->codeText == L"OY6IVZ6M") {
            auto has = [](const std::wstring& t, const wchar_t* p) { return t.find(p) != std::wstring::npos; };
            if (has(error->detailMessages, L"46044"))
                error->SetError(13);
            else if (has(error->detailMessages, L"46008"))
                error->SetError(12);
            else if (has(error->detailMessages, L"01089"))
                error->SetError(14);
            else if (has(error->detailMessages, L"15036"))
                error->SetError(16);
            else if (has(error->detailCodes, L"CYYBM6B7"))
                error->SetError(10);
        }
    }
    return 0;
}
