// An echo service process, for the test and the benchmark that drive one: started on a free
// loopback port (the service prints "listening on 127.0.0.1 PORT" once it accepts), its
// standard output read line by line, its descriptors and resident memory read from /proc, and
// its end on SIGTERM. Loopback connections to it come from connect_loopback.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qxnet {

class EchoProcess {
  public:
    // Starts `path 0`; port() stays 0 when it does not say where it listens within 20 s.
    explicit EchoProcess(const char *path) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(path, path, "0", static_cast<char *>(nullptr));
            std::perror(path);
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        unsigned port = 0;
        if (pid_ > 0 && line(&first_line_, 20000) &&
            std::sscanf(first_line_.c_str(), "listening on 127.0.0.1 %u", &port) == 1)
            port_ = static_cast<uint16_t>(port);
    }
    // A process still running gets SIGTERM, and SIGKILL 5 s later.
    ~EchoProcess() {
        if (pid_ > 0 && stop(5000) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    EchoProcess(const EchoProcess &) = delete;
    EchoProcess &operator=(const EchoProcess &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What it printed first, for a report when it did not start.
    const std::string &first_line() const { return first_line_; }

    // Reads one line of its standard output into *text; false after timeout_ms or at its end.
    bool line(std::string *text, int timeout_ms) {
        text->clear();
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            char c;
            if (poll(&p, 1, timeout_ms) != 1 || read(out_, &c, 1) != 1)
                return false;
            if (c == '\n')
                return true;
            *text += c;
        }
    }

    // Its open descriptors, each as "number=what it is".
    std::vector<std::string> descriptors() const {
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd/";
        std::vector<std::string> list;
        DIR *d = opendir(dir.c_str());
        while (const dirent *e = d ? readdir(d) : nullptr) {
            char target[256] = {};
            if (e->d_name[0] != '.' &&
                readlink((dir + e->d_name).c_str(), target, sizeof target - 1) > 0)
                list.push_back(std::string(e->d_name) + "=" + target);
        }
        if (d)
            closedir(d);
        return list;
    }

    // Resident memory in bytes.
    long resident() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/statm";
        long pages = 0, rss = 0;
        if (std::FILE *f = std::fopen(path.c_str(), "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
                rss = 0;
            std::fclose(f);
        }
        return rss * sysconf(_SC_PAGESIZE);
    }

    // Sends SIGTERM and returns the exit status, or -1 when it has not ended within
    // timeout_ms.
    int stop(int timeout_ms) {
        kill(pid_, SIGTERM);
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::string first_line_;
};

// A non-blocking TCP connection to the port on 127.0.0.1 with Nagle's delay off, or -1.
inline int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

} // namespace qxnet
