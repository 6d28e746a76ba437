// The work files "~td-cnt.NNN" and "~td-adr.NNN": a pair whose owner is gone (killed, or
// crashed) is taken back and its number reused; a pair that another copy holds is never
// touched, whatever else lies in the directory.
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril::test {
namespace {

// Pads the number to three digits, so 7 gives "~td-cnt.007" and 998 gives "~td-cnt.998".
std::string countName(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "~td-cnt.%03d", n);
    return name;
}

// The same number as in countName names the other half of the pair.
std::string itemName(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "~td-adr.%03d", n);
    return name;
}

// An advisory lock as a running copy holds one on each of its work files.
int holdLocked(const fs::path& path)
{
    // Opened for writing as well, since a write lock is refused on a descriptor that is open for
    // reading alone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed start and length, counted from SEEK_SET, cover the whole file however far it grows;
    // an open-file-description lock also requires l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The lock belongs to this open file description, so opening and closing the same file
    // elsewhere in this process does not drop it. F_OFD_SETLK fails at once instead of waiting
    // when the file is already locked.
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ADD_FAILURE() << "cannot lock " << path;
    }
    // The caller owns the descriptor, and closing it releases the lock. After a failure it is
    // still returned, and is -1 if the open failed.
    return fd;
}

class WorkFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        m_dns.addPtr("10.0.0.1", "one.test");
        m_dns.addA("one.test", {"10.0.0.1"});
        dir.write("tandril.ini", settingsFor(m_dns.address()));
        // The address stands here twice, which is where the final 2 in the line batchWorks expects
        // comes from.
        dir.write("in.txt", "10.0.0.1 10.0.0.1\n");
    }

    ::testing::AssertionResult batchWorks(const std::string& out = "out.txt")
    {
        const Finished run = runToEnd(
            dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=" + out});
        if (run.status != 0) {
            return ::testing::AssertionFailure() << "exit " << run.status << ": " << run.errors;
        }
        const std::vector<std::string> lines = resultLines(dir.read(out));
        if (lines
            != std::vector<std::string>{"0a000001,10.0.0.1,one.test,test.one,one.test,OK,2"}) {
            return ::testing::AssertionFailure() << ::testing::PrintToString(lines);
        }
        return ::testing::AssertionSuccess();
    }

    TempDir dir;
    FixtureDnsServer m_dns;
};

// The trailing "/" or ">" in left is only a marker and is stripped before the entry is made. The
// names in after must be sorted, because they are compared in order with what workFiles returns.
struct LeftRow
{
    const char* name;
    std::vector<std::string> left;  // files made before the run ("name/" a directory,
                                    // "name>" a link to a file outside)
    std::vector<std::string> after; // work files expected once the run has ended
};

TEST_F(WorkFilesTest, WorkFilesWithoutAnOwnerAreTakenBack)
{
    std::vector<std::string> allPairs;
    std::vector<std::string> allButFirst;
    for (int n = 0; n <= 998; ++n) {
        for (const std::string& f : {countName(n), itemName(n)}) {
            allPairs.push_back(f);
            // The run is expected to take number 0 and remove that pair when it ends, so 1996 of
            // the 1998 names remain.
            if (n > 0) {
                allButFirst.push_back(f);
            }
        }
    }
    // The loop pushes count and item names in turn, while sorted order puts the "~td-adr" names
    // before the "~td-cnt" ones.
    std::sort(allButFirst.begin(), allButFirst.end());
    const LeftRow rows[] = {
        {"999 pairs of killed copies",                       allPairs,        allButFirst},
        {"a count file alone",                               {"~td-cnt.000"}, {}         },
        {"an item file alone",                               {"~td-adr.000"}, {}         },
        {"a pair with the temporary of an interrupted save",
         {"~td-cnt.000", "~td-adr.000", "~td-cnt.000.tmp"},
         {}                                                                              },
        {"a directory and a link are no work files of ours",
         {"~td-cnt.000/", "~td-adr.001>"},
         {"~td-adr.001", "~td-cnt.000"}                                                  },
    };
    dir.write("outside.txt", "keep me\n");
    for (const LeftRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left. remove_all copes with the directory, and on the link
        // it removes the link itself, not outside.txt.
        for (const std::string& f : workFiles(dir.path())) {
            fs::remove_all(dir.path() / f);
        }
        for (std::string f : row.left) {
            if (f.back() == '/') {
                fs::create_directory(dir.path() / f.substr(0, f.size() - 1));
            } else if (f.back() == '>') {
                fs::create_symlink(dir.path() / "outside.txt",
                                   dir.path() / f.substr(0, f.size() - 1));
            } else {
                dir.write(f, "\r\n\r\n");
            }
        }
        EXPECT_TRUE(batchWorks());
        EXPECT_EQ(workFiles(dir.path()), row.after);
        // Would differ if the run had written through the link of the last row.
        EXPECT_EQ(dir.read("outside.txt"), "keep me\n");
    }
}

