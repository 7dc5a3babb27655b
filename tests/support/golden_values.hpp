#pragma once
// Another arithmetic's values for a golden case (golden_case.hpp), whose
// factor, pairs and pattern they share: "values" and their count, then the
// bits of each value as 16 hexadecimal digits, in the result's entry order.
// Lines starting with '#' are comments.

#include <string>
#include <vector>

namespace kelmora::testing {

// The recorded golden cases, by name (tests/data/golden/NAME.txt).
inline constexpr const char* goldenCaseNames[] = {"grid2d_amd",       "grid2d_natural_pairs", "grid3d_metis",
                                                  "grid3d_amd_pairs", "random_pairs",         "mixed_supernodes",
                                                  "zero_diagonals"};

// Throws std::runtime_error naming the file when it cannot be read or parsed.
std::vector<double> readGoldenValues(const std::string& path);
void writeGoldenValues(const std::string& path, const std::vector<double>& values, const std::string& comment);

}  // namespace kelmora::testing
