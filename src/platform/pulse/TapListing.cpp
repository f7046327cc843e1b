// Which sinks play, and which streams: a tap's listing of the server (its
// sink inputs, sinks, source outputs and sources, one question after the
// other), asked again on every change of a sink input or a sink, and what a
// running tap records besides the default sink's monitor as it found them
// (TapMix.cpp records it).
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/pulse/PulseBackend.h"

namespace quorbel::pulse {

namespace {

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

void* Token() { return reinterpret_cast<void*>(gListId); }
bool Current(void* token) { return reinterpret_cast<std::uintptr_t>(token) == gListId; }

void Relist(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*) { RefreshPlayingSinks(); }

// An extra a tap wants: a sink's monitor, or one stream.
struct Wanted {
    std::string monitor;  // a sink's monitor's name, or "stream N"
    std::uint32_t sinkInput = PA_INVALID_INDEX;
    bool operator==(const Wanted&) const = default;
};

Wanted WantedOf(const ExtraSink& extra) { return {extra.monitor, extra.sinkInput}; }

// A tap's extras as the listing found the server: the other sinks that
// play, or the selected streams.
std::vector<Wanted> WantedExtras(const IOProcRecord& record, const std::vector<std::string>& feeds) {
    std::vector<Wanted> wanted;
    if (record.selection.mode == TapSelection::Mode::Every) {
        for (std::string& monitor : PlayingMonitors(gInputs, gSinks, record.streamSource, feeds)) {
            wanted.push_back({std::move(monitor)});
        }
        return wanted;
    }
    for (std::uint32_t sinkInput : SelectedStreams(gStreams, record.selection, ParentProcess)) {
        std::string name = "stream ";
        name += std::to_string(sinkInput);
        wanted.push_back({std::move(name), sinkInput});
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
        const std::vector<Wanted> wanted = WantedExtras(*record, feeds);
        std::erase_if(record->extras, [&wanted](const std::unique_ptr<ExtraSink>& extra) {
            const bool keep = std::find(wanted.begin(), wanted.end(), WantedOf(*extra)) != wanted.end();
            if (!keep) {
                CloseExtra(*extra);
            }
            return !keep;
        });
        for (const Wanted& one : wanted) {
            const bool open = std::any_of(record->extras.begin(), record->extras.end(),
                                          [&one](const auto& extra) { return WantedOf(*extra) == one; });
            if (!open) {
                OpenExtra(*record, one.monitor, one.sinkInput);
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

}  // namespace

void ListPlayingSinksSoon() { ArmTimer(gRelistTimer, Relist, kRelistAfterEnd); }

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

void ForgetPlayingSinks() {
    FreeTimer(gRelistTimer);
    ++gListId;
    gListing = false;
    gListAgain = false;
}

}  // namespace quorbel::pulse
