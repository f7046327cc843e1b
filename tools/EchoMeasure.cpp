// Measurements of an echo canceller's output (see EchoMeasure.h).
#include "EchoMeasure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

namespace quorbel::test {
namespace {

// The coarse search runs on averages of this many frames: 2 kHz at 48 kHz,
// where speech still has most of its energy.
constexpr std::size_t kCoarse = 24;

// Means of consecutive kCoarse-frame blocks starting at `from`; a tail shorter than kCoarse is
// dropped. For example, from 0 to 100 gives 4 averages covering 96 frames, and coarse index j
// stands for frames from + 24j onward.
std::vector<double> Averaged(const std::vector<double>& samples, std::size_t from, std::size_t to) {
    std::vector<double> out;
    for (std::size_t i = from; i + kCoarse <= to; i += kCoarse) {
        double sum = 0;
        for (std::size_t k = 0; k < kCoarse; ++k) {
            sum += samples[i + k];
        }
        out.push_back(sum / kCoarse);
    }
    return out;
}

// The correlation of a with b[at, at + a.size()), normalised by b's part only
// (a is the same for every shift compared).
double Score(const std::vector<double>& a, const std::vector<double>& b, std::size_t at) {
    // Dividing by b's norm alone ranks the shifts as full normalised correlation would, because
    // a's norm is the same for every shift. A silent stretch of b scores 0, and an inverted match
    // scores below 0.
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[at + i];
        energy += b[at + i] * b[at + i];
    }
    return energy > 0 ? dot / std::sqrt(energy) : 0;
}

// The least-squares gain and the correlation from the sums of products.
Passage PassageOf(double dot, double heardEnergy, double knownEnergy, std::size_t shift) {
    // dot / knownEnergy is the scale g that minimises the sum of (heard − g·known)². If heard is
    // exactly half of known, g is 0.5, or −6.02 dB. A non-positive dot gives −200. If either
    // energy is zero, the defaults (−200 dB, correlation 0) stay, but the shift is kept.
    Passage passage;
    passage.shift = shift;
    if (knownEnergy > 0 && heardEnergy > 0) {
        passage.gainDb = dot > 0 ? 20 * std::log10(dot / knownEnergy) : -200;
        passage.correlation = dot / std::sqrt(heardEnergy * knownEnergy);
    }
    return passage;
}

}  // namespace

double LevelDb(const std::vector<double>& samples, std::size_t from, std::size_t to) {
    to = std::min(to, samples.size());
    double energy = 0;
    for (std::size_t i = from; i < to; ++i) {
        energy += samples[i] * samples[i];
    }
    return energy > 0 && to > from ? 10 * std::log10(energy / double(to - from)) : -200;
}

std::optional<std::size_t> FindShift(const std::vector<double>& heard, const std::vector<double>& known,
                                     std::size_t longest, std::size_t from, std::size_t to) {
    to = std::min(to, heard.size());
    // known must reach `longest` frames past the window's end, so that every shift the fine search
    // tries stays inside it.
    if (from >= to || known.size() < to + longest) {
        return std::nullopt;
    }
    const std::vector<double> window = Averaged(heard, from, to);
    // known is averaged from frame 0 while heard is averaged from `from`. Coarse step s therefore
    // compares against a true shift of 24s − from % 24 frames, an offset the ±kCoarse fine search
    // below absorbs.
    const std::vector<double> knownCoarse = Averaged(known, 0, known.size());
    std::size_t best = 0;
    double bestScore = 0;
    // s runs in coarse steps up to longest / kCoarse and stops where the window would run past
    // knownCoarse. With longest 16, as the room bench uses, only s = 0 is tried.
    for (std::size_t s = 0; s <= longest / kCoarse && from / kCoarse + s + window.size() <= knownCoarse.size(); ++s) {
        const double score = Score(window, knownCoarse, from / kCoarse + s);
        if (score > bestScore) {
            bestScore = score;
            best = s * kCoarse;
        }
    }
    // Only a positive correlation counts. A silent window scores 0 at every shift and yields none.
    if (bestScore <= 0) {
        return std::nullopt;
    }
    // To the frame, around the coarse peak.
    const std::vector<double> fine(heard.begin() + std::ptrdiff_t(from), heard.begin() + std::ptrdiff_t(to));
    std::size_t shift = best;
    bestScore = 0;
    // Frame by frame from best − 24 (floored at 0) to best + 24 (capped at longest). With best 48
    // and longest 100, s runs over 24..72. If no shift scores above 0, the coarse best is
    // returned.
    for (std::size_t s = best > kCoarse ? best - kCoarse : 0; s <= std::min(best + kCoarse, longest); ++s) {
        const double score = Score(fine, known, from + s);
        if (score > bestScore) {
            bestScore = score;
            shift = s;
        }
    }
    return shift;
}

Passage MeasurePassage(const std::vector<double>& heard, const std::vector<double>& known, std::size_t shift,
                       std::size_t from, std::size_t to) {
    // Keeps known[i + shift] in range: with known 1000 frames long and shift 10, `to` is at most
    // 990.
    to = std::min({to, heard.size(), known.size() > shift ? known.size() - shift : 0});
    double dot = 0, heardEnergy = 0, knownEnergy = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double k = known[i + shift];
        dot += heard[i] * k;
        heardEnergy += heard[i] * heard[i];
        knownEnergy += k * k;
    }
    return PassageOf(dot, heardEnergy, knownEnergy, shift);
}

