// The echo stage (see Echo.h): AEC3 fed 10 ms chunks of the delayed
// reference and of the microphone, the delay kept by EchoAlignment.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "echo/Aec3.h"
#include "echo/Echo.h"
#include "echo/EchoAlignment.h"

namespace quorbel {
namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kChunkFrames = kAec3Chunk;
// How far behind the reference the canceller finds and follows an echo by
// itself: from just after it to some 400 ms behind it (measured). An echo
// is left where it is between these, 10 to 300 ms behind.
constexpr std::size_t kNearestEcho = kRate / 100;
constexpr std::size_t kFarthestEcho = kRate * 3 / 10;
// Where an echo out of that reach is put: 15 ms behind the reference, so
// that an echo that moves earlier at once stays after it.
constexpr std::size_t kEchoLead = kRate * 15 / 1000;
// The most the reference is delayed: a second.
constexpr double kLongestReferenceDelay = kRate;
// A change between the canceller's output and the microphone crossfades over a chunk: no click.
constexpr std::size_t kFadeFrames = kChunkFrames;
// The echo is looked for every second of blocks (of 960 frames), and twice
// as often while the canceller rests for want of one: the echo of speakers
// switched to is then taken out within 1.5 s, the canceller's learning
// included (within 2 s, once a second).
constexpr std::uint32_t kBlocksPerLook = 50;
constexpr std::uint32_t kBlocksPerRestingLook = kBlocksPerLook / 2;
// A sample this small (-72 dBFS) is silence: its echo would be inaudible.
constexpr int kInaudible = 8;
// How long the canceller still runs after the reference fell silent: a
// reverberant room's echo has died away 60 dB in 600 ms. It then rests
// until the system audio sounds again, a delay before the reference does.
constexpr std::uint64_t kEchoTail = kRate * 6 / 10;
// Looks in a row with the system audio sounding and no echo heard before
// the canceller's output stops being used and the canceller rests
// (headphones put on): ten seconds of it. The looks go on, and the first
// that hears an echo wakes it.
constexpr std::uint32_t kLooksWithoutEcho = 10;

float ToFloat(std::int16_t sample) { return float(sample) / 32768.0f; }

// Rounded half away from zero, as lround does, without its call a sample.
std::int16_t ToInt16(float sample) {
    const float scaled = std::clamp(sample * 32768.0f, -32768.0f, 32767.0f);
    return std::int16_t(scaled + (scaled < 0.0f ? -0.5f : 0.5f));
}

// The next place in a ring of `size`: a compare, where a remainder would divide.
std::size_t NextInRing(std::size_t at, std::size_t size) { return at + 1 == size ? 0 : at + 1; }

// A windowed sinc's taps for kPhases fractions of a frame: the canceller's
// filter works below 8 kHz, where eight taps are exact to some 60 dB.
constexpr int kTaps = 8;
constexpr int kPhases = 256;
const std::vector<float>& InterpolationTable() {
    static const std::vector<float> table = [] {
        std::vector<float> made(std::size_t(kPhases + 1) * kTaps);
        for (int phase = 0; phase <= kPhases; ++phase) {
            for (int tap = 0; tap < kTaps; ++tap) {
                const double x = double(tap - kTaps / 2 + 1) - double(phase) / kPhases;
                const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kTaps / 2));
                made[std::size_t(phase) * kTaps + std::size_t(tap)] = float(sinc * window);
            }
        }
        return made;
    }();
    return table;
}

