// Which other sinks a tap records, and how what they bring waits to be
// added to the default sink's fragments: the decisions alone, without a server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "platform/pulse/PulseBackend.h"

namespace quorbel::pulse {
namespace {

SinkSnapshot Sink(std::uint32_t index, const std::string& name) {
    SinkSnapshot sink;
    sink.index = index;
    sink.name = name;
    sink.monitorSource = name + ".monitor";
    return sink;
}

const std::vector<SinkSnapshot> kSinks = {Sink(1, "speakers"), Sink(2, "headset"), Sink(3, "hdmi")};

TEST(PlayingMonitors, EverySinkSomethingPlaysOnButTheDefault) {
    using Monitors = std::vector<std::string>;
    // The far end of a call on the headset, a notification on the speakers.
    const std::vector<SinkInputSnapshot> call = {{2, false, false}, {1, false, false}};
    EXPECT_EQ(PlayingMonitors(call, kSinks, "speakers.monitor"), (Monitors{"headset.monitor"}));
    EXPECT_EQ(PlayingMonitors(call, kSinks, "headset.monitor"), (Monitors{"speakers.monitor"}));
    EXPECT_TRUE(PlayingMonitors({}, kSinks, "speakers.monitor").empty()) << "nothing plays: nothing costs";
    // A paused stream may sound again, but a corked one gives nothing.
    EXPECT_TRUE(PlayingMonitors({{2, true, false}}, kSinks, "speakers.monitor").empty());
    // A loopback or a combine sink plays what is on another monitor already.
    EXPECT_TRUE(PlayingMonitors({{3, false, true}}, kSinks, "speakers.monitor").empty());
    EXPECT_EQ(PlayingMonitors({{3, false, true}, {3, false, false}}, kSinks, "speakers.monitor"),
              (Monitors{"hdmi.monitor"}));
    EXPECT_TRUE(PlayingMonitors({{9, false, false}}, kSinks, "speakers.monitor").empty()) << "a sink that went";
}

// A sink made into a microphone (a remapped monitor, a virtual cable into a
// meeting) is the microphone's feed, not an output: recorded as one too,
// what it carries would be in a mix twice. A loopback into another sink, or
// a client's recording of a monitor, makes no microphone.
TEST(PlayingMonitors, ASinkFeedingAMicrophoneIsNoOutput) {
    using Monitors = std::vector<std::string>;
    const std::vector<Maker> sources = {{7, ""}, {PA_INVALID_INDEX, "filter-12"}};
    const std::vector<SourceOutputSnapshot> outputs = {
        {"headset.monitor", false, {7, ""}},                  // module-remap-source on PulseAudio
        {"hdmi.monitor", false, {PA_INVALID_INDEX, "filter-12"}},  // its PipeWire kind
        {"speakers.monitor", false, {9, ""}},                 // a loopback: it made no source
        {"speakers.monitor", true, {0, ""}}};                 // parec
    const Monitors feeds = MicrophoneFeeds(outputs, sources);
    EXPECT_EQ(feeds, (Monitors{"headset.monitor", "hdmi.monitor"}));
    const std::vector<SinkInputSnapshot> everywhere = {{1, false, false}, {2, false, false}, {3, false, false}};
    EXPECT_EQ(PlayingMonitors(everywhere, kSinks, "", feeds), (Monitors{"speakers.monitor"}));
}

std::vector<float> Frames(std::initializer_list<float> lefts) {
    std::vector<float> frames;
    for (float left : lefts) {
        frames.push_back(left);
        frames.push_back(-left);
    }
    return frames;
}

std::vector<float> Lefts(const std::vector<float>& frames) {
    std::vector<float> lefts;
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        lefts.push_back(frames[i]);
    }
    return lefts;
}

// Added only once its reserve is in; running dry, it waits for its reserve
// again, and its share meanwhile is silence: the default's audio passes
// untouched, never held up.
TEST(ExtraQueue, AddsOnceItsReserveIsInAndItsGapsAreSilence) {
    ExtraQueue queue;
    queue.reset(8, 3);
    std::vector<float> out = Frames({1, 1, 1, 1});
    queue.push(Frames({10, 20}).data(), 2);
    EXPECT_EQ(queue.addTo(out.data(), 4), 0u);
    EXPECT_EQ(Lefts(out), (std::vector<float>{1, 1, 1, 1}));
    queue.push(Frames({30}).data(), 1);
    EXPECT_EQ(queue.addTo(out.data(), 2), 2u);
    EXPECT_EQ(Lefts(out), (std::vector<float>{11, 21, 1, 1}));
    out = Frames({0, 0, 0});
    EXPECT_EQ(queue.addTo(out.data(), 3), 1u) << "ran dry";
    EXPECT_EQ(Lefts(out), (std::vector<float>{30, 0, 0}));
    queue.push(Frames({40}).data(), 1);
    out = Frames({0});
    EXPECT_EQ(queue.addTo(out.data(), 1), 0u) << "its reserve first";
    queue.push(nullptr, 2);  // a hole in what it brought: silence of its length
    out = Frames({0, 0, 0});
    EXPECT_EQ(queue.addTo(out.data(), 3), 3u);
    EXPECT_EQ(Lefts(out), (std::vector<float>{40, 0, 0}));
}

// Bounded: a sink whose audio is not taken keeps the newest of it.
TEST(ExtraQueue, KeepsItsNewestFramesWithinItsBound) {
    ExtraQueue queue;
    queue.reset(4, 1);
    queue.push(Frames({1, 2, 3, 4, 5, 6}).data(), 6);
    EXPECT_EQ(queue.count, 4u);
    EXPECT_EQ(queue.dropped, 2u);
    std::vector<float> out = Frames({0, 0, 0, 0});
    EXPECT_EQ(queue.addTo(out.data(), 4), 4u);
    EXPECT_EQ(Lefts(out), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(out[1], -3.0f) << "the right channel goes along";
}

}  // namespace
}  // namespace quorbel::pulse

