// A mix recorded on speakers: the microphone hears the system audio again
// through the room, and the far end must be in the recording once. The room
// is simulated (tools/Room.h): the far end plays in the system audio's left
// channel only, and the room writes its echo and the near end into both of
// the microphone's, so the mix's right channel is the microphone's part alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "EchoMeasure.h"
#include "Room.h"
#include "ToolRun.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRate = 48000;
constexpr const char* kMicrophone = "quorbel_room_mic";
constexpr const char* kFarEnd =
    "The quarterly numbers look better than we expected, mostly thanks to the new customers in the north. "
    "We should still keep an eye on the costs of the second warehouse before we plan anything for spring.";
constexpr const char* kNearEnd =
    "Could you share the slides again? I missed the part about the budget, and the chart went by too fast.";

// Under the sanitizers the tool and the room run several times slower, and
// the room's microphone misses its 10 ms ticks now and then: the near end's
// figures then measure the test devices more than the canceller. They are
// noted there, and checked in the release build.
// PipeWire's pipe source, which takes whole graph cycles from the room,
// does the same on a busy machine: there the near end without an echo is
// checked only in a run where parec, recording the same microphone
// meanwhile, heard it whole; the double talk is noted only, and the echo
// is held to less.
#ifdef QUORBEL_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
bool NearEndTells() { return !kSanitized && !OnPipeWire(); }
// What parec's recording of the microphone correlates with its near end at
// least when the room and the server kept faith (measured: 1.000).
constexpr double kFaithfulDevice = 0.99;
// The least echo return loss enhancement from 5 s: 24 to 37 dB measured on
// PulseAudio, 14 to 35 on PipeWire (see above); none without the canceller.
double LeastEchoLossDb() { return OnPipeWire() ? 6.0 : 15.0; }

// bench/echo.sh asks for longer runs and other delays.
double FromEnvironment(const char* name, double fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atof(value) > 0 ? std::atof(value) : fallback;
}

