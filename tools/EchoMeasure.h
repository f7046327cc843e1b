// Measurements of an echo canceller's output in a mix recorded through the
// simulated room (Room.h): how loud a channel is, where a known signal (the
// near end the room added) lies in it, and how much of it came through.
// Samples are mono, as read from one channel, in [-1, 1).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::test {

// The level of samples [from, to) in dB against full scale; -200 for silence.
double LevelDb(const std::vector<double>& samples, std::size_t from, std::size_t to);

// Where `known` lies in `heard`: the shift s, at most `longest`, for which
// heard[i] follows known[i + s] best over heard[from, to), found by
// normalised cross-correlation at 2 kHz and then to the frame. None when
// the window is silent or `known` too short.
std::optional<std::size_t> FindShift(const std::vector<double>& heard, const std::vector<double>& known,
                                     std::size_t longest, std::size_t from, std::size_t to);

// How `known`, shifted by s, came through in heard[from, to): its gain (the
// least-squares scale, so that whatever else is in the window does not count
// as it) and the correlation between the two.
struct Passage {
    double gainDb = -200;
    double correlation = 0;
    std::size_t shift = 0;
};
Passage MeasurePassage(const std::vector<double>& heard, const std::vector<double>& known, std::size_t shift,
                       std::size_t from, std::size_t to);

// The passage of each quarter of a second of heard[from, to), at the shift
// found for it alone and then followed every 50 ms: the pacing steers a
// microphone's rate by up to 0.2 %, which moves the known signal in what is
// heard by up to 2 ms a second. Quarters where `known` is silent are left out.
std::vector<Passage> PassagesByQuarter(const std::vector<double>& heard, const std::vector<double>& known,
                                      std::size_t longest, std::size_t from, std::size_t to);
// Their median gain and correlation.
Passage MedianPassage(std::vector<Passage> passages);

// Writes samples as a mono 16-bit WAV file at 48 kHz, as the listener-like
// score of echo cancellers takes them.
void WriteWav(const std::string& path, const std::vector<double>& samples);

}  // namespace quorbel::test
