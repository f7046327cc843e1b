// The platform's object operations on the libpulse backend: reading and
// setting properties, and making and destroying process taps and the
// aggregate devices built on them (the objects: Objects.h).
#include <cstring>

#include "platform/pulse/Objects.h"

namespace quorbel {

using pulse::gApiMutex;

// Reads the whole value through ReadProperty only to measure it with ValueSize and then discards
// it, so a later AudioObjectGetPropertyData call reads the value again and may see a different
// size.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierDataSize, const void* qualifierData,
                                        std::uint32_t* outDataSize) {
    // Held for the whole call, because the object table and everything else declared in Objects.h
    // is guarded by gApiMutex.
    std::lock_guard<std::mutex> guard(gApiMutex);
    if (address == nullptr || outDataSize == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
    pulse::PropertyValue value;
    if (OSStatus status = pulse::ReadProperty(object, *address, {qualifierData, qualifierDataSize}, value);
        status != kAudioHardwareNoError) {
        return status;
    }
    *outDataSize = pulse::ValueSize(value);
    return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData) {
    std::lock_guard<std::mutex> guard(gApiMutex);
    if (address == nullptr || ioDataSize == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
    pulse::PropertyValue value;
    if (OSStatus status = pulse::ReadProperty(object, *address, {qualifierData, qualifierDataSize}, value);
        status != kAudioHardwareNoError) {
        return status;
    }
    std::uint32_t room = *ioDataSize;
    std::uint32_t size = pulse::ValueSize(value);
    // For example, with elementSize 4, room 10 and a 12-byte array, room/4*4 is 8, so only two
    // whole elements are copied and ioDataSize reports 8.
    if (value.elementSize != 0) {
        // Arrays may change between the size query and the read: hand out the
        // whole elements that fit.
        size = std::min<std::uint32_t>(size, room / std::uint32_t(value.elementSize) * std::uint32_t(value.elementSize));
    } else if (room < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    // A null outData is accepted only when nothing is to be copied.
    if (size > 0 && outData == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
    // A string value is handed out as a CFStringRef made from its text, so only the reference
    // itself (sizeof string bytes) is copied into outData, not the characters.
    if (value.isString) {
        CFStringRef string = pulse::MakeString(std::move(value.text));
        std::memcpy(outData, &string, sizeof string);
    } else if (size > 0) {
        std::memcpy(outData, value.bytes.data(), size);
    }
    *ioDataSize = size;
    return kAudioHardwareNoError;
}

// The nominal rate, and the consumer's rate offset for the device's running
// procs (Streams.cpp).
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t,
                                    const void*, std::uint32_t dataSize, const void* data) {
    // The qualifier arguments are not used by either settable property.
    std::lock_guard<std::mutex> guard(gApiMutex);
    if (address == nullptr || data == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
    pulse::PlatformObject* target = pulse::FindObject(object);
    if (target == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (address->mSelector == kAudioDevicePropertyNominalSampleRate) {
        double rate = 0;
        // The rate must arrive as exactly one double; any other size is rejected before anything
        // is read.
        if (dataSize != sizeof rate) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&rate, data, sizeof rate);
        // SetNominalRate validates the rate and decides by the object's kind whether it applies at
        // all.
        return pulse::SetNominalRate(*target, rate);
    }
    if (address->mSelector == kQuorbelDevicePropertyRateOffset) {
        std::int32_t ppm = 0;
        if (dataSize != sizeof ppm) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&ppm, data, sizeof ppm);
        // The offset is stored by object ID, and no range check is made here.
        pulse::SetRateOffset(object, ppm);
        return kAudioHardwareNoError;
    }
    // Any other selector is refused, even on an object that exists.
    return kAudioHardwareUnknownPropertyError;
}

// The tap records the monitor of the server's default sink as it is at creation; its format is
// fixed then as stereo 32-bit float at that sink's rate.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
    std::lock_guard<std::mutex> guard(gApiMutex);
    if (description == nullptr || outTapID == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
    // What plays is recorded beside the listeners, never instead of them.
    if (description->muteBehavior != CATapUnmuted) {
        return kAudioHardwareUnsupportedOperationError;
    }
    pulse::TapSelection selection;
    // The description's process list is resolved before the server is queried, so a bad list fails
    // without any server traffic.
    if (OSStatus status = pulse::SelectionOf(*description, selection); status != kAudioHardwareNoError) {
        return status;
    }
    pulse::ServerSnapshot server;
    if (OSStatus status = pulse::QueryServer(server); status != kAudioHardwareNoError) {
        return status;
    }
    // With no default sink there is no monitor to record from.
    if (server.defaultSink.empty()) {
        return kAudioHardwareBadDeviceError;
    }
    pulse::SinkSnapshot sink;
    if (OSStatus status = pulse::QuerySink(server.defaultSink, sink); status != kAudioHardwareNoError) {
        return status;
    }
    if (sink.monitorSource.empty()) {
        return kAudioHardwareBadDeviceError;
    }
    pulse::PlatformObject tap;
    tap.kind = pulse::ObjectKind::Tap;
    // This fresh UUID string is the UID that an aggregate description later names the tap by.
    tap.name = NewUUIDString();
    tap.label = description->name;
    tap.monitorSource = sink.monitorSource;
    tap.format = pulse::DescribeFormat(PA_SAMPLE_FLOAT32LE, sink.sample.rate, 2);
    tap.hasFormat = true;
    tap.selection = std::move(selection);
    *outTapID = pulse::AddObject(std::move(tap));
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    std::lock_guard<std::mutex> guard(gApiMutex);
    pulse::PlatformObject* tap = pulse::FindObject(tapID);
    if (tap == nullptr || tap->kind != pulse::ObjectKind::Tap) {
        return kAudioHardwareBadObjectError;
    }
    // IO procs registered on the tap are dropped before its entry is erased; aggregates built from
    // it keep their own copies of its monitor, format and selection.
    pulse::ForgetDeviceProcs(tapID);
    pulse::Objects().erase(tapID);
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription* description,
                                            AudioObjectID* outDeviceID) {
    std::lock_guard<std::mutex> guard(gApiMutex);
    if (description == nullptr || outDeviceID == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
    if (description->taps.empty()) {
        return kAudioHardwareBadObjectError;
    }
    if (description->taps.size() > 1) {
        return kAudioHardwareUnsupportedOperationError;  // one monitor per stream
    }
    const pulse::PlatformObject* tap = nullptr;
    // Linear scan in ID order; the first tap whose UID matches is used.
    for (const auto& [id, object] : pulse::Objects()) {
        if (object.kind == pulse::ObjectKind::Tap && object.name == description->taps.front().uid) {
            tap = &object;
            break;
        }
    }
    if (tap == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    pulse::PlatformObject device;
    device.kind = pulse::ObjectKind::Aggregate;
    // A supplied UID is used as given, with no check here that another object already has it; an
    // empty one gets a fresh UUID.
    device.name = description->uid.empty() ? NewUUIDString() : description->uid;
    device.label = description->name;
    device.monitorSource = tap->monitorSource;
    device.format = tap->format;
    device.hasFormat = true;
    // Drift compensation is taken per sub-tap, and later decides whether the capture target is
    // steerable.
    device.driftCompensation = description->taps.front().driftCompensation;
    device.selection = tap->selection;
    *outDeviceID = pulse::AddObject(std::move(device));
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    std::lock_guard<std::mutex> guard(gApiMutex);
    pulse::PlatformObject* device = pulse::FindObject(deviceID);
    if (device == nullptr || device->kind != pulse::ObjectKind::Aggregate) {
        return kAudioHardwareBadObjectError;
    }
    // As with a tap: its procs are forgotten first, then the entry is erased.
    pulse::ForgetDeviceProcs(deviceID);
    pulse::Objects().erase(deviceID);
    return kAudioHardwareNoError;
}

}  // namespace quorbel
