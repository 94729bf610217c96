// Duo second factor: the page after the password embeds Duo's frame; the
// driver plays the frame's part. It opens Duo's authentication frame, sends a
// Duo Push, asks Duo's status service (paced, for at most the connection's
// httpTimeout) until the user has answered, and posts the signed answer back
// to the identity provider.
#include "core/AppConstants.h"
#include "core/AsciiText.h"
#include "core/HttpExchange.h"
#include "core/JsonAnswer.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace
{

const char* const kDuoPageFailed = "Unable to load Duo Login Web page\nPlease check your internet connection";
const char* const kDuoNoDevice = "Unable to find the device in duo\nPlease check your internet connection";
const char* const kDuoNoResponse = "Unable to get Response from Duo\nPlease check your internet connection";

std::wstring frameValue(const CKSssoWebAuth::DuoFrame& frame, const wchar_t* key)
{
    const auto found = frame.find(key);
    return found == frame.end() ? std::wstring() : found->second;
}

std::string field(const std::wstring& name, const std::wstring& value)
{
    return formPair(wideToUtf8Lenient(name), wideToUtf8Lenient(value));
}

// "Message from Duo: <reason>" with "\n<status>" when Duo gave them.
std::string duoMessage(const boost::property_tree::ptree& answer, std::string text)
{
    if (const auto reason = answer.get_optional<std::string>("reason"))
        text = "Message from Duo: " + *reason;
    if (const auto status = answer.get_optional<std::string>("status"))
        text += "\n" + *status;
    return text;
}

} // namespace

int CKSssoWebAuth::failDuo(const std::string& message)
{
    customInfo.message = message;
    errorText = message;
    return SSO_FAILED;
}

int CKSssoWebAuth::HandleMultiFactorDuoAuthentication(kshttp_windows& client, HttpExchange& exchange)
{
    KSFUNC(TL_FUNC, "CKSssoWebAuth::HandleMultiFactorDuoAuthentication");
    const bool qaDuo = app && app->qaSwitch(L"@SSODuo");
    std::wstring lowered = exchange.responseBody;
    for (wchar_t& c : lowered)
        c = toLowerChar(c);
    if (!ssoflow::contains(lowered, L"iframe")) {
        KSLOG(TL_INFO, L"WebAuth->Login: Did not find IFrame");
        return failDuo(kDuoPageFailed);
    }
    DuoFrame frame;
    // A frame without data attributes fails below, where each one it needs
    // is read and checked.
    (void)getDataAttributes(exchange.responseBody, frame);
    if (qaDuo) {
        frame[L"data-sig-request"] = frameValue(frame, L"sig_request");
        frame[L"data-post-action"] = frameValue(frame, L"post_action");
        std::wstring host = frameValue(frame, L"host");
        if (!host.empty())
            host.pop_back();
        frame[L"data-host"] = host;
    }
    if (frameValue(frame, L"data-sig-request").empty() || frameValue(frame, L"data-post-action").empty()) {
        KSLOG(TL_INFO, L"WebAuth->Login: Iframe data is empty");
        return failDuo(kDuoPageFailed);
    }
    // The answer goes where the frame's post action points, read against the
    // page as a browser reads it (a path relative to the page, or the page's
    // own server written out), and only to the identity provider's server.
    std::wstring answerTarget = frame[L"data-post-action"];
    if (!qaDuo) {
        HttpExchange answer = exchange;
        if (const auto aim = ssoflow::aimAtAction(answer, answerTarget); !aim) {
            errorText = "Single sign-on (Duo): " + aim.refusal("Duo's answer form", "would leave https");
            return SSO_FAILED;
        }
        answerTarget = answer.relativeUrl;
    }
    frame[L"data-post-action-complete"] = ssoUrlOf(exchange) + answerTarget;

    // The signed request is "TX part:APP part"; Duo gets the first, the answer carries the second.
    const std::wstring& signedRequest = frame[L"data-sig-request"];
    const size_t colon = signedRequest.find(L':');
    if (colon == std::wstring::npos || signedRequest.find(L':', colon + 1) != std::wstring::npos) {
        errorText = "Single sign-on (Duo): the identity provider's signed request is not in two parts";
        return SSO_FAILED;
    }
    const std::wstring txPart = signedRequest.substr(0, colon);
    const std::wstring appPart = signedRequest.substr(colon + 1);

    std::wstring duoCookie;
    if (HandleDuoIframeCalls(client, txPart, frame, duoCookie) < 0) {
        KSLOG(TL_INFO, L"WebAuth->Login: couldn't find cookie in duo");
        return SSO_FAILED;
    }

    std::wstring eventId;
    // A page without _eventId has its answer posted with it empty, as its
    // own form would post it.
    (void)GetFormDataValue(exchange.responseBody, L"_eventId", eventId);
    exchange.relativeUrl = answerTarget;
    exchange.postData = field(L"_eventId", eventId) + "&" + field(L"sig_response", duoCookie + L":" + appPart);
    exchange.method = L"POST";
    if (qaDuo) {
        exchange.host = L"localhost";
        exchange.port = L"9090";
        exchange.hostPort = L"localhost:9090";
        exchange.url = L"http://localhost:9090";
        exchange.scheme = L"http";
        exchange.relativeUrl = L"/idp/profile/SAML2/Redirect/SSO?execution=e1s2";
    }
    const int r = client.SendRequestEx(exchange);
    if (r != 0)
        errorText =
            ssoflow::failedSend("Single sign-on (Duo): posting Duo's answer to the identity provider failed", exchange);
    return r;
}

