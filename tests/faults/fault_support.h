// The fault suite's tools: runs of the built program to their end, and checks of the files
// it leaves behind.
#pragma once

#include "tests/support/child_program.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace tandril::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kDefaultHeader =
    "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count";

struct Finished
{
    int status;
    std::string errors;
};
Finished runToEnd(const fs::path& dir,
                  std::vector<std::string> args,
                  std::chrono::milliseconds timeout = 60s,
                  Launch options = {});

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);
// The names of the work files ("~td-...") in dir, sorted.
std::vector<std::string> workFiles(const fs::path& dir);

// The file holds whole lines only: empty, or CR LF after every line, each line with
// `delimiters` commas.
::testing::AssertionResult wholeLines(const std::string& text, int delimiters = 6);
// Result lines behind the header, sorted.
std::vector<std::string> resultLines(const std::string& text);

// A profile file as the program reads it back, checked strictly: every line a section
// header, a key=value line, a comment or blank, and the last one ended.
struct ParsedProfile
{
    bool ok = false;
    std::string problem;
    std::map<std::string, std::map<std::string, std::string>> sections; // first one wins
};
ParsedProfile parseProfile(const std::string& text);

// The settings every run of the suite uses: the server, short timeouts.
std::string settingsFor(const std::string& server);

// Addresses 10.20.x.y, each with a PTR to "h<i>.test" and that name's A record.
struct Hosts
{
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    // The default result line of host i found `count` times.
    std::string line(std::size_t i, int count) const;
    // One access-log line per host from first to last (exclusive).
    std::string log(std::size_t first, std::size_t last) const;
};
Hosts serveHosts(FixtureDnsServer& dns, std::size_t count);

} // namespace tandril::test
