// A call recorded on speakers: the microphone hears the system audio again
// through the room, and the voice channel of a split must hold the user
// alone, the far end in the recording once. The room is simulated
// (tools/Room.h), a reverberant one of the bench's with a small loudspeaker;
// parec records the microphone beside the tool, as the room made it. A mix's
// microphone without an echo goes into it unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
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
// The least echo return loss enhancement from 5 s in the reverberant room,
// where its noise allows some 33 dB: 30 to 38 dB measured on PulseAudio,
// and on PipeWire (see above); none without the canceller.
double LeastEchoLossDb() { return OnPipeWire() ? 10.0 : 20.0; }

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
    // The far end as the system plays it: a voice, in both channels; or in
    // the left only, so that a mix's right channel is the microphone's part alone.
    std::string farEnd(double lead, double seconds, bool leftOnly) {
        return speech("far.wav", kFarEnd, "en-us", {"-b", "16"}, {"remix", "1", leftOnly ? "0" : "1", "rate", "44100"},
                      lead, seconds);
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
// Whether it did any.
bool NoteRoomFaults(Room& room) {
    const auto faults = room.stop();
    EXPECT_TRUE(faults.has_value()) << "the room did not tell what it did";
    if (!faults) {
        return true;
    }
    Note("the room: its echo moved later, ms", double(faults->echoLater) * 1000 / kRate);
    Note("the room: its echo moved earlier, ms", double(faults->echoEarlier) * 1000 / kRate);
    Note("the room: microphone audio lost, ms", double(faults->microphoneLost) * 1000 / kRate);
    return faults->echoLater + faults->echoEarlier + faults->microphoneLost > 0;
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
    // One of its channels, once it is all there.
    std::vector<double> heard() {
        if (thread.joinable()) {
            thread.join();
        }
        return Channel(Samples(pcm), 1);
    }
    // Its near end's median passage over the whole recording.
    Passage nearEnd(const std::vector<double>& known) {
        const std::vector<double> all = heard();
        return MedianPassage(PassagesByQuarter(all, known, kLongestNearEndShift, 0, all.size()));
    }
};

// Where the near end starts in `heard`, which it came into `lead` seconds
// after the room started (the file's silence before it): found in its last
// four seconds.
std::optional<std::size_t> NearEndOnset(const std::vector<double>& heard, const std::vector<double>& known,
                                        double lead) {
    const std::size_t end = heard.size();
    const auto shift = FindShift(heard, known, 4 * kRate, end - 4 * kRate, end);
    const auto before = std::size_t(lead * kRate);
    if (!shift || *shift >= before) {
        return std::nullopt;
    }
    return before - *shift;
}

// The frame after the last that sounds (above -40 dBFS).
std::size_t SoundEnd(const std::vector<double>& samples) {
    std::size_t end = samples.size();
    while (end > 0 && std::abs(samples[end - 1]) < 0.01) {
        --end;
    }
    return end;
}

// For the listener-like score (bench/echo.sh): the far end, the raw
// microphone and the voice channel over [from, to) of the voice's timeline,
// the raw one `rawAhead` frames ahead of it, as WAV files in `dir`.
void WriteForScore(const std::string& dir, const std::string& what, const std::vector<double>& far,
                   const std::vector<double>& raw, std::ptrdiff_t rawAhead, const std::vector<double>& voice,
                   std::size_t from, std::size_t to) {
    to = std::min({to, from + 20 * kRate, voice.size(), std::size_t(std::ptrdiff_t(raw.size()) - rawAhead)});
    std::vector<double> aligned(raw.begin() + std::ptrdiff_t(from) + rawAhead, raw.begin() + std::ptrdiff_t(to) + rawAhead);
    WriteWav(dir + "/" + what + "-far.wav", std::vector<double>(far.begin() + std::ptrdiff_t(from), far.begin() + std::ptrdiff_t(to)));
    WriteWav(dir + "/" + what + "-mic.wav", aligned);
    WriteWav(dir + "/" + what + "-out.wav", std::vector<double>(voice.begin() + std::ptrdiff_t(from), voice.begin() + std::ptrdiff_t(to)));
}

// Far end alone, then both talking, then the near end alone, through one of
// the bench's rooms (reverberant, with a small loudspeaker and noise; its
// echo almost as loud as the voice, as in a measured call): the voice channel
// holds no far end, and the user's voice stays. bench/echo.sh runs it longer,
// in other rooms and at other delays, and with QUORBEL_ECHO_MIXED another
// build's capture-mixed (QUORBEL_TOOL), the far end in its left channel only.
TEST_F(EchoTest, TheVoiceChannelHoldsNoFarEndAndKeepsTheVoice) {
    const double alone = FromEnvironment("QUORBEL_BENCH_SECONDS", 10), both = std::max(alone, 7.0), last = 5;
    const double delayMs = FromEnvironment("QUORBEL_ECHO_DELAY_MS", 120);
    const char* roomName = std::getenv("QUORBEL_ECHO_ROOM");
    const bool mixed = std::getenv("QUORBEL_ECHO_MIXED") != nullptr;
    const std::string near = nearEnd(alone + 1, both + last + 5);
    Room room(kMicrophone, {"quorbel_out.monitor", delayMs, -3.0, near, roomName != nullptr ? roomName : "reverb45"});
    ASSERT_TRUE(room.ok()) << room.error;
    ChildProcess player = Play(farEnd(0, alone + both, mixed));
    const double seconds = alone + both + last;
    ToolCapture capture =
        StartToolCapture({mixed ? "capture-mixed" : "capture-split", "macos-system-audio", kMicrophone}, 48000);
    DirectRecording direct(kMicrophone, seconds);
    auto mix = ReadMix(capture, seconds);
    std::vector<double>& system = mix.first;
    const std::vector<double>& voice = mix.second;
    if (mixed) {  // the left channel is the far end and the microphone's part added
        std::transform(system.begin(), system.end(), voice.begin(), system.begin(), std::minus<>());
    }
    const std::vector<double> raw = direct.heard();
    Stop(capture);
    const bool faults = NoteRoomFaults(room);

    // The room started the near end alone + 1 s after it started, and the
    // far end played alone + both seconds from about then. A second of
    // silence ahead of the file lets the searches, which look forward only,
    // find a near end that the microphone's latency put later than the run's start.
    std::vector<double> known(kRate, 0.0);
    const std::vector<double> file = RawMono(near);
    known.insert(known.end(), file.begin(), file.end());
    const auto onset = NearEndOnset(voice, known, alone + 2);
    ASSERT_TRUE(onset) << "the near end is not in the voice channel";
    ASSERT_GT(*onset, 6 * kRate) << "the near end came too soon";
    const std::size_t farStop = SoundEnd(system);
    ASSERT_GT(farStop, *onset + kRate) << "the far end did not play";
    // parec started after the tool: where the voice channel's frames are in
    // its recording, from the near end alone, which both have as it came.
    const std::size_t rawEnd = std::min(raw.size(), voice.size()) - kRate / 2;
    const auto rawBehind = FindShift(raw, voice, kRate / 2, rawEnd - 2 * kRate, rawEnd);
    ASSERT_TRUE(rawBehind) << "parec did not record the near end";
    const std::ptrdiff_t rawAhead = -std::ptrdiff_t(*rawBehind);

    // Far end alone: what is left of the echo against the raw microphone's.
    const auto erle = [&](double from) {
        const std::size_t first = *onset - std::size_t((alone + 1 - from) * kRate), last = *onset - kRate / 2;
        return LevelDb(raw, std::size_t(std::ptrdiff_t(first) + rawAhead), std::size_t(std::ptrdiff_t(last) + rawAhead)) -
               LevelDb(voice, first, last);
    };
    const double fromFive = erle(5.0);
    Note("echo return loss enhancement from 5 s, dB", fromFive);
    if (alone >= 16) {
        Note("echo return loss enhancement from 15 s, dB", erle(15.0));
    }
    // Both talking, and the near end alone once the room's echo has died away.
    const Passage talk = MedianPassage(PassagesByQuarter(voice, known, 4 * kRate, *onset + kRate / 2, farStop));
    const Passage lone = MedianPassage(PassagesByQuarter(voice, known, 4 * kRate, farStop + kRate, voice.size()));
    Note("double talk: the near end's gain, dB", talk.gainDb);
    Note("double talk: correlation with the near end", talk.correlation);
    Note("near end alone: gain, dB", lone.gainDb);
    Note("near end alone: correlation", lone.correlation);
    if (const char* dump = std::getenv("QUORBEL_ECHO_DUMP")) {
        const std::size_t first = *onset - std::size_t((alone - 4) * kRate);
        WriteForScore(dump, "st", system, raw, rawAhead, voice, first, *onset - kRate / 2);
        WriteForScore(dump, "dt", system, raw, rawAhead, voice, *onset + kRate / 2, farStop);
        WriteForScore(dump, "nst", system, raw, rawAhead, voice, farStop + kRate, voice.size());
    }
    if (faults) {
        return;  // the room moved its echo or lost audio: the figures measure it as much as the tool
    }
    EXPECT_GT(fromFive, LeastEchoLossDb()) << "the far end is still in the voice channel";
    if (NearEndTells()) {
        EXPECT_GT(talk.gainDb, -10.0) << "the canceller took the near end for echo";
        EXPECT_GT(talk.correlation, 0.7);
        EXPECT_NEAR(lone.gainDb, 0.0, 1.0);
        EXPECT_GT(lone.correlation, 0.85);
    }
}

// Headphones: the microphone hears no echo and goes into the mix unchanged,
// alone and while the far end talks, only held back by the canceller's latency.
TEST_F(EchoTest, AMicrophoneWithoutAnEchoGoesIntoTheMixUnchanged) {
    const double half = FromEnvironment("QUORBEL_BENCH_SECONDS", 5);
    const std::string near = nearEnd(0.5, 2 * half + 10);
    Room room(kMicrophone, {"quorbel_out.monitor", 120, std::nullopt, near});
    ASSERT_TRUE(room.ok()) << room.error;
    ChildProcess player = Play(farEnd(half, half + 5, true));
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
