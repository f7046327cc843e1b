/*
 * Answers the platform's audio-object, string, permission, dispatch and autorelease calls from a
 * scripted World, so tests can drive code without hardware. The platform calls log themselves in a
 * call list, and most of them take one recursive mutex. The property, create and start functions
 * look up the World's scripted failures and null results by operation and object before answering
 * from its devices and processes. Strings, taps, aggregate devices, IO proc registrations and
 * listeners are kept in one process-wide State, and Outstanding counts what is still alive and
 * what was released twice. Starting an IO proc hands a Feed to the World's feeder. Tests call
 * ResetWorld first, then run the code under test, then read the log, the counts and the recorded
 * descriptions.
 */
#include "platform/ScriptedPlatform.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "cli/Cli.h"
#include "support/Formats.h"

namespace quorbel {

// The object behind a CFStringRef. hasText false makes UTF8String return null. label names the
// string in the CFRelease log. released is only ever set, so a second release can be counted, and
// the object itself lives until ResetWorld.
struct OpaquePlatformString {
    std::string text;
    bool hasText = true;
    std::string label;
    bool released = false;
};

// The record behind an AudioDeviceIOProcID. number is its 1-based creation position, shown in the
// log. stopping is shared with the feeder through the Feed so the feeder can end when asked, and
// feeder is the thread that StopFeeder joins. Destroyed records are flagged, not freed, so
// FindProc rejects them while ProcText can still name them.
struct OpaqueAudioDeviceIOProcID {
    int number = 0;
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    bool destroyed = false;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::thread feeder;
};

namespace scripted {
namespace {

// New tap and aggregate IDs are these bases plus the number of entries ever created. Destroyed
// entries stay in their maps, so the second tap is 0x201 even after the first is gone.
constexpr AudioObjectID kFirstTap = 0x200;
constexpr AudioObjectID kFirstAggregate = 0x300;

// Everything the scripted platform remembers between calls, guarded by mutex. ResetWorld clears
// all of it except uuidCount.
struct State {
    // Recursive, so that code running under the lock can call back into these functions on the
    // same thread. That code includes onCall hooks, listeners, feeders run inside Start, and
    // completion handlers answered before return.
    std::recursive_mutex mutex;
    World world;
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<OpaquePlatformString>> strings;
    std::map<AudioObjectID, bool> taps;        // alive?
    std::map<AudioObjectID, bool> aggregates;  // alive?
    std::vector<std::unique_ptr<OpaqueAudioDeviceIOProcID>> procs;
    std::vector<CATapDescription> tapDescriptions;
    std::vector<std::string> translated;  // the PIDs and names asked for process objects, in order
    std::vector<AggregateDeviceDescription> aggregateDescriptions;
    std::vector<std::thread> answerThreads;
    // A registered property listener. It is matched by all four fields on removal, and by object
    // and selector when SetDevicesAlive notifies.
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
    };
    std::vector<Listener> listeners;
    // Devices whose alive property reads 0. Any other ID, known or not, reads as alive.
    std::set<AudioObjectID> deadDevices;
    // Counts repeat releases of strings, plus destroy or remove calls on a tap, aggregate, IO proc
    // or listener that is unknown or already gone.
    int doubleReleases = 0;
    int uuidCount = 0;
};

State& S() {
    static State* state = new State;  // never destroyed: feeders may outlive static destruction
    return *state;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Callers hold the lock. The call is recorded before onCall sees it, so a hook that reads Calls
// finds its own call.
void Log(std::string call) {
    S().calls.push_back(call);
    if (S().world.onCall) {
        S().world.onCall(call);
    }
}

// Lower-case hex without padding, such as 0x12. Failure keys, null-result keys and labels must be
// written the same way.
std::string Hex(AudioObjectID id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// The four bytes of code, highest first, between single quotes. Op keys use substr(1, 4) to drop
// the quotes.
std::string Code(std::uint32_t code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += char((code >> shift) & 0xFF);
    }
    return text + "'";
}

// A scripted failure for op on object, or on any object.
OSStatus FailureFor(const std::string& op, AudioObjectID object) {
    const auto& failures = S().world.failures;
    // An object-specific key wins over the bare op. A return of 0 means the call is not scripted
    // to fail.
    if (auto it = failures.find(op + "@" + Hex(object)); it != failures.end()) {
        return it->second;
    }
    if (auto it = failures.find(op); it != failures.end()) {
        return it->second;
    }
    return 0;
}

bool NullResultFor(const std::string& op, AudioObjectID object) {
    const auto& nulls = S().world.nullResults;
    // The same object-first-then-bare lookup as FailureFor, for calls that should succeed with a
    // null result.
    return nulls.count(op + "@" + Hex(object)) != 0 || nulls.count(op) != 0;
}

const Device* FindDevice(AudioObjectID id) {
    for (const Device& device : S().world.devices) {
        // ID 0 never matches, so a 0 slot in the device list finds no device even if a Device has
        // ID 0.
        if (device.id == id && id != 0) {
            return &device;
        }
    }
    return nullptr;
}

bool IsAggregate(AudioObjectID id) {
    auto it = S().aggregates.find(id);
    return it != S().aggregates.end() && it->second;
}

bool IsTap(AudioObjectID id) {
    auto it = S().taps.find(id);
    return it != S().taps.end() && it->second;
}

std::vector<AudioObjectID> DeviceListEntries() {
    // An explicit list lets tests feed zeros, duplicates or IDs without a device. Otherwise the
    // devices' IDs are used in their order.
    if (S().world.deviceList) {
        return *S().world.deviceList;
    }
    std::vector<AudioObjectID> ids;
    for (const Device& device : S().world.devices) {
        ids.push_back(device.id);
    }
    return ids;
}

// State keeps ownership. The returned handle stays valid, released or not, until ResetWorld clears
// strings.
CFStringRef NewString(const std::string& text, bool hasText, const std::string& label) {
    auto string = std::make_unique<OpaquePlatformString>();
    string->text = text;
    string->hasText = hasText;
    string->label = label;
    CFStringRef handle = string.get();
    S().strings.push_back(std::move(string));
    return handle;
}

OSStatus WriteValue(const void* value, std::uint32_t size, std::uint32_t* ioSize, void* out) {
    // A buffer smaller than the value fails without writing. Otherwise the value is copied and
    // ioSize is set to the bytes written.
    if (*ioSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(out, value, size);
    *ioSize = size;
    return 0;
}

std::uint32_t ConfigurationSize(const Device& device) {
    if (device.configurationSize) {
        return *device.configurationSize;
    }
    // An override wins. Otherwise the size is the list header plus one AudioBuffer per input
    // buffer: for two buffers, offsetof(mBuffers) + 2 * sizeof(AudioBuffer).
    return device.inputBuffers == 0 ? std::uint32_t(offsetof(AudioBufferList, mBuffers))
                                    : std::uint32_t(offsetof(AudioBufferList, mBuffers) +
                                                    device.inputBuffers * sizeof(AudioBuffer));
}

OSStatus WriteConfiguration(const Device& device, std::uint32_t* ioSize, void* out) {
    // At least 4 bytes, so the buffer count can always be copied in even when an override is
    // smaller.
    std::vector<std::uint8_t> value(std::max<std::uint32_t>(ConfigurationSize(device), 4));
    std::memcpy(value.data(), &device.inputBuffers, 4);
    for (std::uint32_t i = 0; i < device.inputBuffers; ++i) {
        AudioBuffer buffer{device.inputChannels, 0, nullptr};
        std::size_t at = offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer);
        // Entries that do not fit whole in a short configuration are left as zero bytes.
        if (at + sizeof buffer <= value.size()) {
            std::memcpy(value.data() + at, &buffer, sizeof buffer);
        }
    }
    // Only as much as both the caller's buffer and the configured size allow is copied, and ioSize
    // reports that amount.
    const std::uint32_t size = std::min<std::uint32_t>(*ioSize, ConfigurationSize(device));
    std::memcpy(out, value.data(), size);
    *ioSize = size;
    return 0;
}

OSStatus ReadDeviceString(const Device* device, AudioObjectID object, const std::string& op, bool isName,
                          std::uint32_t* ioSize, void* out) {
    // No device gives a bad object error. A device without this string gives an unknown property
    // error.
    if (device == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    const std::optional<std::string>& value = isName ? device->name : device->uid;
    if (!value) {
        return kAudioHardwareUnknownPropertyError;
    }
    CFStringRef string = nullptr;
    // A scripted null result still succeeds, writing a null handle and creating no string to
    // release. UIDs always have text, and names have text only when nameHasText is set.
    if (!NullResultFor(op, object)) {
        string = NewString(*value, !isName || device->nameHasText, (isName ? "lnam@" : "uid@") + Hex(object));
    }
    return WriteValue(&string, sizeof string, ioSize, out);
}

OSStatus ReadSystemProperty(const AudioObjectPropertyAddress& address, std::uint32_t* ioSize, void* out) {
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
        return WriteValue(&S().world.defaultInput, 4, ioSize, out);
    }
    if (address.mSelector == kAudioHardwarePropertyProcessObjectList) {
        std::vector<AudioObjectID> ids;
        for (const Process& process : S().world.processes) {
            ids.push_back(process.id);
        }
        return WriteValue(ids.data(), std::uint32_t(ids.size() * 4), ioSize, out);
    }
    if (address.mSelector != kAudioHardwarePropertyDevices) {
        return kAudioHardwareUnknownPropertyError;
    }
    std::vector<AudioObjectID> entries = DeviceListEntries();
    // The device list is cut to what fits in the caller's buffer and then to deviceListReadCount.
    // For three entries and a count of 1, one ID is copied and ioSize becomes 4.
    std::size_t count = std::min<std::size_t>(entries.size(), *ioSize / 4);
    if (S().world.deviceListReadCount) {
        count = std::min(count, *S().world.deviceListReadCount);
    }
    std::memcpy(out, entries.data(), count * 4);
    *ioSize = std::uint32_t(count * 4);
    return 0;
}

bool IsTranslation(AudioObjectPropertySelector selector) {
    return selector == kAudioHardwarePropertyTranslatePIDToProcessObject ||
           selector == kQuorbelHardwarePropertyTranslateNameToProcessObject;
}

// A PID's or a name's process object: the next of kFirstTranslated on, once
// per PID or name asked for; what was asked is logged as "pid N" or "name X".
OSStatus Translate(AudioObjectPropertySelector selector, std::uint32_t qualifierSize, const void* qualifier,
                   std::uint32_t* ioSize, void* out) {
    std::string asked;
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        std::int32_t pid = 0;
        if (qualifierSize != sizeof pid) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&pid, qualifier, sizeof pid);
        asked = "pid " + std::to_string(pid);
    } else {
        // The name qualifier is taken as exactly qualifierSize bytes, with no terminator expected.
        asked = "name " + std::string(static_cast<const char*>(qualifier), qualifierSize);
    }
    auto& translated = S().translated;
    // Lookup by the logged text makes repeats map to one ID. Asking for pid 7, then name X, then
    // pid 7 gives kFirstTranslated, the next ID, then kFirstTranslated again.
    auto found = std::find(translated.begin(), translated.end(), asked);
    if (found == translated.end()) {
        found = translated.insert(translated.end(), asked);
    }
    const AudioObjectID id = kFirstTranslated + AudioObjectID(found - translated.begin());
    return WriteValue(&id, sizeof id, ioSize, out);
}

OSStatus ReadProcessProperty(const Process& process, AudioObjectPropertySelector selector, std::uint32_t* ioSize,
                             void* out) {
    if (selector == kAudioProcessPropertyPID) {
        return WriteValue(&process.pid, sizeof process.pid, ioSize, out);
    }
    const bool name = selector == kAudioObjectPropertyName;
    if (!name && selector != kQuorbelProcessPropertyBinary) {
        return kAudioHardwareUnknownPropertyError;
    }
    // A process always has a binary string, but its name only when one is set.
    if (name && !process.name) {
        return kAudioHardwareUnknownPropertyError;
    }
    CFStringRef text = NewString(name ? *process.name : process.binary, true, "prop@" + Hex(process.id));
    return WriteValue(&text, sizeof text, ioSize, out);
}

OSStatus ReadObjectProperty(AudioObjectID object, const AudioObjectPropertyAddress& address, const std::string& op,
                            std::uint32_t* ioSize, void* out) {
    const AudioObjectPropertySelector selector = address.mSelector;
    // The order matters: the alive state is answered for any object, then tap UIDs, aggregate
    // formats and process objects, and only then device properties.
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
        const std::uint32_t alive = S().deadDevices.count(object) != 0 ? 0 : 1;
        return WriteValue(&alive, sizeof alive, ioSize, out);
    }
    if (IsTap(object) && selector == kAudioTapPropertyUID) {
        CFStringRef uid =
            NullResultFor(op, object) ? nullptr : NewString("tap-uid-" + Hex(object), true, "tuid@" + Hex(object));
        return WriteValue(&uid, sizeof uid, ioSize, out);
    }
    if (IsAggregate(object) && selector == kAudioDevicePropertyStreamFormat) {
        return WriteValue(&S().world.aggregateFormat, sizeof(AudioStreamBasicDescription), ioSize, out);
    }
    for (const Process& process : S().world.processes) {
        if (process.id == object) {
            return ReadProcessProperty(process, selector, ioSize, out);
        }
    }
    const Device* device = FindDevice(object);
    // String reads go to ReadDeviceString before the null-device check, which reports a missing
    // device itself.
    if (selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName) {
        return ReadDeviceString(device, object, op, selector == kAudioObjectPropertyName, ioSize, out);
    }
    if (device == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (selector == kAudioDevicePropertyStreamConfiguration) {
        return WriteConfiguration(*device, ioSize, out);
    }
    if (selector == kAudioDevicePropertyStreamFormat) {
        return WriteValue(&device->format, sizeof(AudioStreamBasicDescription), ioSize, out);
    }
    if (selector == kAudioDevicePropertyIsHidden) {
        const std::uint32_t hidden = device->hidden ? 1 : 0;
        return WriteValue(&hidden, sizeof hidden, ioSize, out);
    }
    return kAudioHardwareUnknownPropertyError;
}

OpaqueAudioDeviceIOProcID* FindProc(AudioObjectID device, AudioDeviceIOProcID id) {
    for (auto& proc : S().procs) {
        // The handle, its device and a live registration must all match. A handle used with
        // another device, or after destroy, is not found.
        if (proc.get() == id && proc->device == device && !proc->destroyed) {
            return proc.get();
        }
    }
    return nullptr;
}

// The flag is set before the join, so a feeder that watches it can return. Without a running
// thread there is nothing to join.
void StopFeeder(OpaqueAudioDeviceIOProcID& proc) {
    proc.stopping = true;
    if (proc.feeder.joinable()) {
        proc.feeder.join();
    }
}

std::string ProcText(AudioObjectID device, AudioDeviceIOProcID id) {
    for (auto& proc : S().procs) {
        // Matches by handle alone, destroyed records included, so destroy and stop calls on dead
        // handles are still logged with their number.
        if (proc.get() == id) {
            return Hex(device) + " #" + std::to_string(proc->number);
        }
    }
    return Hex(device) + " #?";
}

}  // namespace

