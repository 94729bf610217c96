// Reading of the rowset documents of query answers into result sets.
#include "core/AppConstants.h"
#include "core/ClientKinds.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"

#include <algorithm>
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
    struct Row {
        const char* name;
        int type;
    };
    static const Row kTypes[] = {
        {"char", sqltype::WVARCHAR},
        {"varchar", sqltype::WVARCHAR},
        {"float", sqltype::FLOAT},
        {"real", sqltype::FLOAT},
        {"double", sqltype::DOUBLE},
        {"integer", sqltype::INTEGER},
        {"tinyint", sqltype::INTEGER},
        {"smallint", sqltype::INTEGER},
        {"date", sqltype::TYPE_DATE},
        {"datetime", sqltype::TYPE_TIMESTAMP},
        {"timestamp", sqltype::TYPE_TIMESTAMP},
        {"numeric", sqltype::NUMERIC},
        {"time", sqltype::TIME},
    };
    for (const Row& row : kTypes)
        if (name == row.name)
            return row.type;
    return sqltype::WVARCHAR;
}

namespace
{

bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// Column number of a cell element "ColumnN": the decimal read from the
// seventh character on, as the C library reads it; -1 when the name is too
// short.
long cellColumn(const XmlNode* cell)
{
    if (cell->name_size() < 7)
        return -1;
    const char* const name = cell->name();
    const size_t size = cell->name_size();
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

struct RowsetRules {
    bool numberKsid;     // the KSID column gets row numbers (else stays empty)
    bool looseKsidNames; // display formulas "1..." and "KS_KSID..." mark KSID too
    bool synchronous;
};

bool isKsidName(const std::wstring& name, const RowsetRules& rules)
{
    if (startsWith(name, L"KSID"))
        return true;
    return rules.looseKsidNames && (startsWith(name, L"1") || startsWith(name, L"KS_KSID"));
}

// Appends the columns of the schema; returns the offset of the server's
// columns (1 when a KSID pseudo-column leads).
size_t readSchema(const XmlNode* sequence, ResultSet& rs, const QueryOptions& options, int family,
                  const RowsetRules& rules)
{
    size_t offset = 0;
    if (!options.ksidReplaced && !isPowerBIOrQlikFamily(family)) {
        ColumnInfo ksid;
        ksid.name = L"KSID";
        ksid.ksid = 1;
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
        if (isKsidName(col.name, rules)) {
            col.ksid = 1;
            col.sqlType = sqltype::WVARCHAR;
            col.nullable = rules.numberKsid ? 0 : 1;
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
            col.nullable = !minOccurs || std::strtol(minOccurs, nullptr, 10) < 1 ? 1 : 0;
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
            // No data nodes (or none at all): the element's value is its text.
            views_[index] = std::string_view(cell->value(), cell->value_size());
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
// rowNumber on, one number per row.
void appendRows(const XmlNode* parent, const std::vector<ColumnInfo>& columns, size_t offset, const RowsetRules& rules,
                uint64_t& rowNumber, ResultRows& out)
{
    const size_t n = columns.size();
    RowCells cells(n);
    for (XmlNode* row = xmlChild(parent, "Row"); row; row = xmlNext(row)) {
        cells.clear();
        for (XmlNode* cell = row->first_node(); cell; cell = cell->next_sibling()) {
            if (cell->type() != rapidxml::node_element)
                continue;
            const long column = cellColumn(cell);
            if (column < 0)
                continue;
            const size_t index = static_cast<size_t>(column) + offset;
            if (index >= n)
                continue;
            if (columns[index].ksid) {
                if (rules.numberKsid)
                    cells.setNumber(index, rowNumber);
                continue;
            }
            cells.set(index, cell);
        }
        out.appendRow(cells.data(), cells.size());
        ++rowNumber;
    }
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

// A rowset text ready for reading. When its shape allows (RowsetLayout), the
// tree holds everything but the rows, and the rows are parsed in place from
// the text a slice at a time: a page of tens of thousands of rows never has
// a tree of its own.
class RowsetText
{
  public:
    // False when the text is not XML; nothing has been read then.
    bool open(std::string text)
    {
        layout_ = scanRowsetText(text, kRowsPerSlice);
        if (!layout_.sliced)
            return parseXMLOwned(tree_, std::move(text), layout_.plain) == 0 && !tree_.empty();
        std::string rest = text.substr(0, layout_.rowsBegin);
        rest.append(text, layout_.rowsEnd, std::string::npos);
        if (parseXMLOwned(tree_, std::move(rest), true) != 0 || tree_.empty())
            return false;
        text_ = std::move(text);
        return true;
    }

    const XmlDocument& tree() const { return tree_; }

    // Appends every Row to out. False, with out holding some of the rows,
    // when a slice turns out not to be XML.
    bool readRows(const std::vector<ColumnInfo>& columns, size_t offset, const RowsetRules& rules, uint64_t firstRow,
                  ResultRows& out)
    {
        uint64_t rowNumber = firstRow;
        if (!layout_.sliced) {
            appendRows(tree_.first(), columns, offset, rules, rowNumber, out);
            return true;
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
                slice.parse<rapidxml::parse_no_data_nodes>(&text_[cuts[i]]);
            } catch (const std::exception& e) {
                text_[to] = kept;
                KSLOG(TL_ERROR, L"obiee: parseXML exception(obiee) :%hs", e.what());
                return false;
            }
            text_[to] = kept;
            appendRows(&slice, columns, offset, rules, rowNumber, out);
        }
        return true;
    }

  private:
    RowsetLayout layout_;
    XmlDocument tree_;
    std::string text_;
};

} // namespace

void readReportRows(const XmlNode* rowsetElement, ResultSet& rs, size_t offset)
{
    static const QueryOptions kDefaults;
    readRows(rowsetElement, rs, offset, kDefaults, RowsetRules{false, false, true});
}

int parseRowsetSchema(CQuorvane& client, QueryRequest& request, const XmlNode* rowsetNode)
{
    return parseRowsetSchema(client, request, xmlText(rowsetNode));
}

int parseRowsetSchema(CQuorvane& client, QueryRequest& request, std::string rowsetText)
{
    RowsetText rowset;
    if (!rowset.open(std::move(rowsetText)))
        return 2;
    ResultSet& rs = *request.resultSet;
    static const QueryOptions kDefaults;
    const QueryOptions& options = request.options ? *request.options : kDefaults;
    const int family = (client.settings ? client.settings : &getAppConstants())->clientFamily();
    const RowsetRules rules{family == CLIENT_FAMILY_POWERBI, family == CLIENT_FAMILY_POWERBI, false};
    const size_t columnsBefore = rs.columns().size();
    const size_t rowsBefore = rs.rows().size();

    size_t offset = 0;
    XmlNode* sequence = xmlPath(rowset.tree().top("rowset"), {"xsd:schema", "xsd:complexType", "xsd:sequence"});
    if (sequence) {
        offset = readSchema(sequence, rs, options, family, rules);
    } else if (!options.ksidReplaced && !isPowerBIOrQlikFamily(family) && !rs.columns().empty() &&
               rs.columns()[0].ksid && rs.columns()[0].name == L"KSID") {
        // Later pages come without a schema: their cells still belong after
        // the KSID column the first page put in front.
        offset = 1;
    }
    // Every Row of the page is taken: a server that sends more than the page
    // size asked for still loses none of them.
    if (!rowset.readRows(rs.columns(), offset, rules, options.ksidFirstRow, rs.rows())) {
        // A page that is not XML after all adds nothing.
        rs.columns().erase(rs.columns().begin() + static_cast<std::ptrdiff_t>(columnsBefore), rs.columns().end());
        rs.rows().resize(rowsBefore);
        return 2;
    }
    return 0;
}

void parseRowsetSync(std::string rowsetText, ResultSet& rs, const QueryOptions& options)
{
    RowsetText rowset;
    if (!rowset.open(std::move(rowsetText)))
        return;
    XmlNode* top = rowset.tree().top("rowset");
    XmlNode* schema = xmlChild(top, "xsd:schema");
    if (!top || !schema)
        return;
    const int family = getAppConstants().clientFamily();
    const RowsetRules rules{isPowerBIOrQlikFamily(family), isPowerBIOrQlikFamily(family), true};
    const size_t columnsBefore = rs.columns().size();
    size_t offset = 0;
    if (XmlNode* sequence = xmlPath(schema, {"xsd:complexType", "xsd:sequence"}))
        offset = readSchema(sequence, rs, options, family, rules);
    ResultRows rows;
    if (!rowset.readRows(rs.columns(), offset, rules, options.ksidFirstRow, rows)) {
        rs.columns().erase(rs.columns().begin() + static_cast<std::ptrdiff_t>(columnsBefore), rs.columns().end());
        return;
    }
    // Rows in the answer replace the ones held; an answer without rows
    // leaves them.
    if (!rows.empty())
        rs.rows().swap(rows);
}
