#include "core/AppConstants.h"
#include "core/CBIConfig.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace pt = boost::property_tree;

TEST(FailureMail, BodyCarriesTheQueryIntactInTemplateOrder)
{
    CBIConfig config;
    config.getSettings().NotificationEmailID = L"ops@example.com";
    config.getSettings().MailSender = L"driver@example.com";
    config.getSettings().mailTemplates[L"QueryErrors"] = L"d-0123456789abcdef0123456789abcdef";
    QueryErrorMail mail{L"Power BI", L"SELECT \"a\"\nFROM 'x' \\ y", L"SELECT 1", L"Bad \u00e9"};
    const std::string body = config.buildMailBody(mail, L"QueryErrors");

    pt::ptree root;
    std::istringstream in(body);
    pt::read_json(in, root);
    EXPECT_EQ(root.get<std::string>("template_id"), "d-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(root.get<std::string>("from.name"), "Quorvane");
    const pt::ptree& p = root.get_child("personalizations").begin()->second;
    EXPECT_EQ(p.get_child("to").begin()->second.get<std::string>("email"), "ops@example.com");
    const pt::ptree& data = p.get_child("dynamic_template_data");
    EXPECT_EQ(data.get<std::string>("OriginalQuery"), "SELECT \"a\"\nFROM 'x' \\ y");
    EXPECT_EQ(data.get<std::string>("ErrorMessage"), "Bad \xC3\xA9");
    // Member order is part of the mail API contract the templates were built on.
    std::vector<std::string> order;
    for (const auto& kv : data)
        order.push_back(kv.first);
    EXPECT_EQ(order, (std::vector<std::string>{"Product", "OriginalQuery", "ModifiedQuery", "ErrorMessage"}));
}

// The mail leaves for the mail service and a mailbox: the server's message
// keeps its words, and an address in it no user information or secret
// parameter.
TEST(FailureMail, AnAddressInTheMessageKeepsNoCredential)
{
    CBIConfig config;
    config.getSettings().mailTemplates[L"QueryErrors"] = L"d-0123456789abcdef0123456789abcdef";
    QueryErrorMail mail{L"Power BI", L"SELECT 1", L"SELECT 1",
                        L"Bad request at https://mu:LEAKPW-9z@bi.example/analytics?NQID=LEAKPW-9z&lang=en"};
    const std::string body = config.buildMailBody(mail, L"QueryErrors");
    pt::ptree root;
    std::istringstream in(body);
    pt::read_json(in, root);
    const pt::ptree& data = root.get_child("personalizations").begin()->second.get_child("dynamic_template_data");
    EXPECT_EQ(data.get<std::string>("ErrorMessage"), "Bad request at https://bi.example/analytics?NQID=****&lang=en");
    EXPECT_EQ(std::string::npos, body.find("LEAKPW")) << body;
}
