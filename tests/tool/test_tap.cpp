// qxmsg tap and qxmsg send on real loopback sockets: a small service in the test process (an
// echo that answers an end of file with a last frame, a sink that reads only when told) sits
// behind a tap run as users run it. Each end must get exactly the bytes that the other sent,
// and the tap's listing of each direction must be dump's listing of those bytes. Every socket
// has a timeout, so a fault shows as a failure, never as a hang.
#include "kit.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kTimeoutSeconds = 20;

std::string temp_dir() {
    static const std::string dir = [] {
        char name[] = "/tmp/qxmsg-tap-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        return std::string(name);
    }();
    return dir;
}

std::string temp_path(const std::string &name) {
    static std::atomic<int> counter{0};
    return temp_dir() + "/" + std::to_string(++counter) + "-" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

using Result = qxkit::Finished;
using qxkit::frame;
using qxkit::wait_status;

// Runs the tool to its end with `input` on standard input; one that hangs ends by SIGALRM.
Result run(const std::vector<std::string> &args, const std::string &input = "") {
    return qxkit::run_program(QXMSG_TOOL, args, input, 2 * kTimeoutSeconds);
}

// Starts the tool with its standard output on `out_fd` and its standard error on `err_fd`; a
// tool that hangs ends by SIGALRM, which the test sees in its status.
pid_t start_tool(const std::vector<std::string> &args, int out_fd, int err_fd) {
    return qxkit::start_program(
        QXMSG_TOOL, args, {.out = out_fd, .err = err_fd, .alarm_seconds = 2 * kTimeoutSeconds});
}

std::string dump_json(const std::string &bytes) {
    return run({"dump", "--json"}, bytes).out;
}

// --- Addresses and sockets ---

enum class Family { V4, V6, Unix };

bool have_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void set_timeouts(int fd) {
    timeval t{kTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// The socket address of a loopback end: a Unix socket's path, or a port on 127.0.0.1 or ::1.
socklen_t loopback_address(Family family, const std::string &path, uint16_t port,
                           sockaddr_storage *storage) {
    *storage = {};
    if (family == Family::Unix) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
        std::memcpy(storage, &un, sizeof un);
        return sizeof un;
    }
    if (family == Family::V6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(port);
        std::memcpy(storage, &in6, sizeof in6);
        return sizeof in6;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    std::memcpy(storage, &in, sizeof in);
    return sizeof in;
}

// A listening socket of the family on loopback, and its address as the tool writes it.
struct Listener {
    int fd = -1;
    std::string address;

    // backlog 0 takes one connection that is never accepted; the next ones then wait unanswered.
    explicit Listener(Family family, int backlog = 128) {
        std::string path;
        if (family == Family::Unix) {
            path = temp_path("service.sock");
            address = "unix:" + path;
        }
        sockaddr_storage storage;
        socklen_t size = loopback_address(family, path, 0, &storage);
        fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto *addr = reinterpret_cast<sockaddr *>(&storage);
        if (fd < 0 || bind(fd, addr, size) != 0 || listen(fd, backlog) != 0)
            std::abort();
        if (family != Family::Unix) {
            getsockname(fd, addr, &size);
            uint16_t port =
                ntohs(family == Family::V4 ? reinterpret_cast<sockaddr_in *>(addr)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port);
            address = (family == Family::V4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
        }
    }
    ~Listener() { close(fd); }
};

// A connected socket to an address in the tool's form.
int connect_to(const std::string &address) {
    const Family family = address.starts_with("unix:") ? Family::Unix
                          : address.starts_with("[")   ? Family::V6
                                                       : Family::V4;
    const bool unix_socket = family == Family::Unix;
    const std::string path = unix_socket ? address.substr(5) : "";
    const auto port =
        unix_socket ? uint16_t{0}
                    : static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    sockaddr_storage storage;
    const socklen_t size = loopback_address(family, path, port, &storage);
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0)
        std::abort();
    set_timeouts(fd);
    if (storage.ss_family != AF_UNIX) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Everything until end of file; `error` gets the errno of a read that failed instead.
std::string receive_all(int fd, int *error = nullptr) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (error)
            *error = n < 0 ? errno : 0;
        return got;
    }
}

std::string receive_exactly(int fd, size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
        ssize_t r = recv(fd, got.data() + have, n - have, 0);
        if (r <= 0)
            break;
        have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
}

void reset(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// One message through a connection and back; true when the echo came whole.
bool round_trip(int fd, const std::string &message) {
    return send_all(fd, message) && receive_exactly(fd, message.size()) == message;
}

// --- Streams ---

std::string header(uint32_t cmd, uint32_t len) {
    return qxkit::header(cmd, static_cast<uint16_t>(len));
}

// Messages of every size up to the limit, broken frames, and now and then a partial tail.
std::string random_stream(std::mt19937_64 &rng, size_t target) {
    std::string s;
    auto bytes = [&](size_t n) {
        std::string b(n, '\0');
        for (char &c : b)
            c = static_cast<char>(rng());
        return b;
    };
    while (s.size() < target) {
        switch (rng() % 8) {
        case 0:
            s += frame(static_cast<uint32_t>(rng()), bytes(32768));
            break;
        case 1: {
            uint32_t len = 32769 + static_cast<uint32_t>(rng() % 32767);
            s += header(static_cast<uint32_t>(rng()), len) + bytes(len - 6 + rng() % 3);
            break;
        }
        case 2:
            s += frame(static_cast<uint32_t>(rng()), bytes(rng() % 4096));
            break;
        default:
            s += frame(static_cast<uint32_t>(rng() % 16), bytes(rng() % 24));
        }
    }
    if (rng() % 2)
        s += header(1, 100).substr(0, rng() % 7) + bytes(rng() % 2 ? 0 : 40);
    return s;
}

// --- The test service ---

// What the echo service sends after the client's end of file, before it closes: seeing it
// shows that the half-close passed through and the other direction stayed open.
const std::string kLastFrame = frame(0xfeed, "bye");

// A service on loopback that answers every connection on its own thread: an echo, or a sink
// that reads nothing until release() and then everything.
class Service {
  public:
    enum class Mode { Echo, Sink };

    Service(Family family, Mode mode) : listener_(family), mode_(mode) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Service() {
        stop_ = true;
        release();
        thread_.join();
        for (std::thread &t : workers_)
            t.join();
    }

    const std::string &address() const { return listener_.address; }
    void release() { released_ = true; }
    // What each connection brought, in the order the connections ended.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<int> read_errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    void wait_for_ends(size_t n) {
        for (int i = 0; i < 100 * kTimeoutSeconds && received().size() < n; ++i)
            usleep(10000);
    }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_.fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            set_timeouts(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string got;
        int error = 0;
        if (mode_ == Mode::Sink) {
            for (int i = 0; i < 100 * kTimeoutSeconds && !released_; ++i)
                usleep(10000);
            got = receive_all(fd, &error);
        } else {
            char buf[65536];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    error = n < 0 ? errno : 0;
                    break;
                }
                got.append(buf, static_cast<size_t>(n));
                if (!send_all(fd, {buf, static_cast<size_t>(n)}))
                    break;
            }
            if (error == 0)
                send_all(fd, kLastFrame);
        }
        close(fd);
        std::lock_guard lock(mutex_);
        received_.push_back(got);
        errors_.push_back(error);
    }

    Listener listener_;
    const Mode mode_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<int> errors_;
};

