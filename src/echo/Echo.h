// Echo cancellation for a mix recorded on speakers: the system source is
// exactly what goes to them, the reference the canceller needs, and the
// microphone hears it again a few tens to hundreds of milliseconds later.
// Cancelled before the mix, each far-end voice is in it once.
//
// Only the echo canceller runs (WebRTC's audio processing, the one in
// PulseAudio's and PipeWire's echo-cancel modules): no noise suppression, no
// gain control, no high-pass filter, which would change a microphone that
// has no echo. The two streams are aligned here, not by the canceller's own
// delay-agnostic mode, which takes some 15 s and can wander: the reference
// is delayed so that the echo comes a little after it, and the delay is
// looked at again every second. The canceller learns the room all the time,
// but its output goes into the mix only while the microphone is heard to
// echo the system audio; otherwise the microphone goes in untouched, held
// back by the canceller's own latency (8 ms) so that switching between the
// two never moves it in time, and crossfaded so that it never clicks.
#pragma once

#include <cstddef>
#include <memory>

#include "realtime/Realtime.h"

namespace quorbel {

struct EchoCanceller;
struct FreeEchoCanceller {
    void operator()(EchoCanceller* canceller) const;
};
using EchoCancellerPtr = std::unique_ptr<EchoCanceller, FreeEchoCanceller>;

// A canceller for 48 kHz stereo; null when the library cannot make one, or
// when QUORBEL_ECHO_CANCELLER is "off": the benches and tests compare with
// it off; the parent application never sets it.
EchoCancellerPtr MakeEchoCanceller();
// One block of the mix, frame for frame, a whole number of 10 ms chunks: the
// system audio as it goes out, the reference, and the microphone's frames,
// which it cancels the echo from in place, 8 ms later.
void CancelEcho(EchoCanceller& canceller, const StereoFrame* system, StereoFrame* microphone, std::size_t frames);
// Once a second of blocks, looks for the echo and moves the reference to
// it, a step of the look a block; the pump calls it once a block is written,
// in the time before the next.
void LookForEcho(EchoCanceller& canceller);
// The rates the two sources are recorded at beyond their nominal ones (the
// pacing's offsets, fractions). A source recorded faster is stretched in the
// mix: the echo moves against the system audio by the difference, frame for
// frame, and the reference is moved with it between two looks at the echo.
void TellEchoRates(EchoCanceller& canceller, double systemOffset, double microphoneOffset);
// The reference's delay now, in frames, and whether the canceller runs.
std::size_t EchoReferenceDelay(const EchoCanceller& canceller);
bool EchoCancelling(const EchoCanceller& canceller);

}  // namespace quorbel
