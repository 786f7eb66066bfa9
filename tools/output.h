// Standard output for every command: buffered here rather than in stdio, so that a
// non-blocking descriptor is waited on instead of failing, a stop request is seen while the
// output is blocked, and a reader that has gone is noticed while the command waits for input.
#pragma once

#include <qxmsg/qx_api.h>

#include <cstddef>
#include <poll.h>
#include <string_view>

namespace qxmsg_tool {

// Write to standard output; a failed write ends the command with a Failure, and a write that
// cannot go on after a stop request gives up the rest of the output, quietly.
void write_out(const void *data, std::size_t n);
void print_out(const char *format, ...) QX_PRINTF(1, 2);
// Writes out everything buffered; a failure ends the command.
void finish_out();
// The same for a command that is ending with a failure: what it made before still goes out,
// as stdio writes it at exit, unless the output itself has failed.
void finish_out_quietly() noexcept;
// Buffers text without writing, for callbacks that the library calls, through which nothing
// may be thrown; the next of the calls above writes it.
void buffer_out(std::string_view text);

// A pollfd for a wait that should also end when the reader of standard output has gone (a
// pipe, FIFO or socket whose other end is closed); its fd is -1, which poll leaves out, where
// standard output is anything else.
pollfd output_watch();
// After such a wait: when the reader has gone, ends the command as a write would, by SIGPIPE,
// or, where that signal is ignored, by a Failure.
void end_if_reader_gone(const pollfd &watch);

} // namespace qxmsg_tool
