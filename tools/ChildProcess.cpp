/*
 * Starts test children with fork, either exec'ing a program or running a function in the forked
 * copy, and joins them to the parent through pipes for stdin, stdout, stderr and, for functions, a
 * report pipe on descriptor 3. The parent keeps its own ends; every read polls against one
 * deadline, so no call waits longer than its timeout. ChildProcess owns the pid and those
 * descriptors: a move hands them over and marks the source reaped, and destruction kills an
 * unreaped child with SIGKILL, reaps it and closes everything. wait and hasExited store the exit
 * status in result_ once, and later calls return it.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace quorbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// -1 marks an end that is not open.
struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of an exec'd program; the dup2 copies on 0, 1 and 2 do not
    // carry the flag and survive.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    return {fds[0], fds[1]};
}

// Resetting to -1 makes a second close harmless and tells the read methods the end is gone.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// What a freshly started child must not inherit from the test process.
void ResetChildSignals() {
    // Handlers back to default and mask cleared: writeStdin, for instance, sets SIGPIPE to ignored
    // in the test process, which a forked child would otherwise keep.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void WireStandardStreams(const Pipe& in, const Pipe& out, const Pipe& err) {
    dup2(in.read, 0);
    dup2(out.write, 1);
    dup2(err.write, 2);
}

// Waits until fd is readable or the deadline passes; false on timeout.
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Recomputed each pass so retries after EINTR do not stretch the deadline; clamping at 0
        // keeps poll from reading a negative value as wait forever.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left < 0) {
            left = 0;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        // Also true on hang-up or error; the read that follows then returns 0 or fails and
        // ReadInto stops.
        if (r > 0) {
            return true;
        }
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Reads up to `count` bytes into out; stops at end of file or the deadline.
void ReadInto(int fd, std::string& out, std::size_t count, Clock::time_point deadline) {
    char buffer[65536];
    // `count` covers what `out` already holds, and std::string::npos means until end of file.
    while (fd >= 0 && out.size() < count) {
        if (!WaitReadable(fd, deadline)) {
            return;
        }
        std::size_t want = std::min(sizeof buffer, count - out.size());
        ssize_t n = read(fd, buffer, want);
        if (n > 0) {
            out.append(buffer, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

ChildProcess ChildProcess::Program(const std::string& path, const std::vector<std::string>& args) {
    Pipe in = MakePipe(), out = MakePipe(), err = MakePipe();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Flushing before fork keeps stdio buffers from being written a second time by the child.
    std::fflush(nullptr);
    ChildProcess child;
    child.pid_ = fork();
    if (child.pid_ == 0) {
        WireStandardStreams(in, out, err);
        ResetChildSignals();
        execv(path.c_str(), argv.data());
        // Reached only if execv fails; _exit skips the copied process's atexit handlers and stdio
        // flushing.
        _exit(127);
    }
    // The parent must drop the child's ends, or the stdout and stderr readers would never see end
    // of file.
    close(in.read);
    close(out.write);
    close(err.write);
    child.stdin_ = in.write;
    child.stdout_ = out.read;
    child.stderr_ = err.read;
    return child;
}

ChildProcess ChildProcess::Function(const std::function<int()>& body) {
    Pipe in = MakePipe(), out = MakePipe(), err = MakePipe(), report = MakePipe();
    std::fflush(nullptr);  // or the child would write the parent's pending output again
    ChildProcess child;
    child.pid_ = fork();
    if (child.pid_ == 0) {
        WireStandardStreams(in, out, err);
        dup2(report.write, 3);
        close_range(4, ~0U, 0);  // no pipe of another child may stay open in here
        ResetChildSignals();
        // The body's return value becomes the exit status.
        int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    close(in.read);
    close(out.write);
    close(err.write);
    // Closing the parent's copy lets readReport see end of file once the child exits or closes
    // descriptor 3.
    close(report.write);
    child.stdin_ = in.write;
    child.stdout_ = out.read;
    child.stderr_ = err.read;
    child.report_ = report.read;
    return child;
}

// The source keeps pid -1 and reaped_ true, so its destructor neither kills nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      report_(std::exchange(other.report_, -1)),
      stderrPending_(std::move(other.stderrPending_)),
      reaped_(std::exchange(other.reaped_, true)),
      result_(other.result_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Kills and reaps the child this object already held before taking the other's.
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
        report_ = std::exchange(other.report_, -1);
        stderrPending_ = std::move(other.stderrPending_);
        reaped_ = std::exchange(other.reaped_, true);
        result_ = other.result_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Retried on EINTR so the killed child is reaped and no zombie stays behind.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    closeAll();
}

void ChildProcess::closeAll() {
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(stderr_);
    CloseFd(report_);
}

bool ChildProcess::writeStdin(std::string_view bytes) {
    // Ignored once for the whole test process, so writing to a child that closed stdin fails with
    // EPIPE instead of killing the test.
    static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    while (!bytes.empty() && stdin_ >= 0) {
        ssize_t n = write(stdin_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return bytes.empty();
}

void ChildProcess::closeStdin() { CloseFd(stdin_); }
void ChildProcess::closeStdout() { CloseFd(stdout_); }

std::string ChildProcess::readStdout(std::size_t count, Millis timeout) {
    std::string out;
    ReadInto(stdout_, out, count, Clock::now() + timeout);
    return out;
}

std::string ChildProcess::readStdoutUntilEof(Millis timeout) { return readStdout(std::string::npos, timeout); }

// One read of at most `max` bytes once data is ready; on timeout it returns empty without setting
// `ended`, which marks only end of file or error.
std::string ChildProcess::readStdoutAvailable(std::size_t max, Millis timeout, bool* ended) {
    std::string out;
    if (stdout_ < 0 || !WaitReadable(stdout_, Clock::now() + timeout)) {
        return out;
    }
    out.resize(max);
    ssize_t n = 0;
    do {
        n = read(stdout_, out.data(), max);
    } while (n < 0 && errno == EINTR);
    out.resize(n > 0 ? std::size_t(n) : 0);
    if (n <= 0 && ended != nullptr) {
        *ended = true;  // end of file, or a read error that will not go away
    }
    return out;
}

std::size_t ChildProcess::drainStdout(std::size_t count, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t seen = 0;
    std::string chunk;
    while (seen < count) {
        chunk.clear();
        // Chunks of at most 1 MiB let large outputs be counted and dropped without holding them;
        // one deadline covers all chunks, and an empty chunk ends the drain.
        ReadInto(stdout_, chunk, std::min<std::size_t>(count - seen, 1 << 20), deadline);
        if (chunk.empty()) {
            break;
        }
        seen += chunk.size();
    }
    return seen;
}

std::string ChildProcess::readStderrLine(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto newline = stderrPending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stderrPending_.substr(0, newline);
            stderrPending_.erase(0, newline + 1);
            return line;
        }
        std::string more;
        // A count of 1 reads one byte per pass, so nothing past the newline is taken from the
        // pipe; leftovers in stderrPending_ serve the next call. Timeout or end of file gives "",
        // as an empty line does.
        ReadInto(stderr_, more, 1, deadline);
        if (more.empty()) {
            return "";
        }
        stderrPending_ += more;
    }
}

std::string ChildProcess::readStderrUntilEof(Millis timeout) {
    // Starts with the bytes readStderrLine buffered, so none are lost.
    std::string out = std::exchange(stderrPending_, std::string());
    ReadInto(stderr_, out, std::string::npos, Clock::now() + timeout);
    return out;
}

std::string ChildProcess::readReport(Millis timeout) {
    std::string out;
    // Reads to end of file, so it returns early only once the child has closed or exited.
    ReadInto(report_, out, std::string::npos, Clock::now() + timeout);
    return out;
}

void ChildProcess::sendSignal(int signal) {
    // A reaped pid may belong to another process by now, so it is not signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal);
    }
}

ExitResult ChildProcess::wait(Millis timeout) {
    if (reaped_) {
        return result_;
    }
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polled with WNOHANG every 2 ms so the deadline can be checked between tries.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            break;
        }
        // Any error but EINTR, such as no such child, ends the wait with result_ left as it was.
        if (r < 0 && errno != EINTR) {
            reaped_ = true;
            return result_;
        }
        if (Clock::now() >= deadline) {
            // On timeout the child is killed and reaped, and the result records the timeout and
            // SIGKILL.
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            result_.timedOut = true;
            result_.signal = SIGKILL;
            return result_;
        }
        std::this_thread::sleep_for(Millis(2));
    }
    record(status);
    return result_;
}

bool ChildProcess::hasExited() {
    if (reaped_) {
        return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        return false;
    }
    record(status);
    return true;
}

// Only a normal exit sets `exited` and `code`; death by signal sets `signal`.
void ChildProcess::record(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) {
        result_.exited = true;
        result_.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
}

}  // namespace quorbel::test
