// Reading of the rowset documents of query answers into result sets.
#include "core/AppConstants.h"
#include "core/ClientKinds.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/CellNullability.h"
#include "ksobiee/HttpTransport.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/RowsetReader.h"
#include "ksobiee/ksobiee.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

std::string uint64ToString(uint64_t value)
{
    return std::to_string(value);
}

int sqlTypeFromName(const std::string& name)
{
    // Every type name the server gives: the rowset schema's saw-sql:type
    // ("varchar", "bigint", ...) and the catalog's dataType (SADataType:
    // "VarChar", "BigInt", "TimeStamp", ...), in any case. Names the driver
    // has no type for (binary data, coordinates, "Unknown") are text, as the
    // server sends every cell.
    struct Row {
        const char* name;
        int type;
    };
    static const Row kTypes[] = {
        {"char", sqltype::WVARCHAR},
        {"varchar", sqltype::WVARCHAR},
        {"longvarchar", sqltype::WVARCHAR},
        {"float", sqltype::FLOAT},
        {"real", sqltype::FLOAT},
        {"double", sqltype::DOUBLE},
        {"integer", sqltype::INTEGER},
        {"tinyint", sqltype::INTEGER},
        {"smallint", sqltype::INTEGER},
        {"bit", sqltype::INTEGER},
        {"bigint", sqltype::BIGINT},
        {"date", sqltype::TYPE_DATE},
        {"datetime", sqltype::TYPE_TIMESTAMP},
        {"timestamp", sqltype::TYPE_TIMESTAMP},
        {"numeric", sqltype::NUMERIC},
        {"decimal", sqltype::NUMERIC},
        {"time", sqltype::TIME},
        {"binary", sqltype::WVARCHAR},
        {"varbinary", sqltype::WVARCHAR},
        {"longvarbinary", sqltype::WVARCHAR},
        {"coordinate", sqltype::WVARCHAR},
        {"unknown", sqltype::WVARCHAR},
        {"invalid", sqltype::WVARCHAR},
    };
    for (const Row& row : kTypes) {
        const size_t n = std::strlen(row.name);
        if (name.size() != n)
            continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == row.name[i];
        if (same)
            return row.type;
    }
    return sqltype::WVARCHAR;
}

