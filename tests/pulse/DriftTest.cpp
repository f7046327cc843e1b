// Continuous audio stays continuous: a steady tone comes out without holes,
// also from a sink whose clock runs 300 ppm off the host's, and what a
// server's stall left queued drains away. Short versions of bench/holes.sh,
// drift.sh and stall.sh, whose ten-minute runs hold the tool to no hole at all.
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

#include "DriftRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

// parec on the same device meanwhile: the holes the server itself leaves in
// the audio (a PipeWire graph that misses its cycle on a busy machine fills
// it with silence), which the tool can only pass on.
struct ParecRun {
    std::thread thread;
    std::size_t holes = 0;
    std::optional<StreamAnalysis> analysis;

    ParecRun(const std::string& device, std::uint32_t rate, const AnalysisOptions& options = {}) {
        thread = std::thread([this, device, rate, options] {
            auto process = RecordWithParec(device, rate);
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

}  // namespace
}  // namespace quorbel::test