// --- The tap ---

// A tap run as a user runs it, from its start to the listing that SIGTERM ends. Its listing
// goes to a file, or to a pipe of one page that the test does not read until it stops the tap.
class Tap {
  public:
    enum class Output { File, UnreadPipe };

    Tap(const std::string &listen, const std::string &target,
        std::vector<std::string> options = {"--json"}, Output output = Output::File) {
        options.insert(options.begin(), "tap");
        options.push_back(listen);
        options.push_back(target);
        int err[2], out[2] = {-1, -1};
        if (pipe2(err, O_CLOEXEC) != 0 ||
            (output == Output::UnreadPipe && pipe2(out, O_CLOEXEC) != 0))
            std::abort();
        if (output == Output::UnreadPipe) {
            fcntl(out[1], F_SETPIPE_SZ, 4096);
            out_ = "/dev/fd/" + std::to_string(out_pipe_ = out[0]);
        } else {
            out_ = temp_path("tap.out");
            out[1] = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        pid_ = start_tool(options, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        err_fd_ = err[0];
        // "qxmsg tap: listening on ADDRESS, relaying to TARGET"
        std::string line = read_line();
        const std::string lead = "qxmsg tap: listening on ";
        if (line.starts_with(lead))
            address_ = line.substr(lead.size(), line.find(", relaying") - lead.size());
        else
            err_ = line;
    }
    ~Tap() {
        if (pid_ > 0)
            stop();
    }

    // The address to connect to, empty when the tap did not start (err() says why).
    const std::string &address() const { return address_; }

    // Stops the tap; its listing, standard error and exit status. A pipe's listing is read
    // from the stop on, as a reader that keeps up reads it. A tap that has ended already is
    // not signalled: its pid of -1 would reach every process.
    Result stop() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        return ended();
    }

    // Waits for the tap to end by itself; the same as stop() gives.
    Result ended() {
        std::string out;
        while (err_fd_ >= 0 || out_pipe_ >= 0) {
            pollfd p[] = {{err_fd_, POLLIN, 0}, {out_pipe_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[0].revents)
                qxkit::drain_into(err_fd_, err_);
            if (p[1].revents)
                qxkit::drain_into(out_pipe_, out);
        }
        int status = pid_ > 0 ? wait_status(pid_) : -1;
        pid_ = -1;
        return {status, out_.starts_with("/dev/fd/") ? out : read_file(out_), err_, 0};
    }

    pid_t pid() const { return pid_; }

    // Reads the unread pipe's listing, a bounded while, until it holds `text`; returns what was
    // read, which stop() then leaves out.
    std::string read_listing_until(const std::string &text) {
        std::string listing;
        while (out_pipe_ >= 0 && listing.find(text) == listing.npos) {
            pollfd p{out_pipe_, POLLIN, 0};
            if (poll(&p, 1, 1000 * kTimeoutSeconds) <= 0)
                break;
            qxkit::drain_into(out_pipe_, listing);
        }
        return listing;
    }

    // The unread pipe's reader goes away.
    void close_listing() {
        close(out_pipe_);
        out_pipe_ = -1;
    }

    // Waits, a bounded while, until the listing holds `text` `times` times; false when it
    // never did.
    bool wait_for_listing(const std::string &text, size_t times = 1) const {
        for (int i = 0; i < 100 * kTimeoutSeconds; ++i) {
            const std::string listing = read_file(out_);
            size_t found = 0;
            for (size_t at = listing.find(text); at != listing.npos && found < times;
                 at = listing.find(text, at + 1))
                ++found;
            if (found == times)
                return true;
            usleep(10000);
        }
        return false;
    }

  private:
    std::string read_line() {
        std::string line;
        char c;
        while (read(err_fd_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    pid_t pid_;
    int err_fd_;
    int out_pipe_ = -1; // the read end of an unread pipe
    std::string out_;
    std::string address_;
    std::string err_;
};

// The tap's JSON listing cut apart: per connection, the frame lines of each direction without
// their "conn" and "dir" members, and the members of each direction's totals at the close.
struct ConnListing {
    std::string frames[2];
    std::string totals[2];
    std::string end;
    std::string peer;
};

std::string member(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == line.npos)
        return {};
    at += key.size();
    if (line[at] == '{')
        return line.substr(at + 1, line.find('}', at) - at - 1);
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

std::map<uint64_t, ConnListing> parse_listing(const std::string &out) {
    std::map<uint64_t, ConnListing> conns;
    const char *kDirs[] = {"c2s", "s2c"};
    for (const std::string &line : lines_of(out)) {
        if (!line.starts_with("{\"conn\": "))
            continue;
        ConnListing &conn = conns[std::stoull(member(line, "conn"))];
        const std::string kind = member(line, "kind");
        if (kind == "open") {
            conn.peer = member(line, "peer");
        } else if (kind == "close") {
            conn.end = member(line, "end");
            for (int d : {0, 1})
                conn.totals[d] = member(line, kDirs[d]);
        } else {
            const std::string dir = member(line, "dir");
            const size_t cut = line.find("\"offset\"");
            conn.frames[dir == "s2c"].append("{").append(line, cut).append("\n");
        }
    }
    return conns;
}

// dump's listing of a stream cut the same way: its frame lines and its summary's members.
std::pair<std::string, std::string> dump_parts(const std::string &bytes,
                                               std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"dump", "--json"});
    std::string frames, totals;
    for (const std::string &line : lines_of(run(options, bytes).out)) {
        if (line.starts_with("{\"kind\": \"summary\", "))
            totals = line.substr(20, line.size() - 21);
        else
            frames += line + "\n";
    }
    return {frames, totals};
}

// One client's conversation through the tap with the echo service.
struct Conversation {
    std::string sent;
    std::string received;
};

// Sends the stream in slices of random sizes, half-closes, and takes everything back.
Conversation converse(const std::string &address, std::string stream, uint64_t seed) {
    std::mt19937_64 rng(seed);
    int fd = connect_to(address);
    std::string received;
    std::thread reader([&] { received = receive_all(fd); });
    for (std::string_view rest = stream; !rest.empty();) {
        size_t n = std::min<size_t>(rest.size(), 1 + rng() % 70000);
        send_all(fd, rest.substr(0, n));
        rest.remove_prefix(n);
    }
    shutdown(fd, SHUT_WR);
    reader.join();
    close(fd);
    return {std::move(stream), std::move(received)};
}

// Sends the stream a byte at a time, each after the echo of the one before, so that the tap
// sees every frame split at every byte.
Conversation converse_bytewise(const std::string &address, const std::string &stream) {
    int fd = connect_to(address);
    std::string received;
    for (char c : stream) {
        send_all(fd, {&c, 1});
        received += receive_exactly(fd, 1);
    }
    shutdown(fd, SHUT_WR);
    received += receive_all(fd);
    close(fd);
    return {stream, received};
}

// Every conversation got its own bytes back with the last frame; the service got each stream
// whole; and the tap listed each direction of each connection as dump lists its bytes.
void expect_relayed(const std::vector<Conversation> &talks, Service &service, const Result &tap) {
    std::vector<std::string> expected_listings, listed;
    std::vector<std::string> sent;
    for (const Conversation &talk : talks) {
        EXPECT_TRUE(talk.received == talk.sent + kLastFrame)
            << "a client got " << talk.received.size() << " bytes for " << talk.sent.size();
        sent.push_back(talk.sent);
        auto [c2s_frames, c2s_totals] = dump_parts(talk.sent);
        auto [s2c_frames, s2c_totals] = dump_parts(talk.sent + kLastFrame);
        expected_listings.push_back(c2s_frames + c2s_totals + "\n" + s2c_frames + s2c_totals);
    }
    service.wait_for_ends(talks.size());
    std::vector<std::string> got = service.received();
    std::sort(sent.begin(), sent.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == sent) << "the service did not get the streams the clients sent";
    for (const auto &[id, conn] : parse_listing(tap.out)) {
        EXPECT_EQ(conn.end, "closed") << "connection " << id;
        listed.push_back(conn.frames[0] + conn.totals[0] + "\n" + conn.frames[1] + conn.totals[1]);
    }
    std::sort(expected_listings.begin(), expected_listings.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed.size(), expected_listings.size());
    EXPECT_TRUE(listed == expected_listings) << "the listing is not dump's for each direction";
}

struct Route {
    const char *name;
    Family listen;
    Family target;
};

class Relay : public testing::TestWithParam<Route> {};

// Many clients at once, each with its own random stream in random slices, plus one that sends
// a byte at a time, over each kind of address.
TEST_P(Relay, EachEndGetsExactlyWhatTheOtherSentAndTheListingIsDumps) {
    const Route route = GetParam();
    if ((route.listen == Family::V6 || route.target == Family::V6) && !have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    qxtest::Seed seed;
    std::mt19937_64 rng(seed.value());
    Service service(route.target, Service::Mode::Echo);
    const std::string listen = route.listen == Family::Unix ? "unix:" + temp_path("tap.sock")
                               : route.listen == Family::V6 ? "[::1]:0"
                                                            : "127.0.0.1:0";
    Tap tap(listen, service.address());
    ASSERT_FALSE(tap.address().empty());
    std::vector<std::string> streams;
    for (int i = 0; i < 12; ++i)
        streams.push_back(random_stream(rng, i == 0 ? 0 : 1 + rng() % (i < 4 ? 1000 : 400000)));
    std::vector<Conversation> talks(streams.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < streams.size(); ++i)
        clients.emplace_back(
            [&, i, s = rng()] { talks[i] = converse(tap.address(), streams[i], s); });
    for (std::thread &t : clients)
        t.join();
    talks.push_back(converse_bytewise(
        tap.address(), frame(1, "split") + header(2, 40000) + std::string(10, 'x') +
                           header(3, 33000) + std::string(32994, 'y') + header(4, 9).substr(0, 3)));
    Result result = tap.stop();
    EXPECT_EQ(result.status, 1) << "broken frames and partial tails were relayed";
    expect_relayed(talks, service, result);
    EXPECT_NE(result.out.find("{\"kind\": \"summary\", \"connections\": 13, \"not_connected\": 0"),
              std::string::npos)
        << result.out.substr(result.out.rfind("{\"kind\""));
}

INSTANTIATE_TEST_SUITE_P(Addresses, Relay,
                         testing::Values(Route{"V4", Family::V4, Family::V4},
                                         Route{"UnixToV6", Family::Unix, Family::V6},
                                         Route{"V6ToUnix", Family::V6, Family::Unix}),
                         [](const auto &info) { return info.param.name; });

// A whole stream is exit status 0, and the text listing marks connection and direction.
TEST(Tap, TextListingMarksConnectionAndDirection) {
    Service service(Family::V4, Service::Mode::Echo);
    Tap tap("127.0.0.1:0", service.address(), {});
    converse(tap.address(), frame(5, "hi"), 1);
    Result result = tap.stop();
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 9u) << result.out;
    EXPECT_TRUE(lines[0].starts_with("1 open: client 127.0.0.1:")) << lines[0];
    EXPECT_EQ(lines[1], "1 > message at 0: cmd 5 (0x00000005), len 2");
    EXPECT_EQ(lines[3], "1 < message at 0: cmd 5 (0x00000005), len 2");
    EXPECT_EQ(lines[5], "1 < message at 8: cmd 65261 (0x0000feed), len 3");
    EXPECT_EQ(lines[7], "1 close: closed; > 8 bytes: 1 message, 0 broken, 0 bytes missing; < 17 "
                        "bytes: 2 messages, 0 broken, 0 bytes missing");
    EXPECT_EQ(lines[8], "summary: 1 connection, 0 not connected; > 8 bytes: 1 message, 0 broken, "
                        "0 bytes missing; < 17 bytes: 2 messages, 0 broken, 0 bytes missing");
}

// --quiet lists no frame but counts them all; --cmd picks the frames as dump does.
TEST(Tap, QuietAndCommandSelection) {
    std::mt19937_64 rng(7);
    const std::string stream = random_stream(rng, 300000);
    Service service(Family::V4, Service::Mode::Echo);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--json", "--quiet"}, {"--json", "--cmd", "1,3"}}) {
        SCOPED_TRACE(options.back());
        Tap tap("127.0.0.1:0", service.address(), options);
        converse(tap.address(), stream, 2);
        Result result = tap.stop();
        std::map<uint64_t, ConnListing> conns = parse_listing(result.out);
        ASSERT_EQ(conns.size(), 1u);
        const ConnListing &conn = conns.begin()->second;
        for (int d : {0, 1}) {
            const std::string bytes = d ? stream + kLastFrame : stream;
            EXPECT_EQ(conn.totals[d], dump_parts(bytes).second) << "direction " << d;
            const std::string picked =
                options.back() == "--quiet" ? "" : dump_parts(bytes, {"--cmd", "1,3"}).first;
            EXPECT_TRUE(conn.frames[d] == picked) << "direction " << d;
        }
    }
}

// A reset on either side reaches the other side as a reset, after the bytes sent before it.
TEST(Tap, ResetPassesThroughAsReset) {
    Service service(Family::V4, Service::Mode::Echo);
    Tap tap("127.0.0.1:0", service.address());
    // The client resets: the service's read fails with ECONNRESET.
    int fd = connect_to(tap.address());
    const std::string first = frame(1, "before the reset");
    send_all(fd, first);
    EXPECT_EQ(receive_exactly(fd, first.size()), first);
    reset(fd);
    service.wait_for_ends(1);
    ASSERT_EQ(service.read_errors().size(), 1u);
    EXPECT_EQ(service.read_errors()[0], ECONNRESET);
    EXPECT_EQ(service.received()[0], first);
    Result result = tap.stop();
    EXPECT_NE(result.out.find("\"end\": \"reset by client: "), std::string::npos) << result.out;
}

TEST(Tap, TargetResetReachesTheClient) {
    Listener target(Family::V4);
    Tap tap("127.0.0.1:0", target.address);
    int fd = connect_to(tap.address());
    const std::string partial = frame(2, "then a reset").substr(0, 9);
    send_all(fd, partial);
    int service_fd = accept(target.fd, nullptr, nullptr);
    set_timeouts(service_fd);
    EXPECT_EQ(receive_exactly(service_fd, partial.size()), partial);
    send_all(service_fd, frame(3, "reply"));
    reset(service_fd);
    int error = 0;
    EXPECT_EQ(receive_all(fd, &error), frame(3, "reply"));
    EXPECT_EQ(error, ECONNRESET);
    close(fd);
    Result result = tap.stop();
    EXPECT_NE(result.out.find("\"end\": \"reset by target: "), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 1) << "the client's stream ended in a partial frame";
}

// Past twice the bound, open and close lines too are left out, so that a client opening
// connection after connection cannot grow the listing that waits for a reader that never reads
// without bound; the summary counts them. Here every connect to TARGET is refused, so each
// connection is an open and a close line and nothing else.
TEST(Tap, ConnectionsPastTheBoundLeaveTheirLinesOut) {
    // Unix sockets, so that thousands of connections take no ports; a long TARGET path that
    // nothing listens on makes long lines.
    const std::string nowhere = "unix:" + temp_path(std::string(70, 'n'));
    Tap tap("unix:" + temp_path("tap.sock"), nowhere, {"--json", "--listing-bound", "1"},
            Tap::Output::UnreadPipe);
    ASSERT_FALSE(tap.address().empty()) << tap.stop().err;
    // About 550 bytes of lines each: 5000 make more than the 2 MiB held.
    constexpr int kClients = 5000;
    for (int i = 0; i < kClients; ++i) {
        int fd = connect_to(tap.address());
        ASSERT_EQ(receive_all(fd), "") << "client " << i; // until the tap closes it
        close(fd);
    }
    Result result = tap.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    const std::string summary = lines.back();
    EXPECT_TRUE(summary.starts_with(R"({"kind": "summary", "connections": 5000, )"
                                    R"("not_connected": 5000, "lines_unlisted": )"))
        << summary;
    const std::string left_out = member(summary, "lines_unlisted");
    ASSERT_FALSE(left_out.empty());
    EXPECT_GT(std::stoul(left_out), 0u);
    EXPECT_EQ(lines.size() - 1 + std::stoul(left_out), 2u * kClients);
    EXPECT_NE(result.err.find("qxmsg tap: the listing's reader is 1 MiB behind"), std::string::npos)
        << result.err;
}

// A Unix client's socket name is outside text: its control and non-ASCII bytes are escaped,
// so that a text line holds no control byte and cannot be forged by a newline, and JSON stays
// valid UTF-8, each byte given back by a code point below 256 (checked by Python's strict
// decoder and parser).
TEST(Tap, UnixPeerNamesAreEscaped) {
    const std::string name = temp_path("peer\x01\x0a\xfe.sock");
    const std::string shown =
        "unix:" + name.substr(0, name.rfind("peer")) + "peer\\x01\\x0a\\xfe.sock";
    Service service(Family::V4, Service::Mode::Echo);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        Tap tap("unix:" + temp_path("tap.sock"), service.address(),
                json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage;
        socklen_t size = loopback_address(Family::Unix, name, 0, &storage);
        unlink(name.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&storage), size), 0);
        size = loopback_address(Family::Unix, tap.address().substr(5), 0, &storage);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&storage), size), 0);
        set_timeouts(fd);
        send_all(fd, frame(1, "hi"));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(receive_all(fd), frame(1, "hi") + kLastFrame);
        close(fd);
        service.wait_for_ends(json ? 2 : 1);
        Result result = tap.stop();
        EXPECT_EQ(result.status, 0) << result.err;
        if (!json) {
            EXPECT_EQ(lines_of(result.out).at(0),
                      "1 open: client " + shown + ", target " + service.address());
            EXPECT_EQ(std::count_if(result.out.begin(), result.out.end(),
                                    [](char c) { return c != '\n' && (c < 0x20 || c > 0x7e); }),
                      0);
            continue;
        }
        // The peer of the open and of the close, each byte as two hex digits.
        const std::string check =
            "import json, sys\n"
            "for line in sys.stdin.buffer.read().decode('utf-8').splitlines():\n"
            "    o = json.loads(line)\n"
            "    if 'peer' in o: print(o['peer'].encode('latin-1').hex())\n";
        qxkit::Finished python = qxkit::run_program(QXMSG_PYTHON, {"-c", check}, result.out);
        EXPECT_EQ(python.status, 0) << python.err;
        std::string hex;
        for (unsigned char c : "unix:" + name)
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        EXPECT_EQ(python.out, hex + "\n" + hex + "\n");
    }
    unlink(name.c_str());
}

