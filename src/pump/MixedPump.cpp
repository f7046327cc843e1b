// Mixed output: every source comes at 48 kHz (a device that could not be
// asked for it is brought there by sample-and-hold) and the sources are added
// with 16-bit saturation, 960 frames every 20 ms. A source whose audio was
// running is waited for a little when its fragment is late.
#include <algorithm>

#include "capture/Capture.h"
#include "pump/Pump.h"

namespace quorbel {
namespace {

constexpr std::chrono::nanoseconds kMixedPeriod{20'000'000};

std::int16_t SaturatingAdd(std::int16_t a, std::int16_t b) {
    return std::int16_t(std::clamp(std::int32_t(a) + std::int32_t(b), -32768, 32767));
}

void RefillSources(MixSource& system, MixSource& microphone, bool includeSystem) {
    if (includeSystem) {
        system.input.refill(system.stream.ring, system.rate);
    }
    microphone.input.refill(microphone.stream.ring, microphone.rate);
}

// Its audio was running and the block is not all there: a fragment is late.
bool IsLate(const MixSource& source, std::size_t frames) {
    return source.running && source.input.playable(source.step, frames) < frames;
}

// Refills the queues, after short naps, while a source whose audio was
// running holds less than the next `frames` (nothing at all, too: see
// FillBlock in pass-through), until the grace is over or a stop is requested.
// Refilling is main-thread work, so the waiting happens here, between blocks.
void AwaitLateSources(MixSource& system, MixSource& microphone, bool includeSystem, GraceWindow grace,
                      std::size_t frames) {
    for (;;) {
        RefillSources(system, microphone, includeSystem);
        const bool late = (includeSystem && IsLate(system, frames)) || IsLate(microphone, frames);
        if (!late || !NapWithinGrace(grace)) {
            return;
        }
    }
}

// How a source enters the block: the output frames it holds silent before its
// first step. Only a source that is just starting gets any, as many as put
// the end of its audio, less the mixed reserve, at the block's end; after a
// fragment later than the grace the audio stays first. Notes whether the
// block ends in its audio.
std::size_t EnterBlock(MixSource& source, std::size_t frames) {
    if (source.running) {
        source.running = source.input.playable(source.step, frames) == frames;
        return 0;
    }
    const std::size_t reserve = StartReserveFrames(kMixedRate, kMixedStartReserve);
    const std::size_t playable = source.input.playable(source.step, frames + reserve);
    const std::size_t played = playable > reserve ? std::min(playable - reserve, frames) : 0;
    source.running = played > 0;
    return frames - played;
}

// The source's pair for output frame i: silence through its lead, then one step per frame.
StereoFrame NextFrame(MixSource& source, std::size_t i, std::size_t lead) {
    if (i < lead) {
        return {0, 0};
    }
    source.input.advance(source.step);
    return {source.input.heldLeft, source.input.heldRight};
}

// The output frames of silence a source holds in a block in place of its
// audio, its lead first: once its audio has come, each puts what follows
// that much later.
std::size_t HeldSilent(const MixSource& source, std::size_t frames, std::size_t lead) {
    const std::size_t wanted = frames - lead;
    return lead + wanted - source.input.playable(source.step, wanted);
}

// What the source holds after a block, its queue and what waits in its ring
// on the pace of its deliveries, steers its rate.
void SteerSource(FillController& controller, const MixSource& source) {
    const std::size_t held = HeldOnPace(source.stream, source.input.queuedFrames(), source.rate);
    if (const auto ppm = SteerFill(controller, source.running, held)) {
        TellRateOffset(source.stream, *ppm);
    }
}

}  // namespace

MixSource MakeMixSource(CaptureStream& stream) {
    const std::uint32_t rate = RoundedRate(stream.format.mSampleRate);
    return {stream, MixInput{}, rate, double(rate) / double(kMixedRate), false, false};
}

MixBlock MakeMixBlock(std::size_t frames) {
    return {std::vector<StereoFrame>(frames, StereoFrame{0, 0}), std::vector<StereoFrame>(frames, StereoFrame{0, 0}),
            std::vector<StereoFrame>(frames, StereoFrame{0, 0})};
}

StereoFrame MixFrame(StereoFrame system, StereoFrame microphone, MixLayout layout) {
    if (layout == MixLayout::Split) {
        return {std::int16_t((std::int32_t(system.left) + system.right) / 2),
                std::int16_t((std::int32_t(microphone.left) + microphone.right) / 2)};
    }
    return {SaturatingAdd(system.left, microphone.left), SaturatingAdd(system.right, microphone.right)};
}

MixOutput MakeMixOutput(EchoCancellerPtr canceller, MixLayout layout) {
    MixOutput output{std::move(canceller), layout, {}, 0};
    if (output.canceller != nullptr && layout == MixLayout::Split) {
        output.heldSystem.assign(EchoLatency(), StereoFrame{0, 0});
    }
    return output;
}

namespace {

// The system audio as it was the held ring's length ago, in place.
void HoldSystemBack(MixOutput& output, std::vector<StereoFrame>& system) {
    for (StereoFrame& frame : system) {
        std::swap(frame, output.heldSystem[output.heldAt]);
        output.heldAt = output.heldAt + 1 == output.heldSystem.size() ? 0 : output.heldAt + 1;
    }
}

}  // namespace

void BuildMixedBlock(MixSource& system, MixSource& microphone, bool includeSystem, MixBlock& block,
                     MixOutput& output) {
    RefillSources(system, microphone, includeSystem);
    const std::size_t frames = block.mixed.size();
    const bool heard[2] = {system.heard, microphone.heard};
    const std::size_t systemLead = includeSystem ? EnterBlock(system, frames) : 0;
    const std::size_t microphoneLead = EnterBlock(microphone, frames);
    if (output.canceller != nullptr) {
        TellEchoHeld(*output.canceller, heard[0] ? HeldSilent(system, frames, systemLead) : 0,
                     heard[1] ? HeldSilent(microphone, frames, microphoneLead) : 0);
    }
    system.heard = heard[0] || system.running;
    microphone.heard = heard[1] || microphone.running;
    for (std::size_t i = 0; i < frames; ++i) {
        block.system[i] = includeSystem ? NextFrame(system, i, systemLead) : StereoFrame{0, 0};
        block.microphone[i] = NextFrame(microphone, i, microphoneLead);
    }
    if (output.canceller != nullptr) {
        CancelEcho(*output.canceller, block.system.data(), block.microphone.data(), frames);
    }
    if (!output.heldSystem.empty()) {
        HoldSystemBack(output, block.system);
    }
    for (std::size_t i = 0; i < frames; ++i) {
        block.mixed[i] = MixFrame(block.system[i], block.microphone[i], output.layout);
    }
}

void MixedPump(CaptureStream& systemStream, CaptureStream& microphoneStream, bool includeSystem, MixLayout layout) {
    MixSource system = MakeMixSource(systemStream);
    MixSource microphone = MakeMixSource(microphoneStream);
    MixBlock block = MakeMixBlock(kMixedBlockFrames);
    // Only a mix with the system audio has the reference, and only at 48 kHz
    // (a device that refused the mix's rate is stepped, which the canceller
    // would take for a changing room).
    const bool cancels = includeSystem && system.rate == kMixedRate && microphone.rate == kMixedRate;
    MixOutput output = MakeMixOutput(cancels ? MakeEchoCanceller() : nullptr, layout);
    const std::chrono::nanoseconds grace = LateFragmentGrace(kMixedPeriod);
    // Each source keeps the place it started in, so that the two keep theirs against each other.
    FillController systemPace = PlaceKeepingController(system.rate);
    FillController microphonePace = PlaceKeepingController(microphone.rate);
    auto deadline = std::chrono::steady_clock::now();
    auto woke = deadline;
    if (gStopRequested.load(std::memory_order_relaxed)) {
        return;
    }
    for (;;) {
        AwaitLateSources(system, microphone, includeSystem, GraceFor(deadline, woke, grace), block.mixed.size());
        BuildMixedBlock(system, microphone, includeSystem, block, output);
        // A stop during the grace ends here too: nothing is written once it is set.
        if (!WriteBlock(block.mixed.data(), block.mixed.size() * sizeof(StereoFrame))) {
            return;
        }
        // Steered after the write, in the time left before the next deadline.
        if (includeSystem) {
            SteerSource(systemPace, system);
        }
        SteerSource(microphonePace, microphone);
        if (output.canceller != nullptr) {
            TellEchoRates(*output.canceller, systemPace.toldPpm * 1e-6, microphonePace.toldPpm * 1e-6);
            LookForEcho(*output.canceller);
        }
        deadline += kMixedPeriod;
        woke = SleepUntil(deadline, woke);
        if (gStopRequested.load(std::memory_order_relaxed)) {
            return;
        }
    }
}

}  // namespace quorbel
