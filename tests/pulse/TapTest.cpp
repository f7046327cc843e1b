// The system source hears every output: a meeting page that plays the far
// end on a headset while the desktop's default output stays the speakers is
// recorded whole, each sink once, and the tool leaves the server as it found it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "ToolRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kLevelDbfs = -12.0;

struct TapTest : ToolFixture {};

double Dbfs(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-9)); }

// The names in a short pactl listing (its second column): what exists, not
// what state it is in.
std::vector<std::string> Names(const std::string& listing) {
    std::vector<std::string> names;
    for (const std::string& line : Split(listing, '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        if (fields.size() >= 2) {
            names.push_back(fields[0] + " " + fields[1]);
        }
    }
    return names;
}

// The level of `frequency` in a second of the capture where it has no holes.
double LevelIn(ToolCapture& capture, double frequency) {
    return Dbfs(SteadyToneIn(capture, ReadChannel(capture, 1.0), frequency));
}

TEST_F(TapTest, AToneOnAnotherSinkIsHeardAtItsLevelBesideTheDefaults) {
    ScopedModule headset("module-null-sink", {"sink_name=quorbel_headset", "rate=48000", "norewinds=1"});
    auto speakers = PlayTone("quorbel_out", 44100, 1000.0, kLevelDbfs);
    std::this_thread::sleep_for(300ms);
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0);
    EXPECT_EQ(AwaitToolStreams(1, 2.0), 1) << "a sink with nothing playing costs a stream";

    std::optional<ChildProcess> farEnd(PlayTone("quorbel_headset", 48000, 1500.0, kLevelDbfs));
    const double heard = SecondsUntilTone(capture, 1500.0, 5.0);
    Note("another sink: seconds until its tone is heard", heard);
    ASSERT_GE(heard, 0.0) << "a tone on another sink was never heard; the server has:\n" << ServerState();
    EXPECT_LT(heard, 3.0);
    capture.process.readStdout(BytesFor(capture.rate, 0.5), 5s);
    // On a busy machine the other sink's stream may fall behind for a
    // moment, which is silence in its share: up to three seconds are read
    // for one that shows its level.
    double other = -200.0, own = -200.0;
    for (int more = 0; more < 3 && std::abs(other - kLevelDbfs) > 1.0; ++more) {
        const std::vector<double> second = ReadChannel(capture, 1.0);
        other = Dbfs(SteadyToneIn(capture, second, 1500.0));
        own = Dbfs(SteadyToneIn(capture, second, 1000.0));
    }
    Note("another sink: its tone's level dBFS", other);
    Note("another sink: the default's tone's level dBFS", own);
    EXPECT_NEAR(other, kLevelDbfs, 1.0);
    EXPECT_NEAR(own, kLevelDbfs, 1.0) << "the default sink's audio was disturbed";
    EXPECT_EQ(AwaitToolStreams(2, 2.0), 2) << ServerState();

    farEnd.reset();  // its stream ends: the sink is dropped, and costs nothing again
    EXPECT_EQ(AwaitToolStreams(1, 5.0), 1) << "a sink that stopped playing is still recorded:\n" << ServerState();
    EXPECT_LT(LevelIn(capture, 1500.0), -60.0);
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(capture.process.readStderrUntilEof(2s), "") << "another sink's coming and going is nothing to tell";
}

// Two loud tones on two sinks add up beyond full scale: the sum saturates at
// 16 bits, as the mix does, and never wraps round.
TEST_F(TapTest, TwoSinksAreSummedAndSaturate) {
    ScopedModule headset("module-null-sink", {"sink_name=quorbel_headset", "rate=48000", "norewinds=1"});
    auto speakers = PlayTone("quorbel_out", 44100, 1000.0, -1.0);
    auto farEnd = PlayTone("quorbel_headset", 48000, 1500.0, -1.0);
    std::this_thread::sleep_for(300ms);
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    ASSERT_GE(SecondsUntilTone(capture, 1500.0, 5.0), 0.0) << ServerState();
    capture.process.readStdout(BytesFor(capture.rate, 0.5), 5s);
    const std::vector<std::int16_t> samples = Samples(capture.process.readStdout(BytesFor(capture.rate, 1.0), 5s));
    std::size_t clipped = 0, wrapped = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        clipped += samples[i] == 32767 || samples[i] == -32768 ? 1 : 0;
        // A sum that wrapped round jumps by nearly the whole range between two frames.
        wrapped += i >= 2 && std::abs(int(samples[i]) - int(samples[i - 2])) > 40000 ? 1 : 0;
    }
    Note("two loud sinks: samples at full scale", double(clipped));
    EXPECT_GT(clipped, 0u) << "the two sinks were not summed";
    EXPECT_EQ(wrapped, 0u) << "the sum wrapped round";
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

// A loopback plays on one sink what another's monitor carries: counting its
// sink too would put that audio in twice, 6 dB louder and smeared. And a
// run killed outright leaves the server exactly as it found it.
TEST_F(TapTest, RelayedAudioIsHeardOnceAndAKilledRunLeavesNothing) {
    ScopedModule headset("module-null-sink", {"sink_name=quorbel_headset", "rate=48000", "norewinds=1"});
    ScopedModule relay("module-loopback", {"source=quorbel_out.monitor", "sink=quorbel_headset", "latency_msec=30"});
    auto speakers = PlayTone("quorbel_out", 44100, 1000.0, kLevelDbfs);
    std::this_thread::sleep_for(500ms);
    const auto modules = Names(Pactl({"list", "short", "modules"}));
    const auto sinks = Names(Pactl({"list", "short", "sinks"}));
    const auto sources = Names(Pactl({"list", "short", "sources"}));
    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio"});
    ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0);
    capture.process.readStdout(BytesFor(capture.rate, 0.5), 5s);
    const double level = LevelIn(capture, 1000.0);
    Note("relayed: the tone's level dBFS", level);
    EXPECT_NEAR(level, kLevelDbfs, 1.0) << "the relayed audio was counted twice";
    EXPECT_EQ(AwaitToolStreams(1, 2.0), 1) << "a relaying sink was recorded:\n" << ServerState();

    capture.process.sendSignal(SIGKILL);
    capture.process.wait(5000ms);
    EXPECT_EQ(AwaitToolStreams(0, 3.0), 0) << ServerState();
    EXPECT_EQ(Names(Pactl({"list", "short", "modules"})), modules);
    EXPECT_EQ(Names(Pactl({"list", "short", "sinks"})), sinks);
    EXPECT_EQ(Names(Pactl({"list", "short", "sources"})), sources);
}

}  // namespace
}  // namespace quorbel::test
