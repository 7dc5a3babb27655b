#pragma once
// Views of n×n real sparse matrices in compressed-column form over arrays owned
// elsewhere (by the host for the factor and the result, by a pattern's owner).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kelmora {

// An array of row indices of type Index, such as a std::vector<Index>.
template <class Rows, class Index>
concept RowsOf = std::convertible_to<const Rows&, std::span<const Index>>;

// Row indices as the host stores them, 64- or 32-bit integers (SciPy keeps
// 32-bit ones while they suffice), read in place as 64-bit. The width costs a
// branch per read that always goes the same way; loops that copy many indices
// take them through visit, in their own width.
struct RowIndices {
    const std::int64_t* wide = nullptr;
    const std::int32_t* narrow = nullptr;
    std::size_t count = 0;

    RowIndices() = default;
    RowIndices(std::span<const std::int64_t> rows) : wide(rows.data()), count(rows.size()) {}
    RowIndices(std::span<const std::int32_t> rows) : narrow(rows.data()), count(rows.size()) {}
    template <RowsOf<std::int64_t> Rows>
    RowIndices(const Rows& rows) : RowIndices(std::span<const std::int64_t>(rows)) {}
    template <RowsOf<std::int32_t> Rows>
    RowIndices(const Rows& rows) : RowIndices(std::span<const std::int32_t>(rows)) {}

    std::int64_t operator[](std::size_t k) const { return wide ? wide[k] : narrow[k]; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    RowIndices subspan(std::size_t offset, std::size_t length) const {
        RowIndices part = *this;
        if (wide) part.wide += offset;
        if (narrow) part.narrow += offset;
        part.count = length;
        return part;
    }
    RowIndices subspan(std::size_t offset) const { return subspan(offset, count - offset); }

    template <class Visit>
    decltype(auto) visit(Visit&& visit) const {
        return wide ? visit(std::span<const std::int64_t>(wide, count))
                    : visit(std::span<const std::int32_t>(narrow, count));
    }

    struct Iterator {
        using value_type = std::int64_t;
        using difference_type = std::ptrdiff_t;
        const RowIndices* rows;
        std::size_t k;
        std::int64_t operator*() const { return (*rows)[k]; }
        Iterator& operator++() {
            ++k;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++k;
            return before;
        }
        bool operator==(const Iterator& other) const { return k == other.k; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count}; }
};

// A view of an n×n matrix in compressed columns: column c's stored entries are
// rowIndices[colStarts[c] .. colStarts[c+1]) with their values at the same
// positions; rows are 0-based. Read-only (the factor, a pattern: rows in the
// host's width) or writable (a result, whose arrays the kernel fills).
template <bool Writable>
struct ColumnsView {
    using Index = std::conditional_t<Writable, std::int64_t, const std::int64_t>;
    using Rows = std::conditional_t<Writable, std::span<std::int64_t>, RowIndices>;
    using Value = std::conditional_t<Writable, double, const double>;

    std::int64_t n = 0;
    std::span<Index> colStarts;  // n + 1 values, colStarts[n] = nnz
    Rows rowIndices;             // at least nnz values; a result's exactly nnz
    std::span<Value> values;     // at least nnz values (none for a pattern); a result's exactly nnz

    ColumnsView() = default;
    ColumnsView(std::int64_t order, std::span<Index> starts, Rows rows, std::span<Value> entries = {})
        : n(order), colStarts(starts), rowIndices(rows), values(entries) {}
    // A result of the order its column starts give.
    ColumnsView(std::span<Index> starts, Rows rows, std::span<Value> entries) requires Writable
        : ColumnsView(static_cast<std::int64_t>(starts.size()) - 1, starts, rows, entries) {}

    std::int64_t colCount(std::int64_t c) const { return colStarts[c + 1] - colStarts[c]; }
    Rows colRows(std::int64_t c) const {
        return rowIndices.subspan(static_cast<std::size_t>(colStarts[c]), static_cast<std::size_t>(colCount(c)));
    }
};

using CompressedColumns = ColumnsView<false>;
using ResultColumns = ColumnsView<true>;

}  // namespace kelmora
