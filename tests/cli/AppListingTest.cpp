/*
 * Checks what ListApps prints for a scripted set of audio processes: one tab-separated APP line
 * each, giving the PID and the Base64 of the name and of the binary, in list order. A process with
 * no readable name is skipped, while an empty binary still yields a line. An empty world or a
 * failing size query prints nothing and still returns 0.
 */
#include <gtest/gtest.h>

#include "cli/Cli.h"
#include "platform/ScriptedPlatform.h"

namespace quorbel {
namespace {

using scripted::Process;
using scripted::World;

// Base64 keeps tabs and non-ASCII text in a name from clashing with the line's own tab separators.
std::string Line(int pid, const std::string& name, const std::string& binary) {
    return "APP\t" + std::to_string(pid) + "\t" + Base64(name.c_str()) + "\t" + Base64(binary.c_str()) + "\n";
}

// Runs list-apps on world; returns what it printed and checks that it said
// nothing on stderr, returned 0 and released every string once.
std::string List(World world) {
    scripted::ResetWorld(std::move(world));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = ListApps();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, 0);
    const scripted::Leaks leaks = scripted::Outstanding();
    EXPECT_EQ(leaks.strings, 0);
    EXPECT_EQ(leaks.doubleReleases, 0);
    return out;
}

TEST(AppListing, ListsTheAppsThatPlayAndSkipsWhatCannotBeRead) {
    World world;
    world.processes = {Process{0x41, 4242, "Firefox", "firefox-esr"}, Process{0x42, 0, "Spotify", ""},
                       Process{0x43, 77, std::nullopt, "mpv"}, Process{0x44, 78, "Tab audio: «é»\t", "chrome"}};
    EXPECT_EQ(List(world), Line(4242, "Firefox", "firefox-esr") + Line(0, "Spotify", "") +
                               Line(78, "Tab audio: «é»\t", "chrome"));

    EXPECT_EQ(List(World{}), "");
    world.failures["size prs#"] = kAudioHardwareNotRunningError;
    EXPECT_EQ(List(world), "");
}

}  // namespace
}  // namespace quorbel