struct EchoTest : ToolFixture {
    void SetUp() override {
        ToolFixture::SetUp();
        char pattern[] = "/tmp/quorbel-echo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_FALSE(FindProgram("espeak-ng").empty()) << "espeak-ng is needed (apt-get install espeak-ng)";
        ASSERT_FALSE(FindProgram("sox").empty()) << "sox is needed (apt-get install sox)";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Speech `seconds` long, repeated as needed, after `lead` seconds of
    // silence, through sox with `format` and `effects` (the rate first).
    std::string speech(const std::string& name, const std::string& text, const std::string& voice,
                       const std::vector<std::string>& format, const std::vector<std::string>& effects,
                       double lead, double seconds) {
        const std::string spoken = dir + "/" + name + "-spoken.wav", out = dir + "/" + name;
        EXPECT_EQ(RunCommand("espeak-ng", {"-v", voice, "-w", spoken, text}).code, 0);
        std::vector<std::string> args{spoken};
        args.insert(args.end(), format.begin(), format.end());
        args.push_back(out);
        args.insert(args.end(), effects.begin(), effects.end());
        for (const std::string& more : std::vector<std::string>{"repeat", "20", "pad", std::to_string(lead), "trim", "0",
                                        std::to_string(lead + seconds)}) {
            args.push_back(more);
        }
        EXPECT_EQ(RunCommand("sox", args).code, 0) << "sox could not make " << out;
        return out;
    }
    // The far end, in the left channel only, as the system plays it.
    std::string farEnd(double lead, double seconds) {
        return speech("far.wav", kFarEnd, "en-us", {"-b", "16"}, {"remix", "1", "0", "rate", "44100"}, lead,
                      seconds);
    }
    // The near end, raw mono at 48 kHz, as the room takes it.
    std::string nearEnd(double lead, double seconds) {
        return speech("near.raw", kNearEnd, "en+f3", {"-t", "raw", "-e", "signed", "-b", "16", "-c", "1"},
                      {"rate", "48000"}, lead, seconds);
    }

    std::string dir;
};

std::vector<double> RawMono(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<double> samples;
    for (std::int16_t sample : Samples(bytes)) {
        samples.push_back(sample / 32768.0);
    }
    return samples;
}

ChildProcess Play(const std::string& file) {
    return ChildProcess::Program(FindProgram("paplay"), {"-d", "quorbel_out", file});
}

// The seconds of CPU the process has used.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::vector<std::string> fields = Split(line.substr(line.rfind(')') + 2), ' ');
    if (fields.size() < 13) {
        return 0;
    }
    return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// Both channels of the next `seconds` of the mix; notes the tool's CPU.
std::pair<std::vector<double>, std::vector<double>> ReadMix(ToolCapture& capture, double seconds) {
    const double cpu = CpuSeconds(capture.process.pid());
    const std::string pcm = capture.process.readStdout(BytesFor(capture.rate, seconds),
                                                       std::chrono::milliseconds(int(seconds * 3000) + 5000));
    EXPECT_EQ(pcm.size(), BytesFor(capture.rate, seconds)) << "PCM stopped flowing";
    Note("the tool's CPU, % of a core", (CpuSeconds(capture.process.pid()) - cpu) * 100 / seconds);
    const std::vector<std::int16_t> samples = Samples(pcm);
    return {Channel(samples, 0), Channel(samples, 1)};
}

void Stop(ToolCapture& capture) {
    ExpectCleanExit(capture, "end of standard input", [&] { capture.process.closeStdin(); });
}

// What the room did that no canceller can follow, noted: a run with any of
// it measures the test device as much as the tool.
void NoteRoomFaults(Room& room) {
    const auto faults = room.stop();
    ASSERT_TRUE(faults.has_value()) << "the room did not tell what it did";
    Note("the room: its echo moved later, ms", double(faults->echoLater) * 1000 / kRate);
    Note("the room: its echo moved earlier, ms", double(faults->echoEarlier) * 1000 / kRate);
    Note("the room: microphone audio lost, ms", double(faults->microphoneLost) * 1000 / kRate);
}

// Far end alone, then both talking: the echo goes, the near end stays.
TEST_F(EchoTest, AnEchoThroughTheRoomIsCancelledAndTheNearEndKept) {
    const double alone = FromEnvironment("QUORBEL_BENCH_SECONDS", 10), both = std::max(alone, 7.0);
    const double delayMs = FromEnvironment("QUORBEL_ECHO_DELAY_MS", 120);
    const double echoDb = -10;  // 10 dB below the near end, which is as loud as the far end
    const std::string near = nearEnd(alone + 1, both + 5);
    Room room(kMicrophone, {"quorbel_out.monitor", delayMs, echoDb, near});
    ASSERT_TRUE(room.ok()) << room.error;
    ChildProcess player = Play(farEnd(0, alone + both + 5));
    ToolCapture capture = StartToolCapture({"capture-mixed", "macos-system-audio", kMicrophone}, 48000);
    const auto mix = ReadMix(capture, alone + both);
    const std::vector<double>& system = mix.first;
    const std::vector<double>& microphone = mix.second;
    Stop(capture);
    NoteRoomFaults(room);

    // Where the near end starts in the mix: it came a little after the room started.
    const std::vector<double> known = RawMono(near);
    const std::size_t end = microphone.size();
    const auto shift = FindShift(microphone, known, 4 * kRate, end - 4 * kRate, end);
    ASSERT_TRUE(shift.has_value()) << "the near end is not in the mix";
    const std::size_t onset = std::size_t((alone + 1) * kRate) - std::min(*shift, std::size_t((alone + 1) * kRate));
    ASSERT_GT(onset, 6 * kRate) << "the near end came too soon: " << *shift;

    // Far end alone: the echo would be echoDb below the system audio of a delay before.
    const std::size_t delay = std::size_t(delayMs * kRate / 1000);
    const auto echoReturnLoss = [&](double from) {
        const std::size_t first = std::size_t(from * kRate), last = onset - kRate / 2;
        return LevelDb(system, first - delay, last - delay) + echoDb - LevelDb(microphone, first, last);
    };
    const double fromFive = echoReturnLoss(5.0);
    Note("echo return loss enhancement from 5 s, dB", fromFive);
    if (onset > 16 * kRate) {
        Note("echo return loss enhancement from 15 s, dB", echoReturnLoss(15.0));
    }
    EXPECT_GT(fromFive, LeastEchoLossDb()) << "the echo is still in the mix";
    EXPECT_GT(LevelDb(system, 0, onset), -40.0) << "the far end is not in the mix";

    // Both talking: the near end comes through.
    const Passage talk = MedianPassage(PassagesByQuarter(microphone, known, 4 * kRate, onset + kRate / 2, end));
    Note("double talk: the near end's gain, dB", talk.gainDb);
    Note("double talk: correlation with the near end", talk.correlation);
    if (NearEndTells()) {
        EXPECT_GT(talk.gainDb, -10.0) << "the canceller took the near end for echo";
        EXPECT_GT(talk.correlation, 0.7);
    }
}

// The near end as the room plays it: from the file's start, over and over,
// with `before` frames of its end ahead of it. On a busy machine the mix may
// start before the room does, and hear the file's start some way in: the
// searches look forward only, and would otherwise find a repeat of the
// phrase that is not the one heard.
std::vector<double> AsTheRoomPlaysIt(const std::vector<double>& file, std::size_t before) {
    std::vector<double> played;
    for (std::size_t i = 0; i < before + 2 * file.size(); ++i) {
        played.push_back(file[(i + 2 * file.size() - before % file.size()) % file.size()]);
    }
    return played;
}

// How far ahead of the file the known near end starts: 4 s; the searches
// for it look that much further than the 4 s they would otherwise.
constexpr std::size_t kBeforeTheRoom = 4 * kRate;
constexpr std::size_t kLongestNearEndShift = 4 * kRate + kBeforeTheRoom;

// The microphone as parec records it meanwhile, with no tool in the path:
// what the room and the server themselves do to the near end.
struct DirectRecording {
    std::string pcm;
    std::thread thread;
    DirectRecording(const std::string& source, double seconds) {
        thread = std::thread([this, source, seconds] {
            ChildProcess parec = RecordWithParec(source, kRate);
            pcm = parec.readStdout(BytesFor(kRate, seconds), std::chrono::milliseconds(int(seconds * 3000) + 5000));
        });
    }
    // Its near end's median passage over the whole recording.
    Passage nearEnd(const std::vector<double>& known) {
        thread.join();
        const std::vector<double> heard = Channel(Samples(pcm), 1);
        return MedianPassage(PassagesByQuarter(heard, known, kLongestNearEndShift, 0, heard.size()));
    }
};

// Headphones: the microphone hears no echo and goes into the mix unchanged,
// alone and while the far end talks, only held back by the canceller's latency.
TEST_F(EchoTest, AMicrophoneWithoutAnEchoGoesIntoTheMixUnchanged) {
    const double half = FromEnvironment("QUORBEL_BENCH_SECONDS", 5);
    const std::string near = nearEnd(0.5, 2 * half + 10);
    Room room(kMicrophone, {"quorbel_out.monitor", 120, std::nullopt, near});
    ASSERT_TRUE(room.ok()) << room.error;
    ChildProcess player = Play(farEnd(half, half + 5));
    ToolCapture capture = StartToolCapture({"capture-mixed", "macos-system-audio", kMicrophone}, 48000);
    DirectRecording direct(kMicrophone, 2 * half);
    const auto mix = ReadMix(capture, 2 * half);
    const std::vector<double>& system = mix.first;
    const std::vector<double>& microphone = mix.second;
    Stop(capture);
    NoteRoomFaults(room);

    const std::vector<double> known = AsTheRoomPlaysIt(RawMono(near), kBeforeTheRoom);
    const std::size_t middle = microphone.size() / 2;
    const std::vector<Passage> alonePassages = PassagesByQuarter(microphone, known, kLongestNearEndShift, 0, middle);
    const std::vector<Passage> withPassages =
        PassagesByQuarter(microphone, known, kLongestNearEndShift, middle, microphone.size());
    const Passage alone = MedianPassage(alonePassages), withFarEnd = MedianPassage(withPassages);
    Note("near end alone: gain, dB", alone.gainDb);
    Note("near end alone: correlation", alone.correlation);
    Note("far end without echo: the near end's gain, dB", withFarEnd.gainDb);
    Note("far end without echo: correlation", withFarEnd.correlation);
    const Passage recorded = direct.nearEnd(known);
    Note("the microphone by parec: the near end's gain, dB", recorded.gainDb);
    Note("the microphone by parec: correlation", recorded.correlation);
    if (NearEndTells() || (!kSanitized && recorded.correlation > kFaithfulDevice)) {
        EXPECT_NEAR(alone.gainDb, 0.0, 1.0);
        // Measured 0.98 to 1 on a busy machine; a canceller that took the
        // near end for echo leaves 0.6 or less.
        EXPECT_GT(alone.correlation, 0.85);
        EXPECT_NEAR(withFarEnd.gainDb, 0.0, 1.0);
        EXPECT_GT(withFarEnd.correlation, 0.85);
    }
    EXPECT_GT(LevelDb(system, middle + kRate / 2, system.size()), -40.0) << "the far end did not play";
}

}  // namespace
}  // namespace quorbel::test
