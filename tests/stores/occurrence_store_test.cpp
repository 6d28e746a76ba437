// The work files' numbers and exclusive creation, and the occurrence counts.
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tandril {
namespace {

// Another copy's hold on a work file: the lock every running copy keeps on its own pair.
class HeldFile
{
public:
    // Opens without creating, so the file must have been planted before. The lock belongs to this
    // open file description, which is why it conflicts with the store's own attempt even though
    // both are in one process; ordinary process-owned record locks would not.
    explicit HeldFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        // Zeroing also sets the length to 0, which locks to the end of the file however it grows,
        // and the process id to 0, which this kind of lock requires.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_TRUE(m_fd >= 0 && ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0) << path;
    }
    // Closing the only descriptor releases the lock, just as the end of another running copy
    // would.
    ~HeldFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor a second time. The tests therefore keep these objects
    // in a vector through unique_ptr.
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    int m_fd;
};

class OccurrenceStoreTest : public ::testing::Test
{
protected:
    // The directory is entered before the store is built. The members are destroyed in the
    // opposite order, so the directory is left before it is removed.
    OccurrenceStoreTest() : cd(dir.path()) {}
    static std::string numbered(const char* stem, int n)
    {
        char name[32];
        // Pads to three digits, so stem "~td-cnt" and number 7 give "~td-cnt.007".
        std::snprintf(name, sizeof name, "%s.%03d", stem, n);
        return name;
    }

    // The counts written to the count file, as at an operation's end.
    bool flush() { return store.writeCounts() && profileFlush(store.countFilePath().c_str()); }

    test::TempDir dir;
    test::ScopedChdir cd;
    OccurrenceStore store;
};

// A number is free when neither file exists, or when the copy that made them is gone (no
// lock is held on either); a file in use, a link or a directory keeps it taken.
TEST_F(OccurrenceStoreTest, TakesTheFirstNumberThatIsFreeOrAbandoned)
{
    struct Row
    {
        const char* reason;
        // A plain function pointer, so the lambdas below can capture nothing and get the row's
        // directory as their argument.
        void (*plant)(const test::TempDir&);
        int expected;
        std::vector<const char*> held; // planted files another copy holds
    };
    const Row rows[] = {
        {"empty directory",                      [](const test::TempDir&) {},                      0, {}             },
        {"count file 000 of a copy gone",
         [](const test::TempDir& d) { d.write("~td-cnt.000", ""); },
         0,                                                                                           {}             },
        {"item file 000 of a copy gone",
         [](const test::TempDir& d) { d.write("~td-adr.000", "x"); },
         0,                                                                                           {}             },
        {"count file 000 in use",
         [](const test::TempDir& d) { d.write("~td-cnt.000", ""); },
         1,                                                                                           {"~td-cnt.000"}},
        {"item file 000 in use",
         [](const test::TempDir& d) { d.write("~td-adr.000", "x"); },
         1,                                                                                           {"~td-adr.000"}},
        {"a pair whose item file alone is held",
         [](const test::TempDir& d) {
             // Both files exist but only the item file is locked. A check of the count file alone
             // would take number 000 away from a copy that is still running.
             d.write("~td-cnt.000", "");
             d.write("~td-adr.000", "");
         },                                                                                        1,
         {"~td-adr.000"}                                                                                             },
        {"000 and 001 in use",
         [](const test::TempDir& d) {
             // The two numbers are taken through different files, the count file for 000 and the
             // item file for 001, so the search has to look at both each time before it settles on
             // 002.
             d.write("~td-cnt.000", "");
             d.write("~td-adr.001", "");
         },                                                                                        2,
         {"~td-cnt.000", "~td-adr.001"}                                                                              },
        {"000 in use, 001 of a copy gone",
         [](const test::TempDir& d) {
             d.write("~td-cnt.000", "");
             // Leftover contents must not survive. When number 001 is taken over, the checks below
             // expect both files to hold only two empty lines, so the old count of 4 is gone.
             d.write("~td-cnt.001", "[1.2.3.4]\r\ncount=4\r\n");
             d.write("~td-adr.001", "1.2.3.4\r\n");
         },                                                                                        1,
         {"~td-cnt.000"}                                                                                             },
        {"a planted link to another file",
         [](const test::TempDir& d) {
             // Nothing holds a lock here, yet the number counts as taken. Following the link would
             // overwrite the file it points to, and the "keep" check below would fail.
             d.write("victim", "keep");
             std::filesystem::create_symlink(d.file("victim"), d.file("~td-cnt.000"));
         },                                                                                        1,
         {}                                                                                                          },
        {"a dangling link",
         [](const test::TempDir& d) {
             // The target does not exist, so a test for existence that follows links would call
             // this number free, and creating the file through the link would put it somewhere
             // else.
             std::filesystem::create_symlink(d.file("nowhere"), d.file("~td-adr.000"));
         },                                                                                        1,
         {}                                                                                                          },
        {"a directory",
         [](const test::TempDir& d) { std::filesystem::create_directory(d.file("~td-cnt.000")); },
         1,                                                                                           {}             },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        test::TempDir here;
        test::ScopedChdir in(here.path());
        // Shadows the fixture's store, so each row starts with one that has no work files yet.
        OccurrenceStore store; // this row's directory
        row.plant(here);
        std::vector<std::unique_ptr<HeldFile>> held;
        for (const char* name : row.held) {
            // The files are held after planting and before the store looks for a number. These
            // locks last until the end of the row, past the checks and the deletion.
            held.push_back(std::make_unique<HeldFile>(here.file(name)));
        }
        ASSERT_TRUE(store.createWorkFiles());
        EXPECT_EQ(store.countFilePath(), here.file(numbered("~td-cnt", row.expected)));
        EXPECT_EQ(store.itemFilePath(), here.file(numbered("~td-adr", row.expected)));
        EXPECT_EQ(here.read(numbered("~td-cnt", row.expected)), "\r\n\r\n");
        EXPECT_EQ(here.read(numbered("~td-adr", row.expected)), "\r\n\r\n");
        if (std::filesystem::exists(here.file("victim"))) {
            EXPECT_EQ(here.read("victim"), "keep");
        }
        // A number in use is passed over without touching its files.
        for (const char* name : row.held) {
            EXPECT_TRUE(std::filesystem::exists(here.file(name))) << name;
        }
        store.deleteWorkFiles();
        EXPECT_FALSE(std::filesystem::exists(store.countFilePath()));
        EXPECT_FALSE(std::filesystem::exists(store.itemFilePath()));
    }
}

TEST_F(OccurrenceStoreTest, FailsWhenEveryNumberIsInUse)
{
    std::vector<std::unique_ptr<HeldFile>> held;
    // One held file is enough to take a number, so even numbers get only an item file and odd ones
    // only a count file. The loop covers 0 to 998 and keeps 999 descriptors open at once.
    for (int n = 0; n <= 998; ++n) {
        const std::string name = numbered(n % 2 ? "~td-cnt" : "~td-adr", n);
        dir.write(name, "");
        held.push_back(std::make_unique<HeldFile>(dir.file(name)));
    }
    EXPECT_FALSE(store.createWorkFiles());
    dir.write("~td-cnt.999", ""); // 999 is never used anyway
    held.pop_back();              // the copy that held 998 ends
    // The last lock dropped was on "~td-adr.998". The file itself is still there, so this succeeds
    // because an unlocked leftover may be taken over, not because the name is unused.
    EXPECT_TRUE(store.createWorkFiles());
    EXPECT_EQ(store.countFilePath(), dir.file("~td-cnt.998"));
}

// This copy's own pair stays locked while it lives, through the count file's rewrites.
TEST_F(OccurrenceStoreTest, OwnPairIsHeldThroughRewrites)
{
    ASSERT_TRUE(store.createWorkFiles());
    // Tries to take the lock through a descriptor of its own, as another copy would. A refusal
    // means the file is held. If the lock is granted instead, closing the descriptor gives it up
    // again, so the probe leaves nothing behind.
    auto lockedByOther = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const bool held = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return held;
    };
    EXPECT_TRUE(lockedByOther(store.countFilePath()));
    EXPECT_TRUE(lockedByOther(store.itemFilePath()));
    store.resetCounts();
    store.incrementAddressCount("1.2.3.4");
    ASSERT_TRUE(flush());
    EXPECT_NE(dir.read("~td-cnt.000").find("[1.2.3.4]"), std::string::npos);
    // Checked again after the flush has rewritten the count file. If the rewrite put a new file in
    // place without locking it, another copy could take the number while this one still runs.
    EXPECT_TRUE(lockedByOther(store.countFilePath()));
    EXPECT_TRUE(lockedByOther(store.itemFilePath()));
    store.deleteWorkFiles();
}

