// Catalog exports: tables, columns and the key, statistics and special-column
// lists. Null names are empty texts (Note_catalog_arguments), except where
// ODBC wants a name (HY009: checkNullNames); a negative length other than
// SQL_NTS is the caller's error (HY090).
#include "odbc/CatalogOps.h"
#include "odbc/Dispatch.h"

#include <initializer_list>

namespace
{

struct NameArg {
    SQLWCHAR* text;
    SQLSMALLINT length;
    const wchar_t* role = L"name"; // what the argument names, for the message
};

// HY090 for a name whose length is neither SQL_NTS nor a count.
void checkLengths(std::initializer_list<NameArg> args)
{
    for (const NameArg& arg : args) {
        if (arg.text && !isValidLength(arg.length))
            throw OdbcError(SqlState::InvalidLength);
    }
}

// HY009 for a name argument ODBC does not let be a null pointer: the ones
// every call needs (the table of the key, statistics, special-column and
// column-privilege lists), and, with SQL_ATTR_METADATA_ID on, every name
// argument, each then an identifier (catalogs are supported, so the catalog
// argument too). With the attribute off a null pattern means "all".
void checkNullNames(const CKSodbcStatement& stmt, std::initializer_list<NameArg> names,
                    std::initializer_list<NameArg> required = {})
{
    for (const NameArg& arg : required) {
        if (!arg.text)
            throw OdbcError(SqlState::InvalidNullPointer, std::wstring(L"the ") + arg.role + L" is a null pointer");
    }
    SQLULEN metadataId = SQL_FALSE;
    if (!stmt.getIntAttribute(SQL_ATTR_METADATA_ID, metadataId) || metadataId != SQL_TRUE)
        return;
    for (const NameArg& arg : names) {
        if (!arg.text)
            throw OdbcError(SqlState::InvalidNullPointer,
                            std::wstring(L"the ") + arg.role +
                                L" is a null pointer, and with SQL_ATTR_METADATA_ID on every name argument is an "
                                L"identifier that must be given");
    }
}

std::wstring nameOf(const NameArg& arg)
{
    return arg.text ? fromSqlW(arg.text, arg.length, (std::wstring(L"the ") + arg.role).c_str()) : std::wstring();
}

CatalogArgsGiven givenOf(const NameArg& catalog, const NameArg& schema, const NameArg& table)
{
    return CatalogArgsGiven{catalog.text != nullptr, schema.text != nullptr, table.text != nullptr};
}

} // namespace

QV_EXPORT SQLRETURN SQL_API SQLTablesW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength, SQLWCHAR* schema,
                                       SQLSMALLINT schemaLength, SQLWCHAR* table, SQLSMALLINT tableLength,
                                       SQLWCHAR* type, SQLSMALLINT typeLength)
{
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"}, y{type, typeLength};
        checkLengths({c, s, t, y});
        checkNullNames(stmt, {c, s, t}); // the table type list is no name
        KSLOGF(TL_FUNC, "SQLTablesW", L"catalog:%ws, schema:%ws, table:%ws, type:%ws", nameOf(c), nameOf(s), nameOf(t),
               nameOf(y));
        return catalogTables(stmt, nameOf(c), nameOf(s), nameOf(t), nameOf(y), givenOf(c, s, t));
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColumnsW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength, SQLWCHAR* schema,
                                        SQLSMALLINT schemaLength, SQLWCHAR* table, SQLSMALLINT tableLength,
                                        SQLWCHAR* column, SQLSMALLINT columnLength)
{
    KSLOGF(TL_FUNC, "SQLColumnsW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"}, n{column, columnLength, L"column name"};
        checkLengths({c, s, t, n});
        checkNullNames(stmt, {c, s, t, n});
        KSLOG(TL_INFO, L" cat[%ws] sch[%ws] tbl[%ws]", nameOf(c), nameOf(s), nameOf(t));
        CatalogArgsGiven given = givenOf(c, s, t);
        // An empty pattern matches only an empty name; with
        // SQL_ATTR_METADATA_ID on, an empty identifier narrows nothing.
        SQLULEN metadataId = SQL_FALSE;
        const bool patterns = !stmt.getIntAttribute(SQL_ATTR_METADATA_ID, metadataId) || metadataId != SQL_TRUE;
        given.emptyColumnPattern = patterns && n.text != nullptr && nameOf(n).empty();
        return catalogColumns(stmt, nameOf(c), nameOf(s), nameOf(t), nameOf(n), given);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                            SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                            SQLSMALLINT tableLength)
{
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"};
        checkLengths({c, s, t});
        checkNullNames(stmt, {c, s, t}, {t});
        KSLOGF(TL_FUNC, "SQLPrimaryKeysW", L"stmt:%p catalog:%ws, schema:%ws, table:%ws", handle, nameOf(c), nameOf(s),
               nameOf(t));
        return catalogEmptyList(stmt, EmptyCatalogList::PrimaryKeys);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT handle, SQLWCHAR* pkCatalog, SQLSMALLINT pkCatalogLength,
                                            SQLWCHAR* pkSchema, SQLSMALLINT pkSchemaLength, SQLWCHAR* pkTable,
                                            SQLSMALLINT pkTableLength, SQLWCHAR* fkCatalog, SQLSMALLINT fkCatalogLength,
                                            SQLWCHAR* fkSchema, SQLSMALLINT fkSchemaLength, SQLWCHAR* fkTable,
                                            SQLSMALLINT fkTableLength)
{
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg pc{pkCatalog, pkCatalogLength, L"primary key's catalog name"},
            ps{pkSchema, pkSchemaLength, L"primary key's schema name"},
            pt{pkTable, pkTableLength, L"primary key's table name"},
            fc{fkCatalog, fkCatalogLength, L"foreign key's catalog name"},
            fs{fkSchema, fkSchemaLength, L"foreign key's schema name"},
            ft{fkTable, fkTableLength, L"foreign key's table name"};
        checkLengths({pc, ps, pt, fc, fs, ft});
        // One of the two tables must be named.
        if (!pkTable && !fkTable)
            throw OdbcError(SqlState::InvalidNullPointer,
                            L"the primary key's and the foreign key's table names are both null pointers");
        checkNullNames(stmt, {pc, ps, pt, fc, fs, ft});
        KSLOGF(TL_FUNC, "SQLForeignKeysW", L"stmt:%p PK[cat:%ws, schm:%ws, tbl:%ws] PK[cat:%ws, schm:%ws, tbl:%ws]",
               handle, nameOf(pc), nameOf(ps), nameOf(pt), nameOf(fc), nameOf(fs), nameOf(ft));
        return catalogEmptyList(stmt, EmptyCatalogList::ForeignKeys);
    });
}

