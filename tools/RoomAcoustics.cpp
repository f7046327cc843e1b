// Rooms for the echo canceller's measurements (see RoomAcoustics.h).
#include "RoomAcoustics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorbel::test {
namespace {

// Turns path lengths into delays: a path of d metres arrives d / kSoundSpeed * kRoomRate frames
// after the sound leaves.
constexpr double kSoundSpeed = 343.0;  // metres a second

// ---- The shoebox -------------------------------------------------------------
// Every image of the loudspeaker in the walls, up to the response's length,
// each a tap of 1/distance times the walls' reflection for each bounce,
// split between the two frames around its delay.
std::vector<float> ImageSources(const Shoebox& room, double reflection, std::size_t frames) {
    std::vector<double> response(frames + 2, 0.0);
    const double longest = double(frames) / kRoomRate * kSoundSpeed;
    int most[3];
    for (int axis = 0; axis < 3; ++axis) {
        // An image of index n lies about 2·n·size away along its axis, so this many per side
        // covers every image near enough. With a longest path of 100 m and a 4 m side, that is
        // ceil(12.5) + 1 = 14.
        most[axis] = int(std::ceil(longest / (2 * room.size[axis]))) + 1;
    }
    // bounced[k] is reflection to the power k. The table has room for the most bounces an image
    // can have, 2·most + 1 per axis.
    std::vector<double> bounced(2 * std::size_t(most[0] + most[1] + most[2]) + 8, 1.0);
    for (std::size_t k = 1; k < bounced.size(); ++k) {
        bounced[k] = bounced[k - 1] * reflection;
    }
    for (int nx = -most[0]; nx <= most[0]; ++nx) {
        for (int ny = -most[1]; ny <= most[1]; ++ny) {
            for (int nz = -most[2]; nz <= most[2]; ++nz) {
                for (int parity = 0; parity < 8; ++parity) {
                    const int n[3] = {nx, ny, nz};
                    double squared = 0;
                    int bounces = 0;
                    for (int axis = 0; axis < 3; ++axis) {
                        const int mirrored = (parity >> axis) & 1;
                        const double image = (1 - 2 * mirrored) * room.speaker[axis] + 2 * n[axis] * room.size[axis];
                        squared += (image - room.microphone[axis]) * (image - room.microphone[axis]);
                        // Wall hits on this axis: the direct path (n = 0, unmirrored) has none, n
                        // = 0 mirrored has one, and n = 1 unmirrored has two.
                        bounces += std::abs(n[axis] - mirrored) + std::abs(n[axis]);
                    }
                    const double distance = std::sqrt(squared);
                    const double at = distance / kSoundSpeed * kRoomRate;
                    if (at >= double(frames)) {
                        continue;
                    }
                    // The distance is floored at 5 cm, so a loudspeaker on the microphone gives a
                    // tap of 20 rather than an infinite one.
                    const double gain = bounced[std::size_t(bounces)] / std::max(distance, 0.05);
                    const auto frame = std::size_t(at);
                    // The tap is shared linearly: at = 100.3 puts 0.7 of the gain on frame 100 and
                    // 0.3 on frame 101, which the two spare frames keep in range.
                    const double part = at - double(frame);
                    response[frame] += gain * (1 - part);
                    response[frame + 1] += gain * part;
                }
            }
        }
    }
    // The response starts at its first non-zero tap, dropping the direct path's travel time. The
    // min turns an all-zero response into an empty one instead of running past the end.
    const auto first = std::size_t(std::find_if(response.begin(), response.end(), [](double v) { return v != 0; }) -
                                   response.begin());
    return std::vector<float>(response.begin() + std::ptrdiff_t(std::min(first, frames)),
                              response.begin() + std::ptrdiff_t(frames));
}

// Energy 1: the echo then comes at the far end's level, before its own scale.
void Normalise(std::vector<float>& response) {
    double energy = 0;
    for (float v : response) {
        energy += double(v) * v;
    }
    const double scale = energy > 0 ? 1 / std::sqrt(energy) : 0;
    for (float& v : response) {
        v = float(v * scale);
    }
}

// The sparse room of the first echo tests: a direct path and forty
// reflections over 250 ms, dying away 60 dB in that time.
std::vector<float> SparseResponse() {
    constexpr int kReflections = 40;
    constexpr double kLatestMs = 250;
    std::vector<float> response(std::size_t(kLatestMs * kRoomRate / 1000) + 1, 0.0f);
    std::mt19937 random(17);
    std::uniform_real_distribution<double> when(1.0, kLatestMs);
    std::uniform_int_distribution<int> sign(0, 1);
    response[0] = 1.0f;
    for (int i = 0; i < kReflections; ++i) {
        const double after = when(random);
        // Amplitude falls 60 dB over 250 ms, from 0.35 just after the direct path to 0.35 × 10^-3
        // at 250 ms. Each reflection gets a random sign, and two landing on one frame add up.
        const double gain = 0.35 * std::pow(10.0, -3.0 * after / kLatestMs);
        response[std::size_t(after * kRoomRate / 1000)] += float(sign(random) == 0 ? gain : -gain);
    }
    Normalise(response);
    return response;
}

// ---- The FFT of the convolver ---------------------------------------------------
void Fft(std::vector<std::complex<float>>& values, bool inverse) {
    const std::size_t n = values.size();
    // Bit-reversal reordering: j follows i's bits reversed, counted up from the top bit with the
    // carry. n must be a power of two for this and for the butterflies.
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
        // The inverse turns the other way and is not divided by n, so its caller scales the
        // result.
        const double angle = (inverse ? 2 : -2) * std::numbers::pi / double(length);
        const std::complex<float> step(float(std::cos(angle)), float(std::sin(angle)));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<float> turn(1.0f, 0.0f);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<float> odd = values[start + k + length / 2] * turn;
                values[start + k + length / 2] = values[start + k] - odd;
                values[start + k] += odd;
                turn *= step;
            }
        }
    }
}

