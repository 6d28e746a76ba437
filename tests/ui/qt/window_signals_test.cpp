// Stop signals reach the program in the window (the real executable on Xvfb, bare and under
// openbox, against the fixture server). Unattended: the first SIGINT, SIGTERM or SIGHUP
// cancels, the lookups in flight finish, the output keeps whole lines, the work files go and
// the exit status is 130 or 143; a second signal leaves at once. Interactive: the first
// signal ends the program as Exit does (a running batch cancelled and drained, settings
// saved, cache flushed, work files removed) without the farewell, with 130 or 143. The main
// window's title is the title alone.
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"
#include "ui/templates.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <thread>

namespace tandril::test {
namespace {

constexpr int kAddresses = 4000;

// Waits (bounded) until pred holds.
bool eventually(const std::function<bool()>& pred, int boundMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The work files left in dir ("" when none).
std::string workFilesLeft(const TempDir& dir)
{
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("~td-", 0) == 0) {
            left += " " + entry.path().filename().string();
        }
    }
    return left;
}

class QtWindowSignals : public ::testing::TestWithParam<WindowManager>
{
protected:
    void SetUp() override
    {
        const std::string missing = missingDisplayTools(GetParam());
        const char* bin = std::getenv("TANDRIL_BIN");
        if (!missing.empty() || bin == nullptr) {
            if (std::getenv("TANDRIL_REQUIRE_E2E") != nullptr) {
                FAIL() << "missing: " << missing << (bin == nullptr ? " TANDRIL_BIN" : "");
            }
            GTEST_SKIP() << "missing: " << missing;
        }
        m_bin = bin;
        x.emplace(GetParam());
        ASSERT_TRUE(x->ready()) << x->problem();
        std::string input;
        for (int i = 0; i < kAddresses; ++i) {
            const std::string address =
                "10.40." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            const std::string name = "host-" + std::to_string(i) + ".test";
            dns.addPtr(address, name);
            dns.addA(name, {address});
            input += "GET from " + address + " /\r\n";
        }
        dns.setDelay(std::chrono::milliseconds(20));
        dir.write("rev-in.txt", input);
        settings = "[general]\r\nname_servers=" + dns.address()
                   + "\r\nlookup_timeout_ms=60000\r\nlookup_tries=1\r\n";
        dir.write("tandril.ini", settings);
    }
    void TearDown() override
    {
        dns.holdAnswers(false);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitForExit(m_pid);
        }
    }

    void start(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {m_bin};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_pid = startOnDisplay(*x, argv, dir.path().string());
        ASSERT_GT(m_pid, 0);
    }
    void startUnattended()
    {
        start({"/revbatch", "/revbatchinfile=rev-in.txt", "/revbatchoutfile=rev-out.txt"});
    }
    // Lines are being written: the run is well under way.
    bool running()
    {
        return eventually([&] {
            return std::filesystem::exists(dir.file("rev-out.txt"))
                   && lineCount(dir.read("rev-out.txt")) > 20;
        });
    }
    // The exit status, or -1 when it did not exit.
    int exitStatus()
    {
        const int status = waitForExit(m_pid);
        m_pid = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Cancelled in the middle, with whole lines only.
    void expectWholeLinesOfACancelledRun()
    {
        const std::string out = dir.read("rev-out.txt");
        EXPECT_GT(lineCount(out), 20u);
        EXPECT_LT(lineCount(out), static_cast<std::size_t>(kAddresses + 1)) << "not cancelled";
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << "the last line is cut";
    }

    pid_t pidOf() const { return m_pid; }

    std::optional<XSession> x;
    TempDir dir;
    FixtureDnsServer dns;
    std::string settings;

private:
    std::string m_bin;
    pid_t m_pid = -1;
};

TEST_P(QtWindowSignals, UnattendedRunIsCancelledByTheFirstSignal)
{
    struct Row
    {
        int signo;
        int status;
    };
    const Row rows[] = {
        {SIGINT,  130},
        {SIGTERM, 143},
        {SIGHUP,  143}, // counted as SIGTERM
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(strsignal(row.signo));
        std::filesystem::remove(dir.file("rev-out.txt"));
        startUnattended();
        ASSERT_TRUE(running());
        kill(pidOf(), row.signo);
        EXPECT_EQ(exitStatus(), row.status);
        expectWholeLinesOfACancelledRun();
        EXPECT_EQ(workFilesLeft(dir), "");
        EXPECT_EQ(dir.read("tandril.ini"), settings) << "an unattended run keeps the settings";
    }
}

TEST_P(QtWindowSignals, SecondSignalLeavesAtOnce)
{
    startUnattended();
    ASSERT_TRUE(running());
    // With every answer held the first signal's drain cannot end: only the second can.
    dns.holdAnswers(true);
    ASSERT_TRUE(signalTaken(pidOf(), SIGTERM));
    ASSERT_TRUE(signalTaken(pidOf(), SIGTERM));
    EXPECT_EQ(exitStatus(), 143);
    EXPECT_EQ(workFilesLeft(dir), "");
}

TEST_P(QtWindowSignals, InteractiveWindowEndsAsExitDoesWithoutFarewell)
{
    struct Row
    {
        bool runFirst;
        int signo;
        int status;
    };
    const Row rows[] = {
        {true,  SIGINT, 130},
        {false, SIGHUP, 143},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.runFirst ? "during a run" : "idle");
        dir.write("tandril.ini", settings);
        std::filesystem::remove(dir.file("rev-out.txt"));
        std::filesystem::remove(dir.file("~cache2.ini"));
        XClient client(x->display());
        ASSERT_TRUE(client.connected());
        start({});
        std::vector<std::uint32_t> windows;
        ASSERT_TRUE(eventually([&] {
            windows = client.windowsTitled("Tandril 1.11");
            return !windows.empty() && client.viewable(windows.front());
        }));
        EXPECT_EQ(client.title(windows.front()), windowTitle()) << "the title carries a suffix";
        if (row.runFirst) {
            // Run (Alt+R) as the user presses it, with the default file names.
            const std::string id = std::to_string(windows.front());
            const char* focus =
                GetParam() == WindowManager::Openbox ? "windowactivate" : "windowfocus";
            ASSERT_TRUE(xdotool({focus, "--sync", id}, x->display()));
            ASSERT_TRUE(xdotool({"key", "alt+r"}, x->display()));
            ASSERT_TRUE(running());
        }
        client.watchMaps();
        kill(pidOf(), row.signo);
        EXPECT_EQ(exitStatus(), row.status);
        EXPECT_EQ(client.mapsSeen(), 0) << "a window (the farewell) opened after the signal";
        EXPECT_EQ(workFilesLeft(dir), "");
        EXPECT_NE(dir.read("tandril.ini").find("[OPTION01]"), std::string::npos)
            << "the settings were not saved";
        if (row.runFirst) {
            expectWholeLinesOfACancelledRun();
            EXPECT_NE(dir.read("~cache2.ini").find(".test"), std::string::npos)
                << "the cache was not flushed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(,
                         QtWindowSignals,
                         ::testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const auto& info) {
                             return std::string(windowManagerName(info.param));
                         });

} // namespace
} // namespace tandril::test
