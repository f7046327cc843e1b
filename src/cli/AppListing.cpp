// list-apps: one APP line per application that plays audio now, so that a
// parent can offer the user a choice of what to record. Like the input
// listing, it never fails: trouble only shortens it.
#include <cstdint>
#include <vector>

#include "cli/Cli.h"
#include "platform/AudioPlatform.h"

namespace quorbel {
namespace {

std::vector<AudioObjectID> ReadProcessList() {
    const AudioObjectPropertyAddress address = PropertyAddress(kAudioHardwarePropertyProcessObjectList);
    std::uint32_t size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0 || size == 0) {
        return {};
    }
    std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    size = std::uint32_t(processes.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, processes.data()) != 0) {
        return {};
    }
    processes.resize(size / sizeof(AudioObjectID));
    return processes;
}

void ListProcess(AudioObjectID process) {
    const AudioObjectPropertyAddress pidAddress = PropertyAddress(kAudioProcessPropertyPID);
    std::int32_t pid = 0;
    std::uint32_t size = sizeof pid;
    if (AudioObjectGetPropertyData(process, &pidAddress, 0, nullptr, &size, &pid) != 0 || size != sizeof pid) {
        return;
    }
    CFStringRef name = nullptr;
    if (ReadStringProperty(process, kAudioObjectPropertyName, &name) != 0 || name == nullptr) {
        return;
    }
    CFStringRef binary = nullptr;
    if (ReadStringProperty(process, kQuorbelProcessPropertyBinary, &binary) != 0 || binary == nullptr) {
        CFRelease(name);
        return;
    }
    PrintAppLine(pid < 0 ? 0 : pid, TextOf(name), TextOf(binary));
    CFRelease(binary);
    CFRelease(name);
}

}  // namespace

int ListApps() {
    for (AudioObjectID process : ReadProcessList()) {
        if (process != kAudioObjectUnknown) {
            ListProcess(process);
        }
    }
    return 0;
}

}  // namespace quorbel
