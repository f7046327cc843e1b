// A tap hears every output. Besides the default sink's monitor, whose
// fragments set the tap's timeline, it records the monitor of every other
// sink that something plays on, and adds what each brought to every fragment
// of the default's before the IO proc has it: one delivery, in order, on one
// thread, as before. A meeting page that plays the far end on a headset
// while the desktop's default output stays the speakers is the case.
//
// A tap of some processes records each of their streams on its own instead
// (a stream's monitor: after its own volume, before its sink's), and the
// default sink's monitor only keeps the pace: its fragments go on as
// silence with the selected streams added, so that a selection that
// matches nothing yet records silence at the pace of any other.
//
// Each extra sink runs on its own clock. The pumps' own fill-level loop
// keeps its queue in its place against the default's by steering its
// stream's rate; a gap in what it brings is silence in its share, never a
// wait. Nothing is made on the server: a run killed outright leaves it as
// it found it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/pulse/PulseBackend.h"
#include "pump/Pacing.h"

namespace quorbel::pulse {

namespace {

// What an extra sink holds before it is first added: its fragments come in
// their own sink's phase, a fragment or two apart from the default's.
constexpr pa_usec_t kExtraReserveUsec = 20 * PA_USEC_PER_MSEC;
// The most an extra sink's queue holds; what comes beyond pushes the oldest out.
constexpr pa_usec_t kExtraBoundUsec = 250 * PA_USEC_PER_MSEC;
// Its fragments, as the default's: small and steady.
constexpr pa_usec_t kExtraFragmentUsec = 10 * PA_USEC_PER_MSEC;
// A PipeWire node linked to others inside the server: a loopback, a filter.
constexpr const char* kLinkGroupProperty = "node.link-group";
// A selected stream's recording that the server ended (PulseAudio ends it
// when its stream moves to another sink) is opened again after a new
// listing, this long after, so that a stream the server keeps ending never
// makes a busy loop of it.
constexpr std::chrono::milliseconds kRelistAfterEnd{50};
pa_time_event* gRelistTimer = nullptr;

// One listing at a time; what asks meanwhile gets one more afterwards.
bool gListing = false;
bool gListAgain = false;
std::uintptr_t gListId = 0;  // answers to an older listing are stale
std::vector<SinkInputSnapshot> gInputs;
std::vector<PlaybackStreamSnapshot> gStreams;  // the same sink inputs, as their clients describe them
std::vector<SinkSnapshot> gSinks;
std::vector<std::pair<std::uint32_t, SourceOutputSnapshot>> gOutputs;  // by the index of what they record
std::vector<std::pair<std::uint32_t, std::string>> gSourceNames;          // index, name
std::vector<Maker> gSourceMakers;                                          // of the sources that are no monitors

std::size_t FramesIn(pa_usec_t usec, std::uint32_t rate) { return std::size_t(usec * rate / PA_USEC_PER_SEC); }

void* Token() { return reinterpret_cast<void*>(gListId); }
bool Current(void* token) { return reinterpret_cast<std::uintptr_t>(token) == gListId; }

void CloseExtra(ExtraSink& extra) { ReleaseStream(extra.stream); }

// Drops the record's extra sink whose stream this is; it goes with its record.
void ForgetExtra(ExtraSink& extra) {
    CloseExtra(extra);
    std::erase_if(extra.record->extras, [&extra](const auto& entry) { return entry.get() == &extra; });
}

void ExtraReadable(pa_stream* stream, std::size_t, void* userdata) {
    auto& extra = *static_cast<ExtraSink*>(userdata);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        extra.queue.push(static_cast<const float*>(data), bytes / (2 * sizeof(float)));
        extra.newestNs = std::uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        pa_stream_drop(stream);
    }
}

void Relist(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*) { RefreshPlayingSinks(); }

void ExtraStateChanged(pa_stream* stream, void* userdata) {
    auto& extra = *static_cast<ExtraSink*>(userdata);
    if (stream != extra.stream) {
        return;
    }
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
        ApplyExtraRate(extra);
    } else if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        // Its sink went, or its stream moved or ended; the next listing opens
        // it again if it still plays.
        const bool ofAStream = extra.sinkInput != PA_INVALID_INDEX;
        ForgetExtra(extra);
        if (ofAStream) {
            ArmTimer(gRelistTimer, Relist, kRelistAfterEnd);
        }
    }
}

// What a selected stream's extra is known by among a record's extras.
std::string ExtraStreamKey(std::uint32_t sinkInput) {
    std::string key(1, '#');
    key += std::to_string(sinkInput);
    return key;
}

