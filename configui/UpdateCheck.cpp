/*
 * Fetches a JSON version document over https, keeps its top-level members in a process-wide map
 * and decides from them whether to offer an upgrade. runUpdateCheck drives the sequence: fill the
 * map if needed, compare its "Version" with the program's own version, then look up the download
 * address. startDialogUpdateCheck runs such a check on a dialog's worker thread and hands a
 * positive result back to the dialog. One mutex guards the map; the functions that take it must
 * not call each other while holding it, as it is not recursive.
 */
#include "configui/UpdateCheck.h"

#include "core/AppConstants.h"
#include "core/CurlSupport.h"
#include "core/JsonAnswer.h"
#include "core/ProcessHelpers.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <climits>
#include <cwctype>
#include <mutex>
#include <sstream>

namespace configui
{

namespace
{

// The version values are shared by the check threads of both dialogs.
std::mutex valuesMutex;
std::map<std::string, std::string> values;

// strtol-like: leading blanks and a sign allowed, stops at the first
// non-digit; false without any digit or outside the 32-bit range.
bool readVersionPart(const std::wstring& part, long& out)
{
    size_t i = 0;
    while (i < part.size() && std::iswspace(part[i]))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == L'+' || part[i] == L'-'))
        negative = part[i++] == L'-';
    long long value = 0;
    size_t digits = 0;
    for (; i < part.size() && part[i] >= L'0' && part[i] <= L'9'; ++i, ++digits) {
        value = value * 10 + (part[i] - L'0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // The limit applies to the magnitude before the sign.
        if (value > INT_MAX)
            return false;
    }
    if (digits == 0)
        return false;
    out = static_cast<long>(negative ? -value : value);
    return true;
}

// Fewer than three parts count as 0.0.0 and succeed, so a document version "9.1" is never newer
// than 8.0.0. Parts after the third are ignored; an unreadable one among the first three fails the
// whole text.
bool versionTriple(const std::wstring& text, long (&parts)[3])
{
    const std::vector<std::wstring> tokens = tokenizeString(text, L".");
    if (tokens.size() < 3) {
        parts[0] = parts[1] = parts[2] = 0;
        return true;
    }
    for (int i = 0; i < 3; ++i)
        if (!readVersionPart(tokens[static_cast<size_t>(i)], parts[i]))
            return false;
    return true;
}

} // namespace

bool checkLatestVersion(const UpdateCheckOptions& options, const std::atomic<bool>* cancel)
{
    ProxyInfo proxy;
    getConfiguredProxyInfo(proxy);

    // Only https: the document decides what the upgrade link offers. The
    // address is read by libcurl's URL parser.
    kscurl::UrlParts parts;
    const uint32_t read = kscurl::splitUrl(wideToUtf8Lenient(options.address), parts);
    if (read != 0 || parts.scheme != "https") {
        KSLOG(TL_ERROR, L"checkLatestVersion: not an https address [%ws] (%u)", maskAddressesForText(options.address),
              read);
        return false;
    }
    const std::wstring host = utf8ToWideLenient(parts.host);
    const std::wstring path = utf8ToWideLenient(parts.path);
    const int32_t port = std::stoi(parts.port);

    std::wstring body;
    HttpCall limits;
    limits.deadline = options.deadline;
    limits.maxAnswerBytes = options.maxDocumentBytes;
    // An empty body counts as a failed fetch, so the values already held stay as they were.
    if (!httpGetText(host, path, port, body, proxy, true, options.tls, cancel, &limits) || body.empty()) {
        KSLOG(TL_ERROR, L"checkLatestVersion: Unable to fetch the latest version information.");
        return false;
    }
    try {
        boost::property_tree::ptree tree;
        readJsonAnswer(wideToUtf8Lenient(body), tree);
        std::lock_guard<std::mutex> lock(valuesMutex);
        // Merges rather than replaces: a member absent from this document keeps its earlier value.
        // Parsing comes first, so an exception there leaves the map untouched. Array elements have
        // empty names and are skipped.
        for (const auto& member : tree)
            if (!member.first.empty())
                values[member.first] = member.second.data();
        return true;
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"checkLatestVersion: Exception :%hs", e.what());
        return false;
    }
}

std::map<std::string, std::string> versionValues()
{
    std::lock_guard<std::mutex> lock(valuesMutex);
    return values;
}

void clearVersionValues()
{
    std::lock_guard<std::mutex> lock(valuesMutex);
    values.clear();
}

bool isNewerVersion(const std::wstring& documentVersion, const std::wstring& ownVersion)
{
    if (documentVersion.empty())
        return false;
    long doc[3], own[3];
    if (!versionTriple(documentVersion, doc) || !versionTriple(ownVersion, own))
        return false;
    // The first differing part decides, compared as numbers: own 8.9.1 against document 8.10.0
    // gives 9 < 10, so newer. Equal triples are not newer.
    for (int i = 0; i < 3; ++i) {
        if (own[i] != doc[i])
            return own[i] < doc[i];
    }
    return false;
}

std::wstring upgradeAddress(const std::wstring& appType, bool server)
{
    KSLOG(TL_INFO, server ? L"Windows OS Info : Server" : L"Windows OS Info : Desktop");
    const std::string member = (server ? "Server-" : "Desktop-") + wideToUtf8Lenient(appType);
    std::lock_guard<std::mutex> lock(valuesMutex);
    auto it = values.find(member);
    // Empty when the document names no address for this system and application type.
    return it == values.end() ? std::wstring() : utf8ToWideLenient(it->second);
}

UpdateCheckResult runUpdateCheck(const UpdateCheckOptions& options, const std::wstring& appType, bool alwaysFetch,
                                 const std::function<bool()>& isServer, const std::atomic<bool>* cancel)
{
    UpdateCheckResult result;
    // Values from an earlier check are reused without a network call unless alwaysFetch is set.
    // With it set, a failed fetch ends the check even if older values are held.
    bool haveValues = !alwaysFetch && !versionValues().empty();
    if (!haveValues)
        haveValues = checkLatestVersion(options, cancel);
    if (!haveValues)
        return result;
    const auto current = versionValues();
    auto it = current.find("Version");
    const std::wstring version = it == current.end() ? std::wstring() : utf8ToWideLenient(it->second);
    if (!isNewerVersion(version, getAppConstants().version()))
        return result;
    result.newer = true;
    // The system kind is asked only once a newer version is found; an empty isServer falls back to
    // the platform test. The address may be empty while newer is true.
    result.address = upgradeAddress(appType, isServer ? isServer() : isWindowsServer());
    return result;
}

int startDialogUpdateCheck(ksplatform::Dialog& dialog,
                           std::function<UpdateCheckResult(const std::atomic<bool>* cancel)> check, int linkId,
                           int textId, std::function<void(const std::wstring& address)> found)
{
    // Captures by copy because the worker can outlive this call.
    return dialog.startWorker([=](const ksplatform::WorkerContext& context) {
        const UpdateCheckResult result = check(context.cancelFlag());
        if (!result.newer || context.cancelled())
            return;
        context.post([=, address = result.address](ksplatform::Dialog& d) {
            // Runs before the link is shown, so the caller has the address by the time the user
            // can click it.
            found(address);
            d.show(linkId, true);
            d.show(textId, true);
        });
    });
}

} // namespace configui
