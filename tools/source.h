// A stream input as the scanner reads it: what has been listed goes out before any wait for a
// live input, and a followed regular file is waited on past its end, as tail -f does, until a
// stop is requested (see stop.h) or the reader of the output has gone. A followed file that
// shrinks below what was read of it, or whose bytes last read change, has been truncated or
// rewritten: its content is then a new stream.
#pragma once

#include "tool.h"

#include <array>
#include <cstddef>

namespace qxmsg_tool {

class StreamSource {
  public:
    StreamSource(const Input &input, bool follow);
    ~StreamSource();
    StreamSource(const StreamSource &) = delete;
    StreamSource &operator=(const StreamSource &) = delete;

    // Up to n bytes, n > 0; 0 at the end of the input, once a stop was requested when
    // following, or when the followed file was truncated.
    std::size_t read(void *into, std::size_t n);
    // After a read gave 0: true when the file was truncated or rewritten, and then the next
    // read starts at the beginning of its new content.
    bool restart();

  private:
    bool rewritten() const;
    void remember(const void *bytes, std::size_t n);
    void wait_for_input();
    void wait_for_growth();

    const Input &input_;
    const bool follow_;
    const bool live_; // flush the output before each read
    int inotify_ = -1;
    bool truncated_ = false;
    std::array<char, 16> seen_{}; // the last bytes read of a followed file, to tell a rewrite
    std::size_t seen_size_ = 0;
};

} // namespace qxmsg_tool
