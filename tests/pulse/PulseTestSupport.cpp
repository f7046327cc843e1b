/*
 * Helpers for the tests against the private sound server: they start child processes (the server's
 * control script, the tone player, parec, a second server) and measure decoded PCM. ScopedEnv sets
 * an environment variable and restores it on destruction; StartServerScript uses it so the
 * strict-mode variable is set only while the script is launched. ToneAmplitude, a windowed
 * Goertzel, underlies RefinedFrequency, PeakFrequency and SteadyToneAmplitude. ThdPlusNoiseDb fits
 * tones by least squares through Solve. The two Steady measures share MedianOverWholeTenths, which
 * skips any tenth of a second that holds a run of exact zeros.
 */
#include "PulseTestSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>

#include "StreamMeasure.h"

namespace quorbel::test {

bool OnPipeWire() {
    const char* server = std::getenv("QUORBEL_TEST_SERVER");
    // Only the exact value "pipewire" counts; an unset variable or any other value means the other
    // server.
    return server != nullptr && std::string(server) == "pipewire";
}

CommandResult ControlServer(const std::string& request, Millis timeout) {
    CommandResult result;
    const char* control = std::getenv("QUORBEL_SERVER_CONTROL");
    // Without a usable control program nothing runs; output carries the reason for the test to
    // print.
    if (control == nullptr || FindProgram(control).empty()) {
        result.output = "QUORBEL_SERVER_CONTROL is not set: run me under private-server.sh";
        return result;
    }
    auto child = ChildProcess::Program(control, {request});
    child.closeStdin();
    // Stderr is read until EOF within the timeout, then the child gets 2 s more to exit; one that
    // has not exited by then reports code -1.
    result.output = child.readStderrUntilEof(timeout);
    ExitResult exit = child.wait(Millis(2000));
    result.code = exit.exited ? exit.code : -1;
    return result;
}

ChildProcess PlayTone(const std::string& sink, std::uint32_t rate, double frequency, double levelDbfs,
                      double seconds) {
    // std::to_string prints doubles with six decimals, e.g. 700.0 becomes "700.000000".
    return ChildProcess::Program(QUORBEL_TONE_PLAYER, {sink, std::to_string(rate), std::to_string(frequency),
                                                       std::to_string(levelDbfs), std::to_string(seconds)});
}

ChildProcess RecordWithParec(const std::string& device, std::uint32_t rate) {
    // The raw s16le stereo output is the interleaved layout that Channel, FirstSoundFrame and
    // LongestSilentRun expect.
    return ChildProcess::Program(FindProgram("parec"), {"--raw", "--device=" + device, "--format=s16le",
                                                        "--rate=" + std::to_string(rate), "--channels=2",
                                                        "--latency-msec=10"});
}

namespace {

ChildProcess StartServerScript(bool strict) {
    std::optional<ScopedEnv> mode;
    if (strict) {
        mode.emplace("QUORBEL_PULSE_STRICT", "1");
    }
    const std::string script = std::string(QUORBEL_PULSE_TEST_DIR) + "/private-server.sh";
    const std::string bash = FindProgram("bash");
    // The inner command prints PULSE_SERVER on stderr, where the constructor reads it, then sleeps
    // 600 s so the server stays up until stop.
    return ChildProcess::Program(bash, {script, bash, "-c", "echo \"$PULSE_SERVER\" >&2; exec sleep 600"});
}

}  // namespace

SecondServer::SecondServer(bool strict) : script(StartServerScript(strict)) {
    std::string line = script.readStderrLine(Millis(20000));
    // rfind at position 0 is a prefix test; a timeout or any other first line leaves address
    // empty.
    if (line.rfind("unix:", 0) == 0) {
        address = line;
    }
}

void SecondServer::stop() {
    script.sendSignal(SIGTERM);
    script.wait(Millis(15000));
}

SecondServer::~SecondServer() { stop(); }

ScopedEnv::ScopedEnv(const char* variable, const std::string& value) : name(variable) {
    // Whether the variable was set is kept apart from its value, so the destructor unsets a
    // variable that was unset rather than leaving it empty.
    if (const char* old = std::getenv(variable)) {
        saved = old;
    }
    setenv(variable, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (saved) {
        setenv(name.c_str(), saved->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

std::vector<double> Channel(const std::vector<std::int16_t>& stereo, int channel, std::size_t first) {
    std::vector<double> out;
    // The bound drops a trailing odd sample, and a `first` past the last frame yields an empty
    // vector; dividing by 32768 maps -32768 to exactly -1.0.
    for (std::size_t frame = first; 2 * frame + 1 < stereo.size(); ++frame) {
        out.push_back(stereo[2 * frame + std::size_t(channel)] / 32768.0);
    }
    return out;
}

double ToneAmplitude(const std::vector<double>& signal, double rate, double frequency) {
    const std::size_t n = signal.size();
    // The window divides by n - 1, so fewer than two samples read as no tone.
    if (n < 2) {
        return 0;
    }
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Hann weights make windowSum about n/2; a sine of amplitude A at the probed frequency
        // gives a magnitude near A·windowSum/2, which the final scaling turns back into A.
        double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
        windowSum += window;
        double s0 = signal[i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude from the last two Goertzel states; rounding can push it slightly
    // negative, hence the clamp before sqrt.
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

namespace {

// Whether the stretch holds a run of kHoleFrames or more exact zeros.
bool HasHole(std::vector<double>::const_iterator first, std::vector<double>::const_iterator last) {
    std::uint64_t zeros = 0;
    for (; first != last; ++first) {
        // Any nonzero sample restarts the count, so only consecutive exact zeros make a hole.
        zeros = *first == 0.0 ? zeros + 1 : 0;
        if (zeros >= kHoleFrames) {
            return true;
        }
    }
    return false;
}

// The median of `measure` over the signal's tenths of a second that hold no
// hole; `none` when every tenth has one.
double MedianOverWholeTenths(const std::vector<double>& signal, double rate,
                             const std::function<double(const std::vector<double>&)>& measure, double none) {
    // At 48000 Hz a tenth is 4800 frames; the floor of 2 keeps ToneAmplitude defined, and a
    // trailing partial tenth is never measured.
    const std::size_t tenth = std::max<std::size_t>(std::size_t(rate / 10), 2);
    std::vector<double> figures;
    for (std::size_t first = 0; first + tenth <= signal.size(); first += tenth) {
        const auto begin = signal.begin() + std::ptrdiff_t(first);
        const auto end = begin + std::ptrdiff_t(tenth);
        if (!HasHole(begin, end)) {
            figures.push_back(measure(std::vector<double>(begin, end)));
        }
    }
    if (figures.empty()) {
        return none;
    }
    // With an even count this takes the upper middle value: of four figures, the one at index 2
    // after partial sorting.
    const auto middle = figures.begin() + std::ptrdiff_t(figures.size() / 2);
    std::nth_element(figures.begin(), middle, figures.end());
    return *middle;
}

}  // namespace

double SteadyToneAmplitude(const std::vector<double>& signal, double rate, double frequency) {
    return MedianOverWholeTenths(
        signal, rate, [&](const std::vector<double>& tenth) { return ToneAmplitude(tenth, rate, frequency); }, -1);
}

namespace {

// Where near `around` the signal's tone is strongest: a golden-section search
// inside the window's main lobe, down to a hundredth of a hertz.
double RefinedFrequency(const std::vector<double>& signal, double rate, double around) {
    // The interval shrinks by this ratio (about 0.618) each step, so 10 Hz narrows below 0.01 Hz
    // in 15 steps; the search assumes a single peak within ±5 Hz.
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double low = around - 5.0, high = around + 5.0;
    double a = high - ratio * (high - low), b = low + ratio * (high - low);
    double atA = ToneAmplitude(signal, rate, a), atB = ToneAmplitude(signal, rate, b);
    while (high - low > 0.01) {
        // The smaller side cannot hold the maximum; the surviving inner point is reused so each
        // step costs one new ToneAmplitude.
        if (atA < atB) {
            low = a, a = b, atA = atB;
            b = low + ratio * (high - low), atB = ToneAmplitude(signal, rate, b);
        } else {
            high = b, b = a, atB = atA;
            a = high - ratio * (high - low), atA = ToneAmplitude(signal, rate, a);
        }
    }
    return (low + high) / 2.0;
}

// Solves the square system m x = v in place (Gaussian elimination, partial pivoting).
std::vector<double> Solve(std::vector<std::vector<double>> m, std::vector<double> v) {
    const std::size_t n = v.size();
    for (std::size_t col = 0; col < n; ++col) {
        // Partial pivoting: the row with the largest magnitude in this column becomes the pivot to
        // limit rounding error.
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < n; ++row) {
            if (std::abs(m[row][col]) > std::abs(m[pivot][col])) {
                pivot = row;
            }
        }
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (std::size_t row = col + 1; row < n; ++row) {
            const double factor = m[row][col] / m[col][col];
            for (std::size_t k = col; k < n; ++k) {
                m[row][k] -= factor * m[col][k];
            }
            v[row] -= factor * v[col];
        }
    }
    std::vector<double> x(n);
    // Back substitution from the last row up; `row-- > 0` counts an unsigned index down to zero.
    for (std::size_t row = n; row-- > 0;) {
        double sum = v[row];
        for (std::size_t k = row + 1; k < n; ++k) {
            sum -= m[row][k] * x[k];
        }
        x[row] = sum / m[row][row];
    }
    return x;
}

}  // namespace

double ThdPlusNoiseDb(const std::vector<double>& signal, double rate, const std::vector<double>& frequencies) {
    // Least squares on a constant and a cosine and a sine per tone.
    std::vector<double> omegas;
    for (double frequency : frequencies) {
        omegas.push_back(2.0 * std::numbers::pi * RefinedFrequency(signal, rate, frequency) / rate);
    }
    // Two tones give five columns: constant, then cosine and sine for each tone.
    const std::size_t terms = 1 + 2 * omegas.size();
    const auto basis = [&omegas](std::size_t i, std::vector<double>& row) {
        row[0] = 1.0;
        for (std::size_t k = 0; k < omegas.size(); ++k) {
            row[1 + 2 * k] = std::cos(omegas[k] * double(i));
            row[2 + 2 * k] = std::sin(omegas[k] * double(i));
        }
    };
    // The normal equations (basis transposed times basis, and times the signal) are summed sample
    // by sample, so the basis matrix is never stored.
    std::vector<std::vector<double>> normal(terms, std::vector<double>(terms, 0.0));
    std::vector<double> projected(terms, 0.0), row(terms);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        basis(i, row);
        for (std::size_t a = 0; a < terms; ++a) {
            projected[a] += row[a] * signal[i];
            for (std::size_t b = 0; b < terms; ++b) {
                normal[a][b] += row[a] * row[b];
            }
        }
    }
    const std::vector<double> fit = Solve(normal, projected);
    double tones = 0, residue = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        basis(i, row);
        double tone = 0;
        // Starting at 1 leaves the fitted constant out, so a DC offset counts neither as tone nor
        // as residue.
        for (std::size_t a = 1; a < terms; ++a) {
            tone += fit[a] * row[a];
        }
        tones += tone * tone;
        const double left = signal[i] - fit[0] - tone;
        residue += left * left;
    }
    // The 1e-30 floors keep the logarithm finite when the fit is exact or the signal is silent.
    return 10.0 * std::log10(std::max(residue, 1e-30) / std::max(tones, 1e-30));
}

double SteadyThdPlusNoiseDb(const std::vector<double>& signal, double rate, const std::vector<double>& frequencies) {
    return MedianOverWholeTenths(
        signal, rate, [&](const std::vector<double>& tenth) { return ThdPlusNoiseDb(tenth, rate, frequencies); },
        std::numeric_limits<double>::infinity());
}

double PeakFrequency(const std::vector<double>& signal, double rate, double low, double high) {
    double best = low, bestAmplitude = -1;
    // Both ends are tried; the strict comparison keeps the lower frequency on a tie.
    for (double frequency = low; frequency <= high; frequency += 1.0) {
        double amplitude = ToneAmplitude(signal, rate, frequency);
        if (amplitude > bestAmplitude) {
            bestAmplitude = amplitude;
            best = frequency;
        }
    }
    return best;
}

double SinePeakDbfs(const std::vector<double>& signal) {
    constexpr std::size_t kSilentRun = 16;
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < signal.size();) {
        std::size_t zeros = 0;
        while (i + zeros < signal.size() && signal[i + zeros] == 0.0) {
            ++zeros;
        }
        // A run of 16 or more zeros is a filled hole and is skipped whole; shorter runs count as
        // part of the sine.
        if (zeros >= kSilentRun) {
            i += zeros;
            continue;
        }
        // When no zeros start here exactly one sample is taken; otherwise the short zero run is
        // summed, e.g. 5 zeros add 5 to counted.
        for (std::size_t end = i + std::max<std::size_t>(zeros, 1); i < end; ++i) {
            sum += signal[i] * signal[i];
            ++counted;
        }
    }
    double rms = counted == 0 ? 0 : std::sqrt(sum / double(counted));
    // RMS times √2 is a sine's peak: amplitude 0.25 reads 20·log10(0.25) ≈ -12.04 dBFS; silence
    // reads -240 through the floor.
    return 20.0 * std::log10(std::max(rms * std::sqrt(2.0), 1e-12));
}

std::size_t FirstSoundFrame(const std::vector<std::int16_t>& stereo) {
    for (std::size_t frame = 0; 2 * frame + 1 < stereo.size(); ++frame) {
        if (stereo[2 * frame] != 0 || stereo[2 * frame + 1] != 0) {
            return frame;
        }
    }
    // An all-silent buffer returns the frame count, one past the last frame.
    return stereo.size() / 2;
}

std::size_t LongestSilentRun(const std::vector<std::int16_t>& stereo, std::size_t first) {
    std::size_t longest = 0, run = 0;
    for (std::size_t frame = first; 2 * frame + 1 < stereo.size(); ++frame) {
        // A frame is silent only when both channels are exactly zero.
        if (stereo[2 * frame] == 0 && stereo[2 * frame + 1] == 0) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    return longest;
}

}  // namespace quorbel::test
