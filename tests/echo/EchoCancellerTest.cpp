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

#include "echo/Echo.h"
#include "echo/EchoAlignment.h"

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

// Both channels' energy, or one's: `channel` 0 is the left, 1 the right.
double Energy(const std::vector<StereoFrame>& frames, std::size_t from, std::size_t to, int channel = -1) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += (channel != 1 ? double(frames[i].left) * frames[i].left : 0.0) +
               (channel != 0 ? double(frames[i].right) * frames[i].right : 0.0);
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

// Far end alone for 8 s, then both talking, through a room with a 120 ms
// echo 3 dB below the far end: once the canceller has heard the echo and
// learnt the room, next to nothing of it is left, and the user's voice
// stays, a few decibels quieter at most while the far end talks over it.
// A microphone of two channels that differ has their average's echo taken
// out, in both.
TEST_F(EchoCancellerTest, TakesTheEchoOutAndKeepsTheNearEnd) {
    const std::vector<float> far = FarEnd(kRate * 12, 3);
    std::vector<float> near = FarEnd(kRate * 12, 21);
    std::fill(near.begin(), near.begin() + kRate * 8, 0.0f);
    const auto system = Frames(far);
    const std::vector<float> echoes[2] = {Echo(far, 120 * 48, 0.7f), Echo(far, 123 * 48, 0.5f)};
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "two channels" : "one channel in both");
        EchoCancellerPtr canceller = MakeEchoCanceller();
        ASSERT_NE(canceller, nullptr);
        std::vector<StereoFrame> echo = Frames(echoes[0]), microphone(echo.size());
        const auto nearFrames = Frames(near);
        for (std::size_t i = 0; i < echo.size(); ++i) {
            echo[i].right = stereo ? Frames({echoes[1][i]})[0].right : echo[i].right;
            microphone[i] = {std::int16_t(echo[i].left + nearFrames[i].left),
                             std::int16_t(echo[i].right + nearFrames[i].right)};
        }
        Cancel(*canceller, system, microphone);
        EXPECT_TRUE(EchoCancelling(*canceller));
        EXPECT_EQ(EchoReferenceDelay(*canceller), 0.0) << "an echo within the canceller's reach is left there";
        const std::size_t latency = EchoLatency();
        for (const int right : {0, 1}) {
            const double erle = Db(Energy(echo, kRate * 5, kRate * 8, right) /
                                   Energy(microphone, kRate * 5 + latency, kRate * 8 + latency, right));
            const double kept = Db(Energy(microphone, kRate * 9 + latency, kRate * 12, right) /
                                   Energy(nearFrames, kRate * 9, kRate * 12 - latency, right));
            std::printf("[ measured ] %s channel: echo return loss enhancement, seconds 5 to 8: %.1f dB; "
                        "the near end through double talk: %.1f dB\n", right ? "right" : "left", erle, kept);
            // White noise, its energy up to 24 kHz: 27 to 32 dB measured (speech in the
            // bench's rooms, 32 dB and more).
            EXPECT_GT(erle, 20.0);
            EXPECT_GT(kept, -6.0);
            EXPECT_LT(kept, 1.0) << "the echo stayed";
        }
    }
}

// The user's own voice, with nobody at the far end, or with headphones while
// the far end talks, comes through untouched: the canceller's output is
// used only while the microphone echoes the system audio.
TEST_F(EchoCancellerTest, LeavesAMicrophoneWithoutEchoAlone) {
    std::vector<StereoFrame> voice = Frames(FarEnd(kRate * 8, 11));
    for (std::size_t i = 0; i < voice.size(); i += 2) {
        voice[i].right = std::int16_t(voice[i].right / 2);  // two channels that differ stay apart
    }
    for (bool farEndTalks : {false, true}) {
        SCOPED_TRACE(farEndTalks);
        EchoCancellerPtr canceller = MakeEchoCanceller();
        const std::vector<StereoFrame> system =
            farEndTalks ? Frames(FarEnd(kRate * 8, 3)) : std::vector<StereoFrame>(kRate * 8, StereoFrame{0, 0});
        std::vector<StereoFrame> microphone = voice;
        Cancel(*canceller, system, microphone);
        EXPECT_FALSE(EchoCancelling(*canceller));
        // Untouched, EchoLatency() later: where the canceller's output would be.
        const std::size_t latency = EchoLatency();
        EXPECT_EQ(std::memcmp(microphone.data() + latency, voice.data(), (voice.size() - latency) * sizeof(StereoFrame)),
                  0);
    }
}

