// capture-split against a real server: the system audio alone on the left,
// the microphone alone on the right, on one timeline, the left silent
// without the system source, and the run's end as in any capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ToolRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kHeard = 0.1;  // a -12 dBFS tone reads about 0.25
constexpr double kAbsent = 0.002;
// A click on both sources at once lands in both channels this close together.
constexpr double kSameMomentMs = 25;

struct SplitTest : ToolFixture {};

// Both channels of the next `seconds`.
std::pair<std::vector<double>, std::vector<double>> ReadBoth(ToolCapture& capture, double seconds) {
    const std::string pcm = capture.process.readStdout(BytesFor(kRate, seconds), 5s);
    EXPECT_EQ(pcm.size(), BytesFor(kRate, seconds)) << "PCM stopped flowing";
    const std::vector<std::int16_t> samples = Samples(pcm);
    return {Channel(samples, 0), Channel(samples, 1)};
}

void StopCleanly(ToolCapture& capture) {
    ExpectCleanExit(capture, "end of standard input", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(capture.process.readStderrUntilEof(2s), "") << "a split run has nothing to tell";
}

// The first frame from `from` on louder than -20 dBFS; the size when none is.
std::size_t Onset(const std::vector<double>& channel, std::size_t from) {
    const auto loud = std::find_if(channel.begin() + std::ptrdiff_t(from), channel.end(),
                                   [](double sample) { return std::abs(sample) > 0.1; });
    return std::size_t(loud - channel.begin());
}

TEST_F(SplitTest, EachSourceHasAChannelOfItsOwnOnOneTimeline) {
    std::optional<ChildProcess> system(PlayTone("quorbel_out", 44100, 700.0, -12.0));
    std::optional<ChildProcess> voice(PlayTone("quorbel_mic_sink", kRate, 1500.0, -12.0));
    {
        ToolCapture capture = StartToolCapture({"capture-split", "macos-system-audio"}, kRate);
        ASSERT_GE(SecondsUntilTone(capture, 700.0, 5.0), 0.0) << "the system audio never came";
        const auto [left, right] = ReadBoth(capture, 1.0);
        EXPECT_GT(SteadyToneAmplitude(left, kRate, 700.0), kHeard);
        EXPECT_LT(ToneAmplitude(left, kRate, 1500.0), kAbsent) << "the microphone is on the left";
        EXPECT_GT(SteadyToneAmplitude(right, kRate, 1500.0), kHeard);
        EXPECT_LT(ToneAmplitude(right, kRate, 700.0), kAbsent) << "the system audio is on the right";
        StopCleanly(capture);
    }
    {
        ToolCapture capture = StartToolCapture({"capture-split", "__none__"}, kRate);
        capture.process.readStdout(BytesFor(kRate, 0.5), 5s);
        const auto [left, right] = ReadBoth(capture, 1.0);
        EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](double sample) { return sample == 0; }))
            << "without the system source the left channel is silence";
        EXPECT_GT(SteadyToneAmplitude(right, kRate, 1500.0), kHeard);
        StopCleanly(capture);
    }
    system.reset();
    voice.reset();
    // A microphone that is a wire from the output: whatever plays reaches
    // both sources at the same moment.
    ScopedModule wire("module-remap-source", {"source_name=quorbel_wire", "master=quorbel_out.monitor"});
    ToolCapture capture = StartToolCapture({"capture-split", "macos-system-audio", "quorbel_wire"}, kRate);
    capture.process.readStdout(BytesFor(kRate, 0.5), 5s);
    const std::string click = "/tmp/quorbel-click-" + std::to_string(getpid()) + ".wav";
    ASSERT_EQ(RunCommand("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", click, "synth", "0.05", "sine", "1000",
                                 "vol", "0.5"}).code, 0);
    ChildProcess player = ChildProcess::Program(FindProgram("paplay"), {"-d", "quorbel_out", click});
    const auto [left, right] = ReadBoth(capture, 1.5);
    std::remove(click.c_str());
    const std::size_t heardLeft = Onset(left, 0), heardRight = Onset(right, 0);
    ASSERT_LT(heardLeft, left.size()) << "the click never came";
    ASSERT_LT(heardRight, right.size()) << "the click never reached the microphone";
    const double apartMs = (double(heardRight) - double(heardLeft)) * 1000 / kRate;
    Note("a click on both sources: the microphone's channel after the system's, ms", apartMs);
    EXPECT_LT(std::abs(apartMs), kSameMomentMs);
    StopCleanly(capture);
}

}  // namespace
}  // namespace quorbel::test
