// quorbel_echo_rooms: the echo stage offline, in the bench's rooms
// (RoomAcoustics.h), with every figure the bench gives, and the signals
// written out for the listener-like score (shared echo-score).
//
//   quorbel_echo_rooms [--out DIR] [--variant NAME] ROOM...
//
// A run of 45 s: the microphone's noise from the start, the far end from
// 1 s to 35 s, the near end from 21 s to the end. So the far end is alone
// from 1 to 21 s (the echo return loss enhancement from 5 s and from 15 s),
// both talk from 21 to 35 s (the near end's loss in double talk) and the
// near end is alone from 35 s (its loss alone). The far end plays in both
// of the system audio's channels, as a voice does.
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "EchoMeasure.h"
#include "EchoVariants.h"
#include "RoomAcoustics.h"

namespace quorbel::test {
namespace {

constexpr std::size_t kRate = 48000;
// 960 frames is 20 ms at 48 kHz. The times below are in seconds of the 45 s run.
constexpr std::size_t kBlock = 960;
constexpr double kFarStart = 1, kNearStart = 21, kFarEnd = 35, kRunEnd = 45;

// The synthesized clip's length decides where Placed starts looping it within the far end's 34 s.
constexpr const char* kFarText =
    "The quarterly numbers look better than we expected, mostly thanks to the new customers in the north. "
    "We should still keep an eye on the costs of the second warehouse before we plan anything for spring. "
    "Marketing wants another two people for the launch, and I think they are right, but the timing is "
    "tight. Let us look at the hiring plan again on Thursday, after the board has seen the draft. "
    "One more thing: the supplier in Rotterdam has raised its prices twice this year already.";
constexpr const char* kNearText =
    "Could you share the slides again? I missed the part about the budget, and the chart went by too fast. "
    "Also, who is going to talk to the supplier? I can call them tomorrow morning if nobody else wants to. "
    "And please send me the numbers for the north before Friday, so that I can check them.";

// Synthesizes `text` to dir/name.wav, converts it to raw mono signed 16-bit at 48 kHz and reads it
// back as floats in int16 units. It then scales the clip so that SpeechRms hits rmsDb: for −20 dB
// the target is 3276.8, so a measured 1638.4 gives a scale of 2. Peaks are not clamped, and a zero
// rms gives a silent clip.
std::vector<float> Speech(const std::string& dir, const std::string& name, const std::string& text,
                          const std::string& voice, double rmsDb) {
    const std::string wav = dir + "/" + name + ".wav", raw = dir + "/" + name + ".raw";
    RunCommand("espeak-ng", {"-v", voice, "-s", "160", "-w", wav, text}, Millis(60000));
    RunCommand("sox", {wav, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", raw, "rate", "48000"}, Millis(60000));
    std::ifstream file(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    for (std::int16_t sample : Samples(bytes)) {
        samples.push_back(float(sample));
    }
    const double rms = SpeechRms(samples);
    const float scale = rms > 0 ? float(32768.0 * std::pow(10.0, rmsDb / 20) / rms) : 0.0f;
    for (float& sample : samples) {
        sample *= scale;
    }
    return samples;
}

// `speech` looped from `from` to `to` seconds of a run `length` seconds long.
std::vector<float> Placed(const std::vector<float>& speech, double from, double to, double length) {
    // The run is length·48000 zeros, with the speech copied in from its first sample at `from` and
    // looped. For example, a 20 s clip placed from 1 to 35 s plays once whole and then its first
    // 14 s again. Empty speech leaves silence.
    std::vector<float> out(std::size_t(length * kRate), 0.0f);
    for (std::size_t i = std::size_t(from * kRate), k = 0; i < std::size_t(to * kRate) && !speech.empty(); ++i, ++k) {
        out[i] = speech[k % speech.size()];
    }
    return out;
}

// This is a sum, not a mean, so the difference between two spans of equal length is their level
// difference. A silent span floors at −300 dB.
double EnergyDb(const std::vector<double>& samples, std::size_t from, std::size_t to) {
    double energy = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
        energy += samples[i] * samples[i];
    }
    return 10 * std::log10(std::max(energy, 1e-30));
}

// The shift of `out` behind `in` (the stage's latency): the best correlation
// over the near end alone.
std::size_t Latency(const std::vector<double>& in, const std::vector<double>& out) {
    // The window runs from 36 to 40 s: the far end stopped at 35 s, and the extra second lets the
    // room's echo tail die out. Every second frame is used to halve the cost. Shifts of 0 to 3999
    // frames (under 83.3 ms) are tried, with scoring as in EchoMeasure's Score.
    const std::size_t from = std::size_t((kFarEnd + 1) * kRate), to = from + 4 * kRate;
    std::size_t best = 0;
    double bestScore = -1;
    for (std::size_t shift = 0; shift < 4000; ++shift) {
        double dot = 0, energy = 0;
        for (std::size_t i = from; i < to; i += 2) {
            dot += in[i] * out[i + shift];
            energy += out[i + shift] * out[i + shift];
        }
        const double score = energy > 0 ? dot / std::sqrt(energy) : 0;
        if (score > bestScore) {
            bestScore = score, best = shift;
        }
    }
    return best;
}

// The near end's gain through the stage over [from, to): least squares
// against the near end alone as the microphone had it.
double NearEndGainDb(const std::vector<double>& near, const std::vector<double>& out, std::size_t latency,
                     double from, double to) {
    // out is advanced by the latency and zero-padded back to full length, so its indices match
    // near's. PassagesByQuarter then searches only up to 16 further frames forward, and the median
    // quarter's gain is returned.
    std::vector<double> aligned(out.begin() + std::ptrdiff_t(latency), out.end());
    aligned.resize(out.size(), 0.0);
    const std::vector<Passage> passages =
        PassagesByQuarter(aligned, near, 16, std::size_t(from * kRate), std::size_t(to * kRate));
    return MedianPassage(passages).gainDb;
}

struct Figures {
    // erle5 and erle15 are the dB of echo removed between 5 s or 15 s and 21 s. doubleTalk and
    // nearAlone are the near end's gain in dB, where 0 means unchanged. echoDb is the echo's level
    // against the far end's. latency is in frames.
    double erle5 = 0, erle15 = 0, doubleTalk = 0, nearAlone = 0, echoDb = 0;
    std::size_t latency = 0;
};

Figures RunRoom(const RoomKind& kind, const std::vector<float>& farSpeech, const std::vector<float>& nearSpeech,
                const std::string& variantName, const std::string& outDir) {
    const std::vector<float> far = Placed(farSpeech, kFarStart, kFarEnd, kRunEnd);
    const std::vector<float> nearDry = Placed(nearSpeech, kNearStart, kRunEnd, kRunEnd);
    RoomEcho room(kind);
    std::vector<double> system(far.size()), microphone(far.size()), near(far.size()), echo(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        // The room is fed one frame at a time in order, so its state carries the echo tail. The
        // microphone here is echo plus near end, nothing more.
        echo[i] = room.process(far[i]) / 32768.0;
        near[i] = nearDry[i] / 32768.0;
        system[i] = far[i] / 32768.0;
        microphone[i] = echo[i] + near[i];
    }
    // Removes 480 frames (10 ms) from microphone, echo and near at that second and pads their ends
    // with zeros, so everything after the cut comes 10 ms earlier than the system audio. For
    // example, ROOMS_DROP=10 removes frames 480000 to 480479.
    if (const char* drop = std::getenv("ROOMS_DROP")) {  // the microphone loses 10 ms at that second
        const auto at = std::size_t(std::atof(drop) * kRate);
        for (auto* v : {&microphone, &echo, &near}) {
            v->erase(v->begin() + std::ptrdiff_t(at), v->begin() + std::ptrdiff_t(at + 480));
            v->resize(far.size(), 0.0);
        }
    }
    EchoVariant variant = MakeEchoVariant(variantName);
    std::vector<double> out(far.size(), 0.0);
    std::vector<StereoFrame> systemBlock(kBlock), microphoneBlock(kBlock);
    const auto toSample = [](double v) { return std::int16_t(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0))); };
    // 45 s is 2,160,000 frames, exactly 2250 blocks, so no tail is left over. Both channels carry
    // the same sample, the variant works on the microphone block in place, and its right channel
    // is taken as the output.
    for (std::size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            systemBlock[i] = {toSample(system[at + i]), toSample(system[at + i])};
            microphoneBlock[i] = {toSample(microphone[at + i]), toSample(microphone[at + i])};
        }
        variant.process(systemBlock.data(), microphoneBlock.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            out[at + i] = microphoneBlock[i].right / 32768.0;
        }
    }
    Figures figures;
    figures.latency = Latency(microphone, out);
    // Microphone energy over [from, 21 s) minus output energy over the same span moved by the
    // latency. Because the spans are equal, this is the drop in level; erle(5) covers 16 s of the
    // far end alone.
    const auto erle = [&](double from) {
        const auto first = std::size_t(from * kRate), last = std::size_t(kNearStart * kRate);
        return EnergyDb(microphone, first, last) - EnergyDb(out, first + figures.latency, last + figures.latency);
    };
    figures.erle5 = erle(5), figures.erle15 = erle(15);
    // Prints per-span ERLE on stderr: one-second spans from 2 to 21 s, or, with ROOMS_FINE, 100 ms
    // spans from 5.5 to 9 s.
    if (std::getenv("ROOMS_SECONDS") != nullptr) {
        const std::size_t step = std::getenv("ROOMS_FINE") ? kRate / 10 : kRate;
        for (std::size_t a = (std::getenv("ROOMS_FINE") ? 55 : 20) * kRate / 10; a < std::size_t((std::getenv("ROOMS_FINE") ? 9 : kNearStart) * kRate); a += step) {
            const std::size_t b = a + step;
            std::fprintf(stderr, "%.0f ", EnergyDb(microphone, a, b) - EnergyDb(out, a + figures.latency, b + figures.latency));
        }
        std::fprintf(stderr, "\n");
    }
    // Double talk is measured from 21.5 s, half a second after the near end starts, to 35 s; the
    // near end alone from 36 to 44.5 s.
    figures.doubleTalk = NearEndGainDb(near, out, figures.latency, kNearStart + 0.5, kFarEnd);
    figures.nearAlone = NearEndGainDb(near, out, figures.latency, kFarEnd + 1, kRunEnd - 0.5);
    std::vector<float> echoOnly, farOnly;
    for (std::size_t i = 0; i < far.size(); ++i) {
        echoOnly.push_back(float(echo[i] * 32768.0));
        farOnly.push_back(far[i]);
    }
    // The echo is scaled back to int16 units to match farOnly, so the ratio of speech levels is
    // the room's echo gain. The 1e-12 floor avoids dividing by zero when the far end is silent.
    figures.echoDb = 20 * std::log10(SpeechRms(echoOnly) / std::max(SpeechRms(farOnly), 1e-12));
    if (!outDir.empty()) {
        // The aligned output lines up with the far and microphone cuts. The cuts are st (5–21 s),
        // dt (21.5–35 s) and nst (36–44.5 s), each written as
        // DIR/ROOM-VARIANT-CUT-{far,mic,out}.wav.
        std::vector<double> aligned(out.begin() + std::ptrdiff_t(figures.latency), out.end());
        aligned.resize(out.size(), 0.0);
        const std::string base = outDir + "/" + kind.name + "-" + variantName + "-";
        const auto cut = [&](const char* what, double from, double to) {
            const auto a = std::ptrdiff_t(from * kRate), b = std::ptrdiff_t(to * kRate);
            WriteWav(base + what + "-far.wav", {system.begin() + a, system.begin() + b});
            WriteWav(base + what + "-mic.wav", {microphone.begin() + a, microphone.begin() + b});
            WriteWav(base + what + "-out.wav", {aligned.begin() + a, aligned.begin() + b});
        };
        cut("st", 5, kNearStart), cut("dt", kNearStart + 0.5, kFarEnd), cut("nst", kFarEnd + 1, kRunEnd - 0.5);
    }
    return figures;
}

}  // namespace
}  // namespace quorbel::test

