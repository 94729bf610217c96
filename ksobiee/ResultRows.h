// The rows of a result block, kept compactly: the cells' text in one UTF-8
// buffer and one end offset per cell, instead of a string per cell. An empty
// cell is NULL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A row being put together by code that builds results (catalog lists, type
// table, tests): one wide text per column.
class ResultRow : public std::vector<std::wstring>
{
  public:
    using std::vector<std::wstring>::vector;
    void addText(const std::wstring& text) { push_back(text); }
    void addCString(const wchar_t* text) { push_back(text ? std::wstring(text) : std::wstring()); }
    void addShort(int16_t value) { push_back(std::to_wstring(value)); }
    void addLong(int32_t value) { push_back(std::to_wstring(value)); }
};

class ResultRows;

// A cell whose bytes are no text (not UTF-8, or an encoded surrogate): its
// wide form is never made up, the cell is reported instead.
class BadCellText : public std::runtime_error
{
  public:
    BadCellText(size_t row, size_t column);
    size_t row;
    size_t column;
};

// One stored row. cell() gives the stored bytes as they came; operator[] a
// wide copy of a cell, or BadCellText for a cell that holds no text.
class RowView
{
  public:
    RowView(const ResultRows* rows, size_t index) : rows_(rows), index_(index) {}

    size_t size() const;
    bool empty() const { return size() == 0; }
    std::string_view cell(size_t column) const;
    std::wstring operator[](size_t column) const;
    operator ResultRow() const;

    class const_iterator
    {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::wstring;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::wstring;
        const_iterator(const RowView* row, size_t column) : row_(row), column_(column) {}
        std::wstring operator*() const { return (*row_)[column_]; }
        const_iterator& operator++()
        {
            ++column_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return column_ == o.column_; }
        bool operator!=(const const_iterator& o) const { return column_ != o.column_; }

      private:
        const RowView* row_;
        size_t column_;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

  private:
    const ResultRows* rows_;
    size_t index_;
};

bool operator==(const RowView& a, const ResultRow& b);
inline bool operator==(const ResultRow& a, const RowView& b)
{
    return b == a;
}

class ResultRows
{
  public:
    ResultRows() = default;
    ResultRows(const std::vector<ResultRow>& rows) { *this = rows; }
    ResultRows& operator=(const std::vector<ResultRow>& rows);

    size_t size() const { return rowFirst_.size(); }
    bool empty() const { return rowFirst_.empty(); }
    // Empties the rows; the storage is kept for the next block.
    void clear();
    // Empties the rows and gives the storage back.
    void release();
    // Keeps the first count rows (more: adds rows without cells).
    void resize(size_t count);
    void reserve(size_t rows, size_t cells, size_t textBytes);
    void swap(ResultRows& other) noexcept
    {
        text_.swap(other.text_);
        ends_.swap(other.ends_);
        rowFirst_.swap(other.rowFirst_);
    }

    RowView operator[](size_t index) const { return RowView(this, index); }
    RowView back() const { return RowView(this, size() - 1); }

    void push_back(const ResultRow& row);
    template <class... A> void emplace_back(A&&... args) { push_back(ResultRow(std::forward<A>(args)...)); }

    // Appends a row of cells, their bytes as they came (empty = NULL).
    void appendRow(const std::string_view* cells, size_t count);

    size_t cellCount(size_t row) const
    {
        const size_t end = row + 1 < rowFirst_.size() ? rowFirst_[row + 1] : ends_.size();
        return end - rowFirst_[row];
    }
    // The UTF-8 text of a cell; empty (NULL) past the row's end.
    std::string_view cell(size_t row, size_t column) const
    {
        if (row >= rowFirst_.size() || column >= cellCount(row))
            return std::string_view();
        const size_t at = rowFirst_[row] + column;
        const size_t begin = at == 0 ? 0 : ends_[at - 1];
        return std::string_view(text_.data() + begin, ends_[at] - begin);
    }
    // Bytes of the cells' text.
    size_t textSize() const { return text_.size(); }
    // Bytes held for the rows (text, offsets), for the memory figures.
    size_t bytesHeld() const
    {
        return text_.capacity() + ends_.capacity() * sizeof(uint32_t) + rowFirst_.capacity() * sizeof(uint32_t);
    }

    class const_iterator
    {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = RowView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = RowView;
        const_iterator(const ResultRows* rows, size_t index) : rows_(rows), index_(index) {}
        RowView operator*() const { return RowView(rows_, index_); }
        const_iterator& operator++()
        {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return index_ == o.index_; }
        bool operator!=(const const_iterator& o) const { return index_ != o.index_; }

      private:
        const ResultRows* rows_;
        size_t index_;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

  private:
    void appendCell(std::string_view text);
    void endRowAt(size_t firstCell);

    std::string text_;
    std::vector<uint32_t> ends_;     // end offset in text_ of every cell, row after row
    std::vector<uint32_t> rowFirst_; // index in ends_ of every row's first cell
};

inline size_t RowView::size() const
{
    return rows_->cellCount(index_);
}

inline std::string_view RowView::cell(size_t column) const
{
    return rows_->cell(index_, column);
}

// The wide form of a stored cell; std::range_error for bytes that are not
// UTF-8 text (the cells are stored as the server sent them).
std::wstring cellToWide(std::string_view cell);
