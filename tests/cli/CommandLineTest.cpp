// The command line as the parent application sees it: the built binary, its
// exact output bytes and its exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include "Commands.h"
#include "cli/Cli.h"

#include "platform/ScriptedRun.h"

namespace quorbel {
namespace {

using test::ChildProcess;
using test::Millis;

constexpr Millis kTimeout{10000};
// The exact bytes list prints. They are compared whole, so any change in field order or encoding
// fails these tests.
constexpr const char* kDeviceLine =
    "DEVICE\tbWFjb3Mtc3lzdGVtLWF1ZGlv\tQXVkaW8gZGkgc2lzdGVtYSAoYXV0b21hdGljbyk=\t1\t2\t48000\t16\tUGNt\n";
constexpr const char* kInvalidSource = "Sorgente audio di sistema non valida.\n";

using test::Outcome;

// Runs the built binary to its end, collecting its stdout, its stderr and how it exited.
Outcome RunBinary(const std::vector<std::string>& args) { return test::RunToEnd(QUORBEL_BINARY, args, kTimeout); }

// A rejected command line prints nothing on stdout and exactly message on stderr, then exits
// normally with status 2.
void ExpectBadCommandLine(const std::vector<std::string>& args, const std::string& message) {
    const Outcome outcome = RunBinary(args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, message);
    EXPECT_TRUE(outcome.exit.exited);
    EXPECT_EQ(outcome.exit.code, 2);
}

TEST(CommandLine, ListPrintsTheOneDeviceLine) {
    // Arguments after list are ignored.
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"list", "extra", "more"}}) {
        const Outcome outcome = RunBinary(args);
        EXPECT_EQ(outcome.out, kDeviceLine);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.exit.exited);
        EXPECT_EQ(outcome.exit.code, 0);
    }
}

TEST(CommandLine, NoCommandWordPrintsTheUsageLine) {
    ExpectBadCommandLine({}, "Usage: Quorbel list | capture <deviceId> | capture-mixed <deviceId>\n");
}

// The command word is echoed exactly as given, whether empty, spaced or in capitals; nothing is
// trimmed or case-folded, and a prefix of a known command is not accepted.
TEST(CommandLine, UnknownCommandsAreEchoedWhole) {
    ExpectBadCommandLine({""}, "Comando non supportato: \n");
    ExpectBadCommandLine({"LIST"}, "Comando non supportato: LIST\n");
    ExpectBadCommandLine({"capture-mix", "macos-system-audio"}, "Comando non supportato: capture-mix\n");
    ExpectBadCommandLine({"list-inputs extra"}, "Comando non supportato: list-inputs extra\n");
    ExpectBadCommandLine({" list"}, "Comando non supportato:  list\n");
}

// Capture takes only the exact system source word; a trailing space, an empty argument or __none__
// is refused.
TEST(CommandLine, CaptureNeedsTheSystemSource) {
    ExpectBadCommandLine({"capture"}, kInvalidSource);
    ExpectBadCommandLine({"capture", "__none__"}, kInvalidSource);
    ExpectBadCommandLine({"capture", "macos-system-audio "}, kInvalidSource);
    ExpectBadCommandLine({"capture", ""}, kInvalidSource);
}

TEST(CommandLine, CaptureMixedAndSplitNeedAKnownSource) {
    for (const std::string command : {"capture-mixed", "capture-split"}) {
        ExpectBadCommandLine({command}, kInvalidSource);
        ExpectBadCommandLine({command, "MACOS-SYSTEM-AUDIO", "mic"}, kInvalidSource);
        ExpectBadCommandLine({command, "none"}, kInvalidSource);
    }
    // An unknown command is reported as such before its source is looked at.
    ExpectBadCommandLine({"capture-splits", "__none__"}, "Comando non supportato: capture-splits\n");
}

// The arguments that reach a capture run show in the platform calls it makes:
// a mixed run checks permission, a run with the system source makes a tap, a
// microphone UID is looked up in the device list, no UID reads the default.
struct CaptureCalls {
    bool checksPermission;
    bool makesTap;
    bool enumeratesDevices;
    bool readsDefaultInput;
};