// The BI server keeps no indexes: the statistics list holds each named
// table's own row and no index rows, whichever indexes were asked for.
QV_EXPORT SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                           SQLSMALLINT tableLength, SQLUSMALLINT unique, SQLUSMALLINT reserved)
{
    KSLOGF(TL_FUNC, "SQLStatisticsW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"};
        checkLengths({c, s, t});
        checkNullNames(stmt, {c, s, t}, {t});
        (void)unique; // no indexes: the table's row answers SQL_INDEX_UNIQUE and SQL_INDEX_ALL alike
        (void)reserved;
        return catalogStatistics(stmt, nameOf(c), nameOf(s), nameOf(t), givenOf(c, s, t));
    });
}

// The BI server keeps no row identifiers: the special-column list is empty,
// but it is a result set, so a client never reads the rows of an earlier one.
QV_EXPORT SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT handle, SQLUSMALLINT identifierType, SQLWCHAR* catalog,
                                               SQLSMALLINT catalogLength, SQLWCHAR* schema, SQLSMALLINT schemaLength,
                                               SQLWCHAR* table, SQLSMALLINT tableLength, SQLUSMALLINT scope,
                                               SQLUSMALLINT nullable)
{
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"};
        checkLengths({c, s, t});
        checkNullNames(stmt, {c, s, t}, {t});
        return catalogEmptyList(stmt, EmptyCatalogList::SpecialColumns);
    });
}

// The BI server grants no privileges through ODBC and has no procedures: the
// four lists are empty result sets with their columns.
QV_EXPORT SQLRETURN SQL_API SQLTablePrivilegesW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                                SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                                SQLSMALLINT tableLength)
{
    KSLOGF(TL_FUNC, "SQLTablePrivilegesW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"};
        checkLengths({c, s, t});
        checkNullNames(stmt, {c, s, t});
        return catalogEmptyList(stmt, EmptyCatalogList::TablePrivileges);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColumnPrivilegesW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                                 SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                                 SQLSMALLINT tableLength, SQLWCHAR* column, SQLSMALLINT columnLength)
{
    KSLOGF(TL_FUNC, "SQLColumnPrivilegesW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            t{table, tableLength, L"table name"}, n{column, columnLength, L"column name"};
        checkLengths({c, s, t, n});
        checkNullNames(stmt, {c, s, t, n}, {t});
        return catalogEmptyList(stmt, EmptyCatalogList::ColumnPrivileges);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLProceduresW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* procedure,
                                           SQLSMALLINT procedureLength)
{
    KSLOGF(TL_FUNC, "SQLProceduresW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            p{procedure, procedureLength, L"procedure name"};
        checkLengths({c, s, p});
        checkNullNames(stmt, {c, s, p});
        return catalogEmptyList(stmt, EmptyCatalogList::Procedures);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                                 SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* procedure,
                                                 SQLSMALLINT procedureLength, SQLWCHAR* column,
                                                 SQLSMALLINT columnLength)
{
    KSLOGF(TL_FUNC, "SQLProcedureColumnsW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength, L"catalog name"}, s{schema, schemaLength, L"schema name"},
            p{procedure, procedureLength, L"procedure name"}, n{column, columnLength, L"column name"};
        checkLengths({c, s, p, n});
        checkNullNames(stmt, {c, s, p, n});
        return catalogEmptyList(stmt, EmptyCatalogList::ProcedureColumns);
    });
}
