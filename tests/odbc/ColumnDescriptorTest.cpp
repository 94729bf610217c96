// The implementation row descriptor's text fields: where a query's columns
// come from, and what SQLColAttributeW answers for them.
#include "odbc/ColumnDescriptor.h"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

namespace
{

TEST(ColumnDescriptor, QueryOriginIsTheSubjectAreaAndTableOfTheFromClause)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* schema;
        const wchar_t* table;
    } cases[] = {
        {L"SELECT \"T\".\"Id\" FROM \"Sales\".\"T\"", L"Sales", L"T"},
        {L"select \"T\".\"Id\" from  \"Sales\" . \"T\" where \"T\".\"Id\" = 1", L"Sales", L"T"},
        {L"SELECT a FROM \"Sa\"\"les\".\"T\" ORDER BY 1", L"Sa\"les", L"T"},
        // Two tables of one subject area: the table is not known.
        {L"SELECT a FROM \"S\".\"A\", \"S\".\"B\"", L"S", L""},
        {L"SELECT a FROM \"S\".\"A\" a JOIN \"S\".\"B\" b ON f(a.x, b.y) = 1", L"S", L""},
        {L"SELECT a FROM \"S\".\"A\" a JOIN \"S\".\"B\" b ON CONCAT(\"A\".\"x\", \"B\".\"y\") = 'x'", L"S", L""},
        {L"SELECT a FROM \"S\".\"A\", \"R\".\"B\"", L"", L""},
        // A FROM inside a literal is text; a sub-query's origin is not known.
        {L"SELECT 'FROM \"X\".\"Y\"' FROM \"S\".\"T\"", L"S", L"T"},
        {L"SELECT a FROM (SELECT b FROM \"S\".\"T\") q", L"", L""},
        {L"SELECT 1", L"", L""},
        {L"SELECT a FROM \"S\"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        const ColumnOrigin o = queryOrigin(c.text, L"http://srv");
        EXPECT_EQ(o.catalog, L"http://srv");
        EXPECT_EQ(o.schema, c.schema);
        EXPECT_EQ(o.table, c.table);
    }
}

TEST(ColumnDescriptor, TextFieldsComeFromTheColumnAndItsOrigin)
{
    ColumnInfo column;
    column.name = L"Amount";
    column.typeName = L"double";
    const ColumnOrigin origin{L"http://srv", L"Sales", L"T"};
    fillDescriptorFields(column, origin);
    const std::pair<int, const wchar_t*> expected[] = {
        {SQL_DESC_TYPE_NAME, L"double"},
        {SQL_DESC_TABLE_NAME, L"T"},
        {SQL_DESC_BASE_TABLE_NAME, L"T"},
        {SQL_DESC_SCHEMA_NAME, L"Sales"},
        {SQL_DESC_CATALOG_NAME, L"http://srv"},
        {SQL_DESC_LABEL, L"Amount"},
        {SQL_DESC_NAME, L"Amount"},
        {SQL_DESC_BASE_COLUMN_NAME, L"Amount"},
        {SQL_DESC_LITERAL_PREFIX, L""},
    };
    for (const auto& e : expected) {
        const std::wstring* value = descriptorText(column, e.first);
        ASSERT_NE(value, nullptr) << e.first;
        EXPECT_EQ(*value, e.second) << e.first;
    }
    EXPECT_EQ(descriptorText(column, SQL_DESC_COUNT), nullptr);

    // The server's table heading names the column's own table.
    column.tableName = L"Fact - Transaction Items";
    fillDescriptorFields(column, origin);
    EXPECT_EQ(*descriptorText(column, SQL_DESC_TABLE_NAME), L"Fact - Transaction Items");
}

} // namespace
