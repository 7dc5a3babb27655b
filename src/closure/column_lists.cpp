#include "closure/column_lists.hpp"

#include "pattern/checked_buffer.hpp"

namespace kelmora {

ColumnLists makeColumnLists(std::int32_t n) {
    ColumnLists lists;
    lists.rows.resize(checkedCount<std::vector<std::int32_t>>(n));
    return lists;
}

ColumnLists copyColumnRows(const SparsePattern& pattern) {
    ColumnLists lists = makeColumnLists(pattern.numCols);
    for (std::int32_t c = 0; c < pattern.numCols; ++c) {
        const auto rows = pattern.colRows[c];
        lists.rows[c].assign(rows.begin(), rows.end());
    }
    return lists;
}

}  // namespace kelmora
