/*
 * Answers SQLGetInfo questions by numeric information type. infoAnswer first handles the few types
 * whose answer depends on the connection or on the pbiOrQlik flag, then looks the rest up in a
 * constant table that is built on first use. Each answer carries a kind (16-bit number, 32-bit
 * number or text) next to its value. infoTypeName is a separate lookup from the same ids to their
 * ODBC names, and the two tables are kept in step by hand.
 */
#include "odbc/DriverInfo.h"

#include <sql.h>
#include <sqlext.h>

#include <map>
#include <utility>

namespace
{
using Kind = InfoAnswer::Kind;

// The value is held in the same 32-bit member for both number kinds; only the kind tells the
// width. ODBC fixes that width for each information type, and an application may pass a two-byte
// variable for a 16-bit one, so choosing u32 by mistake could overwrite its neighbour.
InfoAnswer u16(uint32_t v)
{
    return {Kind::UInt16, v, {}};
}
InfoAnswer u32(uint32_t v)
{
    return {Kind::UInt32, v, {}};
}
InfoAnswer text(const wchar_t* t)
{
    return {Kind::Text, 0, t};
}

// Holds the answers that are the same for every connection. The ids handled in the switch of
// infoAnswer have no entry here, and an entry added for one of them would have no effect, because
// the switch returns first.
const std::map<int, InfoAnswer>& fixedAnswers()
{
    // A function-local static is initialised once, even when several threads make the first call
    // together. The map is const afterwards, so later lookups need no lock.
    static const std::map<int, InfoAnswer> table = [] {
        std::map<int, InfoAnswer> m;
        // Gives one answer to a list of ids. It assigns through operator[], so if an id is listed
        // twice the later put silently wins. Ids are mostly grouped by equal value and kind, not
        // by meaning: before changing a number, take the id concerned out of its group.
        auto put = [&m](std::initializer_list<int> ids, const InfoAnswer& a) {
            for (int id : ids)
                m[id] = a;
        };
        // For the size and count limits in this group, such as SQL_MAX_COLUMNS_IN_SELECT (100),
        // ODBC reads zero as no limit or an unknown one, not as none allowed. For SQL_TXN_CAPABLE
        // (46) zero is SQL_TC_NONE.
        put({0, 1, 12, 22, 30, 31, 32, 33, 34, 35, 46, 75, 84, 97, 98, 99, 100, 101, 106, 107, 116}, u16(0));
        put({6}, text(L"Quorvane Driver"));
        put({7}, text(L"5.12.0"));
        put({8, 44, 117, 118, 152}, u32(1));
        put({9, 74}, u16(2));
        // The Driver Manager answers SQL_ODBC_VER itself, as it does SQL_DM_VER (171) below, so
        // these texts matter only to a caller that reaches the driver without one.
        put({10}, text(L"03.80.0000"));
        put({11, 20, 21, 36, 103, 111}, text(L"N"));
        // One backslash once the C++ escape is resolved. Applications put it before % or _ in the
        // pattern arguments of catalog functions to match the character itself, so the code that
        // reads those patterns has to honour the same character.
        put({14}, text(L"\\"));
        put({15, 23, 24, 85, 114}, u16(1));
        put({40, 89, 94, 10004}, text(L""));
        put({17}, text(L"Quorvane"));
        // SQL_DATA_SOURCE_READ_ONLY (25) is among these and agrees with the zero given below for
        // SQL_POSITIONED_STATEMENTS (80) and SQL_INSERT_STATEMENT (172).
        put({19, 25, 27, 37, 38, 87, 113, 10002, 10003}, text(L"Y"));
        put({28}, u16(4));
        // A single double quote character, which applications put on both sides of an identifier
        // when they generate SQL.
        put({29}, text(L"\""));
        put({39}, text(L"schema"));
        put({41}, text(L"."));
        put({42}, text(L"catalog"));
        put({48, 83, 96}, u32(3));
        put({45}, text(L"Table"));
        // Equal numbers with different meanings: the bits of SQL_NUMERIC_FUNCTIONS (49) stand for
        // scalar functions, those of the four SQL_CONVERT_* ids for target data types. A change
        // meant for one must not reach the other.
        put({49, 56, 70, 122, 126}, u32(0xFFFFFF));
        put({50}, u32(0x77FFF));
        put({51, 155}, u32(7));
        put({52}, u32(0xFFFFF));
        // For a SQL_CONVERT_* id the mask lists the types that the CONVERT function can turn this
        // source type into. The seven sources here, from SQL_CONVERT_BIGINT (53) to
        // SQL_CONVERT_TINYINT (68), share one set of targets.
        put({53, 59, 60, 61, 64, 65, 68}, u32(0xF87FFF));
        put({54, 69, 71}, u32(0xE40F01));
        put({55}, u32(0xE47FFF));
        put({57}, u32(0xE28F01));
        put({58, 63}, u32(0xF863FF));
        put({62, 125}, u32(0xFBF3FF));
        put({66}, u32(0xE30F01));
        put({67}, u32(0xE38F01));
        // Zero reads differently by id: no capability at all for the bit masks, such as the
        // dynamic and keyset cursor attributes (144, 145, 150, 151), but no fixed or known limit
        // for sizes such as SQL_MAX_STATEMENT_LEN (105).
        put({80,  82,  102, 104, 105, 108, 112,  120,   121,   127,   128,   129,   130,  131, 132,
             133, 134, 136, 137, 138, 139, 140,  141,   142,   143,   144,   145,   148,  149, 150,
             151, 156, 157, 159, 170, 172, 1750, 10001, 10021, 10022, 10023, 10024, 10025},
            u32(0));
        // SQL_INTEGRITY is a "Y"/"N" text in ODBC; the server enforces no
        // integrity constraints.
        put({SQL_INTEGRITY}, text(L"N"));
        // One set of parameters per execution (Note_parameter_sets in
        // odbc/StatementOps.cpp): no array runs a query, and no array's
        // row counts come one by one.
        put({SQL_PARAM_ARRAY_SELECTS}, u32(SQL_PAS_NO_SELECT));
        // This is an enumerated code and not a mask: SQL_PARC_NO_BATCH is 2, so a plain zero would
        // not say the same.
        put({SQL_PARAM_ARRAY_ROW_COUNTS}, u32(SQL_PARC_NO_BATCH));
        // No transactions (SQL_TXN_CAPABLE is SQL_TC_NONE): no isolation
        // level either.
        put({SQL_DEFAULT_TXN_ISOLATION, SQL_TXN_ISOLATION_OPTION}, u32(0));
        // The cursor: read only, moving forward by rowsets of the row array
        // size, positioned on a row of the rowset with SQLSetPos for
        // SQLGetData, which reads any column in any order, bound or not, on
        // any row of the rowset.
        put({SQL_SCROLL_CONCURRENCY}, u32(SQL_SCCO_READ_ONLY));
        put({SQL_LOCK_TYPES}, u32(SQL_LCK_NO_CHANGE));
        // SQLSetPos is offered for moving to a row only, not for refresh, update or delete.
        put({SQL_POS_OPERATIONS}, u32(SQL_POS_POSITION));
        // The four flags are 1, 2, 4 and 8, so the answer is 15. Applications rely on them:
        // without SQL_GD_BLOCK, for example, they would have to avoid SQLGetData on rowsets of
        // more than one row.
        put({SQL_GETDATA_EXTENSIONS}, u32(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BLOCK | SQL_GD_BOUND));
        // 0x1 | 0x200 gives 0x201. The position bit has to agree with SQL_POS_OPERATIONS above,
        // since applications may consult either.
        put({SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1}, u32(SQL_CA1_NEXT | SQL_CA1_POS_POSITION));
        // Read-only concurrency is the only bit for both cursor types, in line with
        // SQL_SCROLL_CONCURRENCY.
        put({SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, SQL_STATIC_CURSOR_ATTRIBUTES2}, u32(SQL_CA2_READ_ONLY_CONCURRENCY));
        // unixODBC loads its cursor library for a connection with
        // SQL_CUR_USE_IF_NEEDED (PHP's PDO_ODBC by default) unless the static
        // cursor attributes hold SQL_CA1_ABSOLUTE, and that library cannot
        // wrap a driver with only wide entry points: every statement of such
        // a connection would fail. The bit keeps the library out; the driver
        // grants no static cursor (SQL_SCROLL_OPTIONS says forward only, and
        // SQL_ATTR_CURSOR_TYPE stays SQL_CURSOR_FORWARD_ONLY).
        put({SQL_STATIC_CURSOR_ATTRIBUTES1}, u32(SQL_CA1_NEXT | SQL_CA1_ABSOLUTE | SQL_CA1_POS_POSITION));
        put({77}, text(L"03.80"));
        put({166}, u32(2));
        put({86}, u32(256));
        put({91}, u32(21));
        put({93}, u16(3));
        put({95}, u32(31));
        put({109, 110}, u32(0x1FF));
        put({115, 169}, u32(0x7F));
        put({119}, u32(0xFFFF));
        put({123}, u32(0xF06F1F));
        put({124}, u32(0xE86F1F));
        put({158, 162}, u32(16));
        put({160}, u32(0x3F07));
        put({161}, u32(0x15A));
        put({163}, u32(15));
        put({164}, u32(6));
        put({165}, u32(13));
        put({171}, text(L"03.80.0000.0000"));
        put({173}, u32(0x1E00F01));
        put({10000}, text(L"1995"));
        // ODBC defines SQL_MAX_IDENTIFIER_LEN as a 16-bit value, hence u16 here among 32-bit
        // neighbours.
        put({10005}, u16(256));
        return m;
    }();
    return table;
}
} // namespace

