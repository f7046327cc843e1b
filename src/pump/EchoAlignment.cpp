// The echo's delay by generalised cross-correlation with the phase
// transform (see EchoAlignment.h).
#include "pump/EchoAlignment.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace quorbel {
namespace {

using Complex = std::complex<float>;

// 48 kHz frames averaged into one 8 kHz sample: speech's echo shows below 4 kHz.
constexpr std::uint32_t kDecimation = 6;
// Samples of each stream looked at: two seconds at 8 kHz, a power of two.
constexpr std::size_t kHistory = 16384;
// The least that tells: a second, so that the echo is found soon after a run starts.
constexpr std::size_t kLeastHistory = 8000;
// Twice that: the correlation of the two, with no wrapping round.
constexpr std::size_t kTransform = 2 * kHistory;
// The latest an echo is looked for: a Bluetooth headset's output and a
// microphone's input together, with the way through the room.
constexpr std::size_t kLongestDelay = 8000 * 800 / 1000;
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

// In place, radix 2; `inverse` without the 1/n, which no peak search needs.
void Transform(std::vector<Complex>& values, bool inverse) {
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
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const float angle = (inverse ? 2.0f : -2.0f) * std::numbers::pi_v<float> / float(length);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            Complex turn(1.0f, 0.0f);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const Complex even = values[start + k];
                const Complex odd = values[start + k + length / 2] * turn;
                values[start + k] = even + odd;
                values[start + k + length / 2] = even - odd;
                turn *= step;
            }
        }
    }
}

// The ring's samples, oldest first, zero-padded to the transform's length.
std::vector<Complex> Padded(const EchoAlignment& alignment, const std::vector<float>& ring, float& rms) {
    std::vector<Complex> values(kTransform, Complex(0.0f, 0.0f));
    double energy = 0;
    for (std::size_t i = 0; i < kHistory; ++i) {
        const float sample = ring[(alignment.next + i) % kHistory];
        values[i] = Complex(sample, 0.0f);
        energy += double(sample) * sample;
    }
    rms = float(std::sqrt(energy / double(std::max<std::size_t>(alignment.filled, 1))));  // over what it holds
    return values;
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

EchoFinding FindEcho(const EchoAlignment& alignment) {
    if (alignment.filled < kLeastHistory) {
        return {};
    }
    float systemRms = 0, microphoneRms = 0;
    std::vector<Complex> system = Padded(alignment, alignment.system, systemRms);
    std::vector<Complex> microphone = Padded(alignment, alignment.microphone, microphoneRms);
    if (systemRms < kQuietestSystem) {
        return {};
    }
    if (microphoneRms < kQuietestMicrophone) {
        return {true, std::nullopt};
    }
    Transform(system, false);
    Transform(microphone, false);
    for (std::size_t k = 0; k < kTransform; ++k) {
        const Complex cross = std::conj(system[k]) * microphone[k];
        microphone[k] = cross / (std::abs(cross) + 1e-12f);  // the phase alone
    }
    Transform(microphone, true);
    std::size_t peak = 0;
    double sum = 0, squares = 0;
    for (std::size_t lag = 0; lag <= kLongestDelay; ++lag) {
        const double value = microphone[lag].real();
        sum += value;
        squares += value * value;
        if (value > microphone[peak].real()) {
            peak = lag;
        }
    }
    const double count = double(kLongestDelay + 1);
    const double spread = std::sqrt(std::max(squares / count - (sum / count) * (sum / count), 0.0));
    if (spread <= 0 || microphone[peak].real() - sum / count < kClearPeak * spread ||
        CorrelationAt(alignment, peak) < kLeastCorrelation) {
        return {true, std::nullopt};
    }
    return {true, peak * kDecimation};
}

}  // namespace quorbel
