// The work files' numbers and exclusive creation, and the occurrence counts.
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace tandril {
namespace {

class OccurrenceStoreTest : public ::testing::Test
{
protected:
    OccurrenceStoreTest() : cd(dir.path())
    {
        profileResetForTests();
        resetOccurrenceStoreForTests();
    }
    ~OccurrenceStoreTest() override
    {
        profileResetForTests();
        resetOccurrenceStoreForTests();
    }
    static std::string numbered(const char* stem, int n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "%s.%03d", stem, n);
        return name;
    }

    test::TempDir dir;
    test::ScopedChdir cd;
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
        resetOccurrenceStoreForTests();
        row.plant(here);
        ASSERT_TRUE(createWorkFiles());
        EXPECT_EQ(countFilePath(), here.file(numbered("~td-cnt", row.expected)));
        EXPECT_EQ(itemFilePath(), here.file(numbered("~td-adr", row.expected)));
        EXPECT_EQ(here.read(numbered("~td-cnt", row.expected)), "\r\n\r\n");
        EXPECT_EQ(here.read(numbered("~td-adr", row.expected)), "\r\n\r\n");
        if (std::filesystem::exists(here.file("victim"))) {
            EXPECT_EQ(here.read("victim"), "keep");
        }
        deleteWorkFiles();
        EXPECT_FALSE(std::filesystem::exists(countFilePath()));
        EXPECT_FALSE(std::filesystem::exists(itemFilePath()));
    }
}

TEST_F(OccurrenceStoreTest, FailsWhenEveryNumberIsTaken)
{
    for (int n = 0; n <= 998; ++n) {
        dir.write(numbered(n % 2 ? "~td-cnt" : "~td-adr", n), "");
    }
    EXPECT_FALSE(createWorkFiles());
    dir.write("~td-cnt.999", ""); // 999 is never used anyway
    std::filesystem::remove(dir.file(numbered("~td-adr", 998)));
    EXPECT_TRUE(createWorkFiles());
    EXPECT_EQ(countFilePath(), dir.file("~td-cnt.998"));
}

TEST_F(OccurrenceStoreTest, CountsAddressesByTheirNormalFormAndNamesWithoutCase)
{
    ASSERT_TRUE(createWorkFiles());
    resetCounts();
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
        EXPECT_EQ(step.address ? incrementAddressCount(step.item) : incrementNameCount(step.item),
                  step.expected);
    }
    EXPECT_EQ(addressCount("1.2.3.4"), 3);
    EXPECT_EQ(addressCount("010.1.2.3"), 2);
    EXPECT_EQ(addressCount("9.9.9.9"), 0);
    EXPECT_EQ(nameCount("host.EXAMPLE"), 3);
    EXPECT_EQ(nameCount("absent.example"), 0);

    // The count file mirrors the counts once the operation's changes are written.
    EXPECT_TRUE(profileFlushAll());
    profileResetForTests();
    EXPECT_EQ(addressCount("8.1.2.3"), 2);
    EXPECT_EQ(getPrivateProfileInt("1.2.3.4", "count", 0, countFilePath().c_str()), 3);
    EXPECT_EQ(nameCount("Host.Example"), 3);

    resetCounts();
    EXPECT_EQ(addressCount("1.2.3.4"), 0);
    EXPECT_EQ(incrementAddressCount("1.2.3.4"), 1);
    resetCounts();
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read(std::filesystem::path(countFilePath()).filename()), "\r\n\r\n");
}

TEST_F(OccurrenceStoreTest, PathsTakeALongWorkingDirectoryWhole)
{
    std::filesystem::path deep = dir.path();
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(60, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(deep);
    test::ScopedChdir in(deep);
    resetOccurrenceStoreForTests();
    ASSERT_TRUE(createWorkFiles());
    EXPECT_EQ(countFilePath(), (deep / "~td-cnt.000").string());
    EXPECT_EQ(incrementNameCount("a.test"), 1);
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(fileLength(countFilePath().c_str()), 4 + 19); // "[a.test]\r\ncount=1\r\n"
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
