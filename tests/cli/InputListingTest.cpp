/*
 * Tests the command that prints the input devices, run against the scripted platform. Each test
 * builds a World of devices, scripted failures and null results, and the fixture's List resets the
 * platform to it, captures what ListInputs prints, and checks for an empty stderr, status 0, and
 * that no string was left unreleased or released twice. Expected output comes from Line: one
 * tab-separated INPUT line per listed device. Several tests also read the platform's call log to
 * check which strings were released, and in what order.
 */
#include <gtest/gtest.h>

#include "cli/Cli.h"
#include "platform/ScriptedPlatform.h"

namespace quorbel {
namespace {

using scripted::Device;
using scripted::World;

// With only these fields set, the device is listed (the first test shows it). Each test changes a
// single field to trigger one reason for skipping.
Device Input(AudioObjectID id, const std::string& uid, const std::string& name) {
    Device device;
    device.id = id;
    device.uid = uid;
    device.name = name;
    device.format = scripted::FloatFormat(48000, 2);
    return device;
}

// The expected line for a listed device: INPUT, then the UID and the name, each in Base64,
// separated by tabs and ended by a newline.
std::string Line(const std::string& uid, const std::string& name) {
    return "INPUT\t" + Base64(uid.c_str()) + "\t" + Base64(name.c_str()) + "\n";
}

class InputListing : public ::testing::Test {
protected:
    // Runs list-inputs on world; returns what it printed and checks that it
    // said nothing on stderr, returned 0 and released every string once.
    std::string List(World world) {
        // Resetting before the capture joins threads left over from earlier runs and clears the
        // call log and strings. Outstanding below then counts only what this run created.
        scripted::ResetWorld(std::move(world));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = ListInputs();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(status, 0);
        const scripted::Leaks leaks = scripted::Outstanding();
        EXPECT_EQ(leaks.strings, 0);
        EXPECT_EQ(leaks.doubleReleases, 0);
        return out;
    }
};

// The output follows the platform's list, not the IDs: 0x12 comes before 0x11. For each device,
// the name string is released before the UID string.
TEST_F(InputListing, ListsInputDevicesInPlatformOrder) {
    World world;
    world.devices = {Input(0x12, "Y", "Ypsilon"), Input(0x11, "X", "Ics"), Input(0x13, "Z", "Zeta")};
    EXPECT_EQ(List(world), Line("Y", "Ypsilon") + Line("X", "Ics") + Line("Z", "Zeta"));
    EXPECT_EQ(scripted::CallsStartingWith({"CFRelease"}),
              (std::vector<std::string>{"CFRelease lnam@0x12", "CFRelease uid@0x12", "CFRelease lnam@0x11",
                                        "CFRelease uid@0x11", "CFRelease lnam@0x13", "CFRelease uid@0x13"}));
}

TEST_F(InputListing, NothingWhenTheDeviceListIsEmptyOrUnreadable) {
    EXPECT_EQ(List(World{}), "");

    World world;
    world.devices = {Input(0x11, "X", "Ics")};
    // A failure key without "@object" applies to any object, because FailureFor falls back to the
    // bare op. Here the device-list size query fails, nothing is printed, and the status is still
    // 0.
    world.failures["size dev#"] = kAudioHardwareNotRunningError;
    EXPECT_EQ(List(world), "");

    // Replacing the map lets the size query succeed while the list read itself fails.
    world.failures = {{"get dev#", kAudioHardwareUnspecifiedError}};
    EXPECT_EQ(List(world), "");
}

TEST_F(InputListing, SkipsDevicesWithoutInputStreams) {
    World world;
    Device outputOnly = Input(0x11, "out", "Cuffie");
    outputOnly.inputBuffers = 0;
    Device tooSmall = Input(0x12, "small", "Piccolo");
    // Sixteen bytes cannot hold the buffer count plus one whole AudioBuffer, so the device counts
    // as having no input stream.
    tooSmall.configurationSize = 16;
    Device noChannels = Input(0x13, "silent", "Muto");
    noChannels.inputChannels = 0;
    world.devices = {outputOnly, tooSmall, noChannels};
    // The zero-channel device is still listed: having a buffer entry is what counts, not its
    // channel count.
    EXPECT_EQ(List(world), Line("silent", "Muto"));
}

// A sink's monitor is hidden by the platform: it hears what plays, not the
// room. A device whose 'hidn' cannot be read is no monitor that we know of.
TEST_F(InputListing, SkipsHiddenDevices) {
    World world;
    Device monitor = Input(0x11, "speakers.monitor", "Monitor of Speakers");
    monitor.hidden = true;
    world.devices = {monitor, Input(0x12, "mic", "Mic"), Input(0x13, "usb", "USB")};
    // A hidden flag that cannot be read keeps the device in the list.
    world.failures["get hidn@0x13"] = kAudioHardwareUnknownPropertyError;
    EXPECT_EQ(List(world), Line("mic", "Mic") + Line("usb", "USB"));
    // The hidden check comes before the UID read, so a hidden device never has a UID string
    // created for it.
    EXPECT_TRUE(scripted::CallsStartingWith({"get uid @0x11"}).empty()) << "a hidden device's UID was read";
}

TEST_F(InputListing, SkipsDevicesWhoseQueriesFail) {
    World world;
    world.devices = {Input(0x11, "a", "A"), Input(0x12, "b", "B"), Input(0x13, "c", "C"), Input(0x14, "d", "D"),
                     Input(0x15, "e", "E"), Input(0x16, "f", "F")};
    // Devices 0x11 to 0x15 each fail at a different step: the per-device size query, the read that
    // follows it, the UID read, a null UID, and the name read. Only 0x16 gets through.
    world.failures["size slay@0x11"] = kAudioHardwareUnknownPropertyError;
    world.failures["get slay@0x12"] = kAudioHardwareUnspecifiedError;
    world.failures["get uid @0x13"] = kAudioHardwareUnspecifiedError;
    world.nullResults.insert("get uid @0x14");
    world.failures["get lnam@0x15"] = kAudioHardwareUnspecifiedError;
    // 0x13 and 0x14 never got a UID string, and 0x15 got one before its name failed. So 0x15's UID
    // is the only extra release.
    EXPECT_EQ(List(world), Line("f", "F"));
    // The UID read before the failing name read is given back.
    EXPECT_EQ(scripted::CallsStartingWith({"CFRelease"}),
              (std::vector<std::string>{"CFRelease uid@0x15", "CFRelease lnam@0x16", "CFRelease uid@0x16"}));
}

TEST_F(InputListing, ANullNameSkipsTheDeviceAndReleasesItsUid) {
    World world;
    world.devices = {Input(0x11, "a", "A")};
    // A null name string is a read that succeeded, so the UID already held must be given back.
    world.nullResults.insert("get lnam@0x11");
    EXPECT_EQ(List(world), "");
    EXPECT_EQ(scripted::CallsStartingWith({"CFRelease"}), (std::vector<std::string>{"CFRelease uid@0x11"}));
}

TEST_F(InputListing, ANameWithoutTextGivesAnEmptyLastField) {
    World world;
    Device noText = Input(0x11, "a", "A");
    // With nameHasText false, UTF8String returns null. The listing prints an empty last field,
    // just as it does for the empty name of 0x12. YQ== and Yg== are the Base64 of the UIDs a and
    // b.
    noText.nameHasText = false;
    world.devices = {noText, Input(0x12, "b", "")};
    EXPECT_EQ(List(world), "INPUT\tYQ==\t\nINPUT\tYg==\t\n");
}

TEST_F(InputListing, ZeroSlotsAreSkippedAndTheRestListed) {
    World world;
    world.devices = {Input(0x11, "a", "A"), Input(0x12, "b", "B")};
    // An explicit device list overrides the devices' own IDs. A 0 entry matches no device and is
    // passed over.
    world.deviceList = std::vector<AudioObjectID>{0x11, 0, 0x12};
    EXPECT_EQ(List(world), Line("a", "A") + Line("b", "B"));

    // A read that fills fewer entries than the size query promised.
    world.deviceList = std::vector<AudioObjectID>{0x11, 0x12, 0x11};
    // The size query still reports three entries, but the read fills only one and sets the
    // returned size to 4 bytes. Only the first entry is listed.
    world.deviceListReadCount = 1;
    EXPECT_EQ(List(world), Line("a", "A"));
}

TEST_F(InputListing, TheSameDeviceIsListedAsOftenAsThePlatformListsIt) {
    World world;
    world.devices = {Input(0x11, "a", "A")};
    // Duplicate IDs are not merged: the device is queried and printed once per entry.
    world.deviceList = std::vector<AudioObjectID>{0x11, 0x11};
    EXPECT_EQ(List(world), Line("a", "A") + Line("a", "A"));
}

}  // namespace
}  // namespace quorbel
