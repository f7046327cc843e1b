/*
 * Tests WriteBlock by running it in a child through RunPump, comparing what reaches the child's
 * stdout with the bytes handed over, and reading a one-line verdict the child writes to descriptor
 * 3. The cases cover a plain full write, blocked writes on a one-page pipe that SIGUSR1 interrupts
 * (with or without a stop from the handler), a stop set beforehand, a reader that has gone, and a
 * stop from another thread while a reader on a pipe or socket stalls. Where the child must block
 * first, the parent sleeps before it reads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture/Capture.h"
#include "pump/Pump.h"
#include "pump/PumpTestSupport.h"

namespace quorbel {
namespace {

using test::ChildProcess;
using test::kPumpTimeout;

// The i / 251 term shifts the bytes every 251 positions, so bytes 256 apart never match even
// though 7 * 256 wraps to 0; a dropped or repeated page then fails the comparison.
std::string Pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = char(i * 7 + i / 251);
    }
    return bytes;
}

void Report(const std::string& text) {
    // Descriptor 3 is the pipe the parent reads with readReport; if the write fails, exit code 99
    // shows it in the tests that check the code.
    if (write(3, text.data(), text.size()) < 0) {
        _exit(99);
    }
}

// Atomic, since the signal handlers bump it while the writer thread reads it afterwards.
std::atomic<int> gInterruptions{0};

// Interrupts the child's blocked writes: a handler without SA_RESTART makes
// write return early, with a partial count or EINTR.
void InstallInterruptingHandler(void (*handler)(int)) {
    // Zero-initialising leaves sa_flags without SA_RESTART, which is what lets a blocked write
    // return early.
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

void CountInterruption(int) { gInterruptions.fetch_add(1); }
// The test using this expects gStopRequested set afterwards, so HandleSignal stands in for the
// stop a real signal makes.
void CountAndStop(int signal) {
    gInterruptions.fetch_add(1);
    HandleSignal(signal);
}

// Makes descriptor 1 hold a single page, so a large write blocks part way.
void ShrinkStdoutPipe() { fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096); }

// pthread_kill aims the signal at the writing thread itself, so it is that thread's blocked write
// that returns early; the first signal comes 100 ms in, once the write has filled the 4096-byte
// pipe.
void InterruptLater(pthread_t target, int times) {
    std::thread([target, times] {
        for (int i = 0; i < times; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(target, SIGUSR1);
        }
    }).detach();
}

TEST(WriteBlock, WritesEveryByte) {
    // 200000 bytes arrive intact only if WriteBlock carries on after each partial write while the
    // parent reads concurrently.
    const std::string data = Pattern(200000);
    ChildProcess child = test::RunPump([&] { Report(WriteBlock(data.data(), data.size()) ? "true" : "false"); });
    EXPECT_EQ(child.readStdoutUntilEof(kPumpTimeout), data);
    EXPECT_EQ(child.wait(kPumpTimeout).code, 0);
    EXPECT_EQ(child.readReport(kPumpTimeout), "true");
}

TEST(WriteBlock, InterruptedWritesCarryOnWithinTheBlock) {
    const std::string data = Pattern(65536);
    ChildProcess child = test::RunPump([&] {
        InstallInterruptingHandler(CountInterruption);
        ShrinkStdoutPipe();
        InterruptLater(pthread_self(), 2);  // a partial write, then EINTR with nothing written
        const bool written = WriteBlock(data.data(), data.size());
        Report(std::string(written ? "true " : "false ") + std::to_string(gInterruptions.load()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the writer blocks meanwhile
    EXPECT_EQ(child.readStdoutUntilEof(kPumpTimeout), data);
    EXPECT_EQ(child.wait(kPumpTimeout).code, 0);
    EXPECT_EQ(child.readReport(kPumpTimeout), "true 2");
}

TEST(WriteBlock, AStopBetweenPartialWritesLeavesTheRestUnwritten) {
    const std::string data = Pattern(65536);
    ChildProcess child = test::RunPump([&] {
        InstallInterruptingHandler(CountAndStop);
        ShrinkStdoutPipe();
        InterruptLater(pthread_self(), 1);
        const bool written = WriteBlock(data.data(), data.size());
        Report(std::string(written ? "true " : "false ") + (gStopRequested.load() ? "stopped" : "running"));
    });
    // The wait lets the 100 ms interruption land while nothing reads, so the write has stopped
    // part way before the parent drains the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = child.readStdoutUntilEof(kPumpTimeout);
    // Some bytes but not all, and those a prefix of the data: the stop ended the write between
    // partial writes without losing or reordering what had gone out.
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), data.size());
    EXPECT_EQ(out, data.substr(0, out.size()));
    EXPECT_EQ(child.wait(kPumpTimeout).code, 0);
    EXPECT_EQ(child.readReport(kPumpTimeout), "false stopped");
}

TEST(WriteBlock, AStopBeforehandWritesNothing) {
    ChildProcess child = test::RunPump([] {
        // With the flag already set, the expected empty output and false mean WriteBlock checks it
        // before writing anything.
        gStopRequested.store(true);
        Report(WriteBlock("abcd", 4) ? "true" : "false");
    });
    EXPECT_EQ(child.readStdoutUntilEof(kPumpTimeout), "");
    EXPECT_EQ(child.readReport(kPumpTimeout), "false");
}

TEST(WriteBlock, AGoneReaderSetsTheFlagWithoutKillingTheProcess) {
    ChildProcess child = test::RunPump([] {
        char byte;
        // Blocks until the parent closes stdin, so the write below happens only after stdout's
        // read end is gone.
        while (read(STDIN_FILENO, &byte, 1) > 0) {  // waits for the parent's go
        }
        const bool written = WriteBlock("abcd", 4);
        Report(std::string(written ? "true " : "false ") + (gStopRequested.load() ? "stopped" : "running"));
    });
    // Closing stdout before stdin is needed: the other way round the child could write while the
    // reader still exists.
    child.closeStdout();
    child.closeStdin();
    const test::ExitResult exit = child.wait(kPumpTimeout);
    // Exited normally with code 0: with SIGPIPE ignored the write fails instead of the signal
    // killing the child.
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(child.readReport(kPumpTimeout), "false stopped");
}

// A reader that stopped reading fills the pipe, or the socket a Node parent
// gives its child, and the write waits. The stdin watcher's stop, a plain
// store of the flag, must still end it well within half a second; what was
// written stays written.
std::string StopWhileTheReaderStalls(bool socket) {
    ChildProcess child = test::RunPump([socket] {
        int pair[2];
        // Replaces stdout with one end of a socket pair; the other end stays open and unread, so
        // writes block rather than fail.
        if (socket && (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || dup2(pair[0], STDOUT_FILENO) < 0)) {
            Report("no socket");
            return;
        }
        // 8 MiB is far more than the pipe or socket buffers, so the write is still waiting when
        // the stop comes at 300 ms.
        const std::string data = Pattern(8 << 20);
        std::atomic<std::int64_t> stoppedAt{0};
        std::thread stopper([&stoppedAt] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The time is stored before the flag, so `took` counts from just before the stop; the
            // 500'000'000 bound is half a second in nanosecond ticks of steady_clock.
            stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            gStopRequested.store(true, std::memory_order_relaxed);
        });
        const bool written = WriteBlock(data.data(), data.size());
        const auto took = std::chrono::steady_clock::now().time_since_epoch().count() - stoppedAt.load();
        stopper.join();
        Report(std::string(written ? "true " : "false ") + (took < 500'000'000 ? "in time" : "late"));
    });
    // The report is read before waiting, since it is only complete once the child has closed
    // descriptor 3 on exit.
    const std::string report = child.readReport(kPumpTimeout);
    EXPECT_EQ(child.wait(kPumpTimeout).code, 0);
    return report;
}

TEST(WriteBlock, AStopEndsAWriteThatAStalledReaderHoldsUp) {
    EXPECT_EQ(StopWhileTheReaderStalls(false), "false in time") << "on a pipe";
    EXPECT_EQ(StopWhileTheReaderStalls(true), "false in time") << "on a socket";
}

}  // namespace
}  // namespace quorbel
