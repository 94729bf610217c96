// Presentation metadata and privilege requests: subject areas, tables,
// columns and the web-service privileges of the user.
#include "core/AsciiText.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"

#include <boost/regex.hpp>

namespace
{

const wchar_t* const kMetadataService = L"SoapImpl=metadataService";

const wchar_t* const kSubjectAreasListBody =
    L"    <v6:getSubjectAreas>      <v6:sessionID>[sId]</v6:sessionID>    </v6:getSubjectAreas>";
const wchar_t* const kSubjectAreasMapBody =
    L"<v6:getSubjectAreas> <v6:sessionID>[sId]</v6:sessionID> </v6:getSubjectAreas>";
const wchar_t* const kDescribeSubjectAreaBody =
    L"    <v6:describeSubjectArea>      <v6:subjectAreaName>[sa]</v6:subjectAreaName>      "
    L"<v6:detailsLevel>IncludeTablesAndColumns</v6:detailsLevel>      <v6:sessionID>[sId]</v6:sessionID>    "
    L"</v6:describeSubjectArea>";
const wchar_t* const kDescribeSubjectAreaTablesBody =
    L"    <v6:describeSubjectArea>      <v6:subjectAreaName>[sa]</v6:subjectAreaName>      "
    L"<v6:detailsLevel>IncludeTables</v6:detailsLevel>      <v6:sessionID>[sId]</v6:sessionID>    "
    L"</v6:describeSubjectArea>";
const wchar_t* const kDescribeTableBody =
    L"    <v6:describeTable>      <v6:subjectAreaName>[sa]</v6:subjectAreaName>      <v6:tableName>[ta]</v6:tableName>"
    L"      <v6:detailsLevel>IncludeColumns</v6:detailsLevel>      <v6:sessionID>[sId]</v6:sessionID>    "
    L"</v6:describeTable>";
const wchar_t* const kPrivilegesBody =
    L"    <v6:getPrivilegesStatus>[privilege]      <v6:sessionID>[sId]</v6:sessionID>    </v6:getPrivilegesStatus>";

const wchar_t* const kPrivileges[] = {
    L"SOAP.AccessSOAP",
    L"SOAP.AccessWebCatalogSoapHandler",
    L"SOAP.AccessReportEditingService",
    L"SOAP.AccessXmlGenerationService",
    L"SOAP.AccessMetadataService",
};

std::wstring unquote(std::wstring text)
{
    if (text.size() >= 2 && text[0] == L'"')
        return text.substr(1, text.size() - 2);
    return text;
}

std::wstring textOf(const XmlNode* node)
{
    std::wstring out;
    assignFromUtf8(out, xmlText(node));
    return out;
}

// The result element below the first element and its first child (envelope
// and body taken by position).
XmlNode* resultByPosition(const XmlDocument& document, const char* resultName)
{
    XmlNode* envelope = document.first();
    while (envelope && envelope->type() != rapidxml::node_element)
        envelope = envelope->next_sibling();
    if (!envelope)
        return nullptr;
    XmlNode* body = envelope->first_node();
    while (body && body->type() != rapidxml::node_element)
        body = body->next_sibling();
    return xmlChild(body, resultName);
}

SubjectAreaColumn ksidColumn(bool marked)
{
    SubjectAreaColumn c;
    c.name = L"KSID";
    c.ordinal = 0;
    c.ksid = marked;
    return c;
}

SubjectAreaColumn readColumn(const XmlNode* node, int32_t ordinal)
{
    SubjectAreaColumn c;
    c.name = unquote(textOf(xmlChild(node, "sawsoap:name")));
    const int type = sqlTypeFromName(xmlText(xmlChild(node, "sawsoap:dataType")));
    c.sqlType = type;
    c.reportedSqlType = type == sqltype::NUMERIC ? sqltype::DOUBLE : type;
    c.nullable = xmlText(xmlChild(node, "sawsoap:nullable")).compare(0, 1, "t") == 0;
    c.aggregatable = xmlText(xmlChild(node, "sawsoap:aggregatable")).compare(0, 1, "t") == 0;
    c.ordinal = ordinal;
    c.description = textOf(xmlChild(node, "sawsoap:description"));
    return c;
}

// Every column of the table element has a name.
bool columnsNamed(const XmlNode* table)
{
    for (XmlNode* c = xmlChild(table, "sawsoap:columns"); c; c = xmlNext(c)) {
        const XmlNode* name = xmlChild(c, "sawsoap:name");
        if (!name || xmlText(name).empty())
            return false;
    }
    return true;
}

bool isDummyColumn(const std::wstring& name)
{
    static const boost::wregex pattern(
        L"(^[\\-]{3})+([\\w+\\s+!@#$%^&*()-_+\\=\\[\\]{};':\"\\\\|,.<>\\/?]+)([\\-]{3})+$",
        boost::regex::perl | boost::regex::icase);
    return boost::regex_search(name, pattern);
}

// Folder names in front of table names: a table with a plain description
// starts a folder; one whose description begins with "->" lies in it.
void applyFolderRule(TableInfo& table, std::wstring& folder, bool showFolder)
{
    const std::wstring& d = table.description;
    if (!showFolder || d.empty())
        return;
    if (d[0] != L'-' && (d.size() < 2 || d[1] != L'>')) {
        folder = table.name;
    } else if (d.compare(0, 2, L"->") == 0) {
        table.folder = folder;
        table.name = folder + L"/" + table.name;
    }
}

// The columns of a table element, after the KSID pseudo-column; title
// columns ("--- Title ---") are left out.
void readSubjectAreaColumns(const XmlNode* t, TableInfo& table)
{
    table.columns.push_back(ksidColumn(true));
    int32_t ordinal = 1;
    for (XmlNode* c = xmlChild(t, "sawsoap:columns"); c; c = xmlNext(c)) {
        const std::wstring name = unquote(textOf(xmlChild(c, "sawsoap:name")));
        try {
            if (isDummyColumn(name)) {
                KSLOG(TL_INFO, L"describeSubjectArea - Dummy column Name - %ws", name);
                continue;
            }
        } catch (const boost::regex_error& e) {
            KSLOG(TL_ERROR, L"describeSubjectArea : Exception : [%hs]", e.what());
        } catch (const std::exception& e) {
            KSLOGBLOCKA(TL_ERROR, L"describeSubjectArea : Exception :", std::string(e.what()));
        }
        table.columns.push_back(readColumn(c, ordinal++));
    }
}

// One metadata request with its own error object; the answer is parsed into
// the document when one arrived. What the request met (a fault's code and
// message, a transport failure) is copied to why when given.
int postForDocument(ksobiee_api& api, const wchar_t* service, const wchar_t* action, const SoapBody& body,
                    XmlDocument& document, ErrorInfo* why = nullptr)
{
    ErrorInfo error;
    std::string answer;
    int r = api.PostRequest(service, action, body, answer, &error, document);
    // An answer that is not XML leaves the document empty: the caller's
    // lookup of its result finds nothing and fails on that.
    if (r == 0)
        (void)parseXML(document, answer, &error);
    // A status other than 200 is no answer, however well-formed its body (a
    // fault, or a page that is no XML, is read as such by the caller).
    if (r == 0 && error.httpStatus != 0 && error.httpStatus != 200 && !document.empty() &&
        !xmlPath(document.top("soap:Envelope"), {"soap:Body", "soap:Fault"})) {
        KSLOG(TL_ERROR, L"%ws: the BI server answered with HTTP status %d", action, error.httpStatus);
        if (error.message.empty())
            error.message = L"the BI server answered " + std::wstring(action) + L" with HTTP status " +
                            std::to_wstring(error.httpStatus);
        document.clear();
        r = -1;
    }
    if (why)
        *why = error;
    return r;
}

// The reason a description was not given, for the caller's message: the
// server's fault or failure text, else what is missing from its answer.
void describeFailure(ErrorInfo* why, const std::wstring& missing)
{
    if (!why)
        return;
    if (why->message.empty())
        why->message = !why->failedWhere.empty() ? why->failedWhere
                       : why->httpStatus >= 300
                           ? L"the BI server answered with HTTP status " + std::to_wstring(why->httpStatus)
                           : missing;
}

} // namespace