void Feed::deliver(const AudioBufferList& list) const {
    AudioTimeStamp time{};
    // Every timestamp is zeroed and the output list is null, so a proc sees only the input list.
    proc(device, &time, &list, &time, nullptr, &time, clientData);
}

World& TheWorld() { return S().world; }

void ResetWorld(World world) {
    std::vector<std::thread> answers;
    {
        Lock lock(S().mutex);
        for (auto& proc : S().procs) {
            StopFeeder(*proc);
        }
        answers = std::move(S().answerThreads);
    }
    for (auto& thread : answers) {
        thread.join();
    }
    // The world and every record are then replaced, so handles from earlier runs must not be used
    // after this.
    Lock lock(S().mutex);
    S().world = std::move(world);
    S().calls.clear();
    S().strings.clear();
    S().taps.clear();
    S().aggregates.clear();
    S().procs.clear();
    S().tapDescriptions.clear();
    S().translated.clear();
    S().aggregateDescriptions.clear();
    S().answerThreads.clear();
    S().listeners.clear();
    S().deadDevices.clear();
    S().doubleReleases = 0;
}

std::vector<std::string> Calls() {
    Lock lock(S().mutex);
    // A copy taken under the lock, so callers can read it while feeders keep logging.
    return S().calls;
}

std::vector<std::string> CallsStartingWith(const std::vector<std::string>& prefixes) {
    std::vector<std::string> kept;
    for (const std::string& call : Calls()) {
        for (const std::string& prefix : prefixes) {
            // rfind at position 0 tests for a prefix. The break keeps a call once even when
            // several prefixes match, and log order is kept.
            if (call.rfind(prefix, 0) == 0) {
                kept.push_back(call);
                break;
            }
        }
    }
    return kept;
}

