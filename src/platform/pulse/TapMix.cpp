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

std::size_t FramesIn(pa_usec_t usec, std::uint32_t rate) { return std::size_t(usec * rate / PA_USEC_PER_SEC); }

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
            ListPlayingSinksSoon();
        }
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

void CloseExtra(ExtraSink& extra) { ReleaseStream(extra.stream); }

void OpenExtra(IOProcRecord& record, const std::string& monitor, std::uint32_t sinkInput) {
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

void ApplyExtraRate(const ExtraSink& extra) {
    const IOProcRecord& record = *extra.record;
    const std::int32_t followed = record.steerable ? record.rateOffsetPpm : 0;
    SetStreamRate(extra.stream, record.sample.rate, extra.controller.toldPpm + followed);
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


}  // namespace quorbel::pulse
