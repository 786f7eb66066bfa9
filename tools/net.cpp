// Addresses and sockets for tap and send.
#include "net.h"

#include "text.h"
#include "tool.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

constexpr std::string_view kUnixPrefix = "unix:";

// Being noreturn, it lets the callers' checks stand without a return after them, and the code
// below a check may rely on it having passed.
[[noreturn]] void bad_address(std::string_view text, const std::string &why) {
    throw UsageError("bad address '" + std::string(text) + "': " + why);
}

Address unix_address(std::string_view text) {
    Address address;
    std::string_view path = text.substr(kUnixPrefix.size());
    sockaddr_un un{};
    if (path.empty())
        bad_address(text, "no path after 'unix:'");
    // A path that fills sun_path exactly is refused too, as the terminating NUL needs the last
    // byte.
    if (path.size() >= sizeof un.sun_path)
        bad_address(text,
                    "the path is longer than " + std::to_string(sizeof un.sun_path - 1) + " bytes");
    if (path.find('\0') != path.npos)
        bad_address(text, "the path holds a NUL byte");
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    std::memcpy(&address.storage, &un, sizeof un);
    // The length covers the bytes before sun_path, the path and its NUL, which is there because
    // `un` starts zeroed. With a 2-byte family field, "/tmp/s" gives 2 + 6 + 1 = 9.
    address.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    address.text = text;
    address.path = path;
    return address;
}

// Only digits reach parse_number, so signs and spaces are refused here. The range is checked
// before the cast, which would turn 65536 into port 0.
uint16_t parse_port(std::string_view text, std::string_view port) {
    std::optional<uint64_t> value;
    if (!port.empty() && port.find_first_not_of("0123456789") == port.npos)
        value = parse_number(port);
    if (!value || *value > 65535)
        bad_address(text, "the port '" + std::string(port) + "' is not a number from 0 to 65535");
    return static_cast<uint16_t>(*value);
}

// HOST:PORT or [V6]:PORT: a numeric address as it is, a name through the resolver.
Address inet_address(std::string_view text) {
    // The last colon splits off the port, so "[::1]:7000" gives the host "[::1]" and the port
    // "7000".
    std::size_t colon = text.rfind(':');
    if (colon == text.npos)
        bad_address(text, "want HOST:PORT, [IPV6]:PORT or unix:PATH");
    std::string_view host = text.substr(0, colon);
    const uint16_t port = parse_port(text, text.substr(colon + 1));
    int family = AF_UNSPEC;
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    } else if (host.find(':') != host.npos) {
        // Without brackets the split is ambiguous: "::1:7000" could be a host and a port or one
        // whole address.
        bad_address(text, "write an IPv6 address in brackets, as [::1]:PORT");
    }
    if (host.empty())
        bad_address(text, "no host before the port");
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // No name is all digits and dots, so such a host that is no IPv4 address is not looked up.
    if (family == AF_INET6 || host.find_first_not_of("0123456789.") == host.npos)
        hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    const std::string host_text(host);
    // No service is passed, so the result carries no port; it is written in further down.
    if (int error = getaddrinfo(host_text.c_str(), nullptr, &hints, &found)) {
        // Brackets promise a literal address and nothing was looked up, so a failure here means
        // the text itself is malformed.
        if (family == AF_INET6)
            bad_address(text, gai_strerror(error));
        // A name that does not resolve is a service that cannot be reached, not a usage error.
        throw Failure("cannot resolve " + std::string(text) + ": " +
                      (error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error)));
    }
    Address address;
    // Only the first address found is used, and it is copied out before the list is freed.
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.size = found->ai_addrlen;
    freeaddrinfo(found);
    // The port goes in at the same place for both families.
    const uint16_t net_port = htons(port);
    std::memcpy(reinterpret_cast<char *>(&address.storage) + offsetof(sockaddr_in, sin_port),
                &net_port, sizeof net_port);
    address.text = text;
    return address;
}

int new_socket(const Address &address) {
    return socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// The port of an IPv4 or IPv6 address; it lies at the same place in both.
uint16_t port_of(const sockaddr_storage &storage) {
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    uint16_t port;
    std::memcpy(&port, reinterpret_cast<const char *>(&storage) + offsetof(sockaddr_in, sin_port),
                sizeof port);
    return ntohs(port);
}

// The IPv4 or IPv6 address without its port.
std::string_view host_bytes(const sockaddr_storage &storage) {
    const auto *base = reinterpret_cast<const char *>(&storage);
    if (storage.ss_family == AF_INET)
        return {base + offsetof(sockaddr_in, sin_addr), sizeof(in_addr)};
    return {base + offsetof(sockaddr_in6, sin6_addr), sizeof(in6_addr)};
}

bool is_wildcard(const sockaddr_storage &storage) {
    const std::string_view host = host_bytes(storage);
    return host.find_first_not_of('\0') == host.npos;
}

// Whether the host of an address is one of this machine's: a socket can be bound to it.
bool is_local_host(const Address &address) {
    int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_storage any_port = address.storage;
    // Port 0 lets the kernel pick a free one. With the real port, the bind could fail because a
    // listener already holds it, and a local host would look like a foreign one.
    std::memset(reinterpret_cast<char *>(&any_port) + offsetof(sockaddr_in, sin_port), 0,
                sizeof(in_port_t));
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&any_port), address.size) == 0;
    close(fd);
    return bound;
}