Leaks Outstanding() {
    Lock lock(S().mutex);
    Leaks leaks;
    for (const auto& string : S().strings) {
        // Only unreleased strings count. Each live tap and aggregate counts, each IO proc not
        // destroyed counts, and so does each one still marked started.
        leaks.strings += string->released ? 0 : 1;
    }
    for (const auto& [id, alive] : S().taps) {
        leaks.taps += alive ? 1 : 0;
    }
    for (const auto& [id, alive] : S().aggregates) {
        leaks.aggregateDevices += alive ? 1 : 0;
    }
    for (const auto& proc : S().procs) {
        leaks.ioProcs += proc->destroyed ? 0 : 1;
        leaks.startedIoProcs += proc->started ? 1 : 0;
    }
    leaks.doubleReleases = S().doubleReleases;
    leaks.listeners = int(S().listeners.size());
    return leaks;
}

std::vector<CATapDescription> TapDescriptions() {
    Lock lock(S().mutex);
    return S().tapDescriptions;
}

std::vector<std::string> Translations() {
    Lock lock(S().mutex);
    return S().translated;
}

std::vector<AggregateDeviceDescription> AggregateDescriptions() {
    Lock lock(S().mutex);
    return S().aggregateDescriptions;
}

bool DeliverTo(AudioObjectID device, const AudioBufferList& list) {
    Feed feed;
    {
        Lock lock(S().mutex);
        for (auto& proc : S().procs) {
            // When several registrations qualify, the last one wins. It is called after the lock
            // is released, so the proc may call back into the platform.
            if (proc->device == device && proc->started && !proc->destroyed) {
                feed = Feed{device, proc->proc, proc->clientData, &proc->stopping};
            }
        }
    }
    if (feed.proc == nullptr) {
        return false;
    }
    feed.deliver(list);
    return true;
}