TEST_F(OccurrenceStoreTest, CountsAddressesByTheirNormalFormAndNamesWithoutCase)
{
    ASSERT_TRUE(store.createWorkFiles());
    store.resetCounts();
    struct Step
    {
        bool address;
        const char* item;
        long expected;
    };
    const Step steps[] = {
        {true,  "1.2.3.4",         1},
        {true,  "1.2.3.4",         2},
        {true,  "1.2.3.4",         3},
        {true,  "010.001.002.003", 1},
        {true,  "8.1.2.3",         2},
        {true,  "300.1.1.1",       1},
        {true,  "1.2.3.08",        1},
        {false, "Host.Example",    1},
        {false, "host.example",    2},
        {false, "HOST.EXAMPLE",    3},
        {false, "other.example",   1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.item);
        EXPECT_EQ(step.address ? store.incrementAddressCount(step.item)
                               : store.incrementNameCount(step.item),
                  step.expected);
    }
    EXPECT_EQ(store.addressCount("1.2.3.4"), 3);
    EXPECT_EQ(store.addressCount("010.1.2.3"), 2);
    // An item that was never counted reads as 0.
    EXPECT_EQ(store.addressCount("9.9.9.9"), 0);
    EXPECT_EQ(store.nameCount("host.EXAMPLE"), 3);
    EXPECT_EQ(store.nameCount("absent.example"), 0);

    // The count file mirrors the counts once the operation's changes are written.
    EXPECT_TRUE(flush());
    // Drops the profile index, so that the direct profile read below has to come from the file
    // just written.
    profileResetForTests();
    EXPECT_EQ(store.addressCount("8.1.2.3"), 2);
    EXPECT_EQ(getPrivateProfileInt("1.2.3.4", "count", 0, store.countFilePath().c_str()), 3);
    EXPECT_EQ(store.nameCount("Host.Example"), 3);

    store.resetCounts();
    EXPECT_EQ(store.addressCount("1.2.3.4"), 0);
    EXPECT_EQ(store.incrementAddressCount("1.2.3.4"), 1);
    store.resetCounts();
    // The count made after the first reset is wiped by the second one before any flush, so the
    // file goes back to its two empty lines and never shows it.
    EXPECT_TRUE(flush());
    EXPECT_EQ(dir.read(std::filesystem::path(store.countFilePath()).filename()), "\r\n\r\n");
}