// Whether an IPv6 listening socket also takes IPv4 connections.
bool takes_ipv4(int fd) {
    // Starts as 1 so that the value reads as "IPv6 only" unless the kernel says otherwise; a
    // failed query also counts as not taking IPv4.
    int v6only = 1;
    socklen_t size = sizeof v6only;
    return getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size) == 0 && v6only == 0;
}

// Compares device and inode, so two spellings of a path or a symbolic link to the socket still
// match. If either path cannot be examined, the answer is false.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

using AddressOf = int (*)(int, sockaddr *, socklen_t *);

// `get` is getsockname or getpeername, which share a signature. A failure, such as asking for the
// peer of an unconnected socket, gives "?" instead of an error.
std::string address_of(int fd, AddressOf get) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (get(fd, reinterpret_cast<sockaddr *>(&storage), &size) != 0)
        return "?";
    return address_text(reinterpret_cast<const sockaddr *>(&storage), size);
}

} // namespace

Address parse_address(std::string_view text) {
    return text.starts_with(kUnixPrefix) ? unix_address(text) : inet_address(text);
}

// Each case copies the address into a struct of its own type, so `addr` needs no particular
// alignment. The IPv4 and IPv6 cases copy a whole struct without looking at `size`, so that many
// bytes must be readable at `addr`.
std::string address_text(const sockaddr *addr, socklen_t size) {
    char host[INET6_ADDRSTRLEN] = "";
    switch (addr->sa_family) {
    case AF_INET: {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    case AF_INET6: {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        std::string text = "[";
        text.append(host).append("]:").append(std::to_string(ntohs(in6.sin6_port)));
        return text;
    }
    case AF_UNIX: {
        sockaddr_un un{};
        std::memcpy(&un, addr, std::min<std::size_t>(size, sizeof un));
        // An unnamed socket's address ends before sun_path, so room is 0 and the text is just
        // "unix:". The bound also matters for a path that fills its field and has no NUL.
        const std::size_t room =
            size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
        return std::string(kUnixPrefix) + std::string(un.sun_path, strnlen(un.sun_path, room));
    }
    default:
        return "?";
    }
}

std::string local_address(int fd) {
    return address_of(fd, getsockname);
}

std::string peer_address(int fd) {
    return address_of(fd, getpeername);
}

// The caller owns the returned descriptor.
int listen_on(const Address &address) {
    int fd = new_socket(address);
    if (fd < 0)
        throw Failure(errno_text("cannot make a socket for " + address.text));
    const int on = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    if (address.family() != AF_UNIX)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, address.get(), address.size) != 0 || listen(fd, SOMAXCONN) != 0) {
        // close may overwrite errno, so the error of bind or listen is put back before the message
        // is made.
        const int error = errno;
        close(fd);
        errno = error;
        throw Failure(errno_text("cannot listen on " + address.text));
    }
    return fd;
}

bool reaches_itself(int listen_fd, const Address &listen, const Address &target) {
    if (listen.family() == AF_UNIX)
        return target.family() == AF_UNIX && same_file(listen.path, target.path);
    // The port is read from the socket, not from `listen`: when port 0 was asked for, only the
    // socket knows the one it was given.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (target.family() == AF_UNIX ||
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&bound), &size) != 0 ||
        port_of(bound) != port_of(target.storage))
        return false;
    if (bound.ss_family == target.family() && host_bytes(bound) == host_bytes(target.storage))
        return true;
    // An IPv6 wildcard socket may take IPv4 connections too, so a target of the other family can
    // still come back to it.
    const bool takes_family = bound.ss_family == target.family() ||
                              (bound.ss_family == AF_INET6 && takes_ipv4(listen_fd));
    // The local host test comes last because it opens and binds a socket.
    return takes_family && is_wildcard(bound) && is_local_host(target);
}

// On success the caller owns the descriptor. When the connect is still in progress, its outcome is
// known once the socket becomes writable, and socket_error then tells it.
int connect_to(const Address &address, int *error) {
    int fd = new_socket(address);
    *error = 0;
    // If no socket could be made, connect is skipped and errno is still that of the socket call.
    if (fd >= 0 && (connect(fd, address.get(), address.size) == 0 || errno == EINPROGRESS))
        return fd;
    *error = errno;
    // The error has already been stored, so close cannot disturb it.
    if (fd >= 0)
        close(fd);
    return -1;
}

// Reading SO_ERROR also clears it, so a second call may return 0 for the same failure; keep the
// first result. If the query itself fails, its own errno is returned.
int socket_error(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

void close_with_reset(int fd) {
    // Lingering switched on with a time of 0 makes close drop unsent data and reset a TCP
    // connection.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// The result is not checked: where the option does not apply, the call fails and the socket stays
// as it was.
void send_at_once(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace qxmsg_tool
