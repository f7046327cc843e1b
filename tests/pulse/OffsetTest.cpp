// Two sources on clocks of their own keep where their audio lands against
// each other: a mix's system sink and microphone, and a tap's default sink
// and another sink that plays. Short versions of bench/mixed.sh and
// bench/sinks.sh drift, whose ten-minute runs hold the offset within 5 ms.
//
// A burst every second on each source, at the same host times: the first's
// at 1000 Hz, the second's at 2500 Hz (both whole bins of the detector, so
// neither leaks into the other). Where the two land relative to each other
// depends on the start (within some 200 ms), hence the period.
#include <gtest/gtest.h>

#include <thread>

#include "DriftRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

const std::string kOtherDriftSink = "quorbel_drift_other";
const Signal kFirstBursts{true, 1000.0, -12.0, 1'000'000'000, 30'000'000};
const Signal kSecondBursts{true, 2500.0, -12.0, 1'000'000'000, 30'000'000};

// A step of 20 ms (a stalled block behind its reserve) drains for most of a
// run, leaving too few steady seconds to judge: such a run goes again.
constexpr double kStallStepMs = 10.0;
// Drifting apart at 300 ppm moves the offset 0.3 ms every second; held, it moves less.
constexpr double kSteadiestMs = 0.25;

struct OffsetRun {
    MeasuredRun run;
    OffsetSummary offsets;
};

// Runs the tool up to three times, until a run had no stall's step in it.
OffsetRun MeasureOffsets(const std::vector<std::string>& args, const std::string& label) {
    AnalysisOptions options;
    options.eventFrequencies = {kFirstBursts.frequency, kSecondBursts.frequency};
    options.eventDbfs = -12.0;
    OffsetRun measured;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || measured.offsets.maxChangeMs > kStallStepMs); ++attempt) {
        measured.run = RunTool(args, options);
        if (!measured.run.started) {
            return measured;
        }
        const StreamAnalysis& analysis = *measured.run.analysis;
        measured.offsets = PairOffsets(analysis.events[0], analysis.events[1], analysis.rate, 500.0);
    }
    Note(label + " burst pairs", double(measured.offsets.pairs));
    Note(label + " offset at start ms", measured.offsets.startMs);
    Note(label + " offset largest change ms", measured.offsets.maxChangeMs);
    Note(label + " offset change at end ms", measured.offsets.endChangeMs);
    return measured;
}

// Clocks apart move the offset in every second. A machine too busy to feed
// a source for 20 ms moves it at once, by a step that then drains away at
// up to 2 ms a second; the steadiest seconds tell a loop that holds, unless
// the steps keep coming.
void ExpectSteadyOffset(const OffsetRun& measured, const std::string& label) {
    const OffsetSummary& offsets = measured.offsets;
    EXPECT_GE(offsets.pairs, std::size_t(kRunSeconds) - 5);
    ExpectCleanEnd(measured.run);
    const double driftMs = SteadyStepMs(offsets.series);
    Note(label + " offset steadiest change a second ms", driftMs);
    if (measured.run.machine.count > 0 && offsets.maxChangeMs > kStallStepMs && driftMs > kSteadiestMs) {
        GTEST_SKIP() << StallsText(measured.run.machine) << " in each of three runs: too busy to tell drift from "
                     << "its steps; " << OffsetsText(offsets.series);
    }
    EXPECT_LE(driftMs, kSteadiestMs) << OffsetsText(offsets.series);
}

// Slowed several times by the sanitizers, the offset drifted with the clocks
// (0.8 ms a second for 15 s, with the echo canceller on and off alike), as
// when the pacing does not steer: it steers only seconds a source ran
// throughout, which such a build seldom has. The release run measures it.
#ifdef QUORBEL_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizedSkip = "the pacing steers only whole seconds, which a sanitizer build seldom has";

TEST_F(DriftingDeviceTest, MixedOppositeDriftsKeepTheirOffset) {
    if (kSanitized) {
        GTEST_SKIP() << kSanitizedSkip;
    }
    DefaultSinkRestore restore;
    DriftingSink sink(kDriftSink, kPpm);
    ASSERT_TRUE(sink.ok()) << sink.error;
    DriftingMicrophone mic(kDriftMicrophone, -kPpm, kSecondBursts);
    ASSERT_TRUE(mic.ok()) << mic.error;
    ASSERT_EQ(RunCommand("pactl", {"set-default-sink", kDriftSink}).code, 0);
    auto player = StartContinuousPlayer(kDriftSink, kDriftRate, kPpm, kFirstBursts);
    std::this_thread::sleep_for(500ms);

    const OffsetRun measured = MeasureOffsets({"capture-mixed", "macos-system-audio", kDriftMicrophone}, "mixed");
    ASSERT_TRUE(measured.run.started) << "no FORMAT line: " << measured.run.formatLine;
    EXPECT_EQ(measured.run.drops.system, 0u);
    EXPECT_EQ(measured.run.drops.microphone, 0u);
    StopChild(player);
    ExpectSteadyOffset(measured, "mixed");
}

// A meeting page plays the far end on a headset, whose clock is not the
// speakers': what it plays stays where it landed against the default's audio.
TEST_F(DriftingDeviceTest, ASecondSinkOnItsOwnClockKeepsItsOffsetToTheDefault) {
    if (kSanitized) {
        GTEST_SKIP() << kSanitizedSkip;
    }
    DefaultSinkRestore restore;
    DriftingSink sink(kDriftSink, kPpm / 2);
    ASSERT_TRUE(sink.ok()) << sink.error;
    DriftingSink other(kOtherDriftSink, -kPpm / 2);
    ASSERT_TRUE(other.ok()) << other.error;
    ASSERT_EQ(RunCommand("pactl", {"set-default-sink", kDriftSink}).code, 0);
    auto player = StartContinuousPlayer(kDriftSink, kDriftRate, kPpm / 2, kFirstBursts);
    auto otherPlayer = StartContinuousPlayer(kOtherDriftSink, kDriftRate, -kPpm / 2, kSecondBursts);
    std::this_thread::sleep_for(500ms);

    const OffsetRun measured = MeasureOffsets({"capture", "macos-system-audio"}, "two sinks");
    ASSERT_TRUE(measured.run.started) << "no FORMAT line: " << measured.run.formatLine;
    EXPECT_EQ(measured.run.drops.system, 0u);
    StopChild(player);
    StopChild(otherPlayer);
    ExpectSteadyOffset(measured, "two sinks");
}

}  // namespace
}  // namespace quorbel::test
