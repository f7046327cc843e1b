// Rooms for the echo canceller's measurements, as real calls have them: an
// image-source shoebox whose reverberation time is measured, not assumed; a
// small loudspeaker that has no bass and clips softly; the microphone's own
// noise; and an echo path that drifts, as one does when the loudspeaker and
// the microphone run on different clocks. The same rooms serve offline (a
// whole signal at once) and live, a chunk at a time, behind a sink's monitor.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorbel::test {

inline constexpr double kRoomRate = 48000;

// A shoebox room, its walls all alike, with a loudspeaker and a microphone.
struct Shoebox {
    double size[3] = {5.0, 4.0, 2.8};          // metres
    double speaker[3] = {2.0, 1.5, 1.0};
    double microphone[3] = {2.35, 1.7, 1.05};  // 0.41 m from it
    double rt60 = 0.45;                        // the reverberation time aimed at, seconds
};
// Its impulse response at 48 kHz, from its first sound (the direct path at
// frame 0), long enough to die away 60 dB; the walls' absorption is searched
// until the measured reverberation time is the one aimed at.
std::vector<float> ShoeboxResponse(const Shoebox& room);
// The reverberation time of an impulse response, from its Schroeder decay
// (-5 to -25 dB, extrapolated to 60 dB).
double MeasuredRt60(const std::vector<float>& response);

// The named rooms of the bench and the tests, and what each does.
struct RoomKind {
    std::string name;
    std::vector<float> response;  // the echo path from its first sound; sparse or dense
    double delayMs = 30;          // the output's and input's latency ahead of the path
    double echoDb = -3;           // the echo's level against the far end
    double noiseDb = -200;        // the microphone's noise, dBFS
    bool loudspeaker = false;     // a small loudspeaker: 150 Hz high-pass, soft clip
    double driftPpm = 0;          // the echo path creeps later (>0) or earlier by this much
    double wanderMs = 0;          // and sways back and forth this far, as a loopback's
    double wanderSeconds = 20;    // resampler does holding its latency, over this period
    double rt60 = 0;              // measured, for the dense rooms
};
// "drifting": a sparse path that creeps and sways, no noise. "reverb30",
// "reverb45", "reverb60": dense rooms of 0.3, 0.45 and 0.6 s with a small
// loudspeaker and noise. "sparse": the sparse path, still. False for a
// name it does not know.
bool MakeRoomKind(const std::string& name, RoomKind& out);
// The names MakeRoomKind knows.
std::vector<std::string> RoomKindNames();

// Partitioned FFT convolution with a long response, a block at a time: the
// output is the input convolved with the response, kBlock frames late.
struct Convolver {
    static constexpr std::size_t kBlock = 512;
    std::vector<std::vector<std::complex<float>>> partitions;  // the response's spectra
    std::vector<std::vector<std::complex<float>>> inputs;      // the last inputs' spectra, a ring
    std::size_t newest = 0;
    std::vector<float> previous, pendingIn, pendingOut;        // the last block; what waits either side
    std::size_t filledIn = 0, readOut = 0;

    explicit Convolver(const std::vector<float>& response);
    // One sample in, one out (kBlock late).
    float process(float sample);
};

// The loudspeaker: no bass (a 150 Hz high-pass) and a soft clip near full scale.
struct Loudspeaker {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    float process(float sample);  // in and out as 16-bit full scale
};

// What the microphone's clock makes of the far end: the far end read at a
// moving fractional position, so that its echo creeps and sways. It keeps
// the far end's recent past itself.
struct DriftingClock {
    double ppm = 0, wanderFrames = 0, wanderPeriodFrames = 1;
    std::vector<float> history;  // a ring
    std::uint64_t written = 0;   // samples taken in
    std::uint64_t produced = 0;  // samples given out
    DriftingClock(double driftPpm, double wanderMs, double wanderSeconds);
    void push(float sample);
    // The next output sample: the far end at its drifted place, or none yet.
    bool pop(float& sample);
    // How far, in frames, the far end has moved against the host clock.
    double shift() const;
};

// The microphone's side of a room, fed the far end as the sink plays it,
// a sample at a time: the echo (loudspeaker, drift, path, level) plus its
// noise. The near end is added by the caller.
struct RoomEcho {
    RoomKind kind;
    Loudspeaker speaker;
    DriftingClock clock;
    Convolver path;
    std::vector<float> delayLine;  // the latency ahead of the path, less the convolver's
    std::size_t delayAt = 0;
    float scale = 1;               // the echo's level against the far end
    std::mt19937 random{7};
    std::normal_distribution<float> noise{0.0f, 1.0f};
    float noiseScale = 0;

    explicit RoomEcho(const RoomKind& kind);
    // The far end's next sample in; the microphone's (echo and noise) out.
    float process(float farEnd);
};

// A signal's RMS in 16-bit full scale, over its sounding part (above -50 dBFS
// in 20 ms windows): a voice with its pauses, as a level meter gives it.
double SpeechRms(const std::vector<float>& samples);

}  // namespace quorbel::test
