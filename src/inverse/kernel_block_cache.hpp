#pragma once
// The blocks of finished supernodes that later supernodes read, on one work
// area: the previous block, which the next supernode (usually a child) finds
// its Z(T, T) in, and copies of it kept for the later children of a supernode
// with several. Its invariant: slotInPrevious is −1 for every row but the
// previous block's, which it maps to their local rows; every operation here
// keeps it. Internal to the kernel.

#include <cstddef>
#include <cstdint>

namespace kelmora::kernel {

// A block kept after its supernode ended, with its rows and whole-column flags:
// the supernode has several child supernodes, and only the first of them finds
// the block as the previous one.
struct KeptBlock {
    double* block = nullptr;
    std::int32_t* rows = nullptr;
    std::uint8_t* whole = nullptr;
    std::size_t order = 0;
    std::size_t doubles = 0;
};

// Kept blocks, the last on top, in arrays of fixed size: a block that does not
// fit is not kept, and its later children gather from P.
struct KeptBlocks {
    KeptBlock* entries = nullptr;
    std::size_t count = 0;
    std::size_t entryCapacity = 0;
    double* blocks = nullptr;
    std::size_t blocksUsed = 0;
    std::size_t blockCapacity = 0;
    std::int32_t* rows = nullptr;
    std::uint8_t* whole = nullptr;
    std::size_t rowsUsed = 0;
    std::size_t rowCapacity = 0;
};

struct BlockCache {
    // The previous block, its rows and, per local row, whether Z holds the
    // whole column there (its `doubles` unused).
    KeptBlock previous;
    std::int32_t* slotInPrevious = nullptr;  // row → local row of the previous block, −1 if not there
    KeptBlocks kept;
    // The previous block's own columns, and how many of its child supernodes
    // have yet to start when it is to be kept for them (0 otherwise).
    std::int32_t previousFirst = 0;
    std::int32_t previousLast = -1;
    unsigned childrenLeft = 0;
    // Per column of P: how many supernodes (counted up to 255) have their
    // first row below the diagonal there.
    const std::uint8_t* childSupernodes = nullptr;
};

// The previous block's rows out of slotInPrevious, and back in.
inline void forgetPreviousRows(const BlockCache& cache) {
    for (std::size_t k = 0; k < cache.previous.order; ++k) cache.slotInPrevious[cache.previous.rows[k]] = -1;
}
inline void markPreviousRows(const BlockCache& cache) {
    for (std::size_t k = 0; k < cache.previous.order; ++k)
        cache.slotInPrevious[cache.previous.rows[k]] = static_cast<std::int32_t>(k);
}

// No block kept, and none to keep: an area that starts on another subtree,
// where the kept blocks' children are not.
void clearKeptBlocks(BlockCache& cache);

// Whether a later supernode may read the block of supernode s..e: some
// supernode's first row of L below the diagonal is one of its columns.
bool readByChildren(const BlockCache& cache, std::int32_t s, std::int32_t e);

// Makes `kept` the previous block, and the previous block `kept`; a second
// call undoes the first.
void swapPrevious(BlockCache& cache, KeptBlock& kept);

// For a supernode whose previous block lacks Z(T, T): the kept block on top,
// made the previous one, when `holdsAll()` then says it holds Z(T, T). One
// that does not mostly belongs to a subtree the area has left, so it goes; at
// worst a later child of it gathers from P.
template <class HoldsAll>
KeptBlock* takeKeptBlock(BlockCache& cache, HoldsAll&& holdsAll);

// After a block became the previous one: its own columns s..e and, when several
// child supernodes will want it and a block of its order may be kept, how many
// have yet to start. The copy waits until a child is about to replace the
// block: children whose block no child reads leave it in place for the next
// one, so often no copy is needed at all.
void countChildrenToCome(BlockCache& cache, std::int32_t s, std::int32_t e, std::size_t order);

// A supernode starts whose parent column (L's first row below the diagonal of
// its last column, given) may be one of the previous block's: one child fewer
// to come.
void noteChildStarting(BlockCache& cache, std::int64_t parentColumn);

// Before the previous block is replaced: a copy of it, when children of it
// have yet to start and it fits.
void keepPrevious(BlockCache& cache);

void popKept(KeptBlocks& kept);

template <class HoldsAll>
KeptBlock* takeKeptBlock(BlockCache& cache, HoldsAll&& holdsAll) {
    KeptBlocks& kept = cache.kept;
    while (kept.count > 0) {
        KeptBlock& top = kept.entries[kept.count - 1];
        swapPrevious(cache, top);
        if (holdsAll()) return &top;
        swapPrevious(cache, top);
        popKept(kept);
    }
    return nullptr;
}

}  // namespace kelmora::kernel