TEST_F(OccurrenceStoreTest, CountsEveryFormOfAnItemUnderOneKey)
{
    ASSERT_TRUE(store.createWorkFiles());
    store.resetCounts();
    struct Row
    {
        // Chooses between the address and the name calls, which turn the same text into keys
        // differently.
        bool address;
        std::vector<const char*> forms; // each counted once, all under the first one's key
    };
    // Zero-padded forms around the old 256-byte key room and beyond the batch's 600.
    const std::string zeros = std::string(300, '0');
    const std::string padded255 = "10.0.0." + std::string(246, '0') + "34"; // octal 034
    const std::string padded256 = "10.0.0." + std::string(247, '0') + "34";
    const std::string padded309 = "10.0.0." + zeros + "34";
    const std::string padded611 = zeros + zeros + "12.0.0.034"; // octal 012
    // The rows keep bare pointers into the strings above, so those strings must outlive them.
    const std::vector<Row> rows = {
        {true,  {"1.2.3.4", "001.002.003.004", "1.2.3.04", " 1.2.3.4"}                            },
        {true,
         {"10.0.0.28", padded255.c_str(), padded256.c_str(), padded309.c_str(), padded611.c_str()}},
        {true,  {"0.0.0.0", "00.0.0.000"}                                                         },
        {true,  {"255.255.255.255", "0377.0377.0377.0377"}                                        },
        {true,  {"1.2.3.300", "1.2.3.300"}                                                        }, // no address: its text
        {false, {"Mixed.Case.Example", "mixed.case.example", "MIXED.CASE.EXAMPLE"}                },
        {false, {"10.0.0.1", "10.0.0.1"}                                                          },
        {false, {"010.0.0.1"}                                                                     }, // a name is not normalised
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.forms.front());
        // Starts at 0 for every row, so no two rows may lead to the same key. Within a row the
        // count must rise by one with each form, which proves that the forms share a key.
        long expected = 0;
        for (const char* form : row.forms) {
            SCOPED_TRACE(form);
            ++expected;
            EXPECT_EQ(row.address ? store.incrementAddressCount(form)
                                  : store.incrementNameCount(form),
                      expected);
        }
        // Read only after all forms are counted, so every form must give the row's total and not
        // the count at its own turn.
        for (const char* form : row.forms) {
            EXPECT_EQ(row.address ? store.addressCount(form) : store.nameCount(form), expected);
        }
    }
    EXPECT_EQ(store.nameCount("10.0.0.1"), 2);
    EXPECT_EQ(store.addressCount("10.0.0.1"), 2); // one section name, whichever batch counted it
    EXPECT_EQ(store.addressCount("1.2.3.5"), 0);
    // The trailing dot is part of the name, so this is another key and has no count.
    EXPECT_EQ(store.nameCount("mixed.case.example."), 0);
}

