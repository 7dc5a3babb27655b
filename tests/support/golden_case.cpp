/*
 * Reads and writes golden cases as text. The reader strips comment lines, then takes tokens in a
 * fixed order and checks keywords and counts on the way; the writer emits the same sections in the
 * same order, so the two must change together. The order n is stored once and serves both the
 * factor and the result.
 */
#include "golden_case.hpp"

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelmora::testing {
namespace {

struct Reader {
    std::istringstream in;
    std::string path;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(path + ": " + what);
    }
    void expectWord(const char* word) {
        std::string token;
        if (!(in >> token) || token != word) fail(std::string("expected \"") + word + "\"");
    }
    std::int64_t integer() {
        std::int64_t v = 0;
        if (!(in >> v)) fail("expected an integer");
        return v;
    }
    double bits() {
        std::string token;
        if (!(in >> token) || token.size() != 16) fail("expected 16 hexadecimal digits");
        // Sixteen hexadecimal digits fill exactly 64 bits, so the value cannot overflow:
        // 3ff0000000000000 becomes 1.0.
        return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(token, nullptr, 16)));
    }
    void columns(OwnedColumns& a, std::int64_t n, const char* word) {
        expectWord(word);
        const std::int64_t nnz = integer();
        // The loops below append, so `a` must arrive empty. There is one more column start than
        // columns, and the last must equal the entry count.
        a.n = n;
        for (std::int64_t c = 0; c <= n; ++c) a.colStarts.push_back(integer());
        for (std::int64_t k = 0; k < nnz; ++k) a.rowIndices.push_back(integer());
        for (std::int64_t k = 0; k < nnz; ++k) a.values.push_back(bits());
        if (a.colStarts.back() != nnz) fail(std::string("the ") + word + "'s last column start is not its count");
    }
};

std::string withoutComments(std::ifstream& file) {
    std::string text, line;
    while (std::getline(file, line))
        if (line.empty() || line[0] != '#') text += line + '\n';
    return text;
}

void writeBits(std::ostream& out, double v) {
    // Sixteen digits and the terminating null; the zero padding keeps the width the reader
    // demands.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, std::bit_cast<std::uint64_t>(v));
    out << text;
}

template <class T, class Write>
void writeLine(std::ostream& out, const std::vector<T>& items, Write&& write) {
    for (std::size_t k = 0; k < items.size(); ++k) {
        // Eight items to a line, with breaks before items 8, 16 and so on. An empty list leaves a
        // blank line, which the reader skips as whitespace.
        if (k) out << (k % 8 ? ' ' : '\n');
        write(items[k]);
    }
    out << '\n';
}

void writeColumns(std::ostream& out, const OwnedColumns& a, const char* word) {
    out << word << ' ' << a.nnz() << '\n';
    writeLine(out, a.colStarts, [&](std::int64_t v) { out << v; });
    writeLine(out, a.rowIndices, [&](std::int64_t v) { out << v; });
    writeLine(out, a.values, [&](double v) { writeBits(out, v); });
}

}  // namespace

GoldenCase readGoldenCase(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(path + ": cannot be opened");
    Reader reader{std::istringstream(withoutComments(file)), path};
    GoldenCase golden;
    reader.expectWord("n");
    const std::int64_t n = reader.integer();
    reader.columns(golden.factor, n, "factor");
    reader.expectWord("pairs");
    const std::int64_t k = reader.integer();
    for (std::int64_t i = 0; i < 2 * k; ++i) golden.pairs.push_back(reader.bits());
    reader.columns(golden.result, n, "result");
    std::string rest;
    // A successful read here means that a token is left over.
    if (reader.in >> rest) reader.fail("unexpected text after the result");
    return golden;
}

void writeGoldenCase(const std::string& path, const GoldenCase& golden, const std::string& comment) {
    std::ofstream out(path);
    out << "# " << comment << '\n';
    out << "n " << golden.factor.n << '\n';
    writeColumns(out, golden.factor, "factor");
    out << "pairs " << golden.pairs.size() / 2 << '\n';
    writeLine(out, golden.pairs, [&](double v) { writeBits(out, v); });
    writeColumns(out, golden.result, "result");
    // A failed stream stays failed, so this one test also finds a file that could not be opened.
    if (!out) throw std::runtime_error(path + ": cannot be written");
}

}  // namespace kelmora::testing
