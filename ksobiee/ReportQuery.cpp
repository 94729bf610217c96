// Report query requests of the BI client: a report's columns from its logical
// SQL ("#executeSQLQuery" with presentation information) or from its catalog
// path ("#executeXMLQuery"), the compatibility-mode (WSDL v5) forms that run
// twice and merge the report column numbers, and the rule that hides a
// report's auxiliary columns.
#include "core/AppConstants.h"
#include "core/ClientKinds.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"

#include <boost/regex.hpp>

#include <climits>
#include <cwchar>
#include <cwctype>

namespace
{

const wchar_t* const kXmlViewService = L"SoapImpl=xmlViewService";
const wchar_t* const kSchemaFormat = L"SAWRowsetSchema";

const wchar_t* const kTemplateR =
    L"      <v6:executeSQLQuery> <v6:sql>[query]</v6:sql><v6:outputFormat>[oFormat]</v6:outputFormat>"
    L"<v6:executionOptions><v6:async></v6:async> <v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh>"
    L"<v6:presentationInfo>True</v6:presentationInfo><v6:type></v6:type></v6:executionOptions>"
    L"<v6:sessionID>[sId]</v6:sessionID>\t</v6:executeSQLQuery >";

const wchar_t* const kTemplateR10 =
    L"      <v6:executeSQLQuery> <v6:sql>[query]</v6:sql><v6:outputFormat>[oFormat]</v6:outputFormat>"
    L"<v6:executionOptions><v6:async></v6:async> <v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh>"
    L"<v6:presentationInfo>[opt]</v6:presentationInfo><v6:type></v6:type></v6:executionOptions>"
    L"<v6:sessionID>[sId]</v6:sessionID>\t</v6:executeSQLQuery >";

const wchar_t* const kTemplateX =
    L"      <v6:executeXMLQuery> <v6:report><v6:reportPath>[path]</v6:reportPath><v6:reportXml></v6:reportXml>"
    L"</v6:report><v6:outputFormat>[oFormat]</v6:outputFormat><v6:executionOptions><v6:async></v6:async>"
    L"<v6:maxRowsPerPage></v6:maxRowsPerPage><v6:refresh></v6:refresh><v6:presentationInfo></v6:presentationInfo>"
    L"<v6:type></v6:type></v6:executionOptions><v6:sessionID>[sId]</v6:sessionID> </v6:executeXMLQuery>";

const wchar_t* const kTemplateX10 =
    L"      <v6:executeXMLQuery> <v6:report><v6:reportPath>[path]</v6:reportPath><v6:reportXml>?</v6:reportXml>"
    L"</v6:report><v6:outputFormat>[oFormat]</v6:outputFormat><v6:executionOptions><v6:async>?</v6:async>"
    L"<v6:maxRowsPerPage>?</v6:maxRowsPerPage><v6:refresh>?</v6:refresh><v6:presentationInfo>[opt]</"
    L"v6:presentationInfo>"
    L"<v6:type>?</v6:type></v6:executionOptions><v6:sessionID>[sId]</v6:sessionID> </v6:executeXMLQuery>";

// Every client family but Power BI also hides the THEN helper columns.
const wchar_t* const kHidePattern =
    L"(^REPORT_SUM)|(^REPORT_AGGREGATE)|(^AGGREGATE)|(^THEN)|(^SORTKEY)|(^DESCRIPTOR_IDOF)";
const wchar_t* const kHidePatternPowerBI =
    L"(^REPORT_SUM)|(^REPORT_AGGREGATE)|(^AGGREGATE)|(^SORTKEY)|(^DESCRIPTOR_IDOF)";

bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

} // namespace

// Read as the C library's wide conversion reads it, but held to the 32-bit
// range so a long digit run cannot wrap around.
int32_t reportNumberAt(const std::wstring& text, size_t from)
{
    size_t i = from;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int32_t>(value);
}

