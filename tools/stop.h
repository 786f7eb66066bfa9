// Stop requests for the commands that run until they are stopped, and the waits that such a
// request ends. While a StopSignals object lives, SIGINT and SIGTERM are caught and blocked
// except inside wait_for(), so a request is seen at a wait, never in the middle of a read or a
// write, and no wait can miss one. Without such an object the signals keep their usual effect
// and wait_for() is a plain poll. A loop that waits on an epoll set instead watches
// stop_request_fd() in it.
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

// A descriptor for an epoll set, readable while a stop request waits to be taken: a stop signal
// that comes while the signals are blocked stays pending, and a wait that returns events does
// not take it, so a loop that is never idle would not see it otherwise. Made at the first call
// (a Failure when it cannot be) and closed with the StopSignals object; -1 without one.
int stop_request_fd();
// Marks the request that stop_request_fd() shows as seen; its signal stays pending until a
// wait_for() or the end of the StopSignals object takes it.
void note_stop_request();
// True once a stop request was seen: taken by a wait, or noted. stop_requested() without its
// look for one still pending, for a loop that watches stop_request_fd().
bool stop_request_seen();

// Waits for an event on one of `fds` (poll's rules: a negative fd is left out) for at most
// `timeout` (null: no limit); once a stop is requested it only looks, without waiting. Returns
// whether an event came; a failed poll is a Failure.
bool wait_for(std::span<pollfd> fds, const timespec *timeout = nullptr);

} // namespace qxmsg_tool