namespace
{

bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// Column number of a cell element "ColumnN" (see rowsetCellColumn).
long cellColumn(const XmlNode* cell)
{
    return rowsetCellColumn(cell->name(), cell->name_size());
}

struct RowsetRules {
    bool numberKsid; // the KSID column gets row numbers (else stays empty)
    bool synchronous;
};

// Appends the columns of the schema; returns the offset of the server's
// columns (1 when a KSID pseudo-column leads).
//
// Power BI and Qlik get KSID as the number 1 the driver sent in its place,
// and the server names that column by its formula, "1", as it names a 1 the
// client selected itself: only the places the rewrite recorded are KSID.
size_t readSchema(const XmlNode* sequence, ResultSet& rs, const QueryOptions& options, int family,
                  const RowsetRules& rules)
{
    size_t offset = 0;
    const bool numbered = isPowerBIOrQlikFamily(family);
    const bool placesKnown = numbered || options.ksidPlacesKnown;
    const std::vector<uint32_t>& places = numbered ? options.ksidNumberedPlaces : options.ksidPlaces;
    // The places count in the statement's select list; a schema with fewer
    // columns than that is not the list's, and no column of it is KSID.
    size_t serverColumns = 0;
    for (XmlNode* e = xmlChild(sequence, "xsd:element"); e; e = xmlNext(e))
        ++serverColumns;
    const bool placesFit =
        placesKnown && std::all_of(places.begin(), places.end(), [&](uint32_t place) { return place < serverColumns; });
    if (!options.ksidReplaced && !placesKnown) {
        ColumnInfo ksid;
        ksid.name = L"KSID";
        ksid.ksid = 1;
        ksid.driverAdded = 1;
        ksid.ordinal = 0;
        ksid.nullable = 1; // its cells stay empty
        rs.columns().push_back(std::move(ksid));
        offset = 1;
    }
    int32_t position = 0;
    for (XmlNode* e = xmlChild(sequence, "xsd:element"); e; e = xmlNext(e), ++position) {
        ColumnInfo col;
        if (const char* formula = xmlAttr(e, "saw-sql:displayFormula"))
            assignFromUtf8(col.name, formula);
        // The presentation table the column belongs to (the column's table
        // for SQLColAttributeW).
        if (const char* table = xmlAttr(e, "saw-sql:tableHeading"))
            assignFromUtf8(col.tableName, table);
        col.ordinal = static_cast<int32_t>(offset) + position;
        const bool placedKsid =
            placesFit && std::find(places.begin(), places.end(), static_cast<uint32_t>(position)) != places.end();
        if (placedKsid && !numbered)
            col.name = L"KSID"; // the server saw the number the driver wrote in its place
        if (placedKsid || startsWith(col.name, L"KSID")) {
            col.ksid = 1;
            col.sqlType = sqltype::WVARCHAR;
            col.nullable = cellsNullable(true, col.sqlType, true, rules.numberKsid);
        } else {
            if (const char* type = xmlAttr(e, "saw-sql:type")) {
                const int16_t t = static_cast<int16_t>(sqlTypeFromName(type));
                if (rules.synchronous) {
                    col.serverType = t;
                    col.sqlType = t == sqltype::NUMERIC ? sqltype::DOUBLE : t;
                } else {
                    col.sqlType = t;
                }
            }
            // A cell may be left out (NULL) unless the schema says it occurs
            // at least once.
            const char* minOccurs = xmlAttr(e, "minOccurs");
            col.nullable =
                cellsNullable(!minOccurs || std::strtol(minOccurs, nullptr, 10) < 1, col.sqlType, false, false);
        }
        rs.columns().push_back(std::move(col));
    }
    return offset;
}

// The cells of the row being read: views of the page text where a cell is
// one piece of it, else of a text kept per column.
class RowCells
{
  public:
    explicit RowCells(size_t width) : views_(width), owned_(width) {}
    void clear() { std::fill(views_.begin(), views_.end(), std::string_view()); }
    void set(size_t index, const XmlNode* cell)
    {
        const XmlNode* child = cell->first_node();
        if (!child) {
            // No data nodes (or none at all): the element's value is its
            // text; a cell of white space only has that for its text.
            views_[index] =
                cell->value_size() != 0 ? std::string_view(cell->value(), cell->value_size()) : xmlBlankContent(cell);
        } else if (!child->next_sibling() &&
                   (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata)) {
            views_[index] = std::string_view(child->value(), child->value_size());
        } else {
            owned_[index] = xmlText(cell);
            views_[index] = owned_[index];
        }
    }
    void setNumber(size_t index, uint64_t number)
    {
        owned_[index] = std::to_string(number);
        views_[index] = owned_[index];
    }
    const std::string_view* data() const { return views_.data(); }
    size_t size() const { return views_.size(); }