// n samples of the ring from `position` on, `step` further each, read
// between its frames where the place is a fraction.
void ReadBetweenFrames(const std::vector<float>& ring, double position, double step, float* out, std::size_t n) {
    const float* const table = InterpolationTable().data();
    const auto size = std::ptrdiff_t(ring.size());
    for (std::size_t i = 0; i < n; ++i, position += step) {
        const double whole = std::floor(position);
        const float* taps = table + std::size_t(std::lround((position - whole) * kPhases)) * kTaps;
        std::ptrdiff_t at = (std::ptrdiff_t(whole) - kTaps / 2 + 1) % size;
        at += at < 0 ? size : 0;
        float sum = 0;
        for (int tap = 0; tap < kTaps; ++tap) {
            sum += taps[tap] * ring[std::size_t(at)];
            at = at + 1 == size ? 0 : at + 1;
        }
        out[i] = sum;
    }
}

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
    Aec3Ptr aec3 = MakeAec3();
    std::vector<float> reference;        // a ring of the system audio as it went out, its channels' average
    std::size_t writeAt = 0;
    std::uint64_t remembered = 0;        // frames of system audio taken in
    std::uint64_t soundedUntil = 0;      // and one past the newest that was not silence
    bool resting = false;                // the last chunk did not go through the canceller
    double delay = 0;                    // frames the reference is held back
    double drift = 0;                    // what the delay gains a frame: the microphone's rate offset less the system's
    std::vector<float> delayed;          // one chunk of the delayed reference
    std::vector<float> heard;            // one chunk of the microphone, then of the canceller's output
    std::vector<StereoFrame> raw;        // a ring of the microphone as it came, kAec3Latency long
    std::size_t rawAt = 0;
    float fade = 0;                      // how much of the output is the canceller's: 0 to 1
    EchoAlignment alignment = MakeEchoAlignment();
    EchoLook look;                       // a look for the echo under way, a step a block
    std::uint32_t blocks = 0;
    std::uint32_t nextLook = kBlocksPerLook;  // the block count of the next look for the echo
    bool active = false;                 // an echo was heard lately
    std::uint32_t looksWithoutEcho = 0;
};

void FreeEchoCanceller::operator()(EchoCanceller* canceller) const { delete canceller; }

std::size_t EchoLatency() { return kAec3Latency; }

EchoCancellerPtr MakeEchoCanceller() {
    const char* setting = std::getenv("QUORBEL_ECHO_CANCELLER");
    if (setting != nullptr && std::string_view(setting) == "off") {
        return nullptr;
    }
    EchoCancellerPtr canceller(new EchoCanceller);
    // A second's delay behind the largest block there is.
    canceller->reference.assign(kLongestReferenceDelay + 16384, 0.0f);
    canceller->delayed.assign(kChunkFrames, 0.0f);
    canceller->heard.assign(kChunkFrames, 0.0f);
    canceller->raw.assign(kAec3Latency, StereoFrame{0, 0});
    return canceller;
}

namespace {

bool Dormant(const EchoCanceller& canceller) { return canceller.looksWithoutEcho >= kLooksWithoutEcho; }

// Every second: whether there is an echo, and where the reference goes for it.
void FollowTheEcho(EchoCanceller& canceller) {
    if (canceller.look.step == 0) {
        if (canceller.blocks < canceller.nextLook) {
            return;
        }
        canceller.nextLook = canceller.blocks + (Dormant(canceller) ? kBlocksPerRestingLook : kBlocksPerLook);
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
    if (finding.delay) {
        canceller.active = true;
        canceller.looksWithoutEcho = 0;
        canceller.delay = ReferenceDelayFor(*finding.delay, canceller.delay);
    }
}

// The reference goes into the ring whether the canceller runs or not, so
// that it has the past it needs the moment it starts.
void Remember(EchoCanceller& canceller, const StereoFrame* system, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        canceller.reference[canceller.writeAt] = 0.5f * (ToFloat(system[i].left) + ToFloat(system[i].right));
        ++canceller.remembered;
        if (std::abs(system[i].left) > kInaudible || std::abs(system[i].right) > kInaudible) {
            canceller.soundedUntil = canceller.remembered;
        }
        canceller.writeAt = NextInRing(canceller.writeAt, canceller.reference.size());
    }
}

// The microphone's frame as it came kAec3Latency frames ago; takes the new one in.
StereoFrame HeldBack(EchoCanceller& canceller, StereoFrame frame) {
    const StereoFrame old = canceller.raw[canceller.rawAt];
    canceller.raw[canceller.rawAt] = frame;
    canceller.rawAt = NextInRing(canceller.rawAt, canceller.raw.size());
    return old;
}

// The chunk of the reference from `first` in the ring on, the delay
// growing by its drift each frame, and the microphone's average through the
// canceller; its output in `heard`.
void RunCanceller(EchoCanceller& canceller, double first, const StereoFrame* microphone) {
    ReadBetweenFrames(canceller.reference, first, 1.0 - canceller.drift, canceller.delayed.data(), kChunkFrames);
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        canceller.heard[i] = 0.5f * (ToFloat(microphone[i].left) + ToFloat(microphone[i].right));
    }
    RunAec3(*canceller.aec3, canceller.delayed.data(), canceller.heard.data());
}

