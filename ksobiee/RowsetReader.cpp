#include "ksobiee/RowsetReader.h"

#include "core/TextHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// The XML parser's white space: blank, tab, carriage return, line feed.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character of an element name as the XML parser reads names: anything
// but white space, '/', '>', '?' and NUL.
inline bool isNameChar(char c)
{
    return !isSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0';
}

inline const char* skipSpace(const char* p, const char* end)
{
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

inline const char* skipName(const char* p, const char* end)
{
    while (p < end && isNameChar(*p))
        ++p;
    return p;
}

bool allSpace(const char* from, const char* to)
{
    for (; from < to; ++from)
        if (!isSpace(*from))
            return false;
    return true;
}

// True when [p, end) begins with word; cut is set when it is only the
// beginning of word, cut short by the text's end.
bool startsWith(const char* p, const char* end, const char* word, size_t size, bool& cut)
{
    const size_t have = static_cast<size_t>(end - p);
    if (have < size) {
        cut = std::memcmp(p, word, have) == 0;
        return false;
    }
    cut = false;
    return std::memcmp(p, word, size) == 0;
}

// The digit value of a character as the XML parser reads numeric references
// (decimal ones too accept a to f).
inline unsigned digitOf(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 0xFF;
}

// The UTF-8 of code written at w (moved past it); false past U+10FFFF.
bool writeCoded(unsigned long code, char*& w)
{
    if (code < 0x80) {
        *w++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *w++ = static_cast<char>(0xC0 | (code >> 6));
        *w++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (code >> 12));
        *w++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x110000) {
        *w++ = static_cast<char>(0xF0 | (code >> 18));
        *w++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        return false;
    }
    return true;
}

// The text of a run when the characters at p match word (within the run).
inline bool runHas(const char* p, const char* to, const char* word)
{
    const size_t size = std::strlen(word);
    return static_cast<size_t>(to - p) >= size && std::memcmp(p, word, size) == 0;
}

} // namespace

bool decodeXmlText(const char* from, const char* to, std::string& out, std::string* badReference,
                   bool keepNonCharacters)
{
    if (from >= to)
        return true;
    // The decoded text is never longer than the text: it is written in
    // place behind what out holds, and out is cut to it at the end.
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(to - from));
    char* const begin = &out[0];
    char* w = begin + base;
    const char* p = from;
    bool valid = true;
    while (p < to) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(to - p)));
        if (!amp) {
            std::memcpy(w, p, static_cast<size_t>(to - p));
            w += to - p;
            break;
        }
        std::memcpy(w, p, static_cast<size_t>(amp - p));
        w += amp - p;
        p = amp;
        // A run ends before '<', which no entity holds: looking no further
        // than the run reads as the parser does.
        const char next = p + 1 < to ? p[1] : '\0';
        if (next == 'l' && runHas(p, to, "&lt;")) {
            *w++ = '<';
            p += 4;
        } else if (next == 'g' && runHas(p, to, "&gt;")) {
            *w++ = '>';
            p += 4;
        } else if (next == 'a' && runHas(p, to, "&amp;")) {
            *w++ = '&';
            p += 5;
        } else if (next == 'a' && runHas(p, to, "&apos;")) {
            *w++ = '\'';
            p += 6;
        } else if (next == 'q' && runHas(p, to, "&quot;")) {
            *w++ = '"';
            p += 6;
        } else if (next == '#') {
            const char* const reference = p;
            const bool hex = p + 2 < to && p[2] == 'x';
            p += hex ? 3 : 2;
            unsigned long code = 0;
            for (unsigned d; p < to && (d = digitOf(*p)) != 0xFF && code <= 0x10FFFF; ++p)
                code = code * (hex ? 16 : 10) + d;
            // At least "&#;" was read: the character's UTF-8 (at most four
            // bytes, from at least four characters past three) fits. NUL and
            // the surrogates are no characters: no text holds them.
            const bool character = code != 0 && (code < 0xD800 || code > 0xDFFF);
            if (p >= to || *p != ';' || !writeCoded(code, w)) {
                valid = false; // not well-formed: the parser says so
                break;
            }
            if (!character && !keepNonCharacters) {
                if (badReference)
                    badReference->assign(reference, std::min<size_t>(static_cast<size_t>(p + 1 - reference), 32));
                valid = false;
                break;
            }
            ++p;
        } else {
            *w++ = '&'; // not an entity the parser knows: kept as it is
            ++p;
        }
    }
    out.resize(static_cast<size_t>(w - begin));
    return valid;
}

