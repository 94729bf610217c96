#include "ksobiee/QATransport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "ksobiee/QAReplay.h"

namespace
{
std::string headerValue(const HttpPost& request, const char* name)
{
    for (const auto& header : request.headers)
        if (header.first == name)
            return header.second;
    return std::string();
}
} // namespace

bool QATransport::post(const HttpPost& request, HttpAnswer& answer, HttpFailure& failure)
{
    const std::wstring action = utf8ToWideLenient(headerValue(request, "SOAPAction"));
    if (action == L"#executeXMLQuery" && getAppConstants().qaSwitch(L"@RaiseHttpException")) {
        failure.code = kHttpErrorConnectionLost;
        failure.text = "QA: raised HTTP exception";
        return false;
    }
    if (!inner_) {
        failure.code = kHttpErrorCannotConnect;
        failure.text = "no HTTP client";
        return false;
    }
    if (!inner_->post(request, answer, failure))
        return false;
    std::string text;
    getSoapAnswerText(action, utf8ToWideLenient(request.body), text, answer.body);
    answer.body = std::move(text);
    return true;
}