// A windowed-sinc interpolator's taps for 1024 fractions of a frame.
constexpr int kSincHalf = 16;
constexpr int kPhases = 1024;
const std::vector<float>& SincTable() {
    static const std::vector<float> table = [] {
        std::vector<float> made(std::size_t(kPhases) * 2 * kSincHalf);
        for (int phase = 0; phase < kPhases; ++phase) {
            const double fraction = double(phase) / kPhases;
            for (int tap = 0; tap < 2 * kSincHalf; ++tap) {
                // Tap t sits at offset t - 15 from the base frame, so x is its distance from the
                // point read, base + fraction.
                const double x = double(tap - kSincHalf + 1) - fraction;
                const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                // A Blackman window over ±kSincHalf: it is 1 at x = 0 and 0.42 - 0.5 + 0.08 = 0 at
                // |x| = 16.
                const double window =
                    0.42 + 0.5 * std::cos(std::numbers::pi * x / kSincHalf) + 0.08 * std::cos(2 * std::numbers::pi * x / kSincHalf);
                made[std::size_t(phase) * 2 * kSincHalf + std::size_t(tap)] = float(sinc * window);
            }
        }
        return made;
    }();
    return table;
}

}  // namespace

double MeasuredRt60(const std::vector<float>& response) {
    std::vector<double> decay(response.size() + 1, 0.0);
    for (std::size_t i = response.size(); i-- > 0;) {
        // A backward sum: decay[i] is the energy from frame i to the end, so decay[0] is the
        // whole.
        decay[i] = decay[i + 1] + double(response[i]) * response[i];
    }
    if (decay[0] <= 0) {
        return 0;
    }
    // A least-squares line through the decay in dB from -5 to -25 dB.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < response.size(); ++i) {
        // Floored at -300 dB, so a tail of zeros never takes the log of zero.
        const double db = 10 * std::log10(std::max(decay[i] / decay[0], 1e-30));
        if (db <= -5 && db >= -25) {
            const double t = double(i) / kRoomRate;
            n += 1, sx += t, sy += db, sxx += t * t, sxy += t * db;
        }
    }
    const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    // Extrapolates the fitted fall to 60 dB, so -200 dB a second gives 0.3 s. Fewer than two
    // points in range, or no fall, give 0.
    return slope < 0 ? -60 / slope : 0;
}