  private:
    std::vector<std::string_view> views_;
    std::vector<std::string> owned_;
};

// Appends the Row children of parent to out; KSID cells are numbered from
// rowNumber on, one number per row. Cells naming a column past the columns
// are counted in cellsBeyond (when given).
// False, with problem set (the row of the page, the column and what is
// wrong), for a row that the columns cannot carry: two cells for one column,
// a cell text no text can hold, a date of year 0.
bool appendRows(const XmlNode* parent, const std::vector<ColumnInfo>& columns, size_t offset, const RowsetRules& rules,
                uint64_t& rowNumber, ResultRows& out, uint64_t* cellsBeyond = nullptr, std::string* problem = nullptr,
                uint64_t* pageRow = nullptr)
{
    const size_t n = columns.size();
    RowCells cells(n);
    std::vector<uint8_t> seen(n);
    uint64_t rowsOfPage = pageRow ? *pageRow : 0;
    for (XmlNode* row = xmlChild(parent, "Row"); row; row = xmlNext(row)) {
        cells.clear();
        std::fill(seen.begin(), seen.end(), uint8_t(0));
        ++rowsOfPage;
        for (XmlNode* cell = row->first_node(); cell; cell = cell->next_sibling()) {
            if (cell->type() != rapidxml::node_element)
                continue;
            const long column = cellColumn(cell);
            if (column < 0)
                continue;
            const size_t index = static_cast<size_t>(column) + offset;
            if (index >= n) {
                if (cellsBeyond)
                    ++*cellsBeyond;
                continue;
            }
            if (columns[index].ksid) {
                if (rules.numberKsid)
                    cells.setNumber(index, rowNumber);
                continue;
            }
            if (problem) {
                const std::string place = rowsetCellPlace(rowsOfPage, static_cast<size_t>(column), columns[index].name);
                if (seen[index]) {
                    *problem = place + ": the row has two cells for the column";
                    return false;
                }
                seen[index] = 1;
                // A NUL or a surrogate in a cell is no fault of the page:
                // the cell is refused when it is read (22018).
                cells.set(index, cell);
                continue;
            }
            cells.set(index, cell);
        }
        out.appendRow(cells.data(), cells.size());
        ++rowNumber;
    }
    if (pageRow)
        *pageRow = rowsOfPage;
    return true;
}

// Appends the Row children of the rowset element. Every KSID cell of a row
// carries that row's number, counted from the first row number of the page.
void readRows(const XmlNode* rowsetElement, ResultSet& rs, size_t offset, const QueryOptions& options,
              const RowsetRules& rules)
{
    uint64_t rowNumber = options.ksidFirstRow;
    appendRows(rowsetElement, rs.columns(), offset, rules, rowNumber, rs.rows());
}

// Rows parsed at a time: a slice of rows of ten or so columns fits in the
// parser's own 64 KB of nodes, so no slice allocates (and gives back to the
// system) memory of its own.
constexpr size_t kRowsPerSlice = 40;

// A rowset text ready for reading. The usual shape is read by the rows
// reader (RowsetReader.h): the tree holds only what comes before the first
// Row, and the rows are read in one pass over the text. Any other shape is
// read by the XML parser: when its shape allows (RowsetLayout), the tree
// holds everything but the rows, which are parsed in place a slice at a
// time, so a page of tens of thousands of rows never has a tree of its own
// (a tree takes several times the memory of the text it reads).
class RowsetText
{
  public:
    enum class Read { done, notXml, otherShape, bad };

    // False when the text is not XML; nothing has been read then. With
    // byReader, the rows reader is used when the text's beginning allows.
    bool open(std::string text, bool byReader)
    {
        if (byReader && !looksLikeHtmlAnswer(text) && findRowsetStart(text, start_)) {
            std::string head = text.substr(0, start_.rowsBegin);
            head += "</" + start_.rootName + ">";
            try {
                tree_.parse(std::move(head));
            } catch (const std::exception&) {
                tree_.clear(); // the XML parser reads the whole text and says what is wrong
            }
            if (!tree_.empty()) {
                byReader_ = true;
                text_ = std::move(text);
                return true;
            }
        }
        byReader_ = false;
        layout_ = scanRowsetText(text, kRowsPerSlice);
        if (!layout_.sliced)
            return parseXMLOwned(tree_, std::move(text), layout_.plain) == 0 && !tree_.empty();
        std::string rest = text.substr(0, layout_.rowsBegin);
        rest.append(text, layout_.rowsEnd, std::string::npos);
        if (parseXMLOwned(tree_, std::move(rest), layout_.plain) != 0 || tree_.empty())
            return false;
        text_ = std::move(text);
        return true;
    }

    const XmlDocument& tree() const { return tree_; }
    // Cells of the rows read that name a column past the columns given.
    uint64_t cellsBeyondSchema() const { return cellsBeyond_; }
    // After Read::bad: where the page is wrong and how.
    const std::string& problem() const { return problem_; }
    // The text as it was given, for a reading by the XML parser after the
    // rows reader found another shape.
    std::string takeText() { return std::move(text_); }

