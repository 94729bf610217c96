#include "ksobiee/PageStream.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RowsetReader.h"
#include "ksobiee/XmlDocument.h"
#include "ksobiee/ksobiee.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace
{

constexpr const char kRowsetStartTag[] = "<sawsoap:rowset>";
constexpr size_t kRowsetStartTagSize = sizeof(kRowsetStartTag) - 1;
// Received at a time.
constexpr size_t kPiece = 64 * 1024;
// The beginning of an answer looked at for the rowset's start, and the
// rowset text looked at for its first Row, before the answer is read whole.
constexpr size_t kBeginningLimit = 1024 * 1024;
// Decoded text already read is dropped once it is this long.
constexpr size_t kCompactAt = 256 * 1024;
// Longer than any reference the text may hold ("&#x10FFFF;", with zeros to
// spare): a "&" further back than this with no ";" after it is no reference.
constexpr size_t kLongestEntity = 256;

// The resident size of the process in bytes, 0 when it cannot be read.
size_t residentBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long pages = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Growth of the resident size past the last hand-back that starts another.
constexpr size_t kHandBackAfter = 8u << 20;
std::atomic<size_t> residentAfterHandBack{0};

// A page's buffers are filled on the HTTP library's threads, and their
// memory goes back to those threads' malloc arenas, which keep it: each
// thread that received a page would hold a page's worth. That memory is
// handed back to the system once the process has grown by a few megabytes
// since the last time, so a long read stays near the memory of one page.
// Handing back costs (every arena is walked, and memory used again must be
// mapped again), so it is not done after every page.
void handBackPageMemory()
{
    const size_t now = residentBytes();
    if (now == 0)
        return;
    size_t last = residentAfterHandBack.load();
    if (last == 0) {
        // The first page sets the mark.
        residentAfterHandBack.compare_exchange_strong(last, now);
        return;
    }
    if (now < last + kHandBackAfter)
        return;
    malloc_trim(0);
    residentAfterHandBack.store(residentBytes());
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool allSpace(const std::string& text, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (!isSpace(text[i]))
            return false;
    return true;
}

// A character of an element name as the XML parser reads names.
bool isNameChar(char c)
{
    return !isSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0';
}

// The digit value of a character as the XML parser reads numeric references
// (decimal ones too accept a to f), or -1.
int referenceDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// True when text at `at` begins with word; `cut` when it holds only a
// beginning of it up to its end.
bool hasAt(const std::string& text, size_t at, const char* word, bool& cut)
{
    const size_t size = std::strlen(word);
    const size_t have = text.size() - at;
    if (have < size) {
        cut = cut || text.compare(at, have, word, have) == 0;
        return false;
    }
    return text.compare(at, size, word) == 0;
}

// The closing tags the rowset's start tag stands inside, when the answer has
// the usual shape: the envelope, its body, the result and its return.
std::string closingTags(const std::string& resultName)
{
    return "</sawsoap:rowset></sawsoap:return></" + resultName + "></soap:Body></soap:Envelope>";
}

// The result's return element of an envelope document, or null.
XmlNode* returnOf(const XmlDocument& document, const std::string& resultName)
{
    return xmlPath(document.top("soap:Envelope"), {"soap:Body", resultName.c_str(), "sawsoap:return"});
}

} // namespace

void OpenRowWatch::watch(uint64_t row)
{
    if (row == row_)
        return;
    row_ = row;
    pos_ = row;
    at_ = At::text;
    depth_ = 0;
    matched_ = 0;
}

bool OpenRowWatch::ended(const std::string& text, uint64_t base)
{
    if (pos_ < base)
        pos_ = base;
    const char* const s = text.data();
    const size_t n = text.size();
    size_t p = static_cast<size_t>(pos_ - base);
    bool end = false;
    while (p < n && !end) {
        const char c = s[p];
        switch (at_) {
        case At::text: {
            const void* lt = std::memchr(s + p, '<', n - p);
            if (!lt) {
                p = n;
                break;
            }
            p = static_cast<size_t>(static_cast<const char*>(lt) - s) + 1;
            at_ = At::markup;
            break;
        }
        case At::markup:
            if (c == '/') {
                at_ = At::closeName;
                ++p;
            } else if (c == '!') {
                at_ = At::bang;
                matched_ = 2;
                ++p;
            } else if (c == '?' || !isNameChar(c)) {
                end = true; // an instruction, or a tag without a name
                ++p;
            } else {
                at_ = At::name;
            }
            break;
        case At::bang: {
            static const char kCdata[] = "<![CDATA[";
            ++p;
            if (c != kCdata[matched_]) {
                end = true; // a comment or a declaration
                at_ = At::text;
            } else if (++matched_ == sizeof(kCdata) - 1) {
                at_ = At::cdata;
                matched_ = 0;
            }
            break;
        }
        case At::cdata:
            if (c == ']') {
                ++matched_;
                ++p;
            } else if (c == '>' && matched_ >= 2) {
                matched_ = 0;
                at_ = At::text;
                ++p;
            } else {
                matched_ = 0;
                const void* bracket = std::memchr(s + p, ']', n - p);
                p = bracket ? static_cast<size_t>(static_cast<const char*>(bracket) - s) : n;
            }
            break;
        case At::name:
            while (p < n && isNameChar(s[p]))
                ++p;
            if (p == n)
                break;
            if (s[p] == '>') {
                ++depth_;
                at_ = At::text;
            } else if (s[p] == '/') {
                at_ = At::emptyTag;
            } else {
                end = true; // attributes, or '?' after the name
                at_ = At::text;
            }
            ++p;
            break;
        case At::emptyTag:
            ++p;
            at_ = At::text;
            end = c != '>' || depth_ == 0;
            break;
        case At::closeName:
            while (p < n && isNameChar(s[p]))
                ++p;
            if (p < n)
                at_ = At::closeSpace;
            break;
        case At::closeSpace:
            while (p < n && isSpace(s[p]))
                ++p;
            if (p == n)
                break;
            at_ = At::text;
            end = s[p] != '>' || --depth_ <= 0;
            ++p;
            break;
        }
    }
    pos_ = base + p;
    return end;
}

std::wstring lostPageMessage(const std::wstring& where)
{
    return L"A page of the query's rows was lost on the way from the BI server (" + where +
           L"); it cannot be asked for again. The rows fetched before it are complete; run the query again for the "
           L"rest.";
}

SoapPageStream::SoapPageStream(const char* resultName, bool readQueryId, std::string server)
    : resultName_(resultName), readQueryId_(readQueryId), server_(std::move(server))
{
}

SoapPageStream::~SoapPageStream() = default;

std::string& SoapPageStream::pieceBuffer()
{
    if (piece_.size() != kPiece)
        piece_.resize(kPiece);
    return piece_;
}

SoapPageStream::Begin SoapPageStream::readWhole(std::string& answer, HttpBodyReader& body, HttpFailure& failure)
{
    return readRestOfBody(body, answer, failure) ? Begin::whole : Begin::failed;
}

SoapPageStream::Begin SoapPageStream::begin(CQuorvane& client, QueryRequest& request, std::string& answer,
                                            std::unique_ptr<HttpBodyReader>& body, HttpFailure& failure)
{
    bool headFound = false;
    size_t searchFrom = 0;
    std::string& piece = pieceBuffer();
    for (;;) {
        if (!headFound) {
            const size_t at = answer.find(kRowsetStartTag, searchFrom);
            if (at != std::string::npos) {
                // The envelope up to here must read, closed again, as the
                // result's return holding this (empty) rowset as its last
                // element: then the whole answer's reading finds the same.
                XmlDocument head;
                const size_t end = at + kRowsetStartTagSize;
                if (parseXMLOwned(head, answer.substr(0, end) + closingTags(resultName_), false) != 0)
                    return readWhole(answer, *body, failure);
                XmlNode* ret = returnOf(head, resultName_);
                XmlNode* rowset = xmlChild(ret, "sawsoap:rowset");
                if (!rowset || rowset != ret->last_node() || rowset->first_node())
                    return readWhole(answer, *body, failure);
                headFound = true;
                envelopeHead_ = answer.substr(0, end);
                raw_ = answer.substr(end);
                held_ = Held::nothing;
                heldLookedAt_ = 0;
            } else {
                if (answer.size() > kBeginningLimit)
                    return readWhole(answer, *body, failure);
                searchFrom = answer.size() > kRowsetStartTagSize ? answer.size() - kRowsetStartTagSize : 0;
            }
        }
        if (headFound) {
            if (!decode() || contentEnded_ || text_.size() > kBeginningLimit)
                return readWhole(answer, *body, failure); // a short page, or another shape: read whole
            if (!rows_)
                rows_ = std::make_unique<RowsetStream>();
            size_t rowsAt = 0;
            switch (text_.empty() ? RowsetStream::Open::notYet : rows_->open(client, request, text_, rowsAt)) {
            case RowsetStream::Open::opened:
                at_ = rowsAt;
                body_ = std::move(body);
                std::string().swap(answer);
                return Begin::streaming;
            case RowsetStream::Open::otherShape:
                rows_.reset();
                return readWhole(answer, *body, failure);
            case RowsetStream::Open::notYet:
                break;
            }
        }
        const long got = body->read(&piece[0], piece.size(), failure);
        if (got < 0)
            return Begin::failed;
        if (got == 0)
            return Begin::whole;
        answer.append(piece.data(), static_cast<size_t>(got));
        if (headFound)
            raw_.append(piece.data(), static_cast<size_t>(got));
    }
}

// Decodes what raw_ holds of the rowset element's content into text_, as the
// XML parser gives an element's text: its text runs with entities decoded
// (a run of white space only, followed by markup, is no text), CDATA
// sections as they stand, comments and processing instructions left out.
// What cannot be decided yet stays in raw_. After the element's end tag,
// the rest goes to tail_. False (problem_ set) for content the parser would
// not give as text.
bool SoapPageStream::decode()
{
    if (!problem_.empty())
        return false; // what came before the fault has been decoded once
    if (contentEnded_) {
        tail_ += raw_;
        raw_.clear();
        return true;
    }
    // What the last decoding kept back and looked at (see held_).
    const Held held = held_;
    const size_t lookedAt = std::min(heldLookedAt_, raw_.size());
    held_ = Held::nothing;
    heldLookedAt_ = 0;
    // The XML parser reads a NUL as the end of the text: nothing after one is
    // content.
    const size_t nul = raw_.find('\0', lookedAt);
    std::string fromNul;
    if (nul != std::string::npos) {
        fromNul = raw_.substr(nul);
        raw_.resize(nul);
    }
    size_t i = 0;
    const size_t n = raw_.size();
    while (i < n) {
        if (inCdata_) {
            const size_t close = raw_.find("]]>", i);
            if (close == std::string::npos) {
                // "]" or "]]" at the end may be the section's end, cut; any
                // other text has come whole.
                size_t keep = n;
                for (int k = 0; k < 2 && keep > i && raw_[keep - 1] == ']'; ++k)
                    --keep;
                text_.append(raw_, i, keep - i);
                i = keep;
                break;
            }
            text_.append(raw_, i, close - i);
            i = close + 3;
            inCdata_ = false;
            continue;
        }
        // White space, or the digits of a numeric reference, kept back by
        // the last decoding hold no markup.
        const bool heldReference = i == 0 && held == Held::reference;
        const size_t spaceSeen = i == 0 && (held == Held::space || heldReference) ? lookedAt : i;
        // Where the digits of the reference kept back end (n: they may go on).
        size_t referenceEnd = 0;
        if (heldReference) {
            referenceEnd = lookedAt;
            if (referenceEnd == 2 && n > 2 && raw_[2] == 'x')
                referenceEnd = 3;
            while (referenceEnd < n && referenceDigit(raw_[referenceEnd]) >= 0)
                ++referenceEnd;
        }
        const size_t lt = raw_.find('<', spaceSeen);
        if (lt == std::string::npos) {
            if (heldReference && referenceEnd == n) {
                held_ = Held::reference;
                heldLookedAt_ = n;
                break;
            }
            // The run may go on: decoded up to an entity that may be cut,
            // and white space is kept back until what follows it is known.
            // A numeric reference is kept back however long its digits run,
            // as the parser reads it whole (so it is read, or refused, the
            // same wherever the pieces are cut); an entity name runs a few
            // characters: a longer one is decoded as it stands, and refused
            // there.
            const size_t from = heldReference ? referenceEnd : spaceSeen;
            size_t safe = n;
            size_t digits = n;
            while (digits > from && referenceDigit(raw_[digits - 1]) >= 0)
                --digits;
            size_t numeric = std::string::npos;
            if (digits >= from + 2 && raw_[digits - 1] == '#' && raw_[digits - 2] == '&')
                numeric = digits - 2;
            else if (digits >= from + 3 && raw_[digits - 1] == 'x' && raw_[digits - 2] == '#' &&
                     raw_[digits - 3] == '&')
                numeric = digits - 3;
            if (numeric != std::string::npos) {
                safe = numeric;
            } else {
                size_t amp = n;
                while (amp > from && n - amp < kLongestEntity && raw_[amp - 1] != '&')
                    --amp;
                if (amp > from && raw_[amp - 1] == '&' && raw_.find(';', amp) == std::string::npos)
                    safe = amp - 1;
            }
            // A run with an '&' is text, whatever follows.
            if (!runHasText_ && safe == n && allSpace(raw_, spaceSeen, n)) {
                held_ = Held::space;
                heldLookedAt_ = n - i;
                break;
            }
            if (!decodeXmlText(raw_.data() + i, raw_.data() + safe, text_)) {
                problem_ = "a character reference that is not valid";
                return false;
            }
            runHasText_ = true;
            if (numeric != std::string::npos) {
                held_ = Held::reference;
                heldLookedAt_ = n - safe;
            }
            i = safe;
            break;
        }
        if (lt > i && (runHasText_ || !allSpace(raw_, spaceSeen, lt)) &&
            !decodeXmlText(raw_.data() + i, raw_.data() + lt, text_)) {
            problem_ = "a character reference that is not valid";
            return false;
        }
        i = lt;
        runHasText_ = false;
        bool cut = false;
        if (hasAt(raw_, i, "<![CDATA[", cut)) {
            inCdata_ = true;
            i += 9;
            continue;
        }
        if (hasAt(raw_, i, "<!--", cut)) {
            const size_t from = i == 0 && held == Held::comment && lookedAt > 6 ? lookedAt - 2 : i + 4;
            const size_t close = raw_.find("-->", from);
            if (close == std::string::npos) {
                held_ = Held::comment;
                heldLookedAt_ = n - i;
                break;
            }
            i = close + 3;
            continue;
        }
        if (hasAt(raw_, i, "<?", cut)) {
            const size_t from = i == 0 && held == Held::instruction && lookedAt > 3 ? lookedAt - 1 : i + 2;
            const size_t close = raw_.find("?>", from);
            if (close == std::string::npos) {
                held_ = Held::instruction;
                heldLookedAt_ = n - i;
                break;
            }
            i = close + 2;
            continue;
        }
        if (hasAt(raw_, i, "</", cut)) {
            // The parser takes any end tag here as the element's end: a
            // name (not checked), white space, and '>'.
            size_t q = i + 2;
            while (q < n && !isSpace(raw_[q]) && raw_[q] != '/' && raw_[q] != '>' && raw_[q] != '?')
                ++q;
            while (q < n && isSpace(raw_[q]))
                ++q;
            if (q >= n)
                break;
            if (raw_[q] != '>') {
                problem_ = "an end tag that is not well-formed";
                return false;
            }
            contentEnded_ = true;
            tail_.append(raw_, q + 1, std::string::npos);
            i = n;
            break;
        }
        if (cut || n - i < 2)
            break;
        problem_ = "markup inside the rowset text";
        return false;
    }
    raw_.erase(0, i);
    if (nul != std::string::npos) {
        if (!contentEnded_) {
            problem_ = "a NUL character in the rowset text";
            return false;
        }
        tail_ += fromNul; // where the envelope's reading rejects it
    }
    return true;
}

// More decoded text (or the content's end): what raw_ still holds, else the
// next piece of the body. False with the page failed.
bool SoapPageStream::more()
{
    if (contentEnded_) {
        fail("the rowset text ends inside a row");
        return false;
    }
    const size_t before = text_.size();
    const bool ended = contentEnded_;
    if (!raw_.empty()) {
        // Text decoded before a fault is read before the fault is reported.
        const bool decoded = decode();
        if (text_.size() != before || (decoded && contentEnded_ != ended))
            return true;
        if (!decoded) {
            fail(problem_);
            return false;
        }
    }
    if (bodyEnded_ || !body_) {
        fail("the answer ends inside the rowset text");
        return false;
    }
    std::string& piece = pieceBuffer();
    HttpFailure failure;
    const long got = body_->read(&piece[0], piece.size(), failure);
    if (got < 0) {
        failTransport(failure);
        return false;
    }
    if (got == 0) {
        bodyEnded_ = true;
        body_.reset();
        return true;
    }
    raw_.append(piece.data(), static_cast<size_t>(got));
    if (!decode() && text_.size() == before) {
        fail(problem_);
        return false;
    }
    return true;
}

SoapPageStream::Pull SoapPageStream::fail(const std::string& problem)
{
    KSLOG(TL_ERROR, L"obiee: page from %hs broke off: %hs", server_, problem);
    failure_ = ErrorInfo();
    failure_.parseError = true;
    failure_.message = L"The page of the query's rows from " + utf8ToWideLenient(server_) + L" is not complete (" +
                       utf8ToWideLenient(problem) +
                       L"); the rows fetched before it are complete, but not the whole result: run the query again "
                       L"for the rest.";
    phase_ = Phase::failed;
    body_.reset();
    return Pull::failed;
}

SoapPageStream::Pull SoapPageStream::failTooDeep()
{
    failure_ = ErrorInfo();
    failure_.parseError = true;
    failure_.message =
        tooDeepAnswerMessage(server_, L"SoapImpl=xmlViewService", readQueryId_ ? L"#executeSQLQuery" : L"#fetchNext");
    KSLOG(TL_ERROR, L"obiee: %ws", failure_.message);
    phase_ = Phase::failed;
    body_.reset();
    return Pull::failed;
}

SoapPageStream::Pull SoapPageStream::failTransport(const HttpFailure& failure)
{
    KSLOG(TL_ERROR, L"PostRequest->http_exception:[%d]%hs", failure.code, failure.text);
    failure_ = ErrorInfo();
    failure_.codeText = std::to_wstring(failure.code);
    failure_.failedWhere = utf8ToWideLenient(failure.where);
    failure_.furtherText =
        L"PostRequest->http_exception:[" + failure_.codeText + L"]" + utf8ToWideLenient(failure.text);
    if (failure.code == kHttpErrorCancelled || failure.code == kHttpErrorAnswerTooLarge)
        failure_.message = failure_.failedWhere;
    else
        failure_.message = lostPageMessage(failure_.failedWhere);
    phase_ = Phase::failed;
    body_.reset();
    return Pull::failed;
}

// The rowset has ended: the rest of the answer is read and the envelope,
// closed around an empty rowset, read by the XML parser for the query id and
// the finished flag.
SoapPageStream::Pull SoapPageStream::finish()
{
    while (!bodyEnded_) {
        std::string& piece = pieceBuffer();
        HttpFailure failure;
        const long got = body_ ? body_->read(&piece[0], piece.size(), failure) : 0;
        if (got < 0)
            return failTransport(failure);
        if (got == 0) {
            bodyEnded_ = true;
            body_.reset();
            break;
        }
        raw_.append(piece.data(), static_cast<size_t>(got));
        if (!decode())
            return fail(problem_);
        if (!contentEnded_ && !allSpace(text_, at_, text_.size()))
            return fail("text after the rowset's end");
    }
    if (!contentEnded_)
        return fail("the answer ends inside the rowset text");
    XmlDocument document;
    const uint64_t refusedBefore = xmlDepthRefusals();
    if (parseXMLOwned(document, envelopeHead_ + "</sawsoap:rowset>" + tail_, false) != 0)
        return xmlDepthRefusals() != refusedBefore ? failTooDeep()
                                                   : fail("the answer after the rows is not well-formed XML");
    XmlNode* ret = returnOf(document, resultName_);
    if (!ret)
        return fail("the answer after the rows is not the query's result");
    if (readQueryId_) {
        if (XmlNode* id = xmlChild(ret, "sawsoap:queryID")) {
            assignFromUtf8(queryId_, xmlText(id));
            if (queryId_.empty())
                queryId_ = L"Query_completed";
        }
    }
    if (XmlNode* finished = xmlChild(ret, "sawsoap:finished"))
        done_ = xmlText(finished) == "true";
    phase_ = Phase::finished;
    std::string().swap(text_);
    std::string().swap(tail_);
    std::string().swap(envelopeHead_);
    std::string().swap(piece_);
    handBackPageMemory();
    return Pull::end;
}

PageFeed::Pull SoapPageStream::pull(ResultRows& out, size_t limit, ErrorInfo& error)
{
    // Rows appended by this pull are handed out before the page's end or
    // its fault is reported (by the next pull).
    const size_t before = out.size();
    for (;;) {
        switch (phase_) {
        case Phase::finished:
            return out.size() > before ? Pull::rows : Pull::end;
        case Phase::failed:
            if (out.size() > before)
                return Pull::rows;
            error = failure_;
            return Pull::failed;
        case Phase::afterRoot:
            // Only white space may follow the rowset's top-level element.
            if (!allSpace(text_, at_, text_.size())) {
                fail("text after the rowset's end");
                continue;
            }
            dropped_ += text_.size();
            text_.clear();
            at_ = 0;
            if (contentEnded_ || bodyEnded_)
                finish();
            else
                more();
            continue;
        case Phase::rows:
            break;
        }
        const RowsetStream::Step step = rows_->read(text_, at_, out, limit);
        if (at_ >= kCompactAt || at_ == text_.size()) {
            text_.erase(0, at_);
            dropped_ += at_;
            at_ = 0;
        }
        switch (step) {
        case RowsetStream::Step::rows:
            return Pull::rows;
        case RowsetStream::Step::limit:
            // Rows past the limit are not part of the result: the rest of
            // the page is not waited for.
            done_ = true;
            phase_ = Phase::finished;
            body_.reset();
            return out.size() > before ? Pull::rows : Pull::end;
        case RowsetStream::Step::end:
            phase_ = Phase::afterRoot;
            if (out.size() > before)
                return Pull::rows;
            continue;
        case RowsetStream::Step::otherShape: {
            // The rest of the rowset goes to the XML parser.
            while (!contentEnded_)
                if (!more())
                    break;
            if (phase_ == Phase::failed)
                continue;
            if (!raw_.empty() && !decode()) {
                fail(problem_);
                continue;
            }
            const std::string rest = text_.substr(at_);
            dropped_ += text_.size();
            text_.clear();
            at_ = 0;
            const uint64_t refusedBefore = xmlDepthRefusals();
            if (!rows_->readRest(rest, out, limit)) {
                if (xmlDepthRefusals() != refusedBefore)
                    failTooDeep();
                else if (!rows_->problem().empty())
                    fail(rows_->problem());
                else
                    fail("the rowset text is not well-formed XML");
                continue;
            }
            finish();
            if (out.size() > before && phase_ != Phase::failed)
                return Pull::rows;
            continue;
        }
        case RowsetStream::Step::needMore: {
            // The row is read again from its start, over all of it that has
            // come, as soon as its end has come: a row that is whole is
            // handed out without waiting for more. While it is still open it
            // is read again once its text has doubled (or the text ends), not
            // after every piece: the readings of a row of many megabytes then
            // cost about twice its length, not its length times the pieces it
            // came in (which a slow sender makes many). Its end is looked for
            // in each piece once, where the last look stopped.
            const size_t pending = text_.size() - at_;
            openRow_.watch(dropped_ + at_);
            bool going = more();
            while (going && phase_ != Phase::failed && !contentEnded_ && !bodyEnded_ &&
                   text_.size() - at_ < 2 * pending && !openRow_.ended(text_, dropped_))
                going = more();
            if (phase_ == Phase::failed && at_ < text_.size()) {
                // Every row that came whole before the fault is handed out
                // before it: the text that came is read once more.
                if (rows_->read(text_, at_, out, limit) == RowsetStream::Step::limit) {
                    done_ = true;
                    phase_ = Phase::finished;
                }
            }
            continue;
        }
        case RowsetStream::Step::bad:
            // A row the columns cannot carry: the page is not whole.
            fail(rows_->problem());
            if (out.size() > before)
                return Pull::rows;
            continue;
        }
    }
}
