// Standard output for every command: buffered here rather than in stdio, so that a
// non-blocking descriptor is waited on instead of failing, a stop request is seen while the
// output is blocked, and a reader that has gone is noticed while the command waits for input.
// A command that must never wait for its reader (tap) holds its output instead, and writes it
// out from its own loop as the reader takes it.
#pragma once

#include <qxmsg/qx_api.h>

#include <cstddef>
#include <poll.h>

namespace qxmsg_tool {

// Write to standard output; a failed write ends the command with a Failure. After a stop
// request the output still goes out while its reader takes some of it; when the reader has
// taken nothing for kStopGraceSeconds, the rest is given up, quietly.
void write_out(const void *data, std::size_t n);
void print_out(const char *format, ...) QX_PRINTF(1, 2);
// Writes out everything buffered; a failure ends the command. While the output is held, it
// writes only what the output takes now.
void finish_out();
// The same for a command that is ending with a failure: what it made before still goes out,
// as stdio writes it at exit, unless the output itself has failed.
void finish_out_quietly() noexcept;
// make_out's halves: room for n bytes at the end of the output, valid until the next call
// here; then the output as write_out would leave it.
char *out_room(std::size_t n);
void out_made();
// Writes n bytes that `make` writes in place, given room for exactly n: for text whose length
// is known before it is made, which then need not be made elsewhere and copied.
template <typename Make>
void make_out(std::size_t n, Make &&make) {
    make(out_room(n));
    out_made();
}

// How long a reader may take nothing, once a stop was requested, before the rest is given up.
constexpr int kStopGraceSeconds = 3;

// From here on nothing written waits for the reader: it is held, and finish_out() writes what
// the output takes at once, through a descriptor of its own that does not block (standard
// output itself is left as it is, as other processes may share it).
void hold_out();
// Ends holding: what is held then goes out as finish_out() writes it, waiting for the reader.
void release_out();
// The bytes held for the reader, not yet written.
std::size_t held_out();

// A pollfd for a wait that should also end when the reader of standard output has gone (a
// pipe, FIFO or socket whose other end is closed), and, while output is held, when there is
// room for it; its fd is -1, which poll leaves out, where there is nothing to wait for.
pollfd output_watch();
// After such a wait: when the reader has gone, ends the command as a write would, by SIGPIPE,
// or, where that signal is ignored, by a Failure.
void end_if_reader_gone(const pollfd &watch);

} // namespace qxmsg_tool
