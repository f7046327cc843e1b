// Private to the libpulse backend: what its files share. The public face is
// platform/AudioPlatform.h; nothing outside src/platform/pulse/ includes this.
//
// How the HAL's model maps onto the sound server:
//   - every server source is a device with one input stream, every sink a
//     device with output streams only; both keep one process-local ID for the
//     life of the process (IDs from 0x100 up, never reused);
//   - 'uid ' is the server's name for the object, 'lnam' its description;
//   - a process tap is the system's output: an IO proc on it (or on the
//     aggregate device built on it) records the monitor of whichever sink is
//     the default, follows the default when it changes, and adds to it what
//     every other sink that plays brings (TapMix.cpp); it never records
//     anything but sinks' monitors;
//   - an IO proc is a record stream whose fragments are handed to the proc on
//     the mainloop thread. Its format is fixed when it starts: the server
//     converts whatever the source delivers later. Its rate is the consumer's
//     to steer, a little above or below the nominal one;
//   - while IO procs run, a lost server is reconnected in the background and
//     every proc resumes on its source; 'livn' reads 0 on a device whose proc
//     has nothing to record meanwhile, and its listeners are told.
//
// Status codes, the same in every file:
//   no server, connection refused or lost, context died,
//   server not answering in time                           -> 'stop'
//   unknown object or IO proc ID, unknown tap UID           -> '!obj'
//   unknown property, selector, scope or element            -> 'who?'
//   room too small for a fixed-size property                -> '!siz'
//   device gone, no default sink, no such stream direction  -> '!dev'
//   server refused us (PA_ERR_ACCESS)                       -> '!hog'
//   request this backend cannot honour                      -> 'unop'
//   null arguments, anything else                           -> 'what'
//
// Server errors (pa_context_errno) map as StatusFromError says: ACCESS to
// '!hog'; CONNECTIONREFUSED, CONNECTIONTERMINATED, PROTOCOL, TIMEOUT, AUTHKEY,
// INVALIDSERVER, VERSION, FORKED, IO to 'stop'; NOENTITY, KILLED, BUSY to
// '!dev'; NOTSUPPORTED, NOTIMPLEMENTED to 'unop'; the rest to 'what'.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AudioPlatform.h"
#include "pump/Pacing.h"

