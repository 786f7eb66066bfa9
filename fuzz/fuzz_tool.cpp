// The tool's input parsing on hostile bytes. The first byte picks how many bytes each read
// delivers; the rest is read three ways: as pack's lines (each line either fails with a reason
// or writes exactly the bytes it describes), as hex decode's words (a word decodes exactly when
// it is library hex, NUL bytes included), and as a framed stream for dump (every byte of the
// stream is accounted for, in order, and each message holds the bytes at its offset).
#include "frame.h"
#include "hexword.h"
#include "pack_line.h"
#include "scan.h"
#include "text.h"
#include "writer.h"

#include <qxmsg/init.h>
#include <qxmsg/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace qxmsg_tool;

void require(bool ok) {
    if (!ok)
        std::abort();
}

ByteSource pieces_of(std::string_view text, std::size_t step) {
    return [text, step, at = std::size_t{0}](char *into, std::size_t n) mutable {
        std::size_t got = std::min({n, step, text.size() - at});
        std::memcpy(into, text.data() + at, got);
        at += got;
        return got;
    };
}

// Bytes that a piece writes; a fill of more than this is only checked, not written.
constexpr uint64_t kLargestWrite = 1 << 16;

uint64_t piece_size(const Piece &piece) {
    if (const auto *message = std::get_if<Message>(&piece))
        return QX_MSG_HEADER_LEN + message->payload.size();
    if (const auto *raw = std::get_if<Raw>(&piece))
        return raw->bytes.size();
    return std::get<Fill>(piece).count;
}

void pack_lines(std::string_view text, std::size_t step) {
    uint64_t written = 0;
    StreamWriter writer([&written](const uint8_t *, std::size_t n) { written += n; });
    TextReader lines(pieces_of(text, step));
    for (std::string_view line; lines.next_line(line);) {
        require(line.find('\n') == line.npos);
        try {
            std::optional<Piece> piece = parse_line(line);
            if (!piece || piece_size(*piece) > kLargestWrite)
                continue;
            if (const auto *message = std::get_if<Message>(&*piece))
                require(message->payload.size() <= QX_MSG_MAX_LEN);
            written = 0;
            writer.put(*piece);
            writer.drain();
            require(written == piece_size(*piece));
        } catch (const LineError &) {
        }
    }
}

bool is_library_hex(std::string_view word) {
    return word.size() % 2 == 0 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '?'; });
}

// What the piecewise decoder hands on: good words' bytes, bad words' text ended by '|'.
class Decoded : public HexWordOutput {
  public:
    std::string good, bad;
    void bytes(std::span<const uint8_t> b) override { good.append(b.begin(), b.end()); }
    void bad_text(std::string_view text) override { bad += text; }
    void bad_end() override { bad += '|'; }
};

// Each word decoded whole, and the same text decoded piece by piece: the two must agree.
void hex_words(std::string_view text, std::size_t step) {
    TextReader words(pieces_of(text, step));
    Decoded whole;
    for (std::string_view word; words.next_word(word);) {
        require(!word.empty() && word.find_first_of(kSpace) == word.npos);
        DecodedWord decoded = decode_library_hex(word);
        require((decoded.bytes != nullptr) == is_library_hex(word));
        if (!decoded.bytes) {
            whole.bad.append(word) += '|';
            continue;
        }
        require(decoded.size == word.size() / 2);
        for (std::size_t i = 0; i < decoded.size; ++i)
            require((decoded.bytes.get()[i] & 0xf) == word[2 * i] - '0' &&
                    decoded.bytes.get()[i] >> 4 == word[2 * i + 1] - '0');
        whole.bytes({decoded.bytes.get(), decoded.size});
    }
    Decoded pieces;
    bool all_good = decode_hex_words(pieces_of(text, step), pieces);
    require(pieces.good == whole.good && pieces.bad == whole.bad && all_good == whole.bad.empty());
}

// Follows the scanner's reports against the stream itself.
class StreamCheck : public FrameEvents {
  public:
    explicit StreamCheck(std::string_view stream) : stream_(stream) {}

    void message(uint64_t offset, const qx_msg_t &msg) override {
        FrameHeader header = at(offset);
        require(!ended_ && header.cmd == msg.cmd && header.len == msg.len);
        require(std::memcmp(msg.data, stream_.data() + offset + QX_MSG_HEADER_LEN, msg.len) == 0);
        next_ += QX_MSG_HEADER_LEN + msg.len;
    }
    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped,
                uint32_t left) override {
        require(!ended_ && is_broken(header) && at(offset).len == header.len);
        require(dropped == header.len || (dropped == 0 && left < header.len));
        next_ += dropped;
        ended_ = dropped == 0;
    }
    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override {
        require(!ended_ && offset == next_ && offset + have == stream_.size());
        require(have + missing == QX_MSG_HEADER_LEN);
        ended_ = true;
    }
    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                         uint32_t missing) override {
        require(!ended_ && at(offset).len == header.len && !is_broken(header));
        require(offset + have == stream_.size() && have + missing == span_to_act(header));
        ended_ = true;
    }

    void unframed(uint64_t offset, uint64_t bytes) override {
        require(!ended_ && offset == next_ && offset + bytes == stream_.size());
        ended_ = true;
    }

    // Everything up to here was taken off by the reader.
    uint64_t next() const { return next_; }

  private:
    FrameHeader at(uint64_t offset) const {
        require(offset == next_ && offset + QX_MSG_HEADER_LEN <= stream_.size());
        WireHeader wire;
        std::memcpy(wire.data(), stream_.data() + offset, wire.size());
        return decode_header(wire);
    }

    std::string_view stream_;
    uint64_t next_ = 0;
    bool ended_ = false;
};

void dump_stream(std::string_view stream, std::size_t step) {
    StreamCheck check(stream);
    FrameScanner scanner;
    scanner.run(check, pieces_of(stream, step));
    const Totals &totals = scanner.totals();
    require(totals.bytes == stream.size() && check.next() <= stream.size());
    require(totals.unframed == 0 || check.next() + totals.unframed == stream.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = [] {
        qx_init(0);
        qx_log_set_print_level(QX_LOG_ERROR); // broken frames would fill the output
        return true;
    }();
    (void)started;
    if (size == 0)
        return 0;
    const std::size_t step = data[0] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    pack_lines(text, step);
    hex_words(text, step);
    dump_stream(text, step);
    return 0;
}
