// The echo cancellers of the rooms bench (see EchoVariants.h).
#include "EchoVariants.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "echo/Echo.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/audio_buffer.h"

namespace quorbel::test {
namespace {

// 48 kHz for the canceller and both buffers, and 480 frames per call, which is 10 ms at that rate
// and the block AEC3 takes at a time.
constexpr int kRate = 48000;
constexpr std::size_t kChunk = 480;

// AEC3 as the library's own audio processing runs it, with its own
// settings: the system audio's average as the reference, undelayed, and the
// microphone's average.
struct Aec3Alone {
    webrtc::EchoCanceller3 canceller{webrtc::EchoCanceller3Config(), kRate, 1, 1};
    webrtc::AudioBuffer render{kRate, 1, kRate, 1, kRate, 1};
    webrtc::AudioBuffer capture{kRate, 1, kRate, 1, kRate, 1};
    std::vector<float> reference = std::vector<float>(kChunk), heard = std::vector<float>(kChunk);

    void process(const StereoFrame* system, StereoFrame* microphone, std::size_t frames) {
        const webrtc::StreamConfig config(kRate, 1);
        // Only whole chunks are cancelled: with frames = 1000 the chunks at 0 and 480 are
        // cancelled, and the last 40 frames of the microphone stay as they came.
        for (std::size_t at = 0; at + kChunk <= frames; at += kChunk) {
            for (std::size_t i = 0; i < kChunk; ++i) {
                // (L + R) / 65536 is the two channels' average over 32768, so full scale maps to
                // about 1.
                reference[i] = (float(system[at + i].left) + float(system[at + i].right)) / 65536.0f;
                heard[i] = (float(microphone[at + i].left) + float(microphone[at + i].right)) / 65536.0f;
            }
            float* referenceChannels[1] = {reference.data()};
            float* heardChannels[1] = {heard.data()};
            // The render chunk is analysed before the capture chunk of the same 10 ms, so the
            // reference reaches the canceller with no delay of its own. The capture is analysed
            // whole, then cancelled in its bands and merged back.
            render.CopyFrom(referenceChannels, config);
            render.SplitIntoFrequencyBands();
            canceller.AnalyzeRender(&render);
            capture.CopyFrom(heardChannels, config);
            canceller.AnalyzeCapture(&capture);
            capture.SplitIntoFrequencyBands();
            canceller.ProcessCapture(&capture, false);
            capture.MergeFrequencyBands();
            capture.CopyTo(config, heardChannels);
            for (std::size_t i = 0; i < kChunk; ++i) {
                // Back to 16 bits, rounded and clamped, with the same sample written into both
                // channels.
                const auto sample = std::int16_t(std::lround(std::clamp(heard[i] * 32768.0f, -32768.0f, 32767.0f)));
                microphone[at + i] = {sample, sample};
            }
        }
    }
};

}  // namespace

EchoVariant MakeEchoVariant(const std::string& name) {
    if (name == "stage") {
        // One canceller, freed by FreeEchoCanceller when the last copy of the function goes, keeps
        // its state from block to block.
        std::shared_ptr<EchoCanceller> canceller(MakeEchoCanceller().release(), FreeEchoCanceller());
        return {[canceller](const StereoFrame* system, StereoFrame* microphone, std::size_t frames) {
            CancelEcho(*canceller, system, microphone, frames);
            LookForEcho(*canceller);
        }};
    }
    if (name == "aec3") {
        auto alone = std::make_shared<Aec3Alone>();
        return {[alone](const StereoFrame* system, StereoFrame* microphone, std::size_t frames) {
            alone->process(system, microphone, frames);
        }};
    }
    // Any other name, "none" among them, leaves the microphone as it is.
    return {[](const StereoFrame*, StereoFrame*, std::size_t) {}};
}

}  // namespace quorbel::test
