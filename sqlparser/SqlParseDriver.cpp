// Parse entry: text -> scanner -> grammar -> organized, numbered tree.
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlScanner.h"

namespace kssqlparser
{

std::atomic<int> parserTraceSwitch{0};

int SqlParserLogStream::open(const std::wstring& path)
{
    close();
    return createOrOpenFile(path, file_, std::ios::out | std::ios::app | std::ios::binary);
}

void SqlParserLogStream::close()
{
    if (file_.is_open())
        file_.close();
}

bool SqlParserLogStream::active() const
{
    return context_ && context_->logEnabled && file_.is_open();
}

void SqlParserLogStream::printLine(const std::string& text)
{
    if (!active())
        return;
    try {
        file_ << text << '\n';
        file_.flush();
        // The copy that would go to the console goes to the trace log: the
        // driver never writes to the standard streams of its host process.
        if (TraceLog* log = mainTraceLog)
            log->writeLine(utf8ToWideLenient(text));
    } catch (...) {
    }
}

int SqlParserContext::runParser(const std::string& text, CSqlQueryMain* root)
{
    parserTraceSwitch.store(parserTrace ? 1 : 0, std::memory_order_relaxed);
    const size_t end = text.find('\0');
    const std::string statement = end == std::string::npos ? text : text.substr(0, end);
    int result = -1;
    try {
        SqlScanner scanner(*this, statement);
        result = parseTokens(scanner, root);
        if (result == 0)
            root->organize();
    } catch (const std::exception&) {
        result = -1;
    } catch (...) {
        result = -1;
    }
    if (result != 0) {
        KSLOGBLOCKA(TL_ERROR, L"Parser failed for query", statement);
        result = -1;
    }
    return result;
}

CSqlQueryBlock* CSqlQueryMain::parse(const std::wstring& text)
{
    std::string statement;
    if (text.find(L'\0') != std::wstring::npos) {
        // Text after an embedded NUL would be lost from the rewritten query.
        KSLOGBLOCK(TL_ERROR, L"Parser failed for query", utf8ToWideLenient(wideToUtf8Lenient(text)));
        return nullptr;
    }
    try {
        statement = wideToUtf8(text);
    } catch (const std::exception&) {
        // A text that cannot be written as UTF-8 (an unpaired surrogate) is not SQL we can send.
        KSLOGBLOCK(TL_ERROR, L"Parser failed for query", utf8ToWideLenient(wideToUtf8Lenient(text)));
        return nullptr;
    }
    if (!context || context->runParser(statement, this) != 0)
        return nullptr;
    try {
        QueryBlockList record;
        dumpTree(this, record);
    } catch (...) {
    }
    CSqlQuerySelect* select = findSelect();
    CSqlSubQuery* subQuery = select ? select->findSubQuery() : nullptr;
    CSqlQueryBlock* block = subQuery ? subQuery->findQueryBlock() : nullptr;
    if (block && block->selectList)
        select->setParent(this);
    return block;
}

} // namespace kssqlparser
