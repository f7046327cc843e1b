// Continuous audio stays continuous: a steady tone comes out without holes,
// also from a sink whose clock runs 300 ppm off the host's, and the two
// sources of a mixed capture keep their relative timing when their clocks
// drift apart. Short versions of bench/holes.sh, drift.sh and mixed.sh, whose
// ten-minute runs hold the tool to no hole at all.
//
// A hole is a run of exact zeros inside the tone, which the tool makes only
// when a source's audio comes later than the pumps wait for it (20 ms). A
// machine too busy to run the server, its devices or the tool for that long
// makes one now and then, so one in a run is let pass; the tool's old habit
// of padding every late fragment made several. Pace and offset bounds are
// wide for the same reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "DriftDevices.h"
#include "MachineWatch.h"
#include "StreamMeasure.h"
#include "ToolRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRunSeconds = 30.0;
constexpr double kPpm = 300.0;
const std::string kDriftSink = "quorbel_drift_sink";
const std::string kDriftMicrophone = "quorbel_drift_mic";

// A machine stall (see MachineWatch.h) this long or more is longer than the
// tool's cover.
constexpr double kMachineStallMs = 25.0;

struct MachineStalls {
    double longestMs = 0;
    std::size_t count = 0;  // of kMachineStallMs or more
};

std::string StallsText(const MachineStalls& stalls) {
    char text[120];
    std::snprintf(text, sizeof text, "the machine stalled %zu times for %.0f ms or more (longest %.1f ms)",
                  stalls.count, kMachineStallMs, stalls.longestMs);
    return text;
}

struct MeasuredRun {
    bool started = false;
    std::string formatLine;
    std::optional<StreamAnalysis> analysis;
    Drops drops;
    ExitResult exit;
    MachineStalls machine;
};

// Reads the tool's output as it comes, then stops it the application's way.
MeasuredRun RunTool(const std::vector<std::string>& args, const AnalysisOptions& options) {
    MeasuredRun run;
    auto process = ChildProcess::Program(kTool, args);
    FormatHeader header = ReadFormatHeader(process, Millis(10000));
    run.formatLine = header.line;
    if (header.ok) {
        run.started = true;
        run.analysis.emplace(header.rate, header.arrivalNs, options);
        run.analysis->feed(header.rest, header.arrivalNs);
        const std::int64_t end = header.arrivalNs + std::int64_t(kRunSeconds * 1e9);
        MachineWatch machine;
        bool ended = false;
        while (!ended && MonotonicNs() < end) {
            std::string chunk = process.readStdoutAvailable(1 << 16, Millis(100), &ended);
            run.analysis->feed(chunk, MonotonicNs());
        }
        const std::vector<MachineStall>& stalls = machine.stop();
        run.machine = {LongestStallMs(stalls), StallsOf(stalls, kMachineStallMs)};
        Note("machine stalls of 25 ms or more", double(run.machine.count));
        Note("machine's longest stall ms", run.machine.longestMs);
    }
    process.closeStdin();
    process.drainStdout(std::size_t(-1), Millis(5000));
    run.drops = ParseDrops(process.readStderrUntilEof(Millis(2000)));
    run.exit = process.wait(Millis(5000));
    return run;
}

// parec on the same device meanwhile: the holes the server itself leaves in
// the audio (a PipeWire graph that misses its cycle on a busy machine fills
// it with silence), which the tool can only pass on.
struct ParecRun {
    std::thread thread;
    std::size_t holes = 0;
    std::optional<StreamAnalysis> analysis;

    ParecRun(const std::string& device, std::uint32_t rate, const AnalysisOptions& options = {}) {
        thread = std::thread([this, device, rate, options] {
            auto process = ChildProcess::Program(FindProgram("parec"),
                                                 {"--raw", "--device=" + device, "--format=s16le",
                                                  "--rate=" + std::to_string(rate), "--channels=2", "--latency-msec=10"});
            analysis.emplace(rate, MonotonicNs(), options);
            const std::int64_t end = MonotonicNs() + std::int64_t(kRunSeconds * 1e9);
            bool ended = false;
            while (!ended && MonotonicNs() < end) {
                analysis->feed(process.readStdoutAvailable(1 << 16, Millis(100), &ended), MonotonicNs());
            }
            holes = analysis->holes.holes().size();
        });
    }
    std::size_t finish() {
        thread.join();
        return holes;
    }
};

