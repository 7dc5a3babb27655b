/*
 * Stores a list of doubles as text and reads it back, each value as the hexadecimal digits of its
 * bits, so a value that is written and read again keeps its sign of zero and NaN payload.
 */
#include "golden_values.hpp"

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace kelmora::testing {

std::vector<double> readGoldenValues(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(path + ": cannot be opened");
    const auto fail = [&](const std::string& what) { throw std::runtime_error(path + ": " + what); };
    // Comments are skipped only ahead of the first other word, which the loop leaves in token for
    // the check below.
    std::string token;
    while (file >> token && token[0] == '#') std::getline(file, token);
    if (token != "values") fail("expected \"values\"");
    std::size_t count = 0;
    if (!(file >> count)) fail("expected the count of values");
    std::vector<double> values;
    for (std::size_t k = 0; k < count; ++k) {
        if (!(file >> token) || token.size() != 16) fail("expected 16 hexadecimal digits");
        values.push_back(std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(token, nullptr, 16))));
    }
    if (file >> token) fail("unexpected text after the values");
    return values;
}

void writeGoldenValues(const std::string& path, const std::vector<double>& values, const std::string& comment) {
    std::ofstream out(path);
    out << "# " << comment << '\n' << "values " << values.size() << '\n';
    for (std::size_t k = 0; k < values.size(); ++k) {
        char text[17];
        // Zero padding gives each value the 16 digits the reader demands; the terminating null
        // takes the 17th char.
        std::snprintf(text, sizeof text, "%016" PRIx64, std::bit_cast<std::uint64_t>(values[k]));
        // Ten values make one line of eight and one of two.
        out << text << (k % 8 == 7 || k + 1 == values.size() ? '\n' : ' ');
    }
    if (!out) throw std::runtime_error(path + ": cannot be written");
}

}  // namespace kelmora::testing