// Nothing listens at the target: the client's connection is reset and the close says why.
TEST(Tap, FailedConnectResetsTheClientAndIsListed) {
    std::string nowhere;
    {
        Listener gone(Family::V4);
        nowhere = gone.address;
    }
    Tap tap("127.0.0.1:0", nowhere);
    int fd = connect_to(tap.address());
    int error = 0;
    EXPECT_EQ(receive_all(fd, &error), "");
    EXPECT_EQ(error, ECONNRESET);
    close(fd);
    Result result = tap.stop();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\"end\": \"cannot connect to " + nowhere + ": Connection refused\""),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\"connections\": 1, \"not_connected\": 1"), std::string::npos);
}

// The sanitizers' shadow memory and quarantine hide what the tap itself holds.
#ifdef QXTEST_MEMORY_HIDDEN
constexpr bool kMemoryShows = false;
#else
constexpr bool kMemoryShows = true;
#endif

// A memory line of /proc/PID/status in KiB: "VmHWM:" (the peak), "VmRSS:" (now).
long memory_kib(pid_t pid, const std::string &name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name))
            return std::stol(line.substr(name.size()));
    return -1;
}

long peak_rss_kib(pid_t pid) {
    return memory_kib(pid, "VmHWM:");
}

// A service that does not read holds the client back: the client's writes stop within a
// bounded amount, the tap's memory stays bounded, and once the service reads it gets it all.
// Its bytes then come to the tap in reads as large as a direction holds, where the relay's
// and the listing's pieces are cut anew: every run, the listing is dump's listing of them.
TEST(Tap, PeerThatStopsReadingHoldsTheOtherSideBack) {
    qxtest::Seed seed;
    std::mt19937_64 rng(seed.value());
    const std::string stream = random_stream(rng, 3u << 20);
    Service service(Family::V4, Service::Mode::Sink);
    Tap tap("127.0.0.1:0", service.address(), {"--json"});
    int fd = connect_to(tap.address());
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const size_t kOffer = 256u << 20;
    size_t sent = 0;
    while (sent < kOffer) {
        const size_t at = sent % stream.size(); // the stream again and again
        ssize_t n = send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0)
            break; // held back
    }
    EXPECT_LT(sent, kOffer) << "the client was never held back";
    if (kMemoryShows) {
        EXPECT_LT(peak_rss_kib(tap.pid()), 64 * 1024) << "the tap buffered what the service left";
    }
    service.release();
    fcntl(fd, F_SETFL, 0);
    const std::string last = stream.substr(sent % stream.size()); // the stream's rest
    send_all(fd, last);
    shutdown(fd, SHUT_WR);
    service.wait_for_ends(1);
    ASSERT_EQ(service.received().size(), 1u);
    const std::string received = service.received()[0];
    EXPECT_EQ(received.size(), sent + last.size());
    close(fd);
    Result result = tap.stop();
    std::map<uint64_t, ConnListing> conns = parse_listing(result.out);
    ASSERT_EQ(conns.size(), 1u);
    auto [frames, totals] = dump_parts(received);
    EXPECT_TRUE(conns[1].frames[0] == frames) << "the listing is not dump's";
    EXPECT_EQ(conns[1].totals[0], totals);
    EXPECT_EQ(result.status, run({"dump"}, received).status);
}

