// The reader of the rows of a rowset text of the usual shape: one pass over
// the text where it lies, Row after Row, cell texts with their entities and
// CDATA sections decoded, without building a tree.
//
// It reads only what it is sure the XML parser reads the same way: Row
// elements written "<Row>" or "<Row/>" directly inside the top-level element,
// each holding cell elements without attributes whose content is text and
// CDATA sections, the top-level element's end tag and white space after it.
// Anything else (comments, processing instructions, attributes, elements
// inside a cell, a closing tag that does not match, text between the rows, a
// text cut short) is "another shape": the caller then reads the whole text
// with the XML parser, which gives its own reading or its own error.
#pragma once
#include "ksobiee/ResultRows.h"
#include "ksobiee/ResultSet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where the rows of a rowset text start.
struct RowsetStart {
    size_t rowsBegin = 0; // the first "<Row" directly inside the top-level element
    std::string rootName; // the top-level element's name
};

// Finds the first Row element directly inside the top-level element, with
// only elements, attributes, text and an XML declaration (or processing
// instruction) before the top-level element on the way. False when there is
// none or the text before it has another shape.
bool findRowsetStart(std::string_view text, RowsetStart& start);

// The same search over a text that grows at its end while it arrives: each
// look goes on where the last one stopped, so every byte is looked at once
// however many pieces the text comes in.
class RowsetStartSearch
{
  public:
    enum class Found {
        yes,    // start says where
        notYet, // no Row yet, and nothing of another shape: look again with more text
        no,     // the text has another shape (or the top-level element ended)
    };
    // text: the whole text so far, of which the earlier looks saw a beginning.
    Found look(std::string_view text, RowsetStart& start);

  private:
    enum class At {
        between,    // outside markup
        markup,     // just after '<'
        pi,         // inside "<?...", looking for "?>"
        endTag,     // inside an end tag, looking for '>'
        name,       // a start tag's name
        attributes, // a start tag past its name, looking for its '>'
    };
    At at_ = At::between;
    size_t pos_ = 0;       // the next byte to look at
    size_t tagBegin_ = 0;  // where the tag being read starts ('<')
    size_t nameEnd_ = 0;   // where its name ends
    char quote_ = 0;       // inside an attribute value quoted by it
    char before_ = 0;      // the last character outside values that is not white space
    char last_ = 0;        // the last character looked at inside the tag or instruction
    bool piFirst_ = false; // the instruction's first character after "<?" is next
    int depth_ = 0;
    bool rootSeen_ = false;
    Found ended_ = Found::notYet;
    std::string rootName_;
};

// The column number of a cell element's name ("ColumnN"): the decimal read
// from the seventh character on as the C library reads it; -1 when the name
// has fewer than seven characters.
long rowsetCellColumn(const char* name, size_t size);

class RowsetRowReader
{
  public:
    enum class Step {
        row,        // a Row was appended to the rows
        end,        // the top-level element ended; only white space follows
        needMore,   // the text ends inside a Row or a tag
        otherShape, // something the reader does not read: use the XML parser
        bad,        // a row XML or its columns cannot carry (problem() says which and why)
    };

    // Cell ColumnN goes to column N + offset; cells of a KSID column get the
    // row's number (numberKsid) or stay empty.
    RowsetRowReader(const std::vector<ColumnInfo>& columns, size_t offset, bool numberKsid, std::string rootName);

    // Reads what comes at `at`: a Row (appended to out, at moved past it,
    // rowNumber counted up) or the top-level element's end (at moved to the
    // text's end). Nothing is appended and at stays for the other steps.
    Step next(std::string_view text, size_t& at, uint64_t& rowNumber, ResultRows& out);

    // Cells of the rows read so far that name a column past the schema's
    // columns (dropped: there is no column to put them in).
    uint64_t cellsBeyondSchema() const { return cellsBeyondSchema_; }
    // After Step::bad: the row of the page, the column and what is wrong.
    const std::string& problem() const { return problem_; }

  private:
    // Reads one cell's content from p (just after its start tag) through its
    // end tag; the cell's text goes to column index (or nowhere when index is
    // npos). Returns the position after the end tag, or null with step set.
    const char* readCell(const char* p, const char* end, const char* name, size_t nameSize, size_t index, Step& step);

    std::vector<uint8_t> ksid_; // per column: 0 ordinary, 1 KSID
    std::vector<std::wstring> names_;
    std::vector<uint64_t> seen_; // per column: the reading of a row that last had a cell for it
    uint64_t attempt_ = 0;       // readings of a row so far (one row may be read again after needMore)
    uint64_t pageRow_ = 0;       // rows of the page read so far
    std::string problem_;
    // Where the cell ColumnN of the row being read stands, for a problem.
    std::string place(long column, size_t index) const;
    size_t offset_;
    bool numberKsid_;
    std::string rootName_;
    std::vector<std::string_view> cells_;
    std::vector<std::string> owned_; // decoded texts, per column
    std::string number_;
    uint64_t cellsBeyondSchema_ = 0;
};

// Decodes the entities of one run of text as the XML parser does (the five
// named ones and numeric references; any other '&' stays as it is), appending
// to out. False for a numeric reference the parser rejects, and for one to a
// code point that is not a character (NUL, a surrogate of U+D800 to U+DFFF):
// no text can carry those. badReference, when given, gets the reference.
// keepNonCharacters writes a reference to NUL or a surrogate as the parser
// does (a NUL byte, a surrogate's three UTF-8 bytes) and goes on.
bool decodeXmlText(const char* from, const char* to, std::string& out, std::string* badReference = nullptr,
                   bool keepNonCharacters = false);

// "row 2 of the page, column Column1 ("T"."Name")": where a problem stands.
std::string rowsetCellPlace(uint64_t pageRow, size_t cellNumber, const std::wstring& columnName);