TEST_F(OccurrenceStoreTest, CountsManyAtOnceAsOneAtATime)
{
    ASSERT_TRUE(store.createWorkFiles());
    store.resetCounts();
    using Keys = std::vector<std::vector<const char*>>; // the forms of each key
    const std::string padded = "10.0.0." + std::string(300, '0') + "34";
    struct Row
    {
        bool address;
        Keys keys;
        std::size_t items; // forms taken in turn, past the lengths counted at once (16, 64)
    };
    const Row rows[] = {
        {true,
         {{"1.2.3.4", "001.002.003.004"},
          {"10.0.0.28", padded.c_str()},
          {"1.2.3.300"},
          {"9.9.9.9"}},
         150},
        {false,
         {{"A.Example", "a.example", " A.EXAMPLE"},
          {"b.example"},
          {"C.example\t", "c.EXAMPLE"},
          {"d.example"},
          {"10.0.0.1"}},
         70 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address ? "addresses" : "names");
        std::vector<const char*> items;
        std::vector<long> expected;
        // Running totals per key, the reference for the store. They start at 0, which holds
        // because the two rows share no key and the counts were reset once above.
        std::vector<long> seen(row.keys.size(), 0);
        for (std::size_t i = 0; i < row.items; ++i) {
            const std::size_t k = (i * 7 + i / 5) % row.keys.size();
            items.push_back(row.keys[k][i % row.keys[k].size()]);
            expected.push_back(++seen[k]);
        }
        // Real results here are at least 1, so a slot that a call leaves unwritten shows up as -1.
        std::vector<long> counts(items.size(), -1);
        std::vector<long> read(items.size(), -1);
        if (row.address) {
            store.incrementAddressCounts(items.data(), items.size(), counts.data());
            store.addressCounts(items.data(), items.size(), read.data());
        } else {
            store.incrementNameCounts(items.data(), items.size(), counts.data());
            store.nameCounts(items.data(), items.size(), read.data());
        }
        // Each slot must hold the count as it stood right after its own item, not the key's final
        // total, even when a key comes up several times in one call.
        EXPECT_EQ(counts, expected);
        // Read back many at once, each form gives its key's count.
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(read[i],
                      row.address ? store.addressCount(items[i]) : store.nameCount(items[i]))
                << items[i];
        }
        // Asking by the first form must give the total of all forms together.
        for (std::size_t k = 0; k < row.keys.size(); ++k) {
            const char* key = row.keys[k][0];
            EXPECT_EQ(row.address ? store.addressCount(key) : store.nameCount(key), seen[k]);
        }
    }
}

