// The system source: a private, unmuted stereo tap, of every process or of
// the selected ones, wrapped in a private aggregate device that exists for
// one capture run.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "capture/Capture.h"
#include "cli/Cli.h"
#include "pump/Pump.h"

namespace quorbel {
namespace {

constexpr const char* kSystemSource = "macos-system-audio";
constexpr const char* kOnlyKey = ":only=";
constexpr const char* kExcludeKey = ":exclude=";
// Well above any PID a system hands out (2^22 on Linux), short of overflow.
constexpr std::size_t kLongestPid = 9;

bool AllDigits(const std::string& item) {
    return std::all_of(item.begin(), item.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsPid(const std::string& item) {
    return !item.empty() && item.size() <= kLongestPid && AllDigits(item) && std::stol(item) > 0;
}

// The list after a key: items separated by commas; none empty, none a
// number that is no PID, none with a '=' (a second key, or a typo of one).
bool ParseItems(const std::string& list, std::vector<std::string>& items) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        if (item.empty() || item.find('=') != std::string::npos || (AllDigits(item) && !IsPid(item))) {
            return false;
        }
        items.push_back(std::move(item));
        if (comma == list.size()) {
            return true;
        }
        at = comma + 1;
    }
}

// The process object for an item: a PID's or a name's.
OSStatus ProcessObjectFor(const std::string& item, AudioObjectID& process) {
    std::uint32_t size = sizeof process;
    if (IsPid(item)) {
        const std::int32_t pid = std::int32_t(std::stol(item));
        const AudioObjectPropertyAddress address = PropertyAddress(kAudioHardwarePropertyTranslatePIDToProcessObject);
        return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size, &process);
    }
    const AudioObjectPropertyAddress address = PropertyAddress(kQuorbelHardwarePropertyTranslateNameToProcessObject);
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, std::uint32_t(item.size()), item.data(),
                                      &size, &process);
}

// The global tap (initStereoGlobalTapButExcludeProcesses:), with the
// excluded processes if any, or a tap of only the selected ones
// (initStereoMixdownOfProcesses:).
OSStatus SystemTapDescription(const SystemSelection& selection, CATapDescription& description) {
    description.stereoGlobal = selection.mode != SystemSelection::Mode::Only;
    std::vector<AudioObjectID>& listed =
        description.stereoGlobal ? description.excludedProcesses : description.processes;
    for (const std::string& item : selection.items) {
        AudioObjectID process = kAudioObjectUnknown;
        if (OSStatus status = ProcessObjectFor(item, process); status != 0) {
            return status;
        }
        listed.push_back(process);
    }
    description.name = kTapName;
    description.isPrivate = true;
    description.muteBehavior = CATapUnmuted;
    return 0;
}

AggregateDeviceDescription AggregateDescription(const char* tapUid) {
    AggregateDeviceDescription description;
    description.name = kAggregateDeviceName;
    description.uid = std::string(kReverseDnsPrefix) + ".desktop.audio." + NewUUIDString();
    description.taps = {AudioSubTapDescription{tapUid, true}};
    description.isPrivate = true;
    return description;
}

void Fail(const char* message, OSStatus status) { std::fprintf(stderr, message, OSStatusText(status).c_str()); }

void DestroyTap(AudioObjectID& tap) {
    if (tap != kAudioObjectUnknown) {
        AudioHardwareDestroyProcessTap(tap);
        tap = kAudioObjectUnknown;
    }
}

void DestroyAggregateDevice(AudioObjectID& device) {
    if (device != kAudioObjectUnknown) {
        AudioHardwareDestroyAggregateDevice(device);
        device = kAudioObjectUnknown;
    }
}

bool AcceptableFormat(const AudioStreamBasicDescription& format, bool mixed) {
    return format.mFormatID == kAudioFormatLinearPCM && (mixed || RoundedRate(format.mSampleRate) != 0);
}

// Creates the aggregate device around the tap; the tap UID is released
// whatever the outcome, before the outcome is looked at.
OSStatus CreateAggregateDevice(CFStringRef tapUid, AudioObjectID& aggregateDevice) {
    const AggregateDeviceDescription description = AggregateDescription(TextOf(tapUid));
    const OSStatus status = AudioHardwareCreateAggregateDevice(&description, &aggregateDevice);
    CFRelease(tapUid);
    return status;
}

}  // namespace

bool ParseSystemSource(const std::string& argument, SystemSelection& out) {
    out = {};
    if (argument == kSystemSource) {
        return true;
    }
    for (const auto& [key, mode] : {std::pair{kOnlyKey, SystemSelection::Mode::Only},
                                    std::pair{kExcludeKey, SystemSelection::Mode::Exclude}}) {
        const std::string prefix = std::string(kSystemSource) + key;
        if (argument.starts_with(prefix)) {
            out.mode = mode;
            return ParseItems(argument.substr(prefix.size()), out.items);
        }
    }
    return false;
}

bool SetUpSystemSource(CaptureStream& stream, AudioObjectID& tap, AudioObjectID& aggregateDevice, bool mixed,
                       const SystemSelection& selection) {
    CATapDescription tapDescription;
    OSStatus status = SystemTapDescription(selection, tapDescription);
    if (status == 0) {
        status = AudioHardwareCreateProcessTap(&tapDescription, &tap);
    }
    if (status != 0) {
        Fail("Impossibile creare il tap audio di sistema: %s\n", status);
        tap = kAudioObjectUnknown;
        return false;
    }
    CFStringRef tapUid = nullptr;
    status = ReadStringProperty(tap, kAudioTapPropertyUID, &tapUid);
    if (status != 0 || tapUid == nullptr) {
        Fail("Impossibile leggere l'identificativo del tap audio: %s\n", status);
        DestroyTap(tap);
        return false;
    }
    status = CreateAggregateDevice(tapUid, aggregateDevice);
    if (status != 0) {
        Fail("Impossibile creare il dispositivo audio temporaneo: %s\n", status);
        aggregateDevice = kAudioObjectUnknown;
        DestroyTap(tap);
        return false;
    }
    if (mixed) {
        AskForMixRate(aggregateDevice);
    }
    status = ReadInputStreamFormat(aggregateDevice, stream.format);
    if (status != 0 || !AcceptableFormat(stream.format, mixed)) {
        Fail("Formato del tap audio non supportato: %s\n", status);
        DestroyAggregateDevice(aggregateDevice);
        DestroyTap(tap);
        return false;
    }
    stream.device = aggregateDevice;
    return true;
}

}  // namespace quorbel
