/*
 * Builds one empty row list per column, turning a negative n into std::bad_alloc.
 */
#include "closure/column_lists.hpp"

#include "control/checked_buffer.hpp"

namespace kelmora {

ColumnLists makeColumnLists(std::int32_t n) {
    ColumnLists lists;
    lists.rows.resize(checkedCount<std::vector<std::int32_t>>(n));
    return lists;
}

}  // namespace kelmora