void SetDevicesAlive(const std::vector<AudioObjectID>& devices, bool alive) {
    Lock lock(S().mutex);
    // The set is updated first, so listeners that read the alive property see the new state. They
    // are notified for each listed device even if its state did not change.
    for (AudioObjectID device : devices) {
        if (alive) {
            S().deadDevices.erase(device);
        } else {
            S().deadDevices.insert(device);
        }
    }
    const AudioObjectPropertyAddress changed{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    for (AudioObjectID device : devices) {
        for (const auto& listener : S().listeners) {
            if (listener.object == device && listener.selector == kAudioDevicePropertyDeviceIsAlive) {
                listener.proc(device, 1, &changed, listener.clientData);
            }
        }
    }
}

AudioStreamBasicDescription FloatFormat(double rate, std::uint32_t channels) {
    // 32-bit packed float PCM, as used by the scripted devices and aggregates.
    return test::LinearPcm(kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, channels, rate);
}

AudioStreamBasicDescription Int16Format(double rate, std::uint32_t channels) {
    return test::LinearPcm(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16, channels, rate);
}

// One two-channel 48 kHz float microphone at 0x100, set as the default input. The aggregate format
// uses the rate asked for.
World StandardWorld(double aggregateRate) {
    World world;
    Device microphone;
    microphone.id = 0x100;
    microphone.uid = "mic-1";
    microphone.name = "Microfono USB";
    microphone.format = FloatFormat(48000, 2);
    world.devices.push_back(microphone);
    world.defaultInput = microphone.id;
    world.aggregateFormat = FloatFormat(aggregateRate, 2);
    return world;
}

}  // namespace scripted

