// A stream input as the scanner reads it: what has been listed goes out before any wait for a
// live input, and a followed regular file is waited on past its end, as tail -f does, until
// SIGINT or SIGTERM asks for the end.
#pragma once

#include "tool.h"

#include <csignal>
#include <cstddef>

namespace qxmsg_tool {

class StreamSource {
  public:
    StreamSource(const Input &input, bool follow);
    ~StreamSource();
    StreamSource(const StreamSource &) = delete;
    StreamSource &operator=(const StreamSource &) = delete;

    // Up to n bytes, n > 0; 0 at the end of the input, or once a stop signal came when
    // following.
    std::size_t read(void *into, std::size_t n);

  private:
    void wait_for_input();
    void wait_for_growth();

    const Input &input_;
    const bool follow_;
    const bool live_; // flush the output before each read
    int inotify_ = -1;
    sigset_t saved_mask_; // the mask before following, restored after
    sigset_t wait_mask_;  // the mask while waiting: the stop signals let through
};

} // namespace qxmsg_tool
