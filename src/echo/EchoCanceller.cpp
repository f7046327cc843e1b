// The echo canceller (see Echo.h): WebRTC's, fed 10 ms chunks of
// the delayed reference and the microphone, with the delay kept by
// EchoAlignment.
#include "echo/Echo.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "echo/EchoAlignment.h"

namespace quorbel {
namespace {

constexpr int kRate = 48000;
// The library's chunk: 10 ms.
constexpr std::size_t kChunkFrames = kRate / 100;
// The most the reference is delayed: a second.
constexpr std::size_t kLongestReferenceDelay = kRate;
// Where the echo should land behind the delayed reference: 10 ms, inside
// the 0 to 20 ms the canceller handles best, whichever way it moves next.
constexpr std::size_t kEchoLead = kRate / 100;
// The reference follows an echo that moved more than this (2 ms) from
// there: less is how a room's reflections sway the estimate. After the
// first alignment it follows by a frame a chunk, as a clock 0.2 % off
// would: a jump would cost the canceller much of what it had learnt.
constexpr std::size_t kLeadTolerance = kRate * 2 / 1000;
// What the canceller is told of the echo's delay behind the reference it
// gets: the lead, always. It moves its own buffers when that changes, which
// costs it what it had learnt; the estimate's sway of a millisecond or two
// is for its filter to follow.
constexpr int kReportedDelayMs = int(kEchoLead * 1000 / kRate);
// What the canceller's output lags its input by (its band-splitting
// filters; measured: 382 frames, 8 ms). A microphone without echo goes into
// the mix untouched but held back as much, so that the canceller's output
// can come in and go out without moving it in time.
constexpr std::size_t kCancellerLatency = 382;
// A change between the two crossfades over a chunk: no click.
constexpr std::size_t kFadeFrames = kChunkFrames;
// The echo is looked for every second of blocks (of 960 frames).
constexpr std::uint32_t kBlocksPerLook = 50;
// A sample this small (-72 dBFS) is silence: its echo would be inaudible.
constexpr int kInaudible = 8;
// How long the canceller still runs after the reference fell silent: a
// room's echo has died away in 250 ms, and its filter then holds nothing
// but silence, which running it on more silence would not change. It rests
// until the system audio sounds again, a delay before the reference does.
constexpr std::uint64_t kEchoTail = kRate / 4;
// Looks in a row with the system audio sounding and no echo heard before
// the canceller stops (headphones put on): ten seconds of it.
constexpr std::uint32_t kLooksWithoutEcho = 10;

float ToFloat(std::int16_t sample) { return float(sample) / 32768.0f; }

// Rounded half away from zero, as lround does, without its call a sample.
std::int16_t ToInt16(float sample) {
    const float scaled = std::clamp(sample * 32768.0f, -32768.0f, 32767.0f);
    return std::int16_t(scaled + (scaled < 0.0f ? -0.5f : 0.5f));
}

// The next place in a ring of `size`: a compare, where a remainder would
// divide, three times a frame.
std::size_t NextInRing(std::size_t at, std::size_t size) { return at + 1 == size ? 0 : at + 1; }

// `fade` of the canceller's sample and the rest of the raw one. The raw one
// alone while the canceller is faded out, whatever its output (not even a
// number that is not one may reach the mix through a zero weight).
std::int16_t Blend(float fade, float cancelled, std::int16_t raw) {
    if (fade <= 0.0f || !std::isfinite(cancelled)) {
        return raw;
    }
    return ToInt16(fade * cancelled + (1.0f - fade) * ToFloat(raw));
}

}  // namespace

struct EchoCanceller {
    webrtc::AudioProcessing* processing = nullptr;
    std::vector<StereoFrame> reference;  // a ring of the system audio as it went out
    std::size_t writeAt = 0;
    std::uint64_t remembered = 0;        // frames of system audio taken in
    std::uint64_t soundedUntil = 0;      // and one past the newest that was not silence
    bool resting = false;                // the last chunk did not go through the canceller
    std::size_t delay = 0;               // frames the reference is held back
    std::size_t wantedDelay = 0;         // where that goes, a frame a chunk
    std::vector<float> channels[3];      // one chunk: the reference, the microphone's left and right
    std::vector<StereoFrame> raw;        // a ring of the microphone as it came, kCancellerLatency long
    std::size_t rawAt = 0;
    float fade = 0;                      // how much of the output is the canceller's: 0 to 1
    EchoAlignment alignment = MakeEchoAlignment();
    EchoLook look;                       // a look for the echo under way, a step a block
    std::uint32_t blocks = 0;
    std::uint32_t nextLook = kBlocksPerLook;  // the block count of the next look for the echo
    bool stereo = false;              // the microphone's channels differed: each goes through
    bool active = false;              // an echo was heard lately
    bool aligned = false;             // the reference has been delayed for an echo once
    std::uint32_t looksWithoutEcho = 0;
    double drift = 0;                 // the microphone's offset less the system audio's
    double drifted = 0;               // frames the echo has moved by and the reference not yet
};

void FreeEchoCanceller::operator()(EchoCanceller* canceller) const {
    if (canceller != nullptr) {
        delete canceller->processing;
        delete canceller;
    }
}

EchoCancellerPtr MakeEchoCanceller() {
    const char* setting = std::getenv("QUORBEL_ECHO_CANCELLER");
    if (setting != nullptr && std::string_view(setting) == "off") {
        return nullptr;
    }
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    EchoCancellerPtr canceller(new EchoCanceller);
    canceller->processing = webrtc::AudioProcessing::Create(config);
    if (canceller->processing == nullptr) {
        return nullptr;
    }
    webrtc::EchoCancellation* echo = canceller->processing->echo_cancellation();
    if (echo->Enable(true) != 0 || echo->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) != 0) {
        return nullptr;
    }
    canceller->processing->high_pass_filter()->Enable(false);
    canceller->processing->noise_suppression()->Enable(false);
    canceller->processing->gain_control()->Enable(false);
    // A second's delay behind the largest block there is.
    canceller->reference.assign(kLongestReferenceDelay + 16384, StereoFrame{0, 0});
    for (std::vector<float>& channel : canceller->channels) {
        channel.assign(kChunkFrames, 0.0f);
    }
    canceller->raw.assign(kCancellerLatency, StereoFrame{0, 0});
    return canceller;
}

