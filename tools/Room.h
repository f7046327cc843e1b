// A simulated room, for the echo canceller's tests and bench: what a sink
// plays comes back into a microphone as from speakers through the air, and
// the user's own voice with it.
//
// It records the sink's monitor, takes its LEFT channel (the far end), and
// sends it through a room: a direct path `delayMs` late and some forty
// reflections behind it, dying away with a reverberation time of 250 ms,
// scaled to `echoDb` against the far end. It adds the near end (a raw mono
// s16le file at 48 kHz, looped) and writes the sum into both channels of a
// pipe source, the microphone, as a one-channel microphone comes. With the
// far end in the system audio's left channel only, the right channel of a
// mix is the microphone's part alone, echo and all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DriftDevices.h"

namespace quorbel::test {

struct RoomSettings {
    std::string monitor;              // the sink's monitor it listens to
    double delayMs = 120;             // the direct path's delay
    std::optional<double> echoDb;     // the echo against the far end; none: no way from speakers to microphone
    std::string nearFile;             // raw mono s16le at 48 kHz; "": no near end
};

// The room's impulse response at 48 kHz: tap delays in frames and their gains.
struct RoomPath {
    std::vector<std::uint32_t> delays;
    std::vector<float> gains;
};
RoomPath MakeRoomPath(double delayMs, double echoDb);

// What the room itself did to the audio, in frames, none of which a
// canceller can follow: its echo moved against the far end, later when the
// monitor came too late for the room's cover and earlier when a burst was
// cut back to it; and microphone audio was lost, the source leaving it unread.
struct RoomFaults {
    std::uint64_t echoLater = 0;
    std::uint64_t echoEarlier = 0;
    std::uint64_t microphoneLost = 0;
};

// Records the monitor and writes the microphone's FIFO until gDeviceStop;
// counts its faults into `faults` when given.
PipeReport RunRoom(const std::string& fifo, const RoomSettings& settings, RoomFaults* faults = nullptr);

// The room in a child process, with its pipe source; both go with it.
struct Room {
    Room(const std::string& microphone, const RoomSettings& settings);
    bool ok() const { return module.has_value(); }
    std::string error;
    std::optional<PipeModule> module;
    std::optional<ChildProcess> process;
    // Stops the room: its faults over the run, none when it failed.
    std::optional<RoomFaults> stop();
    ~Room();
};

}  // namespace quorbel::test