// No holes of its own: at most `allowed`, for a machine too busy to run the
// server, its devices or the tool for 20 ms unseen, and one for each hold-up
// of the machine seen. A server that left holes itself could not keep up
// with the machine either, and then the run proves nothing.
void ExpectNoHolesOfItsOwn(const MeasuredRun& run, std::size_t serverHoles, const std::string& label,
                           std::size_t allowed = 1) {
    const StreamAnalysis& analysis = *run.analysis;
    const auto& holes = analysis.holes.holes();
    Note(label + " holes", double(holes.size()));
    Note(label + " holes of the server's (parec)", double(serverHoles));
    for (const Hole& hole : holes) {
        std::printf("%s: a hole of %.1f ms at %.3f s\n", label.c_str(), HoleMs(hole, analysis.rate),
                    double(hole.frame) / analysis.rate);
    }
    if (serverHoles == 0) {
        EXPECT_LE(holes.size(), allowed + run.machine.count) << label << ": " << StallsText(run.machine);
    }
    EXPECT_TRUE(analysis.holes.firstSound().has_value()) << label << ": the tone never came";
}

// The tool writes a block, then waits for its time: never more than about
// one block ahead of rate * elapsed. Behind, only a stalled machine puts it.
void ExpectSteadyPace(const StreamAnalysis& analysis, const std::string& label) {
    const double block = FramesPerBlock(analysis.rate);
    Note(label + " blocks ahead", analysis.pace.aheadFrames() / block);
    Note(label + " blocks behind", analysis.pace.behindFrames() / block);
    Note(label + " output rate ppm", analysis.pace.ratePpm());
    EXPECT_LE(analysis.pace.aheadFrames(), 3 * block);
    EXPECT_LE(analysis.pace.behindFrames(), 50 * block);
}

void ExpectCleanEnd(const MeasuredRun& run) {
    EXPECT_TRUE(run.exit.exited) << "signal " << run.exit.signal;
    EXPECT_EQ(run.exit.code, 0);
}

struct DriftTest : ToolFixture {};

TEST_F(DriftTest, AContinuousToneHasNoHoles) {
    auto player = StartContinuousPlayer("quorbel_out", 44100, 0.0, Signal{false, 1000.0, -6.0, 0, 0});
    std::this_thread::sleep_for(500ms);
    ParecRun parec("quorbel_out.monitor", SinkRate("quorbel_out"));
    MeasuredRun run = RunTool({"capture", "macos-system-audio"}, AnalysisOptions{});
    const std::size_t serverHoles = parec.finish();
    ASSERT_TRUE(run.started) << "no FORMAT line: " << run.formatLine;
    ExpectNoHolesOfItsOwn(run, serverHoles, "steady tone");
    ExpectSteadyPace(*run.analysis, "steady tone");
    EXPECT_EQ(run.drops.system, 0u);
    ExpectCleanEnd(run);
    StopChild(player);
}

constexpr std::int64_t kBurstPeriodNs = 503'000'000;
// Well after the first five seconds the source runs, which the tool takes
// for its settling in (a slow start, or a first second the source did not
// run throughout, pushes them on): nothing that queues among them starts to
// go before they are over.
constexpr double kStallAfter = 9.0;

// Each burst's latency (ms) from its host time (a whole multiple of the
// period) to the reader, by the burst's number. The player writes a little
// ahead, so parec may have a burst a millisecond before its time.
std::map<std::int64_t, double> BurstLatencies(const StreamAnalysis& analysis) {
    std::map<std::int64_t, double> latencies;
    for (std::uint64_t onset : analysis.events[0].soundOnsets()) {
        if (const auto arrival = analysis.arrivals.arrivalOf(onset)) {
            const std::int64_t burst = (*arrival + kBurstPeriodNs / 4) / kBurstPeriodNs;
            latencies[burst] = double(*arrival - burst * kBurstPeriodNs) / 1e6;
        }
    }
    return latencies;
}

