#pragma once
// An array of owned index arrays, one per column or row, kept as one buffer with
// offsets: list k is items[offsets[k] .. offsets[k+1]). One allocation serves all
// lists, and reading list k is two loads and a span.

#include <cstdint>
#include <span>
#include <vector>

namespace kelmora {

struct IndexLists {
    std::vector<std::int64_t> offsets;  // one more than the number of lists
    std::vector<std::int32_t> items;

    std::span<const std::int32_t> operator[](std::int64_t k) const {
        return {items.data() + offsets[k], items.data() + offsets[k + 1]};
    }
};

}  // namespace kelmora
