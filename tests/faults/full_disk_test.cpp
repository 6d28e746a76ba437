// A disk that fills while the cache is flushed and while the output is written: the output
// keeps whole lines and the run ends failed with the file named, the cache still parses
// with every entry it had. The disk is a small tmpfs in a mount namespace of the test's own;
// where mounting is refused, RLIMIT_FSIZE on the program stands in for it. Each test says
// which of the two ran.
#include "tests/faults/fault_support.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tandril::test {
namespace {

constexpr const char* kCache = "~cache2.ini";

using Entries = std::map<std::string, std::string>;

Entries cacheEntries(const fs::path& dir, std::string& problem)
{
    const ParsedProfile cache = parseProfile(readFile(dir / kCache));
    Entries entries;
    problem = cache.ok ? "" : cache.problem;
    for (const auto& [section, keys] : cache.sections) {
        for (const char* key : {"name", "address"}) {
            if (auto it = keys.find(key); it != keys.end()) {
                entries[section] = it->second;
            }
        }
    }
    return entries;
}

class FullDiskTest : public ::testing::Test
{
protected:
    static constexpr std::size_t kDiskBytes = 96 * 1024;

    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        m_disk = m_dir.path() / "disk";
        fs::create_directory(m_disk);
        // Before any thread is started: a mount namespace can only be entered alone.
        // TANDRIL_FAULTS_NO_MOUNT=1 takes the other way where mounting would work.
        const char* noMount = std::getenv("TANDRIL_FAULTS_NO_MOUNT");
        m_mounted = !(noMount && std::string(noMount) == "1") && ::unshare(CLONE_NEWNS) == 0
                    && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                    && ::mount("tmpfs", m_disk.c_str(), "tmpfs", 0,
                               ("size=" + std::to_string(kDiskBytes)).c_str())
                           == 0;
        const char* mode = m_mounted ? "a tmpfs of 96 KiB" : "RLIMIT_FSIZE";
        RecordProperty("full_disk", mode);
        std::printf("full disk: %s\n", mode);
        m_dns = std::make_unique<FixtureDnsServer>();
        m_hosts = serveHosts(*m_dns, 500);
        writeFile(m_disk / "tandril.ini", settingsFor(m_dns->address()));
        // A first run, with room to spare, gives the cache its earlier entries.
        writeFile(m_disk / "seed.log", m_hosts.log(0, 80));
        const Finished seed = runToEnd(
            m_disk, {"/revbatch", "/revbatchinfile=seed.log", "/revbatchoutfile=seed.txt"});
        ASSERT_EQ(seed.status, 0) << seed.errors;
        std::string problem;
        m_entries = cacheEntries(m_disk, problem);
        ASSERT_EQ(problem, "");
        ASSERT_GE(m_entries.size(), 80u);
        fs::remove(m_disk / "seed.txt");
        writeFile(m_disk / "more.log", m_hosts.log(80, 500));
    }

    void TearDown() override
    {
        if (m_mounted) {
            ::umount2(m_disk.c_str(), MNT_DETACH);
        }
    }

