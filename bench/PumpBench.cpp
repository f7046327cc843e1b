// The mixed pump's work per block: two refills, 2 x 960 sample-and-hold
// steps and the saturating sum (48 kHz system source, 44.1 kHz microphone).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "echo/EchoAlignment.h"
#include "echo/Echo.h"
#include "pump/Pump.h"

namespace quorbel {
namespace {

void Feed(CaptureStream& stream, std::size_t frames) {
    std::vector<StereoFrame> block(frames, StereoFrame{1200, -1200});
    stream.ring.append(block.data(), block.size() * sizeof(StereoFrame));
}

void BM_MixedBlock(benchmark::State& state) {
    auto system = std::make_unique<CaptureStream>();
    auto microphone = std::make_unique<CaptureStream>();
    ResetCaptureStream(*system);
    ResetCaptureStream(*microphone);
    system->format.mSampleRate = 48000;
    microphone->format.mSampleRate = 44100;
    MixSource systemSource = MakeMixSource(*system);
    MixSource microphoneSource = MakeMixSource(*microphone);
    MixBlock block = MakeMixBlock(kMixedBlockFrames);
    MixOutput output = MakeMixOutput(nullptr, MixLayout::Summed);
    for (auto _ : state) {
        state.PauseTiming();
        Feed(*system, 960);  // what 20 ms brings from each source
        Feed(*microphone, 882);
        state.ResumeTiming();
        BuildMixedBlock(systemSource, microphoneSource, true, block, output);
        benchmark::DoNotOptimize(block.mixed.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixedBlock);

// A 20 ms block through the echo canceller once it runs: noise as the far
// end, its echo 60 ms later at half its level in the microphone. A block's
// time over 20 ms is the share of one core it takes.
void BM_EchoCancellerBlock(benchmark::State& state) {
    EchoCancellerPtr canceller = MakeEchoCanceller();
    std::vector<StereoFrame> history(48000 * 4);
    std::uint32_t seed = 1;
    for (StereoFrame& frame : history) {
        seed = seed * 1664525u + 1013904223u;
        const auto sample = std::int16_t(std::int32_t(seed >> 16) - 32768) / 4;
        frame = {std::int16_t(sample), std::int16_t(sample)};
    }
    std::vector<StereoFrame> microphone(kMixedBlockFrames);
    std::size_t at = 2880;
    const auto next = [&] {
        for (std::size_t i = 0; i < kMixedBlockFrames; ++i) {
            const StereoFrame echo = history[at + i - 2880];
            microphone[i] = {std::int16_t(echo.left / 2), std::int16_t(echo.right / 2)};
        }
        CancelEcho(*canceller, &history[at], microphone.data(), kMixedBlockFrames);
        LookForEcho(*canceller);
        at = at + kMixedBlockFrames + kMixedBlockFrames <= history.size() ? at + kMixedBlockFrames : 2880;
    };
    while (!EchoCancelling(*canceller)) {
        next();  // until the echo is heard and the canceller runs
    }
    for (auto _ : state) {
        next();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoCancellerBlock);

// The look for the echo that one block a second takes on top: it delays that
// block's write, and must stay far inside the late-fragment grace.
void BM_FindEcho(benchmark::State& state) {
    EchoAlignment alignment = MakeEchoAlignment();
    std::vector<StereoFrame> system(48000 * 2), microphone(48000 * 2);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < system.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const auto sample = std::int16_t((std::int32_t(seed >> 16) - 32768) / 4);
        system[i] = {sample, sample};
        microphone[i] = i >= 2880 ? StereoFrame{std::int16_t(system[i - 2880].left / 2), 0} : StereoFrame{0, 0};
    }
    NoteEchoBlock(alignment, system.data(), microphone.data(), system.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindEcho(alignment));
    }
}
BENCHMARK(BM_FindEcho)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbel
