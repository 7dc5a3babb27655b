#pragma once
// The project's version, MAJOR.MINOR.PATCH. It is written once, in the file
// VERSION at the root of the sources; every build reads that file and defines
// KELMORA_VERSION as its text, unquoted (-DKELMORA_VERSION=0.1.0), so that no
// host's build tool has quotes to pass through.

#include <string_view>

#ifndef KELMORA_VERSION
#error "Define KELMORA_VERSION as the contents of the file VERSION, e.g. -DKELMORA_VERSION=0.1.0"
#endif

#define KELMORA_STRINGIZE_TEXT(text) #text
#define KELMORA_STRINGIZE(text) KELMORA_STRINGIZE_TEXT(text)

namespace kelmora {

inline constexpr std::string_view version = KELMORA_STRINGIZE(KELMORA_VERSION);

}  // namespace kelmora