// Every number held by a live copy: the run cannot start, and nothing is touched.
TEST_F(WorkFilesTest, PairsInUseAreNeverTouched)
{
    // Holds 1998 descriptors at once, two for each of 999 numbers; under a lower open-file limit
    // holdLocked reports failures.
    std::vector<int> held;
    for (int n = 0; n <= 998; ++n) {
        // Contents vary with the number, so a swapped or rewritten file shows: 998 gives
        // 10.0.0.248.
        dir.write(countName(n), "[10.0.0." + std::to_string(n % 250) + "]\r\ncount=1\r\n");
        dir.write(itemName(n), "10.0.0." + std::to_string(n % 250) + "\r\n");
        held.push_back(holdLocked(dir.path() / countName(n)));
        held.push_back(holdLocked(dir.path() / itemName(n)));
    }
    const Finished run =
        runToEnd(dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o.txt"});
    EXPECT_EQ(run.status, 255) << run.errors;
    EXPECT_NE(run.errors.find("Fatal Error: Cannot Set Up Temp Files"), std::string::npos)
        << run.errors;
    for (int n = 0; n <= 998; ++n) {
        ASSERT_EQ(dir.read(countName(n)),
                  "[10.0.0." + std::to_string(n % 250) + "]\r\ncount=1\r\n");
        ASSERT_EQ(dir.read(itemName(n)), "10.0.0." + std::to_string(n % 250) + "\r\n");
    }
    // Closed only after the comparison, so the locks cover the whole run.
    for (const int fd : held) {
        ::close(fd);
    }
}

// A real second copy, busy on a pipe that stays silent, keeps its pair while others run;
// killed, it leaves the pair to the next run, which takes it back.
TEST_F(WorkFilesTest, AnotherCopysPairStaysAndAKilledCopysPairIsReused)
{
    // Nothing in the test opens the pipe for writing, so a copy reading it gets neither data nor
    // an end of input.
    ASSERT_EQ(::mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
    // Gives 0 for a file that cannot be examined.
    auto inodeOf = [&](const std::string& name) {
        struct stat st = {};
        return ::stat(dir.file(name).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    {
        ChildProgram busy(dir.path(),
                          {"/revbatch", "/revbatchinfile=in.fifo", "/revbatchoutfile=busy.txt"});
        // Waits for this text so that the pair exists before the directory is listed.
        ASSERT_TRUE(busy.waitForText("SCANNING", 10s)) << busy.errors();
        const std::vector<std::string> its = workFiles(dir.path());
        ASSERT_EQ(its, (std::vector<std::string>{"~td-adr.000", "~td-cnt.000"}));
        const auto itemInode = inodeOf("~td-adr.000");
        // Number 0 is taken, so these runs must use another and remove it again, leaving the list
        // unchanged.
        EXPECT_TRUE(batchWorks("first.txt"));
        EXPECT_TRUE(batchWorks("second.txt"));
        EXPECT_EQ(workFiles(dir.path()), its);
        // The names alone would not reveal a file deleted and made anew; a changed inode does.
        EXPECT_EQ(inodeOf("~td-adr.000"), itemInode);
        busy.signal(SIGINT);
        // 130 is 128 + SIGINT (2). Interrupted this way the copy still removes its own pair,
        // unlike the killed one below.
        EXPECT_EQ(busy.wait(10s), 130) << busy.errors();
        EXPECT_TRUE(workFiles(dir.path()).empty());
    }
    {
        ChildProgram killed(
            dir.path(), {"/revbatch", "/revbatchinfile=in.fifo", "/revbatchoutfile=killed.txt"});
        ASSERT_TRUE(killed.waitForText("SCANNING", 10s)) << killed.errors();
        // SIGKILL cannot be caught, so the copy gets no chance to clean up and its locks end with
        // it.
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait(10s), 128 + SIGKILL);
    }
    EXPECT_EQ(workFiles(dir.path()), (std::vector<std::string>{"~td-adr.000", "~td-cnt.000"}));
    EXPECT_TRUE(batchWorks("after.txt"));
    EXPECT_TRUE(workFiles(dir.path()).empty()) << ::testing::PrintToString(workFiles(dir.path()));
}

} // namespace
} // namespace tandril::test
