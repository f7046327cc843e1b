// The echo canceller of a mix, on a simulated room: the far end (noise in
// bursts, as speech comes) as the system audio, its echo in the microphone
// after a delay, with a decaying tail, a few decibels below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "pump/EchoAlignment.h"
#include "pump/EchoCanceller.h"

namespace quorbel {
namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 960;

// Noise in bursts: 400 ms on, 200 ms off, at about -16 dBFS.
std::vector<float> FarEnd(std::size_t frames, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = (i % (kRate * 6 / 10)) < kRate * 4 / 10 ? noise(random) : 0.0f;
    }
    return out;
}

// What the microphone hears of `far`: a copy `delay` frames late at `gain`,
// and two fainter reflections after it.
std::vector<float> Echo(const std::vector<float>& far, std::size_t delay, float gain) {
    std::vector<float> out(far.size(), 0.0f);
    const std::size_t taps[3] = {delay, delay + 240, delay + 700};
    const float weights[3] = {gain, gain * 0.4f, gain * 0.15f};
    for (std::size_t i = 0; i < far.size(); ++i) {
        for (int t = 0; t < 3; ++t) {
            if (i >= taps[t]) {
                out[i] += weights[t] * far[i - taps[t]];
            }
        }
    }
    return out;
}

std::vector<StereoFrame> Frames(const std::vector<float>& mono) {
    std::vector<StereoFrame> frames(mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
        const auto sample = std::int16_t(std::lround(std::clamp(mono[i], -1.0f, 1.0f) * 32767.0f));
        frames[i] = {sample, sample};
    }
    return frames;
}

double Energy(const std::vector<StereoFrame>& frames, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += double(frames[i].left) * frames[i].left + double(frames[i].right) * frames[i].right;
    }
    return sum;
}

double Db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

// The rest of the suite runs with the canceller off; these tests, with it on.
struct EchoCancellerTest : ::testing::Test {
    void SetUp() override { unsetenv("QUORBEL_ECHO_CANCELLER"); }
    void TearDown() override { setenv("QUORBEL_ECHO_CANCELLER", "off", 1); }
};

// Runs the canceller over the whole of both, block by block, in place.
void Cancel(EchoCanceller& canceller, const std::vector<StereoFrame>& system, std::vector<StereoFrame>& microphone) {
    for (std::size_t at = 0; at + kBlock <= system.size(); at += kBlock) {
        CancelEcho(canceller, &system[at], &microphone[at], kBlock);
        LookForEcho(canceller);
    }
}

TEST(EchoAlignment, FindsTheEchoWhereverItIsAndNoneWhereThereIsNone) {
    for (std::size_t delayMs : {40, 120, 300, 650}) {
        SCOPED_TRACE(delayMs);
        const std::vector<float> far = FarEnd(kRate * 3, 5);
        const auto system = Frames(far);
        const auto microphone = Frames(Echo(far, delayMs * 48, 0.7f));
        EchoAlignment alignment = MakeEchoAlignment();
        NoteEchoBlock(alignment, system.data(), microphone.data(), system.size());
        const EchoFinding finding = FindEcho(alignment);
        EXPECT_TRUE(finding.systemSounded);
        ASSERT_TRUE(finding.delay.has_value());
        EXPECT_NEAR(double(*finding.delay), double(delayMs * 48), 12.0);
    }
    // Headphones: the microphone hears someone else.
    EchoAlignment alignment = MakeEchoAlignment();
    const auto system = Frames(FarEnd(kRate * 3, 5));
    const auto other = Frames(FarEnd(kRate * 3, 9));
    NoteEchoBlock(alignment, system.data(), other.data(), system.size());
    EXPECT_TRUE(FindEcho(alignment).systemSounded);
    EXPECT_FALSE(FindEcho(alignment).delay.has_value());
    // A tone that stops while another starts: their edges line up, but the
    // one is no echo of the other.
    EchoAlignment tones = MakeEchoAlignment();
    std::vector<float> played(kRate * 3, 0.0f), heard(kRate * 3, 0.0f);
    for (std::size_t i = 0; i < played.size(); ++i) {
        const bool first = i < played.size() / 2;
        const double phase = 2.0 * std::numbers::pi * (first ? 1000.0 : 700.0) * double(i) / kRate;
        (first ? played : heard)[i] = float(0.5 * std::sin(phase));
    }
    const auto tonePlayed = Frames(played), toneHeard = Frames(heard);
    NoteEchoBlock(tones, tonePlayed.data(), toneHeard.data(), tonePlayed.size());
    EXPECT_FALSE(FindEcho(tones).delay.has_value());
    // A silent far end tells nothing.
    EchoAlignment quiet = MakeEchoAlignment();
    const std::vector<StereoFrame> silence(kRate * 3, StereoFrame{0, 0});
    NoteEchoBlock(quiet, silence.data(), other.data(), silence.size());
    EXPECT_FALSE(FindEcho(quiet).systemSounded);
}

