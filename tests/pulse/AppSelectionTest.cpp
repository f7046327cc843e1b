// Which applications the system source records: the ones the parent chose,
// through their streams' moves and new streams, or all but some; never the
// microphone, and list-apps tells what there is to choose from.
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
// What another application's audio must stay under: 50 dB below the level.
constexpr double kOthersDbfs = kLevelDbfs - 50.0;
// A browser's playback buffer: the server renders a sink in blocks this long.
constexpr const char* kBrowserLatencyMs = "40";

struct AppSelectionTest : ToolFixture {};

double Dbfs(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-9)); }

// A tone played by an application called `app` (its client's name); env
// adds to the player's environment, as "NAME=value".
ChildProcess PlayAppTone(const std::string& app, const std::string& sink, double frequency, double seconds = 30.0,
                         const std::vector<std::string>& env = {}) {
    ScopedEnv name("QUORBEL_TONE_APP", app);
    ScopedEnv latency("QUORBEL_TONE_LATENCY_MS", kBrowserLatencyMs);
    std::vector<std::unique_ptr<ScopedEnv>> more;
    for (const std::string& entry : env) {
        const std::size_t equals = entry.find('=');
        more.push_back(std::make_unique<ScopedEnv>(entry.substr(0, equals).c_str(), entry.substr(equals + 1)));
    }
    return PlayTone(sink, 48000, frequency, kLevelDbfs, seconds);
}

// The server's index of the playback stream of process `pid`; "" when none.
std::string StreamOf(pid_t pid) {
    std::string index;
    for (const std::string& line : Split(Pactl({"list", "sink-inputs"}), '\n')) {
        if (line.starts_with("Sink Input #")) {
            index = line.substr(12);
        } else if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos) {
            return index;
        }
    }
    return "";
}

// Ends the players of application `app` that the test did not start itself.
void StopApp(const std::string& app) {
    bool named = false;
    for (const std::string& line : Split(Pactl({"list", "sink-inputs"}), '\n')) {
        if (line.starts_with("Sink Input #")) {
            named = false;
        } else if (line.find("application.name = \"" + app + "\"") != std::string::npos) {
            named = true;
        } else if (const std::size_t at = line.find("application.process.id = \""); named && at != std::string::npos) {
            kill(pid_t(std::stol(line.substr(at + 26))), SIGKILL);
        }
    }
}

// Levels of `frequency` in each tenth of `seconds` of the capture, in dBFS.
std::vector<double> TenthLevels(ToolCapture& capture, double seconds, double frequency) {
    const std::vector<double> pcm = ReadChannel(capture, seconds);
    const std::size_t tenth = capture.rate / 10;
    std::vector<double> levels;
    for (std::size_t at = 0; at + tenth <= pcm.size(); at += tenth) {
        const std::vector<double> window(pcm.begin() + std::ptrdiff_t(at), pcm.begin() + std::ptrdiff_t(at + tenth));
        levels.push_back(Dbfs(ToneAmplitude(window, capture.rate, frequency)));
    }
    return levels;
}

double Loudest(const std::vector<double>& pcm) {
    double peak = 0;
    for (double sample : pcm) {
        peak = std::max(peak, std::abs(sample));
    }
    return peak;
}

TEST_F(AppSelectionTest, OnlyTheChosenAppIsHeardThroughItsMovesAndNewStreams) {
    ScopedModule headset("module-null-sink", {"sink_name=quorbel_headset", "rate=48000", "norewinds=1"});
    ChildProcess meeting = PlayAppTone("Meeting", "quorbel_out", 1000.0, 30.0, {"QUORBEL_TONE_MOVABLE=1"});
    ChildProcess music = PlayAppTone("Music", "quorbel_headset", 1500.0);
    ChildProcess ping = PlayAppTone("Notifier", "quorbel_out", 2500.0, 30.0, {"PULSE_PROP=media.role=event"});
    std::this_thread::sleep_for(500ms);

    const Outcome listed = RunToEnd(kTool, {"list-apps"});
    EXPECT_EQ(listed.exit.code, 0);
    EXPECT_EQ(listed.err, "");
    std::vector<std::string> apps;  // "pid name binary", decoded
    for (const std::string& line : Split(listed.out, '\n')) {
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string> fields = Split(line, '\t');
        ASSERT_EQ(fields.size(), 4u) << line;
        EXPECT_EQ(fields[0], "APP");
        apps.push_back(fields[1] + " " + Base64Decode(fields[2]) + " " + Base64Decode(fields[3]));
    }
    for (const auto& [app, pid] : {std::pair{"Meeting", meeting.pid()}, std::pair{"Music", music.pid()},
                                   std::pair{"Notifier", ping.pid()}}) {
        const std::string entry = std::to_string(pid) + " " + app + " quorbel_tone_player";
        EXPECT_NE(std::find(apps.begin(), apps.end(), entry), apps.end()) << entry << " not in:\n" << listed.out;
    }

    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio:only=MEETING"});
    ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0) << ServerState();
    std::vector<double> second = ReadChannel(capture, 1.0);
    const double level = Dbfs(SteadyToneIn(capture, second, 1000.0));
    Note("only: the app's level dBFS", level);
    EXPECT_NEAR(level, kLevelDbfs, 1.0);
    EXPECT_LT(Dbfs(SteadyToneIn(capture, second, 1500.0)), kOthersDbfs) << "another app on another sink";
    EXPECT_LT(Dbfs(SteadyToneIn(capture, second, 2500.0)), kOthersDbfs) << "a notification";

    // Moved to the headset: heard again at once, never twice.
    Pactl({"move-sink-input", StreamOf(meeting.pid()), "quorbel_headset"});
    const std::vector<double> moved = TenthLevels(capture, 2.0, 1000.0);
    const auto quiet = std::count_if(moved.begin(), moved.end(), [](double dbfs) { return dbfs < kLevelDbfs - 20; });
    Note("moved: tenths of a second without it", double(quiet));
    EXPECT_LE(quiet, 10) << "its stream moved and was lost";
    EXPECT_LT(*std::max_element(moved.begin(), moved.end()), kLevelDbfs + 2.0) << "recorded twice";
    EXPECT_NEAR(moved.back(), kLevelDbfs, 1.5);

    // A new stream of the same application, mid-run.
    ChildProcess another = PlayAppTone("meeting", "quorbel_out", 3000.0);
    const double heard = SecondsUntilTone(capture, 3000.0, 5.0);
    Note("a new stream of the app: seconds until heard", heard);
    ASSERT_GE(heard, 0.0) << ServerState();
    EXPECT_LT(heard, 2.0);
    ExpectCleanExit(capture, "stdin closed", [&] { capture.process.closeStdin(); });
    EXPECT_EQ(capture.process.readStderrUntilEof(2s), "");
}

