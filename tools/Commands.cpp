// Running programs and reading what they print, for the measurement tools
// and the tests alike.
#include "Commands.h"

#include <unistd.h>

#include <cstdlib>

namespace quorbel::test {

// A name containing a slash is only checked for execute permission; otherwise each PATH entry is
// tried in order and the first executable match wins, with "/usr/bin:/bin" used when PATH is
// unset.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : "";
    }
    const char* path = std::getenv("PATH");
    for (const auto& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
        // An empty PATH entry, as in "::/bin", stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Standard output is read to its end before standard error, and each of the three calls gets its
// own timeout, so the whole run may take up to three times timeout.
Outcome RunToEnd(const std::string& path, const std::vector<std::string>& args, Millis timeout) {
    ChildProcess child = ChildProcess::Program(path, args);
    // With input closed, a program that reads it sees end of file instead of waiting.
    child.closeStdin();
    Outcome outcome;
    outcome.out = child.readStdoutUntilEof(timeout);
    outcome.err = child.readStderrUntilEof(timeout);
    outcome.exit = child.wait(timeout);
    return outcome;
}

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args, Millis timeout) {
    CommandResult result;
    std::string path = FindProgram(program);
    if (path.empty()) {
        // Not found: code stays -1 and output empty.
        return result;
    }
    auto child = ChildProcess::Program(path, args);
    child.closeStdin();
    result.output = child.readStdoutUntilEof(timeout);
    ExitResult exit = child.wait(Millis(2000));
    result.code = exit.exited ? exit.code : -1;
    return result;
}

std::vector<std::int16_t> Samples(const std::string& bytes) {
    // A trailing odd byte is dropped; bytes FF 7F give 32767 and 00 80 give -32768.
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto lo = std::uint8_t(bytes[2 * i]);
        auto hi = std::uint8_t(bytes[2 * i + 1]);
        out[i] = std::int16_t(std::uint16_t(lo | (hi << 8)));
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        // At the last part at is npos, and substr clamps the length to the text's end; "" yields
        // {""} and "a::b" yields {"a", "", "b"}.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

}  // namespace quorbel::test