// An idle connection holds no chunk of the tap's: after one 10-byte message each way, each of
// 100 idle connections costs the tap at most 16 KiB of resident memory, listed or not.
TEST(Tap, IdleConnectionsHoldLittleMemory) {
    if (!kMemoryShows)
        GTEST_SKIP() << "the sanitizers hide the tap's own memory";
    constexpr long kConnections = 100;
    const std::string message = frame(1, "idle");
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--json", "--quiet"}, {"--json"}}) {
        SCOPED_TRACE(options.back());
        Service service(Family::V4, Service::Mode::Echo);
        Tap tap("127.0.0.1:0", service.address(), options);
        int warm = connect_to(tap.address());
        ASSERT_TRUE(round_trip(warm, message));
        close(warm);
        ASSERT_TRUE(tap.wait_for_listing("\"kind\": \"close\""));
        const long before = memory_kib(tap.pid(), "VmRSS:");
        std::vector<int> idle;
        for (long i = 0; i < kConnections; ++i) {
            idle.push_back(connect_to(tap.address()));
            ASSERT_TRUE(round_trip(idle.back(), message));
        }
        const long growth = memory_kib(tap.pid(), "VmRSS:") - before;
        EXPECT_LE(growth, 16 * kConnections) << growth / kConnections << " KiB a connection";
        for (int fd : idle)
            close(fd);
    }
}

