// The objects' properties: the system object's lists and translations, and
// what a device, a tap, an aggregate device or a process reads.
//
// 'dev#' lists the server's sources first, then its sinks, each group in the
// server's own (index) order. Taps and aggregate devices answer their own
// properties but are not listed, as the HAL keeps private ones out of 'dev#'.
#include <cstddef>
#include <cstring>

#include "platform/pulse/Objects.h"

namespace quorbel::pulse {
namespace {

template <typename T>
void SetBytes(PropertyValue& value, const T& data, std::size_t size = sizeof(T)) {
    value.bytes.resize(size);
    std::memcpy(value.bytes.data(), &data, size);
}

void SetString(PropertyValue& value, std::string text) {
    // With isString set, ValueSize reports the size of a CFStringRef, not the text's length.
    value.isString = true;
    value.text = std::move(text);
}

// One buffer of `channels` for a direction with a stream; an empty list
// (reported as its header only) for a direction without.
void SetStreamConfiguration(PropertyValue& value, bool hasStream, std::uint32_t channels) {
    AudioBufferList list{};
    if (hasStream) {
        list.mNumberBuffers = 1;
        list.mBuffers[0] = AudioBuffer{channels, 0, nullptr};
        SetBytes(value, list);
    } else {
        // The list is zeroed, so the header alone says mNumberBuffers 0 and holds no buffer.
        SetBytes(value, list, offsetof(AudioBufferList, mBuffers));
    }
}

void SetIds(PropertyValue& value, const std::vector<AudioObjectID>& ids) {
    value.bytes.resize(ids.size() * sizeof(AudioObjectID));
    // An empty list gives zero bytes, and the copy is skipped because data() may then be null.
    if (!ids.empty()) {
        std::memcpy(value.bytes.data(), ids.data(), value.bytes.size());
    }
    value.elementSize = sizeof(AudioObjectID);
}

bool IsDirectionScope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

OSStatus ReadSystemProperty(const AudioObjectPropertyAddress& address, PropertyValue& value) {
    switch (address.mSelector) {
        // Either query failing returns before value is touched. Sources come first, then sinks,
        // each in the order the server returned them.
        case kAudioHardwarePropertyDevices: {
            std::vector<SourceSnapshot> sources;
            std::vector<SinkSnapshot> sinks;
            if (OSStatus status = QuerySources(sources); status != kAudioHardwareNoError) {
                return status;
            }
            if (OSStatus status = QuerySinks(sinks); status != kAudioHardwareNoError) {
                return status;
            }
            std::vector<AudioObjectID> ids;
            for (const auto& source : sources) {
                ids.push_back(IdForServerObject(ObjectKind::Source, source.name));
            }
            for (const auto& sink : sinks) {
                ids.push_back(IdForServerObject(ObjectKind::Sink, sink.name));
            }
            SetIds(value, ids);
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyProcessObjectList: {
            std::vector<PlaybackApp> apps;
            if (OSStatus status = QueryPlaybackApps(apps); status != kAudioHardwareNoError) {
                return status;
            }
            std::vector<AudioObjectID> ids;
            for (const PlaybackApp& app : apps) {
                // Each application's ID is keyed by AppKey, so the same PID, name and binary give
                // the same key on every read.
                ids.push_back(IdForServerObject(ObjectKind::Process, AppKey(app)));
            }
            SetIds(value, ids);
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyDefaultInputDevice: {
            ServerSnapshot server;
            std::vector<SourceSnapshot> sources;
            if (OSStatus status = QueryServer(server); status != kAudioHardwareNoError) {
                return status;
            }
            if (OSStatus status = QuerySources(sources); status != kAudioHardwareNoError) {
                return status;
            }
            AudioObjectID id = kAudioObjectUnknown;
            // No default input (the default source is a monitor or missing) reads as
            // kAudioObjectUnknown. Otherwise the object gets marked as the default input.
            if (const std::string input = DefaultInput(server.defaultSource, sources); !input.empty()) {
                id = IdForServerObject(ObjectKind::Source, input);
                FindObject(id)->defaultInput = true;
            }
            SetBytes(value, id);
            return kAudioHardwareNoError;
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// A device as its properties show it: its names, the one direction that has
// a stream, and that stream's format.
struct DeviceView {
    std::string uid;
    std::string name;
    AudioObjectPropertyScope streamScope = kAudioObjectPropertyScopeInput;
    AudioStreamBasicDescription format{};
    // Sources pass their monitor flag here, so sinks' monitors read as hidden. Taps and aggregate
    // devices always pass true.
    bool hidden = false;
};

OSStatus ReadDeviceProperty(const DeviceView& device, const AudioObjectPropertyAddress& address,
                            PropertyValue& value) {
    // The global scope matches neither direction, so streamSide is false there.
    const bool streamSide = address.mScope == device.streamScope;
    switch (address.mSelector) {
        case kAudioDevicePropertyDeviceUID:
            SetString(value, device.uid);
            return kAudioHardwareNoError;
        case kAudioObjectPropertyName:
            SetString(value, device.name);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreamConfiguration:
            if (!IsDirectionScope(address.mScope)) {
                return kAudioHardwareUnknownPropertyError;
            }
            // The direction without a stream answers with an empty list, not an error.
            SetStreamConfiguration(value, streamSide, device.format.mChannelsPerFrame);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreamFormat:
            if (!IsDirectionScope(address.mScope)) {
                return kAudioHardwareUnknownPropertyError;
            }
            if (!streamSide) {
                return kAudioHardwareBadDeviceError;  // no stream in that direction
            }
            SetBytes(value, device.format);
            return kAudioHardwareNoError;
        // The rate and hidden flag answer in any scope, the global one included.
        case kAudioDevicePropertyNominalSampleRate:
            SetBytes(value, device.format.mSampleRate);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyIsHidden:
            SetBytes(value, std::uint32_t(device.hidden ? 1 : 0));
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus ReadSourceProperty(PlatformObject& object, const AudioObjectPropertyAddress& address,
                            PropertyValue& value) {
    SourceSnapshot source;
    // The server is asked again on every read, so a renamed or reformatted source shows its
    // current state. A vanished one returns the query's status.
    if (OSStatus status = QuerySource(object.name, source); status != kAudioHardwareNoError) {
        return status;
    }
    const DeviceView view{source.name, source.description, kAudioObjectPropertyScopeInput,
                          SourceFormat(source, object), source.monitor};
    const OSStatus status = ReadDeviceProperty(view, address, value);
    if (status == kAudioHardwareNoError && address.mSelector == kAudioDevicePropertyStreamFormat) {
        // IO procs on this source record in exactly the format the tool read.
        object.format = view.format;
        object.hasFormat = true;
    }
    return status;
}

OSStatus ReadSinkProperty(const PlatformObject& object, const AudioObjectPropertyAddress& address,
                          PropertyValue& value) {
    SinkSnapshot sink;
    if (OSStatus status = QuerySink(object.name, sink); status != kAudioHardwareNoError) {
        return status;
    }
    const DeviceView view{
        sink.name, sink.description, kAudioObjectPropertyScopeOutput,
        DescribeFormat(CaptureSampleFormat(sink.sample.format), sink.sample.rate, sink.sample.channels)};
    return ReadDeviceProperty(view, address, value);
}

// Taps and aggregate devices: input only, in the format fixed at creation.
OSStatus ReadTapProperty(const PlatformObject& object, const AudioObjectPropertyAddress& address,
                         PropertyValue& value) {
    if (address.mSelector == kAudioTapPropertyUID) {
        // Aggregate devices share this reader but have no tap UID, so they get 'who?' for it.
        if (object.kind != ObjectKind::Tap) {
            return kAudioHardwareUnknownPropertyError;
        }
        SetString(value, object.name);
        return kAudioHardwareNoError;
    }
    // Private to the run that made it: never a choice for the user.
    const DeviceView view{object.name, object.label, kAudioObjectPropertyScopeInput, object.format, true};
    return ReadDeviceProperty(view, address, value);
}

bool TranslatesToProcess(AudioObjectPropertySelector selector) {
    return selector == kAudioHardwarePropertyTranslatePIDToProcessObject ||
           selector == kQuorbelHardwarePropertyTranslateNameToProcessObject;
}

// A process object that picks out processes by PID or by name, whether or
// not any plays now: a tap of it records them once they do.
OSStatus TranslateToProcess(AudioObjectPropertySelector selector, Qualifier qualifier, PropertyValue& value) {
    PlaybackApp app;
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        // The PID qualifier must be exactly one int32. Anything else is a size error, and a PID of
        // 0 or below is refused.
        if (qualifier.data == nullptr || qualifier.size != sizeof(std::int32_t)) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&app.pid, qualifier.data, sizeof app.pid);
        if (app.pid <= 0) {
            return kAudioHardwareIllegalOperationError;
        }
    } else {
        if (qualifier.data == nullptr || qualifier.size == 0) {
            return kAudioHardwareBadPropertySizeError;
        }
        // The qualifier's bytes are taken as they are, size bytes long, with no terminator needed.
        app.name.assign(static_cast<const char*>(qualifier.data), qualifier.size);
    }
    // The object is keyed without a binary, and with either no name or PID 0. PID 42 therefore
    // gives the key "42\0\0", which is a different object from a listed application
    // "42\0mpv\0mpv".
    SetBytes(value, IdForServerObject(ObjectKind::Process, AppKey(app)));
    return kAudioHardwareNoError;
}

// A process: what its client told the server, kept from when it was listed.
OSStatus ReadProcessProperty(const PlatformObject& object, const AudioObjectPropertyAddress& address,
                             PropertyValue& value) {
    // Everything comes from the key, so the server is not asked. An object made from a name reads
    // PID 0.
    const PlaybackApp app = AppOfKey(object.name);
    switch (address.mSelector) {
        case kAudioProcessPropertyPID:
            SetBytes(value, app.pid);
            return kAudioHardwareNoError;
        case kAudioObjectPropertyName:
            SetString(value, app.name);
            return kAudioHardwareNoError;
        case kQuorbelProcessPropertyBinary:
            SetString(value, app.binary);
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

}  // namespace

std::uint32_t ValueSize(const PropertyValue& value) {
    return value.isString ? std::uint32_t(sizeof(CFStringRef)) : std::uint32_t(value.bytes.size());
}

OSStatus ReadProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                      PropertyValue& value) {
    // Only the main element is served, in every scope.
    if (address.mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (objectID == kAudioObjectSystemObject) {
        // Only the two translations read the qualifier; the other system selectors ignore it.
        return TranslatesToProcess(address.mSelector) ? TranslateToProcess(address.mSelector, qualifier, value)
                                                      : ReadSystemProperty(address, value);
    }
    PlatformObject* object = FindObject(objectID);
    if (object == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    // Answered before the kind dispatch, so every kind, processes too, answers 'livn' without
    // asking the server.
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
        // Answered from what the IO procs know: it matters most while the
        // server is away.
        SetBytes(value, std::uint32_t(DeviceAlive(objectID) ? 1 : 0));
        return kAudioHardwareNoError;
    }
    switch (object->kind) {
        case ObjectKind::Source:
            return ReadSourceProperty(*object, address, value);
        case ObjectKind::Sink:
            return ReadSinkProperty(*object, address, value);
        case ObjectKind::Tap:
        case ObjectKind::Aggregate:
            return ReadTapProperty(*object, address, value);
        case ObjectKind::Process:
            return ReadProcessProperty(*object, address, value);
    }
    // Reached only when the kind matches none of the cases above.
    return kAudioHardwareUnspecifiedError;
}

}  // namespace quorbel::pulse
