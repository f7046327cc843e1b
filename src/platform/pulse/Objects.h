// The backend's objects (see Devices.cpp): the table that gives the server's
// sources and sinks, the taps, the aggregate devices and the processes their
// IDs, the formats they record in, and the reading of their properties.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/pulse/PulseBackend.h"

namespace quorbel::pulse {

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
// Guarded by gApiMutex, as everything below.
ObjectTable& Objects();
PlatformObject* FindObject(AudioObjectID id);
AudioObjectID AddObject(PlatformObject object);
// The stable ID of a server source or sink (or of a process), made on first sight.
AudioObjectID IdForServerObject(ObjectKind kind, const std::string& name);

// The four layouts the tool decodes are recorded as they are; anything else is
// recorded as float, which the server converts to.
pa_sample_format_t CaptureSampleFormat(pa_sample_format_t native);
AudioStreamBasicDescription DescribeFormat(pa_sample_format_t format, std::uint32_t rate, std::uint32_t channels);
pa_sample_spec PulseSampleOf(const AudioStreamBasicDescription& d);
// What a source records in: its own format, at the rate a client asked for.
AudioStreamBasicDescription SourceFormat(const SourceSnapshot& source, const PlatformObject& object);

// A property's value before it is copied out.
struct PropertyValue {
    std::vector<std::uint8_t> bytes;
    std::size_t elementSize = 0;  // non-zero for arrays, which may be read in part
    bool isString = false;
    std::string text;
};
std::uint32_t ValueSize(const PropertyValue& value);
// What a property's qualifier points at, and its size.
struct Qualifier {
    const void* data = nullptr;
    std::uint32_t size = 0;
};
OSStatus ReadProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, Qualifier qualifier,
                      PropertyValue& value);

// The processes a tap's description lists, each a process object.
OSStatus SelectionOf(const CATapDescription& description, TapSelection& out);
// The rate at which IO procs that start on the device from now on record; the
// server converts to it. A sink records nothing.
OSStatus SetNominalRate(PlatformObject& object, double rate);

}  // namespace quorbel::pulse
