// The pacing policy: how long a block waits for a late fragment, what a
// source keeps back when it starts, and the one loop per source that keeps
// what it holds queued where it should be.
//
// The pumps take each source's audio at exactly its nominal rate per second
// of the host's clock. What a source's queue holds, on the pace of its
// deliveries, is therefore its latency, and everything that moves it is one
// error to one controller: a crystal a little fast or slow, the audio of a
// stall that queued behind the silence put in its place, a start that left
// less than the reserve. The controller steers the device's rate.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "realtime/Realtime.h"

namespace quorbel {

// ---- Waiting for a late fragment ------------------------------------------------
// How long past its deadline a block waits for the rest of a source's audio
// when that source was delivering and a fragment is late. Servers deliver
// fragments of about 10 ms; measured, a sink that renders in 10 ms bursts
// has its monitor's deliveries wander by up to 14 ms around their pace
// (PulseAudio), and PipeWire's by some 5 ms. The grace and the start reserve
// below cover 20 ms between them.
inline constexpr std::chrono::nanoseconds kLateFragmentGrace{10'000'000};
// The grace of a pump with this period: never more than half a period.
constexpr std::chrono::nanoseconds LateFragmentGrace(std::chrono::nanoseconds period) {
    return std::min(kLateFragmentGrace, period / 2);
}
// How long a block waits for late audio. Its grace runs from its deadline;
// but when the pump itself woke from its sleep after the deadline, whatever
// held it up (on a loaded machine, everything stalls for tens of
// milliseconds now and then) held the sources up too, and their audio for
// that time is on its way: the grace then runs from the wake, for every
// block due by then. The waiting stays one grace per wake, so a pump that
// falls behind its deadlines for other reasons waits no longer than before.
struct GraceWindow {
    std::chrono::steady_clock::time_point end;
    std::chrono::nanoseconds length;
    std::chrono::steady_clock::time_point looked{};  // the last nap's wake; none yet
    bool startedAgain = false;                       // a hold-up in the naps has moved it
};
GraceWindow GraceFor(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point lastWake,
                     std::chrono::nanoseconds grace);
// One short nap (a millisecond at most) before looking again for late audio.
// False, without sleeping, once the grace is over or a stop was requested. A
// hold-up of the pump, in a nap or between two, starts the grace again from
// when it ended, once a block: on a machine that keeps stalling, a block
// would otherwise wait for as long as its source does.
bool NapWithinGrace(GraceWindow& grace);

// ---- What a starting source keeps back ----------------------------------------------
// A source that starts, or starts again after silence, keeps this much of
// its audio back in its queue: its blocks then find a little more than they
// take, and a late fragment is caught up before the block is due. It is the
// level the controller holds the source at, too.
inline constexpr std::chrono::nanoseconds kStartReserve{10'000'000};
// A run's first audio keeps this much less back. Servers hand 10 ms
// fragments over a little short (PulseAudio: 433 frames at 44.1 kHz), so a
// source holding its first one would wait for the next to have more than
// the reserve: its audio would start 10 ms later for no more cover, since
// what then goes out ahead of the reserve is that next fragment.
inline constexpr std::chrono::nanoseconds kFirstStartSlack{1'000'000};
// In a mix a source keeps a fragment more back. Its fragments come on its
// own clock, so when they come drifts slowly against the pump's deadlines;
// placed just after one came, a source would hold next to nothing just
// before one comes once that has drifted round, and a pad then would move
// it against the other source. Latency matters less here than in
// pass-through, where every millisecond of it counts.
inline constexpr std::chrono::nanoseconds kMixedStartReserve{20'000'000};
// A reserve in frames of a source at rate.
constexpr std::size_t StartReserveFrames(std::uint32_t rate, std::chrono::nanoseconds reserve = kStartReserve) {
    return std::size_t(std::uint64_t(rate) * std::uint64_t(reserve.count()) / 1'000'000'000u);
}

// What a pass-through source keeps back when it starts.
struct StartReserve {
    std::size_t frames;       // the reserve
    std::size_t slackFrames;  // kept back less at the run's first start; 0 once it started
};
StartReserve StartReserveAt(std::uint32_t rate);
// What a source starting in this block leaves in its queue.
constexpr std::size_t KeptBackAtStart(const StartReserve& reserve) {
    return reserve.frames - std::min(reserve.slackFrames, reserve.frames);
}

// ---- The fill-level controller ------------------------------------------------------------
// What a running source holds on the pace of its deliveries: heldFrames
// plus the frames due since its newest ones came (at newestHostTime, 0 when
// unknown), up to 20 ms of them. What a queue holds after a block swings by
// a fragment with when the last one came, and that swing drifts slowly with
// the source's clock; on its pace it holds steady.
std::size_t HeldOnPace(std::size_t heldFrames, std::uint64_t newestHostTime, std::uint32_t rate,
                       std::chrono::steady_clock::time_point now);
// The same for a source now: queuedFrames already taken out of its ring,
// and what waits in the ring.
std::size_t HeldOnPace(const CaptureStream& stream, std::size_t queuedFrames, std::uint32_t rate);

// One source's loop. Once a second it takes a level the source held on pace
// after its blocks and steers it towards the target with a
// proportional-integral step: the device delivers a little more or less
// than its nominal rate. Near the target it is left alone.
//
// A lone source is steered on the second's lowest level (audio comes late,
// never early), to its reserve: the least it holds is what covers the next
// late fragment, and no more is kept than that.
//
// A source that keeps its place against another (a mix's two, a tap's
// other sinks) is steered on the second's highest level, to where that was
// in its first whole second. The highest is what it held just after its
// most timely fragment: its latency, whatever the pattern of its
// deliveries. The lowest would not do: it moves by a whole fragment when
// that pattern changes (a sink that renders 10 ms at a time, then 20), and
// the source would move with it. One block or two in a second may find a
// few milliseconds more than their neighbours; the third highest passes
// over them.
struct FillController {
    std::uint32_t rate = 0;         // nominal, frames per second
    std::size_t targetFrames = 0;   // the reserve, or the place once taken
    bool keepsPlace = false;        // steers the highest level to its place
    bool placed = false;            // its place is taken
    std::size_t lowest = SIZE_MAX;  // this second's lowest level
    std::array<std::size_t, 3> highest{};  // and its three highest, the highest first
    std::uint32_t blocks = 0;       // blocks counted this second
    bool throughout = true;         // the source ran to the end of each of them
    double learnt = 0;              // the integral: the device clock's error it has made good, a fraction of the rate
    double offset = 0;              // the rate asked for beyond the nominal one, a fraction of it
    std::int32_t toldPpm = 0;       // the offset the device was last told
};
FillController FillControllerFor(std::uint32_t rate, std::size_t targetFrames);
// A source that keeps its place: it takes it in its first whole second.
FillController PlaceKeepingController(std::uint32_t rate);
// One second's step: the level's error against the target, in milliseconds
// (positive: too much queued). Returns the new offset.
double SteerStep(FillController& controller, double errorMs);
// Counts one block: whether the source ran to its end, and the level it holds
// on pace after it. After a second of blocks: the offset to tell the device,
// in parts per million of its rate, when it changed. Only a second the
// source ran throughout steers.
std::optional<std::int32_t> SteerFill(FillController& controller, bool running, std::size_t heldOnPace);
// Tells the stream's device; a platform that cannot act on it is left alone.
void TellRateOffset(const CaptureStream& stream, std::int32_t ppm);

}  // namespace quorbel
