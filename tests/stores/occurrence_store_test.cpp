// The work files' numbers and exclusive creation, and the occurrence counts.
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tandril {
namespace {

class OccurrenceStoreTest : public ::testing::Test
{
protected:
    OccurrenceStoreTest() : cd(dir.path()) {}
    static std::string numbered(const char* stem, int n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "%s.%03d", stem, n);
        return name;
    }

    // The counts written to the count file, as at an operation's end.
    bool flush() { return store.writeCounts() && profileFlush(store.countFilePath().c_str()); }

    test::TempDir dir;
    test::ScopedChdir cd;
    OccurrenceStore store;
};

TEST_F(OccurrenceStoreTest, TakesTheFirstNumberWhereNeitherFileExists)
{
    struct Row
    {
        const char* reason;
        void (*plant)(const test::TempDir&);
        int expected;
    };
    const Row rows[] = {
        {"empty directory",                [](const test::TempDir&) {},                                 0},
        {"count file 000 exists",          [](const test::TempDir& d) { d.write("~td-cnt.000", ""); },  1},
        {"item file 000 exists",           [](const test::TempDir& d) { d.write("~td-adr.000", "x"); }, 1},
        {"000 and 001 taken",
         [](const test::TempDir& d) {
             d.write("~td-cnt.000", "");
             d.write("~td-adr.001", "");
         },                                                                                             2},
        {"a planted link to another file",
         [](const test::TempDir& d) {
             d.write("victim", "keep");
             std::filesystem::create_symlink(d.file("victim"), d.file("~td-cnt.000"));
         },                                                                                             1},
        {"a dangling link",
         [](const test::TempDir& d) {
             std::filesystem::create_symlink(d.file("nowhere"), d.file("~td-adr.000"));
         },                                                                                             1},
        {"a directory",
         [](const test::TempDir& d) { std::filesystem::create_directory(d.file("~td-cnt.000")); },
         1                                                                                               },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        test::TempDir here;
        test::ScopedChdir in(here.path());
        OccurrenceStore store; // this row's directory
        row.plant(here);
        ASSERT_TRUE(store.createWorkFiles());
        EXPECT_EQ(store.countFilePath(), here.file(numbered("~td-cnt", row.expected)));
        EXPECT_EQ(store.itemFilePath(), here.file(numbered("~td-adr", row.expected)));
        EXPECT_EQ(here.read(numbered("~td-cnt", row.expected)), "\r\n\r\n");
        EXPECT_EQ(here.read(numbered("~td-adr", row.expected)), "\r\n\r\n");
        if (std::filesystem::exists(here.file("victim"))) {
            EXPECT_EQ(here.read("victim"), "keep");
        }
        store.deleteWorkFiles();
        EXPECT_FALSE(std::filesystem::exists(store.countFilePath()));
        EXPECT_FALSE(std::filesystem::exists(store.itemFilePath()));
    }
}

TEST_F(OccurrenceStoreTest, FailsWhenEveryNumberIsTaken)
{
    for (int n = 0; n <= 998; ++n) {
        dir.write(numbered(n % 2 ? "~td-cnt" : "~td-adr", n), "");
    }
    EXPECT_FALSE(store.createWorkFiles());
    dir.write("~td-cnt.999", ""); // 999 is never used anyway
    std::filesystem::remove(dir.file(numbered("~td-adr", 998)));
    EXPECT_TRUE(store.createWorkFiles());
    EXPECT_EQ(store.countFilePath(), dir.file("~td-cnt.998"));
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
    EXPECT_EQ(store.addressCount("9.9.9.9"), 0);
    EXPECT_EQ(store.nameCount("host.EXAMPLE"), 3);
    EXPECT_EQ(store.nameCount("absent.example"), 0);

    // The count file mirrors the counts once the operation's changes are written.
    EXPECT_TRUE(flush());
    profileResetForTests();
    EXPECT_EQ(store.addressCount("8.1.2.3"), 2);
    EXPECT_EQ(getPrivateProfileInt("1.2.3.4", "count", 0, store.countFilePath().c_str()), 3);
    EXPECT_EQ(store.nameCount("Host.Example"), 3);

    store.resetCounts();
    EXPECT_EQ(store.addressCount("1.2.3.4"), 0);
    EXPECT_EQ(store.incrementAddressCount("1.2.3.4"), 1);
    store.resetCounts();
    EXPECT_TRUE(flush());
    EXPECT_EQ(dir.read(std::filesystem::path(store.countFilePath()).filename()), "\r\n\r\n");
}

TEST_F(OccurrenceStoreTest, CountsEveryFormOfAnItemUnderOneKey)
{
    ASSERT_TRUE(store.createWorkFiles());
    store.resetCounts();
    struct Row
    {
        bool address;
        std::vector<const char*> forms; // each counted once, all under the first one's key
    };
    const std::vector<Row> rows = {
        {true,  {"1.2.3.4", "001.002.003.004", "1.2.3.04", " 1.2.3.4"}            },
        {true,  {"0.0.0.0", "00.0.0.000"}                                         },
        {true,  {"255.255.255.255", "0377.0377.0377.0377"}                        },
        {true,  {"1.2.3.300", "1.2.3.300"}                                        }, // no address: its text
        {false, {"Mixed.Case.Example", "mixed.case.example", "MIXED.CASE.EXAMPLE"}},
        {false, {"10.0.0.1", "10.0.0.1"}                                          },
        {false, {"010.0.0.1"}                                                     }, // a name is not normalised
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.forms.front());
        long expected = 0;
        for (const char* form : row.forms) {
            SCOPED_TRACE(form);
            ++expected;
            EXPECT_EQ(row.address ? store.incrementAddressCount(form)
                                  : store.incrementNameCount(form),
                      expected);
        }
        for (const char* form : row.forms) {
            EXPECT_EQ(row.address ? store.addressCount(form) : store.nameCount(form), expected);
        }
    }
    EXPECT_EQ(store.nameCount("10.0.0.1"), 2);
    EXPECT_EQ(store.addressCount("10.0.0.1"), 2); // one section name, whichever batch counted it
    EXPECT_EQ(store.addressCount("1.2.3.5"), 0);
    EXPECT_EQ(store.nameCount("mixed.case.example."), 0);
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
            if (round < 1 + i % 3) {
                std::snprintf(text, sizeof text, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
                store.incrementAddressCount(text);
            }
        }
        for (int i = 0; i < kNames; ++i) {
            std::snprintf(text, sizeof text, round % 2 ? "HOST-%d.Example" : "host-%d.example", i);
            store.incrementNameCount(text);
        }
    }
    EXPECT_EQ(store.incrementNameCount("odd]name"), 1);
    EXPECT_EQ(store.incrementNameCount("odd]name"), 2); // counted, though no section can hold it
    EXPECT_TRUE(flush());

    // Read back from the file, not from the table.
    profileResetForTests();
    const std::string path = store.countFilePath();
    auto stored = [&](const char* section) {
        char value[20];
        getPrivateProfileString(section, "count", "missing", value, sizeof value, path.c_str());
        return std::string(value);
    };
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
    EXPECT_EQ(stored("odd"), "missing");
    const std::string file = dir.read(std::filesystem::path(path).filename());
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
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(60, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(deep);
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
