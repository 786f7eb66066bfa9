// Stop requests for the commands that run until they are stopped, and the waits that such a
// request ends. While a StopSignals object lives, SIGINT and SIGTERM are caught and blocked
// except inside wait_for(), so a request is seen at a wait, never in the middle of a read or a
// write, and no wait can miss one. Without such an object the signals keep their usual effect
// and wait_for() is a plain poll.
#pragma once

#include <csignal>
#include <ctime>
#include <poll.h>
#include <span>

namespace qxmsg_tool {

// One at a time: the signal mask and the handlers are process-wide.
class StopSignals {
  public:
    StopSignals();
    // Restores the signal mask; a stop request that came stays requested.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
};

// True while a StopSignals object lives: a blocking call could then miss a stop request.
bool stop_signals_caught();
// True once SIGINT or SIGTERM came while a StopSignals object lived.
bool stop_requested();

// Waits for an event on one of `fds` (poll's rules: a negative fd is left out) for at most
// `timeout` (null: no limit); once a stop is requested it only looks, without waiting. Returns
// whether an event came; a failed poll is a Failure.
bool wait_for(std::span<pollfd> fds, const timespec *timeout = nullptr);

} // namespace qxmsg_tool