TEST_F(OccurrenceStoreTest, WritesTheCountFileFromTheCountsAtTheFlush)
{
    ASSERT_TRUE(store.createWorkFiles());
    store.resetCounts();
    // More items than the table's first room, so that it grows while counting.
    constexpr int kAddresses = 10'000;
    constexpr int kNames = 3'000;
    char text[64];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kAddresses; ++i) {
            // Address i is counted in 1 + i % 3 of the three rounds, so the addresses end with
            // counts 1, 2, 3, 1, 2, 3 and so on.
            if (round < 1 + i % 3) {
                // Spreads i over the last three parts: 9999 is 39 * 256 + 15 and gives 10.0.39.15.
                std::snprintf(text, sizeof text, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
                store.incrementAddressCount(text);
            }
        }
        for (int i = 0; i < kNames; ++i) {
            // The middle round spells the names in another case, so a total of 3 needs all the
            // spellings to meet in one key.
            std::snprintf(text, sizeof text, round % 2 ? "HOST-%d.Example" : "host-%d.example", i);
            store.incrementNameCount(text);
        }
    }
    // The bracket would end the section name early in the file. The item is therefore counted in
    // the table and left out when the file is written.
    EXPECT_EQ(store.incrementNameCount("odd]name"), 1);
    EXPECT_EQ(store.incrementNameCount("odd]name"), 2); // counted, though no section can hold it
    EXPECT_TRUE(flush());

    // Read back from the file, not from the table.
    profileResetForTests();
    const std::string path = store.countFilePath();
    // The default "missing" tells a section that is not there from one with a count.
    auto stored = [&](const char* section) {
        char value[20];
        getPrivateProfileString(section, "count", "missing", value, sizeof value, path.c_str());
        return std::string(value);
    };
    // A step of 37 leaves remainder 1 when divided by 3, so the samples go through the expected
    // counts 1, 2 and 3 in turn.
    for (int i = 0; i < kAddresses; i += 37) {
        SCOPED_TRACE(i);
        std::snprintf(text, sizeof text, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
        EXPECT_EQ(stored(text), std::to_string(1 + i % 3));
    }
    for (int i = 0; i < kNames; i += 29) {
        SCOPED_TRACE(i);
        std::snprintf(text, sizeof text, "Host-%d.EXAMPLE", i);
        EXPECT_EQ(stored(text), "3");
    }
    EXPECT_EQ(stored("10.0.0.0"), "1");
    // "odd" is what a line "[odd]name]" would be read as, so a half-written section would be found
    // here.
    EXPECT_EQ(stored("odd"), "missing");
    const std::string file = dir.read(std::filesystem::path(path).filename());
    // A result of 0 means the file starts with this text. After the two empty lines the sections
    // stand in the order in which they were first counted, not sorted and with no line between
    // them.
    EXPECT_EQ(file.rfind("\r\n\r\n[10.0.0.0]\r\ncount=1\r\n[10.0.0.1]\r\ncount=2\r\n", 0), 0u);
    EXPECT_EQ(file.find("odd"), std::string::npos);

    // Counting goes on from the table; a reset empties table and file.
    EXPECT_EQ(store.incrementAddressCount("10.0.0.1"), 3);
    store.resetCounts();
    EXPECT_EQ(store.addressCount("10.0.0.1"), 0);
    EXPECT_EQ(store.nameCount("host-1.example"), 0);
    EXPECT_TRUE(flush());
    EXPECT_EQ(dir.read(std::filesystem::path(path).filename()), "\r\n\r\n");
}

TEST_F(OccurrenceStoreTest, PathsTakeALongWorkingDirectoryWhole)
{
    std::filesystem::path deep = dir.path();
    // Six parts of 60 characters and their separators add 366 characters to the base path, so a
    // path kept in a short fixed buffer would be cut.
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(60, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(deep);
    // The fixture built the store before this change of directory, yet the files are expected
    // here: the store reads the working directory in createWorkFiles(), not when it is built.
    test::ScopedChdir in(deep);
    ASSERT_TRUE(store.createWorkFiles());
    EXPECT_EQ(store.countFilePath(), (deep / "~td-cnt.000").string());
    EXPECT_EQ(store.incrementNameCount("a.test"), 1);
    EXPECT_TRUE(flush());
    EXPECT_EQ(fileLength(store.countFilePath().c_str()), 4 + 19); // "[a.test]\r\ncount=1\r\n"
}

TEST_F(OccurrenceStoreTest, MeasuresFileLengths)
{
    dir.write("five", "12345");
    dir.write("empty", "");
    struct Row
    {
        std::string path;
        long long expected;
    };
    // A missing file and a directory both measure 0, the same as an empty file, so a caller cannot
    // tell these apart by the length.
    const Row rows[] = {
        {dir.file("five"),    5},
        {dir.file("empty"),   0},
        {dir.file("missing"), 0},
        {dir.path().string(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(fileLength(row.path.c_str()), row.expected);
    }
}

} // namespace
} // namespace tandril