// Records a sink's monitor, or with sinkInput, that stream alone.
void OpenExtra(IOProcRecord& record, const std::string& monitor, std::uint32_t sinkInput = PA_INVALID_INDEX) {
    const std::uint32_t rate = record.sample.rate;
    auto extra = std::make_unique<ExtraSink>();
    extra->record = &record;
    extra->monitor = monitor;
    extra->sinkInput = sinkInput;
    extra->queue.reset(FramesIn(kExtraBoundUsec, rate), FramesIn(kExtraReserveUsec, rate));
    // Where its audio lands against the default's stays where it started.
    extra->controller = PlaceKeepingController(rate);
    pa_stream* stream = pa_stream_new(Context(), "Quorbel capture", &record.sample, &record.map);
    if (stream == nullptr) {
        return;
    }
    pa_buffer_attr attributes{};
    attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(pa_usec_to_bytes(kExtraFragmentUsec, &record.sample));
    // Never moved: a sink that goes takes its stream along, rather than
    // sliding it over to the default source, a microphone.
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_VARIABLE_RATE);
    pa_stream_set_state_callback(stream, ExtraStateChanged, extra.get());
    pa_stream_set_read_callback(stream, ExtraReadable, extra.get());
    extra->stream = stream;
    if (sinkInput != PA_INVALID_INDEX) {
        // No device: with one, the server would record the sink's monitor.
        pa_stream_set_monitor_stream(stream, sinkInput);
    }
    const char* device = sinkInput != PA_INVALID_INDEX ? nullptr : monitor.c_str();
    if (pa_stream_connect_record(stream, device, &attributes, flags) < 0) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    record.extras.push_back(std::move(extra));
}

// The stream an extra's key names, PA_INVALID_INDEX for a sink's monitor.
std::uint32_t SinkInputOfKey(const std::string& key) {
    return key.starts_with('#') ? std::uint32_t(std::stoul(key.substr(1))) : PA_INVALID_INDEX;
}

// A tap's extras as the listing found the server: the other sinks that
// play, or the selected streams.
std::vector<std::string> WantedExtras(const IOProcRecord& record, const std::vector<std::string>& feeds) {
    if (record.selection.mode == TapSelection::Mode::Every) {
        return PlayingMonitors(gInputs, gSinks, record.streamSource, feeds);
    }
    std::vector<std::string> wanted;
    for (std::uint32_t sinkInput : SelectedStreams(gStreams, record.selection, ParentProcess)) {
        wanted.push_back(ExtraStreamKey(sinkInput));
    }
    return wanted;
}

// The extra sinks of every running tap, as the listing found them playing.
void ApplyPlayingSinks() {
    std::vector<SourceOutputSnapshot> outputs;
    for (auto& [sourceIndex, output] : gOutputs) {
        for (const auto& [index, name] : gSourceNames) {
            if (index == sourceIndex) {
                output.source = name;
            }
        }
        outputs.push_back(output);
    }
    const std::vector<std::string> feeds = MicrophoneFeeds(outputs, gSourceMakers);
    for (IOProcRecord* record : RunningRecords()) {
        if (record->route != Route::DefaultSinkMonitor || record->stream == nullptr) {
            continue;
        }
        const std::vector<std::string> wanted = WantedExtras(*record, feeds);
        std::erase_if(record->extras, [&wanted](const std::unique_ptr<ExtraSink>& extra) {
            const bool keep = std::find(wanted.begin(), wanted.end(), extra->monitor) != wanted.end();
            if (!keep) {
                CloseExtra(*extra);
            }
            return !keep;
        });
        for (const std::string& monitor : wanted) {
            const bool open = std::any_of(record->extras.begin(), record->extras.end(),
                                          [&monitor](const auto& extra) { return extra->monitor == monitor; });
            if (!open) {
                OpenExtra(*record, monitor, SinkInputOfKey(monitor));
            }
        }
    }
}

void FinishListing(void* token) {
    if (!Current(token)) {
        return;
    }
    gListing = false;
    ApplyPlayingSinks();
    if (gListAgain) {
        gListAgain = false;
        RefreshPlayingSinks();
    }
}

Maker MakerOf(std::uint32_t module, pa_proplist* properties) {
    const char* group = properties != nullptr ? pa_proplist_gets(properties, kLinkGroupProperty) : nullptr;
    return {module, group != nullptr ? group : ""};
}

// The last question of a listing: which sources there are, and who made them.
void SourceFound(pa_context*, const pa_source_info* info, int eol, void* token) {
    if (eol == 0 && info != nullptr && Current(token)) {
        gSourceNames.emplace_back(info->index, info->name != nullptr ? info->name : "");
        if (info->monitor_of_sink == PA_INVALID_INDEX) {
            gSourceMakers.push_back(MakerOf(info->owner_module, info->proplist));
        }
    }
    if (eol != 0) {
        FinishListing(token);
    }
}

