// WebRTC's AEC3 (see Aec3.h), fed as the library's own audio processing
// feeds it: the reference split into bands and analysed; the microphone
// analysed whole, split, processed and merged back.
#include "echo/Aec3.h"

#include "api/audio/echo_canceller3_config.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/audio_buffer.h"

namespace quorbel {
namespace {

constexpr int kRate = 48000;

// The library's settings but for five, chosen in the bench's rooms
// (bench/rooms.sh) to keep the user's voice in double talk: with them the
// near end loses 1.7 to 4.5 dB there, against 5 to 9 dB, and the echo
// alone is still taken 32 dB down and more.
webrtc::EchoCanceller3Config Aec3Config() {
    webrtc::EchoCanceller3Config config;
    // Filters of 80 ms, not 52: a room's echo goes on longer, and what the
    // filter leaves of it the suppressor takes out of the voice too (120 ms
    // ones took longer to learn a room, and kept less of the echo out).
    for (auto* filter : {&config.filter.refined, &config.filter.refined_initial}) {
        filter->length_blocks = 20;
    }
    for (auto* filter : {&config.filter.coarse, &config.filter.coarse_initial}) {
        filter->length_blocks = 20;
    }
    // The filter is trusted to take out up to 20 dB below 4 kHz, not 6 (above,
    // still 1.8 dB: broadband sound leaves more there): the suppressor then
    // leaves a voice over the echo alone where the filter did its work.
    config.erle.max_l = 100.f;
    // The suppressor's gain moves a little slower, down and up: it cuts less
    // into a voice at each burst of the far end.
    config.suppressor.normal_tuning.max_inc_factor = 2.5f;
    config.suppressor.normal_tuning.max_dec_factor_lf = 0.35f;
    // A room's reverberation is taken to die away faster before it is measured.
    config.ep_strength.default_len = 0.7f;
    // Where the voice dominates, the echo under it is left as long as it is
    // weaker than the voice above 1 kHz and up to twice it below 700 Hz: the voice
    // masks it there, and its consonants are no longer cut (1 dB more of the
    // voice in double talk, none more echo alone).
    config.suppressor.nearend_tuning.mask_lf = {2.f, 2.1f, .3f};
    config.suppressor.nearend_tuning.mask_hf = {1.f, 1.1f, .3f};
    return config;
}

}  // namespace

struct Aec3 {
    webrtc::EchoCanceller3 canceller{Aec3Config(), kRate, 1, 1};
    webrtc::AudioBuffer render{kRate, 1, kRate, 1, kRate, 1};
    webrtc::AudioBuffer capture{kRate, 1, kRate, 1, kRate, 1};
};

void FreeAec3::operator()(Aec3* aec3) const { delete aec3; }

Aec3Ptr MakeAec3() { return Aec3Ptr(new Aec3); }

void RunAec3(Aec3& aec3, float* reference, float* microphone) {
    const webrtc::StreamConfig config(kRate, 1);
    float* const referenceChannels[1] = {reference};
    float* const microphoneChannels[1] = {microphone};
    aec3.render.CopyFrom(referenceChannels, config);
    aec3.render.SplitIntoFrequencyBands();
    aec3.canceller.AnalyzeRender(&aec3.render);
    aec3.capture.CopyFrom(microphoneChannels, config);
    aec3.canceller.AnalyzeCapture(&aec3.capture);
    aec3.capture.SplitIntoFrequencyBands();
    aec3.canceller.ProcessCapture(&aec3.capture, false);
    aec3.capture.MergeFrequencyBands();
    aec3.capture.CopyTo(config, microphoneChannels);
}

}  // namespace quorbel
