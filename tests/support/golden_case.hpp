#pragma once
// A golden case: a fixed factor, requested pairs and the result the module gave
// for them, stored as text with every double as the 16 hexadecimal digits of its
// bits, so that the file pins the result exactly, NaN payloads and signed zeros
// included, on any machine.
//
// The file holds whitespace-separated tokens: "n" and the order; "factor" and its
// entry count, then its column starts, rows and value bits; "pairs" and their
// count k, then the 2k values (rows first, then columns, 1-based) as bits;
// "result" and its entry count, then its column starts, rows and value bits.
// Lines starting with '#' are comments.

#include <string>
#include <vector>

#include "owned_columns.hpp"

namespace kelmora::testing {

struct GoldenCase {
    OwnedColumns factor;
    std::vector<double> pairs;  // k×2, column-major, 1-based
    OwnedColumns result;
};

// Throws std::runtime_error naming the file when it cannot be read or parsed.
GoldenCase readGoldenCase(const std::string& path);
void writeGoldenCase(const std::string& path, const GoldenCase& golden, const std::string& comment);

}  // namespace kelmora::testing