// The connection's texts come in as arguments, so nothing about a connection is stored here. For
// example, type 81 matches no case and gets 15 from the table, while type 2 returns dataSourceName
// without touching it.
InfoAnswer infoAnswer(int infoType, bool pbiOrQlik, const std::wstring& dataSourceName, const std::wstring& userName,
                      const std::wstring& serverName, const std::wstring& dbmsVersion)
{
    switch (infoType) {
    case 2:
        return {Kind::Text, 0, dataSourceName}; // SQL_DATA_SOURCE_NAME
    case 13:
        return {Kind::Text, 0, serverName}; // SQL_SERVER_NAME: the connection's server
    case 16:
        // SQL_DATABASE_NAME: the current catalog, the SERVER text that the
        // catalog functions' *_CAT columns and SQL_ATTR_CURRENT_CATALOG give.
        return {Kind::Text, 0, serverName};
    case 18: // SQL_DBMS_VER: as the server reported it at logon
        // An empty version, when none was reported, is replaced by a fixed text in the digit
        // layout ODBC prescribes, so the application still has something to parse.
        return {Kind::Text, 0, dbmsVersion.empty() ? std::wstring(L"01.00.0000") : dbmsVersion};
    case 47:
        return {Kind::Text, 0, userName}; // SQL_USER_NAME: the user, not the keyword
    case 88:
        return u16(pbiOrQlik ? 4 : 1); // SQL_GROUP_BY
    case 90:
        // "N" tells applications that they may order by a column missing from the select list; "Y"
        // tells them that it must be selected too.
        return text(pbiOrQlik ? L"N" : L"Y"); // SQL_ORDER_BY_COLUMNS_IN_SELECT
    case 92:
        // SQL_CATALOG_USAGE: a catalog name (the SERVER text) is taken in the
        // statements the driver runs, its queries; there are no procedures,
        // table, index or privilege definitions to take one.
        return u32(pbiOrQlik ? 0 : SQL_CU_DML_STATEMENTS);
    default:
        break;
    }
    auto it = fixedAnswers().find(infoType);
    // An id without an entry gives a default-constructed InfoAnswer. That includes the handle
    // types 3, 4, 5, 76 and 135, which have names below but no answer here; the Driver Manager
    // deals with those itself.
    return it == fixedAnswers().end() ? InfoAnswer() : it->second;
}

