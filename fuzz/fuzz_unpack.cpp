// qx_msg_unpack against a decoder written from the same rules: entry lists and payloads come
// from the input, every destination sits in a block of exactly its size (so any write past it
// is caught), and after each call the result, the cursor and every destination byte must
// agree. The record holds exactly len payload bytes, so any read past len is caught too.
//
// Input: flags (bit 0: null record; bits 1-3: calls - 1), start cursor, then per call an entry
// count (mod 5) and the entries, then the payload. An entry is a byte: low four bits the code,
// bit 7 a null destination, and for codes 9 and 10 a size byte follows (bits 5-6 scale a size
// for a null block destination: b, b << 8, 2^32 - 1 - b, b << 24).
#include <qxmsg/msg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

constexpr int kMaxEntries = 4; // per call: the calls are built at compile time, 3^4 shapes

struct Entry {
    uint32_t code;
    uint32_t size; // codes 9 and 10
    bool null_dst;
    std::vector<uint8_t> ours;  // the decoder's destination
    std::vector<uint8_t> model; // the reference's
};

size_t destination_size(uint32_t code, uint32_t size) {
    if (code >= 1 && code <= 8)
        return size_t{1} << (code - 1) / 2;
    return code == 9 || code == 10 ? size : 0;
}

// Reads one entry's bytes from the input; false when the input runs out.
bool parse_entry(const uint8_t *&p, const uint8_t *end, Entry &e) {
    if (p == end)
        return false;
    const uint8_t b = *p++;
    e.code = b & 15;
    e.null_dst = (b & 0x80) != 0;
    e.size = 0;
    if (e.code == 9 || e.code == 10) {
        if (p == end)
            return false;
        const uint32_t s = *p++;
        const unsigned scale = (b >> 5) & 3;
        if (e.code == 9 && !e.null_dst)
            e.size = s + 1; // a string buffer has at least one byte
        else if (e.code == 10 && !e.null_dst)
            e.size = s;
        else
            e.size = scale == 0 ? s : scale == 1 ? s << 8 : scale == 2 ? 0xffffffffu - s : s << 24;
    }
    const size_t n = e.null_dst ? 0 : destination_size(e.code, e.size);
    e.ours.assign(n, 0xa5);
    e.model = e.ours;
    return true;
}

// The reference decoder: positions in 64 bits, numbers as reversed bytes on this little-endian
// host.
struct Reference {
    const uint8_t *data; // null for a null record
    uint64_t len;
    uint64_t pos;

    bool has(uint64_t n) const { return data && pos + n <= len; }

    bool number(Entry &e) {
        const size_t w = destination_size(e.code, 0);
        if (!has(w)) {
            std::fill(e.model.begin(), e.model.end(), 0);
            return false;
        }
        for (size_t i = 0; i < e.model.size(); i++)
            e.model[i] = data[pos + w - 1 - i];
        pos += w;
        return true;
    }

    bool block(Entry &e) {
        if (!has(e.size)) {
            std::fill(e.model.begin(), e.model.end(), 0);
            return false;
        }
        std::copy_n(data + pos, e.model.size(), e.model.begin());
        pos += e.size;
        return true;
    }

    bool string(Entry &e) {
        const bool dst = !e.null_dst;
        const uint64_t cap = dst ? e.size - 1 : e.size;
        if (dst)
            e.model[e.size - 1] = 0;
        if (!has(4))
            return false;
        const uint64_t text = uint64_t{data[pos]} << 24 | uint64_t{data[pos + 1]} << 16 |
                              uint64_t{data[pos + 2]} << 8 | data[pos + 3];
        pos += 4;
        const uint64_t n = std::min(text, cap);
        if (!has(n)) {
            if (dst)
                std::fill_n(e.model.begin(), n, 0);
            return false;
        }
        if (dst) {
            std::copy_n(data + pos, n, e.model.begin());
            e.model[n] = 0;
        }
        pos += n;
        if (!has(text - n))
            return false;
        pos += text - n;
        return true;
    }

    int run(std::vector<Entry> &entries) {
        for (Entry &e : entries) {
            bool ok = true;
            if (e.code == 0)
                return 1;
            if (e.code <= 8)
                ok = number(e);
            else if (e.code == 9)
                ok = string(e);
            else if (e.code == 10)
                ok = block(e);
            if (!ok)
                return 0;
        }
        return 1;
    }
};

void *dst_of(Entry &e) {
    return e.null_dst ? nullptr : e.ours.data();
}

// Makes one qx_msg_unpack call with the entries as its argument list: each entry adds its own
// argument shape, so the call is built up one entry at a time.
template <int Depth, class... Args>
int call(qx_msg_t *msg, Entry *e, size_t left, Args... args) {
    if constexpr (Depth == kMaxEntries) {
        return qx_msg_unpack(msg, args..., QX_MSG_FIELD_END);
    } else {
        if (left == 0)
            return qx_msg_unpack(msg, args..., QX_MSG_FIELD_END);
        if (e->code >= 1 && e->code <= 8)
            return call<Depth + 1>(msg, e + 1, left - 1, args..., e->code, dst_of(*e));
        if (e->code == 9)
            return call<Depth + 1>(msg, e + 1, left - 1, args..., e->code, e->size,
                                   static_cast<char *>(dst_of(*e)));
        if (e->code == 10)
            return call<Depth + 1>(msg, e + 1, left - 1, args..., e->code, e->size, dst_of(*e));
        return call<Depth + 1>(msg, e + 1, left - 1, args..., e->code);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const bool null_record = data[0] & 1;
    const int calls = ((data[0] >> 1) & 7) + 1;
    const uint16_t start = data[1];
    const uint8_t *p = data + 2;
    const uint8_t *end = data + size;

    std::vector<std::vector<Entry>> lists(calls);
    for (auto &list : lists) {
        if (p == end)
            return 0;
        list.resize(*p++ % (kMaxEntries + 1));
        for (Entry &e : list)
            if (!parse_entry(p, end, e))
                return 0;
    }
    const size_t len = std::min<size_t>(end - p, QX_MSG_MAX_LEN);

    std::vector<unsigned char> storage(QX_MSG_SLIM_SIZE(len));
    auto *rec = reinterpret_cast<qx_msg_t *>(storage.data());
    rec->magic = QX_MSG_LIVE;
    rec->cmd = 1;
    rec->len = static_cast<uint16_t>(len);
    rec->rd_pos = start;
    rec->next = nullptr;
    std::memcpy(rec->data, p, len);
    qx_msg_t *msg = null_record ? nullptr : rec;

    Reference ref{null_record ? nullptr : p, len, start};
    for (auto &list : lists) {
        const int got = call<0>(msg, list.data(), list.size());
        require(got == ref.run(list));
        require(rec->rd_pos == ref.pos);
        for (const Entry &e : list)
            require(e.ours == e.model);
    }
    return 0;
}
