// The typed decoder front against qx_msg_unpack, shared by the differential test and its fuzz
// target. A case (an entry list, a payload, a start cursor) is decoded twice on identical
// records, once through the typed front and once through one qx_msg_unpack call with the same
// entries; the return value, the cursor and every byte of the destinations must agree.
//
// The front's lists are types, so the cases draw their kinds of entries from a table of list
// shapes compiled in: every list of one or two entries, a few long runs of numbers, and
// pseudo-random lists of three to six entries. Sizes, null destinations and payloads vary at
// run time.
#pragma once

#include <qxmsg/msg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace unpack_front {

// Numbers by width (signed at odd positions, so every integer type takes part), strings and
// blocks.
enum Kind : uint8_t { kNumber1, kNumber2, kNumber4, kNumber8, kString, kBlock, kKinds };

constexpr size_t kMaxEntries = 6;
constexpr uint32_t kMaxSize = 48; // of a string or block destination

struct Entry {
    Kind kind;
    bool null_dst;
    uint32_t size; // strings and blocks; at most kMaxSize with a destination
};

struct Shape {
    size_t count;
    Kind kinds[kMaxEntries];
};

constexpr size_t kShapes = 64;

constexpr std::array<Shape, kShapes> make_shapes() {
    std::array<Shape, kShapes> shapes{};
    size_t n = 0;
    for (uint8_t k = 0; k < kKinds; k++)
        shapes[n++] = {1, {Kind(k)}};
    for (uint8_t a = 0; a < kKinds; a++)
        for (uint8_t b = 0; b < kKinds; b++)
            shapes[n++] = {2, {Kind(a), Kind(b)}};
    shapes[n++] = {4, {kNumber1, kNumber2, kNumber4, kNumber8}};
    shapes[n++] = {6, {kNumber8, kNumber4, kNumber2, kNumber1, kNumber1, kNumber8}};
    shapes[n++] = {6, {kString, kNumber4, kNumber2, kString, kNumber8, kBlock}};
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (; n < kShapes; n++) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        shapes[n].count = 3 + (x >> 60) % 4;
        for (size_t i = 0; i < shapes[n].count; i++)
            shapes[n].kinds[i] = Kind((x >> (8 * i + 8)) % kKinds);
    }
    return shapes;
}
constexpr std::array<Shape, kShapes> kShapeTable = make_shapes();

struct Case {
    size_t shape;               // index into kShapeTable
    std::vector<Entry> entries; // as many as the shape has, of its kinds
    std::string payload;        // at most QX_MSG_MAX_LEN bytes
    uint16_t rd_pos;
    bool null_record;
};

// Each entry's destination sits in its own slot, behind a guard, so that a stray byte shows.
constexpr size_t kGuard = 16;
constexpr size_t kSlot = kGuard + kMaxSize + kGuard;

struct Outcome {
    int result;
    uint16_t rd_pos;
    std::array<uint8_t, kMaxEntries * kSlot> destinations;
    bool operator==(const Outcome &) const = default;
};

// A record holding exactly the payload, so that a read past len leaves the block.
struct Record {
    std::vector<unsigned char> storage;
    qx_msg_t *msg;
    explicit Record(const Case &c) : storage(QX_MSG_SLIM_SIZE(c.payload.size())) {
        msg = reinterpret_cast<qx_msg_t *>(storage.data());
        msg->magic = QX_MSG_LIVE;
        msg->len = static_cast<uint16_t>(c.payload.size());
        msg->rd_pos = c.rd_pos;
        std::memcpy(msg->data, c.payload.data(), c.payload.size());
    }
};

template <class T, size_t I>
using number_t = std::conditional_t<I % 2 == 1, std::make_signed_t<T>, T>;

// The typed entry for entry I of the case, its destination in slot I of the outcome.
template <Kind K, size_t I>
auto make_entry(const Case &c, Outcome &out) {
    const Entry &e = c.entries[I];
    uint8_t *dst = out.destinations.data() + I * kSlot + kGuard;
    if constexpr (K == kString) {
        return e.null_dst ? qx::msg_string(nullptr, e.size)
                          : qx::msg_string(reinterpret_cast<char *>(dst), e.size);
    } else if constexpr (K == kBlock) {
        return e.null_dst ? qx::msg_skip_block(e.size) : qx::msg_block(dst, e.size);
    } else {
        using T =
            number_t<std::conditional_t<
                         K == kNumber1, uint8_t,
                         std::conditional_t<K == kNumber2, uint16_t,
                                            std::conditional_t<K == kNumber4, uint32_t, uint64_t>>>,
                     I>;
        return e.null_dst ? qx::msg_skip<T>() : qx::msg_field(reinterpret_cast<T *>(dst));
    }
}

// The same entry in the plain form, which the front hands to qx_msg_unpack as it is.
template <class... Args>
qx::msg_entry<Args...> plain(const qx::msg_entry<Args...> &e) {
    return e;
}

template <bool Typed, Kind... Kinds, size_t... I>
Outcome decode(const Case &c, std::index_sequence<I...>) {
    Outcome out{};
    out.destinations.fill(0xa5);
    Record rec(c);
    qx_msg_t *msg = c.null_record ? nullptr : rec.msg;
    if constexpr (Typed)
        out.result = qx::msg_unpack(msg, make_entry<Kinds, I>(c, out)...);
    else
        out.result = qx::msg_unpack(msg, plain(make_entry<Kinds, I>(c, out))...);
    out.rd_pos = rec.msg->rd_pos;
    return out;
}

template <size_t S>
bool agree_on_shape(const Case &c, Outcome &typed, Outcome &plain_call) {
    constexpr Shape shape = kShapeTable[S];
    return [&]<size_t... I>(std::index_sequence<I...> entries) {
        typed = decode<true, shape.kinds[I]...>(c, entries);
        plain_call = decode<false, shape.kinds[I]...>(c, entries);
        return typed == plain_call;
    }
    (std::make_index_sequence<shape.count>{});
}

// True when both decodings of the case agree; the outcomes are left for a failure message.
inline bool agree(const Case &c, Outcome &typed, Outcome &plain_call) {
    using Check = bool (*)(const Case &, Outcome &, Outcome &);
    static constexpr auto checks = []<size_t... S>(std::index_sequence<S...>) {
        return std::array<Check, kShapes>{&agree_on_shape<S>...};
    }
    (std::make_index_sequence<kShapes>{});
    return checks[c.shape](c, typed, plain_call);
}

} // namespace unpack_front
