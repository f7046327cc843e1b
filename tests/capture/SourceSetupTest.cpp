// Setting up the two sources: what each failure prints, and exactly what it
// destroys and releases, in order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "capture/Capture.h"
#include "cli/Cli.h"
#include "platform/ScriptedPlatform.h"

namespace quorbel {
namespace {

using scripted::World;

// Prefixes handed to CallsStartingWith. Only creations, destructions, starts, stops and releases
// get through, so a lifecycle list checks which resources came and went, and in what order, while
// property reads stay out of it.
const std::vector<std::string> kLifecycle = {"Create", "Destroy", "Start", "Stop", "CFRelease"};

// Runs SetUpSystemSource against a scripted world and keeps what it printed on stderr and the tap
// and aggregate device IDs it handed back.
class SystemSource : public ::testing::Test {
protected:
    std::unique_ptr<CaptureStream> stream = std::make_unique<CaptureStream>();
    // Prepare never clears tap or aggregate. ExpectFailure requires both to be 0, so a test that
    // expects a failure after a successful setup must zero them itself.
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    std::string err;

    // Each call resets the scripted world, which restarts its call log, leak counts and
    // translation numbering, and resets the stream, so several setups in one test stay apart. The
    // defaults ask for a pass-through run of every process.
    bool Prepare(World world, bool mixed = false, const SystemSelection& selection = {}) {
        scripted::ResetWorld(std::move(world));
        ResetCaptureStream(*stream);
        ::testing::internal::CaptureStderr();
        const bool ok = SetUpSystemSource(*stream, tap, aggregate, mixed, selection);
        err = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    // A failed setup must print exactly message, make exactly the listed lifecycle calls in that
    // order and leave both IDs at 0. It must also leave no string, tap or aggregate device
    // outstanding and nothing released twice; those four counts are summed and the sum must be 0.
    void ExpectFailure(const std::string& message, const std::vector<std::string>& lifecycle) {
        EXPECT_EQ(err, message);
        EXPECT_EQ(scripted::CallsStartingWith(kLifecycle), lifecycle);
        EXPECT_EQ(tap, 0u);
        EXPECT_EQ(aggregate, 0u);
        const scripted::Leaks leaks = scripted::Outstanding();
        EXPECT_EQ(leaks.strings + leaks.taps + leaks.aggregateDevices + leaks.doubleReleases, 0);
    }
};

// With no selection the tap is global stereo, excludes nothing, and is private and unmuted. The
// private aggregate device names the tap by its UID with drift compensation on. The scripted
// platform numbers the tap 0x200 and the device 0x300.
TEST_F(SystemSource, DescribesAPrivateUnmutedGlobalTapAndItsAggregateDevice) {
    ASSERT_TRUE(Prepare(scripted::StandardWorld(44100)));
    EXPECT_EQ(err, "");
    ASSERT_EQ(scripted::TapDescriptions().size(), 1u);
    const CATapDescription tapDescription = scripted::TapDescriptions()[0];
    EXPECT_TRUE(tapDescription.stereoGlobal);
    EXPECT_TRUE(tapDescription.excludedProcesses.empty());
    EXPECT_EQ(tapDescription.name, "Calvetra - Audio di sistema");
    EXPECT_TRUE(tapDescription.isPrivate);
    EXPECT_EQ(tapDescription.muteBehavior, CATapUnmuted);

    ASSERT_EQ(scripted::AggregateDescriptions().size(), 1u);
    const AggregateDeviceDescription description = scripted::AggregateDescriptions()[0];
    EXPECT_EQ(description.name, "Calvetra Audio Capture");
    // The part after the fixed prefix changes from run to run, as EveryRunGetsAFreshAggregateUid
    // checks; this value is the one the scripted world yields here.
    EXPECT_EQ(description.uid, "com.calvetra.quorbel.desktop.audio.5EED0000-0000-4000-8000-000000000001");
    ASSERT_EQ(description.taps.size(), 1u);
    EXPECT_EQ(description.taps[0].uid, "tap-uid-0x200");
    EXPECT_TRUE(description.taps[0].driftCompensation);
    EXPECT_TRUE(description.isPrivate);

    EXPECT_EQ(tap, 0x200u);
    EXPECT_EQ(aggregate, 0x300u);
    // A pass-through run keeps the device's own 44100 rather than the 48000 that a mixed run asks
    // for.
    EXPECT_EQ(stream->format.mSampleRate, 44100.0);
    // The tap UID is given back right after the aggregate device exists.
    EXPECT_EQ(scripted::CallsStartingWith(kLifecycle),
              (std::vector<std::string>{"CreateProcessTap 0x200", "CreateAggregateDevice 0x300",
                                        "CFRelease tuid@0x200"}));
    EXPECT_EQ(scripted::Outstanding().strings, 0);
}

// The source argument: the system source's word, or with a selection of
// applications; anything malformed is no source at all.
TEST(SystemSourceArgument, ASelectionOfPidsAndNamesOrNothingMalformed) {
    using Mode = SystemSelection::Mode;
    // One selection is reused across parses. A successful parse replaces both mode and items
    // rather than appending to them, as the single item left after exclude=17 shows.
    SystemSelection selection;
    ASSERT_TRUE(ParseSystemSource("macos-system-audio", selection));
    EXPECT_EQ(selection.mode, Mode::Every);
    EXPECT_TRUE(selection.items.empty());
    // Items keep their order and spelling; names, numbers and dotted identifiers are all stored as
    // strings.
    ASSERT_TRUE(ParseSystemSource("macos-system-audio:only=Firefox,4242,org.chromium.Chromium", selection));
    EXPECT_EQ(selection.mode, Mode::Only);
    EXPECT_EQ(selection.items, (std::vector<std::string>{"Firefox", "4242", "org.chromium.Chromium"}));
    ASSERT_TRUE(ParseSystemSource("macos-system-audio:exclude=17", selection));
    EXPECT_EQ(selection.mode, Mode::Exclude);
    EXPECT_EQ(selection.items, (std::vector<std::string>{"17"}));
    // Rejected inputs include: empty items from stray commas; a key in capitals or an unknown key;
    // two clauses; an all-digit item of 0, or of 12345678901, which exceeds 32 bits; the source
    // word without its colon or in capitals; and __none__.
    for (const char* malformed :
         {"", "macos-system-audio:", "macos-system-audio:only=", "macos-system-audio:only=a,,b",
          "macos-system-audio:only=a,", "macos-system-audio:exclude=,a", "macos-system-audio:ONLY=a",
          "macos-system-audio:include=a", "macos-system-audio:only=a:exclude=b", "macos-system-audio:only=a,exclude=b",
          "macos-system-audio:only=0", "macos-system-audio:only=12345678901", "macos-system-audioX",
          "MACOS-SYSTEM-AUDIO", "__none__"}) {
        EXPECT_FALSE(ParseSystemSource(malformed, selection)) << malformed;
    }
}

// A selection becomes the platform's tap of some processes, or the global
// tap that leaves some out, each item a process object asked for by PID or
// by name.
TEST_F(SystemSource, ASelectionTapsItsProcessObjects) {
    // Each item becomes a process object in item order, a name looked up by name and a number by
    // PID. The tap lists those objects, numbered up from kFirstTranslated, instead of being
    // global.
    ASSERT_TRUE(Prepare(scripted::StandardWorld(), false, {SystemSelection::Mode::Only, {"firefox", "4242"}}));
    EXPECT_EQ(scripted::Translations(), (std::vector<std::string>{"name firefox", "pid 4242"}));
    ASSERT_EQ(scripted::TapDescriptions().size(), 1u);
    CATapDescription description = scripted::TapDescriptions()[0];
    EXPECT_FALSE(description.stereoGlobal);
    EXPECT_EQ(description.processes,
              (std::vector<AudioObjectID>{scripted::kFirstTranslated, scripted::kFirstTranslated + 1}));
    EXPECT_TRUE(description.excludedProcesses.empty());
    EXPECT_EQ(description.muteBehavior, CATapUnmuted);

    // Exclude keeps the tap global and moves the translated objects to its exclusion list. The
    // world was reset, so numbering starts again at kFirstTranslated.
    ASSERT_TRUE(Prepare(scripted::StandardWorld(), false, {SystemSelection::Mode::Exclude, {"77"}}));
    description = scripted::TapDescriptions()[0];
    EXPECT_TRUE(description.stereoGlobal);
    EXPECT_EQ(description.excludedProcesses, (std::vector<AudioObjectID>{scripted::kFirstTranslated}));
    EXPECT_TRUE(description.processes.empty());

    World world = scripted::StandardWorld();
    // A failed PID translation stops the setup before any tap exists. The lifecycle list is empty,
    // and the message is the tap-creation one carrying the translation's status.
    world.failures["get id2p"] = kAudioHardwareBadObjectError;
    // Both still hold 0x200 and 0x300 from the last successful run.
    tap = aggregate = 0;
    EXPECT_FALSE(Prepare(world, false, {SystemSelection::Mode::Only, {"4242"}}));
    ExpectFailure("Impossibile creare il tap audio di sistema: '!obj' (560947818)\n", {});
}

// Two setups share one reset world, so the second runs while the first's device still exists; each
// gets its own UID and ID under the same name.
TEST_F(SystemSource, EveryRunGetsAFreshAggregateUid) {
    World world = scripted::StandardWorld();
    scripted::ResetWorld(world);
    ResetCaptureStream(*stream);
    AudioObjectID tap2 = 0, aggregate2 = 0;
    ASSERT_TRUE(SetUpSystemSource(*stream, tap, aggregate, false));
    ASSERT_TRUE(SetUpSystemSource(*stream, tap2, aggregate2, false));
    const auto descriptions = scripted::AggregateDescriptions();
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[0].name, descriptions[1].name);
    EXPECT_NE(descriptions[0].uid, descriptions[1].uid);
    EXPECT_NE(aggregate, aggregate2);
}

// Nothing was created, so only the failed creation is logged and nothing is torn down.
TEST_F(SystemSource, TapNotCreated) {
    World world = scripted::StandardWorld();
    world.failures["CreateProcessTap"] = kAudioHardwareIllegalOperationError;
    EXPECT_FALSE(Prepare(world));
    ExpectFailure("Impossibile creare il tap audio di sistema: 'nope' (1852797029)\n",
                  {"CreateProcessTap failed"});
}

// Once the tap exists, a failed UID read destroys it, and no aggregate device is attempted.
TEST_F(SystemSource, TapUidNotReadDestroysTheTap) {
    World world = scripted::StandardWorld();
    world.failures["get tuid"] = kAudioHardwareUnknownPropertyError;
    EXPECT_FALSE(Prepare(world));
    ExpectFailure("Impossibile leggere l'identificativo del tap audio: 'who?' (2003332927)\n",
                  {"CreateProcessTap 0x200", "DestroyProcessTap 0x200"});
}

// The read reported success but gave no UID, so there is no platform status to show and the
// message prints 0; no aggregate device is described.
TEST_F(SystemSource, ANullTapUidShowsStatusZero) {
    World world = scripted::StandardWorld();
    world.nullResults.insert("get tuid");
    EXPECT_FALSE(Prepare(world));
    ExpectFailure("Impossibile leggere l'identificativo del tap audio: 0\n",
                  {"CreateProcessTap 0x200", "DestroyProcessTap 0x200"});
    EXPECT_TRUE(scripted::AggregateDescriptions().empty());
}

// The tap UID is released after the creation attempt whether or not it succeeded, and only then is
// the tap destroyed.
TEST_F(SystemSource, AggregateDeviceNotCreatedReleasesTheTapUidFirst) {
    World world = scripted::StandardWorld();
    world.failures["CreateAggregateDevice"] = kAudioHardwareUnspecifiedError;
    EXPECT_FALSE(Prepare(world));
    ExpectFailure("Impossibile creare il dispositivo audio temporaneo: 'what' (2003329396)\n",
                  {"CreateProcessTap 0x200", "CreateAggregateDevice failed", "CFRelease tuid@0x200",
                   "DestroyProcessTap 0x200"});
}

// Once the aggregate device exists, a rejected format is torn down in reverse order of creation:
// the device first, then the tap.
TEST_F(SystemSource, UnreadableOrNonLinearFormatDestroysDeviceThenTap) {
    const std::vector<std::string> teardown = {"CreateProcessTap 0x200", "CreateAggregateDevice 0x300",
                                               "CFRelease tuid@0x200", "DestroyAggregateDevice 0x300",
                                               "DestroyProcessTap 0x200"};
    World world = scripted::StandardWorld();
    world.failures["get sfmt@0x300"] = kAudioHardwareBadPropertySizeError;
    EXPECT_FALSE(Prepare(world));
    ExpectFailure("Formato del tap audio non supportato: '!siz' (561211770)\n", teardown);

    world = scripted::StandardWorld();
    // A readable format that is not linear PCM has no status of its own, so 0 is printed.
    world.aggregateFormat.mFormatID = FourCharCode("aac ");
    EXPECT_FALSE(Prepare(world));
    ExpectFailure("Formato del tap audio non supportato: 0\n", teardown);
}

// The two loops mark the accepted bounds. 0.49 fails while 0.5 passes, and 4294967295.4 passes
// while 4294967295.5 fails, which fits rounding to the nearest integer between 1 and 4294967295,
// the largest 32-bit unsigned value.
TEST_F(SystemSource, APassThroughRunRejectsRatesItCannotPace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double rate : {nan, inf, -inf, 0.0, 0.49, -48000.0, 4294967295.5, 1e300}) {
        World world = scripted::StandardWorld(rate);
        EXPECT_FALSE(Prepare(world)) << rate;
        EXPECT_EQ(err, "Formato del tap audio non supportato: 0\n");
        // A rejected rate still leaves no tap or device behind.
        EXPECT_EQ(scripted::Outstanding().aggregateDevices + scripted::Outstanding().taps, 0);
    }
    for (double rate : {0.5, 1.0, 49.0, 4294967295.4}) {
        EXPECT_TRUE(Prepare(scripted::StandardWorld(rate))) << rate;
    }
    // A mixed run only derives a step from the rate, and takes any linear format.
    World refusing = scripted::StandardWorld(nan);
    // The rate change is refused, so the NaN survives to the format read, and the setup still
    // succeeds.
    refusing.failures["set nsrt"] = kAudioHardwareIllegalOperationError;
    EXPECT_TRUE(Prepare(refusing, true));
}

// A mix runs at 48 kHz: the device is asked for that rate before its format
// is read, so that the platform resamples rather than the mixer holding
// samples. A pass-through run records the output at its own rate.
TEST_F(SystemSource, AMixedRunAsksTheDeviceForTheMixRate) {
    // The rate is set on the aggregate device before its format is read, so the stream takes 48000
    // from the device.
    ASSERT_TRUE(Prepare(scripted::StandardWorld(44100), true));
    EXPECT_EQ(stream->format.mSampleRate, 48000.0);
    EXPECT_EQ(scripted::CallsStartingWith({"set nsrt", "get sfmt"}),
              (std::vector<std::string>{"set nsrt @0x300 48000", "get sfmt @0x300"}));

    World refusing = scripted::StandardWorld(44100);
    refusing.failures["set nsrt"] = kAudioHardwareIllegalOperationError;
    // A refusal is not a failure; setup goes on with the device's rate.
    ASSERT_TRUE(Prepare(refusing, true));
    EXPECT_EQ(stream->format.mSampleRate, 44100.0) << "a device that refuses keeps its rate";

    ASSERT_TRUE(Prepare(scripted::StandardWorld(44100)));
    EXPECT_EQ(stream->format.mSampleRate, 44100.0);
    EXPECT_TRUE(scripted::CallsStartingWith({"set nsrt"}).empty());
}

// Runs SetUpMicrophoneSource on a scripted world. Unlike SystemSource, its Prepare clears device
// and proc first and checks every run for leaked strings and double releases.
class MicrophoneSource : public ::testing::Test {
protected:
    std::unique_ptr<CaptureStream> stream = std::make_unique<CaptureStream>();
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    std::string err;