    // Appends every Row to out. notXml, with out holding some of the rows,
    // when a slice turns out not to be XML; otherShape, likewise, when the
    // rows reader met something it does not read.
    Read readRows(const std::vector<ColumnInfo>& columns, size_t offset, const RowsetRules& rules, uint64_t firstRow,
                  ResultRows& out)
    {
        uint64_t rowNumber = firstRow;
        if (byReader_) {
            RowsetRowReader reader(columns, offset, rules.numberKsid, start_.rootName);
            // Room for about the rows of the page: the cells' text is well
            // below the rows' XML.
            out.reserve(0, 0, out.size() == 0 ? (text_.size() - start_.rowsBegin) / 3 : 0);
            size_t at = start_.rowsBegin;
            for (;;) {
                switch (reader.next(text_, at, rowNumber, out)) {
                case RowsetRowReader::Step::row:
                    continue;
                case RowsetRowReader::Step::end:
                    cellsBeyond_ = reader.cellsBeyondSchema();
                    return Read::done;
                case RowsetRowReader::Step::bad:
                    problem_ = reader.problem();
                    return Read::bad;
                default:
                    return Read::otherShape;
                }
            }
        }
        uint64_t pageRow = 0;
        if (!layout_.sliced) {
            return appendRows(tree_.first(), columns, offset, rules, rowNumber, out, &cellsBeyond_, &problem_, &pageRow)
                       ? Read::done
                       : Read::bad;
        }
        rapidxml::xml_document<char> slice;
        const std::vector<size_t>& cuts = layout_.cuts;
        // Room for about the rows of the page: the cells' text is well below
        // the rows' XML.
        const size_t rows = out.size() + cuts.size() * kRowsPerSlice;
        out.reserve(rows, rows * columns.size(), (layout_.rowsEnd - layout_.rowsBegin) / 3);
        for (size_t i = 0; i < cuts.size(); ++i) {
            const size_t to = i + 1 < cuts.size() ? cuts[i + 1] : layout_.rowsEnd;
            // The slice ends where the next one starts: the parser stops at a
            // NUL put there for the time of the parse.
            const char kept = text_[to];
            text_[to] = '\0';
            try {
                slice.clear();
                if (layout_.plain)
                    slice.parse<rapidxml::parse_no_data_nodes>(&text_[cuts[i]]);
                else
                    slice.parse<rapidxml::parse_default>(&text_[cuts[i]]);
            } catch (const std::exception& e) {
                text_[to] = kept;
                KSLOG(TL_ERROR, L"obiee: parseXML exception(obiee) :%hs", e.what());
                return Read::notXml;
            }
            text_[to] = kept;
            if (!appendRows(&slice, columns, offset, rules, rowNumber, out, &cellsBeyond_, &problem_, &pageRow))
                return Read::bad;
        }
        return Read::done;
    }

  private:
    bool byReader_ = false;
    RowsetStart start_;
    RowsetLayout layout_;
    XmlDocument tree_;
    std::string text_;
    uint64_t cellsBeyond_ = 0;
    std::string problem_;
};

// Cells past the schema's columns have no column to go in: they are dropped,
// and the log says so (a server that sends them is not answering the query
// it was asked).
void warnCellsBeyondSchema(uint64_t cells, size_t columns)
{
    if (cells != 0)
        KSLOG(TL_WARN, L"obiee: %I64u cells of the page name a column past the %I64u columns of its schema; dropped",
              cells, static_cast<uint64_t>(columns));
}

} // namespace

void readReportRows(const XmlNode* rowsetElement, ResultSet& rs, size_t offset)
{
    static const QueryOptions kDefaults;
    readRows(rowsetElement, rs, offset, kDefaults, RowsetRules{false, true});
}

Result<PageRows> parseRowsetSchema(CQuorvane& client, QueryRequest& request, const XmlNode* rowsetNode)
{
    return parseRowsetSchema(client, request, xmlText(rowsetNode));
}

