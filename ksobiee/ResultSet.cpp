#include "ksobiee/ResultSet.h"

#include "ksobiee/RequestKind.h"

#include <algorithm>

ResultSet::ResultSet(ResultSetOwner* owner) : owner_(owner)
{
    if (owner_) {
        rowsPerBlock = owner_->getRowsPerFetch();
        rowLimit = owner_->getMaxRows();
    }
}

ResultSet::~ResultSet()
{
    resetResultRows();
}

void ResultSet::resetResultRows()
{
    pagePending = false;
    columns_.clear();
    rows_.release();
    current_ = 0;
}

int ResultSet::setNameField0(std::wstring& text)
{
    names_[0] = std::move(text);
    text.clear();
    return 0;
}

int ResultSet::setNameField1(std::wstring& text)
{
    names_[1] = std::move(text);
    text.clear();
    return 0;
}

int ResultSet::setNameField2(std::wstring& text)
{
    names_[2] = std::move(text);
    text.clear();
    return 0;
}

int ResultSet::readNextBlock()
{
    if (!owner_)
        return lastBlockResult;
    const uint64_t offset = rowsPerBlock * blocksRead;
    uint64_t count = rowsPerBlock;
    if (rowLimit != 0) {
        if (offset >= rowLimit) {
            rows_.clear();
            return lastBlockResult;
        }
        count = std::min(count, rowLimit - offset);
    }
    pagePending = false;
    // The rows held are the last block's (none after a failed read).
    firstRowOfBlock = blocksRead == 0 ? 1 : firstRowOfBlock + rows_.size();
    lastBlockResult = owner_->ExecuteSqlQuery(REQUEST_BLOCK_READ, offset, count);
    if (lastBlockResult >= 0)
        ++blocksRead;
    else
        rows_.clear(); // rows of a failed read are not data
    return lastBlockResult;
}

bool ResultSet::rowAvailable()
{
    while (pagePending && current_ >= rows_.size()) {
        const size_t before = rows_.size();
        const int r = owner_ ? owner_->continuePage() : 0;
        if (r < 0 || (pagePending && rows_.size() == before)) {
            // The block broke off: the rows handed out stay what they were,
            // and the fetch that wanted the next one is an error.
            pagePending = false;
            lastBlockResult = r < 0 ? r : -1;
        }
    }
    return current_ < rows_.size();
}

bool ResultSet::nextRow()
{
    if (!fetchStarted_) {
        fetchStarted_ = true;
        if (owner_) {
            rowsPerBlock = owner_->getRowsPerFetch();
            rowLimit = owner_->getMaxRows();
        }
        blocksRead = 0;
        if (blockReading) {
            // The block's result is kept in lastBlockResult, which the
            // fetch reads.
            (void)readNextBlock();
            if (rowsPerBlock == 0)
                blockReading = false;
        }
        current_ = 0;
        return rowAvailable();
    }
    if (current_ < rows_.size())
        ++current_;
    if (!rowAvailable() && blockReading && lastBlockResult >= 0 && rowsPerBlock != 0 && rows_.size() >= rowsPerBlock) {
        (void)readNextBlock(); // kept in lastBlockResult, as above
        current_ = 0;
    }
    return rowAvailable();
}
