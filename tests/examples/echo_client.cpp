// The echo example's client (examples/echo/qxecho_client.c) against the echo service, and
// against peers that answer wrongly: it must accept only the replies that are the messages it
// sent, and say what went wrong otherwise.
//
//   test_echo_client [--gtest flags] [SERVICE CLIENT]
//
// SERVICE and CLIENT default to this build's programs; the install test names installed ones.
#include <gtest/gtest.h>

#include "kit.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const char *service_path = QXECHO;
const char *client_path = QXECHO_CLIENT;

TEST(EchoClient, EveryReplyMatchesFromTheService) {
    qxkit::EchoProcess service(service_path);
    ASSERT_NE(service.port(), 0) << service.first_line();
    const std::string port = std::to_string(service.port());
    struct Case {
        std::vector<std::string> args;
        const char *said;
    };
    // The defaults; the largest payload in rounds of several messages; empty payloads; one.
    const Case cases[] = {
        {{port}, "echoed 100 messages\n"},
        {{"-n", "300", "-s", "32768", port, "127.0.0.1"}, "echoed 300 messages\n"},
        {{"-n", "5000", "-s", "0", port}, "echoed 5000 messages\n"},
        {{"-n", "1", "-s", "1", port}, "echoed 1 messages\n"},
    };
    for (const Case &c : cases) {
        const qxkit::Finished run = qxkit::run_program(client_path, c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.said);
        EXPECT_EQ(run.err, "");
    }
}

// A peer that takes one connection in a child, reads `expect` bytes, answers with what
// `answer` makes of them, and closes.
pid_t start_peer(int listener, size_t expect, std::string (*answer)(std::string)) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int fd = accept(listener, nullptr, nullptr);
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while (got.size() < expect && (n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    const std::string reply = answer(got);
    for (size_t done = 0;
         done < reply.size() && (n = write(fd, reply.data() + done, reply.size() - done)) > 0;)
        done += static_cast<size_t>(n);
    close(fd);
    _exit(0);
}

TEST(EchoClient, SaysWhatAWrongPeerDid) {
    // Four messages of 100 bytes: 424 bytes in one round.
    constexpr size_t kFrame = 106;
    struct Case {
        const char *what;
        std::string (*answer)(std::string);
        const char *said;
        // A line of the library's log before it, which the reader writes at each call that
        // finds a broken header, once or more as the bytes arrive; null for none.
        const char *logged = nullptr;
    };
    const Case cases[] = {
        {"one payload byte changed",
         [](std::string sent) {
             sent[kFrame + 6 + 5] ^= 1;
             return sent;
         },
         "qxecho_client: reply 1 differs (command 1, 100 bytes)\n"},
        {"the commands of two replies swapped",
         [](std::string sent) {
             return sent.substr(kFrame, kFrame) + sent.substr(0, kFrame) + sent.substr(2 * kFrame);
         },
         "qxecho_client: reply 0 differs (command 1, 100 bytes)\n"},
        {"closed after three replies", [](std::string sent) { return sent.substr(0, 3 * kFrame); },
         "qxecho_client: the service closed the connection after 3 replies\n"},
        {"closed in the middle of a reply",
         [](std::string sent) { return sent.substr(0, kFrame + 50); },
         "qxecho_client: the service closed the connection after 1 replies\n"},
        {"a broken frame (length over 32768) in place of the replies",
         // Bytes 0xff: read out of step, every header there is broken too.
         [](std::string) { return qxkit::header(0, 40000) + std::string(40000, '\xff'); },
         "qxecho_client: the service closed the connection after 0 replies\n",
         // The client opens the log, so the reader's report of the frame shows.
         "[General:Warning] Totally broken message - size = 40000\n"},
    };
    for (const Case &c : cases) {
        uint16_t port = 0;
        const int listener = qxkit::listen_loopback(&port);
        ASSERT_GE(listener, 0);
        const pid_t peer = start_peer(listener, 4 * kFrame, c.answer);
        close(listener);
        const qxkit::Finished run =
            qxkit::run_program(client_path, {"-n", "4", "-s", "100", std::to_string(port)});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        std::string err = run.err;
        int logged = 0;
        for (; c.logged && err.rfind(c.logged, 0) == 0; logged++)
            err.erase(0, std::strlen(c.logged));
        EXPECT_EQ(logged > 0, c.logged != nullptr) << c.what << ": " << run.err;
        EXPECT_EQ(err, c.said) << c.what;
        EXPECT_EQ(qxkit::wait_status(peer), 0) << c.what;
    }
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc == 3) {
        service_path = argv[1];
        client_path = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: test_echo_client [--gtest flags] [SERVICE CLIENT]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
