// How late the system audio's echo comes in the microphone. The echo comes
// later than the system source has it by the output device's latency, the
// way through the room and the input's latency: tens to hundreds of
// milliseconds, which change when the user switches devices. The canceller
// needs it within a few milliseconds; this finds it by generalised cross-
// correlation (with the phase transform, whose peak stays sharp on speech
// and in a reverberant room) of the two streams, at 4 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <complex>
#include <optional>
#include <vector>

#include "realtime/Realtime.h"

namespace quorbel {

// The streams, mono at 4 kHz, over the last two seconds or so.
struct EchoAlignment {
    std::vector<float> system;      // a ring of kEchoHistory samples
    std::vector<float> microphone;  // the same
    std::size_t next = 0;           // where the next sample of each goes
    std::size_t filled = 0;         // samples held, up to the ring's size
    float pendingSystem = 0;        // the 48 kHz frames being averaged into the next sample
    float pendingMicrophone = 0;
    std::uint32_t pendingFrames = 0;
};
EchoAlignment MakeEchoAlignment();
// Takes a block of both streams at 48 kHz, frame for frame as they are mixed.
void NoteEchoBlock(EchoAlignment& alignment, const StereoFrame* system, const StereoFrame* microphone,
                   std::size_t frames);
// What the last two seconds show: whether the system audio was loud enough
// to tell an echo by, and if so the echo's delay behind it, in 48 kHz
// frames, when the microphone clearly hears one.
struct EchoFinding {
    bool systemSounded = false;
    std::optional<std::size_t> delay;
};
EchoFinding FindEcho(const EchoAlignment& alignment);

// The same look done a step at a time, a step a block: done at once it
// holds the pump's thread up for milliseconds once a second, which the
// sources' pacing feels.
struct EchoLook {
    EchoAlignment snapshot;                    // the streams as they were when it began
    std::vector<std::complex<float>> values;   // the transform under way
    std::optional<EchoFinding> early;          // known at the start: too quiet to tell
    std::size_t step = 0;                      // 0: no look under way
};
void BeginEchoLook(EchoLook& look, const EchoAlignment& alignment);
// One step (a pass of the transform, some 0.1 ms); the finding at the last.
std::optional<EchoFinding> StepEchoLook(EchoLook& look);

}  // namespace quorbel