int CQuorvane::getSubjectAreas(std::vector<std::wstring>& names, ErrorInfo* why)
{
    XmlDocument document;
    const int r = postForDocument(*transport, kMetadataService, L"#getSubjectAreas",
                                  SoapBody{kSubjectAreasListBody, {}}, document, why);
    if (r != 0) {
        describeFailure(why, L"the BI server's answer to #getSubjectAreas did not arrive");
        return r;
    }
    XmlNode* result = resultByPosition(document, "sawsoap:getSubjectAreasResult");
    if (!result) {
        KSLOG(TL_ERROR, L"Unable to get SubjectArea List");
        describeFailure(why, L"the BI server's answer to #getSubjectAreas holds no list of subject areas");
        return -2;
    }
    std::vector<std::wstring> listed;
    for (XmlNode* sa = xmlChild(result, "sawsoap:subjectArea"); sa; sa = xmlNext(sa)) {
        const XmlNode* name = xmlChild(sa, "sawsoap:name");
        if (!name || xmlText(name).empty()) {
            // A subject area without its name is no entry of the list: the
            // list is not read as a shorter one.
            KSLOG(TL_ERROR, L"Unable to get SubjectArea List: a subject area without a name");
            describeFailure(why, L"the BI server's list of subject areas holds one without a name");
            return -2;
        }
        listed.push_back(unquote(textOf(name)));
    }
    names.insert(names.end(), listed.begin(), listed.end());
    return 0;
}