std::string rowsetCellPlace(uint64_t pageRow, size_t cellNumber, const std::wstring& columnName)
{
    std::string place = "row " + std::to_string(pageRow) + " of the page, column Column" + std::to_string(cellNumber);
    if (!columnName.empty())
        place += " (" + wideToUtf8Lenient(columnName) + ")";
    return place;
}

long rowsetCellColumn(const char* name, size_t size)
{
    if (size < 7)
        return -1;
    if (size <= 6 + 9) {
        long value = 0;
        size_t i = 6;
        while (i < size && name[i] >= '0' && name[i] <= '9')
            value = value * 10 + (name[i++] - '0');
        if (i == size)
            return value;
    }
    const std::string digits(name + 6, size - 6);
    return std::strtol(digits.c_str(), nullptr, 10);
}

bool findRowsetStart(std::string_view text, RowsetStart& start)
{
    RowsetStartSearch search;
    return search.look(text, start) == RowsetStartSearch::Found::yes;
}

RowsetStartSearch::Found RowsetStartSearch::look(std::string_view text, RowsetStart& start)
{
    if (ended_ != Found::notYet)
        return ended_;
    const char* const base = text.data();
    const size_t n = text.size();
    size_t p = pos_;
    auto end = [&](Found found) {
        pos_ = p;
        ended_ = found;
        return found;
    };
    while (p < n) {
        switch (at_) {
        case At::between: {
            const void* lt = std::memchr(base + p, '<', n - p);
            if (!lt) {
                p = n;
                break;
            }
            tagBegin_ = static_cast<size_t>(static_cast<const char*>(lt) - base);
            p = tagBegin_ + 1;
            at_ = At::markup;
            break;
        }
        case At::markup: {
            const char c = base[p];
            if (c == '!')
                return end(Found::no); // comments, CDATA, doctype: the parser's reading
            if (c == '?') {
                if (depth_ > 0)
                    return end(Found::no);
                at_ = At::pi;
                last_ = 0; // the '?' of "<?" does not close it
                ++p;
            } else if (c == '/') {
                if (--depth_ <= 0)
                    return end(Found::no); // the top-level element ended without a Row
                at_ = At::endTag;
                ++p;
            } else {
                if (!isNameChar(c))
                    return end(Found::no);
                at_ = At::name;
            }
            break;
        }
        case At::pi:
            while (p < n && !(last_ == '?' && base[p] == '>'))
                last_ = base[p++];
            if (p < n) {
                ++p;
                at_ = At::between;
            }
            break;
        case At::endTag: {
            const void* gt = std::memchr(base + p, '>', n - p);
            if (!gt) {
                p = n;
                break;
            }
            p = static_cast<size_t>(static_cast<const char*>(gt) - base) + 1;
            at_ = At::between;
            break;
        }
        case At::name:
            while (p < n && isNameChar(base[p]))
                ++p;
            if (p < n) {
                nameEnd_ = p;
                quote_ = 0;
                before_ = 0;
                at_ = At::attributes;
            }
            break;
        case At::attributes: {
            // Attributes: a quote opens a value only right after '=' (blanks
            // between), as the parser reads them; any other quote is another
            // shape.
            for (; p < n; ++p) {
                const char c = base[p];
                if (quote_) {
                    if (c == quote_)
                        quote_ = 0;
                } else if (c == '>') {
                    break;
                } else if (c == '"' || c == '\'') {
                    if (before_ != '=')
                        return end(Found::no);
                    quote_ = c;
                    before_ = c;
                } else if (!isSpace(c)) {
                    before_ = c;
                }
            }
            if (p == n)
                break;
            const bool emptyElement = base[p - 1] == '/';
            const char* const name = base + tagBegin_ + 1;
            const size_t nameSize = nameEnd_ - tagBegin_ - 1;
            const int level = depth_ + 1;
            if (level == 1) {
                if (rootSeen_ || emptyElement)
                    return end(Found::no);
                rootSeen_ = true;
                rootName_.assign(name, nameSize);
            } else if (level == 2 && nameSize == 3 && std::memcmp(name, "Row", 3) == 0) {
                start.rowsBegin = tagBegin_;
                start.rootName = rootName_;
                return end(Found::yes);
            }
            if (!emptyElement)
                depth_ = level;
            ++p;
            at_ = At::between;
            break;
        }
        }
    }
    pos_ = p;
    return Found::notYet;
}

