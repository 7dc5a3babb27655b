#pragma once
// The steps of one call of runSelectedInverse, one function each, so that they can
// be tested and measured on their own.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/compressed_columns.hpp"

namespace kelmora {

// Largest entry count that a pattern index can address (32-bit entry positions).
inline constexpr std::int64_t maxPatternEntries = 2'147'483'647;

// std::invalid_argument (or std::length_error for too many entries) when the
// factor or the pairs break what runSelectedInverse requires. Allocates nothing
// unless it throws.
void validateFactor(const CompressedColumns& factor);
void validatePairs(std::span<const double> requestedPairs, std::int64_t pairCount, std::int64_t n);

// The factor's stored entries as linear indices, column by column.
std::vector<std::int64_t> listFactorEntries(const CompressedColumns& factor);

// The pairs rounded (floor(x + 0.5)), mirrored into the lower triangle and turned
// into linear indices, in pair order.
std::vector<std::int64_t> convertRequestedPairs(std::span<const double> requestedPairs,
                                                std::int64_t pairCount, std::int64_t n);

// Writes the closed pattern (ascending linear indices) and its values into the
// result arrays in one pass; the starts of empty columns are written in runs.
void fillResult(std::span<const std::int64_t> closed, std::span<const double> closedValues,
                std::int64_t n, const ResultColumns& result);

}  // namespace kelmora