namespace {

// Every second: whether there is an echo, where it is now, and the
// reference's delay from it.
void FollowTheEcho(EchoCanceller& canceller) {
    if (canceller.look.step == 0) {
        if (canceller.blocks < canceller.nextLook) {
            return;
        }
        canceller.nextLook = canceller.blocks + kBlocksPerLook;
        BeginEchoLook(canceller.look, canceller.alignment);
    }
    const std::optional<EchoFinding> looked = StepEchoLook(canceller.look);
    if (!looked) {
        return;
    }
    const EchoFinding& finding = *looked;
    if (finding.systemSounded && !finding.delay && ++canceller.looksWithoutEcho >= kLooksWithoutEcho) {
        canceller.active = false;
    }
    const std::optional<std::size_t>& echo = finding.delay;
    if (!echo) {
        return;
    }
    canceller.active = true;
    canceller.looksWithoutEcho = 0;
    const std::size_t wanted = std::min(*echo > kEchoLead ? *echo - kEchoLead : 0, kLongestReferenceDelay);
    const std::size_t moved = wanted > canceller.wantedDelay ? wanted - canceller.wantedDelay : canceller.wantedDelay - wanted;
    if (!canceller.aligned) {
        canceller.delay = wanted;  // the first time it jumps: nothing was learnt yet
    }
    if (!canceller.aligned || moved > kLeadTolerance) {
        canceller.wantedDelay = wanted;
    }
    canceller.aligned = true;
}

// The reference goes into the ring whether the canceller runs or not, so
// that it has the past it needs the moment it starts.
void Remember(EchoCanceller& canceller, const StereoFrame* system, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        canceller.reference[canceller.writeAt] = system[i];
        ++canceller.remembered;
        if (std::abs(system[i].left) > kInaudible || std::abs(system[i].right) > kInaudible) {
            canceller.soundedUntil = canceller.remembered;
        }
        canceller.writeAt = NextInRing(canceller.writeAt, canceller.reference.size());
    }
}

// The microphone's frame as it came kCancellerLatency frames ago; takes the new one in.
StereoFrame HeldBack(EchoCanceller& canceller, StereoFrame frame) {
    const StereoFrame old = canceller.raw[canceller.rawAt];
    canceller.raw[canceller.rawAt] = frame;
    canceller.rawAt = NextInRing(canceller.rawAt, canceller.raw.size());
    return old;
}

// Whether a chunk's two channels differ. Most microphones are one channel
// that the server copies into both; until one differs, only the left goes
// through the canceller, which costs half as much and gives the same. The
// first chunk that differs starts the canceller again on both, once.
bool ChannelsDiffer(const StereoFrame* frames) {
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        if (frames[i].left != frames[i].right) {
            return true;
        }
    }
    return false;
}