// Once a load has passed, the tap gives its memory back: 16 connections each fill their 1 MiB
// ring while the service does not read, and once they have all gone through and closed, the
// tap is within 4 MiB of where it started.
TEST(Tap, MemoryReturnsAfterLoad) {
    if (!kMemoryShows)
        GTEST_SKIP() << "the sanitizers hide the tap's own memory";
    constexpr int kClients = 16;
    Service service(Family::V4, Service::Mode::Sink);
    Tap tap("127.0.0.1:0", service.address(), {"--json", "--quiet"});
    const long before = memory_kib(tap.pid(), "VmRSS:");
    // More than the ring and the sockets' buffers on the way hold, so that each ring fills.
    const std::string load = frame(3, std::string(32768, 'l'));
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            int fd = connect_to(tap.address());
            bool sent = true;
            for (int k = 0; k < 256 && sent; ++k)
                sent = send_all(fd, load);
            shutdown(fd, SHUT_WR);
            whole += sent && receive_all(fd).empty();
            close(fd);
        });
    long held = 0;
    for (int i = 0; i < 100 * kTimeoutSeconds && held < 8 * 1024; ++i, usleep(10000))
        held = memory_kib(tap.pid(), "VmRSS:") - before;
    EXPECT_GE(held, 8 * 1024) << "the rings never filled";
    service.release();
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(whole, kClients);
    ASSERT_TRUE(tap.wait_for_listing("\"kind\": \"close\"", kClients));
    const long after = memory_kib(tap.pid(), "VmRSS:") - before;
    EXPECT_LE(after, 4 * 1024) << "KiB kept after the load, of " << held << " held";
}

// With --lossless the relay waits for the listing, as it always did; a stop ends the tap
// wherever it is, here with the relay held on the listing's full pipe while a client's
// messages are flowing: it closes both connections, and its status is a stop's, the streams
// being whole.
TEST(Tap, StopEndsTheTapWhileItsListingIsHeld) {
    Service service(Family::V4, Service::Mode::Echo);
    Tap tap("127.0.0.1:0", service.address(), {"--json", "--lossless"}, Tap::Output::UnreadPipe);
    ASSERT_FALSE(tap.address().empty()) << tap.stop().err;
    int fd = connect_to(tap.address());
    // Each message after the echo of the one before, until an echo does not come: the lossless
    // tap is then held on its listing.
    const std::string message = frame(6, std::string(200, 'm'));
    bool held = false;
    for (int i = 0; i < 100000 && !held; ++i) {
        ASSERT_TRUE(send_all(fd, message));
        pollfd p{fd, POLLIN, 0};
        held = poll(&p, 1, 2000) == 0;
        if (!held) {
            ASSERT_EQ(receive_exactly(fd, message.size()), message);
        }
    }
    EXPECT_TRUE(held) << "the listing never filled the pipe";
    Result result = tap.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    // The echo that the listing held may go out before the close.
    int error = 0;
    const std::string rest = receive_all(fd, &error);
    EXPECT_TRUE(rest.empty() || rest == message) << rest.size() << " bytes after the stop";
    EXPECT_EQ(error, 0) << "the client's connection was not closed";
    close(fd);
    service.wait_for_ends(1);
    EXPECT_EQ(service.received().size(), 1u) << "the service's connection was not closed";
}

// A listing whose reader never reads does not hold up the relay: every echo comes back while
// the listing waits, and once 64 MiB of it wait, frames go unlisted, as standard error says
// once and each direction's totals count. What was listed is dump's listing of the start of
// that direction's bytes, and with the unlisted frames it makes up all of them.
TEST(Tap, ListingHeldUpLeavesFramesUnlistedWhileTheRelayGoesOn) {
    Service service(Family::V4, Service::Mode::Echo);
    Tap tap("127.0.0.1:0", service.address(), {"--json"}, Tap::Output::UnreadPipe);
    ASSERT_FALSE(tap.address().empty()) << tap.stop().err;
    // 700 frames of 32 KiB each way list as about 90 MiB of JSON.
    std::string stream;
    for (uint32_t i = 0; i < 700; ++i)
        stream += frame(i, std::string(32768, static_cast<char>(i)));
    const Conversation talk = converse(tap.address(), stream, 5);
    EXPECT_TRUE(talk.received == stream + kLastFrame)
        << "the client got " << talk.received.size() << " bytes of " << stream.size() + 9;
    service.wait_for_ends(1);
    Result result = tap.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string notice = "qxmsg tap: the listing's reader is 64 MiB behind: frames go "
                               "unlisted until it catches up, and each close line says how many "
                               "(--lossless waits instead)\n";
    const size_t first = result.err.find(notice);
    EXPECT_NE(first, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(notice, first + 1), std::string::npos) << "said more than once";
    std::map<uint64_t, ConnListing> conns = parse_listing(result.out);
    ASSERT_EQ(conns.size(), 1u);
    const ConnListing &conn = conns.begin()->second;
    EXPECT_EQ(conn.end, "closed");
    uint64_t unlisted = 0;
    for (int d : {0, 1}) {
        SCOPED_TRACE(d ? "s2c" : "c2s");
        const std::string bytes = d ? stream + kLastFrame : stream;
        auto [frames, totals] = dump_parts(bytes);
        const std::string counted = member("{" + conn.totals[d] + "}", "unlisted");
        const uint64_t left_out = counted.empty() ? 0 : std::stoull(counted);
        unlisted += left_out;
        EXPECT_TRUE(frames.starts_with(conn.frames[d])) << "not the start of dump's listing";
        EXPECT_EQ(lines_of(conn.frames[d]).size() + left_out, lines_of(frames).size());
        EXPECT_EQ(conn.totals[d], left_out ? totals + ", \"unlisted\": " + counted : totals);
    }
    EXPECT_GT(unlisted, 0u) << "nothing went unlisted";
}