using scripted::Code;
using scripted::FailureFor;
using scripted::Hex;
using scripted::Lock;
using scripted::Log;
using scripted::S;

const char* UTF8String(CFStringRef string) {
    // Takes no lock. The pointer stays valid as long as the string object, which is until
    // ResetWorld.
    if (string == nullptr || !string->hasText) {
        return nullptr;
    }
    return string->text.c_str();
}

void CFRelease(CFStringRef string) {
    Lock lock(S().mutex);
    // The object is marked, never freed. A second release is logged and counted in doubleReleases.
    auto* owned = const_cast<OpaquePlatformString*>(string);
    Log("CFRelease " + owned->label);
    if (owned->released) {
        ++S().doubleReleases;
    }
    owned->released = true;
}

std::string NewUUIDString() {
    Lock lock(S().mutex);
    char text[40];
    // Built from a counter that only ever grows, so each call in a process gives a new string.
    std::snprintf(text, sizeof text, "5EED0000-0000-4000-8000-%012X", ++S().uuidCount);
    Log(std::string("NewUUIDString ") + text);
    return text;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t, const void*, std::uint32_t* outDataSize) {
    Lock lock(S().mutex);
    const std::string op = "size " + Code(address->mSelector).substr(1, 4);
    // The log has a space before @, while failure keys do not. A call that is scripted to fail is
    // still logged.
    Log(op + " @" + Hex(object));
    if (OSStatus status = FailureFor(op, object)) {
        return status;
    }
    // Only the device list, the process list and a device's stream configuration have sizes here.
    // Any other device property gives an unknown property error.
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
        *outDataSize = std::uint32_t(scripted::DeviceListEntries().size() * 4);
        return 0;
    }
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyProcessObjectList) {
        *outDataSize = std::uint32_t(S().world.processes.size() * 4);
        return 0;
    }
    const scripted::Device* device = scripted::FindDevice(object);
    if (device == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (address->mSelector == kAudioDevicePropertyStreamConfiguration) {
        *outDataSize = scripted::ConfigurationSize(*device);
        return 0;
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                    void* outData) {
    Lock lock(S().mutex);
    const std::string op = "get " + Code(address->mSelector).substr(1, 4);
    Log(op + " @" + Hex(object));
    if (OSStatus status = FailureFor(op, object)) {
        return status;
    }
    // Translations are handled before other system properties, because they alone use the
    // qualifier.
    if (object == kAudioObjectSystemObject && scripted::IsTranslation(address->mSelector)) {
        return scripted::Translate(address->mSelector, qualifierSize, qualifier, ioDataSize, outData);
    }
    if (object == kAudioObjectSystemObject) {
        return scripted::ReadSystemProperty(*address, ioDataSize, outData);
    }
    return scripted::ReadObjectProperty(object, *address, op, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t,
                                    const void*, std::uint32_t dataSize, const void* data) {
    Lock lock(S().mutex);
    const std::string op = "set " + Code(address->mSelector).substr(1, 4);
    // The rate offset is a signed 32-bit count, the nominal rate a double.
    std::string value;
    // The logged value is the integer for 4 bytes and the rounded rate for 8 bytes. Any other size
    // logs an empty value.
    if (dataSize == sizeof(std::int32_t)) {
        std::int32_t frames = 0;
        std::memcpy(&frames, data, sizeof frames);
        value = std::to_string(frames);
    } else if (dataSize == sizeof(double)) {
        double rate = 0;
        std::memcpy(&rate, data, sizeof rate);
        value = std::to_string(std::llround(rate));
    }
    Log(op + " @" + Hex(object) + " " + value);
    if (OSStatus status = FailureFor(op, object)) {
        return status;
    }
    const bool device = scripted::FindDevice(object) != nullptr || scripted::IsAggregate(object);
    // Setting the nominal rate changes the format that later stream-format reads return, for the
    // device and for any live aggregate.
    if (device && address->mSelector == kAudioDevicePropertyNominalSampleRate) {
        double rate = 0;
        std::memcpy(&rate, data, sizeof rate);
        for (scripted::Device& entry : S().world.devices) {
            if (entry.id == object) {
                entry.format.mSampleRate = rate;
            }
        }
        if (scripted::IsAggregate(object)) {
            S().world.aggregateFormat.mSampleRate = rate;
        }
    }
    // Other properties are accepted without effect on known devices and live aggregates.
    return device ? 0 : kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
    Lock lock(S().mutex);
    // The description is recorded even when creation is scripted to fail, so tests can inspect
    // failed attempts.
    S().tapDescriptions.push_back(*description);
    if (OSStatus status = FailureFor("CreateProcessTap", 0)) {
        Log("CreateProcessTap failed");
        return status;
    }
    *outTapID = scripted::kFirstTap + AudioObjectID(S().taps.size());
    S().taps[*outTapID] = true;
    Log("CreateProcessTap " + Hex(*outTapID));
    return 0;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    Lock lock(S().mutex);
    Log("DestroyProcessTap " + Hex(tapID));
    // A destroyed or unknown tap counts as a double release.
    if (!scripted::IsTap(tapID)) {
        ++S().doubleReleases;
        return kAudioHardwareBadObjectError;
    }
    S().taps[tapID] = false;
    return 0;
}

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription* description,
                                            AudioObjectID* outDeviceID) {
    Lock lock(S().mutex);
    // As with taps, the description is kept whether or not creation fails.
    S().aggregateDescriptions.push_back(*description);
    if (OSStatus status = FailureFor("CreateAggregateDevice", 0)) {
        Log("CreateAggregateDevice failed");
        return status;
    }
    *outDeviceID = scripted::kFirstAggregate + AudioObjectID(S().aggregates.size());
    S().aggregates[*outDeviceID] = true;
    Log("CreateAggregateDevice " + Hex(*outDeviceID));
    return 0;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    Lock lock(S().mutex);
    Log("DestroyAggregateDevice " + Hex(deviceID));
    if (!scripted::IsAggregate(deviceID)) {
        ++S().doubleReleases;
        return kAudioHardwareBadObjectError;
    }
    S().aggregates[deviceID] = false;
    return 0;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
    Lock lock(S().mutex);
    if (OSStatus status = FailureFor("CreateIOProcID", device)) {
        Log("CreateIOProcID " + Hex(device) + " failed");
        return status;
    }
    // A null result succeeds with a null handle and no record, so a later destroy of that handle
    // counts as a double release.
    if (scripted::NullResultFor("CreateIOProcID", device)) {
        Log("CreateIOProcID " + Hex(device) + " null");
        *outProcID = nullptr;
        return 0;
    }
    auto record = std::make_unique<OpaqueAudioDeviceIOProcID>();
    record->number = int(S().procs.size()) + 1;
    record->device = device;
    record->proc = proc;
    record->clientData = clientData;
    *outProcID = record.get();
    S().procs.push_back(std::move(record));
    Log("CreateIOProcID " + scripted::ProcText(device, *outProcID));
    return 0;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    Lock lock(S().mutex);
    Log("DestroyIOProcID " + scripted::ProcText(device, procID));
    auto* proc = scripted::FindProc(device, procID);
    if (proc == nullptr) {
        ++S().doubleReleases;
        return kAudioHardwareBadObjectError;
    }
    // The feeder is stopped before the record is flagged, so the callback stops even when the
    // registration is destroyed without Stop.
    scripted::StopFeeder(*proc);  // a registration destroyed while running still stops calling back
    proc->destroyed = true;
    return 0;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    Lock lock(S().mutex);
    Log("Start " + scripted::ProcText(device, procID));
    // The handle is checked before the scripted Start failure, so a bad handle reports bad object
    // whatever is scripted.
    auto* proc = scripted::FindProc(device, procID);
    if (proc == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    if (OSStatus status = FailureFor("Start", device)) {
        return status;
    }
    proc->started = true;
    // Aggregate devices get the system feeder and every other device gets the microphone feeder.
    const scripted::Feeder& feeder =
        scripted::IsAggregate(device) ? S().world.systemFeeder : S().world.microphoneFeeder;
    if (feeder) {
        scripted::Feed feed{device, proc->proc, proc->clientData, &proc->stopping};
        // With feedInsideStart, the feeder runs before Start returns, still holding the lock.
        // Otherwise it gets its own thread, and Stop or destroy joins it.
        if (S().world.feedInsideStart) {
            feeder(feed);
        } else {
            proc->feeder = std::thread([feeder, feed] { feeder(feed); });
        }
    }
    return 0;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    Lock lock(S().mutex);
    Log("Stop " + scripted::ProcText(device, procID));
    auto* proc = scripted::FindProc(device, procID);
    if (proc == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    // Stop joins the feeder, so no callback runs after it returns.
    scripted::StopFeeder(*proc);
    proc->started = false;
    return 0;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
    Lock lock(S().mutex);
    Log("AddPropertyListener @" + Hex(object) + " " + Code(address->mSelector));
    // Duplicates are kept, and each needs its own remove.
    S().listeners.push_back({object, address->mSelector, listener, clientData});
    return 0;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
    Lock lock(S().mutex);
    Log("RemovePropertyListener @" + Hex(object) + " " + Code(address->mSelector));
    auto& listeners = S().listeners;
    // Only the first exact match is removed. A remove that finds none counts as a double release.
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (it->object == object && it->selector == address->mSelector && it->proc == listener &&
            it->clientData == clientData) {
            listeners.erase(it);
            return 0;
        }
    }
    ++S().doubleReleases;
    return kAudioHardwareBadObjectError;
}

int AVCaptureDeviceAuthorizationStatusForAudio() {
    Lock lock(S().mutex);
    Log("AuthorizationStatus");
    return S().world.authorizationStatus;
}

void AVCaptureDeviceRequestAccessForAudio(std::function<void(bool)> completionHandler) {
    Lock lock(S().mutex);
    Log("RequestAccess");
    using scripted::AccessAnswer;
    const AccessAnswer answer = S().world.accessAnswer;
    // Never leaves the handler uncalled. The two before-return answers call it synchronously under
    // the lock.
    if (answer == AccessAnswer::Never) {
        return;
    }
    if (answer == AccessAnswer::GrantedBeforeReturn || answer == AccessAnswer::RefusedBeforeReturn) {
        completionHandler(answer == AccessAnswer::GrantedBeforeReturn);
        return;
    }
    // Any later answer other than Refused grants access. The handler runs on a thread after
    // answerDelay, and ResetWorld joins it.
    const bool granted = answer != AccessAnswer::Refused;
    const auto delay = S().world.answerDelay;
    S().answerThreads.emplace_back([completionHandler, granted, delay] {
        std::this_thread::sleep_for(delay);
        completionHandler(granted);
    });
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t deltaNanoseconds) {
    Lock lock(S().mutex);
    Log("dispatch_time " + std::to_string(deltaNanoseconds));
    std::chrono::nanoseconds delta(deltaNanoseconds);
    // waitCap shortens long waits, so timeouts under test end quickly. The delay is logged
    // uncapped.
    if (S().world.waitCap) {
        delta = std::min<std::chrono::nanoseconds>(delta, *S().world.waitCap);
    }
    return (when == DISPATCH_TIME_NOW ? std::chrono::steady_clock::now() : when) + delta;
}

void* objc_autoreleasePoolPush() {
    Lock lock(S().mutex);
    Log("objc_autoreleasePoolPush");
    // The address of the State serves only as a token. The pop ignores its argument and just logs.
    return &S();
}

void objc_autoreleasePoolPop(void*) {
    Lock lock(S().mutex);
    Log("objc_autoreleasePoolPop");
}

}  // namespace quorbel
