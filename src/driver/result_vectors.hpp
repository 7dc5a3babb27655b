#pragma once
// A result held in std::vectors, for C++ callers of runSelectedInverse.
//
// A std::vector with the standard allocator zeroes the elements that resize
// adds, on the caller's thread, before the driver can write them: the pages of
// the whole result are then first touched by one thread, which on several
// threads takes longer than the rest of the call. The vectors here leave new
// elements unwritten instead, so that each page is first touched by the thread
// that computes its columns, and take their large arrays from the module's
// allocator (huge pages where the system offers them).

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "control/checked_buffer.hpp"
#include "control/host_memory.hpp"
#include "driver/run_selected_inverse.hpp"
#include "pattern/compressed_columns.hpp"

namespace kelmora {

// An allocator whose vectors default-initialize the elements they add: resize
// and the count constructor leave a trivial type's elements unwritten (and
// its memory untouched); every other insertion constructs as
// std::allocator does. Stateless: any two compare equal.
template <class T>
struct UntouchedAllocator {
    using value_type = T;

    UntouchedAllocator() = default;
    template <class U>
    UntouchedAllocator(const UntouchedAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        void* block = systemMemory().allocate(checkedCount<T>(static_cast<std::int64_t>(count)) * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t count) noexcept { systemMemory().release(block, count * sizeof(T)); }

    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const UntouchedAllocator&, const UntouchedAllocator&) noexcept { return true; }
};

template <class T>
using UntouchedVector = std::vector<T, UntouchedAllocator<T>>;

// The lower triangle of Z on the closed pattern, in compressed columns that
// this record owns: column c's entries are rowIndices[colStarts[c] ..
// colStarts[c + 1]), rows 0-based and ascending, with their values at the same
// positions.
struct ResultVectors {
    std::int64_t n = 0;
    UntouchedVector<std::int64_t> colStarts;
    UntouchedVector<std::int64_t> rowIndices;
    UntouchedVector<double> values;

    // The createResult of a call that fills this record: it sizes the vectors
    // without writing them. The record must outlive the call; a call that
    // throws after createResult leaves it incomplete, for the caller to clear.
    CreateResult creator() {
        return [this](std::int64_t order, std::int64_t entries) {
            n = order;
            colStarts.resize(static_cast<std::size_t>(order + 1));
            rowIndices.resize(static_cast<std::size_t>(entries));
            values.resize(static_cast<std::size_t>(entries));
            return ResultColumns{colStarts, rowIndices, values};
        };
    }

    CompressedColumns view() const { return CompressedColumns{n, colStarts, RowIndices(rowIndices), values}; }
};

}  // namespace kelmora
