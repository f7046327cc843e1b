// The echo's delay by generalised cross-correlation with the phase
// transform (see EchoAlignment.h).
#include "echo/EchoAlignment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

namespace quorbel {
namespace {

using Complex = std::complex<float>;

// 48 kHz frames averaged into one 4 kHz sample: speech has most of its
// energy below 2 kHz, and the look stays short (some 2 ms once a second),
// since it holds up the pump's thread.
constexpr std::uint32_t kDecimation = 12;
constexpr std::size_t kLookRate = 48000 / kDecimation;
// Samples of each stream looked at: two seconds, a power of two.
constexpr std::size_t kHistory = 8192;
// The least that tells: a second, so that the echo is found soon after a run starts.
constexpr std::size_t kLeastHistory = kLookRate;
// Twice that: the correlation of the two, with no wrapping round.
constexpr std::size_t kTransform = 2 * kHistory;
// The latest an echo is looked for: a Bluetooth headset's output and a
// microphone's input together, with the way through the room.
constexpr std::size_t kLongestDelay = kLookRate * 800 / 1000;
// Below this RMS (about -50 dBFS) the system audio is too quiet to tell an
// echo by, and the microphone (-60 dBFS) hears none.
constexpr float kQuietestSystem = 0.003f;
constexpr float kQuietestMicrophone = 0.001f;
// How far a correlation peak must stand above the rest, in standard
// deviations of the correlation over the delays looked at, to be the echo:
// of two unrelated streams, the largest of those thousands of values comes
// to about four.
constexpr double kClearPeak = 8.0;
// The phase transform lines up any two streams' onsets and edges, a tone
// that stops with another that starts: the microphone must also follow the
// system audio at the peak's delay, sample for sample, as an echo does even
// under a near end 10 dB louder (about 0.25), and unrelated sounds do not.
constexpr double kLeastCorrelation = 0.1;

// The transform in place, radix 2, in steps: the samples in bit-reversed
// order first, then one pass of butterflies of each length from 2 to n.
// The inverse goes without the 1/n, which no peak search needs.
void BitReverse(std::vector<Complex>& values) {
    const std::size_t n = values.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(values[i], values[j]);
        }
    }
}

// The turns each pass of butterflies multiplies by, e^(-2 pi i k / length)
// for k below length / 2, one pass's after another's: a pass reads its own
// in order, and none is worked out again in a look.
const std::vector<Complex>& Turns() {
    static const std::vector<Complex> turns = [] {
        std::vector<Complex> made;
        for (std::size_t length = 2; length <= kTransform; length *= 2) {
            for (std::size_t k = 0; k < length / 2; ++k) {
                const double angle = -2.0 * std::numbers::pi * double(k) / double(length);
                made.emplace_back(float(std::cos(angle)), float(std::sin(angle)));
            }
        }
        return made;
    }();
    return turns;
}

// Written out in floats: the library's complex product checks every result
// for infinities, which no sample here can make, and costs twice as much.
void Butterflies(std::vector<Complex>& values, std::size_t length, bool inverse) {
    const std::size_t half = length / 2;
    const Complex* turns = Turns().data() + half - 1;  // the passes before hold 1 + 2 + ... + half / 2
    const float sign = inverse ? -1.0f : 1.0f;       // the inverse turns the other way
    float* data = reinterpret_cast<float*>(values.data());
    for (std::size_t start = 0; start < values.size(); start += length) {
        float* even = data + 2 * start;
        float* odd = even + 2 * half;
        for (std::size_t k = 0; k < half; ++k) {
            const float turnRe = turns[k].real(), turnIm = sign * turns[k].imag();
            const float oddRe = odd[2 * k] * turnRe - odd[2 * k + 1] * turnIm;
            const float oddIm = odd[2 * k] * turnIm + odd[2 * k + 1] * turnRe;
            odd[2 * k] = even[2 * k] - oddRe;
            odd[2 * k + 1] = even[2 * k + 1] - oddIm;
            even[2 * k] += oddRe;
            even[2 * k + 1] += oddIm;
        }
    }
}

// Passes of butterflies in one transform: log2 of its length.
constexpr std::size_t kPasses = std::bit_width(kTransform) - 1;

// Both rings, oldest first, zero-padded to the transform's length: the
// system audio as the real part and the microphone as the imaginary part,
// so that one transform does for both. Their RMS over what they hold.
std::vector<Complex> Packed(const EchoAlignment& alignment, float& systemRms, float& microphoneRms) {
    std::vector<Complex> values(kTransform, Complex(0.0f, 0.0f));
    double system = 0, microphone = 0;
    for (std::size_t i = 0; i < kHistory; ++i) {
        const std::size_t at = (alignment.next + i) % kHistory;
        values[i] = Complex(alignment.system[at], alignment.microphone[at]);
        system += double(alignment.system[at]) * alignment.system[at];
        microphone += double(alignment.microphone[at]) * alignment.microphone[at];
    }
    const double held = double(std::max<std::size_t>(alignment.filled, 1));
    systemRms = float(std::sqrt(system / held));
    microphoneRms = float(std::sqrt(microphone / held));
    return values;
}