namespace {

// MeasurePassage over heard[from, to), with the shift followed piece by
// piece (50 ms, up to 12 frames each: 0.5 %) from `shift` on.
Passage TrackedPassage(const std::vector<double>& heard, const std::vector<double>& known, std::size_t shift,
                       std::size_t from, std::size_t to) {
    // kPiece is 2400 frames, 50 ms at 48 kHz, and kStep 12 frames, 0.5 % of a piece. A tail
    // shorter than one piece is ignored; a 12000-frame quarter is exactly five pieces.
    constexpr std::size_t kPiece = 2400, kStep = 12;
    double dot = 0, heardEnergy = 0, knownEnergy = 0;
    for (std::size_t at = from; at + kPiece <= to; at += kPiece) {
        const std::vector<double> piece(heard.begin() + std::ptrdiff_t(at), heard.begin() + std::ptrdiff_t(at + kPiece));
        std::size_t best = shift;
        double bestScore = -1;
        // Each piece searches ±12 frames around the previous piece's shift, so the shift can walk
        // by up to 12 frames per piece. bestScore starts at −1, so even an inverted piece moves
        // the shift. If the first candidate already runs past known, the old shift is kept.
        for (std::size_t s = shift > kStep ? shift - kStep : 0; s <= shift + kStep; ++s) {
            if (at + s + kPiece > known.size()) {
                break;
            }
            const double score = Score(piece, known, at + s);
            if (score > bestScore) {
                bestScore = score;
                best = s;
            }
        }
        shift = best;
        // The sums gather across all pieces, each at its own shift, into one PassageOf. The shift
        // reported is the last piece's.
        for (std::size_t i = 0; i < kPiece && at + i + shift < known.size(); ++i) {
            const double k = known[at + i + shift];
            dot += piece[i] * k;
            heardEnergy += piece[i] * piece[i];
            knownEnergy += k * k;
        }
    }
    return PassageOf(dot, heardEnergy, knownEnergy, shift);
}

}  // namespace

std::vector<Passage> PassagesByQuarter(const std::vector<double>& heard, const std::vector<double>& known,
                                      std::size_t longest, std::size_t from, std::size_t to) {
    // 12000 frames is a quarter second at 48 kHz. A quarter is kept only if a shift is found and
    // the known signal at that shift is louder than −50 dB.
    constexpr std::size_t kQuarter = 12000;
    // Quieter than this (-50 dBFS), the known signal is in a pause.
    constexpr double kQuietestDb = -50;
    std::vector<Passage> passages;
    for (std::size_t at = from; at + kQuarter <= std::min(to, heard.size()); at += kQuarter) {
        const auto shift = FindShift(heard, known, longest, at, at + kQuarter);
        if (shift && LevelDb(known, at + *shift, at + *shift + kQuarter) > kQuietestDb) {
            passages.push_back(TrackedPassage(heard, known, *shift, at, at + kQuarter));
        }
    }
    return passages;
}

Passage MedianPassage(std::vector<Passage> passages) {
    if (passages.empty()) {
        return {};
    }
    // For an even count this takes the upper middle: with 4 passages, index 2. An empty list gives
    // a default Passage.
    const std::size_t middle = passages.size() / 2;
    Passage median;
    // Gain and correlation get separate nth_element passes, so the two medians can come from
    // different passages. The shift returned belongs to the passage with the median correlation.
    std::nth_element(passages.begin(), passages.begin() + std::ptrdiff_t(middle), passages.end(),
                     [](const Passage& a, const Passage& b) { return a.gainDb < b.gainDb; });
    median.gainDb = passages[middle].gainDb;
    std::nth_element(passages.begin(), passages.begin() + std::ptrdiff_t(middle), passages.end(),
                     [](const Passage& a, const Passage& b) { return a.correlation < b.correlation; });
    median.correlation = passages[middle].correlation;
    median.shift = passages[middle].shift;
    return median;
}

void WriteWav(const std::string& path, const std::vector<double>& samples) {
    std::ofstream file(path, std::ios::binary);
    const auto put32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = std::uint32_t(samples.size() * 2);
    // The header is 44 bytes: the RIFF size is 36 plus the data bytes, then a 16-byte fmt chunk
    // with format 1 (PCM) and one channel.
    file.write("RIFF", 4), put32(36 + bytes), file.write("WAVEfmt ", 8), put32(16), put16(1), put16(1);
    // Sample rate 48000, byte rate 96000, block align 2, 16 bits per sample, then the data chunk's
    // byte count.
    put32(48000), put32(48000 * 2), put16(2), put16(16), file.write("data", 4), put32(bytes);
    for (double sample : samples) {
        // Samples are scaled by 32768, clamped and rounded: 0.5 gives 16384, 1.0 clips to 32767
        // and −1.0 gives −32768.
        put16(std::uint16_t(std::int16_t(std::lround(std::clamp(sample * 32768.0, -32768.0, 32767.0)))));
    }
}

}  // namespace quorbel::test