// The chunk of the reference from `first` in the ring and the microphone's
// through the canceller; its output in channels[1] and [2] (or [1] alone).
// False when it has none to give: a failure, or a start again on both
// channels, whose first chunk brings out nothing of the past 8 ms.
bool RunCanceller(EchoCanceller& canceller, std::size_t first, const StereoFrame* microphone) {
    const bool wasStereo = canceller.stereo;
    canceller.stereo = canceller.stereo || ChannelsDiffer(microphone);
    const std::size_t size = canceller.reference.size();
    for (std::size_t i = 0, at = first; i < kChunkFrames; ++i, at = NextInRing(at, size)) {
        const StereoFrame delayed = canceller.reference[at];
        canceller.channels[0][i] = 0.5f * (ToFloat(delayed.left) + ToFloat(delayed.right));
        canceller.channels[1][i] = ToFloat(microphone[i].left);
        canceller.channels[2][i] = canceller.stereo ? ToFloat(microphone[i].right) : 0.0f;  // unused: one channel
    }
    // The reference goes in as one channel, both speakers' sum: a far end is
    // a voice, the same in both.
    const webrtc::StreamConfig mono(kRate, 1), heardConfig(kRate, canceller.stereo ? 2 : 1);
    float* reference[1] = {canceller.channels[0].data()};
    float* heard[2] = {canceller.channels[1].data(), canceller.channels[2].data()};
    canceller.processing->ProcessReverseStream(reference, mono, mono, reference);
    canceller.processing->set_stream_delay_ms(kReportedDelayMs);
    return canceller.processing->ProcessStream(heard, heardConfig, heardConfig, heard) == 0 &&
           wasStereo == canceller.stereo;
}

// One chunk, `back` frames before the newest the ring holds: the delayed
// reference and the microphone go through the canceller, which learns the
// room all the time the reference sounds; what goes into the mix is its
// output while there is an echo, and the microphone held back as much
// while there is none.
void CancelChunk(EchoCanceller& canceller, std::size_t back, StereoFrame* microphone) {
    if (canceller.delay != canceller.wantedDelay) {
        canceller.delay += canceller.delay < canceller.wantedDelay ? 1 : std::size_t(-1);
    }
    const std::size_t size = canceller.reference.size();
    const std::size_t first = (canceller.writeAt + 2 * size - back - canceller.delay) % size;
    // A quiet reference fades the output out first, then rests the canceller.
    const bool quiet = canceller.soundedUntil + kEchoTail + back + canceller.delay <= canceller.remembered;
    const bool rest = quiet && canceller.fade <= 0.0f;
    // The first chunk after a rest brings out what the canceller held from
    // before it, 8 ms of the past: it never reaches the mix.
    const bool processed = !rest && RunCanceller(canceller, first, microphone) && !canceller.resting;
    canceller.resting = rest;
    const float* right = canceller.stereo ? canceller.channels[2].data() : canceller.channels[1].data();
    const float target = canceller.active && processed && !quiet ? 1.0f : 0.0f;
    float fade = canceller.fade;  // kept here: through the struct, each frame waited on the last's store
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        const StereoFrame raw = HeldBack(canceller, microphone[i]);
        fade += std::clamp(target - fade, -1.0f / kFadeFrames, 1.0f / kFadeFrames);
        microphone[i] = {Blend(fade, canceller.channels[1][i], raw.left), Blend(fade, right[i], raw.right)};
    }
    canceller.fade = fade;
}

// Moves the reference by whole frames as the sources' rates move the echo.
void FollowTheRates(EchoCanceller& canceller, std::size_t frames) {
    canceller.drifted += canceller.drift * double(frames);
    while (canceller.drifted >= 1.0) {
        canceller.drifted -= 1.0;
        canceller.wantedDelay = std::min(canceller.wantedDelay + 1, kLongestReferenceDelay);
        canceller.delay = std::min(canceller.delay + 1, kLongestReferenceDelay);
    }
    while (canceller.drifted <= -1.0) {
        canceller.drifted += 1.0;
        canceller.wantedDelay -= std::min<std::size_t>(canceller.wantedDelay, 1);
        canceller.delay -= std::min<std::size_t>(canceller.delay, 1);
    }
}

}  // namespace

void TellEchoRates(EchoCanceller& canceller, double systemOffset, double microphoneOffset) {
    canceller.drift = microphoneOffset - systemOffset;
}

void CancelEcho(EchoCanceller& canceller, const StereoFrame* system, StereoFrame* microphone, std::size_t frames) {
    FollowTheRates(canceller, frames);
    NoteEchoBlock(canceller.alignment, system, microphone, frames);
    Remember(canceller, system, frames);
    for (std::size_t done = 0; done + kChunkFrames <= frames; done += kChunkFrames) {
        CancelChunk(canceller, frames - done, microphone + done);
    }
    ++canceller.blocks;
}

void LookForEcho(EchoCanceller& canceller) { FollowTheEcho(canceller); }

bool EchoCancelling(const EchoCanceller& canceller) { return canceller.active; }

std::size_t EchoReferenceDelay(const EchoCanceller& canceller) { return canceller.delay; }

}  // namespace quorbel