// Gives the ODBC name of an information type. The result points to a string literal, so it stays
// valid for the life of the program and must not be freed.
const wchar_t* infoTypeName(int infoType)
{
    // A name here does not mean that infoAnswer knows the type. A new information type needs an
    // entry here as well as its answer above.
    static const std::map<int, const wchar_t*> names = {
        {0, L"SQL_ACTIVE_CONNECTIONS"},
        {1, L"SQL_ACTIVE_STATEMENTS"},
        {2, L"SQL_DATA_SOURCE_NAME"},
        {3, L"SQL_DRIVER_HDBC"},
        {4, L"SQL_DRIVER_HENV"},
        {5, L"SQL_DRIVER_HSTMT"},
        {6, L"SQL_DRIVER_NAME"},
        {7, L"SQL_DRIVER_VER"},
        {8, L"SQL_FETCH_DIRECTION"},
        {9, L"SQL_ODBC_API_CONFORMANCE"},
        {10, L"SQL_ODBC_VER"},
        {11, L"SQL_ROW_UPDATES"},
        {12, L"SQL_ODBC_SAG_CLI_CONFORMANCE"},
        {13, L"SQL_SERVER_NAME"},
        {14, L"SQL_SEARCH_PATTERN_ESCAPE"},
        {15, L"SQL_ODBC_SQL_CONFORMANCE"},
        {16, L"SQL_DATABASE_NAME"},
        {17, L"SQL_DBMS_NAME"},
        {18, L"SQL_DBMS_VER"},
        {19, L"SQL_ACCESSIBLE_TABLES"},
        {20, L"SQL_ACCESSIBLE_PROCEDURES"},
        {21, L"SQL_PROCEDURES"},
        {22, L"SQL_CONCAT_NULL_BEHAVIOR"},
        {23, L"SQL_CURSOR_COMMIT_BEHAVIOR"},
        {24, L"SQL_CURSOR_ROLLBACK_BEHAVIOR"},
        {25, L"SQL_DATA_SOURCE_READ_ONLY"},
        {26, L"SQL_DEFAULT_TXN_ISOLATION"},
        {27, L"SQL_EXPRESSIONS_IN_ORDERBY"},
        {28, L"SQL_IDENTIFIER_CASE"},
        {29, L"SQL_IDENTIFIER_QUOTE_CHAR"},
        {30, L"SQL_MAX_COLUMN_NAME_LEN"},
        {31, L"SQL_MAX_CURSOR_NAME_LEN"},
        {32, L"SQL_MAX_SCHEMA_NAME_LEN"},
        {33, L"SQL_MAX_PROCEDURE_NAME_LEN"},
        {34, L"SQL_MAX_CATALOG_NAME_LEN"},
        {35, L"SQL_MAX_TABLE_NAME_LEN"},
        {36, L"SQL_MULT_RESULT_SETS"},
        {37, L"SQL_MULTIPLE_ACTIVE_TXN"},
        {38, L"SQL_OUTER_JOINS"},
        {39, L"SQL_SCHEMA_TERM"},
        {40, L"SQL_PROCEDURE_TERM"},
        {41, L"SQL_CATALOG_NAME_SEPARATOR"},
        {42, L"SQL_CATALOG_TERM"},
        {43, L"SQL_SCROLL_CONCURRENCY"},
        {44, L"SQL_SCROLL_OPTIONS"},
        {45, L"SQL_TABLE_TERM"},
        {46, L"SQL_TXN_CAPABLE"},
        {47, L"SQL_USER_NAME"},
        {48, L"SQL_CONVERT_FUNCTIONS"},
        {49, L"SQL_NUMERIC_FUNCTIONS"},
        {50, L"SQL_STRING_FUNCTIONS"},
        {51, L"SQL_SYSTEM_FUNCTIONS"},
        {52, L"SQL_TIMEDATE_FUNCTIONS"},
        {53, L"SQL_CONVERT_BIGINT"},
        {54, L"SQL_CONVERT_BINARY"},
        {55, L"SQL_CONVERT_BIT"},
        {56, L"SQL_CONVERT_CHAR"},
        {57, L"SQL_CONVERT_DATE"},
        {58, L"SQL_CONVERT_DECIMAL"},
        {59, L"SQL_CONVERT_DOUBLE"},
        {60, L"SQL_CONVERT_FLOAT"},
        {61, L"SQL_CONVERT_INTEGER"},
        {62, L"SQL_CONVERT_LONGVARCHAR"},
        {63, L"SQL_CONVERT_NUMERIC"},
        {64, L"SQL_CONVERT_REAL"},
        {65, L"SQL_CONVERT_SMALLINT"},
        {66, L"SQL_CONVERT_TIME"},
        {67, L"SQL_CONVERT_TIMESTAMP"},
        {68, L"SQL_CONVERT_TINYINT"},
        {69, L"SQL_CONVERT_VARBINARY"},
        {70, L"SQL_CONVERT_VARCHAR"},
        {71, L"SQL_CONVERT_LONGVARBINARY"},
        {72, L"SQL_TXN_ISOLATION_OPTION"},
        {73, L"SQL_INTEGRITY"},
        {74, L"SQL_CORRELATION_NAME"},
        {75, L"SQL_NON_NULLABLE_COLUMNS"},
        {76, L"SQL_DRIVER_HLIB"},
        {77, L"SQL_DRIVER_ODBC_VER"},
        {78, L"SQL_LOCK_TYPES"},
        {79, L"SQL_POS_OPERATIONS"},
        {80, L"SQL_POSITIONED_STATEMENTS"},
        {81, L"SQL_GETDATA_EXTENSIONS"},
        {82, L"SQL_BOOKMARK_PERSISTENCE"},
        {83, L"SQL_STATIC_SENSITIVITY"},
        {84, L"SQL_FILE_USAGE"},
        {85, L"SQL_NULL_COLLATION"},
        {86, L"SQL_ALTER_TABLE"},
        {87, L"SQL_COLUMN_ALIAS"},
        {88, L"SQL_GROUP_BY"},
        {89, L"SQL_KEYWORDS"},
        {90, L"SQL_ORDER_BY_COLUMNS_IN_SELECT"},
        {91, L"SQL_SCHEMA_USAGE"},
        {92, L"SQL_CATALOG_USAGE"},
        {93, L"SQL_QUOTED_IDENTIFIER_CASE"},
        {94, L"SQL_SPECIAL_CHARACTERS"},
        {95, L"SQL_SUBQUERIES"},
        {96, L"SQL_UNION"},
        {97, L"SQL_MAX_COLUMNS_IN_GROUP_BY"},
        {98, L"SQL_MAX_COLUMNS_IN_INDEX"},
        {99, L"SQL_MAX_COLUMNS_IN_ORDER_BY"},
        {100, L"SQL_MAX_COLUMNS_IN_SELECT"},
        {101, L"SQL_MAX_COLUMNS_IN_TABLE"},
        {102, L"SQL_MAX_INDEX_SIZE"},
        {103, L"SQL_MAX_ROW_SIZE_INCLUDES_LONG"},
        {104, L"SQL_MAX_ROW_SIZE"},
        {105, L"SQL_MAX_STATEMENT_LEN"},
        {106, L"SQL_MAX_TABLES_IN_SELECT"},
        {107, L"SQL_MAX_USER_NAME_LEN"},
        {108, L"SQL_MAX_CHAR_LITERAL_LEN"},
        {109, L"SQL_TIMEDATE_ADD_INTERVALS"},
        {110, L"SQL_TIMEDATE_DIFF_INTERVALS"},
        {111, L"SQL_NEED_LONG_DATA_LEN"},
        {112, L"SQL_MAX_BINARY_LITERAL_LEN"},
        {113, L"SQL_LIKE_ESCAPE_CLAUSE"},
        {114, L"SQL_CATALOG_LOCATION"},
        {115, L"SQL_OJ_CAPABILITIES"},
        {116, L"SQL_ACTIVE_ENVIRONMENTS"},
        {117, L"SQL_ALTER_DOMAIN"},
        {118, L"SQL_SQL_CONFORMANCE"},
        {119, L"SQL_DATETIME_LITERALS"},
        {120, L"SQL_BATCH_ROW_COUNT"},
        {121, L"SQL_BATCH_SUPPORT"},
        {122, L"SQL_CONVERT_WCHAR"},
        {123, L"SQL_CONVERT_INTERVAL_DAY_TIME"},
        {124, L"SQL_CONVERT_INTERVAL_YEAR_MONTH"},
        {125, L"SQL_CONVERT_WLONGVARCHAR"},
        {126, L"SQL_CONVERT_WVARCHAR"},
        {127, L"SQL_CREATE_ASSERTION"},
        {128, L"SQL_CREATE_CHARACTER_SET"},
        {129, L"SQL_CREATE_COLLATION"},
        {130, L"SQL_CREATE_DOMAIN"},
        {131, L"SQL_CREATE_SCHEMA"},
        {132, L"SQL_CREATE_TABLE"},
        {133, L"SQL_CREATE_TRANSLATION"},
        {134, L"SQL_CREATE_VIEW"},
        {135, L"SQL_DRIVER_HDESC"},
        {136, L"SQL_DROP_ASSERTION"},
        {137, L"SQL_DROP_CHARACTER_SET"},
        {138, L"SQL_DROP_COLLATION"},
        {139, L"SQL_DROP_DOMAIN"},
        {140, L"SQL_DROP_SCHEMA"},
        {141, L"SQL_DROP_TABLE"},
        {142, L"SQL_DROP_TRANSLATION"},
        {143, L"SQL_DROP_VIEW"},
        {144, L"SQL_DYNAMIC_CURSOR_ATTRIBUTES1"},
        {145, L"SQL_DYNAMIC_CURSOR_ATTRIBUTES2"},
        {146, L"SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1"},
        {147, L"SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2"},
        {148, L"SQL_INDEX_KEYWORDS"},
        {149, L"SQL_INFO_SCHEMA_VIEWS"},
        {150, L"SQL_KEYSET_CURSOR_ATTRIBUTES1"},
        {151, L"SQL_KEYSET_CURSOR_ATTRIBUTES2"},
        {152, L"SQL_ODBC_INTERFACE_CONFORMANCE"},
        {153, L"SQL_PARAM_ARRAY_ROW_COUNTS"},
        {154, L"SQL_PARAM_ARRAY_SELECTS"},
        {155, L"SQL_SQL92_DATETIME_FUNCTIONS"},
        {156, L"SQL_SQL92_FOREIGN_KEY_DELETE_RULE"},
        {157, L"SQL_SQL92_FOREIGN_KEY_UPDATE_RULE"},
        {158, L"SQL_SQL92_GRANT"},
        {159, L"SQL_SQL92_NUMERIC_VALUE_FUNCTIONS"},
        {160, L"SQL_SQL92_PREDICATES"},
        {161, L"SQL_SQL92_RELATIONAL_JOIN_OPERATORS"},
        {162, L"SQL_SQL92_REVOKE"},
        {163, L"SQL_SQL92_ROW_VALUE_CONSTRUCTOR"},
        {164, L"SQL_SQL92_STRING_FUNCTIONS"},
        {165, L"SQL_SQL92_VALUE_EXPRESSIONS"},
        {166, L"SQL_STANDARD_CLI_CONFORMANCE"},
        {167, L"SQL_STATIC_CURSOR_ATTRIBUTES1"},
        {168, L"SQL_STATIC_CURSOR_ATTRIBUTES2"},
        {169, L"SQL_AGGREGATE_FUNCTIONS"},
        {170, L"SQL_DDL_INDEX"},
        {171, L"SQL_DM_VER"},
        {172, L"SQL_INSERT_STATEMENT"},
        {173, L"SQL_CONVERT_GUID"},
        {1750, L"SQL_DTC_TRANSITION_COST"},
        {10000, L"SQL_XOPEN_CLI_YEAR"},
        {10001, L"SQL_CURSOR_SENSITIVITY"},
        {10002, L"SQL_DESCRIBE_PARAMETER"},
        {10003, L"SQL_CATALOG_NAME"},
        {10004, L"SQL_COLLATION_SEQ"},
        {10005, L"SQL_MAX_IDENTIFIER_LEN"},
        {10021, L"SQL_ASYNC_MODE"},
        {10022, L"SQL_MAX_ASYNC_CONCURRENT_STATEMENTS"},
        {10023, L"SQL_ASYNC_DBC_FUNCTIONS"},
        {10024, L"SQL_DRIVER_AWARE_POOLING_SUPPORTED"},
        {10025, L"SQL_ASYNC_NOTIFICATION"},
    };
    auto it = names.find(infoType);
    // Never null: an id outside the table, such as 174, gives the fixed text.
    return it == names.end() ? L"Not Known" : it->second;
}
