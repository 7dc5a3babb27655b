#pragma once
// The steps of one call of runSelectedInverse, one function each, so that they can
// be tested and measured on their own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "closure/close_pattern.hpp"
#include "inverse/arithmetic.hpp"
#include "pattern/compressed_columns.hpp"
#include "pattern/sparse_pattern.hpp"

namespace kelmora {

// Largest entry count of the factor or the closed pattern.
inline constexpr std::int64_t maxPatternEntries = 2'147'483'647;

// std::invalid_argument (or std::length_error for too many entries) when the
// factor or the pairs break what runSelectedInverse requires, with columns,
// rows, entries and pairs counted from `base` (0 or 1) in the message. The
// factor's rows are read on as many as `threads` when they are many; the
// message is the one a pass in column order gives.
void validateFactor(const CompressedColumns& factor, int base, int threads = 1);
void validatePairs(std::span<const double> requestedPairs, std::int64_t pairCount, std::int64_t n, int base);
// std::invalid_argument unless 0 ≤ threads ≤ maxThreads (run_selected_inverse.hpp).
void validateThreads(int threads);
// The same refusal for a count that a host holds wider than an int, given as
// the caller wrote it, so that the message names that count.
[[noreturn]] void refuseThreadCount(const std::string& count);
// std::invalid_argument unless arithmetic is one of Arithmetic's values.
void validateArithmetic(Arithmetic arithmetic);

// The CPUs this thread may run on (its affinity, which it inherits from the
// process unless set), or the hardware's count where that cannot be asked.
int availableCpus();
// The threads a call runs: `threads`, or for 0 the available CPUs; never more
// than the available CPUs.
int resolveThreads(int threads);

// The pairs, counted from `base`, rounded to the nearest integer (halves upward), made 0-based and
// mirrored into the lower triangle, in pair order.
std::vector<Position> convertRequestedPairs(std::span<const double> requestedPairs, std::int64_t pairCount,
                                            std::int64_t n, int base);

// The closed pattern, by the bitmap when `strategy` selects it and its n(n+1)/2
// bits can be allocated, otherwise by column lists: the same pattern either way.
// Asks `poll` as it goes.
SparsePattern closeWantedPattern(const CompressedColumns& factor, std::span<const Position> requested,
                                 std::optional<double> strategy, const HostMemory& memory, StopPoll poll = {},
                                 std::int64_t entryLimit = noEntryLimit);

// The entries a closed pattern may reach before the closure gives up: the
// supported count, or fewer when the process could not hold that many (the
// result and the closed pattern alone take 20 bytes per entry).
std::int64_t closureEntryLimit();

// Writes a pattern's rows into the result, which has room for exactly its
// entries, asking `poll` every million rows or so.
void writeResultRows(const SparsePattern& pattern, const ResultColumns& result, StopPoll poll = {});

}  // namespace kelmora
