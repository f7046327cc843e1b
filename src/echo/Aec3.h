// WebRTC's AEC3 canceller behind a plain face, for the echo stage only: one
// 10 ms chunk of the reference and of the microphone at a time, one channel
// each, at 48 kHz, floats in [-1, 1].
#pragma once

#include <cstddef>
#include <memory>

namespace quorbel {

inline constexpr std::size_t kAec3Chunk = 480;
// What its output lags its input by: its band-splitting filters and its own
// framing into 4 ms blocks (measured: 430 frames, 9 ms).
inline constexpr std::size_t kAec3Latency = 430;

struct Aec3;
struct FreeAec3 {
    void operator()(Aec3* aec3) const;
};
using Aec3Ptr = std::unique_ptr<Aec3, FreeAec3>;

Aec3Ptr MakeAec3();
// One chunk: the reference as the loudspeaker played it, and the
// microphone, whose echo is cancelled in place (kAec3Latency frames late).
void RunAec3(Aec3& aec3, float* reference, float* microphone);

}  // namespace quorbel