int CQuorvane::preloadSubjectAreas(std::map<std::wstring, SubjectAreaInfo>& catalog, bool showFolder, bool describeAll,
                                   ErrorInfo* why)
{
    XmlDocument document;
    const int r = postForDocument(*transport, kMetadataService, L"#getSubjectAreas", SoapBody{kSubjectAreasMapBody, {}},
                                  document, why);
    if (r != 0) {
        describeFailure(why, L"the BI server's answer to #getSubjectAreas did not arrive");
        return r;
    }
    XmlNode* result = xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:getSubjectAreasResult"});
    if (!result) {
        KSLOG(TL_ERROR, L"Failed to Preload Subject Areas");
        describeFailure(why, L"the BI server's answer to #getSubjectAreas holds no list of subject areas");
        return -1;
    }
    // Each subject area by its name, wherever it stands among its members; a
    // list with one without a name is not taken (nor kept for later calls).
    std::map<std::wstring, SubjectAreaInfo> preloaded;
    for (XmlNode* sa = xmlChild(result, "sawsoap:subjectArea"); sa; sa = xmlNext(sa)) {
        const XmlNode* name = xmlChild(sa, "sawsoap:name");
        if (!name || xmlText(name).empty()) {
            KSLOG(TL_ERROR, L"Failed to Preload Subject Areas: a subject area without a name");
            describeFailure(why, L"the BI server's list of subject areas holds one without a name");
            return -1;
        }
        SubjectAreaInfo info(connection.serverIdentity());
        info.name = unquote(textOf(name));
        storeSubjectAreaInfo(preloaded, info);
    }
    catalog.swap(preloaded);
    if (describeAll) {
        for (auto& entry : catalog) {
            int d = describeSubjectArea(entry.second, showFolder);
            if (d == -2)
                d = describeSubjectAreaTables(entry.second, showFolder);
            if (d == 0)
                entry.second.tablesLoaded = true;
        }
    }
    return 0;
}

