/*
 * Test scaffolding for the pump tests: the pump runs in a child process, and on the child's thread
 * RunFed plays a timed list of deliveries into capture rings from a feeder thread while the pump
 * reads them. Fragments, DelayBlock and HoldDeliveries build and shift that list; StreamAt, Queue
 * and CountingFrames set up the stream and its prefill. RunFed measures how late the feeder, the
 * pump's start and a watcher thread's naps ran, and writes that worst lateness and any stop time
 * to descriptor 3. ReadFedRun parses that report in the parent, and PunctualRun reruns a scenario
 * until the lateness stays under a tolerance. Placed, Sounding and Joined build the frame
 * sequences the tests compare.
 */
#include "pump/PumpTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "capture/Capture.h"

namespace quorbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Ten milliseconds at 48 kHz, so two fragments make one 960-frame block.
constexpr std::size_t kFragmentFrames = 480;
constexpr Millis kAnchorLead{5};  // time for the feeder thread to start
constexpr Micros kWatchNap{1000};  // as long as the pump's naps within a grace
// Reported as lateness this fails every punctual check, and as a stop time it is later than any
// grace.
constexpr long long kNever = 1'000'000'000;  // microseconds: a lateness or stop that cannot be judged

// Descriptor 3 carries the report apart from stdout, which holds only PCM; a failed write ends the
// child with 99, so the parent sees no parsable report.
void Report(const std::string& text) {
    if (write(3, text.data(), text.size()) < 0) {
        _exit(99);
    }
}

// Set by the feeder just before it signals, and read inside the signal handler, so it must be an
// atomic rather than a parameter.
std::atomic<long long> gHoldNs{0};

// Runs on the pump's thread: a nap the pump cannot see coming.
void HoldThisThread(int) {
    // The handler runs between arbitrary pump instructions, so errno changed by nanosleep would
    // leak into the interrupted code.
    const int saved = errno;
    const long long ns = gHoldNs.load();
    timespec left{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    // On EINTR nanosleep stores the remaining time in left, so the loop sleeps only what is left
    // rather than restarting the whole hold.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    errno = saved;
}

// Sends the pump's thread its hold at its time after the anchor.
void HoldPump(pthread_t pump, const PumpHold& hold, Clock::time_point anchor, Micros& worst) {
    std::this_thread::sleep_until(anchor + hold.at);
    gHoldNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(hold.length).count());
    pthread_kill(pump, SIGUSR2);
    // How late the hold was sent counts toward the run's worst lateness, like a late delivery.
    worst = std::max(worst, std::chrono::duration_cast<Micros>(Clock::now() - anchor - hold.at));
}

void AwaitTaken(const StopWhenTaken& stop) {
    // readPos counts bytes the pump has taken, so this returns once the pump has consumed
    // stop.bytes; a stop already requested also ends the wait.
    while (stop.ring->readPos.load() < stop.bytes && !gStopRequested.load()) {
        std::this_thread::sleep_for(Micros(100));
    }
}

// The mixes these tests check frame for frame run without the echo
// canceller, which holds the microphone back 8 ms; its own tests turn it on.
struct EchoCancellerOff : ::testing::Environment {
    void SetUp() override { setenv("QUORBEL_ECHO_CANCELLER", "off", 1); }
};
[[maybe_unused]] ::testing::Environment* const kEchoCancellerOff =
    ::testing::AddGlobalTestEnvironment(new EchoCancellerOff);

}  // namespace

// The stop flag is a process global, so each child clears it before installing the handlers that
// set it.
ChildProcess RunPump(const std::function<void()>& body) {
    return ChildProcess::Function([body] {
        gStopRequested.store(false);
        InstallStopSignals();
        body();
        return 0;
    });
}

std::unique_ptr<CaptureStream> StreamAt(double rate) {
    auto stream = std::make_unique<CaptureStream>();
    ResetCaptureStream(*stream);
    stream->format.mSampleRate = rate;
    stream->format.mFormatID = kAudioFormatLinearPCM;
    return stream;
}

void Queue(CaptureStream& stream, const std::vector<StereoFrame>& frames) {
    // A full ring aborts the child rather than letting a test run with less audio than it expects.
    if (!frames.empty() && !stream.ring.append(frames.data(), frames.size() * sizeof(StereoFrame))) {
        std::abort();
    }
}

std::vector<StereoFrame> CountingFrames(int first, int count) {
    std::vector<StereoFrame> frames;
    for (int i = 0; i < count; ++i) {
        // Frame i holds first+i and its negation, so each frame is distinct and nonzero; with
        // first 1 the frames go {1,-1}, {2,-2}, and so on.
        frames.push_back({std::int16_t(first + i), std::int16_t(-(first + i))});
    }
    return frames;
}

