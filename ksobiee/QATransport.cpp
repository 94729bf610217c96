/*
 * Passes a request to the wrapped client and, only once that succeeds, may swap the answer's body
 * for the replay file picked by SOAPAction and request body, noting that file per thread.
 */
#include "ksobiee/QATransport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "ksobiee/QAReplay.h"

namespace
{
// Names must match exactly, case included; the first match wins and a missing header gives an
// empty text.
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
    // Cleared before sending, so that a failed or live answer is not reported as coming from an
    // earlier request's file.
    setReplayedAnswerFile(std::wstring());
    if (!inner_->post(request, answer, failure))
        return false;
    std::string text;
    const QAReplayResult replay = replaySoapAnswer(action, utf8ToWideLenient(request.body), text, maxAnswerBytes_);
    if (replay.tooLarge) {
        // Refused as a live answer past the bound is: not a byte of it read.
        std::string().swap(answer.body);
        failure.code = kHttpErrorAnswerTooLarge;
        failure.text = "replay file larger than " + std::to_string(maxAnswerBytes_) + " bytes";
        // The shift gives whole megabytes, rounded down: 268435456 bytes become 256.
        failure.where = "the replay file " + wideToUtf8Lenient(replay.file) + " is larger than " +
                        std::to_string(maxAnswerBytes_ >> 20) + " MB (MaxAnswerMB); it was not read";
        return false;
    }
    // Only the body is replaced; without a replay the server's answer stands.
    if (replay.replayed) {
        answer.body = std::move(text);
        setReplayedAnswerFile(replay.file);
    }
    return true;
}
