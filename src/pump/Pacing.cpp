// The pacing policy: the grace for late fragments, the reserve, and the
// fill-level controller (see Pacing.h).
#include "pump/Pacing.h"

#include <cmath>
#include <functional>
#include <thread>

#include "capture/Capture.h"
#include "platform/AudioPlatform.h"

namespace quorbel {
namespace {

// How often a block waiting out its grace looks for the late audio again.
constexpr std::chrono::nanoseconds kGraceRecheck{1'000'000};
// A wake this much late is the pump held up, not the timer's slack (well under 1 ms).
constexpr std::chrono::nanoseconds kOversleep{2'000'000};

// The controller steps once a second: fifty 20 ms blocks.
constexpr std::uint32_t kBlocksPerStep = 50;
// The most quiet counted as a running source's pace (two fragments): longer hides a queue running low.
constexpr std::uint64_t kPaceSpanNs = 20'000'000;
// A lowest level this far above the target is how late a second's least timely fragment came: left alone.
constexpr double kDeadBandAboveMs = 2.0;
// Below the target the band is narrow: a queue short of its reserve is the next hole.
constexpr double kDeadBandBelowMs = 0.5;
// The highest level wanders by this much from second to second either way; a place is kept within it.
constexpr double kPlaceBandMs = 0.5;
// The most the rate is moved, 0.2 %: 3.5 cents of pitch, inaudible; 100 ms drained in under a minute.
constexpr double kMostOffset = 0.002;
// The most it moves in one second, so that it glides.
constexpr double kMostStep = 0.0002;
// Rate per millisecond of error beyond the band: a time constant of some three seconds.
constexpr double kProportional = 3e-4;
// Learnt per millisecond of error a second: damped just past critical, a 300 ppm clock made good in some 20 s.
constexpr double kIntegral = 1.5e-5;
// Error the integral learns from at most: a stall's backlog is no clock error, and would overshoot.
constexpr double kMostLearntMs = 1.5;

// The sources were held up with the pump from `from` to `woke`: one more
// grace from the wake, the first time only.
void StartAgainAfterHoldUp(GraceWindow& grace, std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point woke) {
    if (!grace.startedAgain) {
        grace = GraceFor(from, woke, grace.length);
        grace.startedAgain = true;
    }
}

}  // namespace

GraceWindow GraceFor(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point lastWake,
                     std::chrono::nanoseconds grace) {
    return {std::max(deadline, lastWake) + grace, grace};
}

bool NapWithinGrace(GraceWindow& grace) {
    if (gStopRequested.load(std::memory_order_relaxed)) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Between naps the pump only looks at the rings, which takes microseconds.
    if (grace.looked != std::chrono::steady_clock::time_point{} && now > grace.looked + kOversleep) {
        StartAgainAfterHoldUp(grace, grace.looked, now);
    }
    if (now >= grace.end) {
        return false;
    }
    const auto nap = std::min<std::chrono::nanoseconds>(kGraceRecheck, grace.end - now);
    std::this_thread::sleep_for(nap);
    const auto woke = std::chrono::steady_clock::now();
    if (woke > now + nap + kOversleep) {
        StartAgainAfterHoldUp(grace, now + nap, woke);
    }
    grace.looked = woke;
    return true;
}

StartReserve StartReserveAt(std::uint32_t rate) {
    return {StartReserveFrames(rate), StartReserveFrames(rate, kFirstStartSlack)};
}

std::size_t HeldOnPace(std::size_t heldFrames, std::uint64_t newestHostTime, std::uint32_t rate,
                       std::chrono::steady_clock::time_point now) {
    const auto nowNs = std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    if (newestHostTime == 0 || nowNs <= newestHostTime) {
        return heldFrames;
    }
    const std::uint64_t since = std::min(nowNs - newestHostTime, kPaceSpanNs);
    return heldFrames + std::size_t(std::uint64_t(rate) * since / 1'000'000'000u);
}

std::size_t HeldOnPace(const CaptureStream& stream, std::size_t queuedFrames, std::uint32_t rate) {
    // The ring before the time, as the callback writes them the other way round.
    const std::size_t held = queuedFrames + stream.ring.filled() / sizeof(StereoFrame);
    return HeldOnPace(held, stream.newestHostTime.load(std::memory_order_acquire), rate,
                      std::chrono::steady_clock::now());
}

FillController FillControllerFor(std::uint32_t rate, std::size_t targetFrames) {
    FillController controller;
    controller.rate = rate;
    controller.targetFrames = targetFrames;
    return controller;
}

FillController PlaceKeepingController(std::uint32_t rate) {
    FillController controller = FillControllerFor(rate, 0);
    controller.keepsPlace = true;
    return controller;
}

double SteerStep(FillController& controller, double errorMs) {
    const double above = controller.keepsPlace ? kPlaceBandMs : kDeadBandAboveMs;
    const double below = controller.keepsPlace ? kPlaceBandMs : kDeadBandBelowMs;
    // Too much queued asks for less: the signs are opposite.
    const double beyond = errorMs > above ? errorMs - above : errorMs < -below ? errorMs + below : 0.0;
    const double proportional = -kProportional * beyond;
    const double learn = -kIntegral * std::clamp(beyond, -kMostLearntMs, kMostLearntMs);
    // Learns only while that would not push a command at its bound further.
    const double wanted = controller.learnt + learn + proportional;
    if (std::abs(wanted) < kMostOffset || (wanted > 0) != (learn > 0)) {
        controller.learnt = std::clamp(controller.learnt + learn, -kMostOffset, kMostOffset);
    }
    const double command = std::clamp(controller.learnt + proportional, -kMostOffset, kMostOffset);
    controller.offset = std::clamp(command, controller.offset - kMostStep, controller.offset + kMostStep);
    return controller.offset;
}

std::optional<std::int32_t> SteerFill(FillController& controller, bool running, std::size_t heldOnPace) {
    controller.lowest = std::min(controller.lowest, heldOnPace);
    auto& highest = controller.highest;
    if (heldOnPace > highest.back()) {
        highest.back() = heldOnPace;
        std::sort(highest.begin(), highest.end(), std::greater<>());
    }
    controller.throughout = controller.throughout && running;
    if (++controller.blocks < kBlocksPerStep) {
        return std::nullopt;
    }
    const std::size_t level = controller.keepsPlace ? controller.highest.back() : controller.lowest;
    const bool throughout = controller.throughout;
    controller.lowest = SIZE_MAX;
    controller.highest = {};
    controller.blocks = 0;
    controller.throughout = true;
    // A second with a hole, a start or silence in it tells nothing of the
    // level: a stall empties the queue just before its audio comes.
    if (!throughout || controller.rate == 0) {
        return std::nullopt;
    }
    if (controller.keepsPlace && !controller.placed) {
        controller.targetFrames = level;
        controller.placed = true;
        return std::nullopt;
    }
    const double errorMs = (double(level) - double(controller.targetFrames)) * 1000.0 / controller.rate;
    const auto ppm = std::int32_t(std::lround(SteerStep(controller, errorMs) * 1e6));
    if (ppm == controller.toldPpm) {
        return std::nullopt;
    }
    controller.toldPpm = ppm;
    return ppm;
}

void TellRateOffset(const CaptureStream& stream, std::int32_t ppm) {
    if (stream.device == kAudioObjectUnknown) {
        return;
    }
    const AudioObjectPropertyAddress address = PropertyAddress(kQuorbelDevicePropertyRateOffset);
    AudioObjectSetPropertyData(stream.device, &address, 0, nullptr, sizeof ppm, &ppm);
}

}  // namespace quorbel
