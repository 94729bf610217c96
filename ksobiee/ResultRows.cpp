/*
 * Stores a block's rows as one run of cell bytes plus two offset tables, and converts cells to and
 * from wide text at the edges. Both append paths go through appendCell for each cell and then
 * endRowAt for the row. Reading takes a cell's bytes back out by offset and decodes them only when
 * wide text is asked for, so bad bytes surface at that point as BadCellText.
 */
#include "ksobiee/ResultRows.h"

#include "core/LargePages.h"
#include "core/TextHelpers.h"

#include <limits>
#include <stdexcept>

namespace
{

bool isAscii(std::string_view text)
{
    // Where char is signed, bytes from 0x80 up are negative, so without the cast the test would
    // miss them.
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

std::wstring cellToWide(std::string_view cell)
{
    // ASCII bytes have the same values as wide characters, so they widen one by one without
    // decoding.
    if (isAscii(cell))
        return std::wstring(cell.begin(), cell.end());
    return utf8ToWide(std::string(cell));
}

// The message counts from 1, while the row and column fields keep the zero-based indexes.
BadCellText::BadCellText(size_t row, size_t column)
    : std::runtime_error("the cell of row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1) +
                         " holds bytes that are not UTF-8 text"),
      row(row), column(column)
{
}

std::wstring RowView::operator[](size_t column) const
{
    try {
        return cellToWide(cell(column));
    } catch (const std::range_error&) {
        throw BadCellText(index_, column);
    }
}

RowView::operator ResultRow() const
{
    ResultRow row;
    row.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        row.push_back((*this)[i]);
    return row;
}

bool operator==(const RowView& a, const ResultRow& b)
{
    if (a.size() != b.size())
        return false;
    // Compared as stored bytes: a cell that holds no text equals no row's text.
    for (size_t i = 0; i < b.size(); ++i) {
        try {
            if (a.cell(i) != wideToUtf8(b[i]))
                return false;
        } catch (const std::range_error&) {
            return false;
        }
    }
    return true;
}

ResultRows& ResultRows::operator=(const std::vector<ResultRow>& rows)
{
    clear();
    for (const ResultRow& row : rows)
        push_back(row);
    return *this;
}

void ResultRows::clear()
{
    text_.clear();
    ends_.clear();
    rowFirst_.clear();
}

void ResultRows::release()
{
    std::string().swap(text_);
    std::vector<uint32_t>().swap(ends_);
    std::vector<uint32_t>().swap(rowFirst_);
}

void ResultRows::reserve(size_t rows, size_t cells, size_t textBytes)
{
    // Taken before the reserve calls, which change the capacities; the advice is repeated only
    // when a buffer had to grow.
    const bool grows = textBytes > text_.capacity() || cells > ends_.capacity();
    rowFirst_.reserve(rows);
    ends_.reserve(cells);
    text_.reserve(textBytes);
    if (grows) {
        adviseLargePages(text_.data(), text_.capacity());
        adviseLargePages(ends_.data(), ends_.capacity() * sizeof(uint32_t));
    }
}

void ResultRows::resize(size_t count)
{
    if (count >= size()) {
        while (size() < count)
            endRowAt(ends_.size());
        return;
    }
    // With cells "ab", "c" | "", "de" the ends are 2, 3, 3, 5; resize(1) finds firstCell 2, keeps
    // two ends and cuts the text to 3 bytes.
    const size_t firstCell = rowFirst_[count];
    rowFirst_.resize(count);
    ends_.resize(firstCell);
    text_.resize(firstCell == 0 ? 0 : ends_[firstCell - 1]);
}

void ResultRows::appendCell(std::string_view text)
{
    // Offsets are 32 bits: a block's text stays below 4 GB (a page of the
    // server is a few tens of MB).
    constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max() / 2;
    if (text_.size() + text.size() > kMaxText)
        throw std::length_error("a block of rows holds more than 2 GB of text");
    // The bytes as they came: a cell that is no text (a NUL, a surrogate,
    // bytes that are not UTF-8) is refused when it is read, never kept with
    // a replacement character in its place.
    text_.append(text.data(), text.size());
    // Pushed after the append, so a cell starts where the previous one ended; an empty cell
    // repeats that offset.
    ends_.push_back(static_cast<uint32_t>(text_.size()));
}

void ResultRows::endRowAt(size_t firstCell)
{
    if (firstCell > std::numeric_limits<uint32_t>::max())
        throw std::length_error("a block of rows holds too many cells");
    rowFirst_.push_back(static_cast<uint32_t>(firstCell));
}

void ResultRows::appendRow(const std::string_view* cells, size_t count)
{
    // Taken before the cells are added, since a row is recorded by the index of its first cell.
    const size_t first = ends_.size();
    for (size_t i = 0; i < count; ++i)
        appendCell(cells[i]);
    endRowAt(first);
}

void ResultRows::push_back(const ResultRow& row)
{
    const size_t first = ends_.size();
    std::string utf8;
    for (const std::wstring& cell : row) {
        // appendCell copies the bytes, so the buffer can be overwritten by the next cell.
        utf8 = wideToUtf8Lenient(cell);
        appendCell(utf8);
    }
    endRowAt(first);
}
