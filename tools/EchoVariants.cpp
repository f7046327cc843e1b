// The echo cancellers of the rooms bench (see EchoVariants.h).
#include "EchoVariants.h"

#include <memory>

#include "echo/Echo.h"

namespace quorbel::test {

EchoVariant MakeEchoVariant(const std::string& name) {
    if (name == "stage") {
        std::shared_ptr<EchoCanceller> canceller(MakeEchoCanceller().release(), FreeEchoCanceller());
        return {[canceller](const StereoFrame* system, StereoFrame* microphone, std::size_t frames) {
            CancelEcho(*canceller, system, microphone, frames);
            LookForEcho(*canceller);
        }};
    }
    return {[](const StereoFrame*, StereoFrame*, std::size_t) {}};
}

}  // namespace quorbel::test