namespace
{

// Reads an opened page into the request's result set: 0, 2 when the page is
// not XML after all, -1 when the rows reader found another shape. Either
// failure takes back everything the page added.
// How the rows of a page are read: the client family's rules and the cell
// offset the schema gave.
struct PageReading {
    RowsetRules rules{false, false};
    size_t offset = 0;
    uint64_t firstRow = 1;
    std::string problem; // a schema the result cannot take (too many columns for ODBC)
};

// ODBC counts a result's columns in a SQLSMALLINT (SQLNumResultCols,
// SQL_DESC_COUNT): a wider schema would be handed out as a count that wrapped
// round, so it is an error.
constexpr size_t kMostResultColumns = 32767;

std::string tooManyColumns(size_t columns)
{
    return "the result has " + std::to_string(columns) +
           " columns; ODBC counts a result's columns in a 16-bit number (SQLSMALLINT), at most " +
           std::to_string(kMostResultColumns) + ": select fewer columns";
}

std::wstring serverOfClient(CQuorvane& client)
{
    return utf8ToWideLenient(answerOrigin(client.getConnectionInfo().biWsUrl));
}

// Reads a page's schema (from the tree of the rowset text's beginning) into
// the request's result set.
PageReading readPageSchema(CQuorvane& client, QueryRequest& request, const XmlDocument& tree)
{
    ResultSet& rs = *request.resultSet;
    static const QueryOptions kDefaults;
    const QueryOptions& options = request.options ? *request.options : kDefaults;
    const int family = (client.settings ? client.settings : &getAppConstants())->clientFamily();
    PageReading reading;
    // Power BI and Qlik read the KSID column the driver sent as a number on
    // every page as on a synchronous answer: each row's own number, never
    // the constant the server repeats (a column of 1s tells no row from
    // another).
    reading.rules = RowsetRules{isPowerBIOrQlikFamily(family), false};
    reading.firstRow = options.ksidFirstRow;
    XmlNode* sequence = xmlPath(tree.top("rowset"), {"xsd:schema", "xsd:complexType", "xsd:sequence"});
    if (sequence) {
        const size_t before = rs.columns().size();
        reading.offset = readSchema(sequence, rs, options, family, reading.rules);
        if (rs.columns().size() > kMostResultColumns)
            reading.problem = tooManyColumns(rs.columns().size() - before - reading.offset);
    } else if (!options.ksidReplaced && !options.ksidPlacesKnown && !isPowerBIOrQlikFamily(family) &&
               !rs.columns().empty() && rs.columns()[0].driverAdded) {
        // Later pages come without a schema: their cells still belong after
        // the KSID column the first page put in front.
        reading.offset = 1;
    }
    return reading;
}

// readPage's answer for a page that is read but wrong (the request's error
// says where and why): not read again another way.
constexpr int kPageRefused = -3;

// A page that gives no rows: the request's error says where and why, and
// so does the failure.
Result<PageRows> refusePage(CQuorvane& client, QueryRequest& request, const std::wstring& what)
{
    const std::wstring message = L"The page of the query's rows from " + serverOfClient(client) + L" " + what;
    KSLOG(TL_ERROR, L"obiee: %ws", message);
    if (request.error) {
        request.error->codeText.clear();
        request.error->parseError = true;
        request.error->message = message;
    }
    return Result<PageRows>::failure(message);
}

// An empty rowset text (nothing but blanks) is a page without rows yet.
bool blankText(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

const wchar_t* const kNotARowset = L"is not a whole rowset document (cut short on the way, or not XML)";
const wchar_t* const kNotARowsetAnswer =
    L"the rowset is not a whole rowset document (cut short on the way, or not XML)";

// readPage's answer as the readers give it: the failure of a page that does
// not read says why, and the page added nothing.
Result<PageRows> pageResult(CQuorvane& client, QueryRequest& request, int code)
{
    if (code == 0)
        return Result<PageRows>::success(PageRows::rows);
    if (code == kPageRefused)
        return Result<PageRows>::failure(request.error ? request.error->message
                                                       : std::wstring(L"the page of the query's rows cannot be read"));
    return refusePage(client, request, kNotARowset);
}

int readPage(CQuorvane& client, QueryRequest& request, RowsetText& rowset)
{
    ResultSet& rs = *request.resultSet;
    const size_t columnsBefore = rs.columns().size();
    const size_t rowsBefore = rs.rows().size();
    const PageReading reading = readPageSchema(client, request, rowset.tree());
    const size_t offset = reading.offset;
    const RowsetRules& rules = reading.rules;
    static const QueryOptions kDefaults;
    const QueryOptions& options = request.options ? *request.options : kDefaults;
    // Every Row of the page is taken: a server that sends more than the page
    // size asked for still loses none of them.
    RowsetText::Read read = RowsetText::Read::bad;
    std::string problem = reading.problem;
    if (problem.empty()) {
        read = rowset.readRows(rs.columns(), offset, rules, options.ksidFirstRow, rs.rows());
        warnCellsBeyondSchema(rowset.cellsBeyondSchema(), rs.columns().size());
        if (read == RowsetText::Read::bad)
            problem = rowset.problem();
    }
    if (read != RowsetText::Read::done) {
        // A page that is not XML after all, or not whole, adds nothing.
        rs.columns().erase(rs.columns().begin() + static_cast<std::ptrdiff_t>(columnsBefore), rs.columns().end());
        rs.rows().resize(rowsBefore);
        if (read == RowsetText::Read::bad) {
            (void)refusePage(client, request, L"cannot be read: " + utf8ToWideLenient(problem));
            return kPageRefused;
        }
        return read == RowsetText::Read::notXml ? 2 : -1;
    }
    return 0;
}

// The synchronous reading of an opened text; false when the rows reader
// found another shape (nothing is kept then).
bool readSync(RowsetText& rowset, ResultSet& rs, const QueryOptions& options, std::string* problem)
{
    XmlNode* top = rowset.tree().top("rowset");
    XmlNode* schema = xmlChild(top, "xsd:schema");
    if (!top || !schema)
        return true;
    const int family = getAppConstants().clientFamily();
    const RowsetRules rules{isPowerBIOrQlikFamily(family), true};
    const size_t columnsBefore = rs.columns().size();
    size_t offset = 0;
    if (XmlNode* sequence = xmlPath(schema, {"xsd:complexType", "xsd:sequence"}))
        offset = readSchema(sequence, rs, options, family, rules);
    if (rs.columns().size() > kMostResultColumns) {
        const std::string wide = tooManyColumns(rs.columns().size() - columnsBefore - offset);
        KSLOG(TL_ERROR, L"obiee: %hs", wide);
        if (problem)
            *problem = wide;
        rs.columns().erase(rs.columns().begin() + static_cast<std::ptrdiff_t>(columnsBefore), rs.columns().end());
        return true;
    }
    ResultRows rows;
    const RowsetText::Read read = rowset.readRows(rs.columns(), offset, rules, options.ksidFirstRow, rows);
    warnCellsBeyondSchema(rowset.cellsBeyondSchema(), rs.columns().size());
    if (read != RowsetText::Read::done) {
        rs.columns().erase(rs.columns().begin() + static_cast<std::ptrdiff_t>(columnsBefore), rs.columns().end());
        if (read == RowsetText::Read::bad) {
            KSLOG(TL_ERROR, L"obiee: the rows of the answer cannot be read: %hs", rowset.problem());
            if (problem)
                *problem = rowset.problem();
        } else if (read == RowsetText::Read::notXml && problem) {
            // Rows cut short after a whole beginning: no rows, and why.
            *problem = "the rowset is not a whole rowset document (cut short on the way, or not XML)";
        }
        return read != RowsetText::Read::otherShape;
    }
    // Rows in the answer replace the ones held; an answer without rows
    // leaves them.
    if (!rows.empty())
        rs.rows().swap(rows);
    return true;
}

} // namespace

struct RowsetStream::State {
    PageReading reading;
    std::vector<ColumnInfo> columns;
    std::unique_ptr<RowsetRowReader> reader;
    std::string head; // the text before the first Row
    uint64_t rowNumber = 1;
    uint64_t pageRows = 0; // the rows asked for in the page (0: not known)
    bool reserved = false; // room for the page's rows was made
};

namespace
{
// Rows read before the room for the rest of the page is reckoned from them.
constexpr size_t kSampleRows = 256;
// The most room made ahead for a page's cell text; past it the store grows
// as rows come.
constexpr size_t kMostTextAhead = size_t(256) << 20;
constexpr uint64_t kMostRowsAhead = uint64_t(1) << 22;
constexpr size_t kMostCellsAhead = size_t(1) << 24;

// Makes room in out for the page's rows, reckoned from the rows read so far,
// so the store does not grow (and copy itself) step by step over the page.
// Room is only a hint: when it cannot be had, the rows grow as before.
void reserveForPage(ResultRows& out, uint64_t pageRows, size_t limit, size_t columns)
{
    if (out.size() == 0 || pageRows <= out.size())
        return;
    const size_t rows = static_cast<size_t>(std::min<uint64_t>({pageRows, limit, kMostRowsAhead}));
    const double textPerRow = static_cast<double>(out.textSize()) / static_cast<double>(out.size());
    // The first rows' cells tend to be shorter (small keys, counters): room
    // is made for half as much again, which costs address space only until
    // it is written.
    const size_t text = static_cast<size_t>(
        std::min(textPerRow * 1.5 * static_cast<double>(rows) + 4096.0, static_cast<double>(kMostTextAhead)));
    try {
        out.reserve(rows, std::min(rows * columns, kMostCellsAhead), text);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}
} // namespace

RowsetStream::RowsetStream() = default;
RowsetStream::~RowsetStream() = default;

RowsetStream::Open RowsetStream::open(CQuorvane& client, QueryRequest& request, const std::string& text, size_t& rowsAt)
{
    if (state_)
        return Open::otherShape; // opened once
    if (!search_)
        search_ = std::make_unique<RowsetStartSearch>();
    RowsetStart start;
    switch (search_->look(text, start)) {
    case RowsetStartSearch::Found::yes:
        break;
    case RowsetStartSearch::Found::notYet:
        return Open::notYet;
    case RowsetStartSearch::Found::no:
        return Open::otherShape;
    }
    if (looksLikeHtmlAnswer(text))
        return Open::otherShape;
    XmlDocument tree;
    try {
        tree.parse(text.substr(0, start.rowsBegin) + "</" + start.rootName + ">");
    } catch (const std::exception&) {
        return Open::otherShape; // the reading of the whole text says what is wrong
    }
    if (tree.empty())
        return Open::otherShape;
    auto state = std::make_unique<State>();
    const size_t columnsBefore = request.resultSet->columns().size();
    state->reading = readPageSchema(client, request, tree);
    if (!state->reading.problem.empty()) {
        // The reading of the whole page says what is wrong.
        auto& columns = request.resultSet->columns();
        columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(columnsBefore), columns.end());
        return Open::otherShape;
    }
    state->columns = request.resultSet->columns();
    state->reader = std::make_unique<RowsetRowReader>(state->columns, state->reading.offset,
                                                      state->reading.rules.numberKsid, start.rootName);
    state->head = text.substr(0, start.rowsBegin);
    state->rowNumber = state->reading.firstRow;
    state->pageRows = request.rowsPerFetch;
    state_ = std::move(state);
    rowsAt = start.rowsBegin;
    search_.reset();
    return Open::opened;
}

RowsetStream::Step RowsetStream::read(std::string_view text, size_t& at, ResultRows& out, size_t limit)
{
    bool any = false;
    while (out.size() < limit) {
        switch (state_->reader->next(text, at, state_->rowNumber, out)) {
        case RowsetRowReader::Step::row:
            any = true;
            if (!state_->reserved && out.size() >= kSampleRows) {
                state_->reserved = true;
                reserveForPage(out, state_->pageRows, limit, state_->columns.size());
            }
            continue;
        case RowsetRowReader::Step::end:
            warnCellsBeyondSchema(state_->reader->cellsBeyondSchema(), state_->columns.size());
            return Step::end;
        case RowsetRowReader::Step::needMore:
            return any ? Step::rows : Step::needMore;
        case RowsetRowReader::Step::bad:
            return Step::bad;
        default:
            return Step::otherShape;
        }
    }
    return Step::limit;
}

const std::string& RowsetStream::problem() const
{
    return problem_.empty() ? state_->reader->problem() : problem_;
}

bool RowsetStream::readRest(const std::string& rest, ResultRows& out, size_t limit)
{
    RowsetText general;
    if (!general.open(state_->head + rest, false))
        return false;
    ResultRows rows;
    const PageReading& r = state_->reading;
    const RowsetText::Read read = general.readRows(state_->columns, r.offset, r.rules, state_->rowNumber, rows);
    if (read == RowsetText::Read::bad)
        problem_ = general.problem();
    if (read != RowsetText::Read::done)
        return false;
    warnCellsBeyondSchema(state_->reader->cellsBeyondSchema() + general.cellsBeyondSchema(), state_->columns.size());
    std::vector<std::string_view> cells;
    for (size_t i = 0; i < rows.size() && out.size() < limit; ++i) {
        cells.resize(rows.cellCount(i));
        for (size_t c = 0; c < cells.size(); ++c)
            cells[c] = rows.cell(i, c);
        out.appendRow(cells.data(), cells.size());
    }
    state_->rowNumber += rows.size();
    return true;
}

Result<PageRows> parseRowsetSchema(CQuorvane& client, QueryRequest& request, std::string rowsetText)
{
    if (blankText(rowsetText))
        return Result<PageRows>::success(PageRows::noRowsYet);
    RowsetText rowset;
    if (!rowset.open(std::move(rowsetText), true))
        return refusePage(client, request, kNotARowset);
    const int r = readPage(client, request, rowset);
    if (r >= 0 || r == kPageRefused)
        return pageResult(client, request, r);
    // Another shape than the rows reader reads: the XML parser reads it, or
    // says why it cannot.
    RowsetText general;
    if (!general.open(rowset.takeText(), false))
        return refusePage(client, request, kNotARowset);
    return pageResult(client, request, readPage(client, request, general));
}

Outcome parseRowsetSync(std::string rowsetText, ResultSet& rs, const QueryOptions& options)
{
    if (blankText(rowsetText))
        return Outcome::success();
    std::string problem;
    RowsetText rowset;
    if (!rowset.open(std::move(rowsetText), true))
        return Outcome::failure(kNotARowsetAnswer);
    if (readSync(rowset, rs, options, &problem)) {
        if (!problem.empty())
            return Outcome::failure(utf8ToWideLenient(problem));
        return Outcome::success();
    }
    RowsetText general;
    if (!general.open(rowset.takeText(), false))
        return Outcome::failure(kNotARowsetAnswer);
    (void)readSync(general, rs, options, &problem);
    if (!problem.empty())
        return Outcome::failure(utf8ToWideLenient(problem));
    return Outcome::success();
}

Result<PageRows> parseRowsetSchemaByParser(CQuorvane& client, QueryRequest& request, std::string rowsetText)
{
    if (blankText(rowsetText))
        return Result<PageRows>::success(PageRows::noRowsYet);
    RowsetText rowset;
    if (!rowset.open(std::move(rowsetText), false))
        return refusePage(client, request, kNotARowset);
    return pageResult(client, request, readPage(client, request, rowset));
}

Outcome parseRowsetSyncByParser(std::string rowsetText, ResultSet& rs, const QueryOptions& options)
{
    if (blankText(rowsetText))
        return Outcome::success();
    RowsetText rowset;
    if (!rowset.open(std::move(rowsetText), false))
        return Outcome::failure(kNotARowsetAnswer);
    std::string problem;
    (void)readSync(rowset, rs, options, &problem);
    if (!problem.empty())
        return Outcome::failure(utf8ToWideLenient(problem));
    return Outcome::success();
}
