// Words of the library's hex text, decoded with the library's codec.
#pragma once

#include "tool.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qxmsg_tool {

// The allocation tag of the tool's hex text.
constexpr const char *kHexTag = "qxmsg hex";

struct DecodedWord {
    qx::block_ptr<uint8_t> bytes; // null when the word is not library hex
    std::size_t size;             // bytes decoded
};

// Decodes a word read from anywhere, NUL bytes included: the codec takes C strings, so a word
// holding a NUL is not library hex, rather than a shorter word.
DecodedWord decode_library_hex(std::string_view word);

} // namespace qxmsg_tool
