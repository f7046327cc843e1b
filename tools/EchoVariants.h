// The echo cancellers the rooms bench compares offline: the tool's echo
// stage, and the library's canceller on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "realtime/Realtime.h"

namespace quorbel::test {

struct EchoVariant {
    // One block: the system audio and the microphone, which it cancels in place.
    std::function<void(const StereoFrame* system, StereoFrame* microphone, std::size_t frames)> process;
};
// "stage": the tool's echo stage, as a mix runs it; "aec3": the library's
// canceller alone, with its own settings and no alignment; "none": untouched.
EchoVariant MakeEchoVariant(const std::string& name);

}  // namespace quorbel::test
