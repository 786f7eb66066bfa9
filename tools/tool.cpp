// The tool's shared pieces: failures, the library's lifetime, input files and standard output.
#include "tool.h"

#include <qxmsg/init.h>
#include <qxmsg/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qxmsg_tool {

std::string errno_text(const std::string &text) {
    return text + ": " + std::strerror(errno);
}

Library::Library() {
    if (!qx_init(0))
        throw Failure("the message library did not start");
    qx_log_set_area_level(QX_LOG_GENERAL, QX_LOG_WARNING);
    qx_log_set_print_level(QX_LOG_WARNING);
}

Library::~Library() {
    qx_fini();
}

Input::Input(const std::string &path) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
        name_ = "<stdin>";
        return;
    }
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw Failure(errno_text("cannot open '" + path + "'"));
    name_ = path;
}

Input::~Input() {
    if (fd_ != STDIN_FILENO)
        close(fd_);
}

namespace {

// Callbacks that the library calls write without this check, as nothing may be thrown
// through the library; the stream's error flag keeps their failure for the next check.
void check_out() {
    if (std::ferror(stdout))
        throw Failure(errno_text("cannot write the output"));
}

} // namespace

void write_out(const void *data, std::size_t n) {
    std::fwrite(data, 1, n, stdout);
    check_out();
}

void print_out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    check_out();
}

void finish_out() {
    std::fflush(stdout);
    check_out();
}

int run_on_input(const std::vector<std::string> &operands, int (*command)(const Input &input)) {
    if (operands.size() > 1)
        throw UsageError("too many operands; give at most one FILE");
    Library library;
    Input input(operands.empty() ? "-" : operands[0]);
    int status = command(input);
    finish_out();
    return status;
}

std::vector<std::string_view> split_words(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    std::vector<std::string_view> words;
    for (std::size_t at = text.find_first_not_of(kSpace); at != text.npos;
         at = text.find_first_not_of(kSpace, at)) {
        std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

Operands parse_operands(std::span<char *const> args) {
    Operands result;
    bool options_done = false;
    for (std::string_view arg : args) {
        if (options_done || arg == "-" || !arg.starts_with('-'))
            result.values.emplace_back(arg);
        else if (arg == "--")
            options_done = true;
        else if (arg == "--help" || arg == "-h")
            result.help = true;
        else
            throw UsageError("unknown option '" + std::string(arg) + "'");
    }
    return result;
}

} // namespace qxmsg_tool
