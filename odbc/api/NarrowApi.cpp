// The narrow twins of the wide exports, for ANSI applications: each one runs
// its wide form inside a NarrowCall, so that the text it hands back is UTF-8
// and every length of it counts bytes (odbc/OdbcText.h), and gives it its
// text arguments read as UTF-8, whatever the process locale. The Driver
// Manager calls these for an application that calls the narrow functions and
// converts nothing itself.
#include "odbc/Dispatch.h"

#include <cstring>
#include <stdexcept>

namespace
{
// One text argument of a narrow call, as UTF-16 for the wide form. A null
// pointer stays null and a length the wide form refuses (negative, not
// SQL_NTS) is passed on for it to refuse (HY090) in its own order of checks.
class Utf16Text
{
  public:
    // Converts once, up front, and leaves one of four states: null text, a length left for the
    // wide form to refuse, converted text, or text marked as not UTF-8. Callers test isUtf8()
    // before they use text() or length().
    Utf16Text(const SQLCHAR* text, SQLLEN length) : null_(text == nullptr), length_(length)
    {
        // On this path utf8_ stays true and length_ keeps the caller's value. A bad length is
        // therefore not mistaken for bad text, and the wide form sees it unchanged.
        if (!text || !isValidLength(length))
            return;
        const char* bytes = reinterpret_cast<const char*>(text);
        // An explicit length is taken as a byte count and needs no terminator in the caller's
        // buffer. A length of 0 gives an empty text, which is still distinct from a null one.
        const size_t n = length == SQL_NTS ? std::strlen(bytes) : static_cast<size_t>(length);
        // Only std::range_error, the sign of malformed UTF-8, is handled here. Anything else, such
        // as a failed allocation, passes on to the catch in narrow().
        try {
            units_ = wideToUtf16(utf8ToWide(std::string(bytes, n)));
        } catch (const std::range_error&) {
            // units_ is still empty at this point, so the object is good for nothing but isUtf8()
            // returning false.
            utf8_ = false;
        }
        // An explicit length changes from bytes to UTF-16 units. The text "Zoë" comes in as 4
        // bytes and goes on as 3 units; a character of 4 bytes becomes a surrogate pair, 2 units.
        // SQL_NTS is left alone because the wide form then looks for the terminator itself.
        if (length != SQL_NTS)
            length_ = static_cast<SQLLEN>(units_.size());
    }

    // Also true for a null pointer and for a refused length, as neither was ever decoded.
    bool isUtf8() const { return utf8_; }
    // units_.data() is never null, not even for an empty string, so null_ is needed to keep a
    // missing argument apart from an empty one. The pointer leads into this object, which must
    // outlive the wide call; the exports keep it as a local of the lambda that makes the call.
    SQLWCHAR* text() { return null_ ? nullptr : reinterpret_cast<SQLWCHAR*>(units_.data()); }
    // Never longer in UTF-16 units than in bytes: fits the caller's type.
    template <class L> L length() const { return static_cast<L>(length_); }

  private:
    // Remembers that the argument was absent, which units_ cannot show because it is empty in that
    // case too.
    bool null_;
    bool utf8_ = true;
    // Starts as the caller's length and becomes a count of UTF-16 units after a conversion with an
    // explicit length. SQL_NTS and refused values stay as they came.
    SQLLEN length_;
    std::u16string units_; // NUL-terminated: SQL_NTS stays SQL_NTS
};

// 22018 on the handle for a text argument that is not UTF-8.
SQLRETURN refuseText(SQLSMALLINT handleType, SQLHANDLE handle, const wchar_t* what)
{
    // Looking the handle up as HandleBase lets one function serve connections and statements. The
    // error is thrown inside callOdbc because that is where it is turned into a record on the
    // handle.
    return callOdbc<HandleBase>(handleType, handle, DiagPolicy::Clear, [what](HandleBase&) -> SQLRETURN {
        throw OdbcError(SqlState::InvalidCharacterValue,
                        std::wstring(what) + L" is not UTF-8 text (the narrow ODBC functions read UTF-8)");
    });
}

// Runs a narrow export: its wide form inside a NarrowCall. Only the argument
// conversion can throw (out of memory): SQL_ERROR then, as ODBC has no
// record for a call that could not start.
template <class Body> SQLRETURN narrow(Body&& body) noexcept
{
    // These functions are called through a C interface, which no exception may cross, and one
    // leaving a noexcept function would end the process. The scope object lives until body() has
    // returned, so it covers argument conversion, the wide call and refuseText alike.
    try {
        NarrowCall scope;
        return body();
    } catch (...) {
        return SQL_ERROR;
    }
}

// A catalog function's name arguments: the wide form when each is UTF-8.
template <size_t N, class Call>
SQLRETURN withNames(SQLHSTMT handle, Utf16Text (&names)[N], const wchar_t* const (&roles)[N], Call&& call)
{
    // Names are checked in argument order and the first bad one is reported: if both schema and
    // table are malformed in SQLTables, i stops at 1 and the message speaks of the schema name. N
    // is deduced from both arrays, so a list of roles with a different count than the names does
    // not compile.
    for (size_t i = 0; i < N; ++i) {
        if (!names[i].isUtf8())
            return refuseText(SQL_HANDLE_STMT, handle, roles[i]);
    }
    // Reached only when no name was refused, so the wide form never runs with the empty text of a
    // failed conversion.
    return call();
}
} // namespace

