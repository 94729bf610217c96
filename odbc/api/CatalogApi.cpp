// Catalog exports: tables, columns and the key, statistics and special-column
// lists. Null names are empty texts (Note_catalog_arguments); a negative
// length other than SQL_NTS is the caller's error (HY090).
#include "odbc/CatalogOps.h"
#include "odbc/Dispatch.h"

#include <initializer_list>

namespace
{

struct NameArg {
    SQLWCHAR* text;
    SQLSMALLINT length;
};

// HY090 for a name whose length is neither SQL_NTS nor a count.
void checkLengths(std::initializer_list<NameArg> args)
{
    for (const NameArg& arg : args) {
        if (arg.text && !isValidLength(arg.length))
            throw OdbcError(SqlState::InvalidLength);
    }
}

std::wstring nameOf(const NameArg& arg)
{
    return arg.text ? fromSqlW(arg.text, arg.length) : std::wstring();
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
        const NameArg c{catalog, catalogLength}, s{schema, schemaLength}, t{table, tableLength}, y{type, typeLength};
        checkLengths({c, s, t, y});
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
        const NameArg c{catalog, catalogLength}, s{schema, schemaLength}, t{table, tableLength},
            n{column, columnLength};
        checkLengths({c, s, t, n});
        KSLOG(TL_INFO, L" cat[%ws] sch[%ws] tbl[%ws]", nameOf(c), nameOf(s), nameOf(t));
        return catalogColumns(stmt, nameOf(c), nameOf(s), nameOf(t), nameOf(n), givenOf(c, s, t));
    });
}

QV_EXPORT SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                            SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                            SQLSMALLINT tableLength)
{
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const NameArg c{catalog, catalogLength}, s{schema, schemaLength}, t{table, tableLength};
        checkLengths({c, s, t});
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
        const NameArg pc{pkCatalog, pkCatalogLength}, ps{pkSchema, pkSchemaLength}, pt{pkTable, pkTableLength},
            fc{fkCatalog, fkCatalogLength}, fs{fkSchema, fkSchemaLength}, ft{fkTable, fkTableLength};
        checkLengths({pc, ps, pt, fc, fs, ft});
        KSLOGF(TL_FUNC, "SQLForeignKeysW", L"stmt:%p PK[cat:%ws, schm:%ws, tbl:%ws] PK[cat:%ws, schm:%ws, tbl:%ws]",
               handle, nameOf(pc), nameOf(ps), nameOf(pt), nameOf(fc), nameOf(fs), nameOf(ft));
        return catalogEmptyList(stmt, EmptyCatalogList::ForeignKeys);
    });
}

// The BI server keeps no indexes and no row identifiers: both lists are empty,
// but they are result sets, so a client never reads the rows of an earlier one.
QV_EXPORT SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                           SQLSMALLINT tableLength, SQLUSMALLINT unique, SQLUSMALLINT reserved)
{
    KSLOGF(TL_FUNC, "SQLStatisticsW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        checkLengths({{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}});
        return catalogEmptyList(stmt, EmptyCatalogList::Statistics);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT handle, SQLUSMALLINT identifierType, SQLWCHAR* catalog,
                                               SQLSMALLINT catalogLength, SQLWCHAR* schema, SQLSMALLINT schemaLength,
                                               SQLWCHAR* table, SQLSMALLINT tableLength, SQLUSMALLINT scope,
                                               SQLUSMALLINT nullable)
{
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        checkLengths({{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}});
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
        checkLengths({{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}});
        return catalogEmptyList(stmt, EmptyCatalogList::TablePrivileges);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColumnPrivilegesW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                                 SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                                                 SQLSMALLINT tableLength, SQLWCHAR* column, SQLSMALLINT columnLength)
{
    KSLOGF(TL_FUNC, "SQLColumnPrivilegesW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        checkLengths({{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}, {column, columnLength}});
        return catalogEmptyList(stmt, EmptyCatalogList::ColumnPrivileges);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLProceduresW(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* procedure,
                                           SQLSMALLINT procedureLength)
{
    KSLOGF(TL_FUNC, "SQLProceduresW", L"");
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        checkLengths({{catalog, catalogLength}, {schema, schemaLength}, {procedure, procedureLength}});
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
        checkLengths(
            {{catalog, catalogLength}, {schema, schemaLength}, {procedure, procedureLength}, {column, columnLength}});
        return catalogEmptyList(stmt, EmptyCatalogList::ProcedureColumns);
    });
}
