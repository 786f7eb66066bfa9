// Socket addresses as the tool's network commands take them (HOST:PORT, [V6]:PORT, unix:PATH),
// and the few socket calls that tap and send share.
#pragma once

#include "tool.h"

#include <string>
#include <string_view>
#include <sys/socket.h>

namespace qxmsg_tool {

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    std::string text; // as the user wrote it, for messages
    std::string path; // of a Unix socket

    int family() const { return storage.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// The address that `text` names; a name is looked up. A malformed address or port is a
// UsageError naming it; a name that does not resolve is a Failure.
Address parse_address(std::string_view text);

// A socket's address in the form parse_address reads: "127.0.0.1:7000", "[::1]:7000",
// "unix:PATH" ("unix:" for an unnamed socket).
std::string address_text(const sockaddr *addr, socklen_t size);
// The local or the peer's address of a connected or bound socket.
std::string local_address(int fd);
std::string peer_address(int fd);

// A non-blocking listening socket on the address; a failure names the address and the reason
// (e.g. "Address already in use").
int listen_on(const Address &address);
// Whether a connection to `target` would come back to the socket listening at `listen`: the
// same Unix socket file, or the same port on the same host or, for a wildcard LISTEN, on any
// host of this machine.
bool reaches_itself(int listen_fd, const Address &listen, const Address &target);
// A non-blocking socket connecting to the address. The connection may still be in progress;
// *error is set to the errno of a socket or a connect that failed at once (then -1 is
// returned), EMFILE included: a full descriptor table is the caller's to handle.
int connect_to(const Address &address, int *error);
// Options of the network commands.
constexpr Option kQuietOption{"--quiet", false};
constexpr Option kLosslessOption{"--lossless", false};
constexpr Option kListingBoundOption{"--listing-bound", true};
constexpr Option kTimeoutOption{"--timeout", true};

// The pending error of a socket (SO_ERROR), 0 when none.
int socket_error(int fd);
// Closes the socket so that its peer sees a reset rather than an end of file.
void close_with_reset(int fd);
// Sends each write at once (TCP_NODELAY); a relay leaves the batching to the programs at its
// ends. Nothing for a Unix socket.
void send_at_once(int fd);

} // namespace qxmsg_tool
