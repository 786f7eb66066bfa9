// Shared pieces of the qxmsg tool: how a command fails, the library's lifetime, and input and
// output on descriptors and standard output.
#pragma once

#include "output.h"

#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/qx_api.h>
#include <qxmsg/ringbuf.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qxmsg_tool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitProblem = 1; // data problems found, or the command failed
constexpr int kExitUsage = 2;

// A failure that ends the command with status 1; main prints the text.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A wrong command line: status 2, and a pointer to --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes moved per read or write call.
constexpr std::size_t kIoBlock = 65536;

// "<text>: <strerror(errno)>", for failed system calls.
std::string errno_text(const std::string &text);

// Starts the library for the life of the object, without the message pool, and lets its
// warnings and worse through to standard error, where the library's own lines belong.
class Library {
  public:
    Library();
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

// A file opened for reading, or standard input for "-"; closes what it opened.
class Input {
  public:
    explicit Input(const std::string &path);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    int fd() const { return fd_; }
    // The name for messages: the path, or "<stdin>".
    const std::string &name() const { return name_; }
    // A regular file: its bytes are all there, nothing is waited for.
    bool regular() const { return regular_; }
    // Reads up to n bytes, waiting for them when the descriptor is non-blocking; returns how
    // many, 0 at the end of the input.
    std::size_t read_some(void *into, std::size_t n) const;

  private:
    int fd_;
    std::string name_;
    bool regular_;
};

// True when the descriptor is a regular file.
bool is_regular_file(int fd);

// An option that a command takes, as "--name" or, with a value, "--name VALUE" and
// "--name=VALUE".
struct Option {
    std::string_view name;
    bool has_value;
};

// A command's operands once its options are read.
struct Operands {
    bool help = false; // --help or -h was given
    std::vector<std::string> values;
    std::map<std::string, std::string, std::less<>>
        options; // given options, by name: the last value
    std::vector<std::pair<std::string, std::string>> given; // every option given, in order

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    // The values of an option given several times, in order.
    std::vector<std::string> all(std::string_view name) const;
};
// Reads --help, -h, the given options and "--" (which ends the options; "-" alone is an
// operand); any other option, or a value missing, is a UsageError.
Operands parse_operands(std::span<char *const> args, std::span<const Option> known = {});

// Runs a command that reads one stream, FILE or standard input ("-" or no operand), with the
// library started; returns its exit status.
int run_on_input(const std::vector<std::string> &operands,
                 const std::function<int(const Input &input)> &command);

// The commands: each takes its operands and returns the exit status.
int run_dump(const Operands &operands);
int run_stats(const Operands &operands);
int run_pack(const Operands &operands);
int run_hex(const Operands &operands);
int run_tap(const Operands &operands);
int run_send(const Operands &operands);

} // namespace qxmsg_tool
