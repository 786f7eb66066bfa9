// The echo service at its limits, driven by peers that misbehave on loopback: descriptors run
// out, accepting fails for want of memory, headers trickle in, peers never read, the budget is
// spent, frames stay incomplete, connections idle, the status line's reader is gone or never reads,
// too many connect, a frame is broken. Each case checks that the service keeps serving the others,
// answers its signals and ends with status 0. Waits are bounds on a step that should happen, never
// a measure: a slow machine only makes the tests slower.
#include "../kit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../support.h"

namespace {

#ifndef QXECHO_PATH
#error "QXECHO_PATH names the service under test"
#endif

// The most any single step may take before the test gives up on it.
constexpr int kStepMs = 60000;

using qxkit::frame;
using qxkit::header;

// A client connection; reads wait at most kStepMs for each piece.
class Peer {
  public:
    explicit Peer(uint16_t port) : fd_(qxkit::connect_loopback(port)) {}
    ~Peer() {
        if (fd_ >= 0)
            close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends all of bytes, waiting for room; false when the connection is gone.
    bool send_all(const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                if (poll(&p, 1, kStepMs) != 1)
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }
    // Sends what the socket takes now; returns the bytes sent.
    size_t send_some(const std::string &bytes) {
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    // Reads n bytes, or up to the end of the stream; *ended tells which.
    std::string receive(size_t n, bool *ended = nullptr) {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kStepMs) != 1)
                break;
            const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r > 0) {
                got.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EAGAIN) {
                if (ended)
                    *ended = true;
                break;
            }
        }
        return got;
    }
    // Whether the service ends the stream (or resets it) with nothing more to read.
    bool ends() {
        bool ended = false;
        return receive(1, &ended).empty() && ended;
    }
    // One message there and back.
    bool round_trip(uint32_t cmd, const std::string &payload) {
        const std::string f = frame(cmd, payload);
        return send_all(f) && receive(f.size()) == f;
    }

  private:
    int fd_;
};

// The service under test, with its status read as named fields.
class Service {
  public:
    explicit Service(std::vector<std::string> options = {}) : process_(QXECHO_PATH, options) {}
    qxkit::EchoProcess &process() { return process_; }
    uint16_t port() const { return process_.port(); }

