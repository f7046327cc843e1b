// quorbel_drift_pipe: the drifting test devices and the signal players, for
// the bench scripts. Each command runs until SIGINT or SIGTERM, cleans up
// (a module it loaded is unloaded) and reports on stderr.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DriftDevices.h"
#include "Room.h"

namespace quorbel::test {
namespace {

// Printed to standard error with exit status 2 whenever the command name is unknown, the argument
// count is outside the command's bounds, or any parse step leaves Parsed::ok false.
constexpr const char* kUsage =
    "usage: quorbel_drift_pipe COMMAND ARGS...\n"
    "  read FIFO PPM [PIPE_BYTES]       read a pipe sink's FIFO as a device PPM off the host clock\n"
    "  write FIFO PPM SIGNAL            write a pipe source's FIFO as such a device would record SIGNAL\n"
    "  sink NAME PPM [PIPE_BYTES]       load a pipe sink NAME and read it (read)\n"
    "  microphone NAME PPM SIGNAL       load a pipe source NAME and write SIGNAL into it (write)\n"
    "  play SINK RATE PPM SIGNAL        play SIGNAL without a break into SINK, whose clock is PPM off\n"
    "  play-timed SINK RATE SIGNAL      write each burst of SIGNAL at its host time (~10 ms buffer)\n"
    "  room NAME MONITOR DELAY_MS ECHO_DB|none [NEAR_FILE]\n"
    "                                   load a pipe source NAME: MONITOR's left channel through a room,\n"
    "                                   ECHO_DB against it, and NEAR_FILE (raw mono s16le, 48 kHz) into\n"
    "                                   its right channel (see Room.h)\n"
    "SIGNAL: tone:FREQ:DBFS or bursts:FREQ:DBFS:PERIOD_MS:LENGTH_MS (onsets on multiples of\n"
    "PERIOD_MS of CLOCK_MONOTONIC). Runs until SIGINT or SIGTERM.\n";

using Args = std::vector<std::string>;

// Everything a command's parse step may fill. ok starts true and each helper only ANDs into it, so
// one bad argument fails the whole parse even when later ones parse well; fields a command does
// not use keep their defaults.
struct Parsed {
    bool ok = true;
    double ppm = 0;
    std::uint32_t rate = 0;
    Signal signal;
    RoomSettings room;
};

// The whole text must be consumed: "12abc" and "" are rejected. strtod also takes forms such as
// "1e3" or " 5". out is written even for a rejected text, which does no harm because ok is then
// false and the command never runs.
void ParseNumberInto(const std::string& text, double& out, Parsed& parsed) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    parsed.ok = parsed.ok && !text.empty() && *end == '\0';
}

// On a bad signal text the default Signal stays in place and ok turns false.
void ParseSignalInto(const std::string& text, Parsed& parsed) {
    auto signal = ParseSignal(text);
    parsed.ok = parsed.ok && signal.has_value();
    if (signal) {
        parsed.signal = *signal;
    }
}

// The accepted range is 8000 to 192000 inclusive. The cast truncates, so "44100.9" gives 44100. It
// runs even for a rejected value, but the command never runs then.
void ParseRateInto(const std::string& text, Parsed& parsed) {
    double rate = 0;
    ParseNumberInto(text, rate, parsed);
    parsed.ok = parsed.ok && rate >= 8000 && rate <= 192000;
    parsed.rate = std::uint32_t(rate);
}

// Maps the loaders' and players' error strings to an exit status: an empty string means success
// and gives 0, anything else is printed with the program's prefix and gives 1.
int ReportError(const std::string& error) {
    if (!error.empty()) {
        std::fprintf(stderr, "quorbel_drift_pipe: %s\n", error.c_str());
    }
    return error.empty() ? 0 : 1;
}

// The optional PIPE_BYTES argument of read and sink.
std::optional<int> PipeBytes(const Args& a, Parsed& p) {
    // The default applies when only FIFO and PPM are given (two arguments, read's and sink's
    // minimum). The range is 4096 bytes to 1 MiB, so "2048" falls back to the usage text.
    double pipeBytes = kSinkPipeBytes;
    if (a.size() == 3) {
        ParseNumberInto(a[2], pipeBytes, p);
    }
    p.ok = p.ok && pipeBytes >= 4096 && pipeBytes <= 1 << 20;
    return p.ok ? std::optional<int>(int(pipeBytes)) : std::nullopt;
}

int Read(const Args& a, Parsed& p) {
    auto pipeBytes = PipeBytes(a, p);
    if (!pipeBytes) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Reads a FIFO that already exists; unlike Sink, it loads no module.
    return ReportDevice(ReadPipeAsDevice(a[0], p.ppm, *pipeBytes));
}

int Sink(const Args& a, Parsed& p) {
    auto pipeBytes = PipeBytes(a, p);
    if (!pipeBytes) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    auto module = LoadPipeSink(a[0], &error);
    if (!module) {
        return ReportError(error);
    }
    // The line goes to stdout and is flushed before the read loop starts, so a script watching
    // stdout learns the sink's name and FIFO while the loop runs. module outlives
    // ReadPipeAsDevice, so the sink is unloaded only after the loop returns.
    std::printf("sink %s fifo %s\n", module->name.c_str(), module->fifo.c_str());
    std::fflush(stdout);
    return ReportDevice(ReadPipeAsDevice(module->fifo, p.ppm, *pipeBytes));
}

// Loads the pipe source `name`, says where its FIFO is, and writes it with `write`.
int WithPipeSource(const std::string& name, const std::function<PipeReport(const std::string& fifo)>& write) {
    // Shared by microphone and room: the same announce-and-flush, with the module kept loaded
    // until `write` returns.
    std::string error;
    auto module = LoadPipeSource(name, &error);
    if (!module) {
        return ReportError(error);
    }
    std::printf("source %s fifo %s\n", module->name.c_str(), module->fifo.c_str());
    std::fflush(stdout);
    return ReportDevice(write(module->fifo));
}

int Microphone(const Args& a, Parsed& p) {
    return WithPipeSource(a[0], [&](const std::string& fifo) { return WritePipeAsDevice(fifo, p.ppm, p.signal); });
}

// Arguments are NAME MONITOR DELAY_MS ECHO_DB|none [NEAR_FILE]. "none" leaves echoDb as
// RoomSettings initialises it, and an absent NEAR_FILE leaves nearFile empty.
void ParseRoomInto(const Args& a, Parsed& p) {
    p.room.monitor = a[1];
    ParseNumberInto(a[2], p.room.delayMs, p);
    if (a[3] != "none") {
        double db = 0;
        ParseNumberInto(a[3], db, p);
        p.room.echoDb = db;
    }
    p.room.nearFile = a.size() > 4 ? a[4] : "";
}

int RunRoomCommand(const Args& a, Parsed& p) {
    return WithPipeSource(a[0], [&](const std::string& fifo) { return RunRoom(fifo, p.room); });
}

// minArgs and maxArgs count the arguments after the command name. parse fills Parsed; run is
// called only once parse has left ok true.
struct Command {
    std::size_t minArgs;
    std::size_t maxArgs;
    std::function<void(const Args&, Parsed&)> parse;
    std::function<int(const Args&, Parsed&)> run;
};

// A function-local static, built on first use and shared by both lookups in Main.
const std::map<std::string, Command>& Commands() {
    static const std::map<std::string, Command> commands = {
        {"read", {2, 3, [](const Args& a, Parsed& p) { ParseNumberInto(a[1], p.ppm, p); }, Read}},
        {"write",
         {3, 3,
          [](const Args& a, Parsed& p) {
              ParseNumberInto(a[1], p.ppm, p);
              ParseSignalInto(a[2], p);
          },
          [](const Args& a, Parsed& p) { return ReportDevice(WritePipeAsDevice(a[0], p.ppm, p.signal)); }}},
        {"sink", {2, 3, [](const Args& a, Parsed& p) { ParseNumberInto(a[1], p.ppm, p); }, Sink}},
        {"microphone",
         {3, 3,
          [](const Args& a, Parsed& p) {
              ParseNumberInto(a[1], p.ppm, p);
              ParseSignalInto(a[2], p);
          },
          Microphone}},
        {"play",
         {4, 4,
          [](const Args& a, Parsed& p) {
              ParseRateInto(a[1], p);
              ParseNumberInto(a[2], p.ppm, p);
              ParseSignalInto(a[3], p);
          },
          [](const Args& a, Parsed& p) { return ReportError(PlayContinuous(a[0], p.rate, p.ppm, p.signal)); }}},
        {"room", {4, 5, ParseRoomInto, RunRoomCommand}},
        {"play-timed",
         {3, 3,
          [](const Args& a, Parsed& p) {
              ParseRateInto(a[1], p);
              ParseSignalInto(a[2], p);
          },
          [](const Args& a, Parsed& p) { return ReportError(PlayTimedBursts(a[0], p.rate, p.signal)); }}},
    };
    return commands;
}

int Main(int argc, char** argv) {
    if (argc < 2 || Commands().count(argv[1]) == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const Command& command = Commands().at(argv[1]);
    const Args args(argv + 2, argv + argc);
    Parsed parsed;
    // The bounds are checked before parse, so the parse lambdas can index a[...] without checks.
    // For example, "write FIFO 100" has two arguments, fewer than three, and never reaches parse.
    if (args.size() < command.minArgs || args.size() > command.maxArgs) {
        parsed.ok = false;
    } else {
        command.parse(args, parsed);
    }
    if (!parsed.ok) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Installed only after parsing succeeds and just before the long-running command, so every
    // device or player loop can see gDeviceStop.
    InstallDeviceStopHandler();
    return command.run(args, parsed);
}

}  // namespace
}  // namespace quorbel::test

int main(int argc, char** argv) { return quorbel::test::Main(argc, argv); }
