// Reading of the rowset documents of query answers into result sets.
#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "ksobiee/ksobiee.h"

#include <cstdlib>
#include <cstring>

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
        {"char", sqltype::WVARCHAR},   {"varchar", sqltype::WVARCHAR}, {"float", sqltype::FLOAT},
        {"real", sqltype::FLOAT},      {"double", sqltype::DOUBLE},    {"integer", sqltype::INTEGER},
        {"tinyint", sqltype::INTEGER}, {"smallint", sqltype::INTEGER}, {"date", sqltype::TYPE_DATE},
        {"datetime", sqltype::TYPE_TIMESTAMP}, {"timestamp", sqltype::TYPE_TIMESTAMP},
        {"numeric", sqltype::NUMERIC}, {"time", sqltype::TIME},
    };
    for (const Row& row : kTypes)
        if (name == row.name)
            return row.type;
    return sqltype::WVARCHAR;
}

namespace {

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
    bool numberKsid;       // the KSID column gets row numbers (else stays empty)
    bool looseKsidNames;   // display formulas "1..." and "KS_KSID..." mark KSID too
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
size_t readSchema(const XmlNode* sequence, ResultSet& rs, const QueryOptions& options, int family, const RowsetRules& rules)
{
    size_t offset = 0;
    if (!options.ksidReplaced && family != 2 && family != 3) {
        ColumnInfo ksid;
        ksid.name = L"KSID";
        ksid.ksid = 1;
        ksid.ordinal = 0;
        rs.columns().push_back(std::move(ksid));
        offset = 1;
    }
    int32_t position = 0;
    for (XmlNode* e = xmlChild(sequence, "xsd:element"); e; e = xmlNext(e), ++position) {
        ColumnInfo col;
        if (const char* formula = xmlAttr(e, "saw-sql:displayFormula"))
            assignFromUtf8(col.name, formula);
        col.ordinal = static_cast<int32_t>(offset) + position;
        if (isKsidName(col.name, rules)) {
            col.ksid = 1;
            col.sqlType = sqltype::WVARCHAR;
            col.nullable = 0;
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
            const int16_t nullType = rules.synchronous ? col.serverType : col.sqlType;
            col.nullable = (nullType == sqltype::TYPE_DATE || nullType == sqltype::TYPE_TIMESTAMP) ? 1 : 0;
        }
        rs.columns().push_back(std::move(col));
    }
    return offset;
}

// Appends the Row children of the rowset element, at most limit rows
// (0 = no limit).
void readRows(const XmlNode* rowsetElement, ResultSet& rs, size_t offset, const QueryOptions& options,
              const RowsetRules& rules, uint64_t limit)
{
    const size_t n = rs.columns().size();
    // Every KSID cell of a row carries that row's number, counted from the
    // first row number of the page.
    uint64_t rowNumber = options.ksidFirstRow;
    uint64_t count = 0;
    for (XmlNode* row = xmlChild(rowsetElement, "Row"); row; row = xmlNext(row)) {
        if (limit != 0 && count >= limit)
            break;
        ResultRow cells(n);
        for (XmlNode* cell = row->first_node(); cell; cell = cell->next_sibling()) {
            if (cell->type() != rapidxml::node_element)
                continue;
            const long column = cellColumn(cell);
            if (column < 0)
                continue;
            const size_t index = static_cast<size_t>(column) + offset;
            if (index >= n)
                continue;
            if (rs.columns()[index].ksid) {
                if (rules.numberKsid)
                    cells[index] = std::to_wstring(rowNumber);
                continue;
            }
            assignCellText(cells[index], cell);
        }
        rs.rows().push_back(std::move(cells));
        ++count;
        ++rowNumber;
    }
}

} // namespace

void readReportRows(const XmlNode* rowsetElement, ResultSet& rs, size_t offset)
{
    static const QueryOptions kDefaults;
    readRows(rowsetElement, rs, offset, kDefaults, RowsetRules{false, false, true}, 0);
}

int parseRowsetSchema(CQuorvane& client, QueryRequest& request, const XmlNode* rowsetNode)
{
    return parseRowsetSchema(client, request, xmlText(rowsetNode));
}

int parseRowsetSchema(CQuorvane& client, QueryRequest& request, std::string rowsetText)
{
    XmlDocument rowset;
    if (parseRowsetXML(rowset, std::move(rowsetText)) != 0 || rowset.empty())
        return 2;
    ResultSet& rs = *request.resultSet;
    static const QueryOptions kDefaults;
    const QueryOptions& options = request.options ? *request.options : kDefaults;
    const int family = (client.settings ? client.settings : &getAppConstants())->clientFamily();
    const RowsetRules rules{family == 2, family == 2, false};

    size_t offset = 0;
    XmlNode* sequence = xmlPath(rowset.top("rowset"), {"xsd:schema", "xsd:complexType", "xsd:sequence"});
    if (sequence) {
        offset = readSchema(sequence, rs, options, family, rules);
    } else if (!options.ksidReplaced && family != 2 && family != 3 && !rs.columns().empty() &&
               rs.columns()[0].ksid && rs.columns()[0].name == L"KSID") {
        // Later pages come without a schema: their cells still belong after
        // the KSID column the first page put in front.
        offset = 1;
    }
    // Every Row of the page is taken: a server that sends more than the page
    // size asked for still loses none of them.
    readRows(rowset.first(), rs, offset, options, rules, 0);
    return 0;
}

void parseRowsetSync(std::string rowsetText, ResultSet& rs, const QueryOptions& options)
{
    XmlDocument rowset;
    if (parseRowsetXML(rowset, std::move(rowsetText)) != 0 || rowset.empty())
        return;
    XmlNode* top = rowset.top("rowset");
    XmlNode* schema = xmlChild(top, "xsd:schema");
    if (!top || !schema)
        return;
    const int family = getAppConstants().clientFamily();
    const RowsetRules rules{family == 2 || family == 3, family == 2 || family == 3, true};
    size_t offset = 0;
    if (XmlNode* sequence = xmlPath(schema, {"xsd:complexType", "xsd:sequence"}))
        offset = readSchema(sequence, rs, options, family, rules);
    if (xmlChild(rowset.first(), "Row"))
        rs.rows().clear();
    readRows(rowset.first(), rs, offset, options, rules, 0);
}