TEST_F(AppSelectionTest, AllButTheChosenProcessTreeAndNeverTheMicrophone) {
    ChildProcess meeting = PlayAppTone("Meeting", "quorbel_out", 1000.0);
    ChildProcess microphone = PlayTone("quorbel_mic_sink", 48000, 700.0, kLevelDbfs);
    // A parent whose child plays, as a browser's audio service does.
    ChildProcess family = ChildProcess::Function([] {
        ChildProcess child = PlayAppTone("Child", "quorbel_out", 1500.0, 10.0);
        child.wait(std::chrono::milliseconds(20000));
        return 0;
    });
    std::this_thread::sleep_for(500ms);

    {
        ToolCapture capture =
            StartToolCapture({"capture", "macos-system-audio:exclude=" + std::to_string(family.pid())});
        ASSERT_GE(SecondsUntilTone(capture, 1000.0, 5.0), 0.0) << ServerState();
        const std::vector<double> second = ReadChannel(capture, 1.0);
        EXPECT_NEAR(Dbfs(SteadyToneIn(capture, second, 1000.0)), kLevelDbfs, 1.0);
        EXPECT_LT(Dbfs(SteadyToneIn(capture, second, 1500.0)), kOthersDbfs) << "the excluded parent's child";
        ChildProcess late = PlayAppTone("Late", "quorbel_out", 2500.0);
        const double heard = SecondsUntilTone(capture, 2500.0, 5.0);
        Note("exclude: a new stream, seconds until heard", heard);
        ASSERT_GE(heard, 0.0);
        EXPECT_LT(heard, 2.0);
        ExpectCleanExit(capture, "SIGTERM", [&] { kill(capture.process.pid(), SIGTERM); });
        StopApp("Child");
    }

    ToolCapture capture = StartToolCapture({"capture", "macos-system-audio:only=nosuchapp"});
    std::vector<double> pcm = ReadChannel(capture, 1.0);
    EXPECT_EQ(Loudest(pcm), 0.0) << "a selection of nothing records silence";
    std::optional<ChildProcess> match(PlayAppTone("nosuchapp", "quorbel_out", 2500.0, 1.0));
    ASSERT_GE(SecondsUntilTone(capture, 2500.0, 5.0), 0.0) << "a matching stream is picked up";
    ReadChannel(capture, 2.0);  // the rest of its second, and then some
    EXPECT_TRUE(match->wait(std::chrono::milliseconds(5000)).exited);
    pcm = ReadChannel(capture, 1.5);
    EXPECT_EQ(Loudest(pcm), 0.0) << "its stream ended: silence, never the microphone";
    EXPECT_LT(Dbfs(ToneAmplitude(pcm, capture.rate, 700.0)), -90.0);

    // Killed outright while it records a stream: the server is left as it was.
    const std::string playing = Pactl({"list", "short", "sink-inputs"});
    std::optional<ChildProcess> again(PlayAppTone("nosuchapp", "quorbel_out", 2500.0));
    ASSERT_GE(SecondsUntilTone(capture, 2500.0, 5.0), 0.0);
    EXPECT_EQ(AwaitToolStreams(2, 2.0), 2) << "the pace and the stream";
    kill(capture.process.pid(), SIGKILL);
    capture.process.wait(std::chrono::milliseconds(5000));
    EXPECT_EQ(AwaitToolStreams(0, 5.0), 0) << ServerState();
    again.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Pactl({"list", "short", "sink-inputs"}), playing) << "what plays is as it was";
}

}  // namespace
}  // namespace quorbel::test