std::string RowsetRowReader::place(long column, size_t index) const
{
    return rowsetCellPlace(pageRow_ + 1, static_cast<size_t>(column < 0 ? 0 : column),
                           index < names_.size() ? names_[index] : std::wstring());
}

RowsetRowReader::RowsetRowReader(const std::vector<ColumnInfo>& columns, size_t offset, bool numberKsid,
                                 std::string rootName)
    : ksid_(columns.size()), names_(columns.size()), seen_(columns.size()), offset_(offset), numberKsid_(numberKsid),
      rootName_(std::move(rootName)), cells_(columns.size()), owned_(columns.size())
{
    for (size_t i = 0; i < columns.size(); ++i) {
        ksid_[i] = columns[i].ksid ? 1 : 0;
        names_[i] = columns[i].name;
    }
}

const char* RowsetRowReader::readCell(const char* p, const char* end, const char* name, size_t nameSize, size_t index,
                                      Step& step)
{
    // The content: runs of text and CDATA sections up to the end tag. A run
    // of white space only that is followed by a tag is no text (the parser
    // drops it), unless it is the whole content: a value of blanks is a
    // value. Any other run is kept whole. The text is a view of the
    // page when it is one run without entities, else it is put together.
    std::string_view single;
    std::string* built = nullptr;
    int pieces = 0;
    auto add = [&](const char* from, const char* to, bool decode) -> bool {
        if (index == std::string::npos)
            return !decode || [&] {
                // The cell goes nowhere: only whether it is well-formed counts.
                std::string scratch, reference;
                return decodeXmlText(from, to, scratch, &reference) || !reference.empty();
            }();
        if (pieces == 0 && !decode) {
            single = std::string_view(from, static_cast<size_t>(to - from));
            pieces = 1;
            return true;
        }
        if (!built) {
            built = &owned_[index];
            built->assign(single.data(), single.size());
        }
        ++pieces;
        // A reference to NUL or a surrogate is kept as the parser writes it:
        // the cell is refused when it is read, not the page.
        if (decode)
            return decodeXmlText(from, to, *built, nullptr, true);
        built->append(from, static_cast<size_t>(to - from));
        return true;
    };
    for (;;) {
        const char* t = p;
        bool entities = false;
        while (t < end && *t != '<' && *t != '\0') {
            entities |= *t == '&';
            ++t;
        }
        if (t == end) {
            step = Step::needMore;
            return nullptr;
        }
        if (*t == '\0' || t + 1 == end) {
            step = *t == '\0' ? Step::otherShape : Step::needMore;
            return nullptr;
        }
        const bool wholeBlank = pieces == 0 && t[1] == '/' && allSpace(p, t);
        if (t > p && (wholeBlank || !allSpace(p, t)) && !add(p, t, entities)) {
            // A reference that is not well-formed is the parser's to report;
            // one to NUL or a surrogate is well-formed, but no character.
            std::string reference;
            std::string scratch;
            decodeXmlText(p, t, scratch, &reference);
            step = reference.empty() ? Step::otherShape : Step::bad;
            if (!reference.empty())
                problem_ = "the character reference " + reference + " is not a character any text can carry";
            return nullptr;
        }
        if (t[1] == '/') {
            const char* const closeName = t + 2;
            const char* q = skipName(closeName, end);
            const char* const afterName = q;
            q = skipSpace(q, end);
            if (q == end) {
                step = Step::needMore;
                return nullptr;
            }
            if (*q != '>' || static_cast<size_t>(afterName - closeName) != nameSize ||
                std::memcmp(closeName, name, nameSize) != 0) {
                step = Step::otherShape;
                return nullptr;
            }
            if (index != std::string::npos)
                cells_[index] = built ? std::string_view(*built) : single;
            return q + 1;
        }
        bool cut = false;
        if (!startsWith(t, end, "<![CDATA[", 9, cut)) {
            step = cut ? Step::needMore : Step::otherShape;
            return nullptr;
        }
        const char* c = t + 9;
        while (c + 2 < end && !(c[0] == ']' && c[1] == ']' && c[2] == '>')) {
            if (*c == '\0') {
                step = Step::otherShape;
                return nullptr;
            }
            ++c;
        }
        if (c + 2 >= end) {
            step = Step::needMore;
            return nullptr;
        }
        add(t + 9, c, false);
        p = c + 3;
    }
}

