// Reading a SOAP fault (or an HTML answer) into the error object.
#include "ksobiee/SoapFault.h"

#include "core/SecretMasking.h"
#include "core/TraceLog.h"

namespace
{

struct FaultDetails {
    std::wstring codes;
    std::wstring messages;
    bool contributed = false;
};

void takeDetail(const XmlNode* err, FaultDetails& out, ErrorInfo& error)
{
    std::wstring code, message;
    assignFromUtf8(code, xmlText(xmlChild(err, "sawsoape:Code")));
    assignFromUtf8(message, xmlText(xmlChild(err, "sawsoape:Message")));
    if (code == L"OI2DL65P") {
        error.keptApartMessage = message;
        return;
    }
    if (out.contributed)
        out.codes += L":";
    out.codes += code;
    out.messages += message;
    out.contributed = true;
}

// The longest text of a fault kept for the user (a diagnostic record, a
// mail): a server or anything on the way may send megabytes of it. Well
// inside the bound of a whole diagnostic message, so that the note of the
// cut is still there after the statement's own text.
constexpr size_t kMaxFaultText = 2048;

// Keeps the beginning of a fault's text and says it was cut.
void boundFaultText(std::wstring& text)
{
    if (text.size() <= kMaxFaultText)
        return;
    const size_t whole = text.size();
    text.resize(kMaxFaultText);
    text += L"... (cut: " + std::to_wstring(whole) + L" characters in all)";
}

} // namespace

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
    XmlNode* fault = xmlPath(document.top("soap:Envelope"), {"soap:Body", "soap:Fault"});
    if (fault) {
        assignFromUtf8(error->message, xmlText(xmlChild(fault, "faultstring")));
        XmlNode* top = xmlPath(fault, {"detail", "sawsoape:Error"});
        assignFromUtf8(error->codeText, xmlText(xmlChild(top, "sawsoape:Code")));
        if (XmlNode* second = xmlChild(top, "sawsoape:Error")) {
            error->detailMessages.clear();
            error->detailCodes.clear();
            FaultDetails details;
            for (XmlNode* third = xmlChild(second, "sawsoape:Error"); third; third = xmlNext(third))
                takeDetail(third, details, *error);
            if (!details.contributed)
                for (XmlNode* e = second; e; e = xmlNext(e))
                    takeDetail(e, details, *error);
            error->detailCodes = details.codes;
            error->detailMessages = details.messages;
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
        try {
            printed = document.print();
        } catch (...) {
        }
        KSLOG(TL_ERROR, L"OBIEE returned Error code : %ws", error->codeText);
        assignFromUtf8(error->serverAnswer, printed);
        KSLOGBLOCKA(TL_ERROR, L"OBIEE returned Error", maskSecretsForDump(printed, std::wstring()));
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
    // Bounded once the codes have been read from them; the printed answer
    // stays whole for the readers that look into it.
    boundFaultText(error->message);
    boundFaultText(error->detailMessages);
    boundFaultText(error->keptApartMessage);
    boundFaultText(error->detailCodes);
    return 0;
}