std::vector<float> ShoeboxResponse(const Shoebox& room) {
    const double volume = room.size[0] * room.size[1] * room.size[2];
    const double surface =
        2 * (room.size[0] * room.size[1] + room.size[0] * room.size[2] + room.size[1] * room.size[2]);
    // Sabine's absorption first; image-source rooms ring longer than it says.
    double absorption = std::min(0.161 * volume / (surface * room.rt60), 0.95);
    const auto frames = std::size_t(1.1 * room.rt60 * kRoomRate);
    std::vector<float> response;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // absorption is a share of energy, so a wall keeps sqrt(1 - absorption) of the amplitude.
        response = ImageSources(room, std::sqrt(1 - absorption), frames);
        const double measured = MeasuredRt60(response);
        // At most eight tries, stopping within 10 ms of the target or when the measure fails.
        if (measured <= 0 || std::abs(measured - room.rt60) < 0.01) {
            break;
        }
        // Scales absorption by how far the measure ran over or under the target: target 0.30 s and
        // measured 0.36 s multiply it by 1.2, kept within [0.01, 0.95].
        absorption = std::clamp(absorption * measured / room.rt60, 0.01, 0.95);
    }
    Normalise(response);
    return response;
}

// out is written only for a known name; any other name leaves it as it was and returns false.
bool MakeRoomKind(const std::string& name, RoomKind& out) {
    RoomKind kind;
    kind.name = name;
    if (name == "sparse" || name == "drifting") {
        kind.response = SparseResponse();
        // A room of loopbacks on PulseAudio 16 crept 16 ppm later (measured
        // over 90 s); this one creeps two and a half times as fast and sways
        // half a millisecond back and forth every 30 s on top.
        if (name == "drifting") {
            // At 40 ppm, after 1,000,000 frames the echo comes 40 frames later, with the sway on
            // top.
            kind.driftPpm = 40;
            kind.wanderMs = 0.5;
            kind.wanderSeconds = 30;
        }
    } else if (name == "reverb30" || name == "reverb45" || name == "reverb60") {
        Shoebox room;
        if (name == "reverb30") {
            // Each trailing figure is the distance between the second and third points: points
            // (0.25, 0.15, 0.05) apart give 0.30 m.
            room = {{4.0, 3.5, 2.6}, {1.5, 1.2, 0.9}, {1.75, 1.35, 0.95}, 0.30};  // 0.30 m
        } else if (name == "reverb45") {
            room = {{5.0, 4.0, 2.8}, {2.0, 1.5, 1.0}, {2.35, 1.7, 1.05}, 0.45};  // 0.41 m
        } else {
            room = {{6.5, 5.0, 3.0}, {2.5, 2.0, 1.1}, {2.9, 2.3, 1.1}, 0.60};  // 0.50 m
        }
        kind.response = ShoeboxResponse(room);
        // rt60 holds what the response measures, which can differ from the target the fit aimed
        // at.
        kind.rt60 = MeasuredRt60(kind.response);
        kind.noiseDb = -60;
        kind.loudspeaker = true;
    } else {
        return false;
    }
    out = kind;
    return true;
}

std::vector<std::string> RoomKindNames() { return {"sparse", "drifting", "reverb30", "reverb45", "reverb60"}; }

// ---- Convolver -----------------------------------------------------------------
Convolver::Convolver(const std::vector<float>& response)
    : previous(kBlock, 0.0f), pendingIn(kBlock, 0.0f), pendingOut(kBlock, 0.0f) {
    // The response is cut into partitions of kBlock taps, each zero-padded to 2·kBlock and
    // transformed. An empty response still gets one partition, so inputs is never empty for the
    // ring's modulo.
    for (std::size_t at = 0; at < std::max<std::size_t>(response.size(), 1); at += kBlock) {
        std::vector<std::complex<float>> spectrum(2 * kBlock);
        for (std::size_t i = 0; i < kBlock && at + i < response.size(); ++i) {
            spectrum[i] = response[at + i];
        }
        Fft(spectrum, false);
        partitions.push_back(std::move(spectrum));
    }
    inputs.assign(partitions.size(), std::vector<std::complex<float>>(2 * kBlock));
}