// Held output goes out as the listing's reader makes room for it, also while no traffic wakes
// the relay: once a connection has ended with its listing far beyond what the pipe holds, a
// reader that only then starts reading gets all of it, up to the close line, with no stop.
TEST(Tap, HeldListingReachesAReaderWhileTheRelayIsIdle) {
    Service service(Family::V4, Service::Mode::Echo);
    Tap tap("127.0.0.1:0", service.address(), {"--json"}, Tap::Output::UnreadPipe);
    ASSERT_FALSE(tap.address().empty()) << tap.stop().err;
    std::string stream;
    for (uint32_t i = 0; i < 200; ++i)
        stream += frame(i, std::string(100, 'h'));
    EXPECT_TRUE(converse(tap.address(), stream, 3).received == stream + kLastFrame);
    service.wait_for_ends(1);
    const std::string listing = tap.read_listing_until("\"kind\": \"close\"");
    EXPECT_NE(listing.find("\"kind\": \"close\""), std::string::npos)
        << "the listing stopped after " << listing.size() << " bytes";
    EXPECT_EQ(tap.stop().status, 0);
}

// A listing's reader that goes away ends the tap as a failed write would, also while the relay
// is idle and nothing is left to write, whether the output is held or --lossless.
TEST(Tap, ListingReaderThatLeavesEndsTheTap) {
    for (const char *how : {"--json", "--lossless"}) {
        SCOPED_TRACE(how);
        Service service(Family::V4, Service::Mode::Echo);
        Tap tap("127.0.0.1:0", service.address(), {how}, Tap::Output::UnreadPipe);
        ASSERT_FALSE(tap.address().empty()) << tap.stop().err;
        tap.close_listing();
        Result result = tap.ended();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "qxmsg tap: cannot write the output: Broken pipe\n");
    }
}

int open_descriptors(pid_t pid) {
    int count = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (const dirent *entry = dir ? readdir(dir) : nullptr)
        count += entry->d_name[0] != '.';
    if (dir)
        closedir(dir);
    return count;
}

// With room for three connections, a fourth client is reset while the three go on, the
// table's being full is said once, and once a connection ends the next client is relayed. The
// limit falls once on accepting (the reserved descriptor takes the client) and once on the
// connect to TARGET.
TEST(Tap, AtTheDescriptorLimitNewClientsAreResetAndRelayingGoesOn) {
    for (int room : {6, 7}) {
        SCOPED_TRACE(room);
        Service service(Family::V4, Service::Mode::Echo);
        Tap tap("127.0.0.1:0", service.address());
        ASSERT_FALSE(tap.address().empty());
        const rlimit limit{rlim_t(open_descriptors(tap.pid()) + room),
                           rlim_t(open_descriptors(tap.pid()) + room)};
        ASSERT_EQ(prlimit(tap.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        const std::string message = frame(1, "through");
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connect_to(tap.address()));
            EXPECT_TRUE(round_trip(clients.back(), message)) << "client " << i;
        }
        int shed = connect_to(tap.address());
        int error = 0;
        EXPECT_EQ(receive_all(shed, &error), "");
        EXPECT_EQ(error, ECONNRESET);
        close(shed);
        for (int fd : clients)
            EXPECT_TRUE(round_trip(fd, message)) << "a relayed connection stopped";
        // The first one ends; its last frame comes once the tap has passed its end on.
        shutdown(clients[0], SHUT_WR);
        EXPECT_EQ(receive_all(clients[0]), kLastFrame);
        close(clients[0]);
        clients[0] = connect_to(tap.address());
        EXPECT_TRUE(round_trip(clients[0], message)) << "no client was relayed after an end";
        for (int fd : clients)
            close(fd);
        Result result = tap.stop();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("\"end\": \"shed: Too many open files\""), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("{\"kind\": \"summary\", \"connections\": 5, "
                                  "\"not_connected\": 1"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.err,
                  "qxmsg tap: out of descriptors (Too many open files): new clients are reset "
                  "while the table is full\n");
    }
}

// The shim is built where the tests run on this machine's own loader.
#ifdef QXSHIM_ACCEPT4
constexpr int kStepMs = 1000 * kTimeoutSeconds;

// An echo service behind a tap whose accept4 fails on demand with `error`, leaving the client
// waiting or, with `takes`, taking it and closing it.
struct ShortTap {
    ShortTap(int error, bool takes)
        : shortage(QXSHIM_ACCEPT4, error, takes), tap(shortage.start_with_shim([this] {
              return std::make_unique<Tap>("127.0.0.1:0", service.address());
          })) {}
    bool started() const { return shortage.ready() && !tap->address().empty(); }

    qxkit::AcceptShortage shortage;
    Service service{Family::V4, Service::Mode::Echo};
    std::unique_ptr<Tap> tap;
};

// Round trips on a relayed connection count the tap's wake-ups while accept4 fails: one that
// tried accepting again at each wake-up would fail at least once per round trip.
void expect_no_spin(const qxkit::AcceptShortage &shortage, int served) {
    constexpr uint64_t kRoundTrips = 200;
    const uint64_t before = shortage.failed();
    for (uint64_t i = 0; i < kRoundTrips; i++)
        ASSERT_TRUE(round_trip(served, frame(3, "meanwhile"))) << "round trip " << i;
    EXPECT_LT(shortage.failed() - before, kRoundTrips / 2) << "failed accepts";
}

// Round trips on a relayed connection, keeping the tap busy, until accept4 has failed n times
// in all; false when it has not within kStepMs.
bool relay_until_failed(const qxkit::AcceptShortage &shortage, int served, uint64_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (shortage.failed() < n && std::chrono::steady_clock::now() < give_up)
        if (!round_trip(served, frame(3, "busy")))
            return false;
    return shortage.failed() >= n;
}

const std::string kShortOfMemory = "qxmsg tap: accepting is paused for want of memory (%s): new "
                                   "clients wait, and accepting is tried again each second\n";

std::string short_of_memory_line(int error) {
    char line[256];
    std::snprintf(line, sizeof line, kShortOfMemory.c_str(), std::strerror(error));
    return line;
}