namespace quorbel::pulse {

// Held by every backend entry point for its whole run. The operations are
// synchronous and rare, so one lock is enough to keep the object table and
// the IO proc table consistent. What the mainloop thread also touches (the
// context, running records, listeners) is guarded by the mainloop lock. Lock
// order: gApiMutex, then the mainloop lock; mainloop callbacks never take
// gApiMutex.
extern std::mutex gApiMutex;

inline constexpr std::chrono::milliseconds kServerWait{5000};

// ---- Connection (Connection.cpp) -------------------------------------------
// Connects lazily; afterwards the context is READY. Needs gApiMutex. A
// connection that a background reconnect has under way is waited for.
OSStatus Connect();
// Closes the connection (streams must be stopped first). Idempotent.
void Disconnect();
pa_threaded_mainloop* Mainloop();
pa_context* Context();

// Holds the mainloop lock until it goes out of scope.
using MainloopLock = std::unique_ptr<pa_threaded_mainloop, void (*)(pa_threaded_mainloop*)>;
MainloopLock LockMainloop();

// With the mainloop locked: waits until done() holds. False when the bound
// passed or the context left its good states first.
bool WaitLocked(const std::function<bool()>& done, std::chrono::milliseconds bound = kServerWait);
// The status for a libpulse error code (PA_ERR_*).
OSStatus StatusFromError(int error);
// The status for the context's last error, 'stop' when it is no longer READY.
OSStatus ContextStatus();
// The status after a wait that did not end well: the context's error when it
// died, 'stop' when the server did not answer within the bound.
OSStatus FailedWaitStatus();
// With the mainloop locked: waits for op (which sets *done from its callback)
// and releases it; cancels it when the wait fails so that its callback, whose
// data lives on the caller's stack, can never run later.
OSStatus FinishOperation(pa_operation* op, const bool& done);

// Mainloop locked: the context is READY.
bool ContextReady();
// Mainloop locked: tries again to reach the server in a while, unless nothing
// runs that needs it by then.
void ScheduleReconnect();
// Mainloop locked: looks again in a while whether the replacements opened got
// ready, and drops the ones that are stuck.
void WatchReplacements();
// Mainloop locked: while a record follows a default, asks for the defaults
// every little while, should the server not tell of a change.
void ScheduleDefaultsCheck();
// Mainloop locked: arms timer (made on first use) to call fn with userdata
// after delay; frees it, if there is one.
void ArmTimer(pa_time_event*& timer, pa_time_event_cb_t fn, std::chrono::milliseconds delay,
              void* userdata = nullptr);
void FreeTimer(pa_time_event*& timer);

// ---- Server queries (Connection.cpp) -----------------------------------------
struct ServerSnapshot {
    std::string defaultSink;
    std::string defaultSource;
};
struct SourceSnapshot {
    std::string name;
    std::string description;
    bool monitor = false;  // a sink's monitor
    pa_sample_spec sample{};
    pa_channel_map map{};
};
struct SinkSnapshot {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string monitorSource;
    pa_sample_spec sample{};
    pa_channel_map map{};
};
// Each connects when needed; '!dev' when a named object does not exist.
OSStatus QueryServer(ServerSnapshot& out);
OSStatus QuerySources(std::vector<SourceSnapshot>& out);
OSStatus QuerySinks(std::vector<SinkSnapshot>& out);
OSStatus QuerySource(const std::string& name, SourceSnapshot& out);
OSStatus QuerySink(const std::string& name, SinkSnapshot& out);
// A sink's monitor is never a microphone: the default input is the default
// source, unless that is a monitor or not among sources, and then there is none ("").
std::string DefaultInput(const std::string& defaultSource, const std::vector<SourceSnapshot>& sources);

// ---- Applications that play (Processes.cpp) -------------------------------------
// A playback stream (a sink input) as the client that opened it describes
// itself: every word of it is the client's own.
struct PlaybackStreamSnapshot {
    std::uint32_t index = PA_INVALID_INDEX;
    bool client = true;     // a client's stream; else a module made it (a loopback, a combine sink)
    std::string linkGroup;  // PipeWire's node.link-group: a filter's or a loopback's
    std::string pid;        // application.process.id
    std::string name;       // application.name
    std::string binary;     // application.process.binary
    std::string appId;      // pipewire.access.portal.app_id: a sandboxed app's (its PIDs are the sandbox's)
};
PlaybackStreamSnapshot StreamSnapshotOf(const pa_sink_input_info& info);
// What a process object stands for: an application with a playback stream,
// or, in a tap's description, what picks such applications out: a PID (the
// process and its descendants), or else a name.
struct PlaybackApp {
    std::int32_t pid = 0;  // 0 when the client did not say, or said something else than a PID
    std::string name;
    std::string binary;
    bool operator==(const PlaybackApp&) const = default;
};
// The applications behind the streams, once each, in the order of their
// first stream; the streams that the server made itself are no application's.
std::vector<PlaybackApp> AppsOf(const std::vector<PlaybackStreamSnapshot>& streams);
// Connects when needed; the applications that play now.
OSStatus QueryPlaybackApps(std::vector<PlaybackApp>& out);
// An application as one string, and back: a process object's name in the object table.
std::string AppKey(const PlaybackApp& app);
PlaybackApp AppOfKey(const std::string& key);

// The parent of a process, 0 when it has none or is gone.
using ParentOf = std::function<std::int32_t(std::int32_t pid)>;
std::int32_t ParentProcess(std::int32_t pid);
// Whether the stream is the application's: with a PID, the stream's process
// or one of its ancestors is that process (a browser plays from a child);
// else its binary, name or app ID is the application's name, whole and
// whatever the case.
bool StreamOfApp(const PlaybackStreamSnapshot& stream, const PlaybackApp& app, const ParentOf& parentOf);
// What a tap records: every sink's monitor, or each stream of the selected
// applications, or each stream but theirs.
struct TapSelection {
    enum class Mode { Every, Only, Exclude };
    Mode mode = Mode::Every;
    std::vector<PlaybackApp> apps;
};
// The streams a selection records, by index, in the streams' order; never
// one that the server made itself: what it plays is some client's already.
std::vector<std::uint32_t> SelectedStreams(const std::vector<PlaybackStreamSnapshot>& streams,
                                           const TapSelection& selection, const ParentOf& parentOf);

// ---- Devices (Devices.cpp) ------------------------------------------------------
// How a running IO proc finds its source again when the server changes.
enum class Route {
    DefaultSinkMonitor,  // a tap: the default sink's monitor, whichever sink that is
    NamedSource,         // a source chosen by name: that source, and no other, whenever it is there
    DefaultSource,       // the default input, whichever source that is, never a sink's monitor
};

// Where an IO proc on a device records from, and in which format.
struct CaptureTarget {
    std::string sourceName;
    AudioStreamBasicDescription format{};
    pa_sample_spec sample{};
    pa_channel_map map{};
    Route route = Route::NamedSource;
    bool steerable = false;  // its rate may be steered: drift compensation asked for
    TapSelection selection;  // a tap's
};
// '!obj' for an unknown ID, '!dev' for a device without input streams.
OSStatus ResolveCaptureTarget(AudioObjectID device, CaptureTarget& out);
bool ObjectExists(AudioObjectID object);

// Whether a device has something to record ('livn'); answered without the server.
bool DeviceAlive(AudioObjectID device);

// ---- Retries (Routing.cpp) -------------------------------------------------------------
// When a record whose stream failed tries again: 250 ms after the first
// failure, twice as long after each further one, up to 4 s; a stream that
// takes over starts the schedule over. Whatever failed (the server refused
// the stream, the source was not ready, PipeWire left it connecting), the
// retry routes again, so it opens only what the server still offers.
struct RetrySchedule {
    std::chrono::milliseconds next{250};
};
// The wait before this retry; the next one waits longer.
std::chrono::milliseconds NextRetry(RetrySchedule& schedule);

// ---- IO procs (Streams.cpp) --------------------------------------------------------
// One registration. Between a successful start and its stop it is running: at
// most one of its streams delivers (`stream`), while a replacement gets ready
// beside it (`pending`) and takes over once it is. Everything from `running`
// on is guarded by the mainloop lock.
// ---- Every sink that plays (TapListing.cpp, TapMix.cpp) -------------------------------
// A sink input as the tap's choice of sinks sees it.
struct SinkInputSnapshot {
    std::uint32_t sink = PA_INVALID_INDEX;
    bool corked = false;
    // A loopback's, a combine or filter sink's (no client: a module made it;
    // or PipeWire's node.link-group): what it plays is on another monitor already.
    bool relayed = false;
};
// What made a record stream or a source inside the server: a module (its
// index, PA_INVALID_INDEX for none) or PipeWire's link group ("" for none).
struct Maker {
    std::uint32_t module = PA_INVALID_INDEX;
    std::string linkGroup;
};
// A source output as the tap's choice of sinks sees it.
struct SourceOutputSnapshot {
    std::string source;  // what it records
    bool client = true;  // a client's stream; else a module made it
    Maker maker;
};
// The monitors that a module turns into a microphone: read by a stream that
// the same module (or link group) made as a source, as module-remap-source
// does. Such a sink is a virtual cable into a microphone, not an output, and
// recording it as one would put what it carries into a mix twice.
std::vector<std::string> MicrophoneFeeds(const std::vector<SourceOutputSnapshot>& outputs,
                                         const std::vector<Maker>& sourceMakers);
// The monitors of the sinks that something plays on of its own (a sink
// input neither corked nor relayed), but `except`'s and the feeds', in the
// sinks' order.
std::vector<std::string> PlayingMonitors(const std::vector<SinkInputSnapshot>& inputs,
                                         const std::vector<SinkSnapshot>& sinks, const std::string& except,
                                         const std::vector<std::string>& feeds = {});

// What one extra sink brought that the default's fragments have not taken
// yet: interleaved stereo float frames, at most `bound`, the oldest going
// first when more come. It is added only once it has held its reserve, and
// when it runs dry it waits for its reserve again, so that its share keeps
// its pace; its gaps are silence in its share only.
struct ExtraQueue {
    std::vector<float> samples;  // a ring of `bound` frames
    std::size_t bound = 0;       // frames
    std::size_t reserve = 0;     // frames held before adding starts
    std::size_t first = 0;       // frame index of the oldest
    std::size_t count = 0;       // frames held
    bool adding = false;
    std::uint64_t dropped = 0;   // frames that went for want of room