int CQuorvane::describeSubjectArea(SubjectAreaInfo& area, bool showFolder, ErrorInfo* why)
{
    return describeSubjectAreaAt(area, showFolder, true, why);
}

int CQuorvane::describeSubjectAreaTables(SubjectAreaInfo& area, bool showFolder, ErrorInfo* why)
{
    return describeSubjectAreaAt(area, showFolder, false, why);
}

// withColumns: one request for tables and columns; otherwise the tables, then
// one request per table for its columns (the fallback for servers that do
// not answer the first form).
int CQuorvane::describeSubjectAreaAt(SubjectAreaInfo& area, bool showFolder, bool withColumns, ErrorInfo* why)
{
    XmlDocument document;
    const int r = postForDocument(*transport, kMetadataService, L"#describeSubjectArea",
                                  SoapBody{withColumns ? kDescribeSubjectAreaBody : kDescribeSubjectAreaTablesBody,
                                           {{L"[sa]", escapeXml(area.name)}}},
                                  document, why);
    if (r != 0) {
        describeFailure(why, L"no answer from the BI server");
        return r;
    }
    XmlNode* sa = xmlChild(resultByPosition(document, "sawsoap:describeSubjectAreaResult"), "sawsoap:subjectArea");
    if (!sa) {
        KSLOG(TL_ERROR, L"Unable to get information for SubjectArea[%ws]", area.name);
        describeFailure(why, L"the BI server's answer held no subject area");
        // The one-request form is not answered by every server: -2 lets the
        // caller ask for the tables one by one. The tables-only form is the
        // last try: a refusal or an answer without the subject area is a
        // failure, never a subject area without tables.
        return withColumns ? -2 : -1;
    }
    area.tables.clear();
    std::wstring folder;
    for (XmlNode* t = xmlChild(sa, "sawsoap:tables"); t; t = xmlNext(t)) {
        TableInfo table(area.server);
        const XmlNode* tableName = xmlChild(t, "sawsoap:name");
        if (!tableName || xmlText(tableName).empty() || !columnsNamed(t)) {
            // A table (or column) without its name is no row of any answer:
            // the subject area is not described.
            KSLOG(TL_ERROR, L"Unable to get information for SubjectArea[%ws]: a table or column without a name",
                  area.name);
            area.tables.clear();
            describeFailure(why, L"the BI server's description of subject area [" + area.name +
                                     L"] holds a table or column without a name");
            return -1;
        }
        table.name = unquote(textOf(tableName));
        table.description = textOf(xmlChild(t, "sawsoap:description"));
        table.catalogPath = area.name;
        if (withColumns) {
            readSubjectAreaColumns(t, table);
        } else if (const int d = describeTable(table, why); d != 0) {
            // A table whose columns the server did not give is no table
            // without columns: the subject area is not described.
            area.tables.clear();
            return d;
        }
        applyFolderRule(table, folder, showFolder);
        area.tables.push_back(std::move(table));
    }
    return 0;
}

int CQuorvane::describeTable(TableInfo& table, ErrorInfo* why)
{
    XmlDocument document;
    const int r = postForDocument(
        *transport, kMetadataService, L"#describeTable",
        SoapBody{kDescribeTableBody, {{L"[sa]", escapeXml(table.catalogPath)}, {L"[ta]", escapeXml(table.name)}}},
        document, why);
    if (r != 0) {
        describeFailure(why, L"no answer from the BI server");
        return r;
    }
    XmlNode* t = xmlChild(resultByPosition(document, "sawsoap:describeTableResult"), "sawsoap:table");
    if (!t) {
        KSLOG(TL_ERROR, L"Unable to get information for tableinfo[%ws]", table.name);
        describeFailure(why, L"the BI server's answer held no table [" + table.name + L"]");
        return -1;
    }
    if (!columnsNamed(t)) {
        KSLOG(TL_ERROR, L"Unable to get information for tableinfo[%ws]: a column without a name", table.name);
        describeFailure(why,
                        L"the BI server's description of table [" + table.name + L"] holds a column without a name");
        return -1;
    }
    table.columns.push_back(ksidColumn(false));
    int32_t ordinal = 1;
    for (XmlNode* c = xmlChild(t, "sawsoap:columns"); c; c = xmlNext(c))
        table.columns.push_back(readColumn(c, ordinal++));
    return 0;
}