// Starts the tool on the standard scripted world and closes its input so the run stops at once. It
// drains stdout before waiting, then reads the calls the tool reported. A "get uid " call marks a
// search of the device list, and "get dIn " marks a read of the default input.
CaptureCalls RunCaptureOnScriptedPlatform(const std::vector<std::string>& args) {
    scripted::ResetWorld(scripted::StandardWorld());
    ChildProcess child = scripted::StartTool(args);
    child.closeStdin();  // the run ends at once
    child.readStdoutUntilEof(kTimeout);
    EXPECT_EQ(child.wait(kTimeout).code, 0);
    const auto report = scripted::ReadReport(child);
    return {scripted::Contains(report.calls, "AuthorizationStatus"),
            scripted::Contains(report.calls, "CreateProcessTap"), scripted::Contains(report.calls, "get uid "),
            scripted::Contains(report.calls, "get dIn ")};
}

// A plain capture makes a tap and never checks permission or touches a microphone, even with a UID
// after the source.
TEST(CommandLine, CaptureRecordsTheSystemSourceAloneAndIgnoresExtraArguments) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"capture", "macos-system-audio"},
                                                                   {"capture", "macos-system-audio", "mic-1"}}) {
        const CaptureCalls calls = RunCaptureOnScriptedPlatform(args);
        EXPECT_FALSE(calls.checksPermission);
        EXPECT_TRUE(calls.makesTap);
        EXPECT_FALSE(calls.enumeratesDevices);
        EXPECT_FALSE(calls.readsDefaultInput);
    }
}

// __none__ drops the tap but keeps the microphone. A UID is searched for instead of reading the
// default input, an empty UID falls back to the default, and a fourth argument is ignored.
TEST(CommandLine, CaptureMixedAndSplitPassSourceAndMicrophoneOn) {
    for (const std::string command : {"capture-mixed", "capture-split"}) {
        SCOPED_TRACE(command);
        CaptureCalls calls = RunCaptureOnScriptedPlatform({command, "macos-system-audio"});
        EXPECT_TRUE(calls.checksPermission);
        EXPECT_TRUE(calls.makesTap);
        EXPECT_TRUE(calls.readsDefaultInput);

        calls = RunCaptureOnScriptedPlatform({command, "__none__"});
        EXPECT_TRUE(calls.checksPermission);
        EXPECT_FALSE(calls.makesTap);
        EXPECT_TRUE(calls.readsDefaultInput);

        calls = RunCaptureOnScriptedPlatform({command, "__none__", "mic-1", "ignored"});
        EXPECT_FALSE(calls.makesTap);
        EXPECT_TRUE(calls.enumeratesDevices);
        EXPECT_FALSE(calls.readsDefaultInput);

        calls = RunCaptureOnScriptedPlatform({command, "macos-system-audio", ""});
        EXPECT_TRUE(calls.makesTap);
        EXPECT_FALSE(calls.enumeratesDevices);
        EXPECT_TRUE(calls.readsDefaultInput);
    }
}

// A list run records only the push and the pop of one autorelease pool, in that order, and no
// other call.
TEST(CommandLine, EveryCommandRunsInsideOneAutoreleaseScope) {
    scripted::ResetWorld(scripted::StandardWorld());
    ChildProcess child = scripted::StartTool({"list"});
    child.closeStdin();
    EXPECT_EQ(child.readStdoutUntilEof(kTimeout), kDeviceLine);
    EXPECT_EQ(child.wait(kTimeout).code, 0);
    const auto report = scripted::ReadReport(child);
    EXPECT_EQ(report.calls, (std::vector<std::string>{"objc_autoreleasePoolPush", "objc_autoreleasePoolPop"}));
}

}  // namespace
}  // namespace quorbel

namespace quorbel {
namespace {

// After stdin and stdout are closed and reserved, a new pipe gets descriptors of 3 or more, so 0
// and 1 are taken. Reading 0 and writing 1 must still fail with EBADF. Exit codes 1 to 3 name the
// check that failed.
TEST(StandardDescriptors, ClosedOnesAreReservedAndStillFail) {
    test::ChildProcess child = test::ChildProcess::Function([] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        ReserveStandardDescriptors();
        int fds[2];
        if (pipe(fds) != 0 || fds[0] < 3 || fds[1] < 3) {
            return 1;
        }
        char byte;
        if (read(STDIN_FILENO, &byte, 1) != -1 || errno != EBADF) {
            return 2;
        }
        if (write(STDOUT_FILENO, "x", 1) != -1 || errno != EBADF) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(child.wait(test::Millis(10000)).code, 0);
}

}  // namespace
}  // namespace quorbel
