// The paced loops on the main thread that write PCM to standard output, and
// the mixer's per-source queue. What they keep queued, and for how long they
// wait, is the pacing policy's (Pacing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "echo/Echo.h"
#include "pump/Pacing.h"
#include "realtime/Realtime.h"

namespace quorbel {

// Writes all of data to descriptor 1. False, with the stop flag set, when the
// pump must end: the flag was set before a write, or a write failed. A
// reader that stops reading holds it up only until a stop is requested.
bool WriteBlock(const void* data, std::size_t length);
// Sleeps until deadline; a deadline in the past does not sleep. Returns
// when the pump woke, or lastWake when it did not sleep.
std::chrono::steady_clock::time_point SleepUntil(std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::steady_clock::time_point lastWake);

// A stream rate rounded half away from zero, as unsigned 32-bit; 0 for a
// rate that is not finite or does not fit.
std::uint32_t RoundedRate(double sampleRate);

// One fiftieth of a second at rate R: max(R / 50, 1) frames, and the period
// that those frames last, truncated to whole nanoseconds.
struct BlockGeometry {
    std::uint32_t frames;
    std::size_t bytes;
    std::uint64_t periodNs;
};
BlockGeometry PassThroughGeometry(std::uint32_t rate);

// Writes the system ring at rate frames per second, one block per period,
// silence where no audio arrived, until the stop flag is set. A block whose
// source was delivering waits out the grace for a late fragment.
void PassThroughPump(CaptureStream& systemStream, std::uint32_t rate);

// A source's sample queue for the mixer, read out at 48 kHz by sample-and-hold.
struct MixInput {
    std::vector<std::int16_t> samples;  // interleaved left, right
    std::uint64_t readIndex = 0;        // next unread sample; always even
    double position = 0.0;              // rate-conversion phase, in source frames
    std::int16_t heldLeft = 0;
    std::int16_t heldRight = 0;

    // Main thread only. Drains the ring, bounds the backlog, compacts now and then.
    void refill(ByteRing& ring, unsigned rate);
    // Main thread only. Steps by one output frame; the held pair is the result.
    void advance(double step);
    // Of the next `frames` calls to advance(step), how many the queued frames
    // fill before one runs dry and holds silence.
    std::size_t playable(double step, std::size_t frames) const;
    std::uint64_t queuedFrames() const { return (samples.size() - readIndex) / 2; }
};

inline constexpr std::uint32_t kMixedRate = 48000;
inline constexpr std::size_t kMixedBlockFrames = 960;

// One source as the mixer sees it; the step is its rounded rate / 48000.
struct MixSource {
    CaptureStream& stream;
    MixInput input;
    std::uint32_t rate;
    double step;
    bool running;  // its audio ran to the end of the previous block
    bool heard;    // its audio has come
};
MixSource MakeMixSource(CaptureStream& stream);
// One block of the mix: each source's frames, then their sum.
struct MixBlock {
    std::vector<StereoFrame> system;
    std::vector<StereoFrame> microphone;
    std::vector<StereoFrame> mixed;
};
MixBlock MakeMixBlock(std::size_t frames);
// How a mix's two sources share the output's two channels: added, channel
// for channel; or apart, the system audio on the left and the microphone on
// the right, each the average of its own two channels, so that a transcript
// can tell the user from the far end.
enum class MixLayout { Summed, Split };
// Frame i of the output from the two sources' frames i.
StereoFrame MixFrame(StereoFrame system, StereoFrame microphone, MixLayout layout);

// What happens to a block of the two sources before it goes out: the
// echo taken out of the microphone (with a canceller), and the layout. A
// split layout with a canceller holds the system audio back as long as the
// canceller holds the microphone back, so that a frame is one moment in both.
struct MixOutput {
    EchoCancellerPtr canceller;
    MixLayout layout = MixLayout::Summed;
    std::vector<StereoFrame> heldSystem;  // a ring of the system audio's latest frames
    std::size_t heldAt = 0;
};
MixOutput MakeMixOutput(EchoCancellerPtr canceller, MixLayout layout);

// Refills the queues once, then builds every frame of the block from them
// and lays them out as `output` says. A source that is just starting holds
// silence first, so that its audio ends at the block's end.
void BuildMixedBlock(MixSource& system, MixSource& microphone, bool includeSystem, MixBlock& block,
                     MixOutput& output);

// Mixes the microphone (and the system source when included) to 48 kHz,
// 960 frames every 20 ms, until the stop flag is set. Before each block, a
// source that was delivering is waited for within the grace when it holds
// only part of the block.
void MixedPump(CaptureStream& systemStream, CaptureStream& microphoneStream, bool includeSystem,
               MixLayout layout = MixLayout::Summed);

}  // namespace quorbel
