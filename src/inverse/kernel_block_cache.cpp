/*
 * Copies of finished blocks form a stack in fixed arrays, so popKept can free only the newest.
 * countChildrenToCome sets the count of children when a block becomes the previous one,
 * noteChildStarting lowers it, and keepPrevious copies the block only if some are still to come.
 * That copy has to happen while the previous block's contents are intact.
 */
#include "inverse/kernel_block_cache.hpp"

#include <algorithm>

#include "inverse/kernel_steps.hpp"

namespace kelmora::kernel {

void clearKeptBlocks(BlockCache& cache) {
    cache.childrenLeft = 0;
    cache.kept.count = 0;
    cache.kept.blocksUsed = 0;
    cache.kept.rowsUsed = 0;
}

bool readByChildren(const BlockCache& cache, std::int32_t s, std::int32_t e) {
    // Without counts the answer is the cautious yes, while countChildrenToCome then keeps nothing.
    if (!cache.childSupernodes) return true;
    for (std::int32_t c = s; c <= e; ++c)
        if (cache.childSupernodes[c]) return true;
    return false;
}

void swapPrevious(BlockCache& cache, KeptBlock& kept) {
    // Must precede the swap: afterwards the old rows are no longer at hand to be reset to −1.
    forgetPreviousRows(cache);
    std::swap(cache.previous, kept);
    markPreviousRows(cache);
}

void popKept(KeptBlocks& kept) {
    const KeptBlock& top = kept.entries[--kept.count];
    // Needs the entry's own order and doubles back in place, hence the second swap in
    // takeKeptBlock before it pops.
    kept.blocksUsed -= top.doubles;
    kept.rowsUsed -= top.order;
}

void countChildrenToCome(BlockCache& cache, std::int32_t s, std::int32_t e, std::size_t order) {
    cache.previousFirst = s;
    cache.previousLast = e;
    cache.childrenLeft = 0;
    if (!cache.childSupernodes || order > keptOrderLimit) return;
    unsigned children = 0;
    for (std::int32_t c = s; c <= e; ++c) children += cache.childSupernodes[c];
    if (children >= 2) cache.childrenLeft = children;
}

void noteChildStarting(BlockCache& cache, std::int64_t parentColumn) {
    // Also stops the unsigned count from wrapping below zero.
    if (cache.childrenLeft == 0) return;
    if (parentColumn >= cache.previousFirst && parentColumn <= cache.previousLast) --cache.childrenLeft;
}

void keepPrevious(BlockCache& cache) {
    if (cache.childrenLeft == 0) return;
    // Cleared even if the copy is then refused, so a block is tried once.
    cache.childrenLeft = 0;
    KeptBlocks& kept = cache.kept;
    const std::size_t order = cache.previous.order;
    const std::size_t doubles = blockDoubles(order);
    // An exact fit passes: 40 rows used plus order 24 fill a capacity of 64.
    if (kept.count == kept.entryCapacity || kept.blocksUsed + doubles > kept.blockCapacity ||
        kept.rowsUsed + order > kept.rowCapacity)
        return;
    KeptBlock& top = kept.entries[kept.count++];
    top.block = kept.blocks + kept.blocksUsed;
    top.rows = kept.rows + kept.rowsUsed;
    top.whole = kept.whole + kept.rowsUsed;
    top.order = order;
    top.doubles = doubles;
    std::copy(cache.previous.block, cache.previous.block + doubles, top.block);
    std::copy(cache.previous.rows, cache.previous.rows + order, top.rows);
    std::copy(cache.previous.whole, cache.previous.whole + order, top.whole);
    kept.blocksUsed += doubles;
    kept.rowsUsed += order;
}

}  // namespace kelmora::kernel