// How much later than parec each burst reached the tool's standard output
// (ms), by when the burst was played (seconds after startNs): what the tool
// holds, and neither the player's nor the server's latency.
std::vector<std::pair<double, double>> OwnLatencies(const StreamAnalysis& tool, const StreamAnalysis& parec,
                                                    std::int64_t startNs) {
    const auto parecLatencies = BurstLatencies(parec);
    std::vector<std::pair<double, double>> series;
    for (const auto& [burst, ms] : BurstLatencies(tool)) {
        if (auto it = parecLatencies.find(burst); it != parecLatencies.end()) {
            series.emplace_back(double(burst * kBurstPeriodNs - startNs) / 1e9, ms - it->second);
        }
    }
    return series;
}

double MedianOf(std::vector<double> values) {
    if (values.empty()) {
        return NAN;
    }
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The least-squares slope of (seconds, ms) pairs, in ms a second.
double Slope(const std::vector<std::pair<double, double>>& points) {
    double meanT = 0, meanV = 0;
    for (const auto& [t, v] : points) {
        meanT += t / double(points.size());
        meanV += v / double(points.size());
    }
    double covariance = 0, spread = 0;
    for (const auto& [t, v] : points) {
        covariance += (t - meanT) * (v - meanV);
        spread += (t - meanT) * (t - meanT);
    }
    return spread > 0 ? covariance / spread : 0;
}

// A server frozen for 150 ms leaves a hole, longer than the tool waits for.
// When it then hands over what it missed (PulseAudio does), that queues
// behind the silence, and the tool lets it go again, gliding up to 2 ms a
// second: its latency comes back down, never far below where it was. Timed
// bursts every 503 ms, timed against parec on the same monitor, show the
// tool's own latency; the block a burst lands in makes it wander by 20 ms,
// so the trend is what counts.
struct StallDrain {
    MeasuredRun run;
    std::size_t points = 0;
    double usual = 0;  // ms over parec, before the stall
    double peak = 0;   // the most, just after it
    double end = 0;    // over the last seconds
    double slope = 0;  // ms a second, from a second after the peak on
};

StallDrain MeasureStallDrain() {
    auto player = StartTimedPlayer("quorbel_out", 44100, Signal{true, 1000.0, -6.0, kBurstPeriodNs, 20'000'000});
    std::this_thread::sleep_for(500ms);
    std::thread stall([] {
        std::this_thread::sleep_for(std::chrono::duration<double>(kStallAfter));
        EXPECT_EQ(ControlServer("stall").code, 0);
    });
    AnalysisOptions options;
    options.eventFrequencies = {1000.0};
    const std::int64_t startNs = MonotonicNs();
    ParecRun parec("quorbel_out.monitor", SinkRate("quorbel_out"), options);
    StallDrain result{RunTool({"capture", "macos-system-audio"}, options)};
    parec.finish();
    stall.join();
    StopChild(player);
    if (!result.run.started) {
        return result;
    }
    const auto series = OwnLatencies(*result.run.analysis, *parec.analysis, startNs);
    std::vector<double> before, last;
    double peakAt = 0;
    for (const auto& [at, ms] : series) {
        if (at < kStallAfter - 0.5) {
            before.push_back(ms);
        } else if (at < kStallAfter + 4 && ms > result.peak) {
            result.peak = ms;
            peakAt = at;
        }
        if (at > series.back().first - 4) {
            last.push_back(ms);
        }
    }
    std::vector<std::pair<double, double>> draining;
    for (const auto& point : series) {
        if (point.first > peakAt + 1) {
            draining.push_back(point);
        }
    }
    result.points = series.size();
    result.usual = MedianOf(before);
    result.end = MedianOf(last);
    result.slope = Slope(draining);
    return result;
}

// Up to 2 ms a second once the rate has glided there; over the drain, half a
// millisecond a second at least, whatever the machine is doing.
constexpr double kLeastDrain = -0.5;
// 0.2 % of the rate, and what the bursts' wander adds to a fitted slope.
constexpr double kMostDrain = -2.5;

TEST_F(DriftTest, WhatAStallLeftQueuedDrainsAway) {
    if (OnPipeWire()) {
        GTEST_SKIP() << "a frozen PipeWire graph resumes differently from run to run (it drops what it missed, or "
                        "hands it to parec late), so the tool's own latency cannot be told apart there";
    }
    ASSERT_NE(std::getenv("QUORBEL_SERVER_CONTROL"), nullptr) << "run me under tests/pulse/private-server.sh";
    // Each hold-up of the machine longer than the tool's cover adds latency
    // as the server's stall does, as fast as the drain takes it out: such a
    // run proves nothing either way, and goes again.
    StallDrain drain;
    for (int attempt = 0; attempt < 3; ++attempt) {
        drain = MeasureStallDrain();
        if (!drain.run.started || drain.run.machine.count == 0 || drain.slope < kLeastDrain) {
            break;
        }
    }
    ASSERT_TRUE(drain.run.started) << "no FORMAT line: " << drain.run.formatLine;
    ExpectCleanEnd(drain.run);
    Note("latency over parec before the stall ms", drain.usual);
    Note("latency over parec after the stall ms", drain.peak);
    Note("latency over parec at the end ms", drain.end);
    Note("latency change after the stall ms a second", drain.slope);
    ASSERT_GE(drain.points, std::size_t(kRunSeconds * 1e9 / double(kBurstPeriodNs)) - 10);
    ASSERT_GT(drain.peak, drain.usual + 50) << "the stall queued nothing: the run proves nothing";
    if (drain.run.machine.count > 0 && drain.slope >= kLeastDrain) {
        GTEST_SKIP() << StallsText(drain.run.machine) << " in each of three runs: too busy to tell a drain";
    }
    EXPECT_LT(drain.slope, kLeastDrain) << "what queued stayed";
    EXPECT_GT(drain.slope, kMostDrain) << "the drain was faster than the rate change allows";
    EXPECT_GT(drain.end, drain.usual - 10) << "the drain took more than had queued";
}

// The tests below need devices that drift (see PipeDevicesKeepTheirOwnClock).
struct DriftingDeviceTest : DriftTest {
    void SetUp() override {
        DriftTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure() && !PipeDevicesKeepTheirOwnClock()) {
            GTEST_SKIP() << "this server's pipe devices run on its own clock";
        }
    }
};

