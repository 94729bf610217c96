// Failure-notification mails: the body for the mail API's dynamic templates
// and its post.
#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/ClientKinds.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace pt = boost::property_tree;

MailPostSettings CBIConfig::mailPostSettings() const
{
    MailPostSettings settings;
    settings.endpoint = data_.MailEndpoint;
    settings.apiKey = data_.MailApiKey;
    settings.sender = data_.MailSender;
    settings.templateId = mailTemplate(L"QueryErrors");
    // The service's key goes only to a certificate that verifies: the
    // BI server's IgnoreInvalidCert does not reach the mail.
    settings.tls.caFile = wideToUtf8Lenient(data_.MailCAFile);
    return settings;
}

bool CBIConfig::PostRequest(std::wstring body, std::string& response)
{
    return postMailRequest(mailPostSettings(), body, response);
}

std::string CBIConfig::buildMailBody(const QueryErrorMail& mail, const std::wstring& kind) const
{
    pt::ptree to;
    to.put("email", wideToUtf8Lenient(data_.NotificationEmailID));
    to.put("name", wideToUtf8Lenient(data_.NotificationEmailID));
    pt::ptree toList;
    toList.push_back(std::make_pair("", to));

    pt::ptree templateData;
    templateData.put("Product", wideToUtf8Lenient(mail.Product));
    templateData.put("OriginalQuery", wideToUtf8Lenient(mail.OriginalQuery));
    templateData.put("ModifiedQuery", wideToUtf8Lenient(mail.ModifiedQuery));
    // The mail goes to the mail service and a mailbox: an address in the
    // server's message keeps no user information or secret parameter.
    templateData.put("ErrorMessage", wideToUtf8Lenient(maskAddressSecretsForText(mail.ErrorMessage)));

    pt::ptree personalization;
    personalization.add_child("to", toList);
    personalization.add_child("dynamic_template_data", templateData);
    pt::ptree personalizations;
    personalizations.push_back(std::make_pair("", personalization));

    pt::ptree from;
    from.put("email", wideToUtf8Lenient(data_.MailSender));
    from.put("name", "Quorvane");

    pt::ptree root;
    root.add_child("personalizations", personalizations);
    root.add_child("from", from);
    root.put("template_id", wideToUtf8Lenient(mailTemplate(kind)));

    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
}

void CBIConfig::sendMail(QueryErrorMail mail, const std::wstring& kind)
{
    KSFUNC(TL_FUNC, "CBIConfig::sendMail");
    try {
        AppConstants& app = getAppConstants();
        const int clientType = app.clientType();
        if (!data_.IsNotifyReportFailuresEnabled || data_.NotificationEmailID.empty() ||
            (clientType != CLIENT_TYPE_TABLEAU_SERVER && clientType != CLIENT_TYPE_POWERBI_SERVER)) {
            KSLOG(TL_INFO, L"Notify Report Failures: [%d], Email Address: [%ws]",
                  data_.IsNotifyReportFailuresEnabled ? 1 : 0, data_.NotificationEmailID);
            return;
        }
        if (!mailConfigured()) {
            KSLOG(TL_WARN, L"Error in sending the mail: %ws", L"no mail service is configured");
            return;
        }
        if (mail.Product.empty()) {
            const int family = app.clientFamily();
            mail.Product = family == CLIENT_FAMILY_POWERBI ? L"Power BI"
                           : family == CLIENT_FAMILY_QLIK  ? L"Qlik"
                                                           : L"Tableau";
        }
        const std::string body = buildMailBody(mail, kind);
        KSLOG(TL_INFO2, L"Mail Information : %s", utf8ToWideLenient(body));
        // Sent by the mail worker, which logs the outcome: the query that
        // failed does not wait for the mail service.
        queueMailPost(mailPostSettings(), body);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Exception :%hs", e.what());
    } catch (...) {
        KSLOG(TL_ERROR, L"Exception :%hs", "unknown");
    }
}
