// The echo stage of a mix: what the pumps call. A mix recorded on speakers
// has the system audio twice: as it goes out, and again a few tens to
// hundreds of milliseconds later when the microphone hears the speakers. The
// system source is exactly what goes to them, the reference a canceller
// needs; cancelled from the microphone, each far-end voice is in a mix once,
// and a microphone laid out on a channel of its own holds the user alone.
//
// The canceller is WebRTC's AEC3, and nothing else of its audio processing
// runs: no noise suppression, no gain control, no high-pass filter, which
// would change a microphone that has no echo. The stage finds how late the
// echo comes by cross-correlating the two streams every second, and keeps
// the reference delayed so that the echo stays within the canceller's
// reach, and moves it as the pump moves the two sources against each other
// (a room whose echo path keeps moving is one the canceller keeps learning
// again). The canceller's output is used only while the microphone is heard
// to echo the system audio and the system audio sounds (the canceller rests
// once it has heard no echo for ten seconds, and wakes when a look hears
// one); otherwise the microphone goes through untouched, held back by the canceller's latency
// (9 ms) so that a switch between the two never moves it in time, and
// crossfaded so that it never clicks.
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

// What the stage holds the microphone back by, in frames at 48 kHz.
std::size_t EchoLatency();

// A stage for 48 kHz stereo; null when QUORBEL_ECHO_CANCELLER is "off": the
// benches and tests compare with it off; the parent application never sets it.
EchoCancellerPtr MakeEchoCanceller();
// One block of the mix, frame for frame, a whole number of 10 ms chunks: the
// system audio as it goes out, the reference, and the microphone's frames,
// which it cancels the echo from in place, EchoLatency() frames later. While
// it cancels, both of the microphone's channels carry their cancelled average.
void CancelEcho(EchoCanceller& canceller, const StereoFrame* system, StereoFrame* microphone, std::size_t frames);
// Once a second of blocks (twice while the canceller rests for want of an
// echo), looks for the echo and moves the reference to
// it, a step of the look a block; the pump calls it once a block is written,
// in the time before the next.
void LookForEcho(EchoCanceller& canceller);
// How the pump moves the two sources' timelines, which moves the echo
// against the system audio by the difference; the reference is moved with
// it, to a fraction of a frame, so that the canceller's room stays still:
// the rates the sources are recorded at beyond their nominal ones (the
// pacing's offsets, fractions), which stretch each in the mix, frame by
// frame; and the frames of silence each held in the coming block in place
// of audio that came late, which put what follows that much later.
void TellEchoRates(EchoCanceller& canceller, double systemOffset, double microphoneOffset);
void TellEchoHeld(EchoCanceller& canceller, std::size_t systemFrames, std::size_t microphoneFrames);
// The reference's delay now, in frames, whether the canceller's output is
// used, and whether the canceller rested over the last chunk (the reference
// silent, or no echo heard for ten seconds of it: it costs nothing then).
double EchoReferenceDelay(const EchoCanceller& canceller);
bool EchoCancelling(const EchoCanceller& canceller);
bool EchoResting(const EchoCanceller& canceller);

// Where the reference goes when the echo is found `echo` frames behind the
// system audio and the reference is `delay` frames late: the same while the
// echo is within the canceller's reach behind it (it finds and follows the
// echo there itself, and every move of the reference costs it what it had
// learnt); otherwise where the echo comes a short lead after it.
double ReferenceDelayFor(std::size_t echo, double delay);
// That lead, in frames.
std::size_t EchoLead();

}  // namespace quorbel