ColumnInfo ksidPseudoColumn()
{
    ColumnInfo ksid;
    ksid.name = L"KSID";
    ksid.ksid = 1;
    ksid.driverAdded = 1;
    ksid.ordinal = 0;
    return ksid;
}

namespace
{

// The server's double quotes in a heading become apostrophes, so the name can
// stand inside a quoted identifier.
void quotesToApostrophes(std::wstring& name)
{
    for (wchar_t& c : name)
        if (c == L'"')
            c = L'\'';
}

void setTypes(ColumnInfo& column, const char* typeName)
{
    const int16_t t = static_cast<int16_t>(sqlTypeFromName(typeName));
    column.serverType = t;
    column.sqlType = t == sqltype::NUMERIC ? sqltype::DOUBLE : t;
}

// A heading "@..." of a calculated item names its table in front of the
// quoted column parts: "@Table.\"Col\"" becomes "\"Col\"" when the table
// heading (its word characters) matches.
void stripAtTablePrefix(std::wstring& name, const std::wstring& tableHeading)
{
    if (name.empty() || name[0] != L'@' || tableHeading.empty())
        return;
    std::wstring word;
    for (wchar_t c : tableHeading)
        if (std::iswalnum(static_cast<wint_t>(c)) || c == L'_')
            word += c;
    std::wstring pattern = L"(\\.)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)";
    pattern.insert(1, word);
    try {
        const boost::wregex re(pattern, boost::regex::ECMAScript);
        boost::wsmatch m;
        if (boost::regex_search(name, m, re))
            name = m[2].str();
    } catch (const boost::regex_error& e) {
        KSLOG(TL_ERROR, L"Regex Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    }
}

// The schema sequence of a rowset text, parsed into doc.
XmlNode* schemaSequence(XmlDocument& doc, const XmlNode* rowsetNode)
{
    if (parseXMLOwned(doc, xmlText(rowsetNode)) != 0 || doc.empty())
        return nullptr;
    return xmlPath(doc.top("rowset"), {"xsd:schema", "xsd:complexType", "xsd:sequence"});
}

// The rowset element of an answer: the result element's return and rowset.
XmlNode* answerRowset(XmlDocument& doc, const char* resultName)
{
    return xmlPath(doc.top("soap:Envelope"), {"soap:Body", resultName, "sawsoap:return", "sawsoap:rowset"});
}

// Rows of a schema answer: only when the rowset document holds a schema and
// its top element has Row children.
void readRowsIfAny(XmlDocument& rowsetDoc, ResultSet& rs, size_t offset)
{
    if (!xmlChild(rowsetDoc.top("rowset"), "xsd:schema") || !xmlChild(rowsetDoc.first(), "Row"))
        return;
    rs.rows().clear();
    readReportRows(rowsetDoc.first(), rs, offset);
}

// One schema request: the answer, its document, and the rowset text parsed
// into a document of its own with the schema sequence found in it.
struct SchemaAnswer {
    std::string answer;
    XmlDocument document;
    XmlDocument rowset;
    XmlNode* sequence = nullptr;
};

// Posts the body and reads the answer's rowset. The transport's result; -1
// for an answer without the rowset, or whose rowset does not parse or holds
// no schema (a refusal or an answer that cannot be read, never an empty
// result), whose fault, or what the answer lacked, is then in the error
// object.
[[nodiscard]] int postSchemaRequest(ksobiee_api& api, const wchar_t* action, const char* resultName,
                                    const SoapBody& body, ErrorInfo& error, SchemaAnswer& out)
{
    const int r = api.PostRequest(kXmlViewService, action, body, out.answer, &error, out.document);
    if (r != 0)
        return r;
    // Not XML: no rowset is found below (an answer without one).
    (void)parseXML(out.document, out.answer, &error);
    XmlNode* rowsetNode = answerRowset(out.document, resultName);
    if (!rowsetNode) {
        // The fault's own status adds nothing: the request failed either way.
        (void)parseSoapFault(out.document, &error);
        if (error.message.empty())
            error.message = L"The BI server's answer to " + std::wstring(action) + L" holds no rowset";
        error.narrowText = out.answer;
        KSLOG(TL_ERROR, L"%ws : no rowset in the answer: %ws", action, error.message);
        return -1;
    }
    out.sequence = schemaSequence(out.rowset, rowsetNode);
    if (!out.sequence) {
        // A rowset that does not parse (cut on the way) or holds no schema
        // gives no columns: that is no report without columns.
        error.codeText.clear();
        error.parseError = true;
        error.message = L"The BI server's answer to " + std::wstring(action) +
                        L" holds a rowset that cannot be read: it does not parse or holds no schema";
        error.narrowText = out.answer;
        KSLOG(TL_ERROR, L"%ws", error.message);
        return -1;
    }
    return 0;
}

// The texts of a logical SQL answer's column: heading, table heading and
// display formula, each when present.
ColumnInfo sqlColumnTexts(const XmlNode* e)
{
    ColumnInfo col;
    if (const char* heading = xmlAttr(e, "saw-sql:columnHeading"))
        assignFromUtf8(col.name, heading);
    if (const char* table = xmlAttr(e, "saw-sql:tableHeading"))
        assignFromUtf8(col.tableName, table);
    if (const char* formula = xmlAttr(e, "saw-sql:displayFormula"))
        assignFromUtf8(col.displayFormula, formula);
    return col;
}

// The rules both logical SQL requests share: a column headed "0" is hidden,
// the next ordinal, the KSID column or the server's type; a value column may
// hold NULLs.
void finishSqlColumn(ColumnInfo& col, const XmlNode* e, const ResultSet& rs)
{
    if (col.name == L"0")
        col.hidden = 1;
    col.ordinal = static_cast<int32_t>(rs.columns().size());
    if (startsWith(col.name, L"KSID")) {
        col.ksid = 1;
        col.sqlType = sqltype::WVARCHAR;
    } else if (const char* type = xmlAttr(e, "saw-sql:type")) {
        setTypes(col, type);
    }
    col.nullable = col.ksid ? 0 : 1;
}

// Presentation option text of the compatibility-mode templates.
const wchar_t* presentationText(bool presentation)
{
    return presentation ? L"True" : L"?";
}

} // namespace

// ---------------------------------------------------------------- hiding

bool CQuorvaneEx::hideCalculatedColumns(ColumnInfo& column)
{
    try {
        static const boost::wregex kHide(kHidePattern, boost::regex::perl | boost::regex::icase);
        static const boost::wregex kHidePowerBI(kHidePatternPowerBI, boost::regex::perl | boost::regex::icase);
        const int family = (settings ? settings : &getAppConstants())->clientFamily();
        const boost::wregex& re = family == CLIENT_FAMILY_POWERBI ? kHidePowerBI : kHide;
        const std::wstring name = trimWhiteSpace(column.name);
        // "^" also matches after a line break inside the heading.
        if (boost::regex_search(name, re, boost::match_default)) {
            column.hidden = 1;
            return true;
        }
    } catch (const boost::regex_error& e) {
        KSLOG(TL_ERROR, L"hideCalculatedColumns : Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"hideCalculatedColumns : Exception :%hs", e.what());
    }
    return false;
}

// ---------------------------------------------------------------- logical SQL

int CQuorvaneEx::sendSqlQuery_Reports(const std::wstring& query, ResultSet& rs, ErrorInfo& error, QueryOptions& options)
{
    if (connection.useWsdlV5)
        return sendSqlQuery_Reports10gWithSid(query, rs, error, options);
    KSLOGF(TL_FUNC, "CQuorvaneEx::sendSqlQuery_Reports", L"[ExecuteSqlQuery]");
    rs.resetResultRows();
    const SoapBody body{kTemplateR, {{L"[oFormat]", kSchemaFormat}, {L"[query]", escapeXml(query)}}};
    SchemaAnswer a;
    const int r = postSchemaRequest(*transport, L"#executeSQLQuery", "sawsoap:executeSQLQueryResult", body, error, a);
    if (r != 0) {
        classifyServerError(error);
        return r;
    }
    for (XmlNode* e = xmlChild(a.sequence, "xsd:element"); e; e = xmlNext(e)) {
        // A column without a heading is none of the report's: it takes no
        // position either.
        if (!xmlAttr(e, "saw-sql:columnHeading"))
            continue;
        ColumnInfo col = sqlColumnTexts(e);
        if (options.trimHeadings)
            col.name = trimWhiteSpace(col.name);
        if (!col.name.empty()) {
            hideCalculatedColumns(col);
            quotesToApostrophes(col.name);
        }
        if (col.displayFormula.find(L"saw_") != std::wstring::npos)
            col.sid = reportNumberAt(col.displayFormula, 4);
        finishSqlColumn(col, e, rs);
        KSLOG(TL_INFO, L"ExecuteSqlQuery: TableName:[%ws]\tColName:[%ws]\tDisplayFormula:[%ws]\tDataType:[%d]",
              col.tableName, col.name, col.displayFormula, static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    readRowsIfAny(a.rowset, rs, 0);
    if (rs.columns().empty())
        error.narrowText = a.answer;
    return r;
}

int CQuorvaneEx::sendSqlQuery_Reports_10g(const std::wstring& query, ResultSet& rs, ErrorInfo& error,
                                          QueryOptions& options, bool presentation)
{
    KSLOGF(TL_FUNC, "CQuorvaneEx::sendSqlQuery_Reports_10g", L"[ExecuteSqlQuery]");
    rs.resetResultRows();
    const SoapBody body{
        kTemplateR10,
        {{L"[oFormat]", kSchemaFormat}, {L"[query]", escapeXml(query)}, {L"[opt]", presentationText(presentation)}}};
    SchemaAnswer a;
    const int r = postSchemaRequest(*transport, L"#executeSQLQuery", "sawsoap:executeSQLQueryResult", body, error, a);
    if (r != 0)
        return r;
    size_t offset = 0;
    if (a.sequence && !options.ksidReplaced) {
        rs.columns().push_back(ksidPseudoColumn());
        offset = 1;
    }
    for (XmlNode* e = xmlChild(a.sequence, "xsd:element"); e; e = xmlNext(e)) {
        ColumnInfo col = sqlColumnTexts(e);
        if (!col.name.empty())
            quotesToApostrophes(col.name);
        // Without presentation information the server names the report's
        // columns by their s_N aliases.
        if (col.displayFormula.find(L"s_") != std::wstring::npos)
            col.sid = reportNumberAt(col.displayFormula, 2);
        finishSqlColumn(col, e, rs);
        KSLOG(TL_INFO, L"ExecuteSqlQuery: ColName:[%ws]\tDisplayFormula:[%ws]\tDataType:[%d]", col.name,
              col.displayFormula, static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    readRowsIfAny(a.rowset, rs, offset);
    if (rs.columns().empty())
        error.narrowText = a.answer;
    return r;
}

int CQuorvaneEx::sendSqlQuery_Reports10gWithSid(const std::wstring& query, ResultSet& rs, ErrorInfo& error,
                                                QueryOptions& options)
{
    // Either request refused or unanswered leaves no columns to give: the
    // failure is passed on, never an empty column set.
    int r = sendSqlQuery_Reports_10g(query, rs, error, options, true);
    if (r != 0)
        return r;
    ResultSet plain;
    r = sendSqlQuery_Reports_10g(query, plain, error, options, false);
    if (r != 0)
        return r;
    maptablesSID(plain, rs);
    return 0;
}

void maptablesSID(const ResultSet& source, ResultSet& target)
{
    KSFUNC(TL_FUNC, "maptablesSID");
    const auto& from = source.columns();
    auto& to = target.columns();
    if (from.size() != to.size())
        return;
    for (size_t i = 0; i < to.size(); ++i) {
        if (from[i].sqlType == to[i].sqlType)
            to[i].sid = from[i].sid;
        else
            KSLOG(TL_INFO, L"Mismatch Maptables  SID:[%d]   datatype:[%d]", to[i].sid, static_cast<int>(to[i].sqlType));
    }
}

// ---------------------------------------------------------------- catalog path

int CQuorvaneEx::sendXmlQuery_Reports2(const SubjectAreaInfo& report, ResultSet& rs, ReportRequest& request)
{
    ErrorInfo localError;
    QueryOptions localOptions;
    ErrorInfo& error = request.error ? *request.error : localError;
    QueryOptions& options = request.options ? *request.options : localOptions;
    if (connection.useWsdlV5)
        return sendXmlQuery_Reports10gWithSid(report.caption, rs, error, options);
    KSLOGF(TL_FUNC, "CQuorvaneEx::sendXmlQuery_Reports2", L"[ExecuteXmlQuery]");
    request.service = kXmlViewService;
    request.action = L"#executeXMLQuery";
    request.body = SoapBody{kTemplateX, {{L"[oFormat]", kSchemaFormat}, {L"[path]", escapeXml(report.caption)}}};
    rs.resetResultRows();
    const int r = transport->PostRequestEx(request);
    if (r != 0)
        return r;
    const Outcome read = parseXmlQueryResult(rs, request);
    return read ? 0 : -1;
}

Outcome parseXmlQueryResult(ResultSet& rs, ReportRequest& request)
{
    static const QueryOptions kDefaults;
    QueryOptions* options = request.options;
    XmlDocument& doc = request.document;
    // The reason is also the request's error message, unless the answer's
    // fault already said one.
    auto failed = [&](std::wstring reason) {
        if (request.error && request.error->message.empty())
            request.error->message = reason;
        const std::wstring said = request.error ? request.error->message : reason;
        KSLOG(TL_ERROR, L"parseXmlQueryResult: %ws", said);
        return Outcome::failure(said);
    };
    // Not XML: no rowset is found below, which fails the call.
    const bool isXml = parseXML(doc, request.answer, request.error) == 0;
    XmlNode* rowsetNode = answerRowset(doc, "sawsoap:executeXMLQueryResult");
    if (!rowsetNode) {
        // A fault or an answer without the result: no columns, and no
        // report without columns either.
        (void)parseSoapFault(doc, request.error);
        return failed(isXml ? L"The BI server's answer to #executeXMLQuery holds no rowset"
                            : L"The BI server's answer to #executeXMLQuery is not XML");
    }
    // The rowset text is a document of its own; it replaces the answer's tree.
    std::string rowsetText = xmlText(rowsetNode);
    doc.clear();
    if (parseXMLOwned(doc, std::move(rowsetText)) != 0 || doc.empty())
        return failed(L"The rowset of the BI server's answer to #executeXMLQuery is not XML (cut short?)");
    XmlNode* sequence = xmlPath(doc.top("rowset"), {"xsd:schema", "xsd:complexType", "xsd:sequence"});
    if (!sequence)
        return failed(L"The rowset of the BI server's answer to #executeXMLQuery holds no schema");
    if (!xmlChild(sequence, "xsd:element"))
        return failed(L"The schema of the BI server's answer to #executeXMLQuery holds no column");
    const QueryOptions& opts = options ? *options : kDefaults;
    if (!opts.ksidReplaced)
        rs.columns().push_back(ksidPseudoColumn());
    for (XmlNode* e = xmlChild(sequence, "xsd:element"); e; e = xmlNext(e)) {
        ColumnInfo col;
        if (const char* type = xmlAttr(e, "saw-sql:type"))
            setTypes(col, type);
        if (const char* formula = xmlAttr(e, "saw-sql:sqlFormula")) {
            assignFromUtf8(col.sqlFormula, formula);
            if (options && col.sqlFormula.find(L"saw_") != std::wstring::npos)
                options->sawFormulaSeen = 1;
        }
        if (const char* heading = xmlAttr(e, "saw-sql:columnHeading")) {
            assignFromUtf8(col.name, heading);
            if (opts.trimHeadings)
                col.name = trimWhiteSpace(col.name);
            if (const char* table = xmlAttr(e, "saw-sql:tableHeading"))
                assignFromUtf8(col.tableName, table);
            if (!col.name.empty()) {
                stripAtTablePrefix(col.name, col.tableName);
                quotesToApostrophes(col.name);
            }
        }
        col.ordinal = static_cast<int32_t>(rs.columns().size());
        KSLOG(TL_INFO, L"TableName: [%ws]\tColName: [%ws]\tSqlFormula: [%ws]\tDataType: [%d]", col.tableName, col.name,
              col.sqlFormula, static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    return Outcome::success();
}

int CQuorvaneEx::sendXmlQuery_Reports_10g(const std::wstring& path, ResultSet& rs, ErrorInfo& error,
                                          QueryOptions& options, bool presentation)
{
    KSLOGF(TL_FUNC, "CQuorvaneEx::sendXmlQuery_Reports_10g", L"[ExecuteXmlQuery]");
    rs.resetResultRows();
    const SoapBody body{
        kTemplateX10,
        {{L"[oFormat]", kSchemaFormat}, {L"[path]", escapeXml(path)}, {L"[opt]", presentationText(presentation)}}};
    SchemaAnswer a;
    const int r = postSchemaRequest(*transport, L"#executeXMLQuery", "sawsoap:executeXMLQueryResult", body, error, a);
    if (r != 0)
        return r;
    int32_t offset = 0;
    if (a.sequence && !options.ksidReplaced) {
        rs.columns().push_back(ksidPseudoColumn());
        offset = 1;
    }
    int32_t position = 0;
    for (XmlNode* e = xmlChild(a.sequence, "xsd:element"); e; e = xmlNext(e), ++position) {
        ColumnInfo col;
        if (const char* type = xmlAttr(e, "saw-sql:type"))
            setTypes(col, type);
        if (const char* formula = xmlAttr(e, "saw-sql:sqlFormula"))
            assignFromUtf8(col.sqlFormula, formula);
        if (const char* formula = xmlAttr(e, "saw-sql:displayFormula")) {
            assignFromUtf8(col.displayFormula, formula);
            if (col.displayFormula.find(L"saw_") != std::wstring::npos)
                col.sid = reportNumberAt(col.displayFormula, 4);
        }
        if (const char* heading = xmlAttr(e, "saw-sql:columnHeading")) {
            assignFromUtf8(col.name, heading);
            if (!col.name.empty()) {
                std::wstring table;
                if (const char* t = xmlAttr(e, "saw-sql:tableHeading"))
                    assignFromUtf8(table, t);
                stripAtTablePrefix(col.name, table);
                quotesToApostrophes(col.name);
            }
        }
        col.ordinal = offset + position;
        KSLOG(TL_INFO, L"ColName: [%ws]\tDisplayFormula: [%ws]\tDataType: [%d]", col.name, col.displayFormula,
              static_cast<int>(col.sqlType));
        rs.columns().push_back(std::move(col));
    }
    if (rs.columns().empty())
        error.narrowText = a.answer;
    return r;
}

int CQuorvaneEx::sendXmlQuery_Reports10gWithSid(const std::wstring& path, ResultSet& rs, ErrorInfo& error,
                                                QueryOptions& options)
{
    // As for the report SQL's schema: a failure of either request is passed on.
    int r = sendXmlQuery_Reports_10g(path, rs, error, options, true);
    if (r != 0)
        return r;
    ResultSet plain;
    r = sendXmlQuery_Reports_10g(path, plain, error, options, false);
    if (r != 0)
        return r;
    maptablesSID(plain, rs);
    return 0;
}