// The far end falls silent for a second while the user talks: once the
// room's echo has died away, the microphone goes on as it came, and when
// the far end talks again the echo is taken out as well as before, from the
// first moment.
TEST_F(EchoCancellerTest, RestsWhileTheFarEndIsSilent) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    std::vector<float> far = FarEnd(kRate * 9, 3);
    std::fill(far.begin() + kRate * 6, far.begin() + kRate * 7, 0.0f);
    std::vector<float> heard = Echo(far, 120 * 48, 0.7f);
    const std::vector<float> near = FarEnd(kRate, 21);
    for (std::size_t i = kRate * 68 / 10; i < kRate * 69 / 10; ++i) {
        heard[i] += 0.5f * near[i - kRate * 6];
    }
    const auto system = Frames(far);
    const std::vector<StereoFrame> raw = Frames(heard);
    std::vector<StereoFrame> microphone = raw;
    Cancel(*canceller, system, microphone);
    const std::size_t latency = EchoLatency();
    const std::size_t from = kRate * 68 / 10, to = kRate * 69 / 10;
    EXPECT_EQ(std::memcmp(&microphone[from], &raw[from - latency], (to - from) * sizeof(StereoFrame)), 0);
    // The echo of the far end's first 400 ms back, against the same stretch
    // of it before the pause.
    const auto erle = [&](std::size_t first) {
        return Db(Energy(raw, first, first + kRate * 4 / 10) /
                  Energy(microphone, first + latency, first + latency + kRate * 4 / 10));
    };
    std::printf("[ measured ] echo return loss enhancement after the pause: %.1f dB, before it: %.1f dB\n",
                erle(kRate * 7 + 120 * 48), erle(kRate * 54 / 10 + 120 * 48));
    EXPECT_GT(erle(kRate * 7 + 120 * 48), 20.0);
}

// Headphones for twelve seconds while the far end talks, then speakers: the
// canceller rests once it has heard no echo for a while, and when the echo
// comes it is taken out again within two seconds.
TEST_F(EchoCancellerTest, RestsWithoutAnEchoAndWakesForOne) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    const std::vector<float> far = FarEnd(kRate * 20, 3);
    std::vector<float> heard = Echo(far, 120 * 48, 0.7f);
    std::fill(heard.begin(), heard.begin() + kRate * 12, 0.0f);
    const auto system = Frames(far);
    const std::vector<StereoFrame> raw = Frames(heard);
    std::vector<StereoFrame> microphone = raw;
    std::size_t rested = 0, wakes = 0;
    bool wasResting = false;
    for (std::size_t at = 0; at + kBlock <= system.size(); at += kBlock) {
        CancelEcho(*canceller, &system[at], &microphone[at], kBlock);
        LookForEcho(*canceller);
        rested += EchoResting(*canceller) ? kBlock : 0;
        wakes += wasResting && !EchoResting(*canceller) ? 1 : 0;
        wasResting = EchoResting(*canceller);
    }
    const std::size_t latency = EchoLatency();
    // The first 200 ms window from the echo's start on whose echo is taken 15 dB down.
    double uncancelled = -1;
    for (std::size_t from = kRate * 12; from + kRate / 5 <= raw.size() - latency; from += kRate / 50) {
        if (Db(Energy(raw, from, from + kRate / 5) / Energy(microphone, from + latency, from + latency + kRate / 5)) >
            15.0) {
            uncancelled = double(from - kRate * 12) / kRate;
            break;
        }
    }
    std::printf("[ measured ] rested %.1f s of the 12 without an echo; the echo uncancelled for %.2f s\n",
                double(rested) / kRate, uncancelled);
    EXPECT_GT(rested, kRate * 1) << "never rested";
    EXPECT_LT(rested, kRate * 4) << "rested while there was an echo, or before ten seconds without one";
    EXPECT_EQ(wakes, 1u);
    ASSERT_GE(uncancelled, 0.0) << "the echo was never taken out";
    EXPECT_LT(uncancelled, 2.0);
    EXPECT_TRUE(EchoCancelling(*canceller));
}

// Where the reference goes: it stays while the echo is within the
// canceller's reach behind it, and puts an echo out of it a lead behind.
TEST(EchoCanceller, MovesTheReferenceOnlyForAnEchoOutOfTheCancellersReach) {
    const double lead = double(EchoLead());
    EXPECT_EQ(ReferenceDelayFor(30 * 48, 0), 0.0);
    EXPECT_EQ(ReferenceDelayFor(250 * 48, 0), 0.0);
    EXPECT_EQ(ReferenceDelayFor(600 * 48, 0), 600 * 48 - lead) << "a Bluetooth headset's";
    EXPECT_EQ(ReferenceDelayFor(620 * 48, 600 * 48 - lead), 600 * 48 - lead) << "it crept 20 ms";
    EXPECT_EQ(ReferenceDelayFor(80 * 48, 600 * 48 - lead), 80 * 48 - lead) << "before the reference";
    EXPECT_EQ(ReferenceDelayFor(5 * 48, 0), 0.0) << "nearer than the lead";
    EXPECT_EQ(ReferenceDelayFor(5 * 48000, 0), 48000.0) << "a second at most";
}

