// The QA hooks of the statement class: with "@PyodbcTestMode" the
// regenerated text is recorded instead of being sent, with
// "@PyodbcTestWithOBIEE" after the send.
#include "odbc/QuorvaneStmt.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlNodes.h"
#include "sqlparser/SqlParserContext.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

Outcome CKSQuorvaneStmt::ExecuteSqlQueryQAMode(std::wstring text, ResultSet& resultSet)
{
    using namespace kssqlparser;
    const std::filesystem::path folder = std::filesystem::path(getAppConstants().dataFolder()) / "QA" / "PYODBC";
    const std::wstring record = (folder / "modified_queries.xml").wstring();
    // The QA run reads the record as this statement's text: a record that
    // could not be written would leave the last statement's there, so the
    // statement fails instead, naming the file.
    const auto notWritten = [&](const std::wstring& why) {
        KSLOG(TL_ERROR, L"ExecuteSqlQueryQAMode: [%ws] could not be written (%ws); it stays as it was", record, why);
        return Outcome::failure(L"The QA record " + record + L" of the statement could not be written: " + why);
    };
    if (const std::string refused = userFolderProblem(); !refused.empty())
        return notWritten(utf8ToWideLenient(refused));
    std::error_code ec;
    if (createDirectory(folder.wstring(), true) != 0 || !std::filesystem::is_directory(folder, ec))
        return notWritten(L"its folder cannot be made, or is no folder");
    try {
        SqlParserContext context;
        CSqlQueryMain root(&context);
        if (root.parse(text)) {
            std::string sql;
            root.toSql(sql, 0, 0);
            text = utf8ToWideLenient(sql);
        }
    } catch (const std::exception& e) {
        // Recorded as the client wrote it.
        KSLOGBLOCKA(TL_ERROR, L"ExecuteSqlQueryQAMode: Exception :", std::string(e.what()));
    }
    KSLOGBLOCK(TL_INFO, L"ExecuteSqlQueryQAMode: Modified Query:", text);
    try {
        boost::property_tree::ptree tree;
        tree.put("QAMode.Query", wideToUtf8Lenient(text));
        // The record of the last query is replaced whole: statements of
        // several connections or programs recorded at once leave one of
        // them, never one text spliced into another.
        std::ostringstream out;
        boost::property_tree::write_xml(out, tree,
                                        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        std::string why;
        if (writeFileReplacing(record, out.str(), &why) != 0)
            return notWritten(utf8ToWideLenient(why));
    } catch (const std::exception& e) {
        return notWritten(utf8ToWideLenient(e.what()));
    }
    if (resultSet.columns().empty()) {
        ColumnInfo dummy;
        dummy.name = L"Dummy_Column_for_QAMode";
        resultSet.columns().push_back(std::move(dummy));
    }
    return Outcome::success();
}

int CKSQuorvaneStmt::recordForQa(std::wstring text, QueryRequest& request)
{
    const Outcome recorded = ExecuteSqlQueryQAMode(std::move(text), *request.resultSet);
    if (recorded)
        return 0;
    if (request.error) {
        request.error->codeText.clear();
        request.error->detailMessages.clear();
        request.error->message = recorded.reason();
    }
    return -1;
}

int CKSQuorvaneStmt::qaRecordAfterSend(int rc, const std::wstring& text, QueryRequest& request)
{
    if (rc >= 0)
        return recordForQa(text, request);
    if (!request.useParser)
        return rc;
    // The final attempt failed: the record says so.
    if (request.error)
        request.error->codeText.clear();
    return recordForQa(L"OBIEE returned error_" + text, request);
}
