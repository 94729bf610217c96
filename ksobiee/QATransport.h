// QA mode's wrapper around the HTTP layer of the SOAP transport: with
// "@RaiseHttpException" a query request fails as a lost connection, and a
// stored answer may stand in for the server's (ksobiee/QAReplay.h). The
// transport puts it around its HTTP client for each request sent while QA
// mode is on; otherwise the client is used as it is.
#pragma once
#include "ksobiee/HttpTransport.h"

class QATransport : public HttpTransport
{
  public:
    // inner may be null (no HTTP client could be made): requests then fail
    // as the transport's own would.
    // A replayed answer is bounded like a live one: maxAnswerBytes.
    explicit QATransport(HttpTransport* inner, uint64_t maxAnswerBytes = uint64_t(256) << 20)
        : inner_(inner), maxAnswerBytes_(maxAnswerBytes)
    {
    }
    bool post(const HttpPost& request, HttpAnswer& answer, HttpFailure& failure) override;

  private:
    HttpTransport* inner_;
    uint64_t maxAnswerBytes_;
};
