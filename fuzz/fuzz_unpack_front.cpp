// The typed decoder front against qx_msg_unpack on inputs the fuzzer shapes: the result, the
// cursor and every destination byte must agree (see tests/unpack_front.h); the record holds
// exactly its payload, so a read past len is caught as well.
//
// Input: flags (bit 0: no record), start cursor, shape index, then one byte per entry of the
// shape (bit 7: null destination; bits 0-5: size, up to 48; bit 6 with a null block: the size
// is 2^32 - 1 - the low bits), then the payload.
#include "../tests/unpack_front.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace unpack_front;
    if (size < 3)
        return 0;
    Case c;
    c.null_record = data[0] & 1;
    c.rd_pos = data[1];
    c.shape = data[2] % kShapes;
    const Shape &shape = kShapeTable[c.shape];
    size_t at = 3;
    if (size - at < shape.count)
        return 0;
    for (size_t i = 0; i < shape.count; i++) {
        const uint8_t b = data[at++];
        Entry e{shape.kinds[i], (b & 0x80) != 0, std::min<uint32_t>(b & 63, kMaxSize)};
        if (e.kind == kBlock && e.null_dst && (b & 0x40))
            e.size = 0xffffffffu - (b & 63);
        c.entries.push_back(e);
    }
    c.payload.assign(reinterpret_cast<const char *>(data + at),
                     std::min<size_t>(size - at, QX_MSG_MAX_LEN));
    Outcome typed, plain_call;
    if (!agree(c, typed, plain_call))
        std::abort();
    return 0;
}