int main(int argc, char** argv) {
    using namespace quorbel::test;
    // Any argument that is not --out, --delay or --variant followed by a value, including such an
    // option given last without its value, is taken as a room name.
    std::string outDir, variant = "stage";
    double delayMs = 0;
    std::vector<std::string> rooms;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            outDir = argv[++i];
        } else if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) {
            delayMs = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--variant") == 0 && i + 1 < argc) {
            variant = argv[++i];
        } else {
            rooms.push_back(argv[i]);
        }
    }
    if (rooms.empty()) {
        // With no room named, every room RoomKindNames lists is run.
        rooms = RoomKindNames();
    }
    // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable array. The
    // directory holds the synthesized speech.
    char pattern[] = "/tmp/quorbel-rooms-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // Both voices are synthesized once, at −20 dB, and reused for every room.
    const std::vector<float> far = Speech(dir, "far", kFarText, "en-us", -20);
    const std::vector<float> near = Speech(dir, "near", kNearText, "en+f3", -20);
    std::printf("room\tvariant\trt60 s\techo dB\tERLE 5s\tERLE 15s\tdouble talk dB\tnear alone dB\tlatency\n");
    for (const std::string& name : rooms) {
        RoomKind kind;
        // An unknown room ends the whole run with status 2, after the rows for earlier rooms have
        // already been printed.
        if (!MakeRoomKind(name, kind)) {
            std::fprintf(stderr, "unknown room %s\n", name.c_str());
            return 2;
        }
        // --delay replaces the room's own delay only when it is positive; 0 keeps the room's.
        kind.delayMs = delayMs > 0 ? delayMs : kind.delayMs;
        const Figures f = RunRoom(kind, far, near, variant, outDir);
        std::printf("%s\t%s\t%.2f\t%.1f\t%.1f\t%.1f\t%.2f\t%.2f\t%zu\n", name.c_str(), variant.c_str(), kind.rt60,
                    f.echoDb, f.erle5, f.erle15, f.doubleTalk, f.nearAlone, f.latency);
        // Each row is flushed as soon as its room finishes, so results appear while later rooms
        // run.
        std::fflush(stdout);
    }
    return 0;
}
