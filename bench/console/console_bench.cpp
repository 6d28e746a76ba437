// What a console run costs beyond its lookups: a reverse batch of five addresses, each
// answered at once by the fixture DNS server on loopback, run as a user runs it (the tandril
// executable in a fresh directory, verification on, a new cache file), timed from fork to
// exit. Both forms are measured: the slash form into a named file and the conventional form
// from standard input to standard output. The goal is under 0.3 s per run.
//
// Prints `name value unit`: the median and the slowest of --runs runs (default 20) per form.
#include "bench/support/bench_util.h"
#include "tests/support/fixture_dns_server.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tandril::bench::ChildRun;
using tandril::bench::Measured;
using tandril::bench::printFigure;

namespace {

constexpr int kAddresses = 5;

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = tandril::bench::intOption(argc, argv, "--runs", 20);
    tandril::test::FixtureDnsServer dns;
    std::string log;
    for (int i = 1; i <= kAddresses; ++i) {
        const std::string address = "10.5.0." + std::to_string(i);
        const std::string name = "host" + std::to_string(i) + ".test";
        dns.addPtr(address, name);
        dns.addA(name, {address});
        log += "GET " + address + " 200\n";
    }

    struct Form
    {
        const char* name;
        std::vector<std::string> argv;
        const char* stdinPath; // relative to the run's directory
    };
    const Form forms[] = {
        {"slash",
         {TANDRIL_BIN_PATH, "/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"},
         nullptr                                                                                        },
        {"conventional", {TANDRIL_BIN_PATH, "reverse", "-o", "-", "-"},                         "in.txt"},
    };
    int failures = 0;
    for (const Form& form : forms) {
        std::vector<double> seconds;
        for (int r = 0; r < runs; ++r) {
            const std::string dir = tandril::bench::makeTempDir("tandril-console-bench");
            if (dir.empty()) {
                std::fprintf(stderr, "cannot make a directory\n");
                return 1;
            }
            writeText(fs::path(dir) / "tandril.ini", "[general]\r\nname_servers=" + dns.address()
                                                         + "\r\nlookup_timeout_ms=2000\r\n");
            writeText(fs::path(dir) / "in.txt", log);
            ChildRun child;
            child.argv = form.argv;
            child.dir = dir;
            child.stdoutPath = "stdout.txt";
            if (form.stdinPath != nullptr) {
                // The shell's redirection: the program reads standard input.
                child.argv = {"/bin/sh", "-c", std::string("exec \"$0\" reverse -o - - < in.txt"),
                              TANDRIL_BIN_PATH};
            }
            const Measured m = tandril::bench::runMeasured(child);
            if (m.status != 0) {
                std::fprintf(stderr, "%s run %d exited %d:\n%s\n", form.name, r, m.status,
                             tandril::bench::readFile(dir + "/stderr.log").c_str());
                ++failures;
            }
            seconds.push_back(m.seconds);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        std::sort(seconds.begin(), seconds.end());
        const std::string prefix = std::string("console_") + form.name + "_5_addresses";
        printFigure(prefix + "_median", seconds[seconds.size() / 2], "s", 3);
        printFigure(prefix + "_slowest", seconds.back(), "s", 3);
    }
    return failures == 0 ? 0 : 1;
}
