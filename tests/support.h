// Shared test fixtures: capturing standard error at the descriptor level, running a fatal
// path in a child process, restoring the log's process-wide settings, and the seed of a
// randomized test.
#pragma once

#include <qxmsg/log.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Set when the tests run under AddressSanitizer: GCC says so by a macro, clang by a feature
// test.
#if defined(__SANITIZE_ADDRESS__)
#define QXTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXTEST_ASAN 1
#endif
#endif
// Likewise for ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define QXTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QXTEST_TSAN 1
#endif
#endif

// Set where a process's peak memory says little of what the program itself holds:
// AddressSanitizer keeps freed memory in quarantine, and both sanitizers add shadow memory.
#if defined(QXTEST_ASAN) || defined(QXTEST_TSAN)
#define QXTEST_MEMORY_HIDDEN 1
#endif

// ThreadSanitizer keeps shadow memory several times the size of every page a program touches,
// so a test that fills gibibytes (and runs no threads) skips under it.
#ifdef QXTEST_TSAN
#define QXTEST_SKIP_GIBIBYTES_UNDER_TSAN()                                                         \
    GTEST_SKIP() << "fills gibibytes, which ThreadSanitizer's shadow would multiply"
#else
#define QXTEST_SKIP_GIBIBYTES_UNDER_TSAN() static_cast<void>(0)
#endif

#ifdef QXMSG_COVERAGE
extern "C" void __gcov_dump(void); // libgcov's: writes the coverage counts now
#endif

namespace qxtest {

// Set in cross-compiled builds, whose tests run under a user-mode emulator: what a process
// measures of itself (its peak memory, its speed) then includes the emulator.
#ifdef QXTEST_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// Reads everything a file descriptor delivers until end of file.
inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Redirects file descriptor 2 into a temporary file for its lifetime; text() stops the capture
// and returns what was written.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string text() {
        restore();
        std::rewind(file_);
        std::string out = read_all(fileno(file_));
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE *file_ = nullptr;
};

struct ChildResult {
    int status;         // as waitpid reports it
    std::string stderr; // everything the child wrote to descriptor 2
    bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

// Drops the lines a user-mode emulator (qemu-user, running a cross-compiled suite) adds to a
// process's standard error when the process dies of a signal that dumps core; the rest is the
// process's own and stays as it was.
inline std::string without_emulator_lines(const std::string &text) {
    static const std::string kPrefix = "qemu: uncaught target signal ";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, kPrefix.size(), kPrefix) != 0)
            out.append(text, at, end - at);
        at = end;
    }
    return out;
}

// Runs fn in a forked child with descriptor 2 on a pipe; the child exits 0 if fn returns.
inline ChildResult run_in_child(const std::function<void()> &fn) {
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        fn();
        std::fflush(nullptr);
#ifdef QXMSG_COVERAGE
        __gcov_dump(); // _exit skips the exit handler that writes the coverage counts
#endif
        _exit(0);
    }
    close(fds[1]);
    ChildResult result{0, without_emulator_lines(read_all(fds[0]))};
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

// Expects fn to abort after writing exactly `line` (with its newline) to standard error.
inline void expect_fatal(const std::function<void()> &fn, const std::string &line) {
    ChildResult r = run_in_child(fn);
    EXPECT_TRUE(r.aborted()) << "status " << r.status;
    EXPECT_EQ(r.stderr, line);
}

// Saves the log thresholds and print level, and puts them back when the test ends.
class LogState {
  public:
    LogState() {
        std::memcpy(levels_, qx_log_area_levels, sizeof levels_);
        print_ = qx_log_print_level;
    }
    ~LogState() {
        std::memcpy(qx_log_area_levels, levels_, sizeof levels_);
        qx_log_print_level = print_;
    }
    LogState(const LogState &) = delete;
    LogState &operator=(const LogState &) = delete;

  private:
    uint32_t levels_[QX_LOG_AREA_COUNT];
    uint32_t print_;
};

// Opens both gates of the General area up to `level` for the life of the object.
class VerboseLog : public LogState {
  public:
    explicit VerboseLog(uint32_t level = QX_LOG_VERBOSE) {
        qx_log_set_area_level(QX_LOG_GENERAL, level);
        qx_log_set_print_level(level);
    }
};

// The seed of a randomized test: QXTEST_SEED from the environment when set, so that a failure
// can be replayed, else a fresh one. Every failure while the object lives names the seed.
class Seed {
  public:
    Seed() : value_(from_environment()), trace_(__FILE__, __LINE__, replay_note(value_)) {}
    uint64_t value() const { return value_; }

  private:
    static uint64_t from_environment() {
        if (const char *s = std::getenv("QXTEST_SEED"))
            return std::strtoull(s, nullptr, 0);
        return std::random_device{}();
    }
    static std::string replay_note(uint64_t seed) {
        const std::string text = std::to_string(seed);
        return "seed " + text + " (replay with QXTEST_SEED=" + text + ")";
    }
    uint64_t value_;
    testing::ScopedTrace trace_;
};

} // namespace qxtest
