// A simulated room, for the echo canceller's tests and bench: what a sink
// plays comes back into a microphone as from speakers through the air, and
// the user's own voice with it.
//
// It records the sink's monitor, takes its LEFT channel (the far end), and
// sends it through a room of RoomAcoustics.h: by default the sparse one, a
// direct path and forty reflections over 250 ms; or one that drifts, or a
// reverberant one with a small loudspeaker and noise. Its echo comes
// `delayMs` late, `echoDb` against the far end. It adds the near end (a raw
// mono s16le file at 48 kHz, looped) and writes the sum into both channels
// of a pipe source, the microphone, as a one-channel microphone comes. With
// the far end in the system audio's left channel only, the right channel of
// a mix is the microphone's part alone, echo and all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DriftDevices.h"
#include "RoomAcoustics.h"

namespace quorbel::test {

struct RoomSettings {
    std::string monitor;              // the sink's monitor it listens to
    double delayMs = 120;             // the echo's delay, to its first sound
    std::optional<double> echoDb;     // the echo against the far end; none: no way from speakers to microphone
    std::string nearFile;             // raw mono s16le at 48 kHz; "": no near end
    std::string kind = "sparse";      // the room (MakeRoomKind)
};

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