// The phase of the cross spectrum, from the transform of the packed pair: a
// real signal's spectrum is conjugate-symmetric, which tells the two apart.
void CrossPhase(std::vector<Complex>& values) {
    std::vector<Complex> cross(kTransform);
    for (std::size_t k = 0; k < kTransform; ++k) {
        const Complex z = values[k], mirror = std::conj(values[(kTransform - k) % kTransform]);
        const Complex system = 0.5f * (z + mirror);
        const Complex microphone = Complex(0.0f, -0.5f) * (z - mirror);
        const Complex both = std::conj(system) * microphone;
        cross[k] = both / (std::sqrt(std::norm(both)) + 1e-12f);
    }
    values.swap(cross);
}

// How the microphone follows the system audio `lag` samples before, over
// what both rings hold.
double CorrelationAt(const EchoAlignment& alignment, std::size_t lag) {
    double both = 0, system = 0, microphone = 0;
    for (std::size_t i = kHistory - alignment.filled + lag; i < kHistory; ++i) {
        const double s = alignment.system[(alignment.next + i - lag) % kHistory];
        const double m = alignment.microphone[(alignment.next + i) % kHistory];
        both += s * m;
        system += s * s;
        microphone += m * m;
    }
    return system > 0 && microphone > 0 ? both / std::sqrt(system * microphone) : 0;
}

}  // namespace

EchoAlignment MakeEchoAlignment() {
    EchoAlignment alignment;
    alignment.system.assign(kHistory, 0.0f);
    alignment.microphone.assign(kHistory, 0.0f);
    return alignment;
}

void NoteEchoBlock(EchoAlignment& alignment, const StereoFrame* system, const StereoFrame* microphone,
                   std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        alignment.pendingSystem += float(system[i].left) + float(system[i].right);
        alignment.pendingMicrophone += float(microphone[i].left) + float(microphone[i].right);
        if (++alignment.pendingFrames < kDecimation) {
            continue;
        }
        constexpr float kScale = 1.0f / (2.0f * kDecimation * 32768.0f);
        alignment.system[alignment.next] = alignment.pendingSystem * kScale;
        alignment.microphone[alignment.next] = alignment.pendingMicrophone * kScale;
        alignment.next = (alignment.next + 1) % kHistory;
        alignment.filled = std::min(alignment.filled + 1, kHistory);
        alignment.pendingSystem = alignment.pendingMicrophone = 0;
        alignment.pendingFrames = 0;
    }
}

void BeginEchoLook(EchoLook& look, const EchoAlignment& alignment) {
    look.snapshot = alignment;
    look.step = 1;
    look.early.reset();
    if (alignment.filled < kLeastHistory) {
        look.early = EchoFinding{};
        return;
    }
    float systemRms = 0, microphoneRms = 0;
    look.values = Packed(alignment, systemRms, microphoneRms);
    if (systemRms < kQuietestSystem) {
        look.early = EchoFinding{};
    } else if (microphoneRms < kQuietestMicrophone) {
        look.early = EchoFinding{true, std::nullopt};
    } else {
        BitReverse(look.values);
    }
}

namespace {

// The correlation's peak over the delays an echo may have, if it is one.
EchoFinding PeakOf(const EchoLook& look) {
    const std::vector<Complex>& correlation = look.values;
    std::size_t peak = 0;
    double sum = 0, squares = 0;
    for (std::size_t lag = 0; lag <= kLongestDelay; ++lag) {
        const double value = correlation[lag].real();
        sum += value;
        squares += value * value;
        if (value > correlation[peak].real()) {
            peak = lag;
        }
    }
    const double count = double(kLongestDelay + 1);
    const double spread = std::sqrt(std::max(squares / count - (sum / count) * (sum / count), 0.0));
    if (spread <= 0 || correlation[peak].real() - sum / count < kClearPeak * spread ||
        CorrelationAt(look.snapshot, peak) < kLeastCorrelation) {
        return {true, std::nullopt};
    }
    return {true, peak * kDecimation};
}

}  // namespace

std::optional<EchoFinding> StepEchoLook(EchoLook& look) {
    if (look.early) {
        look.step = 0;
        return look.early;
    }
    const std::size_t step = look.step++;
    if (step <= kPasses) {
        Butterflies(look.values, std::size_t(1) << step, false);
    } else if (step == kPasses + 1) {
        CrossPhase(look.values);
        BitReverse(look.values);
    } else if (step <= 2 * kPasses + 1) {
        Butterflies(look.values, std::size_t(1) << (step - kPasses - 1), true);
    } else {
        look.step = 0;
        return PeakOf(look);
    }
    return std::nullopt;
}

EchoFinding FindEcho(const EchoAlignment& alignment) {
    EchoLook look;
    BeginEchoLook(look, alignment);
    for (;;) {
        if (const auto finding = StepEchoLook(look)) {
            return *finding;
        }
    }
}

}  // namespace quorbel
