// kill -9 at random moments of a batch and in the middle of the cache's flush: the output
// holds whole lines, the cache still parses and keeps every entry it had before, the work
// files left behind are taken back by the next run, which then finishes as usual.
#include "tests/faults/fault_support.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/inotify.h>
#include <unistd.h>

namespace tandril::test {
namespace {

constexpr const char* kCache = "~cache2.ini";

// The cache's entries: section -> the name or address it holds (store times change with
// every lookup and are not compared).
using Entries = std::map<std::string, std::string>;

::testing::AssertionResult readCache(const fs::path& dir, Entries& entries)
{
    const ParsedProfile cache = parseProfile(readFile(dir / kCache));
    if (!cache.ok) {
        return ::testing::AssertionFailure() << "the cache does not parse: " << cache.problem;
    }
    entries.clear();
    for (const auto& [section, keys] : cache.sections) {
        for (const char* key : {"name", "address"}) {
            if (auto it = keys.find(key); it != keys.end()) {
                entries[section] = it->second;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult keepsEvery(const Entries& before, const Entries& now)
{
    for (const auto& [section, value] : before) {
        const auto it = now.find(section);
        if (it == now.end()) {
            return ::testing::AssertionFailure() << "[" << section << "] was lost";
        }
        if (it->second != value) {
            return ::testing::AssertionFailure()
                   << "[" << section << "] holds " << it->second << " instead of " << value;
        }
    }
    return ::testing::AssertionSuccess();
}

class KillTest : public ::testing::Test
{
protected:
    static constexpr std::size_t kHosts = 600;

    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        m_hosts = serveHosts(m_dns, kHosts);
        m_dns.setDelay(5ms);
        dir.write("tandril.ini", settingsFor(m_dns.address()));
        // A first run fills the cache with a third of the hosts.
        dir.write("seed.log", m_hosts.log(0, kHosts / 3));
        const auto started = std::chrono::steady_clock::now();
        const Finished seed = runToEnd(
            dir.path(), {"/revbatch", "/revbatchinfile=seed.log", "/revbatchoutfile=seed.txt"});
        // A killed run has four to five times as many lookups: its moments lie within this.
        m_runMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count())
                  * 5;
        ASSERT_EQ(seed.status, 0) << seed.errors;
        ASSERT_TRUE(readCache(dir.path(), m_entries));
        ASSERT_GE(m_entries.size(), kHosts / 3);
        dir.write("all.log", m_hosts.log(0, kHosts) + m_hosts.log(0, kHosts / 2));
    }

    // After a kill: the output and the cache as the rules say; the entries grow.
    void expectSound(const std::string& output)
    {
        if (fs::exists(dir.path() / output)) {
            EXPECT_TRUE(wholeLines(dir.read(output)));
        }
        Entries now;
        ASSERT_TRUE(readCache(dir.path(), now));
        EXPECT_TRUE(keepsEvery(m_entries, now));
        m_entries = std::move(now);
    }

    // A run that goes on after all the kills: it finishes, with every line.
    void expectAFullRunAfterwards()
    {
        const Finished run = runToEnd(
            dir.path(), {"/revbatch", "/revbatchinfile=all.log", "/revbatchoutfile=final.txt"});
        ASSERT_EQ(run.status, 0) << run.errors;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < kHosts; ++i) {
            expected.push_back(m_hosts.line(i, i < kHosts / 2 ? 2 : 1));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(resultLines(dir.read("final.txt")), expected);
        Entries now;
        ASSERT_TRUE(readCache(dir.path(), now));
        EXPECT_TRUE(keepsEvery(m_entries, now));
        EXPECT_TRUE(workFiles(dir.path()).empty())
            << ::testing::PrintToString(workFiles(dir.path()));
    }

    TempDir dir;
    FixtureDnsServer m_dns;
    Hosts m_hosts;
    Entries m_entries;
    int m_runMs = 0;
};

// Half of the kills come at a random moment of the run, half while the output grows: just
// after the file has reached a random size.
TEST_F(KillTest, KilledAtRandomMomentsOfABatch)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, m_runMs);
    std::uniform_int_distribution<std::uintmax_t> outputBytes(1, 30000);
    for (int kill = 0; kill < 16; ++kill) {
        const bool timed = kill % 2 == 0;
        const int delay = delayMs(random);
        const std::uintmax_t size = outputBytes(random);
        SCOPED_TRACE("kill " + std::to_string(kill)
                     + (timed ? " after " + std::to_string(delay) + " ms"
                              : " at " + std::to_string(size) + " output bytes"));
        fs::remove(dir.path() / "out.txt");
        ChildProgram program(dir.path(),
                             {"/revbatch", "/revbatchinfile=all.log", "/revbatchoutfile=out.txt"});
        if (timed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        } else {
            const auto until = std::chrono::steady_clock::now() + 20s;
            auto written = [&] {
                std::error_code ec;
                const std::uintmax_t n = fs::file_size(dir.path() / "out.txt", ec);
                return ec ? 0 : n;
            };
            while (program.running() && std::chrono::steady_clock::now() < until
                   && written() < size) {
                std::this_thread::sleep_for(200us);
            }
            // A size seen may be that of a write still in progress, which the kernel copies
            // page by page and a SIGKILL can stop between two pages: no program can make
            // that moment whole. The kill comes just after it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + size % 4));
        }
        program.signal(SIGKILL);
        program.wait(10s);
        expectSound("out.txt");
    }
    expectAFullRunAfterwards();
}

// The kill lands while the cache file (or the temporary of its rewrite) is being written:
// the n-th change the directory reports for it after the run has said it is done.
TEST_F(KillTest, KilledWhileTheCacheIsFlushed)
{
    int landed = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify, 0);
        ASSERT_GE(
            ::inotify_add_watch(inotify, dir.path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO),
            0);
        // New hosts in every round, so that every flush has entries to add; the later
        // rounds change only store times.
        const std::size_t first = (kHosts / 3 + round * 50) % kHosts;
        dir.write("round.log", m_hosts.log(first, std::min(kHosts, first + 100)));
        ChildProgram program(
            dir.path(), {"/revbatch", "/revbatchinfile=round.log", "/revbatchoutfile=round.txt"});
        ASSERT_TRUE(program.waitForText("DONE - Checked:", 20s)) << program.errors();
        const int wanted = 1 + round % 3;
        int seen = 0;
        bool killed = false;
        while (!killed && program.running()) {
            pollfd p{inotify, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) {
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n && !killed;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::strncmp(event->name, kCache, std::strlen(kCache)) == 0
                    && ++seen == wanted) {
                    program.signal(SIGKILL);
                    killed = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::close(inotify);
        const int status = program.wait(10s);
        landed += status == 128 + SIGKILL ? 1 : 0;
        expectSound("round.txt");
    }
    RecordProperty("kills_during_flush", landed);
    std::printf("kills that landed during the cache flush: %d of 8\n", landed);
    EXPECT_GT(landed, 0);
    expectAFullRunAfterwards();
}

} // namespace
} // namespace tandril::test