    void reset(std::size_t boundFrames, std::size_t reserveFrames);
    // Appends n frames (silence when frames is null); drops the oldest beyond the bound.
    void push(const float* frames, std::size_t n);
    // Adds up to n frames into out; returns how many it added.
    std::size_t addTo(float* out, std::size_t n);
};
struct IOProcRecord;
// One other sink that plays, or one selected stream, recorded for a tap.
struct ExtraSink {
    IOProcRecord* record = nullptr;
    std::string monitor;  // a sink's monitor; a stream's: "stream N", told apart by sinkInput
    std::uint32_t sinkInput = PA_INVALID_INDEX;  // a stream's: what it records
    pa_stream* stream = nullptr;
    ExtraQueue queue;
    FillController controller;  // keeps its queue in its place
    std::size_t sinceCount = 0;  // the default's frames since its loop last counted a block
    bool ranThrough = true;      // it added all it was asked for since then
    std::uint64_t newestNs = 0;  // when its newest frames came, host time
    // The default's timeliness, which what the queue holds is counted against.
    std::uint64_t defaultFrames = 0;                      // the default's frames since it was first counted
    std::chrono::steady_clock::time_point firstCount{};  // when that was
    double mostAhead = -std::numeric_limits<double>::infinity();  // the most its frames were ahead this second
    std::optional<double> mostAheadBefore;                         // and in the second before
};

struct IOProcRecord {
    AudioObjectID device = kAudioObjectUnknown;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    Route route = Route::NamedSource;
    bool steerable = false;
    TapSelection selection;  // a tap's: with one, the default sink's monitor only keeps the pace
    std::string sourceName;  // the source asked for at start
    pa_sample_spec sample{};
    pa_channel_map map{};
    std::uint32_t channels = 0;
    std::uint32_t bytesPerFrame = 0;
    // Stands in for the server's holes; made at start, never in the callback.
    std::vector<std::uint8_t> silence;
    double sampleTime = 0;

