// A page answer read as it arrives against the reading of the whole answer:
// the first byte chooses the size of the pieces the body comes in, the rest
// is the answer. A page read to its end must give the rows of the whole
// reading; a page that breaks off must have given a beginning of them and
// nothing else. A difference aborts.
#include "FuzzSupport.h"
#include "core/AppConstants.h"
#include "ksobiee/PageStream.h"
#include "ksobiee/ResultSet.h"
#include "ksobiee/XmlDocument.h"
#include "ksobiee/ksobiee.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

const char* const kResult = "sawsoap:executeSQLQueryResult";

class Pieces : public HttpBodyReader
{
  public:
    Pieces(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
    long read(char* into, size_t max, HttpFailure&) override
    {
        const size_t n = std::min(std::min(max, piece_), body_.size() - at_);
        std::memcpy(into, body_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }

  private:
    std::string body_;
    size_t piece_;
    size_t at_ = 0;
};

std::string rowsOf(const ResultSet& rs)
{
    std::string out;
    for (size_t i = 0; i < rs.rows().size(); ++i) {
        for (size_t k = 0; k < rs.rows().cellCount(i); ++k) {
            out += std::string(rs.rows().cell(i, k));
            out += '\x1f';
        }
        out += '\x1e';
    }
    return out;
}

struct Request {
    std::wstring sql = L"SELECT 1";
    QueryOptions options;
    ResultSet rs;
    ErrorInfo error;
    QueryRequest q;
    Request()
    {
        q.sqlText = &sql;
        q.kind = 1;
        q.options = &options;
        q.rowsPerFetch = 100000;
        q.resultSet = &rs;
        q.error = &error;
    }
};

CQuorvane& client()
{
    static CQuorvane* c =
        new CQuorvaneEx2(&getAppConstants(), 1, false, false, L"", nullptr, false, false, L"(1=2)", L"");
    return *c;
}

// The reading of the whole answer, as a page request reads it: rows, or
// nothing when it is not a page.
bool wholeReading(const std::string& answer, std::string& rows)
{
    XmlDocument document;
    if (parseXML(document, answer, nullptr) != 0)
        return false;
    XmlNode* ret = xmlPath(document.top("soap:Envelope"), {"soap:Body", kResult, "sawsoap:return"});
    XmlNode* rowset = xmlChild(ret, "sawsoap:rowset");
    if (!rowset)
        return false;
    Request r;
    const Result<PageRows> read = parseRowsetSchema(client(), r.q, document.takeText(rowset));
    if (!read || read.value() != PageRows::rows)
        return false;
    rows = rowsOf(r.rs);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

    Request r;
    std::string beginning;
    std::unique_ptr<HttpBodyReader> body = std::make_unique<Pieces>(answer, piece);
    HttpFailure failure;
    SoapPageStream page(kResult, true, "fuzz:1");
    if (page.begin(client(), r.q, beginning, body, failure) != SoapPageStream::Begin::streaming)
        return 0;
    PageFeed::Pull last = PageFeed::Pull::rows;
    for (int guard = 0; guard < 1000000 && last == PageFeed::Pull::rows; ++guard)
        last = page.pull(r.rs.rows(), SIZE_MAX, r.error);
    const std::string streamed = rowsOf(r.rs);
    std::string whole;
    const bool wholeRead = wholeReading(answer, whole);
    if (last == PageFeed::Pull::end && (!wholeRead || streamed != whole)) {
        if (getenv("PS_DEBUG"))
            fprintf(stderr, "whole=%d\nSTREAMED:%s\nWHOLE:%s\n", (int)wholeRead, streamed.c_str(), whole.c_str());
        abort();
    } // a page read to its end that the whole reading does not give
    if (last == PageFeed::Pull::failed && wholeRead && whole.compare(0, streamed.size(), streamed) != 0) {
        if (getenv("PS_DEBUG"))
            fprintf(stderr, "FAILED\nSTREAMED:%s\nWHOLE:%s\n", streamed.c_str(), whole.c_str());
        abort();
    } // rows handed out that are not the beginning of the page's
    return 0;
}
