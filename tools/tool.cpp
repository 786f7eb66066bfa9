// The tool's shared pieces: failures, the library's lifetime, input files and standard output.
#include "tool.h"

#include <qxmsg/init.h>
#include <qxmsg/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxmsg_tool {

std::string errno_text(const std::string &text) {
    return text + ": " + std::strerror(errno);
}

// A throw here means the destructor never runs, so qx_fini is only called after a qx_init that
// succeeded.
Library::Library() {
    if (!qx_init(0))
        throw Failure("the message library did not start");
    qx_log_set_area_level(QX_LOG_GENERAL, QX_LOG_WARNING);
    qx_log_set_print_level(QX_LOG_WARNING);
}

Library::~Library() {
    qx_fini();
}

// A descriptor that fstat fails on counts as not regular.
bool is_regular_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Input::Input(const std::string &path) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
        name_ = "<stdin>";
    } else {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw Failure(errno_text("cannot open '" + path + "'"));
        name_ = path;
    }
    regular_ = is_regular_file(fd_);
}

// Standard input was not opened here, so it is left open.
Input::~Input() {
    if (fd_ != STDIN_FILENO)
        close(fd_);
}

// Returns whatever one successful read gives, which may be fewer than n bytes; only interrupted or
// would-block reads are repeated.
std::size_t Input::read_some(void *into, std::size_t n) const {
    for (;;) {
        ssize_t got = read(fd_, into, n);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone else's non-blocking descriptor: wait for input as a blocking read would.
            pollfd wait{fd_, POLLIN, 0};
            // With no timeout, poll also returns on a hangup or error; the next read then reports
            // the end or the failure. If poll itself fails, the message below carries its errno.
            if (poll(&wait, 1, -1) >= 0 || errno == EINTR)
                continue;
        } else if (errno == EINTR) {
            continue;
        }
        throw Failure(errno_text("cannot read " + name_));
    }
}

int run_on_input(const std::vector<std::string> &operands,
                 const std::function<int(const Input &input)> &command) {
    if (operands.size() > 1)
        throw UsageError("too many operands; give at most one FILE");
    // Declared before the input, so the input is closed first and the library ended last, also
    // when the command throws.
    Library library;
    Input input(operands.empty() ? "-" : operands[0]);
    int status = command(input);
    // Reached only when the command returns; an exception skips it.
    finish_out();
    return status;
}

namespace {

const Option *find_option(std::span<const Option> known, std::string_view name) {
    for (const Option &option : known)
        if (option.name == name)
            return &option;
    return nullptr;
}

} // namespace

Operands parse_operands(std::span<char *const> args, std::span<const Option> known) {
    Operands result;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // After "--" everything is an operand, even a second "--".
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            result.values.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Parsing goes on after help, so a bad option later still throws.
        if (arg == "--help" || arg == "-h") {
            result.help = true;
            continue;
        }
        // Splits at the first '=': "--x=a=b" gives the name "--x" and the value "a=b". Names keep
        // their dashes, in the known options and in the result alike.
        std::size_t equals = arg.find('=');
        std::string_view name = arg.substr(0, equals);
        const Option *option = find_option(known, name);
        // A flag given a value, as in "--flag=1", is refused like an unknown name.
        if (!option || (equals != arg.npos && !option->has_value))
            throw UsageError("unknown option '" + std::string(arg) + "'");
        // Stays empty for a flag and for "--name=". A value in the next argument is taken even if
        // it starts with '-', and ++i keeps it from being parsed again.
        std::string value;
        if (equals != arg.npos)
            value = arg.substr(equals + 1);
        else if (option->has_value && ++i < args.size())
            value = args[i];
        else if (option->has_value)
            throw UsageError("option '" + std::string(name) + "' wants a value");
        // Copies the value before the next line moves it away, so these two must keep their order.
        result.options[std::string(name)] = value;
        result.given.emplace_back(name, std::move(value));
    }
    return result;
}

std::vector<std::string> Operands::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto &[given_name, value] : given)
        if (given_name == name)
            values.push_back(value);
    return values;
}

} // namespace qxmsg_tool