std::vector<StereoFrame> ToFrames(const std::string& bytes) {
    // Four bytes per frame; a trailing partial frame is dropped.
    std::vector<StereoFrame> frames(bytes.size() / 4);
    if (!frames.empty()) {  // an empty vector's data() may be null, which memcpy may not get
        std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
    }
    return frames;
}

// Silence of the given size with sound copied in at offset at and cut off at the end:
// Placed({a,b,c}, 2, 4) gives {0,0,a,b}.
std::vector<StereoFrame> Placed(const std::vector<StereoFrame>& sound, std::size_t at, std::size_t size) {
    std::vector<StereoFrame> frames(size, StereoFrame{0, 0});
    for (std::size_t i = 0; i < sound.size() && at + i < size; ++i) {
        frames[at + i] = sound[i];
    }
    return frames;
}

std::vector<StereoFrame> Joined(std::vector<StereoFrame> head, const std::vector<StereoFrame>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Dropping silent frames leaves the audio order alone, so tests can check that nothing was lost or
// reordered whatever the padding timing.
std::vector<StereoFrame> Sounding(const std::vector<StereoFrame>& frames) {
    std::vector<StereoFrame> sounding;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(sounding),
                 [](const StereoFrame& frame) { return frame.left != 0 || frame.right != 0; });
    return sounding;
}

std::size_t FirstSound(const std::vector<StereoFrame>& frames) {
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [](const StereoFrame& frame) { return frame.left != 0 || frame.right != 0; });
    // Returns frames.size() when every frame is silent.
    return std::size_t(first - frames.begin());
}

std::vector<Delivery> Fragments(std::size_t ring, const std::vector<StereoFrame>& frames) {
    std::vector<Delivery> deliveries;
    for (std::size_t at = 0; at < frames.size(); at += kFragmentFrames) {
        const auto end = frames.begin() + std::ptrdiff_t(std::min(at + kFragmentFrames, frames.size()));
        // Fragment k is due at 5 + 10k ms after the anchor; fragment 0 at 5 ms, fragment 3 at 35
        // ms. A short last fragment keeps its slot.
        const Micros due = Millis(5) + Millis(10) * (at / kFragmentFrames);
        deliveries.push_back({due, ring, std::vector<StereoFrame>(frames.begin() + std::ptrdiff_t(at), end)});
    }
    return deliveries;
}

void DelayBlock(std::vector<Delivery>& deliveries, std::size_t ring, int block, Micros late, std::size_t held,
                bool emptyAtDeadline) {
    // Block b is due at 20b ms, so a block 3 made late by 2 ms waits until 62 ms.
    const Micros due = Millis(20) * block + late;
    // Counts back from block b's second fragment by the frames held in reserve and by one more
    // when the block is to find the ring empty. With held under 480 and block 3, fragments 5 on
    // are moved; with emptyAtDeadline, fragments 4 on.
    const int first = 2 * block - 1 - int(held / kFragmentFrames) - (emptyAtDeadline ? 1 : 0);
    int fragment = 0;
    for (Delivery& delivery : deliveries) {
        // Only deliveries to this ring are counted, so fragment indexes hold when several rings
        // share the list.
        if (delivery.ring == ring && fragment++ >= first) {
            // max keeps fragments already due later where they are, so their order does not
            // change.
            delivery.at = std::max(delivery.at, due);
        }
    }
}

void HoldDeliveries(std::vector<Delivery>& deliveries, Micros from, Micros until) {
    for (Delivery& delivery : deliveries) {
        if (delivery.at >= from) {
            delivery.at = std::max(delivery.at, until);
        }
    }
}

std::string Describe(const HeldUp& row) {
    return "hold at " + std::to_string(row.holdAt.count()) + " us, audio held from " +
           std::to_string(row.heldFrom.count()) + " us";
}

