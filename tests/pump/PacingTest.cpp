// The pacing policy without a pump: the fill-level controller against a
// simulated source, what a source holds on its pace, and the grace's naps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "capture/Capture.h"
#include "pump/Pacing.h"

namespace quorbel {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point At(std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// A 48 kHz source whose queue is read at exactly the nominal rate: each
// second its level moves by what its device delivers beyond that (its
// clock's error and the offset asked for, which takes effect the next
// second), and the controller sees the second's lowest level, up to a
// millisecond below the level for the fragments' jitter.
struct Simulation {
    FillController controller = FillControllerFor(48000, 480);
    double levelMs = 10.0;  // at the target
    double clockPpm = 0;
    std::mt19937 jitter{7};
    std::vector<double> levels;   // after each second, less the target
    std::vector<double> offsets;  // asked after each second, ppm

    void run(int seconds, double stallMs = 0) {
        levelMs += stallMs;
        std::uniform_real_distribution<double> late(0.0, 1.0);
        for (int second = 0; second < seconds; ++second) {
            const double lowest = levelMs - late(jitter);
            const double offset = SteerStep(controller, lowest - 10.0);
            offsets.push_back(offset * 1e6);
            levelMs += (offset * 1e6 + clockPpm) / 1000.0;
            levels.push_back(levelMs - 10.0);
        }
    }
    double worst(std::size_t from) const {
        double most = 0;
        for (std::size_t i = from; i < levels.size(); ++i) {
            most = std::max(most, std::abs(levels[i]));
        }
        return most;
    }
    double largestStep() const {
        double most = std::abs(offsets.front());
        for (std::size_t i = 1; i < offsets.size(); ++i) {
            most = std::max(most, std::abs(offsets[i] - offsets[i - 1]));
        }
        return most;
    }
};

// Up to 2 ms above its target a level is left alone: that much is how late
// a second's least timely fragment came. Below it only half a millisecond:
// a queue short of its reserve is the next hole.
TEST(FillController, LeavesALevelNearItsTargetAlone) {
    FillController controller = FillControllerFor(48000, 480);
    for (double error : {0.0, 1.9, 2.0, -0.5}) {
        EXPECT_EQ(SteerStep(controller, error), 0.0) << error;
    }
    EXPECT_LT(SteerStep(controller, 2.5), 0.0) << "too much queued: slower";
    controller = FillControllerFor(48000, 480);
    EXPECT_GT(SteerStep(controller, -1.0), 0.0) << "too little: faster";
}

// A crystal 300 ppm off either way is made good within about a minute, and
// its level held within a few milliseconds throughout, by steps of at most
// 200 ppm a second. Two sources of a mix drifting apart this way keep their
// places to within those milliseconds.
TEST(FillController, HoldsADriftingClockAtItsTarget) {
    for (double ppm : {300.0, -300.0}) {
        SCOPED_TRACE(ppm);
        Simulation source;
        source.clockPpm = ppm;
        source.run(180);
        EXPECT_LT(source.worst(0), 5.0);
        EXPECT_LT(source.worst(60), 3.5);
        EXPECT_LT(source.worst(120), 3.0);
        const double settled = std::accumulate(source.offsets.end() - 60, source.offsets.end(), 0.0) / 60.0;
        EXPECT_NEAR(settled, -ppm, 30.0) << "the clock's error made good";
        // A slow clock never eats far into the reserve.
        EXPECT_GT(*std::min_element(source.levels.begin(), source.levels.end()), -2.5);
        EXPECT_LE(source.largestStep(), 200.0 + 1e-9);
    }
}

// What a 100 ms stall left queued is let go at 0.2 % of the rate at most
// (2 ms a second, 3.5 cents of pitch) and no further than the target: it
// teaches the loop no clock error that it would then overshoot by.
TEST(FillController, LetsAStallsBacklogGoGentlyAndNoFurther) {
    Simulation source;
    source.clockPpm = 100;
    source.run(60);
    source.run(120, 100.0);
    for (std::size_t i = 61; i < source.levels.size(); ++i) {
        EXPECT_GE(source.levels[i], source.levels[i - 1] - 2.0 - 1e-9) << "faster than 0.2 % at " << i;
    }
    for (double offset : source.offsets) {
        EXPECT_LE(std::abs(offset), 2000.0 + 1e-9);
    }
    EXPECT_LT(source.levels[60 + 40], 40.0) << "draining";
    EXPECT_GT(*std::min_element(source.levels.begin() + 60, source.levels.end()), -3.0) << "overshot";
    EXPECT_LT(source.worst(60 + 100), 3.0);
}

// A source left short of its reserve (its rate set on a lump at its start,
// a fragment the server skipped) is brought back up to it.
TEST(FillController, BuildsUpASourceShortOfItsReserve) {
    Simulation source;
    source.levelMs = 2.0;
    source.run(120);
    EXPECT_GT(source.offsets.front(), 0.0);
    EXPECT_GT(source.levels[30], -3.0);
    EXPECT_LT(*std::max_element(source.levels.begin(), source.levels.end()), 4.0) << "overshot";
    EXPECT_LT(source.worst(60), 3.5);
}

// Counts the steps told over `seconds` seconds of 50 blocks, each holding
// `held` frames on pace (running when held is not 0).
std::vector<std::int32_t> Told(FillController& controller, int seconds, std::size_t held) {
    std::vector<std::int32_t> told;
    for (int block = 0; block < 50 * seconds; ++block) {
        if (const auto ppm = SteerFill(controller, held != 0 || block % 2 == 0, held)) {
            told.push_back(*ppm);
        }
    }
    return told;
}

// A second of blocks steers once, on its lowest level; the device is told
// only what changes, and a second the source did not run throughout (a hole,
// a start, silence) steers nothing.
TEST(FillController, StepsOnceASecondOnItsLowestLevelAndTellsOnlyChanges) {
    FillController controller = FillControllerFor(48000, 480);
    EXPECT_TRUE(Told(controller, 3, 480 + 48).empty()) << "1 ms over: left alone";
    EXPECT_EQ(Told(controller, 2, 480 + 480), (std::vector<std::int32_t>{-200, -400}));
    EXPECT_EQ(controller.lowest, SIZE_MAX);
    const double offset = controller.offset;
    for (int block = 0; block < 50; ++block) {
        EXPECT_FALSE(SteerFill(controller, false, 0).has_value());
    }
    EXPECT_EQ(controller.offset, offset) << "a silent second";
    EXPECT_TRUE(Told(controller, 1, 0).empty()) << "a second with holes";
    EXPECT_EQ(controller.offset, offset);
}

// A source that keeps its place takes it from its first whole second's
// third highest level (two blocks above it are passed over) and is steered
// on that from then on: a level that swings by a fragment as its deliveries
// come in pairs is left alone, however low it goes between them.
TEST(FillController, KeepsThePlaceItStartedIn) {
    FillController controller = PlaceKeepingController(48000);
    const auto second = [&controller](std::size_t low, std::size_t high) {
        std::optional<std::int32_t> told;
        for (int block = 0; block < 50; ++block) {
            const std::size_t held = block == 7 || block == 30 ? high + 240 : block % 2 == 0 ? low : high;
            told = SteerFill(controller, true, held);
        }
        return told;
    };
    EXPECT_FALSE(second(480, 960).has_value()) << "its place taken";
    EXPECT_EQ(controller.targetFrames, 960u);
    EXPECT_FALSE(second(0, 960).has_value()) << "swinging by 20 ms now";
    ASSERT_TRUE(second(480, 960 + 96).has_value()) << "2 ms late now";
    EXPECT_LT(controller.toldPpm, 0);
    const std::int32_t slower = controller.toldPpm;
    second(480, 960 - 96);
    EXPECT_GT(controller.toldPpm, slower) << "2 ms early now";
}

// A mix's pair, 300 ppm fast and 300 ppm slow, read at the host's pace in
// 20 ms blocks for five minutes. The fast one's device renders three
// fragments at a time for a while, as a sink may, and hands them over
// together once the last is made; then one at a time. Through a quiet
// longer than its pace counts, what it holds on its pace after a block
// swings by a fragment, then holds steady. Kept in their places, the offset
// between the two moves by less than 4 ms while their clocks' errors are
// learnt, and by less than 1 ms after that, when the fast one's deliveries
// change too.
TEST(FillController, KeepsAMixsPairInPlaceWhileTheirDeliveriesChange) {
    struct Source {
        double clock;               // the device's error, a fraction of the rate
        double produced = 0;        // frames made and not handed over
        std::int64_t heldFrames = 960;
        std::uint64_t newestNs = 0;
        FillController controller = PlaceKeepingController(48000);
        double latencyMs() const { return (double(heldFrames) + produced) / 48.0; }
    };
    Source fast{300e-6}, slow{-300e-6};
    double start = 0, learnt = 0, most = 0, mostAfter = 0;
    for (std::int64_t ms = 1; ms <= 300'000; ++ms) {
        const std::uint64_t nowNs = std::uint64_t(ms) * 1'000'000;
        for (Source* source : {&fast, &slow}) {
            source->produced += 48.0 * (1.0 + source->clock + source->controller.toldPpm * 1e-6);
            const double fragments = source == &fast && ms < 150'000 ? 3 : 1;
            if (source->produced >= 480 * fragments) {
                source->heldFrames += std::int64_t(480 * fragments);
                source->produced -= 480 * fragments;
                source->newestNs = nowNs;
            }
        }
        if (ms % 20 != 0) {
            continue;
        }
        for (Source* source : {&fast, &slow}) {
            source->heldFrames -= 960;
            ASSERT_GE(source->heldFrames, 0) << ms;
            const std::size_t held =
                HeldOnPace(std::size_t(source->heldFrames), source->newestNs, 48000, At(std::int64_t(nowNs)));
            SteerFill(source->controller, true, held);
        }
        const double offset = fast.latencyMs() - slow.latencyMs();
        start = ms == 1000 ? offset : start;
        learnt = ms == 60'000 ? offset : learnt;
        most = ms > 1000 ? std::max(most, std::abs(offset - start)) : most;
        mostAfter = ms > 60'000 ? std::max(mostAfter, std::abs(offset - learnt)) : mostAfter;
    }
    EXPECT_LT(most, 4.0);
    EXPECT_LT(mostAfter, 1.0);
    EXPECT_NEAR(fast.controller.toldPpm, -300, 25);
    EXPECT_NEAR(slow.controller.toldPpm, 300, 25);
}

// A source whose 480-frame fragments come on its own clock, 300 ppm slow and
// with the rate made good (as the controller does), read by 20 ms
// blocks for 40 seconds: what its queue holds after each block sweeps
// through a whole fragment as the fragments' times drift against the
// deadlines, and holds steady on its pace.
TEST(HeldOnPace, HoldsSteadyWhileTheFragmentsDriftAgainstTheBlocks) {
    constexpr double kStretch = 1.0 + 300e-6;
    constexpr std::int64_t kStartNs = 1'000'000'000;
    std::size_t rawLow = SIZE_MAX, rawHigh = 0, paceLow = SIZE_MAX, paceHigh = 0;
    std::uint64_t delivered = 0, newestNs = 0;
    std::uint64_t consumed = 0;
    std::int64_t fragment = 0;
    for (std::int64_t block = 2; block <= 2000; ++block) {  // from 40 ms: two fragments kept
        const std::int64_t deadlineNs = kStartNs + block * 20'000'000;
        for (;; ++fragment) {
            const auto cameNs = kStartNs + std::int64_t(double(fragment) * 10'000'000.0 * kStretch);
            if (cameNs > deadlineNs) {
                break;
            }
            delivered = std::uint64_t(double(fragment + 1) * 480.0 * kStretch);
            newestNs = std::uint64_t(cameNs);
        }
        consumed += 960;
        ASSERT_GE(delivered, consumed) << block;
        const std::size_t held = delivered - consumed;
        const std::size_t onPace = HeldOnPace(held, newestNs, 48000, At(deadlineNs));
        rawLow = std::min(rawLow, held), rawHigh = std::max(rawHigh, held);
        paceLow = std::min(paceLow, onPace), paceHigh = std::max(paceHigh, onPace);
    }
    EXPECT_GE(rawHigh - rawLow, 470u);
    EXPECT_LE(paceHigh - paceLow, 4u);
}

TEST(HeldOnPace, CountsNoTimeItDoesNotKnowAndNoQuietBeyondAFragmentOrTwo) {
    EXPECT_EQ(HeldOnPace(700, 0, 48000, At(5'000'000'000)), 700u) << "no time known";
    EXPECT_EQ(HeldOnPace(700, 5'000'000'000, 48000, At(4'000'000'000)), 700u) << "a time after now";
    EXPECT_EQ(HeldOnPace(700, 5'000'000'000, 48000, At(5'005'000'000)), 940u);
    EXPECT_EQ(HeldOnPace(700, 5'000'000'000, 44100, At(5'020'000'000)), 1582u);
    EXPECT_EQ(HeldOnPace(700, 5'000'000'000, 44100, At(5'500'000'000)), 1582u) << "a quiet is not the pace";
}

// A grace that ran out while the pump was catching up is over; one the pump
// was held up in starts again from when the hold-up ended, but only once a
// block.
TEST(GraceNap, AHoldUpInTheWaitStartsTheGraceAgainOnce) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    gStopRequested.store(false);
    const milliseconds length(1000);  // long, so that only the hold-ups below can move it
    const auto start = Clock::now();
    GraceWindow spent = GraceFor(start - 2 * length, start - 2 * length, length);
    EXPECT_FALSE(NapWithinGrace(spent));

    GraceWindow grace = GraceFor(start, start, length);
    const auto resumed = Clock::now();
    grace.looked = resumed - milliseconds(15);  // as if held up since a look
    EXPECT_TRUE(NapWithinGrace(grace));
    EXPECT_GE(grace.end, resumed + length);

    const auto end = grace.end;
    grace.looked -= milliseconds(15);  // held up again: the block waits no longer
    EXPECT_TRUE(NapWithinGrace(grace));
    EXPECT_EQ(grace.end, end);
}

}  // namespace
}  // namespace quorbel