struct DriftingSinkTest : DriftingDeviceTest, ::testing::WithParamInterface<double> {};

TEST_P(DriftingSinkTest, NoHolesNoDropsAndSteadyPace) {
    const double ppm = GetParam();
    DefaultSinkRestore restore;
    DriftingSink sink(kDriftSink, ppm);
    ASSERT_TRUE(sink.ok()) << sink.error;
    ASSERT_EQ(RunCommand("pactl", {"set-default-sink", kDriftSink}).code, 0);
    auto player = StartContinuousPlayer(kDriftSink, kDriftRate, ppm, Signal{false, 1000.0, -6.0, 0, 0});
    std::this_thread::sleep_for(500ms);

    ParecRun parec(kDriftSink + ".monitor", kDriftRate);
    MeasuredRun run = RunTool({"capture", "macos-system-audio"}, AnalysisOptions{});
    const std::size_t serverHoles = parec.finish();
    ASSERT_TRUE(run.started) << "no FORMAT line: " << run.formatLine;
    const std::string label = "sink " + std::to_string(int(ppm)) + " ppm";
    // The pipe sink renders in bursts, and its reader is a test process that
    // a busy machine (tests run two at a time) stalls now and then for longer
    // than the tool waits, which parec cannot see: sub-millisecond holes, three
    // in one clean-clone run.
    ExpectNoHolesOfItsOwn(run, serverHoles, label, 5);
    ExpectSteadyPace(*run.analysis, label);
    EXPECT_EQ(run.drops.system, 0u);
    ExpectCleanEnd(run);
    StopChild(player);
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftingSinkTest, ::testing::Values(kPpm, -kPpm),
                         [](const auto& info) { return info.param > 0 ? "Fast" : "Slow"; });

// A burst every second on each source, at the same host times: the system
// sink's at 1000 Hz, the microphone's at 2500 Hz (both whole bins of the
// detector, so neither leaks into the other). Where the two land relative to
// each other depends on the start (within some 200 ms), hence the period.
// How fast the offset moves in the steadiest quarter of the seconds: the
// first quartile of its change from one burst pair to the next, per second,
// either way.
double SteadyStepMs(const std::vector<std::pair<double, double>>& series) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < series.size(); ++i) {
        const double seconds = series[i].first - series[i - 1].first;
        if (seconds > 0) {
            steps.push_back(std::abs(series[i].second - series[i - 1].second) / seconds);
        }
    }
    if (steps.empty()) {
        return 0;
    }
    std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 4), steps.end());
    return steps[steps.size() / 4];
}

