// Console runs of the built tandril executable to their end, and the lines of what they
// wrote.
#pragma once

#include "tests/support/child_program.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tandril::test {

struct ConsoleRun
{
    int status = -1; // exit status, or 128 + signal when killed
    std::string out; // standard output
    std::string err; // standard error
};

using ConsoleOptions = Launch;

// A run to its end. One that should have been refused (a wrapping probe walks 2^32
// addresses) is stopped rather than left to fill the machine's memory with its progress.
inline ConsoleRun runTandril(const std::filesystem::path& dir,
                             std::vector<std::string> args,
                             const ConsoleOptions& options = {})
{
    ChildProgram program(dir, std::move(args), options);
    const int status = program.wait(std::chrono::seconds(120));
    return {status, program.output(), program.errors()};
}

// The lines of a text ending each in `end` ("\r\n" or "\n"); a last line without it is
// marked. With sortFrom, the lines from that index on are sorted (results come in
// completion order).
inline std::vector<std::string>
splitLines(const std::string& text, const std::string& end, std::size_t sortFrom = 0)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t stop = text.find(end, start);
        if (stop == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, stop - start));
        start = stop + end.size();
    }
    if (lines.size() > sortFrom) {
        std::sort(lines.begin() + static_cast<std::ptrdiff_t>(sortFrom), lines.end());
    }
    return lines;
}

// The last n lines of a text (without their LF).
inline std::vector<std::string> lastLines(const std::string& text, std::size_t n)
{
    std::vector<std::string> lines = splitLines(text, "\n");
    if (lines.size() > n) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    }
    return lines;
}

} // namespace tandril::test
