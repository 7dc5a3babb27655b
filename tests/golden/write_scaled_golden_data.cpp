// Writes the scaled arithmetic's values of every golden case: the same
// factors, pairs and closed patterns as the recorded cases in GOLDEN, with
// the result the driver gives for them in that arithmetic on this machine.
// Run once when a case is added; the test then holds every later build to
// those bits.
//
//   write_scaled_golden_data GOLDEN DIR

#include <cstdio>
#include <string>

#include "driver_call.hpp"
#include "golden_case.hpp"
#include "golden_values.hpp"

using namespace kelmora::testing;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_scaled_golden_data GOLDEN DIR\n");
        return 2;
    }
    for (const char* name : goldenCaseNames) {
        const GoldenCase golden = readGoldenCase(std::string(argv[1]) + "/" + name + ".txt");
        kelmora::CallOptions options;
        options.arithmetic = kelmora::Arithmetic::Scaled;
        const OwnedColumns z = callDriver(viewOf(golden.factor), golden.pairs, options).z;
        if (z.rowIndices != golden.result.rowIndices) {
            std::fprintf(stderr, "%s: the closed pattern is not the recorded one\n", name);
            return 1;
        }
        writeGoldenValues(std::string(argv[2]) + "/" + name + ".txt", z.values,
                          std::string("the scaled arithmetic's values of the golden case ") + name);
        std::printf("%s: %zu values\n", name, z.values.size());
    }
}
