// The one way PCM reaches standard output: straight to the descriptor, never
// through stdout's buffer, so the reader has each block as soon as it is out;
// and the pumps' sleep until a deadline.
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "capture/Capture.h"
#include "pump/Pump.h"

namespace quorbel {
namespace {

// How often a write that waits for the reader looks at the stop flag: a
// reader that stopped reading must not keep a stop from ending the run.
constexpr int kStopLookMs = 50;

// Waits until standard output can take a write without blocking, or a stop
// was requested; a signal cuts the wait short. False once the wait failed.
bool AwaitRoomOrStop() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    while (!gStopRequested.load(std::memory_order_relaxed)) {
        const int ready = poll(&out, 1, kStopLookMs);
        if (ready > 0) {
            return true;  // room, or an error the write will report
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;  // the caller sees the flag
}

}  // namespace

bool WriteBlock(const void* data, std::size_t length) {
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        if (!AwaitRoomOrStop()) {
            gStopRequested.store(true, std::memory_order_relaxed);
            return false;
        }
        if (gStopRequested.load(std::memory_order_relaxed)) {
            return false;
        }
        // Once poll has seen room, a pipe takes PIPE_BUF bytes and a socket
        // far more without blocking: no write can then hold up a stop.
        const ssize_t n = write(STDOUT_FILENO, next, std::min<std::size_t>(length, PIPE_BUF));
        if (n > 0) {
            next += n;
            length -= std::size_t(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // A reader that closed the pipe shows up here as EPIPE (SIGPIPE is ignored).
            gStopRequested.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

std::chrono::steady_clock::time_point SleepUntil(std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::steady_clock::time_point lastWake) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
        return lastWake;
    }
    std::this_thread::sleep_for(deadline - now);
    return std::chrono::steady_clock::now();
}

}  // namespace quorbel