// Moves the delay, within a second.
void MoveDelay(EchoCanceller& canceller, double frames) {
    canceller.delay = std::clamp(canceller.delay + frames, 0.0, kLongestReferenceDelay);
}

// One chunk, `back` frames before the newest the ring holds: the delayed
// reference and the microphone go through the canceller, which learns the
// room all the time the reference sounds; what goes on is its output while
// there is an echo, and the microphone held back as much while there is none.
void CancelChunk(EchoCanceller& canceller, std::size_t back, StereoFrame* microphone) {
    const auto size = double(canceller.reference.size());
    const double first = std::fmod(double(canceller.writeAt) + 2 * size - double(back) - canceller.delay, size);
    // A quiet reference, or a microphone that has not echoed it for a while,
    // fades the output out first, then rests the canceller.
    const bool quiet = canceller.soundedUntil + kEchoTail + back + std::uint64_t(canceller.delay) <= canceller.remembered;
    const bool rest = (quiet || Dormant(canceller)) && canceller.fade <= 0.0f;
    if (!rest) {
        RunCanceller(canceller, first, microphone);
    }
    // The first chunk after a rest brings out what the canceller held from
    // before it, 9 ms of the past: it never reaches the output.
    const bool fresh = !rest && !canceller.resting;
    canceller.resting = rest;
    const float target = canceller.active && fresh && !quiet ? 1.0f : 0.0f;
    float fade = canceller.fade;  // kept here: through the struct, each frame waited on the last's store
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        const StereoFrame raw = HeldBack(canceller, microphone[i]);
        fade += std::clamp(target - fade, -1.0f / kFadeFrames, 1.0f / kFadeFrames);
        microphone[i] = {Blend(fade, canceller.heard[i], raw.left), Blend(fade, canceller.heard[i], raw.right)};
    }
    canceller.fade = fade;
    MoveDelay(canceller, canceller.drift * double(kChunkFrames));
}

}  // namespace

void CancelEcho(EchoCanceller& canceller, const StereoFrame* system, StereoFrame* microphone, std::size_t frames) {
    NoteEchoBlock(canceller.alignment, system, microphone, frames);
    Remember(canceller, system, frames);
    for (std::size_t done = 0; done + kChunkFrames <= frames; done += kChunkFrames) {
        CancelChunk(canceller, frames - done, microphone + done);
    }
    ++canceller.blocks;
}

void LookForEcho(EchoCanceller& canceller) { FollowTheEcho(canceller); }

void TellEchoRates(EchoCanceller& canceller, double systemOffset, double microphoneOffset) {
    canceller.drift = microphoneOffset - systemOffset;
}

void TellEchoHeld(EchoCanceller& canceller, std::size_t systemFrames, std::size_t microphoneFrames) {
    MoveDelay(canceller, double(microphoneFrames) - double(systemFrames));
}

bool EchoCancelling(const EchoCanceller& canceller) { return canceller.active; }

bool EchoResting(const EchoCanceller& canceller) { return canceller.resting; }

double EchoReferenceDelay(const EchoCanceller& canceller) { return canceller.delay; }

std::size_t EchoLead() { return kEchoLead; }

double ReferenceDelayFor(std::size_t echo, double delay) {
    const double behind = double(echo) - delay;
    if (behind >= double(kNearestEcho) && behind <= double(kFarthestEcho)) {
        return delay;
    }
    return std::clamp(double(echo) - double(kEchoLead), 0.0, kLongestReferenceDelay);
}

}  // namespace quorbel
