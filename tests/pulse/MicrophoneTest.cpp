// The microphone half of a recording on a living desktop: a sink's monitor is
// never taken for a microphone, a microphone that goes comes back, the
// default input is followed, and a mix is resampled by the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "EchoMeasure.h"
#include "ToolRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kHeard = 0.1;  // a -6 dBFS tone reads about 0.5
constexpr double kAbsent = 0.002;
constexpr const char* kLost = "Microfono non disponibile: registro silenzio finché non torna.";
constexpr const char* kBack = "Microfono di nuovo disponibile.";

struct MicrophoneTest : ToolFixture {};

std::string DefaultSource() {
    std::string name = Pactl({"get-default-source"});
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// Waits for the default source to satisfy done; false after 5 s.
bool AwaitDefaultSource(const std::function<bool(const std::string&)>& done) {
    for (int i = 0; i < 50; ++i) {
        if (done(DefaultSource())) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool IsMonitor(const std::string& source) {
    return source.size() > 8 && source.compare(source.size() - 8, 8, ".monitor") == 0;
}

// The index of the first loaded module of that name ("" when none).
std::string ModuleIndex(const std::string& name) {
    for (const std::string& line : Split(Pactl({"list", "short", "modules"}), '\n')) {
        const std::vector<std::string> fields = Split(line, '\t');
        if (fields.size() >= 2 && fields[1] == name) {
            return fields[0];
        }
    }
    return "";
}

// A machine without a real input: the server makes a sink's monitor its
// default source. Recording that as the microphone would put the system's
// audio into the mix twice.
TEST_F(MicrophoneTest, AMachineWhoseOnlySourcesAreMonitorsHasNoMicrophone) {
    const std::string remap = ModuleIndex("module-remap-source");
    ASSERT_FALSE(remap.empty()) << "the test server has no microphone to take away";
    Pactl({"unload-module", remap});
    ASSERT_TRUE(AwaitDefaultSource(IsMonitor)) << "the default source is " << DefaultSource();

    const Outcome inputs = RunToEnd(kTool, {"list-inputs"});
    EXPECT_EQ(inputs.out, "") << "a sink's monitor was listed as a microphone";
    EXPECT_EQ(inputs.exit.code, 0);
    const Outcome authorize = RunToEnd(kTool, {"authorize-microphone"});
    EXPECT_EQ(authorize.err, "Nessun microfono predefinito disponibile.\n");
    EXPECT_EQ(authorize.exit.code, 1);
    const Outcome mixed = RunToEnd(kTool, {"capture-mixed", "macos-system-audio"});
    EXPECT_EQ(mixed.err, "Microfono selezionato non disponibile: 0\n");
    EXPECT_EQ(mixed.out, "");
    EXPECT_EQ(mixed.exit.code, 1);

    // Named explicitly, a monitor is recorded as asked.
    auto tone = PlayTone("quorbel_mic_sink", 48000, 700.0, -6.0);
    ToolCapture capture = StartToolCapture({"capture-mixed", "__none__", "quorbel_mic_sink.monitor"}, 48000);
    EXPECT_GE(SecondsUntilTone(capture, 700.0, 5.0), 0.0) << "the monitor named as the microphone is not recorded";
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

// A USB headset unplugged and plugged back, a Bluetooth one that reconnects:
// its source goes and comes back under the same name while the server stays.
TEST_F(MicrophoneTest, AMicrophoneUnpluggedAndPluggedBackIsRecordedAgain) {
    const std::vector<std::string> headset = {"source_name=quorbel_usb", "master=quorbel_mic_sink.monitor"};
    std::optional<ScopedModule> usb(std::in_place, "module-remap-source", headset);
    auto system = PlayTone("quorbel_out", 44100, 1000.0, -6.0);
    auto voice = PlayTone("quorbel_mic_sink", 48000, 1500.0, -6.0);
    ToolCapture capture = StartToolCapture({"capture-mixed", "macos-system-audio", "quorbel_usb"}, 48000);
    ASSERT_GE(SecondsUntilTone(capture, 1500.0, 5.0), 0.0) << "the microphone was never heard";
    EXPECT_EQ(AwaitToolStreams(2, 2.0), 2) << ServerState();

    // bench/microphone.sh asks for more of them.
    const char* asked = std::getenv("QUORBEL_BENCH_CYCLES");
    const int cycles = asked != nullptr ? std::max(std::atoi(asked), 1) : 2;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        usb.reset();
        capture.process.readStdout(BytesFor(capture.rate, 0.5), 5s);
        const std::vector<double> gone = ReadChannel(capture, 1.0);
        EXPECT_EQ(capture.process.readStderrLine(5s), kLost);
        EXPECT_LT(SteadyToneIn(capture, gone, 1500.0), kAbsent) << "unplugged, the microphone is still heard";
        EXPECT_GT(SteadyToneIn(capture, gone, 1000.0), kHeard) << "the system audio went with the microphone";

        usb.emplace("module-remap-source", headset);
        const double back = SecondsUntilTone(capture, 1500.0, 10.0);
        Note("microphone back: seconds from its source's return to its tone", back);
        EXPECT_GE(back, 0.0) << "the microphone never came back; the server has:\n" << ServerState();
        ReadChannel(capture, 0.5);
        EXPECT_EQ(capture.process.readStderrLine(5s), kBack);
    }
    EXPECT_EQ(AwaitToolStreams(2, 2.0), 2) << "streams left behind:\n" << ServerState();
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(AwaitToolStreams(0, 2.0), 0) << ServerState();
}

// The user picks another microphone as the default input mid-run: the run
// moves to it, but never onto a sink's monitor, which carries what plays.
TEST_F(MicrophoneTest, TheDefaultInputIsFollowedButNeverOntoAMonitor) {
    ScopedModule headsetSink("module-null-sink", {"sink_name=quorbel_headset_sink", "rate=48000", "norewinds=1"});
    ScopedModule headset("module-remap-source",
                         {"source_name=quorbel_headset", "master=quorbel_headset_sink.monitor"});
    auto laptop = PlayTone("quorbel_mic_sink", 48000, 1500.0, -6.0);
    auto worn = PlayTone("quorbel_headset_sink", 48000, 900.0, -6.0);
    ToolCapture capture = StartToolCapture({"capture-mixed", "__none__"}, 48000);
    ASSERT_GE(SecondsUntilTone(capture, 1500.0, 5.0), 0.0) << "the default input was never heard";

    Pactl({"set-default-source", "quorbel_headset"});
    const double moved = SecondsUntilTone(capture, 900.0, 5.0);
    Note("default input: seconds until the new one is heard", moved);
    ASSERT_GE(moved, 0.0) << "the new default input was never heard; the server has:\n" << ServerState();
    capture.process.readStdout(BytesFor(capture.rate, 0.3), 5s);
    EXPECT_LT(SteadyToneIn(capture, ReadChannel(capture, 1.0), 1500.0), kAbsent) << "the old input is still heard";

    // quorbel_mic_sink's monitor carries the laptop tone: following it would show.
    Pactl({"set-default-source", "quorbel_mic_sink.monitor"});
    if (AwaitDefaultSource(IsMonitor)) {
        capture.process.readStdout(BytesFor(capture.rate, 1.0), 5s);
        const std::vector<double> second = ReadChannel(capture, 1.0);
        EXPECT_GT(SteadyToneIn(capture, second, 900.0), kHeard) << "the input was dropped for a monitor";
        EXPECT_LT(SteadyToneIn(capture, second, 1500.0), kAbsent) << "a sink's monitor was recorded as the microphone";
    } else {
        Note("the server would not make a monitor its default source", 1);
    }

    // The call ends: the laptop's microphone is the default again, and the
    // headset's source goes a moment later, as a Bluetooth profile switch does.
    Pactl({"set-default-source", "quorbel_mic"});
    std::thread hangUp([&headset] {
        std::this_thread::sleep_for(100ms);
        headset.unload();
    });
    const double back = SecondsUntilTone(capture, 1500.0, 5.0);
    hangUp.join();
    Note("default input: seconds until the one switched back to is heard", back);
    EXPECT_GE(back, 0.0) << "the input was not followed back; the server has:\n" << ServerState();
    EXPECT_LT(back, 1.0) << "the input switched back to was heard late";
    EXPECT_EQ(AwaitToolStreams(1, 3.0), 1) << "streams left behind:\n" << ServerState();
    // A switch loses nothing worth telling: standard error has no message.
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(capture.process.readStderrUntilEof(2s), "");
}

// A call on a headset: its sink is the default output, and its microphone
// hears the far end it plays 60 ms later (a loopback), an echo the echo
// stage finds and cancels. When the call ends the laptop's microphone is the
// default input again and the headset goes a moment later: the laptop's is
// heard within a second, whole, and nothing of the far end with it.
TEST_F(MicrophoneTest, TheMicrophoneSwitchedBackToAfterACallIsHeardWhole) {
    DefaultSinkRestore restoreSink;
    ScopedModule headsetSink("module-null-sink", {"sink_name=quorbel_headset_sink", "rate=48000", "norewinds=1"});
    ScopedModule air("module-null-sink", {"sink_name=quorbel_headset_air", "rate=48000", "norewinds=1"});
    std::optional<ScopedModule> leak(std::in_place, "module-loopback",
                                     std::vector<std::string>{"source=quorbel_headset_sink.monitor",
                                                              "sink=quorbel_headset_air", "latency_msec=60",
                                                              "source_dont_move=true", "sink_dont_move=true"});
    std::optional<ScopedModule> headset(std::in_place, "module-remap-source",
                                        std::vector<std::string>{"source_name=quorbel_headset",
                                                                 "master=quorbel_headset_air.monitor"});
    Pactl({"set-default-sink", "quorbel_headset_sink"});
    Pactl({"set-default-source", "quorbel_headset"});
    const std::string far = "/tmp/quorbel-far-" + std::to_string(getpid()) + ".wav";
    ASSERT_EQ(RunCommand("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", far, "synth", "30", "pinknoise", "vol",
                                 "0.3"}).code, 0);
    ChildProcess player = ChildProcess::Program(FindProgram("paplay"), {"-d", "quorbel_headset_sink", far});
    auto laptop = PlayTone("quorbel_mic_sink", 48000, 1500.0, -12.0);
    ToolCapture capture = StartToolCapture({"capture-split", "macos-system-audio"}, 48000);
    const auto voiceOf = [&](double seconds) {
        const std::string pcm = capture.process.readStdout(BytesFor(capture.rate, seconds), 5s);
        return Channel(Samples(pcm), 1);
    };
    voiceOf(6.0);  // the echo found and cancelled
    Pactl({"set-default-source", "quorbel_mic"});
    std::thread hangUp([&] {
        std::this_thread::sleep_for(100ms);
        headset.reset();
        leak.reset();
    });
    double back = -1;
    for (double waited = 0.1; waited < 5.0 && back < 0; waited += 0.1) {
        if (ToneAmplitude(voiceOf(0.1), capture.rate, 1500.0) > 0.2) {  // the -12 dBFS tone whole reads 0.25
            back = waited;
        }
    }
    hangUp.join();
    std::remove(far.c_str());
    Note("after a call: seconds until the laptop's microphone is heard whole", back);
    EXPECT_GE(back, 0.0) << "the laptop's microphone was not heard whole; the server has:\n" << ServerState();
    EXPECT_LT(back, 1.0) << "the microphone switched back to was heard late";
    // What the voice channel holds then is the laptop's tone: no louder than
    // it alone (-15 dB), nothing of the far end added to it.
    const std::vector<double> after = voiceOf(1.0);
    EXPECT_GT(SteadyToneAmplitude(after, capture.rate, 1500.0), 0.2);
    EXPECT_LT(LevelDb(after, 0, after.size()), -14.0) << "the far end came with it";
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

// THD+N of the tones in two seconds of the capture. A busy machine makes a
// PipeWire server without real-time priority garble a monitor now and then
// (measured once: -5 dB over a whole run): up to three tries, the best counts.
double MixThdPlusNoiseDb(ToolCapture& capture, double frequency) {
    double best = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < 3 && !(best < -60.0); ++attempt) {
        best = std::min(best, SteadyThdPlusNoiseDb(ReadChannel(capture, 2.0), capture.rate, {frequency}));
    }
    return best;
}

// A 44.1 kHz output and a 16 kHz headset microphone in one mix. Holding
// samples to step them to 48 kHz leaves grit on every voice (about -28 dB of
// error for a 1 kHz tone); the server's resampler leaves none worth hearing.
TEST_F(MicrophoneTest, AMixIsResampledByTheServer) {
    ScopedModule btSink("module-null-sink",
                        {"sink_name=quorbel_bt_sink", "rate=16000", "channels=1", "norewinds=1"});
    ScopedModule bt("module-remap-source", {"source_name=quorbel_bt", "master=quorbel_bt_sink.monitor"});
    std::optional<ChildProcess> system(PlayTone("quorbel_out", 44100, 1000.0, -6.0));
    std::this_thread::sleep_for(300ms);
    ToolCapture capture = StartToolCapture({"capture-mixed", "macos-system-audio", "quorbel_bt"}, 48000);
    ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0);
    capture.process.readStdout(BytesFor(capture.rate, 1.0), 5s);
    const double fromOutput = MixThdPlusNoiseDb(capture, 1000.0);
    Note("THD+N of a 1 kHz tone from a 44.1 kHz output (dB)", fromOutput);
    EXPECT_LT(fromOutput, -60.0);

    system.reset();
    auto voice = PlayTone("quorbel_bt_sink", 16000, 700.0, -6.0);
    ASSERT_GE(SecondsUntilTone(capture, 700.0, 5.0), 0.0) << "the 16 kHz microphone was never heard";
    capture.process.readStdout(BytesFor(capture.rate, 1.0), 5s);
    const double fromHeadset = MixThdPlusNoiseDb(capture, 700.0);
    Note("THD+N of a 700 Hz tone from a 16 kHz microphone (dB)", fromHeadset);
    EXPECT_LT(fromHeadset, -60.0);
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
}

}  // namespace
}  // namespace quorbel::test