    bool running = false;
    pa_stream* stream = nullptr;
    std::string streamSource;
    pa_stream* pending = nullptr;
    std::string pendingSource;
    int pendingError = PA_OK;     // why the last replacement failed
    std::chrono::steady_clock::time_point pendingSince;
    bool delivered = false;       // a stream of it has taken over since the start
    bool alive = true;            // what 'livn' last said
    RetrySchedule retry;
    pa_time_event* retryTimer = nullptr;
    std::int32_t rateOffsetPpm = 0;  // what the consumer asked of the device's rate, kept across streams
    // A tap's: the other sinks that play, and where their audio is added to a fragment.
    std::vector<std::unique_ptr<ExtraSink>> extras;
    std::vector<float> mixed;
};

// Mainloop locked. The records that run, in start order.
const std::vector<IOProcRecord*>& RunningRecords();
// Mainloop locked: opens a replacement stream on source, which takes over once
// it is ready; false when it could not even be opened.
bool OpenReplacement(IOProcRecord& record, const std::string& source);
// Mainloop locked. A stream still connecting is disconnected once it is
// ready (the server refuses before), so that none is left on it.
void ReleaseStream(pa_stream*& stream);
// Mainloop locked: releases the replacements that have neither become ready
// nor failed for too long, and tries their records again later. True while
// others are still getting ready.
bool DropStalledReplacements();
// Mainloop locked: the record's stream failed; it routes again after its
// retry schedule's wait.
void ScheduleRetry(IOProcRecord& record);
// Mainloop locked: changes 'livn' and tells its listeners.
void SetAlive(IOProcRecord& record, bool alive);
// Mainloop locked: asks the server for a stream's rate, `ppm` parts per
// million off `nominal` (pipewire-pulse takes the correction inverted).
void SetStreamRate(pa_stream* stream, std::uint32_t nominal, std::int32_t ppm);
// Stops every running stream (before the connection closes).
void StopAllStreams();
// The rate the consumer of a device's procs asks for, beyond the nominal
// one, in parts per million of it; applied to the delivering streams of the
// ones that may be steered.
void SetRateOffset(AudioObjectID device, std::int32_t ppm);
// Stops and forgets the IO procs of a device that is being destroyed.
void ForgetDeviceProcs(AudioObjectID device);

// ---- Following the server (Routing.cpp) ---------------------------------------------
// The server's defaults and sources as the running records need them.
struct ServerDefaults {
    std::string sinkMonitor;        // the default sink's monitor; "" without a default sink
    std::string source;             // the default input (DefaultInput); "" without one
    std::set<std::string> sources;  // every source there is, monitors too
};
// What a running record should do about its source, given the defaults.
enum class RouteAction { Keep, Open, CancelPending, Lose };
struct RouteDecision {
    RouteAction action = RouteAction::Keep;
    std::string source;  // for Open
};
// A running record as the decision sees it; "" for no such stream.
struct RouteState {
    Route route = Route::NamedSource;
    std::string asked;       // the source asked for at start
    std::string delivering;  // the source of the delivering stream
    std::string pending;     // the source of the replacement getting ready
};
RouteDecision DecideRoute(const RouteState& state, const ServerDefaults& defaults);
// Mainloop locked: asks the server for its defaults and routes every running
// record by them. Calls that come while one is under way are folded into one
// more after it.
void RefreshRoutes();
// Mainloop locked; the context just became ready, or just failed.
void ServerReady();
void ServerLost();
// Mainloop locked: drops whatever refresh is under way (the connection closes).
void ForgetRoutes();
// Mainloop locked: the server delivers less when a record stream asks for a
// higher rate (learnt with the defaults).
bool ServerInvertsRecordRate();

// ---- Every sink that plays, continued (TapListing.cpp, TapMix.cpp) ---------------------
// Mainloop locked: asks which sinks play, then opens or closes the extra
// sinks of every running tap. Calls that come while one is under way are
// folded into one more after it.
void RefreshPlayingSinks();
// Mainloop locked: the same a little later, once (a selected stream's
// record that the server ended is opened again on what the stream is now).
void ListPlayingSinksSoon();
// Mainloop locked: records a sink's monitor for a tap, or with sinkInput,
// that stream alone (its name then only tells it apart); closes one.
void OpenExtra(IOProcRecord& record, const std::string& monitor, std::uint32_t sinkInput);
void CloseExtra(ExtraSink& extra);
// Mainloop locked: the fragment of a tap's default sink with what its extra
// sinks bring added (the same pointer when it has none to add); holes
// (data null) are silence.
const std::uint8_t* AddExtraSinks(IOProcRecord& record, const std::uint8_t* data, std::size_t bytes);
// Mainloop locked: closes a tap's extra sinks.
void CloseExtraSinks(IOProcRecord& record);
// Mainloop locked: sets an extra sink's stream to its loop's offset on top
// of the default's. The default's deliveries drain its queue, so a move of
// the default's rate moves it alike, and its own loop steers only what differs.
void ApplyExtraRate(const ExtraSink& extra);
// Mainloop locked: drops whatever listing is under way (the server went).
void ForgetPlayingSinks();

// ---- Property listeners (Listeners.cpp) ----------------------------------------------
// Mainloop locked (when there is a mainloop): calls the listeners of object
// for selector.
void NotifyListeners(AudioObjectID object, AudioObjectPropertySelector selector);

// ---- Strings (Strings.cpp) ---------------------------------------------------------
CFStringRef MakeString(std::string text);

}  // namespace quorbel::pulse
