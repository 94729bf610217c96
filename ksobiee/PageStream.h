// A page of a paged query read while its answer arrives: the schema as soon
// as the rowset's beginning is in, then the rows as they come, so the first
// rows are handed out long before the last byte of a large page.
//
// The answer is a SOAP envelope whose "sawsoap:rowset" element holds the
// rowset document as escaped text (or CDATA). The envelope's beginning up to
// that element is checked by the XML parser; the element's content is
// decoded piece by piece (entities, CDATA sections; comments and processing
// instructions dropped) exactly as the parser would give its text; the rows
// reader reads the decoded rowset a Row at a time; and the envelope's end
// (query id, finished flag) is read by the parser once the body is complete.
//
// Anything that does not begin that way is read whole as before. Once rows
// have been handed out, a page that breaks off (connection lost, text cut,
// a rowset or envelope that is not well-formed) ends in an error at the point
// of the fault: no row past it is handed out, and no row before it is taken
// back. A Row of a shape the rows reader does not read sends the rest of the
// rowset to the XML parser, whose reading continues the rows.
#pragma once
#include "ksobiee/HttpTransport.h"
#include "ksobiee/obidefs.h"

#include <cstdint>
#include <memory>
#include <string>

class CQuorvane;
class RowsetStream;

// The message of a page lost on the way (it cannot be asked for again);
// `where` says what failed and where.
std::wstring lostPageMessage(const std::wstring& where);

// Looks through the rowset text that comes after a Row the rows reader found
// unfinished for the point where that Row has ended (its end tag at its own
// level, or "<Row/>"), or where the text takes a shape the rows reader does
// not read (a comment, an instruction, a tag with attributes), or where the
// rowset ends. Each look goes on where the last one stopped, so the text of
// one Row is looked at once however many pieces it comes in.
class OpenRowWatch
{
  public:
    // The Row begins at `row`, counted from the rowset text's beginning; a
    // Row other than the last one watched is looked at from its beginning.
    void watch(uint64_t row);
    // text holds the rowset text from `base` on (counted as row is), through
    // at least what the last look saw. True when the text from the Row on
    // holds one of the points above: the Row is worth reading again.
    bool ended(const std::string& text, uint64_t base);

  private:
    enum class At { text, markup, bang, cdata, name, emptyTag, closeName, closeSpace };
    uint64_t row_ = UINT64_MAX;
    uint64_t pos_ = 0; // the next byte to look at, counted as row_ is
    At at_ = At::text;
    int depth_ = 0;
    size_t matched_ = 0; // characters of "<![CDATA[" matched, or "]" seen inside a CDATA section
};

class SoapPageStream : public PageFeed
{
  public:
    // resultName: the answer's result element ("sawsoap:fetchNextResult");
    // readQueryId: the answer carries the query id (the execute);
    // server: "host:port", for messages.
    SoapPageStream(const char* resultName, bool readQueryId, std::string server);
    ~SoapPageStream() override;

    enum class Begin {
        streaming, // the schema is in the request's result set; the rows come by pull
        whole,     // answer holds the whole body, for the reading of a whole answer
        failed,    // the body broke off before either; failure says why
    };
    // Reads the answer's beginning from body, appending what it reads to
    // answer. With streaming the body has been taken over.
    Begin begin(CQuorvane& client, QueryRequest& request, std::string& answer, std::unique_ptr<HttpBodyReader>& body,
                HttpFailure& failure);

    // Where the answer came from, when not the server named at construction
    // (a replayed answer: "the replay file <path>").
    void setSource(std::string source) { server_ = std::move(source); }

    Pull pull(ResultRows& out, size_t limit, ErrorInfo& error) override;
    const std::wstring& queryId() const override { return queryId_; }
    bool done() const override { return done_; }

  private:
    enum class Phase { rows, afterRoot, finished, failed };

    bool decode();
    bool more();
    Pull finish();
    Pull fail(const std::string& problem);
    Pull failTransport(const HttpFailure& failure);
    // The rowset or the envelope nests elements too deep to be read.
    Pull failTooDeep();
    Begin readWhole(std::string& answer, HttpBodyReader& body, HttpFailure& failure);
    // The buffer a piece of the body is received into.
    std::string& pieceBuffer();

    std::string resultName_;
    bool readQueryId_;
    std::string server_;
    std::unique_ptr<HttpBodyReader> body_;
    std::unique_ptr<RowsetStream> rows_;
    std::string piece_;
    std::string envelopeHead_; // the answer up to and including the rowset element's start tag
    std::string raw_;          // received, not yet decoded
    std::string text_;         // decoded rowset text, read from at_
    size_t at_ = 0;
    uint64_t dropped_ = 0; // decoded text dropped from text_'s beginning
    OpenRowWatch openRow_;
    std::string tail_; // the answer after the rowset element's end tag
    bool inCdata_ = false;
    bool runHasText_ = false; // the text run being decoded already gave text
    // What the last decoding kept back at raw_'s start and how much of it it
    // looked at: those bytes hold no NUL, and a kept-back run of white space,
    // comment, processing instruction or digits of a numeric reference is not
    // looked at again, so a long one arriving in many pieces costs its
    // length, not its length squared.
    enum class Held { nothing, space, comment, instruction, reference };
    Held held_ = Held::nothing;
    size_t heldLookedAt_ = 0;
    bool contentEnded_ = false;
    bool bodyEnded_ = false;
    Phase phase_ = Phase::rows;
    std::string problem_; // the decoding's complaint
    ErrorInfo failure_;   // the failure, repeated to every later pull
    std::wstring queryId_;
    bool done_ = false;
};
