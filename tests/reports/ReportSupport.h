// A fake BI server with the three-level report catalog of data/, and a BI
// client logged on to it as alice.
#pragma once
#include "../ksobiee/TestSupport.h"

#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/TextHelpers.h"
#include "ksobiee/ksobiee.h"
#include "tests/fakes/FakeBiServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace reportstest
{

inline fakebi::Scenario catalogScenario()
{
    return fakebi::Scenario::fromFile(std::string(REPORTS_TEST_DATA) + "/report_catalog.json");
}

struct Live {
    fakebi::FakeBiServer server;
    std::unique_ptr<CQuorvaneEx2> client;

    explicit Live(fakebi::Scenario scenario = catalogScenario()) : server(std::move(scenario))
    {
        server.start();
        client = std::make_unique<CQuorvaneEx2>(&getAppConstants(), 1, false, false, L"", nullptr, false, false,
                                                L"(1=2)", L"");
        client->api().setResendPause([] {});
        ErrorInfo e;
        EXPECT_EQ(
            0,
            client->logonWithCredentials(L"127.0.0.1", std::to_wstring(server.port()), L"alice", L"s3cret", e).code())
            << wideToUtf8Lenient(e.message);
    }
};

} // namespace reportstest