int CKSssoWebAuth::HandleDuoIframeCalls(kshttp_windows& client, const std::wstring& txPart, DuoFrame frame,
                                        std::wstring& duoCookie)
{
    KSFUNC(TL_FUNC, "CKSssoWebAuth::HandleDuoIframeCalls");
    const std::wstring parent = frame[L"data-post-action-complete"];
    HttpExchange duo;
    duo.secretAnswers = true; // session ids and the signed answer
    // The frame names Duo's server as a host and an optional port, read by
    // libcurl's URL parser; a text holding more than that (a scheme, a user
    // part, a path) names no server to ask.
    kscurl::UrlParts server;
    bool portWritten = false;
    const std::string named = wideToUtf8Lenient(frame[L"data-host"]);
    if (kscurl::readServerName(named, server, &portWritten) != 0 || server.scheme != "https" ||
        lowerAscii(kscurl::trim(named)) != server.host + (portWritten ? ":" + server.port : std::string())) {
        KSLOG(TL_ERROR, L"WebAuth->Login: Duo's frame names no server: [%hs]", named);
        const int failed = failDuo(kDuoPageFailed);
        errorText += "\n(Duo's frame names no server: \"" + named + "\")";
        return failed;
    }
    duo.url = utf8ToWideLenient(server.origin());
    const std::wstring query = L"tx=" + utf8ToWideLenient(formEncodeWide(txPart)) + L"&parent=" +
                               utf8ToWideLenient(formEncodeWide(parent)) + L"&v=2.3";

    duo.relativeUrl = L"/frame/web/v1/auth?" + query;
    duo.method = L"GET";
    if (client.SendRequestEx(duo) < 0) {
        KSLOG(TL_ERROR, L"WebAuth->Login: Unable to get pre login form");
        KSLOGBLOCK(TL_INFO, L"WebAuth->Login: Unable to get pre login form", maskTokensForLog(duo.responseBody));
        return failDuo(std::string(kDuoPageFailed) + "\n(" + ssoflow::failedSend("Duo's frame", duo) + ")");
    }

    duo.relativeUrl = L"/frame/web/v1/auth?" + query;
    duo.postData = field(L"parent", parent) + "&" + field(L"referer", parent) +
                   "&java_version=&flash_version=&screen_resolution_width=1280&screen_resolution_height=800"
                   "&color_depth=24&is_cef_browser=false";
    duo.method = L"POST";
    if (client.SendRequestEx(duo) < 0) {
        KSLOG(TL_ERROR, L"WebAuth->Login: UUnable to load response from pre login form ");
        return failDuo(std::string(kDuoPageFailed) + "\n(" + ssoflow::failedSend("Duo's frame", duo) + ")");
    }

    const std::wstring prompt = duo.responseBody;
    // Duo's prompt is the form with id login-form, whatever server its action
    // names: a foreign one is refused below, naming both servers.
    std::wstring action;
    bool loginForm = false;
    for (const ssoflow::FormTag& form : ssoflow::formTags(prompt)) {
        const auto id = form.find(L"id");
        if (id == form.end() || id->second != L"login-form")
            continue;
        const auto found = form.find(L"action");
        if (found != form.end())
            action = found->second;
        loginForm = true;
        break;
    }
    if (!loginForm) {
        KSLOG(TL_ERROR, L"WebAuth->Login: Did not find multifactor login-form");
        return failDuo(kDuoNoDevice);
    }
    KSLOG(TL_INFO, L"WebAuth->Login: found multifactor form: ");
    std::wstring sid, outOfDate, daysOutOfDate, daysToBlock, preferredFactor, preferredDevice;
    // The prompt's session id (decoded) names the push Duo is asked for:
    // without it no answer can be had.
    if (GetFormDataValue(prompt, L"sid", sid) != 0) {
        KSLOG(TL_ERROR, L"WebAuth->Login: Duo's prompt page holds no sid");
        return failDuo("Single sign-on (Duo): Duo's prompt page holds no session id (sid)");
    }
    // The others are sent as the page gives them, empty when it has none.
    (void)GetFormDataValue(prompt, L"out_of_date", outOfDate);
    (void)GetFormDataValue(prompt, L"days_out_of_date", daysOutOfDate);
    (void)GetFormDataValue(prompt, L"days_to_block", daysToBlock);
    (void)GetFormDataValue(prompt, L"preferred_factor", preferredFactor);
    (void)GetFormDataValue(prompt, L"preferred_device", preferredDevice);
    const std::wstring device = preferredDevice.empty() ? L"phone1" : preferredDevice;
    const std::wstring factor = L"Duo Push"; // the driver can only wait for a push

    if (action.empty()) {
        KSLOG(TL_ERROR, L"WebAuth->Login: Unable to get multifactor actionUrl ");
        errorText = "Single sign-on (Duo): Duo's prompt page has no action";
        return SSO_FAILED;
    }
    // The prompt's answer names the device and factor (or a passcode): it
    // goes back only to Duo's server that asked for it.
    if (const auto aim = ssoflow::aimAtAction(duo, action); !aim) {
        errorText = "Single sign-on (Duo): " + aim.refusal("Duo's prompt", "would leave https");
        return SSO_FAILED;
    }
    duo.postData = field(L"sid", sid) + "&" + field(L"device", device) + "&" + field(L"factor", factor) + "&" +
                   field(L"out_of_date", outOfDate) + "&" + field(L"days_out_of_date", daysOutOfDate) + "&" +
                   field(L"days_to_block", daysToBlock);
    duo.method = L"POST";
    // Duo's answer is judged by the status reader; a request that broke at
    // the transport is no answer of Duo's (and no refusal of the user).
    if (client.SendRequestEx(duo) != 0) {
        errorText = ssoflow::failedSend("Single sign-on (Duo): the request to Duo failed", duo);
        return SSO_FAILED;
    }

    std::wstring txid;
    return getDuoStatus(client, duo, frame, duoCookie, sid, txid);
}

