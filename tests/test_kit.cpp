// The programs the kit starts end with the process that started them, however it ends: a
// starter killed by SIGKILL (no destructor, no handler) takes with it what it started, the
// children those programs forked of their own (socat forks one per connection), one in a
// session of its own and one started from a thread that had ended; nothing of the kit's is left
// behind. While the starter lives, what it started keeps running, even when the thread that
// started it has ended.
#include "kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a starter sends back: the programs it started and whether the one started from a
// thread still answered once that thread had ended.
struct Report {
    pid_t sleeper, shell, shell_child, in_session, from_thread, keeper;
    bool answered_after_thread;
};

// Reads one line from fd, or what there is when it ends first.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (line.size() < 64 && read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Starts `sh -c script` with pipes on its standard input and output, stored in *to and *from.
pid_t start_shell(const char *script, int *to, int *from, bool new_session = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        std::abort();
    const pid_t pid = qxkit::start_program(
        "/bin/sh", {"-c", script}, {.in = in[0], .out = out[1], .new_session = new_session});
    close(in[0]);
    close(out[1]);
    *to = in[1];
    *from = out[0];
    return pid;
}

// The starter, a forked copy of the test: starts its programs, writes a Report on `report`
// and waits to be killed.
[[noreturn]] void starter(int report) {
    std::signal(SIGPIPE, SIG_IGN); // a program that has gone fails the check below instead
    Report r{};
    int to, from;
    r.sleeper = qxkit::start_program("/bin/sleep", {"600"});
    // A shell that forks a child of its own and says its id, as socat forks one per connection.
    r.shell = start_shell("sleep 600 & echo $!; wait", &to, &from);
    r.shell_child = static_cast<pid_t>(std::atol(read_line(from).c_str()));
    r.in_session = start_shell("exec sleep 600", &to, &from, true);
    // Started from a thread that ends once the program runs; it answers a line, then sleeps.
    pid_t thread_id = 0;
    std::thread([&] {
        thread_id = gettid();
        r.from_thread =
            start_shell("echo ready; read line; echo \"$line\"; exec sleep 600", &to, &from);
        read_line(from);
    }).join();
    // Once the thread's entry has gone from /proc, all that its end sends has been sent.
    const std::string task = "/proc/self/task/" + std::to_string(thread_id);
    for (int poll = 0; poll < 3000 && access(task.c_str(), F_OK) == 0; poll++)
        usleep(1000);
    r.answered_after_thread = write(to, "hello\n", 6) == 6 && read_line(from) == "hello";
    r.keeper = getpgid(r.sleeper); // the leader of the group the programs joined, if any
    if (r.keeper == getpgrp())
        r.keeper = 0;
    if (write(report, &r, sizeof r) != sizeof r)
        _exit(1);
    for (;;)
        pause();
}

// True when pid has ended: gone, or a zombie that its new parent has not yet reaped.
bool ended(pid_t pid) {
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    char stat[512] = {};
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0)
        close(fd);
    const char *paren = n > 0 ? std::strrchr(stat, ')') : nullptr; // the name may hold spaces
    return n <= 0 || (paren && (paren[2] == 'Z' || paren[2] == 'X'));
}

TEST(StartedPrograms, EndWithTheirStarterKilledBySigkill) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        starter(report[1]);
    close(report[1]);
    Report r{};
    ASSERT_EQ(read(report[0], &r, sizeof r), ssize_t(sizeof r));
    close(report[0]);
    EXPECT_TRUE(r.answered_after_thread)
        << "a program started from a thread ended with that thread, its starter still running";
    struct Started {
        const char *what;
        pid_t pid;
    };
    std::vector<Started> started = {{"a program", r.sleeper},
                                    {"a shell", r.shell},
                                    {"the shell's own child", r.shell_child},
                                    {"a program in a session of its own", r.in_session},
                                    {"a program started from a thread", r.from_thread}};
    if (r.keeper > 0)
        started.push_back({"the keeper of their group", r.keeper});
    for (const Started &s : started)
        EXPECT_FALSE(s.pid <= 0 || ended(s.pid)) << s.what << " was not running";

    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    // Bounded by polls, not by a deadline: 3,000 of them, 10 ms apart, is far more than a
    // loaded machine needs.
    std::vector<bool> gone(started.size());
    for (int poll = 0; poll < 3000 && std::find(gone.begin(), gone.end(), false) != gone.end();
         poll++) {
        for (size_t i = 0; i < gone.size(); i++)
            gone[i] = gone[i] || ended(started[i].pid);
        usleep(10000);
    }
    for (size_t i = 0; i < gone.size(); i++) {
        EXPECT_TRUE(gone[i]) << started[i].what << " (" << started[i].pid
                             << ") outlived its starter";
        if (!gone[i] && started[i].pid > 0) // never 0 or -1: this group, or everything
            kill(started[i].pid, SIGKILL);
    }
}

} // namespace