// The pump moves the sources against each other: a microphone recorded
// 0.1 % faster than the system audio is stretched in the mix, its echo a
// frame later every thousand, and silence held in place of late audio puts
// what follows later. The reference moves with both, never before the
// system audio itself.
TEST_F(EchoCancellerTest, TheReferenceMovesWithTheSourcesTimelines) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    const std::vector<StereoFrame> silence(kRate, StereoFrame{0, 0});
    std::vector<StereoFrame> microphone = silence;
    TellEchoRates(*canceller, 0.0, 1e-3);
    Cancel(*canceller, silence, microphone);
    EXPECT_NEAR(EchoReferenceDelay(*canceller), 48.0, 0.01);
    TellEchoHeld(*canceller, 0, 480);
    EXPECT_NEAR(EchoReferenceDelay(*canceller), 528.0, 0.01);
    TellEchoHeld(*canceller, 200, 0);
    EXPECT_NEAR(EchoReferenceDelay(*canceller), 328.0, 0.01);
    TellEchoRates(*canceller, 5e-4, -5e-4);
    Cancel(*canceller, silence, microphone);
    EXPECT_NEAR(EchoReferenceDelay(*canceller), 280.0, 0.01);
    TellEchoHeld(*canceller, 1000, 0);
    EXPECT_EQ(EchoReferenceDelay(*canceller), 0.0);
}

// The microphone's audio comes 20 ms late mid-run and the pump holds
// silence in its place: told, the stage moves the reference with it, and
// the echo stays out from the first moment; untold, the canceller has a
// new room to learn.
TEST_F(EchoCancellerTest, SilenceHeldInTheMicrophoneMovesTheReferenceWithIt) {
    const std::vector<float> far = FarEnd(kRate * 9, 3);
    std::vector<float> echo = Echo(far, 120 * 48, 0.7f);
    echo.insert(echo.begin() + kRate * 6, 960, 0.0f);  // the block from 6 s on is silence, then the rest
    echo.resize(far.size());
    const auto system = Frames(far), raw = Frames(echo);
    double erle[2];
    for (const bool told : {false, true}) {
        EchoCancellerPtr canceller = MakeEchoCanceller();
        std::vector<StereoFrame> microphone = raw;
        for (std::size_t at = 0; at + kBlock <= system.size(); at += kBlock) {
            if (told && at == kRate * 6) {
                TellEchoHeld(*canceller, 0, 960);
            }
            CancelEcho(*canceller, &system[at], &microphone[at], kBlock);
            LookForEcho(*canceller);
        }
        const std::size_t from = kRate * 6 + 960, to = kRate * 7;
        erle[told] = Db(Energy(raw, from, to) / Energy(microphone, from + EchoLatency(), to + EchoLatency()));
    }
    std::printf("[ measured ] the second after 20 ms of silence held: echo return loss enhancement "
                "%.1f dB told, %.1f dB untold\n", erle[1], erle[0]);
    EXPECT_GT(erle[1], 20.0);
    EXPECT_GT(erle[1], erle[0] + 6.0);
}

// An echo a Bluetooth headset's 600 ms late is put a lead behind the
// reference, and taken out as well as a near one.
TEST_F(EchoCancellerTest, ReachesALateEcho) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    const std::vector<float> far = FarEnd(kRate * 10, 3);
    const auto system = Frames(far), echo = Frames(Echo(far, 600 * 48, 0.7f));
    std::vector<StereoFrame> microphone = echo;
    Cancel(*canceller, system, microphone);
    EXPECT_EQ(EchoReferenceDelay(*canceller), double(600 * 48 - EchoLead()));
    const double erle = Db(Energy(echo, kRate * 6, kRate * 10 - EchoLatency()) /
                           Energy(microphone, kRate * 6 + EchoLatency(), kRate * 10));
    std::printf("[ measured ] a 600 ms echo: echo return loss enhancement, seconds 6 to 10: %.1f dB\n", erle);
    EXPECT_GT(erle, 30.0);
}

}  // namespace
}  // namespace quorbel