// ---- Connections ----

QV_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC handle, SQLCHAR* server, SQLSMALLINT serverLength, SQLCHAR* user,
                                       SQLSMALLINT userLength, SQLCHAR* password, SQLSMALLINT passwordLength)
{
    return narrow([&] {
        Utf16Text s(server, serverLength), u(user, userLength), p(password, passwordLength);
        // The three arguments share one message, so the record does not tell which of them was
        // malformed.
        if (!s.isUtf8() || !u.isUtf8() || !p.isUtf8())
            return refuseText(SQL_HANDLE_DBC, handle, L"the data source name, user name or password");
        // The lengths go back to SQLSMALLINT without loss: each came in as that type, and
        // conversion never makes a count larger.
        return SQLConnectW(handle, s.text(), s.length<SQLSMALLINT>(), u.text(), u.length<SQLSMALLINT>(), p.text(),
                           p.length<SQLSMALLINT>());
    });
}

QV_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND window, SQLCHAR* inString, SQLSMALLINT inLength,
                                             SQLCHAR* outString, SQLSMALLINT outBytes, SQLSMALLINT* outLength,
                                             SQLUSMALLINT completion)
{
    // Only the input string is converted here. The completed connection string travels the other
    // way and is written by the wide form itself.
    return narrow([&] {
        Utf16Text in(inString, inLength);
        if (!in.isUtf8())
            return refuseText(SQL_HANDLE_DBC, handle, L"the connection string");
        // The cast merely satisfies the signature. Inside the NarrowCall the wide form writes
        // UTF-8 to outString, so outBytes and outLength are passed through as byte counts, with no
        // halving or doubling.
        return SQLDriverConnectW(handle, window, in.text(), in.length<SQLSMALLINT>(),
                                 reinterpret_cast<SQLWCHAR*>(outString), outBytes, outLength, completion);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC handle, SQLCHAR* inText, SQLINTEGER inLength, SQLCHAR* outText,
                                         SQLINTEGER outBytes, SQLINTEGER* outLength)
{
    // Follows the pattern of SQLDriverConnect, with text in both directions, but with SQLINTEGER
    // lengths, so statements may be longer than 32767 bytes.
    return narrow([&] {
        Utf16Text in(inText, inLength);
        if (!in.isUtf8())
            return refuseText(SQL_HANDLE_DBC, handle, L"the statement text");
        return SQLNativeSqlW(handle, in.text(), in.length<SQLINTEGER>(), reinterpret_cast<SQLWCHAR*>(outText), outBytes,
                             outLength);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC handle, SQLUSMALLINT infoType, SQLPOINTER value,
                                       SQLSMALLINT bufferLength, SQLSMALLINT* stringLength)
{
    // There is no text argument to convert. Numeric answers have the same bytes in both forms, and
    // text answers depend on the scope for their encoding and their length unit.
    return narrow([&] { return SQLGetInfoW(handle, infoType, value, bufferLength, stringLength); });
}

// ---- Attributes ----

QV_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                              SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    // Whether value receives a number or text depends on the attribute, so the buffer is handed
    // over untouched and the wide form decides.
    return narrow([&] { return SQLGetConnectAttrW(handle, attribute, value, bufferLength, stringLength); });
}

QV_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                              SQLINTEGER stringLength)
{
    // value is not converted here: for many attributes it is an integer carried in the pointer,
    // and reading it as a string would dereference a number. Telling the two apart is left to the
    // wide form, which runs with the NarrowCall in force.
    return narrow([&] { return SQLSetConnectAttrW(handle, attribute, value, stringLength); });
}

QV_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                           SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    // As with connection attributes, the attribute decides what value points to, so nothing is
    // interpreted at this level.
    return narrow([&] { return SQLGetStmtAttrW(handle, attribute, value, bufferLength, stringLength); });
}

QV_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                           SQLINTEGER stringLength)
{
    // Passed on raw for the same reason as in SQLSetConnectAttr: value may be a plain integer.
    return narrow([&] { return SQLSetStmtAttrW(handle, attribute, value, stringLength); });
}