    std::map<std::string, long> status() {
        kill(process_.pid(), SIGUSR1);
        std::string line;
        std::map<std::string, long> fields;
        if (!process_.line(&line, kStepMs))
            return fields;
        std::istringstream in(line);
        std::string name;
        long value;
        while (in >> name >> value)
            fields[name] = value;
        return fields;
    }
    // Asks for the status until `done` holds of it, at most `tries` times.
    template <typename Done>
    std::map<std::string, long> status_when(Done done, int tries = 3000) {
        std::map<std::string, long> s;
        for (int i = 0; i < tries; i++) {
            s = status();
            if (s.empty() || done(s))
                return s;
            usleep(2000);
        }
        return s;
    }
    // SIGTERM and the exit status: 0 when it ended by itself with status 0.
    int stop() {
        const int status = process_.stop(kStepMs);
        return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    qxkit::EchoProcess process_;
};

// Raises this process's descriptor limit (which the service inherits) to `needed`, when the
// hard limit allows; returns the limit now.
rlim_t raise_descriptor_limit(rlim_t needed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < needed) {
        lim.rlim_cur = std::min(needed, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

// Lowers the service's descriptor limit to leave room for `connections` beside the descriptors
// it has: a new descriptor takes the lowest free number, which must be below the limit.
void set_room_for(Service &service, int connections) {
    std::set<int> used;
    for (const std::string &d : service.process().descriptors())
        used.insert(std::atoi(d.c_str()));
    rlim_t limit = 0;
    for (int free = 0; free < connections; limit++)
        free += used.count(static_cast<int>(limit)) == 0;
    const rlimit lim{limit, limit};
    ASSERT_EQ(prlimit(service.process().pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
}

TEST(ServiceLimits, ShedsAtTheDescriptorLimitAndResumes) {
    Service service;
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    set_room_for(service, 2);

    Peer a(service.port());
    auto b = std::make_unique<Peer>(service.port());
    ASSERT_TRUE(a.round_trip(1, "a"));
    ASSERT_TRUE(b->round_trip(2, "b"));
    for (int i = 0; i < 8; i++) {
        Peer shed(service.port());
        ASSERT_TRUE(shed.connected());
        EXPECT_TRUE(shed.ends()) << "connection " << i << " past the limit was not closed";
    }
    EXPECT_TRUE(a.round_trip(3, "still served"));
    auto s = service.status();
    ASSERT_FALSE(s.empty()) << "no status line at the descriptor limit";
    EXPECT_EQ(s["connections"], 2);
    EXPECT_EQ(s["shed"], 8);

    // Once a connection closes, new ones are served again.
    b.reset();
    s = service.status_when([](auto &st) { return st["connections"] == 1; });
    EXPECT_EQ(s["connections"], 1);
    Peer c(service.port());
    EXPECT_TRUE(c.round_trip(4, "after"));
    EXPECT_EQ(service.stop(), 0);
}

// The shim is built where the tests run on this machine's own loader.
#ifdef QXSHIM_ACCEPT4
// The service's accept4 (or, with `call`, its accept) failing on demand, through the preloaded
// shim; only the service sees the shim's settings.
class AcceptShortage : public qxkit::AcceptShortage {
  public:
    AcceptShortage(int error, bool takes, const char *call = "accept4")
        : qxkit::AcceptShortage(QXSHIM_ACCEPT4, error, takes, call) {}

    std::unique_ptr<Service> start_service() {
        return start_with_shim([] { return std::make_unique<Service>(); });
    }
    // Waits until at least n calls have failed, for at most kStepMs.
    bool wait_failed(uint64_t n) const { return qxkit::AcceptShortage::wait_failed(n, kStepMs); }
};

// The service's descriptors open on /dev/null: its spare, and any it inherited.
long dev_nulls(const qxkit::EchoProcess &process) {
    long n = 0;
    for (const std::string &d : process.descriptors())
        n += d.ends_with("=/dev/null");
    return n;
}

// Round trips on an open connection count the service's wake-ups while the shortage lasts: one
// that tried accepting again at each wake-up would fail at least once per round trip.
void expect_no_spin(const AcceptShortage &shortage, Peer &served) {
    constexpr uint64_t kRoundTrips = 200;
    const uint64_t before = shortage.failed();
    for (uint64_t i = 0; i < kRoundTrips; i++)
        ASSERT_TRUE(served.round_trip(3, "meanwhile")) << "round trip " << i;
    EXPECT_LT(shortage.failed() - before, kRoundTrips / 2) << "failed accepts";
}

// accept fails while the connection waits and the listener stays ready: for want of memory
// (ENOMEM, ENOBUFS), or refused by a security module before the connection is taken (EPERM).
// The service stops watching the listener for a while instead of trying again at once, serves
// its open connections meanwhile, tries again after each pause, accepts the waiting connection
// once the shortage ends, and ends on SIGTERM during a pause. Connections that close during a
// pause neither end it early nor take another spare descriptor, as closing does after the
// descriptor limit.
TEST(ServiceLimits, AcceptShortOfMemoryPausesTheListener) {
    for (const int error : {ENOMEM, ENOBUFS, EPERM}) {
        SCOPED_TRACE(strerror(error));
        AcceptShortage shortage(error, false);
        ASSERT_TRUE(shortage.ready());
        auto service = shortage.start_service();
        ASSERT_NE(service->port(), 0) << service->process().first_line();
        Peer served(service->port());
        ASSERT_TRUE(served.round_trip(1, "before"));
        std::vector<std::unique_ptr<Peer>> closing;
        for (int i = 0; i < 8; i++) {
            closing.push_back(std::make_unique<Peer>(service->port()));
            ASSERT_TRUE(closing.back()->round_trip(1, "to close"));
        }
        const long spares = dev_nulls(service->process());

        shortage.begin();
        Peer waiting(service->port()); // the kernel completes the connection; accept fails
        const std::string sent = frame(2, "waited for a while");
        ASSERT_TRUE(waiting.send_all(sent));
        ASSERT_TRUE(shortage.wait_failed(1));
        expect_no_spin(shortage, served);
        closing.clear();
        auto status = service->status_when([](auto &st) { return st["connections"] == 1; });
        EXPECT_EQ(status["connections"], 1);
        EXPECT_EQ(dev_nulls(service->process()), spares);
        ASSERT_TRUE(shortage.wait_failed(shortage.failed() + 2)) << "no accept after a pause";
        EXPECT_GE(service->status()["accept_pauses"], 3);

        shortage.end();
        EXPECT_EQ(waiting.receive(sent.size()), sent);
        EXPECT_TRUE(waiting.round_trip(4, "after"));
        EXPECT_TRUE(served.round_trip(5, "after"));

        shortage.begin();
        Peer another(service->port());
        ASSERT_TRUE(shortage.wait_failed(shortage.failed() + 1));
        EXPECT_EQ(service->stop(), 0) << "SIGTERM during a pause";
    }
}

// Out of descriptors and short of memory at once: the accept that sheds the waiting connection
// on the spare descriptor fails too, and leaves it waiting. The service pauses as it does when
// accept4 itself fails for want of memory, instead of trying again at every wake-up, and sheds
// the connection once the shortage ends.
TEST(ServiceLimits, SheddingShortOfMemoryPausesTheListener) {
    AcceptShortage shortage(ENOMEM, false, "accept");
    ASSERT_TRUE(shortage.ready());
    auto service = shortage.start_service();
    ASSERT_NE(service->port(), 0) << service->process().first_line();
    set_room_for(*service, 1);
    Peer served(service->port());
    ASSERT_TRUE(served.round_trip(1, "before"));

    shortage.begin();
    Peer waiting(service->port()); // accept4 finds no descriptor; shedding it fails
    ASSERT_TRUE(shortage.wait_failed(1));
    expect_no_spin(shortage, served);
    EXPECT_GE(service->status()["accept_pauses"], 1);

    shortage.end();
    EXPECT_TRUE(waiting.ends()) << "not shed once the shortage ended";
    EXPECT_EQ(service->status()["shed"], 1);
    EXPECT_TRUE(served.round_trip(3, "after"));
    EXPECT_EQ(service->stop(), 0);
}

// An error of the one connection accept took (a network error the kernel passes on from it)
// drops that connection alone: the service does not pause, and the next one is served.
TEST(ServiceLimits, AcceptErrorOfOneConnectionDropsOnlyIt) {
    for (const int error : {EPROTO, ETIMEDOUT}) {
        SCOPED_TRACE(strerror(error));
        AcceptShortage shortage(error, true);
        ASSERT_TRUE(shortage.ready());
        auto service = shortage.start_service();
        ASSERT_NE(service->port(), 0) << service->process().first_line();
        shortage.begin();
        Peer dropped(service->port());
        ASSERT_TRUE(shortage.wait_failed(1));
        shortage.end();
        EXPECT_TRUE(dropped.ends());
        Peer next(service->port());
        EXPECT_TRUE(next.round_trip(1, "served"));
        EXPECT_EQ(service->status()["accept_pauses"], 0);
        EXPECT_EQ(service->stop(), 0);
    }
}
#endif

// Whole frames that the socket takes only in part: what it did not take waits on the output,
// the frames that come next queue behind it, and once the peer reads, every reply comes back
// whole and in order. Each batch of frames is one send of less than a loopback segment, so the
// service finds whole frames in each read; the peer reads nothing until the service's output
// holds bytes, which the first send that the socket did not take whole puts there.
TEST(ServiceLimits, RepliesTheSocketDidNotTakeGoOutInOrder) {
    Service service;
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    Peer peer(service.port());
    ASSERT_TRUE(peer.connected());
    constexpr int kFrames = 60; // 60,360 bytes a batch
    std::string sent;
    int batches = 0;
    const auto send_batch = [&] {
        std::string batch;
        for (int f = 0; f < kFrames; f++)
            batch += frame(batches * kFrames + f,
                           std::string(1000, static_cast<char>('a' + (f + batches) % 26)));
        batches++;
        sent += batch;
        return peer.send_all(batch);
    };
    long buffered = 0;
    while (buffered == 0 && batches < 1000) {
        ASSERT_TRUE(send_batch());
        buffered = service.status()["buffered"];
    }
    ASSERT_GT(buffered, 0) << "the socket took every batch whole";
    ASSERT_TRUE(send_batch()); // behind what waits
    EXPECT_EQ(peer.receive(sent.size()), sent) << batches << " batches";
    EXPECT_TRUE(peer.round_trip(1, "after"));
    EXPECT_EQ(service.stop(), 0);
}

// Peers that each hold part of a header hold no chunk and little memory each, and cost the
// others nothing; each frame, once completed, comes back whole.
TEST(ServiceLimits, TricklingHeadersHoldNoChunk) {
    // 2000 peers, or as many as the descriptor limit leaves room for beside the test's own.
    const int kPeers = static_cast<int>(std::min<rlim_t>(2000, raise_descriptor_limit(2100) - 100));
    ASSERT_GE(kPeers, 500) << "too few descriptors for the peers";
    Service service;
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    Peer probe(service.port());
    ASSERT_TRUE(probe.round_trip(1, "before"));
    const long before = service.process().resident();

    std::vector<std::unique_ptr<Peer>> peers;
    long held = 0;
    for (int i = 0; i < kPeers; i++) {
        peers.push_back(std::make_unique<Peer>(service.port()));
        const size_t part = 1 + i % 5; // one to five bytes of the header
        ASSERT_TRUE(peers.back()->send_all(header(i, 100).substr(0, part)));
        held += static_cast<long>(part);
    }
    auto s = service.status_when([&](auto &st) { return st["buffered"] == held; });
    EXPECT_EQ(s["connections"], kPeers + 1);
    EXPECT_EQ(s["buffered"], held);
    EXPECT_EQ(s["chunks"], 0) << "partial headers hold chunks";
#ifndef QXTEST_MEMORY_HIDDEN
    const long per_peer = (service.process().resident() - before) / kPeers;
    EXPECT_LE(per_peer, 8 * 1024) << "bytes of resident memory per peer";
#else
    static_cast<void>(before);
#endif
    EXPECT_TRUE(probe.round_trip(2, "meanwhile"));
    for (int i = 0; i < kPeers; i += 97) {
        const std::string whole = frame(i, std::string(100, static_cast<char>(i)));
        ASSERT_TRUE(peers[i]->send_all(whole.substr(1 + i % 5)));
        EXPECT_EQ(peers[i]->receive(whole.size()), whole) << "peer " << i;
    }
    peers.clear();
    EXPECT_EQ(service.stop(), 0);
}

// Peers that send without reading spend the budget: then the ones holding most are not read,
// the total stays within about twice the budget, a polite peer is still served, and once they
// are gone the memory goes back.
TEST(ServiceLimits, BudgetHoldsBackThePeersThatHoldMost) {
    constexpr long kBudget = 4 << 20;
    constexpr int kPeers = 24;
    Service service({"--budget", "4"});
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    Peer polite(service.port());
    ASSERT_TRUE(polite.round_trip(1, "before"));
    const long before = service.process().resident();

    std::string load;
    while (load.size() < (64u << 10))
        load += frame(7, std::string(32768, 'x'));
    {
        std::vector<std::unique_ptr<Peer>> greedy;
        for (int i = 0; i < kPeers; i++)
            greedy.push_back(std::make_unique<Peer>(service.port()));
        long most = 0, paused = 0;
        for (int round = 0; round < 200; round++) {
            for (auto &peer : greedy)
                peer->send_some(load);
            auto s = service.status();
            ASSERT_EQ(s.count("buffered"), 1u) << "the status has no count of buffered bytes";
            most = std::max(most, s["buffered"]);
            paused = std::max(paused, s["paused"]);
        }
        EXPECT_LE(most, 2 * kBudget + (1 << 20)) << "bytes buffered at most";
        EXPECT_GT(paused, 0) << "the budget held nobody back";
        EXPECT_TRUE(polite.round_trip(2, "meanwhile"));
    }
    auto s = service.status_when([](auto &st) { return st["connections"] == 1; });
    EXPECT_EQ(s["buffered"], 0);
#ifndef QXTEST_MEMORY_HIDDEN
    EXPECT_LE(service.process().resident() - before, 8 << 20)
        << "bytes still resident after the load";
#else
    static_cast<void>(before);
#endif
    EXPECT_EQ(service.stop(), 0);
}

// What a peer sends, what of it is answered, and whether the service's timeouts close it:
// those that are to close do, and then those that are not are still served.
struct TimeoutCase {
    const char *what;
    std::string answered, rest;
    bool closes;
};

void check_timeouts(const std::vector<std::string> &options,
                    const std::vector<TimeoutCase> &cases) {
    Service service(options);
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    std::vector<std::unique_ptr<Peer>> peers;
    for (const TimeoutCase &c : cases) {
        peers.push_back(std::make_unique<Peer>(service.port()));
        ASSERT_TRUE(peers.back()->send_all(c.answered + c.rest)) << c.what;
        EXPECT_EQ(peers.back()->receive(c.answered.size()), c.answered) << c.what;
    }
    long closing = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        if (cases[i].closes) {
            closing++;
            EXPECT_TRUE(peers[i]->ends()) << cases[i].what << ": not closed";
        }
    }
    for (size_t i = 0; i < cases.size(); i++) {
        if (!cases[i].closes) {
            EXPECT_TRUE(peers[i]->round_trip(9, "still served")) << cases[i].what;
        }
    }
    EXPECT_EQ(service.status()["timed_out"], closing);
    EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceLimits, IncompleteFrameTimesOut) {
    check_timeouts({"--frame-timeout", "1"},
                   {{"a whole frame, then nothing", frame(1, "abc"), "", false},
                    {"three bytes of a header", "", header(2, 10).substr(0, 3), true},
                    {"a header and part of its payload", "", header(3, 100) + "abc", true},
                    {"a whole frame and a header's first byte", frame(4, "abc"), "\1", true}});
}

TEST(ServiceLimits, IdleConnectionTimesOut) {
    check_timeouts({"--idle-timeout", "1", "--frame-timeout", "0"},
                   {{"a whole frame, then nothing", frame(1, "abc"), "", true},
                    {"three bytes of a header", "", header(2, 10).substr(0, 3), true}});
}

// The status line's reader is gone: SIGUSR1 neither kills the service (SIGPIPE) nor stops it.
TEST(ServiceLimits, StatusReaderGone) {
    Service service;
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    Peer peer(service.port());
    service.process().close_output();
    for (int i = 0; i < 3; i++) {
        kill(service.process().pid(), SIGUSR1);
        EXPECT_TRUE(peer.round_trip(i, "served")) << "after status request " << i;
    }
    EXPECT_EQ(service.stop(), 0);
}

// A reader that never reads fills the pipe: the lines that do not fit are dropped and counted,
// and the service goes on serving.
TEST(ServiceLimits, StatusReaderThatNeverReads) {
    Service service;
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    const int out = service.process().output();
    ASSERT_GT(fcntl(out, F_SETPIPE_SZ, 4096), 0);
    Peer peer(service.port());
    for (int i = 0; i < 200; i++) {
        kill(service.process().pid(), SIGUSR1);
        ASSERT_TRUE(peer.round_trip(i, "served")) << "after status request " << i;
    }
    int queued = 0;
    ASSERT_EQ(ioctl(out, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    std::string line;
    while (queued > 0 && service.process().line(&line, kStepMs))
        queued -= static_cast<int>(line.size() + 1);
    EXPECT_EQ(queued, 0) << "a status line was cut";
    EXPECT_GT(service.status()["status_dropped"], 0);
    EXPECT_EQ(service.stop(), 0);
}

// Past the most connections a new one is closed at once; once one closes, new ones are served.
TEST(ServiceLimits, MostConnections) {
    Service service({"--max-connections", "2"});
    ASSERT_NE(service.port(), 0) << service.process().first_line();
    Peer a(service.port());
    auto b = std::make_unique<Peer>(service.port());
    ASSERT_TRUE(a.round_trip(1, "a"));
    ASSERT_TRUE(b->round_trip(2, "b"));
    Peer refused(service.port());
    EXPECT_TRUE(refused.ends());
    EXPECT_TRUE(a.round_trip(3, "still served"));
    EXPECT_EQ(service.status()["refused"], 1);
    b.reset();
    service.status_when([](auto &st) { return st["connections"] == 1; });
    Peer c(service.port());
    EXPECT_TRUE(c.round_trip(4, "after"));
    EXPECT_EQ(service.stop(), 0);
}

// A broken frame (a length over 32768): the frames before it are answered, then the stream
// ends; nothing after it is. Each stream is sent in the pieces given, each piece once the
// service holds the ones before it.
struct BrokenCase {
    const char *what;
    std::string answered;
    std::vector<std::string> pieces; // after the answered frames
};

TEST(ServiceLimits, BrokenFrameEndsTheConnectionAfterTheFramesBefore) {
    const std::string largest = frame(9, std::string(32768, 'L'));
    const std::vector<BrokenCase> cases = {
        {"header and more at once",
         frame(1, "a") + frame(2, ""),
         {header(3, 32769) + "xyz" + frame(4, "never")}},
        {"no frame before it", "", {header(3, 65535)}},
        {"after the largest whole frame", largest, {header(3, 40000)}},
        {"header split in two",
         frame(1, "a"),
         {header(3, 32769).substr(0, 2), header(3, 32769).substr(2)}},
        {"whole broken frame, then a good one",
         frame(1, "a"),
         {header(3, 32769) + std::string(32769, 'b') + frame(4, "never")}},
    };
    // Frames passed on unread, and read into a record.
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--record"}}) {
        SCOPED_TRACE(options.empty() ? "moving frames" : "through a record");
        Service service(options);
        ASSERT_NE(service.port(), 0) << service.process().first_line();
        for (const BrokenCase &c : cases) {
            Peer peer(service.port());
            ASSERT_TRUE(peer.send_all(c.answered));
            ASSERT_EQ(peer.receive(c.answered.size()), c.answered) << c.what;
            long held = 0;
            for (const std::string &piece : c.pieces) {
                service.status_when([&](auto &st) { return st["buffered"] == held; });
                ASSERT_TRUE(peer.send_all(piece)) << c.what;
                held += static_cast<long>(piece.size());
            }
            EXPECT_TRUE(peer.ends()) << c.what;
        }
        auto s = service.status_when([](auto &st) { return st["connections"] == 0; });
        EXPECT_EQ(s["out_of_step"], static_cast<long>(cases.size()));
        EXPECT_EQ(service.stop(), 0);
    }
}

} // namespace
