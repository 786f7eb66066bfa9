// Decoding one word of the library's hex text.
#include "hexword.h"

#include <qxmsg/strutil.h>

#include <string>

namespace qxmsg_tool {

DecodedWord decode_library_hex(std::string_view word) {
    if (word.find('\0') != word.npos)
        return {nullptr, 0};
    const std::string text(word);
    qx::block_ptr<uint8_t> bytes(static_cast<uint8_t *>(qx_hex_decode(kHexTag, text.c_str())));
    std::size_t size = bytes ? word.size() / 2 : 0;
    return {std::move(bytes), size};
}

} // namespace qxmsg_tool