// ---- Diagnostics ----

QV_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber,
                                          SQLCHAR* sqlState, SQLINTEGER* nativeError, SQLCHAR* message,
                                          SQLSMALLINT bufferLength, SQLSMALLINT* textLength)
{
    // An SQLSTATE is five characters and a terminator, so the caller provides 6 bytes where a wide
    // caller provides 12. The cast of sqlState is therefore correct only because the call is made
    // within the NarrowCall; outside it the wide form would write past the buffer.
    return narrow([&] {
        return SQLGetDiagRecW(handleType, handle, recordNumber, reinterpret_cast<SQLWCHAR*>(sqlState), nativeError,
                              reinterpret_cast<SQLWCHAR*>(message), bufferLength, textLength);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber,
                                            SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT bufferLength,
                                            SQLSMALLINT* stringLength)
{
    // The field decides between text and number, so value needs no cast and no conversion here.
    return narrow(
        [&] { return SQLGetDiagFieldW(handleType, handle, recordNumber, field, value, bufferLength, stringLength); });
}

// ---- Statements ----

QV_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length)
{
    return narrow([&] {
        // Text that is not UTF-8 is turned away before the wide form is entered, so nothing is
        // executed for it.
        Utf16Text sql(text, length);
        if (!sql.isUtf8())
            return refuseText(SQL_HANDLE_STMT, handle, L"the statement text");
        return SQLExecDirectW(handle, sql.text(), sql.length<SQLINTEGER>());
    });
}

QV_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length)
{
    return narrow([&] {
        // The converted text dies with this lambda, while a prepared statement is used by later
        // calls. SQLPrepareW must therefore take what it needs from the text before it returns.
        Utf16Text sql(text, length);
        if (!sql.isUtf8())
            return refuseText(SQL_HANDLE_STMT, handle, L"the statement text");
        return SQLPrepareW(handle, sql.text(), sql.length<SQLINTEGER>());
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT handle, SQLCHAR* name, SQLSMALLINT bufferLength,
                                             SQLSMALLINT* nameLength)
{
    // The name is output only, so the buffer is cast, not converted, and bufferLength counts
    // bytes.
    return narrow(
        [&] { return SQLGetCursorNameW(handle, reinterpret_cast<SQLWCHAR*>(name), bufferLength, nameLength); });
}

QV_EXPORT SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT handle, SQLCHAR* name, SQLSMALLINT length)
{
    return narrow([&] {
        // Here the name is input, so unlike in SQLGetCursorName it is converted and may be
        // refused.
        Utf16Text n(name, length);
        if (!n.isUtf8())
            return refuseText(SQL_HANDLE_STMT, handle, L"the cursor name");
        return SQLSetCursorNameW(handle, n.text(), n.length<SQLSMALLINT>());
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT handle, SQLSMALLINT dataType)
{
    // Takes no text at all; narrow() still supplies the scope and the barrier against exceptions.
    return narrow([&] { return SQLGetTypeInfoW(handle, dataType); });
}

QV_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name,
                                           SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* dataType,
                                           SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable)
{
    return narrow([&] {
        // Only name and its two lengths depend on the NarrowCall. The type, size, digits and
        // nullability are numbers and come back the same from either form.
        return SQLDescribeColW(handle, column, reinterpret_cast<SQLWCHAR*>(name), bufferLength, nameLength, dataType,
                               columnSize, decimalDigits, nullable);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                                            SQLSMALLINT bufferLength, SQLSMALLINT* textLength, SQLLEN* number)
{
    // A text field is returned through text and a numeric one through number, so both pointers are
    // forwarded and the field picks.
    return narrow([&] { return SQLColAttributeW(handle, column, field, text, bufferLength, textLength, number); });
}

// ---- Descriptors ----

QV_EXPORT SQLRETURN SQL_API SQLGetDescField(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                            SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    // Here too value may be a number, a pointer or text depending on the field, and is left for
    // the wide form to interpret.
    return narrow([&] { return SQLGetDescFieldW(handle, record, field, value, bufferLength, stringLength); });
}

QV_EXPORT SQLRETURN SQL_API SQLSetDescField(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                            SQLINTEGER bufferLength)
{
    // value is forwarded raw, since descriptor fields include integers and buffer pointers that
    // must not be read as strings.
    return narrow([&] { return SQLSetDescFieldW(handle, record, field, value, bufferLength); });
}

QV_EXPORT SQLRETURN SQL_API SQLGetDescRec(SQLHDESC handle, SQLSMALLINT record, SQLCHAR* name, SQLSMALLINT bufferLength,
                                          SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subType,
                                          SQLLEN* length, SQLSMALLINT* precision, SQLSMALLINT* scale,
                                          SQLSMALLINT* nullable)
{
    return narrow([&] {
        // Of the outputs only the record's name is text. It is written as UTF-8 into the cast
        // buffer, with bufferLength and nameLength in bytes.
        return SQLGetDescRecW(handle, record, reinterpret_cast<SQLWCHAR*>(name), bufferLength, nameLength, type,
                              subType, length, precision, scale, nullable);
    });
}

// ---- Catalog functions ----

QV_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength, SQLCHAR* schema,
                                      SQLSMALLINT schemaLength, SQLCHAR* table, SQLSMALLINT tableLength, SQLCHAR* type,
                                      SQLSMALLINT typeLength)
{
    return narrow([&] {
        // The order of this array is a contract with the rest of the function: the roles list
        // below and the indexes in the wide call both rely on it. A null name stays null, which
        // catalog functions treat differently from an empty string.
        Utf16Text n[] = {{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}, {type, typeLength}};
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the table name", L"the table type"},
                         [&] {
                             // The lambda refers to n by reference, which is sound because
                             // withNames calls it before it returns and n is still in scope.
                             return SQLTablesW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                               n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(),
                                               n[3].text(), n[3].length<SQLSMALLINT>());
                         });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength, SQLCHAR* schema,
                                       SQLSMALLINT schemaLength, SQLCHAR* table, SQLSMALLINT tableLength,
                                       SQLCHAR* column, SQLSMALLINT columnLength)
{
    return narrow([&] {
        Utf16Text n[] = {
            {catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}, {column, columnLength}};
        // The fourth role names the column here, where SQLTables has the table type in the same
        // position.
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the table name", L"the column name"},
                         [&] {
                             return SQLColumnsW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                                n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(),
                                                n[3].text(), n[3].length<SQLSMALLINT>());
                         });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                           SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* table,
                                           SQLSMALLINT tableLength)
{
    return narrow([&] {
        Utf16Text n[] = {{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}};
        // With three names in the array N is 3, and the same template serves without a change.
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the table name"}, [&] {
            return SQLPrimaryKeysW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                   n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>());
        });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLForeignKeys(SQLHSTMT handle, SQLCHAR* pkCatalog, SQLSMALLINT pkCatalogLength,
                                           SQLCHAR* pkSchema, SQLSMALLINT pkSchemaLength, SQLCHAR* pkTable,
                                           SQLSMALLINT pkTableLength, SQLCHAR* fkCatalog, SQLSMALLINT fkCatalogLength,
                                           SQLCHAR* fkSchema, SQLSMALLINT fkSchemaLength, SQLCHAR* fkTable,
                                           SQLSMALLINT fkTableLength)
{
    return narrow([&] {
        // Indexes 0 to 2 describe the primary key's table and 3 to 5 the foreign key's. Swapping
        // the groups would still compile, as all the elements have the same type, but would
        // reverse the direction of the lookup.
        Utf16Text n[] = {{pkCatalog, pkCatalogLength}, {pkSchema, pkSchemaLength}, {pkTable, pkTableLength},
                         {fkCatalog, fkCatalogLength}, {fkSchema, fkSchemaLength}, {fkTable, fkTableLength}};
        // The roles spell out the side, because catalog, schema and table each occur twice. A
        // malformed fkSchema stops the loop at i = 4 and is reported as the foreign key's schema
        // name. A side left null passes the check.
        return withNames(
            handle, n,
            {L"the primary key's catalog name", L"the primary key's schema name", L"the primary key's table name",
             L"the foreign key's catalog name", L"the foreign key's schema name", L"the foreign key's table name"},
            [&] {
                return SQLForeignKeysW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                       n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(), n[3].text(),
                                       n[3].length<SQLSMALLINT>(), n[4].text(), n[4].length<SQLSMALLINT>(), n[5].text(),
                                       n[5].length<SQLSMALLINT>());
            });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLStatistics(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength, SQLCHAR* schema,
                                          SQLSMALLINT schemaLength, SQLCHAR* table, SQLSMALLINT tableLength,
                                          SQLUSMALLINT unique, SQLUSMALLINT reserved)
{
    return narrow([&] {
        Utf16Text n[] = {{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}};
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the table name"}, [&] {
            // unique and reserved are numeric options and go through unchanged behind the
            // converted names.
            return SQLStatisticsW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                  n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(), unique,
                                  reserved);
        });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT handle, SQLUSMALLINT identifierType, SQLCHAR* catalog,
                                              SQLSMALLINT catalogLength, SQLCHAR* schema, SQLSMALLINT schemaLength,
                                              SQLCHAR* table, SQLSMALLINT tableLength, SQLUSMALLINT scope,
                                              SQLUSMALLINT nullable)
{
    return narrow([&] {
        Utf16Text n[] = {{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}};
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the table name"}, [&] {
            // identifierType stands before the names and scope and nullable after them, so the
            // converted names fill the middle of the argument list.
            return SQLSpecialColumnsW(handle, identifierType, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                      n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(), scope,
                                      nullable);
        });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLTablePrivileges(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                               SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* table,
                                               SQLSMALLINT tableLength)
{
    return narrow([&] {
        Utf16Text n[] = {{catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}};
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the table name"}, [&] {
            // Each pointer must be paired with the length of the same element, since the
            // conversion may have changed that length from the caller's.
            return SQLTablePrivilegesW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                       n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>());
        });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColumnPrivileges(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                                SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* table,
                                                SQLSMALLINT tableLength, SQLCHAR* column, SQLSMALLINT columnLength)
{
    return narrow([&] {
        Utf16Text n[] = {
            {catalog, catalogLength}, {schema, schemaLength}, {table, tableLength}, {column, columnLength}};
        // A refusal here names the argument at fault, and a malformed column name is noticed only
        // after the three names before it have passed.
        return withNames(
            handle, n, {L"the catalog name", L"the schema name", L"the table name", L"the column name"}, [&] {
                return SQLColumnPrivilegesW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                            n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(),
                                            n[3].text(), n[3].length<SQLSMALLINT>());
            });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLProcedures(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength, SQLCHAR* schema,
                                          SQLSMALLINT schemaLength, SQLCHAR* procedure, SQLSMALLINT procedureLength)
{
    return narrow([&] {
        Utf16Text n[] = {{catalog, catalogLength}, {schema, schemaLength}, {procedure, procedureLength}};
        // The third role says procedure instead of table, so that the message matches the argument
        // the application passed.
        return withNames(handle, n, {L"the catalog name", L"the schema name", L"the procedure name"}, [&] {
            return SQLProceduresW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                  n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>());
        });
    });
}

QV_EXPORT SQLRETURN SQL_API SQLProcedureColumns(SQLHSTMT handle, SQLCHAR* catalog, SQLSMALLINT catalogLength,
                                                SQLCHAR* schema, SQLSMALLINT schemaLength, SQLCHAR* procedure,
                                                SQLSMALLINT procedureLength, SQLCHAR* column, SQLSMALLINT columnLength)
{
    return narrow([&] {
        Utf16Text n[] = {
            {catalog, catalogLength}, {schema, schemaLength}, {procedure, procedureLength}, {column, columnLength}};
        // Procedure and column take positions 2 and 3, and the roles follow the same order as the
        // array.
        return withNames(
            handle, n, {L"the catalog name", L"the schema name", L"the procedure name", L"the column name"}, [&] {
                return SQLProcedureColumnsW(handle, n[0].text(), n[0].length<SQLSMALLINT>(), n[1].text(),
                                            n[1].length<SQLSMALLINT>(), n[2].text(), n[2].length<SQLSMALLINT>(),
                                            n[3].text(), n[3].length<SQLSMALLINT>());
            });
    });
}
