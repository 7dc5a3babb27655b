#pragma once
// What a call throws when its caller asked it to stop.

#include <stdexcept>

namespace kelmora {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace kelmora