RowsetRowReader::Step RowsetRowReader::next(std::string_view text, size_t& at, uint64_t& rowNumber, ResultRows& out)
{
    const char* const base = text.data();
    const char* const end = base + text.size();
    const char* p = skipSpace(base + at, end);
    if (end - p < 2)
        return p < end && *p != '<' ? Step::otherShape : Step::needMore;
    if (*p != '<')
        return Step::otherShape;
    if (p[1] == '/') {
        // The top-level element's end, and nothing but white space after it.
        const char* const name = p + 2;
        const char* q = skipName(name, end);
        const char* const afterName = q;
        q = skipSpace(q, end);
        if (q == end)
            return Step::needMore;
        if (*q != '>' || std::string_view(name, static_cast<size_t>(afterName - name)) != rootName_)
            return Step::otherShape;
        if (skipSpace(q + 1, end) != end)
            return Step::otherShape;
        at = text.size();
        return Step::end;
    }
    bool cut = false;
    if (!startsWith(p, end, "<Row", 4, cut))
        return cut ? Step::needMore : Step::otherShape;
    const char* q = p + 4;
    if (q == end || (*q == '/' && q + 1 == end))
        return Step::needMore;
    std::fill(cells_.begin(), cells_.end(), std::string_view());
    ++attempt_; // a row read again after more text came starts afresh
    const size_t n = cells_.size();
    uint64_t beyond = 0; // cells of this row for columns the schema does not have
    if (*q == '/') {
        if (q[1] != '>')
            return Step::otherShape;
        q += 2;
    } else if (*q != '>') {
        return Step::otherShape;
    } else {
        ++q;
        for (;;) {
            q = skipSpace(q, end);
            if (end - q < 2)
                return q < end && *q != '<' ? Step::otherShape : Step::needMore;
            if (*q != '<')
                return Step::otherShape; // text between the cells
            if (q[1] == '/') {
                const char* const name = q + 2;
                const char* r = skipName(name, end);
                const char* const afterName = r;
                r = skipSpace(r, end);
                if (r == end)
                    return Step::needMore;
                if (*r != '>' || afterName - name != 3 || std::memcmp(name, "Row", 3) != 0)
                    return Step::otherShape;
                q = r + 1;
                break;
            }
            const char* const name = q + 1;
            const char* r = skipName(name, end);
            if (r == end)
                return Step::needMore;
            const size_t nameSize = static_cast<size_t>(r - name);
            if (nameSize == 0)
                return Step::otherShape;
            const long column = rowsetCellColumn(name, nameSize);
            size_t index = std::string::npos;
            bool ksidCell = false;
            if (column >= 0 && static_cast<size_t>(column) + offset_ < n) {
                index = static_cast<size_t>(column) + offset_;
                if (ksid_[index]) {
                    ksidCell = true;
                    index = std::string::npos;
                }
            } else if (column >= 0) {
                ++beyond;
            }
            if (*r == '/') {
                if (r + 1 == end)
                    return Step::needMore;
                if (r[1] != '>')
                    return Step::otherShape;
                q = r + 2;
                if (index != std::string::npos)
                    cells_[index] = std::string_view();
            } else if (*r == '>') {
                Step step = Step::row;
                q = readCell(r + 1, end, name, nameSize, index, step);
                if (!q) {
                    if (step == Step::bad)
                        problem_ = place(column, index) + ": " + problem_;
                    return step;
                }
            } else {
                return Step::otherShape; // attributes, or '?' after the name
            }
            if (index != std::string::npos) {
                // A row has one cell per column: a second one is a page that
                // is not consistent, not a value to choose from.
                if (seen_[index] == attempt_) {
                    problem_ = place(column, index) + ": the row has two cells for the column";
                    return Step::bad;
                }
                seen_[index] = attempt_;
            }
            if (ksidCell && numberKsid_) {
                const size_t k = static_cast<size_t>(column) + offset_;
                owned_[k] = std::to_string(rowNumber);
                cells_[k] = owned_[k];
            }
        }
    }
    out.appendRow(cells_.data(), n);
    ++pageRow_;
    cellsBeyondSchema_ += beyond;
    ++rowNumber;
    at = static_cast<size_t>(q - base);
    return Step::row;
}