float Convolver::process(float sample) {
    // Output lags input by one block: it reads the block computed at the last boundary, so the
    // first kBlock outputs are zero.
    const float out = pendingOut[readOut++];
    pendingIn[filledIn++] = sample;
    if (filledIn < kBlock) {
        return out;
    }
    // Overlap-save: the last two blocks in, the second half of the circular result out.
    newest = (newest + 1) % inputs.size();
    std::vector<std::complex<float>>& spectrum = inputs[newest];
    for (std::size_t i = 0; i < kBlock; ++i) {
        spectrum[i] = previous[i];
        spectrum[kBlock + i] = pendingIn[i];
    }
    Fft(spectrum, false);
    std::vector<std::complex<float>> sum(2 * kBlock);
    for (std::size_t j = 0; j < partitions.size(); ++j) {
        // Partition j meets the input spectrum from j blocks ago, which sums the whole response's
        // convolution without transforming old blocks again.
        const std::vector<std::complex<float>>& x = inputs[(newest + inputs.size() - j) % inputs.size()];
        const std::vector<std::complex<float>>& h = partitions[j];
        for (std::size_t k = 0; k < sum.size(); ++k) {
            sum[k] += x[k] * h[k];
        }
    }
    Fft(sum, true);
    for (std::size_t i = 0; i < kBlock; ++i) {
        // Only the second half of the circular result is free of wrap-around. The division undoes
        // the unscaled inverse transform.
        pendingOut[i] = sum[kBlock + i].real() / float(2 * kBlock);
    }
    // This block becomes the previous one, and the old buffer is reused and refilled from its
    // start.
    previous.swap(pendingIn);
    filledIn = readOut = 0;
    return out;
}

// ---- Loudspeaker -----------------------------------------------------------------
float Loudspeaker::process(float sample) {
    // A second-order Butterworth high-pass at 150 Hz (bilinear transform).
    static const double k = std::tan(std::numbers::pi * 150.0 / kRoomRate);
    // The coefficients are static, computed once for every loudspeaker, and only the x and y
    // history belongs to each one. The numerator b0, -2·b0, b0 makes the filter a high-pass.
    static const double norm = 1 / (1 + std::numbers::sqrt2 * k + k * k);
    static const double b0 = norm, b1 = -2 * norm, a1 = 2 * (k * k - 1) * norm,
                        a2 = (1 - std::numbers::sqrt2 * k + k * k) * norm;
    const double y = b0 * sample + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = sample, y2 = y1, y1 = y;
    // Compresses a peak of half scale by 0.4 dB, of full scale by 2.5 dB.
    constexpr double kKnee = 24000;
    // Nearly linear for small signals, and bounded to ±24000 for any input.
    return float(kKnee * std::tanh(y / kKnee));
}

// ---- DriftingClock ----------------------------------------------------------------
DriftingClock::DriftingClock(double driftPpm, double wanderMs, double wanderSeconds)
    : ppm(std::max(driftPpm, 0.0)),
      wanderFrames(wanderMs * kRoomRate / 1000),
      wanderPeriodFrames(std::max(wanderSeconds, 1.0) * kRoomRate),
      history(1u << 16, 0.0f) {}

void DriftingClock::push(float sample) {
    history[written % history.size()] = sample;
    ++written;
}

double DriftingClock::shift() const {
    const double n = double(produced);
    // The number of frames behind: ppm·1e-6·produced as a steady creep, plus a raised cosine that
    // goes from 0 to wanderFrames and back once each wanderPeriodFrames.
    return ppm * 1e-6 * n + wanderFrames * (1 - std::cos(2 * std::numbers::pi * n / wanderPeriodFrames)) / 2;
}

bool DriftingClock::pop(float& sample) {
    // With no drift and no wander the clock is a plain FIFO: one sample out per sample in, and
    // none when nothing is unread.
    if (ppm == 0 && wanderFrames == 0) {  // a still room: the far end as it came
        if (produced >= written) {
            return false;
        }
        sample = history[produced++ % history.size()];
        return true;
    }
    // Read kSincHalf frames behind the newest, and later as the clock drifts.
    const double at = double(produced) - shift();
    // The interpolator needs the frames up to kSincHalf after at. Until they are pushed it returns
    // false, and the caller hears silence.
    if (at + kSincHalf >= double(written)) {
        return false;
    }
    const double whole = std::floor(at);
    // The fraction is rounded to 1/1024 of a frame, and rounding up to a whole frame becomes phase
    // 0 of the next. For example, at = 10.9996 rounds to 1024, giving phase 0 and base 11.
    const auto phase = std::size_t(std::lround((at - whole) * kPhases)) % kPhases;
    const auto base = std::int64_t(whole) + (std::lround((at - whole) * kPhases) == kPhases ? 1 : 0);
    const float* taps = SincTable().data() + phase * 2 * kSincHalf;
    double sum = 0;
    for (int tap = 0; tap < 2 * kSincHalf; ++tap) {
        const std::int64_t index = base + tap - kSincHalf + 1;
        // Frames from before the first push count as silence.
        if (index >= 0) {
            sum += double(taps[tap]) * history[std::size_t(index) % history.size()];
        }
    }
    sample = float(sum);
    ++produced;
    return true;
}

