/* reliability_child.h: child processes for the crash and concurrency tests.
 * A test runs code that may hang (a regression in lock recovery) or that must
 * die at a chosen moment (SIGKILL) in a forked child, so that a failure shows
 * as a failed test instead of a test run that never ends; and the scratch
 * directories they work in. */
#ifndef RELIABILITY_CHILD_H
#define RELIABILITY_CHILD_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "scratch_dir.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace reliability {

using ::ScratchDir;

/* How a child ended, in words a failed assertion can print. */
struct ChildOutcome {
    bool exited = false;
    int code = -1;     /* exit status when exited */
    int signal = 0;    /* terminating signal otherwise (SIGALRM: time limit) */

    bool ok() const { return exited && code == 0; }
    std::string describe() const
    {
        if (exited)
            return "exited with " + std::to_string(code);
        if (signal == SIGALRM)
            return "did not finish within its time limit (hang)";
        return "killed by signal " + std::to_string(signal);
    }
};

inline ChildOutcome wait_child(pid_t pid)
{
    ChildOutcome outcome;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return outcome;
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

/* Starts body in a child that SIGALRM ends after seconds; the child exits
 * with body's result. The caller waits for it with wait_child. */
inline pid_t start_limited(const std::function<int()>& body, unsigned seconds)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

/* Runs body in a time-limited child and waits for it. */
inline ChildOutcome run_limited(const std::function<int()>& body, unsigned seconds)
{
    pid_t pid = start_limited(body, seconds);
    if (pid < 0)
        return ChildOutcome{};
    return wait_child(pid);
}

/* A child that reports progress through a pipe: body gets the write end. */
struct ReportingChild {
    pid_t pid = -1;
    int read_fd = -1;
};

inline ReportingChild start_reporting(const std::function<int(int write_fd)>& body, unsigned seconds)
{
    ReportingChild child;
    int fds[2];
    if (pipe(fds) != 0)
        return child;
    std::fflush(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        close(fds[0]);
        alarm(seconds);
        int code = body(fds[1]);
        std::fflush(nullptr);
        _exit(code);
    }
    close(fds[1]);
    child.read_fd = fds[0];
    /* A child that ended early must fail the test, not kill it on a write. */
    signal(SIGPIPE, SIG_IGN);
    return child;
}

/* Writes one report byte; false when the pipe is gone. */
inline bool report(int write_fd, char byte)
{
    return write(write_fd, &byte, 1) == 1;
}

/* Reads one report byte within timeout_ms: true with *byte set, false on
 * timeout or end of file. */
inline bool read_report(int read_fd, char* byte, int timeout_ms)
{
    struct pollfd p = {read_fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    return read(read_fd, byte, 1) == 1;
}

/* SIGKILLs the child and reaps it. Its pipe stays open: what the child
 * reported before the signal can still be read, up to end of file. */
inline ChildOutcome kill_child(const ReportingChild& child)
{
    kill(child.pid, SIGKILL);
    return wait_child(child.pid);
}

} // namespace reliability

#endif