int CQuorvane::getUserRolesAndPrivileges(std::wstring& message)
{
    std::wstring privileges;
    for (const wchar_t* p : kPrivileges)
        privileges += std::wstring(L"<v6:privileges>") + p + L"</v6:privileges>";
    XmlDocument document;
    const int r = postForDocument(*transport, L"SoapImpl=securityService", L"#getPrivilegesStatus",
                                  SoapBody{kPrivilegesBody, {{L"[privilege]", privileges}}}, document);
    if (r != 0)
        return r;
    XmlNode* result = resultByPosition(document, "sawsoap:getPrivilegesStatusResult");
    if (!result) {
        KSLOG(TL_ERROR, L"Unable to get information for the user roles and privileges");
        return -2;
    }
    // A privilege the server does not answer counts as not granted.
    bool granted[5] = {false, false, false, false, false};
    size_t i = 0;
    for (XmlNode* ret = xmlChild(result, "sawsoap:return"); ret && i < 5; ret = xmlNext(ret), ++i) {
        granted[i] = lowerAscii(xmlText(ret)) == "true";
    }
    std::wstring missing;
    for (size_t k = 0; k < 5; ++k) {
        if (granted[k])
            continue;
        if (!missing.empty())
            missing += L", ";
        missing += kPrivileges[k];
    }
    if (missing.empty())
        return 0;
    message = L"The user does not have access to the following privilege(s): [privileges]. \nPlease contact your OBIEE "
              L"Administrator to get the access to the above privilege(s).";
    replaceAll(message, L"[privileges]", missing);
    KSLOG(TL_WARN, L"getUserRolesAndPrivileges: %ws", message);
    return -1;
}

Outcome SubjectAreaInfo::getTables(CQuorvane& client, bool showFolder, ErrorInfo& why)
{
    if (report || tablesLoaded)
        return Outcome::success();
    why = ErrorInfo();
    int r = client.describeSubjectArea(*this, showFolder, &why);
    if (r == -2) {
        why = ErrorInfo();
        r = client.describeSubjectAreaTables(*this, showFolder, &why);
    }
    if (r != 0) {
        // Not described: no table list stands for the subject area, and the
        // next use asks again.
        tables.clear();
        if (why.message.empty())
            why.message = L"the BI server did not describe the subject area";
        KSLOG(TL_ERROR, L"Subject area [%ws] not described: %ws", name, why.message);
        return Outcome::failure(why.message);
    }
    tablesLoaded = true;
    KSLOG(TL_INFO, L"**SubjectArea : %ws", name);
    for (const TableInfo& t : tables) {
        KSLOG(TL_INFO, L"    Table: %ws, cols:%I64u", t.name, static_cast<unsigned long long>(t.columns.size()));
        for (const SubjectAreaColumn& c : t.columns)
            KSLOG(TL_INFO2, L"        Col: %ws[%d][%d]", c.name, c.sqlType, static_cast<int>(c.nullable));
    }
    return Outcome::success();
}

void storeSubjectAreaInfo(std::map<std::wstring, SubjectAreaInfo>& catalog, const SubjectAreaInfo& info)
{
    if (info.name.empty())
        KSLOG(TL_ERROR, L"SA key is empty line(%d) file(%hs)", 230, "ksobiee/obidefs");
    catalog[info.name] = info;
}