int CKSssoWebAuth::getDuoStatus(kshttp_windows& client, HttpExchange& duo, DuoFrame, std::wstring& duoCookie,
                                std::wstring& sid, std::wstring& txid)
{
    KSFUNC(TL_FUNC, "CKSssoWebAuth::getDuoStatus");
    namespace pt = boost::property_tree;
    // The user has as long as a request may take (httpTimeout) to answer the push.
    const auto limit = std::chrono::minutes(httpTimeoutMinutes > 0 ? httpTimeoutMinutes : 5);
    const auto start = pacing.now();
    const long maxPolls = static_cast<long>(limit / kDuoPollInterval) + 20;
    std::string statusBody;
    // The next answer is judged as it comes; a request that broke at the
    // transport ends the sign-on with the transport's reason.
    bool broken = false;
    auto post = [&](const std::wstring& relativeUrl) {
        duo.relativeUrl = relativeUrl;
        duo.postData = statusBody;
        duo.method = L"POST";
        broken = client.SendRequestEx(duo) != 0;
    };

    for (long poll = 0;; ++poll) {
        if (poll >= maxPolls || pacing.now() - start >= limit) {
            KSLOG(TL_ERROR, L"SSO_Duo->Login: no answer to the Duo Push within %d minutes",
                  static_cast<int>(limit.count()));
            customInfo.message = "Duo authentication timed out: the push was not answered within " +
                                 std::to_string(limit.count()) + " minutes";
            errorText = customInfo.message;
            return SSO_FAILED;
        }
        if (broken) {
            errorText = ssoflow::failedSend("Single sign-on (Duo): the request to Duo failed", duo);
            return SSO_FAILED;
        }
        try {
            pt::ptree answer;
            readJsonAnswer(wideToUtf8Lenient(duo.responseBody), answer);
            if (answer.get<std::string>("stat") != "OK") {
                const auto message = answer.get_optional<std::string>("message");
                return failDuo(message ? "Message from Duo: " + *message : std::string("Duo authentication failed"));
            }
            const pt::ptree& response = answer.get_child("response");
            if (const auto id = response.get_optional<std::string>("txid")) {
                txid = utf8ToWideLenient(*id);
                statusBody = field(L"sid", sid) + "&" + field(L"txid", txid);
                post(L"/frame/status");
                continue;
            }
            if (const auto result = response.get_optional<std::string>("result")) {
                if (*result == "FAILURE") {
                    KSLOG(TL_ERROR, L"SSO_Duo->Login: Status FAILURE");
                    KSLOGBLOCK(TL_INFO, L"SSO_Duo->Login: Status FAILURE", maskTokensForLog(duo.responseBody));
                    return failDuo(duoMessage(response, "Duo authentication failed"));
                }
                if (*result != "SUCCESS") {
                    errorText = "Single sign-on (Duo): Duo answered the result \"" + *result + "\"";
                    return SSO_FAILED;
                }
                const std::wstring resultUrl = utf8ToWideLenient(response.get<std::string>("result_url"));
                if (!ssoflow::aimAtAction(duo, resultUrl, ssoflow::FormPost::handOver)) {
                    errorText = "Single sign-on (Duo): Duo's result address would leave https";
                    return SSO_FAILED;
                }
                post(duo.relativeUrl);
                continue;
            }
            if (const auto value = response.get_optional<std::string>("cookie")) {
                duoCookie = utf8ToWideLenient(*value);
                return 0;
            }
            if (response.get<std::string>("status_code") == "pushed") {
                pacing.pause(kDuoPollInterval);
                post(L"/frame/status");
                continue;
            }
            KSLOG(TL_ERROR, L"SSO_Duo->Login: status_code DENIED");
            KSLOGBLOCK(TL_INFO, L"SSO_Duo->Login: status_code DENIED", maskTokensForLog(duo.responseBody));
            return failDuo(duoMessage(response, "Duo authentication failed"));
        } catch (const std::exception&) {
            KSLOG(TL_ERROR, L"SSO_Duo->Login: unknown exception-parsing json");
            KSLOGBLOCK(TL_INFO, L"SSO_Duo->Login: unknown exception-parsing json response Data",
                       maskTokensForLog(duo.responseBody));
            return failDuo(kDuoNoResponse);
        }
    }
}