    bool Prepare(World world, const std::string& uid) {
        scripted::ResetWorld(std::move(world));
        ResetCaptureStream(*stream);
        device = 0;
        proc = nullptr;
        ::testing::internal::CaptureStderr();
        const bool ok = SetUpMicrophoneSource(uid, *stream, device, proc);
        err = ::testing::internal::GetCapturedStderr();
        const scripted::Leaks leaks = scripted::Outstanding();
        EXPECT_EQ(leaks.strings + leaks.doubleReleases, 0);
        // A successful setup leaves exactly one IO proc registered for the run; a failed one
        // leaves none.
        EXPECT_EQ(leaks.ioProcs, ok ? 1 : 0);
        return ok;
    }

    // Every microphone failure prints one message ending in the status, either a quoted code or 0,
    // and hands back a null proc.
    void ExpectUnavailable(World world, const std::string& uid, const std::string& status) {
        EXPECT_FALSE(Prepare(std::move(world), uid));
        EXPECT_EQ(err, "Microfono selezionato non disponibile: " + status + "\n");
        EXPECT_EQ(proc, nullptr);
    }
};

// Name and UID are the same text. The format's 44100 is the rate a device keeps when it refuses
// the mix rate.
scripted::Device NamedDevice(AudioObjectID id, const std::string& uid) {
    scripted::Device device;
    device.id = id;
    device.uid = uid;
    device.name = uid;
    device.format = scripted::Int16Format(44100, 1);
    return device;
}

// The status printed whenever no device has the UID, even when the device list itself could not be
// read.
const std::string kBadDevice = "'!dev' (560227702)";

// An empty UID takes the default input, 0x100 in the standard world. It is registered and started,
// and nothing stops it during setup.
TEST_F(MicrophoneSource, TheDefaultInputIsRegisteredAndStarted) {
    ASSERT_TRUE(Prepare(scripted::StandardWorld(), ""));
    EXPECT_EQ(device, 0x100u);
    EXPECT_NE(proc, nullptr);
    EXPECT_EQ(stream->format.mSampleRate, 48000.0);
    EXPECT_EQ(scripted::CallsStartingWith(kLifecycle),
              (std::vector<std::string>{"CreateIOProcID 0x100 #1", "Start 0x100 #1"}));
    // An empty UID never looks at the device list.
    EXPECT_TRUE(scripted::CallsStartingWith({"size dev#", "get dev#", "get uid "}).empty());
}

// The search stops at the first device whose UID matches. The UIDs of 0x100 and 0x101 are each
// released once, none from 0x102 is released, and the default input is not consulted.
TEST_F(MicrophoneSource, AUidSelectsTheFirstExactMatch) {
    World world = scripted::StandardWorld();
    world.devices.push_back(NamedDevice(0x101, "USB-Mic"));
    world.devices.push_back(NamedDevice(0x102, "USB-Mic"));
    ASSERT_TRUE(Prepare(world, "USB-Mic"));
    EXPECT_EQ(device, 0x101u);
    EXPECT_TRUE(scripted::CallsStartingWith({"get dIn "}).empty());
    EXPECT_EQ(scripted::CallsStartingWith({"CFRelease"}),
              (std::vector<std::string>{"CFRelease uid@0x100", "CFRelease uid@0x101"}));
}

// A 16 kHz headset or a 44.1 kHz card: the platform resamples it to the
// mix's rate where it can, and the mixer steps what it cannot.
TEST_F(MicrophoneSource, TheDeviceIsAskedForTheMixRateBeforeItsFormatIsRead) {
    World world = scripted::StandardWorld();
    world.devices.push_back(NamedDevice(0x101, "headset"));
    ASSERT_TRUE(Prepare(world, "headset"));
    EXPECT_EQ(stream->format.mSampleRate, 48000.0);
    EXPECT_EQ(scripted::CallsStartingWith({"set nsrt", "get sfmt"}),
              (std::vector<std::string>{"set nsrt @0x101 48000", "get sfmt @0x101"}));

    // The world still holds the headset. Refusing the rate is not fatal, and the device's own
    // 44100 is read instead.
    world.failures["set nsrt@0x101"] = kAudioHardwareUnsupportedOperationError;
    ASSERT_TRUE(Prepare(world, "headset"));
    EXPECT_EQ(stream->format.mSampleRate, 44100.0);
}

// A failed read and a null UID are skipped rather than ending the search, so 0x101, whose UID is
// never obtained, loses to 0x102.
TEST_F(MicrophoneSource, UnreadableUidsAreSkipped) {
    World world = scripted::StandardWorld();
    world.devices.push_back(NamedDevice(0x101, "wanted"));
    world.devices.push_back(NamedDevice(0x102, "wanted"));
    world.failures["get uid @0x100"] = kAudioHardwareUnspecifiedError;
    world.nullResults.insert("get uid @0x101");
    ASSERT_TRUE(Prepare(world, "wanted"));
    EXPECT_EQ(device, 0x102u);
}

TEST_F(MicrophoneSource, FindingNoDeviceByUidIsABadDevice) {
    World world = scripted::StandardWorld();
    ExpectUnavailable(world, "MIC-1", kBadDevice);  // case matters
    ExpectUnavailable(world, "mic", kBadDevice);    // no prefix matching
    // A world with no devices finds nothing either.
    ExpectUnavailable(World{}, "mic-1", kBadDevice);

    // A failed size query of the list is reported with the bad-device status, not its own.
    world.failures["size dev#"] = kAudioHardwareNotRunningError;
    ExpectUnavailable(world, "mic-1", kBadDevice);

    // Replacing the whole map leaves only the list read failing.
    world.failures = {{"get dev#", kAudioHardwareNotRunningError}};
    ExpectUnavailable(world, "mic-1", kBadDevice);

    // Entries a short read left at 0 are visited and never match.
    world = scripted::StandardWorld();
    // The size query still reports two entries, so both slots are visited.
    world.deviceList = std::vector<AudioObjectID>{0x100, 0x100};
    world.deviceListReadCount = 0;
    ExpectUnavailable(world, "mic-1", kBadDevice);
    EXPECT_EQ(scripted::CallsStartingWith({"get uid "}),
              (std::vector<std::string>{"get uid  @0x0", "get uid  @0x0"}));
}

// A failed read of the default input shows its status. An ID of 0 counts as no device: it prints 0
// and stops before any format read or creation.
TEST_F(MicrophoneSource, TheDefaultInputMustExistAndBeReadable) {
    World world = scripted::StandardWorld();
    world.failures["get dIn "] = kAudioHardwareNotRunningError;
    ExpectUnavailable(world, "", "'stop' (1937010544)");

    world = scripted::StandardWorld();
    world.defaultInput = 0;
    ExpectUnavailable(world, "", "0");
    EXPECT_TRUE(scripted::CallsStartingWith({"get sfmt", "Create"}).empty());
}

// A failed format read shows its status; a non-linear format prints 0 and nothing is created.
TEST_F(MicrophoneSource, TheFormatMustBeReadableLinearPcm) {
    World world = scripted::StandardWorld();
    world.failures["get sfmt@0x100"] = kAudioHardwareUnknownPropertyError;
    ExpectUnavailable(world, "", "'who?' (2003332927)");

    world = scripted::StandardWorld();
    world.devices[0].format.mFormatID = FourCharCode("alac");
    ExpectUnavailable(world, "mic-1", "0");
    EXPECT_TRUE(scripted::CallsStartingWith({"Create"}).empty());
}

TEST_F(MicrophoneSource, RegistrationFailures) {
    World world = scripted::StandardWorld();
    // A failed registration shows its status. One that reports success but gives a null proc
    // prints 0 and is never started.
    world.failures["CreateIOProcID@0x100"] = kAudioHardwareBadObjectError;
    ExpectUnavailable(world, "", "'!obj' (560947818)");

    world = scripted::StandardWorld();
    world.nullResults.insert("CreateIOProcID@0x100");
    ExpectUnavailable(world, "", "0");
    EXPECT_TRUE(scripted::CallsStartingWith({"Start"}).empty());
}

// A registration that never got going is destroyed without a Stop, and the #1 marks the same proc
// in each call.
TEST_F(MicrophoneSource, AStartFailureDestroysTheRegistrationWithoutAStop) {
    World world = scripted::StandardWorld();
    world.failures["Start@0x100"] = kAudioDevicePermissionsError;
    ExpectUnavailable(world, "", "'!hog' (560492391)");
    EXPECT_EQ(scripted::CallsStartingWith(kLifecycle),
              (std::vector<std::string>{"CreateIOProcID 0x100 #1", "Start 0x100 #1", "DestroyIOProcID 0x100 #1"}));
}

}  // namespace
}  // namespace quorbel
