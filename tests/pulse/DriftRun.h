// Runs of the real tool on drifting test devices, measured as they come:
// shared by the tests of holes and pace (DriftTest.cpp) and of the offset
// between two sources on their own clocks (OffsetTest.cpp).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DriftDevices.h"
#include "StreamMeasure.h"
#include "ToolRun.h"

namespace quorbel::test {

inline constexpr double kRunSeconds = 30.0;
inline constexpr double kPpm = 300.0;
inline const std::string kDriftSink = "quorbel_drift_sink";
inline const std::string kDriftMicrophone = "quorbel_drift_mic";

// A machine stall (see MachineWatch.h) this long or more is longer than the
// tool's cover.
inline constexpr double kMachineStallMs = 25.0;

struct MachineStalls {
    double longestMs = 0;
    std::size_t count = 0;  // of kMachineStallMs or more
};
std::string StallsText(const MachineStalls& stalls);

struct MeasuredRun {
    bool started = false;
    std::string formatLine;
    std::optional<StreamAnalysis> analysis;
    Drops drops;
    ExitResult exit;
    MachineStalls machine;
};

// Reads the tool's output for kRunSeconds as it comes, then stops it the application's way.
MeasuredRun RunTool(const std::vector<std::string>& args, const AnalysisOptions& options);
void ExpectCleanEnd(const MeasuredRun& run);

// How fast an offset series (seconds, ms) moves in its steadiest quarter of
// the seconds: the first quartile of its change from one burst pair to the
// next, per second, either way.
double SteadyStepMs(const std::vector<std::pair<double, double>>& series);
// The offset after each burst pair, for a run that failed.
std::string OffsetsText(const std::vector<std::pair<double, double>>& series);

// The tests of devices that drift (see PipeDevicesKeepTheirOwnClock).
struct DriftingDeviceTest : ToolFixture {
    void SetUp() override {
        ToolFixture::SetUp();
        if (!IsSkipped() && !HasFatalFailure() && !PipeDevicesKeepTheirOwnClock()) {
            GTEST_SKIP() << "this server's pipe devices run on its own clock";
        }
    }
};

}  // namespace quorbel::test
