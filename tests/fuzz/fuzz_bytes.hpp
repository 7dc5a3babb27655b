#pragma once
// The fuzzers' input, read a byte or a word at a time; zeros past its end.

#include <cstddef>
#include <cstdint>

namespace kelmora::fuzz {

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    std::int64_t raw64() {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | next();
        return static_cast<std::int64_t>(v);
    }
};

}  // namespace kelmora::fuzz
