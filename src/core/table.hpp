// Column-major views: a span of one column and a table with a leading
// dimension, as BLAS and R lay out their matrices. Index arithmetic is done
// in ptrdiff_t so that rows × leading dimension never overflows a count.
#ifndef QUELMO_CORE_TABLE_HPP
#define QUELMO_CORE_TABLE_HPP

#include <cstddef>

#include "core/types.hpp"

namespace quelmo {

template <class T>
class Span {
public:
    Span() noexcept = default;
    Span(T* data, std::ptrdiff_t size) noexcept : data_(data), size_(size > 0 ? size : 0) {}

    T* data() const noexcept { return data_; }
    std::ptrdiff_t size() const noexcept { return size_; }
    T& operator[](std::ptrdiff_t i) const noexcept { return data_[i]; }

private:
    T* data_ = nullptr;
    std::ptrdiff_t size_ = 0;
};

// rows × cols entries, element (i, j) (counted from 0) at data[j * ld + i].
// A view made from counts clamps them to zero once, here, so loops over an
// empty view never run.
template <class T>
class Table {
public:
    Table() noexcept = default;
    Table(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld) noexcept
        : data_(data),
          rows_(rows > 0 ? rows : 0),
          cols_(cols > 0 ? cols : 0),
          ld_(ld > 0 ? ld : 0) {}
    // A table whose leading dimension is its row count.
    Table(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols) noexcept : Table(data, rows, cols, rows) {}

    // Read-only view of a writable table.
    operator Table<const T>() const noexcept { return Table<const T>(data_, rows_, cols_, ld_); }

    T* data() const noexcept { return data_; }
    std::ptrdiff_t rows() const noexcept { return rows_; }
    std::ptrdiff_t cols() const noexcept { return cols_; }
    std::ptrdiff_t ld() const noexcept { return ld_; }

    T* col(std::ptrdiff_t j) const noexcept { return data_ + j * ld_; }
    Span<T> column(std::ptrdiff_t j) const noexcept { return Span<T>(col(j), rows_); }
    T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const noexcept { return data_[j * ld_ + i]; }

    // Columns first .. first + count - 1 as a table of their own.
    Table columns(std::ptrdiff_t first, std::ptrdiff_t count) const noexcept {
        return Table(col(first), rows_, count, ld_);
    }

private:
    T* data_ = nullptr;
    std::ptrdiff_t rows_ = 0;
    std::ptrdiff_t cols_ = 0;
    std::ptrdiff_t ld_ = 0;
};

}  // namespace quelmo

#endif
