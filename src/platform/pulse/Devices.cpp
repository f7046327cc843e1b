// Objects and their properties: the server's sources and sinks as devices,
// process taps and the aggregate devices built on them.
//
// 'dev#' lists the server's sources first, then its sinks, each group in the
// server's own (index) order. Taps and aggregate devices answer their own
// properties but are not listed, as the HAL keeps private ones out of 'dev#'.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>

#include "platform/pulse/PulseBackend.h"

namespace quorbel {
namespace pulse {
namespace {

enum class ObjectKind { Source, Sink, Tap, Aggregate, Process };

struct PlatformObject {
    ObjectKind kind = ObjectKind::Source;
    std::string name;           // source or sink: the server's name; tap or aggregate: its UID; process: AppKey
    std::string label;          // tap or aggregate: the name it was created with
    std::string monitorSource;  // tap or aggregate: the monitor an IO proc on it starts on
    // A source keeps the format it last reported so that its IO procs record in
    // exactly that format; a tap or aggregate has its format from creation.
    AudioStreamBasicDescription format{};
    bool hasFormat = false;
    // A source handed out as the default input: after a lost server its IO
    // procs record whichever source is the default then.
    bool defaultInput = false;
    bool driftCompensation = false;  // aggregate: its sub-tap asked for it
    TapSelection selection;          // tap or aggregate: the processes its description chose
    // A source: the rate a client asked its IO procs to record at (0: the
    // source's own); the server converts.
    double nominalRate = 0;
};

using ObjectTable = std::map<AudioObjectID, PlatformObject>;

// Never freed: no destructor may run at exit while the mainloop thread lives.
ObjectTable* gObjects = nullptr;
// Starts well clear of the system object and of the "none" ID; never reused.
AudioObjectID gNextObjectID = 0x100;

ObjectTable& Objects() {
    if (gObjects == nullptr) {
        gObjects = new ObjectTable;
    }
    return *gObjects;
}

PlatformObject* FindObject(AudioObjectID id) {
    auto it = Objects().find(id);
    return it != Objects().end() ? &it->second : nullptr;
}

AudioObjectID AddObject(PlatformObject object) {
    AudioObjectID id = gNextObjectID++;
    Objects().emplace(id, std::move(object));
    return id;
}

// The stable ID of a server source or sink, made on first sight.
AudioObjectID IdForServerObject(ObjectKind kind, const std::string& name) {
    for (const auto& [id, object] : Objects()) {
        if (object.kind == kind && object.name == name) {
            return id;
        }
    }
    PlatformObject object;
    object.kind = kind;
    object.name = name;
    return AddObject(std::move(object));
}

// The four layouts the tool decodes are recorded as they are; anything else is
// recorded as float, which the server converts to.
pa_sample_format_t CaptureSampleFormat(pa_sample_format_t native) {
    switch (native) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_FLOAT32LE:
            return native;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

AudioStreamBasicDescription DescribeFormat(pa_sample_format_t format, std::uint32_t rate, std::uint32_t channels) {
    AudioStreamBasicDescription d{};
    std::uint32_t bytes = 4;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    switch (format) {
        case PA_SAMPLE_S16LE:
            bytes = 2;
            break;
        case PA_SAMPLE_S24LE:
            bytes = 3;
            break;
        case PA_SAMPLE_S32LE:
            break;
        default:
            d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
            break;
    }
    d.mSampleRate = double(rate);
    d.mFormatID = kAudioFormatLinearPCM;
    d.mBytesPerFrame = channels * bytes;
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bytes * 8;
    return d;
}

pa_sample_spec PulseSampleOf(const AudioStreamBasicDescription& d) {
    pa_sample_spec sample{};
    sample.rate = std::uint32_t(d.mSampleRate);
    sample.channels = std::uint8_t(d.mChannelsPerFrame);
    if ((d.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
        sample.format = PA_SAMPLE_FLOAT32LE;
    } else if (d.mBitsPerChannel == 16) {
        sample.format = PA_SAMPLE_S16LE;
    } else if (d.mBitsPerChannel == 24) {
        sample.format = PA_SAMPLE_S24LE;
    } else {
        sample.format = PA_SAMPLE_S32LE;
    }
    return sample;
}

AudioStreamBasicDescription SourceFormat(const SourceSnapshot& source, const PlatformObject& object) {
    AudioStreamBasicDescription format =
        DescribeFormat(CaptureSampleFormat(source.sample.format), source.sample.rate, source.sample.channels);
    if (object.nominalRate != 0) {
        format.mSampleRate = object.nominalRate;
    }
    return format;
}

// A property's value before it is copied out.
struct PropertyValue {
    std::vector<std::uint8_t> bytes;
    std::size_t elementSize = 0;  // non-zero for arrays, which may be read in part
    bool isString = false;
    std::string text;
};

std::uint32_t ValueSize(const PropertyValue& value) {
    return value.isString ? std::uint32_t(sizeof(CFStringRef)) : std::uint32_t(value.bytes.size());
}

template <typename T>
void SetBytes(PropertyValue& value, const T& data, std::size_t size = sizeof(T)) {
    value.bytes.resize(size);
    std::memcpy(value.bytes.data(), &data, size);
}

void SetString(PropertyValue& value, std::string text) {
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
        SetBytes(value, list, offsetof(AudioBufferList, mBuffers));
    }
}

void SetIds(PropertyValue& value, const std::vector<AudioObjectID>& ids) {
    value.bytes.resize(ids.size() * sizeof(AudioObjectID));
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
    bool hidden = false;
};

OSStatus ReadDeviceProperty(const DeviceView& device, const AudioObjectPropertyAddress& address,
                            PropertyValue& value) {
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

// What a property's qualifier points at, and its size.
struct Qualifier {
    const void* data = nullptr;
    std::uint32_t size = 0;
};

bool TranslatesToProcess(AudioObjectPropertySelector selector) {
    return selector == kAudioHardwarePropertyTranslatePIDToProcessObject ||
           selector == kQuorbelHardwarePropertyTranslateNameToProcessObject;
}

// A process object that picks out processes by PID or by name, whether or
// not any plays now: a tap of it records them once they do.
OSStatus TranslateToProcess(AudioObjectPropertySelector selector, Qualifier qualifier, PropertyValue& value) {
    PlaybackApp app;
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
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
        app.name.assign(static_cast<const char*>(qualifier.data), qualifier.size);
    }
    SetBytes(value, IdForServerObject(ObjectKind::Process, AppKey(app)));
    return kAudioHardwareNoError;
}

// A process: what its client told the server, kept from when it was listed.
OSStatus ReadProcessProperty(const PlatformObject& object, const AudioObjectPropertyAddress& address,
                             PropertyValue& value) {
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

OSStatus ReadProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                      PropertyValue& value) {
    if (address.mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (objectID == kAudioObjectSystemObject) {
        return TranslatesToProcess(address.mSelector) ? TranslateToProcess(address.mSelector, qualifier, value)
                                                      : ReadSystemProperty(address, value);
    }
    PlatformObject* object = FindObject(objectID);
    if (object == nullptr) {
        return kAudioHardwareBadObjectError;
    }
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
    return kAudioHardwareUnspecifiedError;
}

// The processes a tap's description lists, each a process object.
OSStatus SelectionOf(const CATapDescription& description, TapSelection& out) {
    const std::vector<AudioObjectID>& listed = description.stereoGlobal ? description.excludedProcesses
                                                                        : description.processes;
    if (description.stereoGlobal && !description.processes.empty()) {
        return kAudioHardwareIllegalOperationError;
    }
    out.mode = !description.stereoGlobal ? TapSelection::Mode::Only
               : listed.empty()          ? TapSelection::Mode::Every
                                         : TapSelection::Mode::Exclude;
    for (AudioObjectID id : listed) {
        const PlatformObject* process = FindObject(id);
        if (process == nullptr || process->kind != ObjectKind::Process) {
            return kAudioHardwareBadObjectError;
        }
        out.apps.push_back(AppOfKey(process->name));
    }
    return kAudioHardwareNoError;
}

// The rate at which IO procs that start on the device from now on record; the
// server converts to it. A sink records nothing.
OSStatus SetNominalRate(PlatformObject& object, double rate) {
    const pa_sample_spec asked{PA_SAMPLE_S16LE, std::uint32_t(rate), 2};
    if (!(rate >= 1 && rate == std::floor(rate) && pa_sample_spec_valid(&asked))) {
        return kAudioHardwareIllegalOperationError;
    }
    switch (object.kind) {
        case ObjectKind::Sink:
        case ObjectKind::Process:
            return kAudioHardwareUnsupportedOperationError;
        case ObjectKind::Source:
            object.nominalRate = rate;
            break;
        case ObjectKind::Tap:
        case ObjectKind::Aggregate:
            break;
    }
    object.format.mSampleRate = rate;  // a source's, should it have been read already
    return kAudioHardwareNoError;
}

}  // namespace

bool ObjectExists(AudioObjectID object) { return FindObject(object) != nullptr; }

OSStatus ResolveCaptureTarget(AudioObjectID device, CaptureTarget& out) {
    PlatformObject* object = FindObject(device);
    if (object == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    switch (object->kind) {
        case ObjectKind::Sink:
        case ObjectKind::Process:
            return kAudioHardwareBadDeviceError;  // nothing to record
        case ObjectKind::Source: {
            SourceSnapshot source;
            if (OSStatus status = QuerySource(object->name, source); status != kAudioHardwareNoError) {
                return status;
            }
            if (!object->hasFormat) {
                object->format = SourceFormat(source, *object);
                object->hasFormat = true;
            }
            out.sourceName = source.name;
            out.format = object->format;
            out.sample = PulseSampleOf(object->format);
            // Keep the source's own channel order when the count still matches,
            // so the server does no remixing of its own.
            if (pa_channel_map_valid(&source.map) && source.map.channels == out.sample.channels) {
                out.map = source.map;
            } else {
                pa_channel_map_init_extend(&out.map, out.sample.channels, PA_CHANNEL_MAP_DEFAULT);
            }
            out.route = object->defaultInput ? Route::DefaultSource : Route::NamedSource;
            // A microphone runs on its own clock like any device.
            out.steerable = true;
            return kAudioHardwareNoError;
        }
        case ObjectKind::Tap:
        case ObjectKind::Aggregate:
            out.sourceName = object->monitorSource;
            out.format = object->format;
            out.sample = PulseSampleOf(object->format);
            pa_channel_map_init_stereo(&out.map);
            out.route = Route::DefaultSinkMonitor;
            out.steerable = object->driftCompensation;
            out.selection = object->selection;
            return kAudioHardwareNoError;
    }
    return kAudioHardwareUnspecifiedError;
}

}  // namespace pulse

using pulse::gApiMutex;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierDataSize, const void* qualifierData,
                                        std::uint32_t* outDataSize) {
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
    if (value.elementSize != 0) {
        // Arrays may change between the size query and the read: hand out the
        // whole elements that fit.
        size = std::min<std::uint32_t>(size, room / std::uint32_t(value.elementSize) * std::uint32_t(value.elementSize));
    } else if (room < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (size > 0 && outData == nullptr) {
        return kAudioHardwareUnspecifiedError;
    }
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
        if (dataSize != sizeof rate) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&rate, data, sizeof rate);
        return pulse::SetNominalRate(*target, rate);
    }
    if (address->mSelector == kQuorbelDevicePropertyRateOffset) {
        std::int32_t ppm = 0;
        if (dataSize != sizeof ppm) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&ppm, data, sizeof ppm);
        pulse::SetRateOffset(object, ppm);
        return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
}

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
    if (OSStatus status = pulse::SelectionOf(*description, selection); status != kAudioHardwareNoError) {
        return status;
    }
    pulse::ServerSnapshot server;
    if (OSStatus status = pulse::QueryServer(server); status != kAudioHardwareNoError) {
        return status;
    }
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
    device.name = description->uid.empty() ? NewUUIDString() : description->uid;
    device.label = description->name;
    device.monitorSource = tap->monitorSource;
    device.format = tap->format;
    device.hasFormat = true;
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
    pulse::ForgetDeviceProcs(deviceID);
    pulse::Objects().erase(deviceID);
    return kAudioHardwareNoError;
}

}  // namespace quorbel
