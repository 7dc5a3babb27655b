#pragma once
// A pass over every entry of a large pattern, split among threads that start
// and end within the pass: for the checks of a factor, which read each entry
// once and take as long as memory takes to deliver them.
//
// Who writes and who reads: part k writes only what is its own (its slot of
// a result array, its own scratch); the caller reads those after every
// thread is joined, and the joins order the writes before the reads.
// Nothing else is shared.

#include <algorithm>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace kelmora {

// Entries per part below which a pass stays on fewer threads, so that each
// part's reads outweigh starting its thread several times over.
inline constexpr std::int64_t entriesPerPart = std::int64_t{1} << 18;

// The parts to split `items` into, on at most `threads`, each of at least
// `perPart` items (entries of a pattern unless said otherwise).
inline int partsFor(int threads, std::int64_t items, std::int64_t perPart = entriesPerPart) {
    return static_cast<int>(std::clamp<std::int64_t>(items / perPart, 1, std::max(1, threads)));
}

// The first of `count` items in part k of `parts` (k = parts gives count),
// when every item weighs alike.
inline std::int64_t evenPartStart(std::int64_t count, int parts, int k) { return count * k / parts; }

// The first column of part k of `parts` (k = parts gives n), cutting columns
// 0..n−1 where the entries before them (colStarts, never decreasing) reach
// k/parts of all.
inline std::int64_t partStart(std::span<const std::int64_t> colStarts, int parts, int k) {
    const std::int64_t n = static_cast<std::int64_t>(colStarts.size()) - 1;
    if (k >= parts) return n;
    const auto target =
        static_cast<std::int64_t>(static_cast<double>(colStarts[static_cast<std::size_t>(n)]) * k / parts);
    return std::lower_bound(colStarts.begin(), colStarts.end() - 1, target) - colStarts.begin();
}

// Runs work(k) for every part k of `parts`: part 0 on the calling thread, the
// others each on a thread of its own; a part whose thread cannot start runs
// on the calling thread after part 0. work(k) must not throw but on the
// calling thread; when it does there, every thread is joined before the
// exception goes on.
template <class Work>
void runParts(int parts, const Work& work) {
    std::vector<std::thread> threads;
    std::vector<int> onCaller;
    try {
        threads.reserve(static_cast<std::size_t>(parts - 1));
        onCaller.reserve(static_cast<std::size_t>(parts - 1));
    } catch (const std::bad_alloc&) {
        for (int k = 0; k < parts; ++k) work(k);
        return;
    }
    for (int k = 1; k < parts; ++k) {
        try {
            threads.emplace_back([&work, k] { work(k); });
        } catch (const std::system_error&) {
            onCaller.push_back(k);
        }
    }
    const auto joinAll = [&] {
        for (std::thread& t : threads) t.join();
    };
    try {
        work(0);
        for (const int k : onCaller) work(k);
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
}

}  // namespace kelmora
