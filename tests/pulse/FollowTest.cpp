// The system source is the system's output: it follows the default sink
// wherever the user sends it, hears the other sinks that play beside it, and
// never falls back on a microphone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "ToolRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kAbsent = 0.002;

struct FollowTest : ToolFixture {
    DefaultSinkRestore restore;
};

// A second of the capture carries `frequency` once, at -6 dBFS (0.5),
// measured where it has no holes (PipeWire's monitors have their own on a
// busy machine), and the tool records `streams` monitors.
void ExpectHeardOnce(ToolCapture& capture, double frequency, int streams, const std::string& label) {
    capture.process.readStdout(BytesFor(capture.rate, 0.5), 5s);
    const double amplitude = SteadyToneIn(capture, ReadChannel(capture, 1.0), frequency);
    Note(label + ": the tone's amplitude", amplitude);
    EXPECT_NEAR(amplitude, 0.5, 0.06) << label << ": not heard, or heard twice";
    EXPECT_EQ(AwaitToolStreams(streams, 3.0), streams) << label << "; the server has:\n" << ServerState();
}

// The default sink's monitor is always recorded, whatever plays on it, and
// another sink only while something plays there: when the user switches
// outputs the capture follows, and what plays is heard once throughout.
TEST_F(FollowTest, TheCaptureFollowsTheDefaultSinkThereAndBack) {
    ScopedModule other("module-null-sink", {"sink_name=quorbel_other", "rate=48000", "norewinds=1"});
    auto there = PlayTone("quorbel_other", 48000, 1500.0, -6.0);
    std::this_thread::sleep_for(300ms);
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    ASSERT_GE(SecondsUntilTone(capture, 1500.0, 5.0), 0.0) << ServerState();
    ExpectHeardOnce(capture, 1500.0, 2, "before");

    Pactl({"set-default-sink", "quorbel_other"});
    ExpectHeardOnce(capture, 1500.0, 1, "switched");
    Pactl({"set-default-sink", "quorbel_out"});
    ExpectHeardOnce(capture, 1500.0, 2, "switched back");
    // A switch loses nothing worth telling: standard error has no message.
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(capture.process.readStderrUntilEof(2s), "");
}

TEST_F(FollowTest, ANewDefaultSinkAtAnotherRateKeepsTheFormatAndThePitch) {
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    const std::uint32_t otherRate = capture.rate == 44100 ? 48000 : 44100;
    ScopedModule late("module-null-sink",
                      {"sink_name=quorbel_late", "rate=" + std::to_string(otherRate), "norewinds=1"});
    auto tone = PlayTone("quorbel_late", otherRate, 1000.0, -6.0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(SinkRate("quorbel_late"), otherRate) << "the new sink does not run at another rate";
    Pactl({"set-default-sink", "quorbel_late"});
    ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0) << "the new default sink was never heard";
    // Heard before it was the default (another sink that plays): what the
    // pipe held meanwhile is read first, so that the pace is timed live.
    capture.process.readStdout(BytesFor(capture.rate, 1.0), 5s);
    // The stream goes on at the rate it announced; the server converts.
    const auto start = std::chrono::steady_clock::now();
    const std::vector<double> pcm = ReadChannel(capture, 2.0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NEAR(double(pcm.size()) / elapsed, capture.rate, capture.rate * 0.1);
    const double frequency = PeakFrequency(pcm, capture.rate, 800.0, 1200.0);
    Note("new sink at " + std::to_string(otherRate) + " Hz: frequency Hz", frequency);
    EXPECT_NEAR(frequency, 1000.0, 5.0);
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

TEST_F(FollowTest, AnUnloadedSinkGivesSilenceNeverTheMicrophoneUntilAnotherIsDefault) {
    ScopedModule tapped("module-null-sink", {"sink_name=quorbel_tapped", "rate=48000", "norewinds=1"});
    Pactl({"set-default-sink", "quorbel_tapped"});
    auto system = PlayTone("quorbel_tapped", 48000, 1000.0, -6.0);
    // Were the system source to fall back on the default source, this would show.
    auto microphone = PlayTone("quorbel_mic_sink", 48000, 1500.0, -6.0);
    std::this_thread::sleep_for(300ms);
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0);

    tapped.unload();
    // The server picks another default sink, on which nothing plays.
    const std::string fallback = Pactl({"get-default-sink"});
    ASSERT_EQ(fallback.rfind("quorbel_mic_sink", 0), std::string::npos)
        << "the server made the microphone's sink the default: this test proves nothing then";
    capture.process.readStdout(BytesFor(capture.rate, 0.5), 5s);
    const std::vector<double> after = ReadChannel(capture, 2.0);
    EXPECT_LT(ToneAmplitude(after, capture.rate, 1500.0), kAbsent) << "the system source recorded the microphone";
    EXPECT_LT(ToneAmplitude(after, capture.rate, 1000.0), kAbsent);

    ScopedModule back("module-null-sink", {"sink_name=quorbel_back", "rate=48000", "norewinds=1"});
    auto tone = PlayTone("quorbel_back", 48000, 700.0, -6.0);
    Pactl({"set-default-sink", "quorbel_back"});
    EXPECT_GE(SecondsUntilTone(capture, 700.0, 5.0), 0.0) << "the new default sink was never heard; the server has:\n"
                                                         << ServerState();
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

// A user clicking through outputs: each switch opens a stream, and one that
// the next switch overtakes before it is ready must not stay on the server.
TEST_F(FollowTest, RapidSwitchesLeaveOneStreamAndNoneOnceTheRunIsOver) {
    ScopedModule other("module-null-sink", {"sink_name=quorbel_other", "rate=48000", "norewinds=1"});
    auto there = PlayTone("quorbel_other", 48000, 1500.0, -6.0);
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    capture.process.readStdout(BytesFor(capture.rate, 0.3), 5s);
    for (int i = 0; i < 20; ++i) {
        Pactl({"set-default-sink", i % 2 == 0 ? "quorbel_other" : "quorbel_out"});
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 4)));  // some overtake a stream getting ready
    }
    Pactl({"set-default-sink", "quorbel_other"});
    ASSERT_GE(SecondsUntilTone(capture, 1500.0, 5.0), 0.0) << "the last default sink was never heard";
    EXPECT_EQ(AwaitToolStreams(1, 5.0), 1) << "streams left behind:\n" << ServerState();
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(AwaitToolStreams(0, 2.0), 0) << ServerState();
}

// A sink plugged in is often made default the moment it appears (a headset
// does that). PipeWire's pulse server has been seen to keep the old default
// for a running client then, for good; rounds of it make that show.
TEST_F(FollowTest, ASinkMadeDefaultAsItAppearsIsFollowedEveryTime) {
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    const double frequencies[] = {600.0, 900.0, 1300.0, 1700.0, 600.0, 900.0, 1300.0, 1700.0};
    int round = 0;
    for (double frequency : frequencies) {
        const std::string name = "quorbel_plugged" + std::to_string(round++);
        ScopedModule plugged("module-null-sink", {"sink_name=" + name, "rate=48000", "norewinds=1"});
        auto tone = PlayTone(name, 48000, frequency, -6.0);
        Pactl({"set-default-sink", name});
        ASSERT_GE(SecondsUntilTone(capture, frequency, 5.0), 0.0)
            << name << " was never heard; the server has:\n" << ServerState();
    }
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

}  // namespace
}  // namespace quorbel::test