void RunFed(const std::vector<ByteRing*>& rings, std::vector<Delivery> deliveries,
            const std::function<void()>& pump, std::optional<StopWhenTaken> stop, std::optional<PumpHold> hold) {
    // Stable, so deliveries due at the same time keep the order they were built in.
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.at < b.at; });
    if (hold) {
        std::signal(SIGUSR2, HoldThisThread);
    }
    const pthread_t pumpThread = pthread_self();
    // Every due time is measured from this anchor, a little ahead, so the feeder and watcher
    // threads are running before the pump starts.
    const auto anchor = Clock::now() + kAnchorLead;
    Micros worst{0};
    Micros stoppedAt{kNever};
    std::thread feeder([&] {
        for (const Delivery& delivery : deliveries) {
            // A hold due no later than this delivery fires first; exchange clears it so it fires
            // once.
            if (hold && hold->at <= delivery.at) {
                HoldPump(pumpThread, *std::exchange(hold, std::nullopt), anchor, worst);
            }
            std::this_thread::sleep_until(anchor + delivery.at);
            if (gStopRequested.load()) {
                return;
            }
            if (!rings[delivery.ring]->append(delivery.frames.data(), delivery.frames.size() * sizeof(StereoFrame))) {
                std::abort();
            }
            worst = std::max(worst, std::chrono::duration_cast<Micros>(Clock::now() - anchor - delivery.at));
        }
        // A hold later than every delivery fires after the last one.
        if (hold) {
            HoldPump(pumpThread, *hold, anchor, worst);
        }
        if (stop) {
            AwaitTaken(*stop);
            // Called directly, as the stop signal's handler would be, so the stop comes right
            // after the pump takes the bytes.
            HandleSignal(SIGTERM);
            stoppedAt = std::chrono::duration_cast<Micros>(Clock::now() - anchor);
        }
    });
    // The pump's naps can be held up between the feeder's: a thread napping
    // alongside it is held up with it when the machine pauses.
    std::atomic<bool> pumped{false};
    Micros overslept{0};
    std::thread watcher([&] {
        while (!pumped.load()) {
            const auto before = Clock::now();
            std::this_thread::sleep_for(kWatchNap);
            overslept = std::max(overslept, std::chrono::duration_cast<Micros>(Clock::now() - before - kWatchNap));
        }
    });
    std::this_thread::sleep_until(anchor);
    const auto startLateness = std::chrono::duration_cast<Micros>(Clock::now() - anchor);
    // The pump runs on this thread, the one the hold signal targets.
    pump();
    pumped = true;
    // The feeder and watcher write worst, stoppedAt and overslept without locks; these are read
    // only after both joins.
    feeder.join();
    watcher.join();
    worst = std::max({worst, startLateness, overslept});
    Report(std::to_string(worst.count()) + " " + std::to_string(stoppedAt.count()));
}

FedRun ReadFedRun(ChildProcess& child, std::size_t bytes) {
    FedRun run;
    run.out = ToFrames(child.readStdout(bytes, kPumpTimeout));
    // Closing the pipe is what ends a pump that would otherwise write forever.
    child.closeStdout();
    child.wait(kPumpTimeout);
    long long worst = 0, stoppedAt = 0;
    std::istringstream report(child.readReport(kPumpTimeout));
    // A child that died before reporting counts as never punctual.
    if (!(report >> worst >> stoppedAt)) {
        worst = stoppedAt = kNever;
    }
    run.worstLateness = Micros(worst);
    run.stoppedAt = Micros(stoppedAt);
    return run;
}

FedRun PunctualRun(const std::function<FedRun()>& run, Micros tolerance) {
    FedRun result = run();
    // At most three runs; if all are late the last is returned and callers skip their exact-timing
    // checks.
    for (int again = 0; again < 2 && result.worstLateness >= tolerance; ++again) {
        result = run();
    }
    return result;
}

std::vector<double> ArrivalDelays(ChildProcess& child, std::size_t blockBytes, std::size_t blocks, double periodMs,
                                  std::string& pcm) {
    std::vector<double> delays;
    Clock::time_point first;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::string block = child.readStdout(blockBytes, kPumpTimeout);
        const auto now = Clock::now();
        // A short read means the pump stopped or timed out; the delays so far are returned.
        if (block.size() < blockBytes) {
            break;
        }
        first = k == 0 ? now : first;
        pcm += block;
        // The delay is how much later block k came than k periods after block 0; a block 3 ms
        // behind the pace reads 3.
        delays.push_back(std::chrono::duration<double, std::milli>(now - first).count() - double(k) * periodMs);
    }
    return delays;
}

void ExpectEmptyBlocksOnTime(ChildProcess& child, const std::vector<StereoFrame>& sound) {
    std::string pcm;
    const std::vector<double> delays = ArrivalDelays(child, 960 * sizeof(StereoFrame), 60, 20.0, pcm);
    ReadFedRun(child, 0);
    ASSERT_EQ(delays.size(), 60u);
    EXPECT_EQ(ToFrames(pcm), Placed(sound, 0, 960 * 60));
    // The least delay over many blocks is what the pump adds; a busy machine only adds to each.
    const double empty = *std::min_element(delays.begin() + 2, delays.end());
    EXPECT_LT(empty - delays[0], 4.0);
    // Time from block 1 to block 59: block 59's delay minus block 1's, plus 58 periods. At an
    // exact pace it is 1160 ms.
    const double elapsed = delays[59] - delays[1] + 58 * 20.0;
    EXPECT_GT(elapsed, 58 * 20.0 - 50);  // never ahead of the pace
    EXPECT_LT(elapsed, 2 * 58 * 20.0 + 1000);
}

}  // namespace quorbel::test