    // On the tmpfs, leaves `room` bytes free (a filler takes the rest; the work files, the
    // output and the cache all share them); otherwise no file of the program may grow past
    // the cache's present size plus `limit`.
    Launch leaveRoom(std::size_t room, std::size_t limit)
    {
        Launch options;
        if (!m_mounted) {
            options.fileSizeLimit = static_cast<long long>(fs::file_size(m_disk / kCache) + limit);
            return options;
        }
        const int fd = ::open((m_disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        static const std::string page(4096, 'f');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        off_t size = ::lseek(fd, 0, SEEK_END);
        EXPECT_EQ(errno, ENOSPC);
        size = size > static_cast<off_t>(room) ? size - static_cast<off_t>(room) : 0;
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return options;
    }

    void expectCacheSound()
    {
        std::string problem;
        const Entries now = cacheEntries(m_disk, problem);
        EXPECT_EQ(problem, "") << "the cache does not parse";
        for (const auto& [section, value] : m_entries) {
            const auto it = now.find(section);
            ASSERT_NE(it, now.end()) << "[" << section << "] was lost";
            EXPECT_EQ(it->second, value) << "[" << section << "]";
        }
    }

    TempDir m_dir;
    fs::path m_disk;
    bool m_mounted = false;
    std::unique_ptr<FixtureDnsServer> m_dns;
    Hosts m_hosts;
    Entries m_entries;
};

// The run's output goes elsewhere; the work files fit, the cache's new entries do not.
TEST_F(FullDiskTest, TheDiskFillsDuringTheCacheFlush)
{
    const Launch options = leaveRoom(28 * 1024, 2048);
    const Finished run =
        runToEnd(m_disk, {"/revbatch", "/revbatchinfile=more.log", "/revbatchoutfile=/dev/null"},
                 60s, options);
    ASSERT_NE(run.status, ChildProgram::kHung) << run.errors;
    expectCacheSound();
    std::string problem;
    const std::size_t entries = cacheEntries(m_disk, problem).size();
    // The failure is shown with the path of the file that did not fit (the cache, or the
    // count file written just before it at the operation's end), and the run ends failed.
    EXPECT_EQ(run.status, 1) << run.errors;
    const bool named =
        run.errors.find("Cannot write file: " + (m_disk / kCache).string()) != std::string::npos
        || run.errors.find("Cannot write file: " + (m_disk / "~td-cnt.").string())
               != std::string::npos;
    EXPECT_TRUE(named) << run.errors;
    RecordProperty("flush_exit_status", run.status);
    std::printf("after the flush on a full disk: exit status %d, cache entries %zu of %zu\n",
                run.status, entries, m_entries.size() + 420);
    EXPECT_LT(entries, m_entries.size() + 420) << "the disk did not fill during the flush";
    // With room again, the next run still reads the cache and finishes.
    fs::remove(m_disk / "filler");
    const Finished again =
        runToEnd(m_disk, {"/revbatch", "/revbatchinfile=seed.log", "/revbatchoutfile=again.txt"});
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(resultLines(readFile(m_disk / "again.txt")).size(), 80u);
    expectCacheSound();
}

// The output fills the disk part-way through: whole lines, the run fails naming the output.
TEST_F(FullDiskTest, TheDiskFillsDuringTheOutput)
{
    const Launch options = leaveRoom(24 * 1024, 8192);
    const Finished run =
        runToEnd(m_disk, {"/revbatch", "/revbatchinfile=more.log", "/revbatchoutfile=out.txt"}, 60s,
                 options);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("Can't write: Cannot write file: out.txt"), std::string::npos)
        << run.errors;
    // A full tmpfs, or the file size limit where none could be mounted.
    EXPECT_NE(run.errors.find(m_mounted ? "tandril: out.txt: No space left on device\n"
                                        : "tandril: out.txt: File too large\n"),
              std::string::npos)
        << run.errors;
    const std::string out = readFile(m_disk / "out.txt");
    EXPECT_TRUE(wholeLines(out));
    EXPECT_GT(out.size(), 1000u) << "some lines reached the file";
    EXPECT_LT(resultLines(out).size(), 420u);
    expectCacheSound();
    EXPECT_TRUE(workFiles(m_disk).empty()) << ::testing::PrintToString(workFiles(m_disk));
}

// A device that is always full: nothing but the failure.
TEST_F(FullDiskTest, AnOutputOnDevFull)
{
    const Finished run =
        runToEnd(m_disk, {"/revbatch", "/revbatchinfile=seed.log", "/revbatchoutfile=/dev/full"});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("Can't write: Cannot write file: /dev/full"), std::string::npos)
        << run.errors;
    expectCacheSound();
}

} // namespace
} // namespace tandril::test