namespace quorbel::pulse {
namespace {

PlaybackStreamSnapshot Stream(std::uint32_t index, const std::string& pid, const std::string& name,
                              const std::string& binary, const std::string& appId = "") {
    PlaybackStreamSnapshot stream;
    stream.index = index;
    stream.pid = pid;
    stream.name = name;
    stream.binary = binary;
    stream.appId = appId;
    return stream;
}

// A browser (100) whose audio service (101) plays, a Flatpak app seen by its
// sandbox's PID, a player, and a loopback that a module made.
std::int32_t ParentInTree(std::int32_t pid) {
    switch (pid) {
        case 101: return 100;
        case 100: return 10;
        case 300: return 10;
        case 10: return 1;
        default: return 0;
    }
}

std::vector<PlaybackStreamSnapshot> Desktop() {
    PlaybackStreamSnapshot loopback = Stream(9, "", "", "");
    loopback.client = false;
    PlaybackStreamSnapshot filter = Stream(8, "300", "mpv", "mpv");
    filter.linkGroup = "filter-chain-1";
    return {Stream(1, "101", "Chromium", "chromium"), Stream(2, "2", "Spotify", "spotify", "com.spotify.Client"),
            Stream(3, "300", "mpv Media Player", "mpv"), loopback, filter, Stream(4, "pid?", "Firefox", "firefox-esr")};
}

TEST(AppSelection, APidTakesItsDescendantsANameItsWordsWhateverTheCase) {
    using Indexes = std::vector<std::uint32_t>;
    const auto only = [](std::vector<PlaybackApp> apps) {
        return SelectedStreams(Desktop(), {TapSelection::Mode::Only, std::move(apps)}, ParentInTree);
    };
    EXPECT_EQ(only({{100, "", ""}}), (Indexes{1})) << "the browser's audio service is the browser's";
    EXPECT_EQ(only({{101, "", ""}}), (Indexes{1}));
    EXPECT_EQ(only({{10, "", ""}}), (Indexes{1, 3})) << "a session's processes";
    EXPECT_EQ(only({{0, "COM.SPOTIFY.CLIENT", ""}}), (Indexes{2})) << "a sandbox's app by its ID";
    EXPECT_EQ(only({{0, "firefox-esr", ""}}), (Indexes{4}));
    EXPECT_EQ(only({{0, "mpv media player", ""}, {0, "chromium", ""}}), (Indexes{1, 3}));
    EXPECT_EQ(only({{0, "mpv media", ""}}), Indexes{}) << "a name is matched whole";
    EXPECT_EQ(only({{4, "", ""}}), Indexes{}) << "a PID that is no number matches none";
    EXPECT_EQ(only({}), Indexes{});
    EXPECT_EQ(SelectedStreams(Desktop(), {TapSelection::Mode::Exclude, {{100, "", ""}}}, ParentInTree),
              (Indexes{2, 3, 4}))
        << "never a stream the server made itself";
}

TEST(AppSelection, ListedAppsAreEachOnceAndKeepTheirWordsThroughTheirKey) {
    std::vector<PlaybackStreamSnapshot> streams = Desktop();
    streams.push_back(Stream(5, "101", "Chromium", "chromium"));
    const std::vector<PlaybackApp> apps = AppsOf(streams);
    EXPECT_EQ(apps, (std::vector<PlaybackApp>{{101, "Chromium", "chromium"},
                                              {2, "Spotify", "spotify"},
                                              {300, "mpv Media Player", "mpv"},
                                              {0, "Firefox", "firefox-esr"}}));
    for (const PlaybackApp& app : apps) {
        EXPECT_EQ(AppOfKey(AppKey(app)), app);
    }
    EXPECT_EQ(AppOfKey(AppKey({0, "", "a\tb"})), (PlaybackApp{0, "", "a\tb"}));
    EXPECT_GT(ParentProcess(std::int32_t(getpid())), 0) << "this test's own parent";
    EXPECT_EQ(ParentProcess(0), 0);
}

}  // namespace
}  // namespace quorbel::pulse