void SourceOutputFound(pa_context* context, const pa_source_output_info* info, int eol, void* token) {
    if (!Current(token)) {
        return;
    }
    if (eol == 0 && info != nullptr) {
        SourceOutputSnapshot output{"", info->client != PA_INVALID_INDEX, MakerOf(info->owner_module, info->proplist)};
        gOutputs.emplace_back(info->source, std::move(output));
        return;
    }
    gSourceNames.clear();
    gSourceMakers.clear();
    if (pa_operation* op = pa_context_get_source_info_list(context, SourceFound, token)) {
        pa_operation_unref(op);
    } else {
        FinishListing(token);
    }
}

void SinkFound(pa_context* context, const pa_sink_info* info, int eol, void* token) {
    if (!Current(token)) {
        return;
    }
    if (eol == 0 && info != nullptr) {
        SinkSnapshot sink;
        sink.index = info->index;
        sink.name = info->name != nullptr ? info->name : "";
        sink.monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
        gSinks.push_back(std::move(sink));
        return;
    }
    gOutputs.clear();
    if (pa_operation* op = pa_context_get_source_output_info_list(context, SourceOutputFound, token)) {
        pa_operation_unref(op);
    } else {
        FinishListing(token);
    }
}

void SinkInputFound(pa_context* context, const pa_sink_input_info* info, int eol, void* token) {
    if (!Current(token)) {
        return;
    }
    if (eol == 0 && info != nullptr) {
        // Made inside the server, by a module rather than for a client (on
        // PulseAudio a client's stream is owned by the protocol's module too).
        const bool linked = info->proplist != nullptr && pa_proplist_gets(info->proplist, kLinkGroupProperty) != nullptr;
        gInputs.push_back({info->sink, info->corked != 0, info->client == PA_INVALID_INDEX || linked});
        gStreams.push_back(StreamSnapshotOf(*info));
        return;
    }
    gSinks.clear();
    if (pa_operation* op = pa_context_get_sink_info_list(context, SinkFound, token)) {
        pa_operation_unref(op);
    } else {
        FinishListing(token);
    }
}

// How far the default's deliveries are ahead of the host's pace, in frames
// (behind: fewer than none), counting from the first of them the extra saw.
double DefaultAhead(ExtraSink& extra, std::size_t frames, std::chrono::steady_clock::time_point now) {
    if (extra.defaultFrames == 0) {
        extra.firstCount = now;
    }
    extra.defaultFrames += frames;
    const std::chrono::duration<double> since = now - extra.firstCount;
    return double(extra.defaultFrames) - double(extra.record->sample.rate) * since.count();
}

// The default's frames since the extra's loop last counted: a block counts
// once every 20 ms of them, whether it added all it was asked for, and
// how much it holds after on the pace of its deliveries. The extra's queue
// is read on the default's fragments, which come late too, and by how much
// changes with how its sink renders: what it holds is counted against the
// default's most timely fragment of the second before, so that the two
// sinks' lateness each come out of where the extra's audio lands against
// the default's, and that place stays put.
void CountForItsLoop(ExtraSink& extra, std::size_t frames, bool whole) {
    const std::uint32_t rate = extra.record->sample.rate;
    const std::size_t block = std::max<std::size_t>(rate / 50, 1);
    const auto now = std::chrono::steady_clock::now();
    const double ahead = DefaultAhead(extra, frames, now);
    extra.mostAhead = std::max(extra.mostAhead, ahead);
    extra.ranThrough = extra.ranThrough && whole;
    for (extra.sinceCount += frames; extra.sinceCount >= block; extra.sinceCount -= block) {
        const double held = double(HeldOnPace(extra.queue.count, extra.newestNs, rate, now)) + ahead -
                            extra.mostAheadBefore.value_or(ahead);
        // Its place is taken once the default's timeliness is known.
        const bool counted = extra.ranThrough && extra.mostAheadBefore.has_value();
        if (SteerFill(extra.controller, counted, std::size_t(std::max(held, 0.0)))) {
            ApplyExtraRate(extra);
        }
        extra.ranThrough = true;
        if (extra.controller.blocks == 0) {  // a second is over
            extra.mostAheadBefore = extra.mostAhead;
            extra.mostAhead = -std::numeric_limits<double>::infinity();
        }
    }
}

}  // namespace

void ApplyExtraRate(const ExtraSink& extra) {
    const IOProcRecord& record = *extra.record;
    const std::int32_t followed = record.steerable ? record.rateOffsetPpm : 0;
    SetStreamRate(extra.stream, record.sample.rate, extra.controller.toldPpm + followed);
}

