// Running programs and reading what they print, for the measurement tools
// and the tests alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace quorbel::test {

// The full path of a program found on PATH, or the name itself when it is a
// path ("" when missing or not executable).
std::string FindProgram(const std::string& name);

struct CommandResult {
    int code = -1;  // -1 when it did not exit normally in time
    std::string output;
};
// Runs a program found on PATH and collects its standard output.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         Millis timeout = Millis(10000));

// A program run to its end with its input closed: all it wrote, and how it ended.
struct Outcome {
    std::string out;
    std::string err;
    ExitResult exit;
};
Outcome RunToEnd(const std::string& path, const std::vector<std::string>& args, Millis timeout = Millis(10000));

// Interleaved s16le samples from raw bytes.
std::vector<std::int16_t> Samples(const std::string& bytes);

std::vector<std::string> Split(const std::string& text, char separator);

}  // namespace quorbel::test