// Far-end single talk through a room with a 120 ms echo, 3 dB below the
// far end: once the canceller has heard the echo and learnt the room, next
// to nothing of it is left.
TEST_F(EchoCancellerTest, TakesTheEchoOutOfTheMicrophone) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    ASSERT_NE(canceller, nullptr);
    const std::vector<float> far = FarEnd(kRate * 12, 3);
    const auto system = Frames(far);
    std::vector<StereoFrame> microphone = Frames(Echo(far, 120 * 48, 0.7f));
    const std::vector<StereoFrame> echo = microphone;
    Cancel(*canceller, system, microphone);
    EXPECT_TRUE(EchoCancelling(*canceller));
    EXPECT_NEAR(double(EchoReferenceDelay(*canceller)), double(110 * 48), 48.0) << "10 ms ahead of the echo";
    const double erle = Db(Energy(echo, kRate * 8, kRate * 12) / Energy(microphone, kRate * 8, kRate * 12));
    std::printf("[ measured ] echo return loss enhancement, seconds 8 to 12: %.1f dB\n", erle);
    EXPECT_GT(erle, 25.0);
}

// The user's own voice, with nobody at the far end, or with headphones while
// the far end talks, comes through untouched: the canceller runs only while
// the microphone echoes the system audio.
TEST_F(EchoCancellerTest, LeavesAMicrophoneWithoutEchoAlone) {
    const std::vector<StereoFrame> voice = Frames(FarEnd(kRate * 8, 11));
    for (bool farEndTalks : {false, true}) {
        SCOPED_TRACE(farEndTalks);
        EchoCancellerPtr canceller = MakeEchoCanceller();
        const std::vector<StereoFrame> system =
            farEndTalks ? Frames(FarEnd(kRate * 8, 3)) : std::vector<StereoFrame>(kRate * 8, StereoFrame{0, 0});
        std::vector<StereoFrame> microphone = voice;
        Cancel(*canceller, system, microphone);
        EXPECT_FALSE(EchoCancelling(*canceller));
        // Untouched, 8 ms later: where the canceller's output would be.
        constexpr std::size_t kLatency = 382;
        EXPECT_EQ(std::memcmp(microphone.data() + kLatency, voice.data(), (voice.size() - kLatency) * sizeof(StereoFrame)),
                  0);
    }
}

// Both talk at once: the echo goes, and the user's voice stays, a few
// decibels quieter at most while the far end talks over it.
TEST_F(EchoCancellerTest, KeepsTheNearEndThroughDoubleTalk) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    const std::vector<float> far = FarEnd(kRate * 12, 3);
    std::vector<float> near = FarEnd(kRate * 12, 21);
    for (std::size_t i = 0; i < kRate * 8; ++i) {
        near[i] = 0.0f;  // the far end alone first, while the canceller learns the room
    }
    const auto system = Frames(far);
    std::vector<float> heard = Echo(far, 80 * 48, 0.7f);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        heard[i] += near[i];
    }
    std::vector<StereoFrame> microphone = Frames(heard);
    Cancel(*canceller, system, microphone);
    // What is left against the near end alone, over the double talk.
    const auto nearFrames = Frames(near);
    const double kept = Db(Energy(microphone, kRate * 9, kRate * 12) / Energy(nearFrames, kRate * 9, kRate * 12));
    std::printf("[ measured ] the near end through double talk: %.1f dB\n", kept);
    EXPECT_GT(kept, -10.0);
    EXPECT_LT(kept, 1.0) << "the echo stayed";
}

// A microphone recorded 0.1 % faster than the system audio is stretched in
// the mix by a frame every thousand: the reference moves with it between
// two looks at the echo, and back, never before the system audio itself.
TEST_F(EchoCancellerTest, TheReferenceMovesWithTheRatesTheSourcesAreRecordedAt) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    ASSERT_NE(canceller, nullptr);
    const std::vector<StereoFrame> silence(kRate, StereoFrame{0, 0});
    std::vector<StereoFrame> microphone = silence;
    TellEchoRates(*canceller, 0.0, 1e-3);
    Cancel(*canceller, silence, microphone);
    EXPECT_NEAR(double(EchoReferenceDelay(*canceller)), 48.0, 1.0);
    TellEchoRates(*canceller, 5e-4, -5e-4);
    Cancel(*canceller, silence, microphone);
    EXPECT_EQ(EchoReferenceDelay(*canceller), 0u);
    Cancel(*canceller, silence, microphone);
    EXPECT_EQ(EchoReferenceDelay(*canceller), 0u);
}

}  // namespace
}  // namespace quorbel
