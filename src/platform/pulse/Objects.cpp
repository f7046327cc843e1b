// The object table, the formats objects record in, and where an IO proc on
// an object records from.
#include "platform/pulse/Objects.h"

#include <cmath>

namespace quorbel::pulse {

namespace {

// Never freed: no destructor may run at exit while the mainloop thread lives.
ObjectTable* gObjects = nullptr;
// Starts well clear of the system object and of the "none" ID; never reused.
AudioObjectID gNextObjectID = 0x100;

}  // namespace

// Created on first use; callers hold gApiMutex, which also covers this first-time creation.
ObjectTable& Objects() {
    if (gObjects == nullptr) {
        gObjects = new ObjectTable;
    }
    return *gObjects;
}

PlatformObject* FindObject(AudioObjectID id) {
    auto it = Objects().find(id);
    // The pointer is to the map's own node, so it stays valid across inserts and across erasing
    // other IDs, and dangles once this ID is erased.
    return it != Objects().end() ? &it->second : nullptr;
}

AudioObjectID AddObject(PlatformObject object) {
    // IDs grow by one per object and are not handed out again after an erase: the first is 0x100,
    // the next 0x101.
    AudioObjectID id = gNextObjectID++;
    Objects().emplace(id, std::move(object));
    return id;
}

// The stable ID of a server source or sink, made on first sight.
AudioObjectID IdForServerObject(ObjectKind kind, const std::string& name) {
    // The match is on kind as well as name, so a source and a sink with the same server name get
    // different IDs.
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
    // A native layout outside these four, such as unsigned 8-bit, is recorded as FLOAT32LE.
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

// For example, S16LE at 48000 Hz with 2 channels gives 2 bytes per sample, 4 bytes per frame and
// 16 bits per channel.
AudioStreamBasicDescription DescribeFormat(pa_sample_format_t format, std::uint32_t rate, std::uint32_t channels) {
    AudioStreamBasicDescription d{};
    // Four bytes covers S32LE and float; every format not named below, FLOAT32LE included, falls
    // to the default and is described as 4-byte float.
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

// Reverses DescribeFormat for the four layouts it produces: the float flag decides first, then 16
// or 24 bits, and any other width is taken as S32LE; the rate is truncated to a whole number.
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
    // A requested rate replaces only the rate; the sample layout and channel count stay the
    // source's own.
    if (object.nominalRate != 0) {
        format.mSampleRate = object.nominalRate;
    }
    return format;
}

OSStatus SelectionOf(const CATapDescription& description, TapSelection& out) {
    // With stereoGlobal the list is of processes to exclude, and an inclusion list must then be
    // empty.
    const std::vector<AudioObjectID>& listed = description.stereoGlobal ? description.excludedProcesses
                                                                        : description.processes;
    if (description.stereoGlobal && !description.processes.empty()) {
        return kAudioHardwareIllegalOperationError;
    }
    // Not global gives Only, even for an empty list; global with no exclusions gives Every; global
    // with exclusions gives Exclude.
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

OSStatus SetNominalRate(PlatformObject& object, double rate) {
    // The S16LE stereo layout only completes the spec, so that pa_sample_spec_valid tests the rate
    // alone; 44100.0 passes, while 44100.5 fails the floor test and 0 fails the lower bound.
    const pa_sample_spec asked{PA_SAMPLE_S16LE, std::uint32_t(rate), 2};
    if (!(rate >= 1 && rate == std::floor(rate) && pa_sample_spec_valid(&asked))) {
        return kAudioHardwareIllegalOperationError;
    }
    // Only a source keeps nominalRate, which SourceFormat applies when its format is first built;
    // taps and aggregates only have their fixed format's rate rewritten.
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
    // A source whose format was already built is not rebuilt by ResolveCaptureTarget, so the
    // stored format has to be updated here.
    object.format.mSampleRate = rate;  // a source's, should it have been read already
    return kAudioHardwareNoError;
}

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
            // The source's format is built once and then kept, so later changes on the server do
            // not alter what its IO procs record.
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
            // A default-input source is recorded by route, so that after a lost server it follows
            // whichever source is the default then.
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
            // Taps and aggregates are always created with two channels, so a plain stereo map
            // fits.
            pa_channel_map_init_stereo(&out.map);
            out.route = Route::DefaultSinkMonitor;
            // Steering is done only when the aggregate's sub-tap asked for drift compensation; a
            // tap used directly has it false.
            out.steerable = object->driftCompensation;
            out.selection = object->selection;
            return kAudioHardwareNoError;
    }
    // Reached only if kind holds a value outside the enum's listed ones.
    return kAudioHardwareUnspecifiedError;
}

}  // namespace quorbel::pulse
