// Generated client SQL for the rewrite benchmark and the rewrite golden test:
// Tableau-shaped queries of about 70 B (short), 2 KB (medium: joins, CASE,
// aggregates, a derived table, an IN list), 20 KB and 200 KB (many select items
// and a long IN list, as filters on many values give). ASCII only.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qvbench
{

inline std::string corpusSelectItem(int i)
{
    switch (i % 4) {
    case 0:
        return "\"Orders\".\"Customer Name " + std::to_string(i) + "\" AS \"cust_" + std::to_string(i) + "\"";
    case 1:
        return "SUM(\"Orders\".\"Sales " + std::to_string(i) + "\") AS \"sum_sales_" + std::to_string(i) + "\"";
    case 2:
        return "CASE WHEN \"Orders\".\"Region\" = 'West " + std::to_string(i) + "' THEN 1 ELSE 0 END AS \"is_west_" +
               std::to_string(i) + "\"";
    default:
        return "MAX(\"Orders\".\"Order Date\") AS \"max_date_" + std::to_string(i) + "\"";
    }
}

// A query of about targetBytes: select items and an IN list grow until it is that long.
inline std::string generatedQuery(std::size_t targetBytes)
{
    std::string items = corpusSelectItem(0);
    int n = 1;
    std::string inList = "'Value 0'";
    int v = 1;
    auto text = [&] {
        return "SELECT " + items +
               " FROM \"Sales\".\"Orders\" \"Orders\" INNER JOIN (SELECT \"Customers\".\"Customer Id\" AS \"cid\", "
               "COUNT(1) AS \"cnt\" FROM \"Sales\".\"Customers\" \"Customers\" GROUP BY \"Customers\".\"Customer "
               "Id\") \"t0\" ON (\"Orders\".\"Customer Id\" = \"t0\".\"cid\") WHERE ((\"Orders\".\"Category\" IN (" +
               inList + ")) AND (\"Orders\".\"Quantity\" > 3)) GROUP BY 1, 3 HAVING (COUNT(1) > 0)";
    };
    // Grow the two parts alike: items to about a third, the IN list the rest.
    const std::size_t frame = text().size() - items.size() - inList.size();
    while (frame + items.size() + inList.size() < targetBytes) {
        if (items.size() * 2 < inList.size() || items.size() < 200)
            items += ", " + corpusSelectItem(n++);
        else
            inList += ", 'Value " + std::to_string(v++) + "'";
    }
    return text();
}

// The benchmark's corpus: name and text.
inline std::vector<std::pair<std::string, std::string>> rewriteCorpus()
{
    return {
        {"short", "SELECT \"Orders\".\"Order Id\" AS \"Order Id\" FROM \"Sales\".\"Orders\" \"Orders\""},
        {"medium", generatedQuery(2 * 1024)},
        {"20k", generatedQuery(20 * 1024)},
        {"200k", generatedQuery(200 * 1024)},
    };
}

} // namespace qvbench