// The offset after each burst pair, for a run that failed.
std::string OffsetsText(const std::vector<std::pair<double, double>>& series) {
    std::string text = "offsets (s: ms):";
    char item[40];
    for (const auto& [at, ms] : series) {
        std::snprintf(item, sizeof item, " %.1f: %.2f", at, ms);
        text += item;
    }
    return text;
}

TEST_F(DriftingDeviceTest, MixedOppositeDriftsKeepTheirOffset) {
#ifdef QUORBEL_SANITIZED
    // Slowed several times by the sanitizers, the offset drifted with the
    // clocks (0.8 ms a second for 15 s, with the echo canceller on and off
    // alike), as when the pacing does not steer: it steers only seconds a
    // source ran throughout, which such a build seldom has. The release run
    // measures the pacing.
    GTEST_SKIP() << "the pacing steers only whole seconds, which a sanitizer build seldom has";
#endif
    const Signal system{true, 1000.0, -12.0, 1'000'000'000, 30'000'000};
    const Signal microphone{true, 2500.0, -12.0, 1'000'000'000, 30'000'000};
    DefaultSinkRestore restore;
    DriftingSink sink(kDriftSink, kPpm);
    ASSERT_TRUE(sink.ok()) << sink.error;
    DriftingMicrophone mic(kDriftMicrophone, -kPpm, microphone);
    ASSERT_TRUE(mic.ok()) << mic.error;
    ASSERT_EQ(RunCommand("pactl", {"set-default-sink", kDriftSink}).code, 0);
    auto player = StartContinuousPlayer(kDriftSink, kDriftRate, kPpm, system);
    std::this_thread::sleep_for(500ms);

    AnalysisOptions options;
    options.eventFrequencies = {1000.0, 2500.0};
    options.eventDbfs = -12.0;
    // A step of 20 ms (a stalled block behind its reserve) drains for most of
    // the run, leaving too few steady seconds to judge: such a run goes again.
    constexpr double kStallStepMs = 10.0;
    constexpr double kSteadiest = 0.25;  // ms a second
    MeasuredRun run;
    OffsetSummary offsets;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || offsets.maxChangeMs > kStallStepMs); ++attempt) {
        run = RunTool({"capture-mixed", "macos-system-audio", kDriftMicrophone}, options);
        ASSERT_TRUE(run.started) << "no FORMAT line: " << run.formatLine;
        offsets = PairOffsets(run.analysis->events[0], run.analysis->events[1], run.analysis->rate, 500.0);
    }
    Note("mixed burst pairs", double(offsets.pairs));
    Note("mixed offset at start ms", offsets.startMs);
    Note("mixed offset largest change ms", offsets.maxChangeMs);
    Note("mixed offset change at end ms", offsets.endChangeMs);
    EXPECT_GE(offsets.pairs, std::size_t(kRunSeconds) - 5);
    EXPECT_EQ(run.drops.system, 0u);
    EXPECT_EQ(run.drops.microphone, 0u);
    ExpectCleanEnd(run);
    StopChild(player);
    // Drifting apart at 600 ppm moves the offset 0.6 ms every second, in
    // every second. A machine too busy to feed a source for 20 ms moves it
    // at once, by a step that then drains away at up to 2 ms a second; the
    // steadiest seconds tell a loop that holds, unless the steps keep coming.
    const double driftMs = SteadyStepMs(offsets.series);
    Note("mixed offset steadiest change a second ms", driftMs);
    if (run.machine.count > 0 && offsets.maxChangeMs > kStallStepMs && driftMs > kSteadiest) {
        GTEST_SKIP() << StallsText(run.machine) << " in each of three runs: too busy to tell drift from "
                     << "its steps; " << OffsetsText(offsets.series);
    }
    EXPECT_LE(driftMs, kSteadiest) << OffsetsText(offsets.series);
}

}  // namespace
}  // namespace quorbel::test
