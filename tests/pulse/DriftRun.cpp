// Runs of the real tool on drifting test devices (see DriftRun.h).
#include "DriftRun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "MachineWatch.h"

namespace quorbel::test {

// Formats into a fixed 120-byte buffer: snprintf cuts off any longer text rather than writing past
// it.
std::string StallsText(const MachineStalls& stalls) {
    char text[120];
    std::snprintf(text, sizeof text, "the machine stalled %zu times for %.0f ms or more (longest %.1f ms)",
                  stalls.count, kMachineStallMs, stalls.longestMs);
    return text;
}

// Only a FORMAT header that reads well within 10 s starts the analysis and the stall watch.
// Shutdown below runs either way, so a tool that never started is still stopped and reaped.
MeasuredRun RunTool(const std::vector<std::string>& args, const AnalysisOptions& options) {
    MeasuredRun run;
    auto process = ChildProcess::Program(kTool, args);
    FormatHeader header = ReadFormatHeader(process, Millis(10000));
    run.formatLine = header.line;
    if (header.ok) {
        run.started = true;
        run.analysis.emplace(header.rate, header.arrivalNs, options);
        run.analysis->feed(header.rest, header.arrivalNs);
        // The run's end counts from the header's arrival, so each run analyses kRunSeconds of
        // output after the FORMAT line.
        const std::int64_t end = header.arrivalNs + std::int64_t(kRunSeconds * 1e9);
        MachineWatch machine;
        bool ended = false;
        while (!ended && MonotonicNs() < end) {
            // Takes up to 64 KiB, waiting at most 100 ms, and stamps each chunk with the time it
            // was read.
            std::string chunk = process.readStdoutAvailable(1 << 16, Millis(100), &ended);
            run.analysis->feed(chunk, MonotonicNs());
        }
        const std::vector<MachineStall>& stalls = machine.stop();
        run.machine = {LongestStallMs(stalls), StallsOf(stalls, kMachineStallMs)};
        Note("machine stalls of 25 ms or more", double(run.machine.count));
        Note("machine's longest stall ms", run.machine.longestMs);
    }
    // Closing standard input is how the tool is told to stop; draining stdout keeps it from
    // blocking on a full pipe while it exits.
    process.closeStdin();
    process.drainStdout(std::size_t(-1), Millis(5000));
    run.drops = ParseDrops(process.readStderrUntilEof(Millis(2000)));
    run.exit = process.wait(Millis(5000));
    return run;
}

void ExpectCleanEnd(const MeasuredRun& run) {
    EXPECT_TRUE(run.exit.exited) << "signal " << run.exit.signal;
    EXPECT_EQ(run.exit.code, 0);
}

// Pairs whose seconds do not increase are skipped. Fewer than two usable points gives 0. For
// example, (0,0),(1,2),(2,2),(3,5),(4,4) gives steps 2,0,3,1; index 4/4=1 of the sorted 0,1,2,3 is
// 1.
double SteadyStepMs(const std::vector<std::pair<double, double>>& series) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < series.size(); ++i) {
        const double seconds = series[i].first - series[i - 1].first;
        if (seconds > 0) {
            steps.push_back(std::abs(series[i].second - series[i - 1].second) / seconds);
        }
    }
    if (steps.empty()) {
        return 0;
    }
    // Only orders the local copy far enough that the quartile element lands in place.
    std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 4), steps.end());
    return steps[steps.size() / 4];
}

std::string OffsetsText(const std::vector<std::pair<double, double>>& series) {
    std::string text = "offsets (s: ms):";
    char item[40];
    for (const auto& [at, ms] : series) {
        std::snprintf(item, sizeof item, " %.1f: %.2f", at, ms);
        text += item;
    }
    return text;
}

}  // namespace quorbel::test