// accept4 fails while the client waits and the listener stays ready: for want of memory
// (ENOMEM, ENOBUFS), or refused by a security module before the connection is taken (EPERM).
// The tap stops accepting for a while instead of trying again at once, relays its connections
// meanwhile, tries again after each pause also while they keep it busy, and relays the waiting
// client once the shortage ends. Connections that end during a pause do not end it early, as they
// do at the descriptor limit. SIGTERM during a pause stops the tap with its summary. Standard error
// says it once.
TEST(Tap, AcceptShortOfMemoryPausesAndRelayingGoesOn) {
    for (const int error : {ENOMEM, ENOBUFS, EPERM}) {
        SCOPED_TRACE(strerror(error));
        ShortTap short_tap(error, false);
        ASSERT_TRUE(short_tap.started()) << short_tap.tap->stop().err;
        qxkit::AcceptShortage &shortage = short_tap.shortage;
        Tap &tap = *short_tap.tap;
        const int served = connect_to(tap.address());
        ASSERT_TRUE(round_trip(served, frame(1, "before")));
        std::vector<int> closing;
        for (int i = 0; i < 8; i++) {
            closing.push_back(connect_to(tap.address()));
            ASSERT_TRUE(round_trip(closing.back(), frame(1, "to close")));
        }

        shortage.begin();
        const int waiting = connect_to(tap.address()); // the kernel completes it; accept4 fails
        const std::string sent = frame(2, "waited for a while");
        ASSERT_TRUE(send_all(waiting, sent));
        ASSERT_TRUE(shortage.wait_failed(1, kStepMs));
        expect_no_spin(shortage, served);
        // One end at a time, each seen by the tap before the next.
        const uint64_t before_ends = shortage.failed();
        for (size_t i = 0; i < closing.size(); i++) {
            close(closing[i]);
            ASSERT_TRUE(tap.wait_for_listing("\"kind\": \"close\"", i + 1));
        }
        EXPECT_LT(shortage.failed() - before_ends, closing.size())
            << "connections that ended resumed accepting";
        ASSERT_TRUE(relay_until_failed(shortage, served, shortage.failed() + 2))
            << "no accept after a pause while relaying";

        shortage.end();
        EXPECT_EQ(receive_exactly(waiting, sent.size()), sent);
        EXPECT_TRUE(round_trip(served, frame(4, "after")));

        shortage.begin();
        const int another = connect_to(tap.address());
        ASSERT_TRUE(shortage.wait_failed(shortage.failed() + 1, kStepMs));
        Result result = tap.stop();
        EXPECT_EQ(result.status, 0) << "SIGTERM during a pause";
        EXPECT_NE(result.out.find("{\"kind\": \"summary\", \"connections\": 10, "
                                  "\"not_connected\": 0"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, short_of_memory_line(error));
        for (int fd : {served, waiting, another})
            close(fd);
    }
}

// Out of descriptors and short of memory at once: the accept4 that takes the client on the
// reserved descriptor fails too, and leaves it waiting. The tap pauses as it does when the
// first accept4 fails for want of memory, and resets the client once the shortage ends.
TEST(Tap, AcceptOnTheReserveShortOfMemoryPauses) {
    ShortTap short_tap(ENOMEM, false);
    ASSERT_TRUE(short_tap.started()) << short_tap.tap->stop().err;
    qxkit::AcceptShortage &shortage = short_tap.shortage;
    Tap &tap = *short_tap.tap;
    // One relayed connection, and then no descriptor free. (It is relayed first with room to
    // spare, as a sanitizer's first look at the listing's type takes descriptors of its own.)
    const int served = connect_to(tap.address());
    ASSERT_TRUE(round_trip(served, frame(1, "before")));
    const rlim_t full = rlim_t(open_descriptors(tap.pid()));
    const rlimit limit{full, full};
    ASSERT_EQ(prlimit(tap.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    shortage.begin();
    const int waiting = connect_to(tap.address()); // no descriptor; the reserve's accept fails
    ASSERT_TRUE(shortage.wait_failed(1, kStepMs));
    expect_no_spin(shortage, served);

    shortage.end();
    int error = 0;
    EXPECT_EQ(receive_all(waiting, &error), "");
    EXPECT_EQ(error, ECONNRESET) << "not reset once the shortage ended";
    EXPECT_TRUE(round_trip(served, frame(3, "after")));
    Result result = tap.stop();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\"end\": \"shed: Too many open files\""), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, short_of_memory_line(ENOMEM) +
                              "qxmsg tap: out of descriptors (Too many open files): new clients "
                              "are reset while the table is full\n");
    for (int fd : {served, waiting})
        close(fd);
}

// An error of the one connection accept4 took (a network error the kernel passes on from it)
// drops that connection alone: the tap does not pause, and the next client is relayed.
TEST(Tap, AcceptErrorOfOneConnectionDropsOnlyIt) {
    for (const int error : {EPROTO, ETIMEDOUT}) {
        SCOPED_TRACE(strerror(error));
        ShortTap short_tap(error, true);
        ASSERT_TRUE(short_tap.started()) << short_tap.tap->stop().err;
        qxkit::AcceptShortage &shortage = short_tap.shortage;
        Tap &tap = *short_tap.tap;
        shortage.begin();
        const int dropped = connect_to(tap.address());
        ASSERT_TRUE(shortage.wait_failed(1, kStepMs));
        shortage.end();
        EXPECT_EQ(receive_all(dropped), "");
        const int next = connect_to(tap.address());
        EXPECT_TRUE(round_trip(next, frame(1, "relayed")));
        Result result = tap.stop();
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("\"connections\": 1, \"not_connected\": 0"), std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, "") << "paused for an error of one connection";
        for (int fd : {dropped, next})
            close(fd);
    }
}
#endif

// A client that leaves while the tap's connect to TARGET goes unanswered (its backlog is full)
// cancels the connect; one that sent bytes before its end keeps it, and TARGET gets the bytes
// and the end once it answers.
TEST(Tap, ClientThatLeavesDuringAPendingConnectCancelsIt) {
    struct Case {
        const char *name;
        std::function<void(int)> leave;
        std::string end;
    };
    const Case cases[] = {
        {"closes", [](int fd) { close(fd); }, "client left while connecting"},
        {"resets", reset, "reset by client: Connection reset by peer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Listener silent(Family::V4, 0);
        const int queued = connect_to(silent.address); // fills the backlog
        Tap tap("127.0.0.1:0", silent.address);
        const int before = open_descriptors(tap.pid());
        c.leave(connect_to(tap.address()));
        EXPECT_TRUE(tap.wait_for_listing("\"end\": \"" + c.end + "\"")) << "never cancelled";
        EXPECT_EQ(open_descriptors(tap.pid()), before);
        Result result = tap.stop();
        EXPECT_NE(result.out.find("\"connections\": 1, \"not_connected\": 1"), std::string::npos)
            << result.out;
        close(queued);
    }
    Listener silent(Family::V4, 0);
    int queued = connect_to(silent.address);
    Tap tap("127.0.0.1:0", silent.address);
    const int fd = connect_to(tap.address());
    const std::string request = frame(4, "then a half-close");
    send_all(fd, request);
    shutdown(fd, SHUT_WR);
    // Room in the backlog: the connect's next try is answered.
    close(accept(silent.fd, nullptr, nullptr));
    close(queued);
    timeval patience{kTimeoutSeconds, 0};
    setsockopt(silent.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const int service = accept(silent.fd, nullptr, nullptr);
    ASSERT_GE(service, 0) << "the connect was given up";
    set_timeouts(service);
    EXPECT_EQ(receive_all(service), request);
    close(service);
    EXPECT_EQ(receive_all(fd), "");
    close(fd);
    EXPECT_NE(tap.stop().out.find("\"end\": \"closed\""), std::string::npos);
}

// Bad addresses are usage errors naming what is wrong; a port in use, or a name that does not
// resolve, is a failure.
TEST(Tap, AddressErrors) {
    Listener taken(Family::V4);
    std::string free_port;
    {
        Listener gone(Family::V4);
        free_port = gone.address;
    }
    const std::string own_socket = "unix:" + temp_path("own.sock");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"tap", "localhost", "127.0.0.1:1"},
         2,
         "qxmsg tap: bad address 'localhost': want HOST:PORT, [IPV6]:PORT or unix:PATH\n"},
        {{"tap", "127.0.0.1:65536", "127.0.0.1:1"},
         2,
         "qxmsg tap: bad address '127.0.0.1:65536': the port '65536' is not a number from 0 to "
         "65535\n"},
        {{"tap", "127.0.0.1:-1", "127.0.0.1:1"},
         2,
         "qxmsg tap: bad address '127.0.0.1:-1': the port '-1' is not a number from 0 to 65535\n"},
        {{"tap", "127.0.0.1:0", "::1:80"},
         2,
         "qxmsg tap: bad address '::1:80': write an IPv6 address in brackets, as [::1]:PORT\n"},
        {{"tap", "127.0.0.1:0", ":80"},
         2,
         "qxmsg tap: bad address ':80': no host before the port\n"},
        {{"send", "unix:"}, 2, "qxmsg send: bad address 'unix:': no path after 'unix:'\n"},
        {{"send", "unix:" + std::string(200, 'p')},
         2,
         "qxmsg send: bad address 'unix:" + std::string(200, 'p') +
             "': the path is longer than 107 bytes\n"},
        {{"tap", "127.0.0.1:0"}, 2, "qxmsg tap: want two operands, LISTEN and TARGET\n"},
        {{"tap", taken.address, "127.0.0.1:1"},
         1,
         "qxmsg tap: cannot listen on " + taken.address + ": Address already in use\n"},
        {{"tap", free_port, free_port},
         2,
         "qxmsg tap: TARGET " + free_port + " is where the tap listens\n"},
        {{"tap", own_socket, own_socket},
         2,
         "qxmsg tap: TARGET " + own_socket + " is where the tap listens\n"},
        // No name is made of digits and dots alone, so this one is not looked up.
        {{"send", "999.1.1.1:80"},
         1,
         "qxmsg send: cannot resolve 999.1.1.1:80: Name or service not known\n"},
        {{"tap", "127.0.0.1:0", "1.2.3.4.5:80"},
         1,
         "qxmsg tap: cannot resolve 1.2.3.4.5:80: Name or service not known\n"},
        {{"send", "--timeout", "-1", "127.0.0.1:1"},
         2,
         "qxmsg send: bad --timeout '-1': want a number of seconds from 0 to 31622400\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Result result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        const std::string first = result.err.substr(0, result.err.find('\n') + 1);
        EXPECT_EQ(first, c.err);
    }
    EXPECT_NE(access(own_socket.substr(5).c_str(), F_OK), 0) << "the refused socket stayed";
}