std::vector<std::string> MicrophoneFeeds(const std::vector<SourceOutputSnapshot>& outputs,
                                         const std::vector<Maker>& sourceMakers) {
    std::vector<std::string> feeds;
    for (const SourceOutputSnapshot& output : outputs) {
        const Maker& maker = output.maker;
        const bool madeASource = std::any_of(sourceMakers.begin(), sourceMakers.end(), [&maker](const Maker& other) {
            return (maker.module != PA_INVALID_INDEX && other.module == maker.module) ||
                   (!maker.linkGroup.empty() && other.linkGroup == maker.linkGroup);
        });
        if (!output.client && madeASource && !output.source.empty()) {
            feeds.push_back(output.source);
        }
    }
    return feeds;
}

std::vector<std::string> PlayingMonitors(const std::vector<SinkInputSnapshot>& inputs,
                                         const std::vector<SinkSnapshot>& sinks, const std::string& except,
                                         const std::vector<std::string>& feeds) {
    std::vector<std::string> monitors;
    for (const SinkSnapshot& sink : sinks) {
        const bool playing = std::any_of(inputs.begin(), inputs.end(), [&sink](const SinkInputSnapshot& input) {
            return input.sink == sink.index && !input.corked && !input.relayed;
        });
        const bool feed = std::find(feeds.begin(), feeds.end(), sink.monitorSource) != feeds.end();
        if (playing && !feed && !sink.monitorSource.empty() && sink.monitorSource != except) {
            monitors.push_back(sink.monitorSource);
        }
    }
    return monitors;
}

void ExtraQueue::reset(std::size_t boundFrames, std::size_t reserveFrames) {
    bound = std::max<std::size_t>(boundFrames, 1);
    reserve = std::min(reserveFrames, bound);
    samples.assign(2 * bound, 0.0f);
    first = count = 0;
    adding = false;
    dropped = 0;
}

void ExtraQueue::push(const float* frames, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (count == bound) {
            first = (first + 1) % bound;  // the oldest makes room
            --count;
            ++dropped;
        }
        const std::size_t at = (first + count) % bound;
        samples[2 * at] = frames != nullptr ? frames[2 * i] : 0.0f;
        samples[2 * at + 1] = frames != nullptr ? frames[2 * i + 1] : 0.0f;
        ++count;
    }
}

std::size_t ExtraQueue::addTo(float* out, std::size_t n) {
    adding = adding || count >= reserve;
    if (!adding) {
        return 0;
    }
    const std::size_t taken = std::min(n, count);
    for (std::size_t i = 0; i < taken; ++i) {
        const std::size_t at = (first + i) % bound;
        out[2 * i] += samples[2 * at];
        out[2 * i + 1] += samples[2 * at + 1];
    }
    first = (first + taken) % bound;
    count -= taken;
    adding = taken == n;  // ran dry: its reserve again before it is added
    return taken;
}

void RefreshPlayingSinks() {
    if (gListing) {
        gListAgain = true;
        return;
    }
    if (!ContextReady()) {
        return;
    }
    ++gListId;
    gListing = true;
    gInputs.clear();
    gStreams.clear();
    if (pa_operation* op = pa_context_get_sink_input_info_list(Context(), SinkInputFound, Token())) {
        pa_operation_unref(op);
    } else {
        gListing = false;
    }
}

const std::uint8_t* AddExtraSinks(IOProcRecord& record, const std::uint8_t* data, std::size_t bytes) {
    const bool paceOnly = record.selection.mode != TapSelection::Mode::Every;
    if (record.extras.empty() && !paceOnly) {
        return data;
    }
    if (paceOnly) {
        data = nullptr;  // the default sink's own audio is no selected stream's
    }
    const std::size_t frames = bytes / (2 * sizeof(float));
    if (record.mixed.size() < 2 * frames) {
        record.mixed.resize(2 * frames);  // grows to the largest fragment, then stays
    }
    if (data != nullptr) {
        std::memcpy(record.mixed.data(), data, frames * 2 * sizeof(float));
    } else {
        std::fill_n(record.mixed.begin(), 2 * frames, 0.0f);
    }
    for (const std::unique_ptr<ExtraSink>& extra : record.extras) {
        const std::size_t added = extra->queue.addTo(record.mixed.data(), frames);
        CountForItsLoop(*extra, frames, added == frames);
    }
    return reinterpret_cast<const std::uint8_t*>(record.mixed.data());
}

void CloseExtraSinks(IOProcRecord& record) {
    for (const std::unique_ptr<ExtraSink>& extra : record.extras) {
        CloseExtra(*extra);
    }
    record.extras.clear();
}

void ForgetPlayingSinks() {
    FreeTimer(gRelistTimer);
    ++gListId;
    gListing = false;
    gListAgain = false;
}

}  // namespace quorbel::pulse
