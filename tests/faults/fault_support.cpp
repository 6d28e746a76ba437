/*
 * Launches the program under test and waits for it, then judges the files it left as raw bytes.
 * Reading and writing are binary, so the checks see the exact line endings. wholeLines and
 * parseProfile are the strict checks and report what is wrong, while resultLines only splits and
 * sorts. serveHosts fills a DNS server and a Hosts with the same records, from which Hosts::log
 * makes a batch input and Hosts::line the result expected for it.
 */
#include "tests/faults/fault_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandril::test {

// The error text is taken only after the wait has returned, so it belongs to the same finished run
// as the status.
Finished runToEnd(const fs::path& dir,
                  std::vector<std::string> args,
                  std::chrono::milliseconds timeout,
                  Launch options)
{
    ChildProgram program(dir, std::move(args), options);
    const int status = program.wait(timeout);
    return {status, program.errors()};
}

// A file that cannot be opened reads as an empty string, just like an empty file; a test that
// cares about the difference must check for existence itself.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> workFiles(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the very start of the name.
        if (name.rfind("~td-", 0) == 0) {
            found.push_back(name);
        }
    }
    // Directory iteration has no specified order.
    std::sort(found.begin(), found.end());
    return found;
}

::testing::AssertionResult wholeLines(const std::string& text, int delimiters)
{
    std::size_t start = 0;
    int line = 1;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "line " << line << " is cut: \"" << text.substr(start) << "\"";
        }
        const std::string l = text.substr(start, end - start);
        // The search above consumed the first CR LF pair, so a CR or LF found here is a stray one
        // inside the line. With 6 delimiters a line must have exactly 7 fields; every comma
        // counts, quoted or not.
        if (l.find_first_of("\r\n") != std::string::npos
            || std::count(l.begin(), l.end(), ',') != delimiters) {
            return ::testing::AssertionFailure() << "line " << line << " is torn: \"" << l << "\"";
        }
        start = end + 2;
        ++line;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> resultLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // An unended last line is kept as it is, and the step of 2 below then ends the loop.
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (!lines.empty()) {
        lines.erase(lines.begin());
    }
    // Sorting lets callers compare without depending on the order of output; duplicates stay.
    std::sort(lines.begin(), lines.end());
    return lines;
}

namespace {

std::string trimmed(std::string s)
{
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string lowered(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

} // namespace

// Stops at the first problem, with ok still false and the sections read so far left in place.
// Empty text is a valid profile without sections.
ParsedProfile parseProfile(const std::string& text)
{
    ParsedProfile out;
    if (!text.empty() && text.back() != '\n') {
        out.problem = "the last line is not ended";
        return out;
    }
    std::istringstream in(text);
    std::string line;
    std::string section;
    bool inSection = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline removes only the LF, so both CR LF and plain LF endings are accepted.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == ';') {
            continue;
        }
        if (t[0] == '[') {
            const std::size_t close = t.find(']');
            // The first ']' must also be the last character, so "[a]b" and "[a]b]" are both
            // refused.
            if (close == std::string::npos || close != t.size() - 1) {
                out.problem = "line " + std::to_string(number) + " is a broken section: " + line;
                return out;
            }
            section = lowered(trimmed(t.substr(1, close - 1)));
            inSection = true;
            // A repeated section adds to the earlier one, and a section without keys is still
            // recorded.
            out.sections.try_emplace(section);
            continue;
        }
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos || !inSection) {
            out.problem = "line " + std::to_string(number) + " is neither key nor section: " + line;
            return out;
        }
        // Only the first '=' divides the line: "A = b=c" gives key "a" and value "b=c". Keys are
        // lowered, values keep their case, and a repeated key keeps its first value.
        out.sections[section].try_emplace(lowered(trimmed(t.substr(0, eq))),
                                          trimmed(t.substr(eq + 1)));
    }
    out.ok = true;
    return out;
}

std::string settingsFor(const std::string& server)
{
    return "[general]\r\nname_servers=" + server
           + "\r\nlookup_timeout_ms=300\r\nlookup_tries=1\r\n";
}

std::string Hosts::line(std::size_t i, int count) const
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(addresses[i].c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", a, b, c, d);
    const std::string& n = names[i];
    // Drops the 5 characters of ".test"; this reverses the name correctly only because a single
    // label stands before it.
    const std::string reversed = "test." + n.substr(0, n.size() - 5);
    return std::string(hex) + "," + addresses[i] + "," + n + "," + reversed + "," + n + ",OK,"
           + std::to_string(count);
}

std::string Hosts::log(std::size_t first, std::size_t last) const
{
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        text += "GET " + addresses[i] + " /index.html 200\n";
    }
    return text;
}

Hosts serveHosts(FixtureDnsServer& dns, std::size_t count)
{
    Hosts hosts;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string address =
            "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const std::string name = "h" + std::to_string(i) + ".test";
        dns.addPtr(address, name);
        dns.addA(name, {address});
        hosts.addresses.push_back(address);
        hosts.names.push_back(name);
    }
    return hosts;
}

} // namespace tandril::test