// send packs its lines as pack does, and lists the replies as dump lists them.
TEST(Send, TalksThroughTheTapAndListsRepliesAsDump) {
    Service service(Family::V4, Service::Mode::Echo);
    Tap tap("127.0.0.1:0", service.address());
    const std::string lines = "1 aabb\n# a comment\n0x10 00 ff\nheader 7 40000\nfill 39994 00\n"
                              "2\n";
    const std::string packed = run({"pack"}, lines).out;
    Result sent = run({"send", "--json", tap.address()}, lines);
    EXPECT_EQ(sent.status, 1) << "a broken frame came back";
    EXPECT_EQ(sent.out, dump_json(packed + kLastFrame));
    Result text = run({"send", tap.address(), "-"}, "3 00\n");
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, run({"dump"}, frame(3, std::string(1, '\0')) + kLastFrame).out);
    Result bad = run({"send", tap.address()}, "1 aa\nnot a line\n2 bb\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("qxmsg send: <stdin>:2: "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, run({"dump"}, frame(1, "\xaa") + frame(2, "\xbb") + kLastFrame).out);
    Result result = tap.stop();
    std::map<uint64_t, ConnListing> conns = parse_listing(result.out);
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[1].frames[0], dump_parts(packed).first);
}

#ifdef QXMSG_ECHO
// The project's example echo service, as a user runs it, behind the tap and talked to with
// send: the service answers each message with the same message, so each listing is dump's of
// what pack makes of the lines.
TEST(Send, ExampleEchoServiceThroughTheTap) {
    qxkit::EchoProcess echo(QXMSG_ECHO);
    ASSERT_NE(echo.port(), 0) << echo.first_line();
    const std::string port = std::to_string(echo.port());
    Tap tap("127.0.0.1:0", "127.0.0.1:" + port);
    std::mt19937_64 rng(11);
    std::string lines;
    for (int i = 0; i < 300; ++i) {
        lines += std::to_string(rng() % 5) + " ";
        const size_t len = i == 150 ? 32768 : rng() % 64;
        for (size_t k = 0; k < len; ++k)
            lines += "0123456789abcdef"[rng() % 16];
        lines += len % 2 ? "0\n" : "\n";
    }
    const std::string packed = run({"pack"}, lines).out;
    Result sent = run({"send", "--json", tap.address()}, lines);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out == dump_json(packed)) << "the replies are not the messages sent";
    Result result = tap.stop();
    EXPECT_EQ(echo.stop(1000 * kTimeoutSeconds), 0);
    std::map<uint64_t, ConnListing> conns = parse_listing(result.out);
    ASSERT_EQ(conns.size(), 1u);
    auto [frames, totals] = dump_parts(packed);
    for (int d : {0, 1}) {
        EXPECT_TRUE(conns[1].frames[d] == frames) << "direction " << d;
        EXPECT_EQ(conns[1].totals[d], totals);
    }
}
#endif

TEST(Send, RefusedConnectionFails) {
    std::string nowhere;
    {
        Listener gone(Family::V4);
        nowhere = gone.address;
    }
    Result result = run({"send", nowhere}, "1 aa\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "qxmsg send: cannot connect to " + nowhere + ": Connection refused\n");
}

// A service that takes the connection and then says nothing more, nor closes: --timeout ends
// send after the input, with what came listed and the status that it deserves.
TEST(Send, TimeoutEndsTheWaitForAServiceThatNeverCloses) {
    struct Case {
        std::string says;
        int status;
        std::string summary;
    };
    const Case cases[] = {
        {"", 0, "stream of 0 bytes: 0 messages, 0 broken, 0 bytes missing"},
        {frame(1, "ok") + header(2, 5).substr(0, 3), 1,
         "stream of 11 bytes: 1 message, 0 broken, 3 bytes missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Listener service(Family::V4);
        std::thread speaker([&] {
            const int fd = accept(service.fd, nullptr, nullptr);
            set_timeouts(fd);
            send_all(fd, c.says);
            receive_all(fd); // until send has gone
            close(fd);
        });
        Result result = run({"send", "--timeout", "0.2", service.address}, "1 aa\n");
        speaker.join();
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(lines_of(result.out).back(), c.summary);
    }
}

// SIGINT and SIGTERM end send while it waits for input, with the replies so far and their
// summary, as they end tap.
TEST(Send, StopSignalEndsItWithItsSummary) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Service service(Family::V4, Service::Mode::Echo);
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = qxkit::start_program(
            QXMSG_TOOL, {"send", service.address()},
            {.in = in[0], .out = out[1], .err = -1, .alarm_seconds = 2 * kTimeoutSeconds});
        close(in[0]);
        close(out[1]);
        const std::string line = "5 6869\n";
        ASSERT_EQ(write(in[1], line.data(), line.size()), ssize_t(line.size()));
        // The reply is listed before send waits for more input.
        std::string listed;
        while (listed.find("6869") == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 1000 * kTimeoutSeconds), 1) << listed;
            const size_t had = listed.size();
            qxkit::drain_into(out[0], listed);
            ASSERT_GT(listed.size(), had) << "send ended before the stop";
        }
        kill(pid, signal);
        EXPECT_EQ(wait_status(pid), 0);
        for (int fd = out[0]; fd >= 0;)
            qxkit::drain_into(fd, listed);
        close(in[1]);
        EXPECT_EQ(lines_of(listed).back(),
                  "stream of 8 bytes: 1 message, 0 broken, 0 bytes missing");
    }
}

} // namespace