// ---- RoomEcho ---------------------------------------------------------------------
namespace {

// How much louder the loudspeaker and the path make a voice: noise shaped
// as speech's long-term spectrum (falling above 500 Hz, little below 100 Hz)
// at -20 dBFS through both, its level out against its level in.
double RoomGain(const RoomKind& kind) {
    std::mt19937 random(3);
    std::normal_distribution<float> white(0.0f, 1.0f);
    Loudspeaker speaker;
    Convolver path(kind.response);
    const auto frames = std::size_t(kRoomRate) + kind.response.size() + Convolver::kBlock;
    const double low = std::exp(-2 * std::numbers::pi * 500 / kRoomRate);
    const double high = std::exp(-2 * std::numbers::pi * 100 / kRoomRate);
    double lowPassed = 0, slow = 0, in = 0, out = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        // Two one-pole low-passes, at 500 Hz and 100 Hz; their difference keeps the band between
        // them.
        lowPassed = low * lowPassed + (1 - low) * white(random);
        slow = high * slow + (1 - high) * lowPassed;
        const float voice = float(3300 * 4 * (lowPassed - slow));  // about -20 dBFS
        const float heard = path.process(kind.loudspeaker ? speaker.process(voice) : voice);
        in += i < std::size_t(kRoomRate) ? double(voice) * voice : 0;
        // Input energy is summed over the first second. Output energy is summed only after the
        // convolver's block and the response's length have passed, once it has settled.
        out += i >= Convolver::kBlock + kind.response.size() ? double(heard) * heard : 0;
    }
    return std::sqrt(out / double(frames - Convolver::kBlock - kind.response.size()) / (in / kRoomRate));
}

}  // namespace

// scale puts the echo echoDb against the far end after the room's own gain, so echoDb = -20 gives
// 0.1 / RoomGain. noiseScale at -60 dB is about 33 out of 32768.
RoomEcho::RoomEcho(const RoomKind& roomKind)
    : kind(roomKind),
      clock(roomKind.driftPpm, roomKind.wanderMs, roomKind.wanderSeconds),
      path(roomKind.response),
      scale(float(std::pow(10.0, roomKind.echoDb / 20) / RoomGain(roomKind))),
      noiseScale(float(32768.0 * std::pow(10.0, roomKind.noiseDb / 20))) {
    // The latency ahead of the path, less what the convolver and the clock add.
    const double added = double(Convolver::kBlock) + (clock.ppm != 0 || clock.wanderFrames != 0 ? kSincHalf : 0);
    // The delay line holds delayMs less the convolver's kBlock, and less the clock's kSincHalf
    // when it resamples, so the first sound still comes delayMs late. It keeps at least one slot
    // when that latency exceeds delayMs.
    delayLine.assign(std::size_t(std::max(kind.delayMs * kRoomRate / 1000 - added, 0.0)) + 1, 0.0f);
}

float RoomEcho::process(float farEnd) {
    // Writes the newest sample and reads the slot after it, the oldest, so a line of size L delays
    // by L - 1 frames.
    delayLine[delayAt] = kind.loudspeaker ? speaker.process(farEnd) : farEnd;
    delayAt = (delayAt + 1) % delayLine.size();
    clock.push(delayLine[delayAt]);
    float drifted = 0;
    clock.pop(drifted);
    const float noisy = noiseScale > 0 ? noiseScale * noise(random) : 0.0f;
    return scale * path.process(drifted) + noisy;
}

double SpeechRms(const std::vector<float>& samples) {
    constexpr std::size_t kWindow = 960;
    // Windows of 960 frames whose mean square is below -50 dBFS, about 103.6 squared, count as
    // pauses and are left out.
    const double quietest = std::pow(32768.0 * std::pow(10.0, -50.0 / 20), 2);
    double energy = 0;
    std::size_t counted = 0;
    // A tail shorter than a window is left out, and with no loud window the result is 0.
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        double window = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) {
            window += double(samples[i]) * samples[i];
        }
        if (window / kWindow > quietest) {
            energy += window;
            counted += kWindow;
        }
    }
    return counted > 0 ? std::sqrt(energy / double(counted)) : 0;
}

}  // namespace quorbel::test
