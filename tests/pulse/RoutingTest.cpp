// Where a running IO proc records from when the server changes, how soon a
// failed stream is tried again, and which source is the default input: the
// decisions alone, without a server.
#include <gtest/gtest.h>

#include "platform/pulse/PulseBackend.h"

namespace quorbel::pulse {
namespace {

using std::chrono::milliseconds;

const ServerDefaults kOnB{"b.monitor", "mic", {"a.monitor", "b.monitor", "mic", "usb-mic"}};
const ServerDefaults kNoSink{"", "mic", {"mic", "usb-mic"}};

RouteState Tap(std::string delivering, std::string pending = "") {
    return {Route::DefaultSinkMonitor, "a.monitor", std::move(delivering), std::move(pending)};
}

void ExpectDecision(const RouteState& state, const ServerDefaults& defaults, RouteAction action,
                    const std::string& source = "") {
    const RouteDecision decision = DecideRoute(state, defaults);
    EXPECT_EQ(int(decision.action), int(action));
    EXPECT_EQ(decision.source, source);
}

TEST(RouteDecision, ATapFollowsTheDefaultSinksMonitor) {
    ExpectDecision(Tap("b.monitor"), kOnB, RouteAction::Keep);
    ExpectDecision(Tap("a.monitor"), kOnB, RouteAction::Open, "b.monitor");   // the default moved
    ExpectDecision(Tap("a.monitor", "b.monitor"), kOnB, RouteAction::Keep);   // already on its way
    ExpectDecision(Tap("a.monitor", "c.monitor"), kOnB, RouteAction::Open, "b.monitor");  // moved again
    ExpectDecision(Tap("b.monitor", "c.monitor"), kOnB, RouteAction::CancelPending);      // and back
    ExpectDecision(Tap(""), kOnB, RouteAction::Open, "b.monitor");  // its sink went, or the server came back
}

TEST(RouteDecision, ATapWithoutADefaultSinkKeepsWhatItHasOrHasNothing) {
    ExpectDecision(Tap("a.monitor"), kNoSink, RouteAction::Keep);
    ExpectDecision(Tap("", "b.monitor"), kNoSink, RouteAction::Keep);
    ExpectDecision(Tap(""), kNoSink, RouteAction::Lose);
}

// A microphone unplugged and plugged back, a headset that reconnects, a
// server restarted: the source of that name is recorded again, and no other.
TEST(RouteDecision, ASourceChosenByNameComesBackWhenItIsThere) {
    RouteState named{Route::NamedSource, "usb-mic", "usb-mic", ""};
    ExpectDecision(named, kOnB, RouteAction::Keep);  // a new default source moves nothing
    named.delivering = "";
    ExpectDecision(named, kOnB, RouteAction::Open, "usb-mic");
    ExpectDecision(named, {"b.monitor", "mic", {"b.monitor", "mic"}}, RouteAction::Lose);  // not back yet
    named.pending = "usb-mic";
    ExpectDecision(named, kOnB, RouteAction::Keep);
    // A monitor named explicitly is honoured as given.
    ExpectDecision({Route::NamedSource, "a.monitor", "", ""}, kOnB, RouteAction::Open, "a.monitor");
}

TEST(RouteDecision, TheDefaultInputIsFollowedButNeverOntoAMonitor) {
    RouteState byDefault{Route::DefaultSource, "old-mic", "old-mic", ""};
    ExpectDecision(byDefault, kOnB, RouteAction::Open, "mic");  // make before break
    byDefault.pending = "mic";
    ExpectDecision(byDefault, kOnB, RouteAction::Keep);
    byDefault = {Route::DefaultSource, "old-mic", "mic", "old-mic"};
    ExpectDecision(byDefault, kOnB, RouteAction::CancelPending);  // switched back before it was ready
    // The default source became a monitor: the default input is none.
    const ServerDefaults onlyMonitors{"b.monitor", "", {"a.monitor", "b.monitor"}};
    ExpectDecision({Route::DefaultSource, "mic", "mic", ""}, onlyMonitors, RouteAction::Keep);
    ExpectDecision({Route::DefaultSource, "mic", "", ""}, onlyMonitors, RouteAction::Lose);
    ExpectDecision({Route::DefaultSource, "mic", "", ""}, kOnB, RouteAction::Open, "mic");  // after a lost server
}

SourceSnapshot Source(std::string name, bool monitor) {
    SourceSnapshot source;
    source.name = std::move(name);
    source.monitor = monitor;
    return source;
}

// A machine without a real input makes a sink's monitor its default source.
TEST(DefaultInput, AMonitorIsNeverTheDefaultInput) {
    const std::vector<SourceSnapshot> sources = {Source("speakers.monitor", true), Source("mic", false)};
    EXPECT_EQ(DefaultInput("mic", sources), "mic");
    EXPECT_EQ(DefaultInput("speakers.monitor", sources), "");
    EXPECT_EQ(DefaultInput("", sources), "");
    EXPECT_EQ(DefaultInput("gone", sources), "");
}

TEST(RetrySchedule, DoublesUpToFourSecondsAndStartsOverAfterASuccess) {
    RetrySchedule schedule;
    std::vector<milliseconds> waits;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(NextRetry(schedule));
    }
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1000),
                                                milliseconds(2000), milliseconds(4000), milliseconds(4000),
                                                milliseconds(4000)}));
    schedule = {};  // what a stream that takes over does
    EXPECT_EQ(NextRetry(schedule), milliseconds(250));
}

}  // namespace
}  // namespace quorbel::pulse
