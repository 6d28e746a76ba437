// The lookup cache: the header, version checks, freshness, what reads as no entry, and the
// cache that turns itself off when its file cannot be created.
#include "stores/lookup_cache.h"
#include "stores/profile.h"
#include "tests/support/temp_dir.h"
#include "window/clock.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace tandril {
namespace {

// Each test runs a cache over an ini file in its own temporary directory, with a manual clock that
// makes ages and pauses exact. The cache goes through the profile calls, which keep an index in
// memory, so tests that put a file in place directly drop that index with profileResetForTests()
// when it may already be loaded. Writing a fresh header costs one pause of 2200 ms, so the growth
// of pausedMs() tells how many times the cache tried to start its file anew. A fetch reports a hit
// or a miss by its result, but fills the caller's buffer either way.
constexpr const char* kHeader =
    "[New Cache File]\r\n[general]\r\nversion=Tandril 1.11\r\n\r\n\r\n\r\n";
// The same moment as the 1700000000 written in the entries below, which therefore have age 0 until
// a test moves the clock.
constexpr std::int64_t kT = 1'700'000'000;

class LookupCacheTest : public ::testing::Test
{
protected:
    LookupCacheTest() : cd(dir.path()) {}
    // A cache file holding the header and the given sections.
    void writeCache(const std::string& body, const char* header = kHeader)
    {
        dir.write("~cache2.ini", std::string(header) + body);
    }
    static std::string
    entry(const char* section, const char* key, const char* value, const char* time)
    {
        std::string s = std::string("[") + section + "]\r\n" + key + "=" + value + "\r\n";
        // A null time leaves the line out, while "" writes "time=" with no value. The cache treats
        // the two differently, as WhatReadsAsNoEntry shows.
        if (time) {
            s += std::string("time=") + time + "\r\n";
        }
        return s;
    }

    // The order of these members matters. The directory must exist and be entered before the cache
    // is built, because the cache fixes its path from the working directory at that point.
    // Destruction runs the other way, so the directory is left before it is removed.
    test::TempDir dir;
    test::ScopedChdir cd;
    ManualClock clock{kT};
    LookupCache cache{clock}; // the working directory's cache file
};

// The first fetch finds no file, writes the header and pauses. The second finds a good version and
// adds no pause, so the total stays at 2200.
TEST_F(LookupCacheTest, FirstStartWritesTheHeaderAndPausesOnce)
{
    EXPECT_EQ(cache.path(), dir.file("~cache2.ini"));
    char name[600];
    EXPECT_FALSE(cache.fetchName("1.2.3.4", name, sizeof name));
    EXPECT_EQ(dir.read("~cache2.ini"), kHeader);
    EXPECT_EQ(clock.pausedMs(), 2200);
    EXPECT_FALSE(cache.fetchName("1.2.3.4", name, sizeof name));
    EXPECT_EQ(clock.pausedMs(), 2200);
}

TEST_F(LookupCacheTest, AnyOtherVersionResetsTheFile)
{
    const std::string stored = entry("1.2.3.4", "name", "host.test", "1700000000");
    struct Row
    {
        const char* header;
        bool reset;
    };
    // The version value must match exactly, case included, but section and key names ignore case,
    // blanks around the value are dropped and bare newlines will do. A version line under another
    // section counts as missing, which resets the file like a wrong one.
    const Row rows[] = {
        {kHeader,                                        false},
        {"[general]\nversion=Tandril 1.11\n",            false},
        {"[GENERAL]\r\nVERSION = Tandril 1.11 \r\n",     false},
        {"[general]\r\nversion=Tandril 1.10\r\n",        true },
        {"[general]\r\nversion=tandril 1.11\r\n",        true },
        {"[general]\r\nversion=Tandril 1.11 beta\r\n",   true },
        {"[general]\r\nversion=\r\n",                    true },
        {"[general]\r\n",                                true },
        {"[New Cache File]\r\nversion=Tandril 1.11\r\n", true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        profileResetForTests();
        writeCache(stored, row.header);
        // The clock's total runs on from row to row, so each row looks at the difference.
        const std::int64_t paused = clock.pausedMs();
        cache.ensureCacheFile();
        EXPECT_EQ(clock.pausedMs() - paused, row.reset ? 2200 : 0);
        char name[600];
        // The stored entry has age 0, so only a reset can make this miss: the reset throws away
        // all entries along with the old version.
        EXPECT_EQ(cache.fetchName("1.2.3.4", name, sizeof name), !row.reset);
        if (row.reset) {
            EXPECT_EQ(dir.read("~cache2.ini"), kHeader);
        }
    }
}

// The cache remembers that the version was good so as not to check it on each fetch. Each row
// changes the file by another route, and each must make the cache forget that and check again.
TEST_F(LookupCacheTest, AVersionMarkChangedAfterItWasCheckedIsStillNoticed)
{
    const std::string stored = entry("1.2.3.4", "name", "host.test", "1700000000");
    const std::string wrong = "[general]\r\nversion=Tandril 1.10\r\n" + stored;
    struct Row
    {
        const char* how;
        std::function<void()> change;
    };
    const std::string path = dir.file("~cache2.ini");
    const Row rows[] = {
        {"written through the profile call",
         [&] { writePrivateProfileString("general", "version", "Tandril 1.12", path.c_str()); }        },
        {"another copy's file, seen when an operation starts",
         [&] {
             // The wrong file is written beside the real one and renamed over it, so the path
             // leads to a different file at once. The change is looked for when an operation
             // begins, hence the call after the rename.
             dir.write("~cache2.ini.new", wrong);
             std::filesystem::rename(path + ".new", path);
             profileBeginOperation();
         }                                                                                             },
        {"the index dropped and read anew",
         [&] {
             dir.write("~cache2.ini", wrong);
             profileResetForTests();
         }                                                                                             },
        {"the file deleted by its own program",                [&] { profileDeleteFile(path.c_str()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        profileResetForTests();
        writeCache(stored);
        char name[600];
        EXPECT_TRUE(cache.fetchName("1.2.3.4", name, sizeof name));
        EXPECT_TRUE(cache.fetchName("1.2.3.4", name, sizeof name)); // checked once, then remembered
        const std::int64_t paused = clock.pausedMs();
        row.change();
        // Even in the first row, where only the version line changed and the entry itself is
        // intact, the fetch misses, because the whole file is replaced by the bare header.
        EXPECT_FALSE(cache.fetchName("1.2.3.4", name, sizeof name));
        EXPECT_EQ(clock.pausedMs() - paused, 2200);
        EXPECT_EQ(dir.read("~cache2.ini"), kHeader);
    }
}

// A value with a line break would spill into further lines of the ini file, so the store refuses
// it. The time must then stay as it was, or the old value would pass for a fresh answer. With
// 1600000000 still in place, its age remains 100,000,000 seconds.
TEST_F(LookupCacheTest, AStoreWhoseValueCannotBeWrittenLeavesTheTimeAlone)
{
    writeCache(entry("1.2.3.4", "name", "old.test", "1600000000")
               + entry("Host.Test", "address", "1.2.3.4", "1600000000"));
    EXPECT_FALSE(cache.storeName("1.2.3.4", "two\r\nlines"));
    EXPECT_FALSE(cache.storeAddress("host.test", "5.6.7.8\n[x]"));
    const std::string path = dir.file("~cache2.ini");
    char text[600];
    getPrivateProfileString("1.2.3.4", "time", "", text, sizeof text, path.c_str());
    EXPECT_STREQ(text, "1600000000");
    getPrivateProfileString("1.2.3.4", "name", "", text, sizeof text, path.c_str());
    EXPECT_STREQ(text, "old.test");
    getPrivateProfileString("host.test", "time", "", text, sizeof text, path.c_str());
    EXPECT_STREQ(text, "1600000000");
    // A value that can be written changes both lines, and the time becomes the clock's 1700000000.
    EXPECT_TRUE(cache.storeName("1.2.3.4", "new.test"));
    getPrivateProfileString("1.2.3.4", "time", "", text, sizeof text, path.c_str());
    EXPECT_STREQ(text, "1700000000");
}

TEST_F(LookupCacheTest, AnEntryIsFreshForExactlyTheDuration)
{
    struct Row
    {
        int duration;
        std::int64_t age;
        bool hit;
    };
    // An entry is a hit while its age is no more than the duration: 7200 of 7200 seconds still
    // hits, 7201 does not. Duration 0 serves an entry only within the second it was stored. An age
    // of -5000, a stamp in the future, counts as fresh.
    const Row rows[] = {
        {7200, 7200,  true },
        {7200, 7201,  false},
        {0,    0,     true },
        {0,    1,     false},
        {60,   -5000, true },
        {3600, 0,     true },
        {3600, 1,     true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.duration) + " " + std::to_string(row.age));
        cache.setDurationSeconds(row.duration);
        // The clock goes back to kT before storing, so both entries are stamped kT, and then moves
        // on by the row's age. Without this, a row would start from the previous row's time.
        clock.set(kT);
        ASSERT_TRUE(cache.storeName("10.0.0.1", "ten.test"));
        ASSERT_TRUE(cache.storeAddress("Ten.Test", "10.0.0.1"));
        clock.set(kT + row.age);
        char name[600];
        char address[20];
        EXPECT_EQ(cache.fetchName("10.0.0.1", name, sizeof name), row.hit);
        // The old text is delivered on a miss too, so the result alone tells whether it may be
        // used.
        EXPECT_STREQ(name, "ten.test");
        EXPECT_EQ(cache.fetchAddress("ten.test", address, sizeof address), row.hit);
        EXPECT_STREQ(address, "10.0.0.1");
    }
}

TEST_F(LookupCacheTest, WhatReadsAsNoEntry)
{
    writeCache(
        entry("1.1.1.1", "name", "unknown", "1700000000")
        + entry("1.1.1.2", "name", "", "1700000000") + entry("1.1.1.3", "name", "ok.test", "")
        + entry("1.1.1.4", "name", "ok.test", nullptr) + entry("1.1.1.5", "name", "ok.test", "soon")
        + entry("1.1.1.6", "name", "ok.test", "  1700000000xyz")
        + entry("zero.test", "address", "0.0.0.0", "1700000000")
        + entry("zeros.test", "address", "000.0.00.0", "1700000000")
        + entry("octal.test", "address", "010.001.002.003", "1700000000")
        + entry("empty.test", "address", "", "1700000000"));
    struct Row
    {
        const char* item;
        bool reverse;
        bool hit;
        const char* text;
    };
    const Row rows[] = {
        {"1.1.1.1",    true,  false, "unknown"},
        {"1.1.1.2",    true,  false, ""       },
        {"1.1.1.3",    true,  false, "ok.test"},
        {"1.1.1.4",    true,  false, "ok.test"},
        {"1.1.1.5",    true,  false, "ok.test"},
        {"1.1.1.6",    true,  true,  "ok.test"},
        {"9.9.9.9",    true,  false, "unknown"},
        {"zero.test",  false, false, "0.0.0.0"},
        {"zeros.test", false, false, "0.0.0.0"},
        {"octal.test", false, true,  "8.1.2.3"},
        {"OCTAL.TEST", false, true,  "8.1.2.3"},
        {"empty.test", false, false, ""       },
        {"none.test",  false, false, "0.0.0.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        char text[600];
        const bool hit = row.reverse ? cache.fetchName(row.item, text, sizeof text)
                                     : cache.fetchAddress(row.item, text, 90);
        EXPECT_EQ(hit, row.hit);
        EXPECT_STREQ(text, row.text);
    }
    // A missing time reads as 0: fresh only when the duration reaches back to the epoch.
    cache.setDurationSeconds(2'000'000'000);
    char name[600];
    EXPECT_TRUE(cache.fetchName("1.1.1.4", name, sizeof name));
    // "soon" reads as 0 as well, so the age is 1,700,000,000 seconds, within the 2,000,000,000
    // allowed.
    EXPECT_TRUE(cache.fetchName("1.1.1.5", name, sizeof name));
    EXPECT_FALSE(cache.fetchName("1.1.1.3", name, sizeof name)); // empty time
}

TEST_F(LookupCacheTest, AddressFormsAndNameCasesShareEntries)
{
    ASSERT_TRUE(cache.storeName("010.001.002.003", "eight.test"));
    ASSERT_TRUE(cache.storeAddress("Mixed.Case.Test", "192.168.001.010"));
    char text[600];
    EXPECT_TRUE(cache.fetchName("8.1.2.3", text, sizeof text));
    EXPECT_STREQ(text, "eight.test");
    EXPECT_TRUE(cache.fetchAddress("mixed.case.TEST", text, 20));
    EXPECT_STREQ(text, "192.168.1.8");
    // Flushed first, because the checks below read the file itself and not the profile index. The
    // section keeps the case in which the name was stored, although fetches ignore case.
    EXPECT_TRUE(profileFlush(cache.path().c_str()));
    const std::string file = dir.read("~cache2.ini");
    EXPECT_NE(file.find("[8.1.2.3]\r\nname=eight.test\r\ntime=1700000000\r\n"), std::string::npos);
    EXPECT_NE(file.find("[Mixed.Case.Test]\r\naddress=192.168.1.8\r\ntime=1700000000\r\n"),
              std::string::npos);
}

TEST_F(LookupCacheTest, FetchesCutToTheirBuffers)
{
    const std::string longAddress = "1234567890123456789012345.1.1.1"; // not normalisable
    ASSERT_TRUE(cache.storeAddress("long.test", longAddress.c_str()));
    ASSERT_TRUE(cache.storeName("1.2.3.4", "abcdefghijklmnopqrstuvwxyz"));
    char text[32];
    // The array is longer than the size passed on, and the '#' filling shows any write past that
    // size.
    std::memset(text, '#', sizeof text);
    EXPECT_TRUE(cache.fetchAddress("long.test", text, 20));
    // An address fills its buffer up to the terminator: size 20 leaves 19 characters. A name stops
    // one character earlier, so size 12 gives the ten letters checked below.
    EXPECT_EQ(std::string(text), longAddress.substr(0, 19));
    EXPECT_EQ(text[20], '#');
    std::memset(text, '#', sizeof text);
    EXPECT_TRUE(cache.fetchName("1.2.3.4", text, 12));
    EXPECT_STREQ(text, "abcdefghij"); // size - 2 characters
    EXPECT_EQ(text[12], '#');
}

TEST_F(LookupCacheTest, ACacheThatCannotBeCreatedIsOffUntilTheNextOperation)
{
    test::TempDir gone;
    std::optional<LookupCache> goneCache;
    {
        // The cache takes its path inside this scope and keeps it. Leaving the scope returns to
        // the fixture's directory, after which the other one can be removed from under the cache.
        test::ScopedChdir into(gone.path());
        goneCache.emplace(clock);
        ASSERT_EQ(goneCache->path(), gone.file("~cache2.ini"));
    }
    LookupCache& cache = *goneCache; // shadows the working directory's
    std::filesystem::remove_all(gone.path());
    char text[600];
    EXPECT_FALSE(cache.fetchName("1.2.3.4", text, sizeof text));
    EXPECT_EQ(clock.pausedMs(), 2200);
    // The first failure turned the cache off, so these twenty calls fail at once with no further
    // pause. If each tried to create the file again, each would cost 2200 ms.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(cache.storeName("1.2.3.4", "host.test"));
        EXPECT_FALSE(cache.storeAddress("host.test", "1.2.3.4"));
        EXPECT_FALSE(cache.fetchName("1.2.3.4", text, sizeof text));
        EXPECT_FALSE(cache.fetchAddress("host.test", text, 20));
        EXPECT_STREQ(text, "0.0.0.0");
    }
    EXPECT_EQ(clock.pausedMs(), 2200);

    // The next operation tries again, and succeeds once the directory is back.
    std::filesystem::create_directories(gone.path());
    // beginOperation() lifts the off state. The file is then created with one more pause, which
    // brings the total to 4400.
    cache.beginOperation();
    EXPECT_TRUE(cache.storeName("1.2.3.4", "host.test"));
    EXPECT_TRUE(cache.fetchName("1.2.3.4", text, sizeof text));
    EXPECT_EQ(clock.pausedMs(), 4400);

    // A path component that is a regular file: the same.
    std::filesystem::remove_all(gone.path());
    dir.write("blocker", "x");
    // The link takes the directory's place but leads through a regular file, so nothing can be
    // created below it. Two stores add one pause between them, 6600 in all, since the second finds
    // the cache already off.
    std::filesystem::create_symlink(dir.file("blocker") + "/sub", gone.path());
    profileResetForTests();
    cache.beginOperation();
    EXPECT_FALSE(cache.storeName("1.2.3.4", "host.test"));
    EXPECT_FALSE(cache.storeName("1.2.3.4", "host.test"));
    EXPECT_EQ(clock.pausedMs(), 6600);
}

TEST_F(LookupCacheTest, FetchesAndStoresFromTwoThreads)
{
    // The file is created before the second thread starts, so the two threads do not meet over its
    // creation.
    cache.ensureCacheFile();
    std::thread stores([this] {
        for (int i = 0; i < 500; ++i) {
            const std::string a = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            EXPECT_TRUE(cache.storeName(a.c_str(), ("h" + std::to_string(i) + ".test").c_str()));
        }
    });
    int hits = 0;
    for (int i = 0; i < 500; ++i) {
        char name[600];
        const std::string a = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        // The fetch may run before the other thread has stored this address, so a miss is allowed.
        // A hit must carry the name that belongs to the address.
        if (cache.fetchName(a.c_str(), name, sizeof name)) {
            ++hits;
            EXPECT_EQ(std::string(name), "h" + std::to_string(i) + ".test");
        }
    }
    stores.join();
    EXPECT_LE(hits, 500);
    char name[600];
    // After the join every store is done, so the last address must be found.
    EXPECT_TRUE(cache.fetchName("10.0.1.249", name, sizeof name));
}

// IPv6 entries: a reverse entry is keyed by the address's RFC 5952 text, whatever form it
// came in; a name's AAAA answer sits beside its A answer and never answers an IPv4 fetch.
TEST_F(LookupCacheTest, Ipv6EntriesAreKeyedByTheirCanonicalTextApartFromIpv4Ones)
{
    // Stored in its long form, the address is found by its shortest text and by the half-shortened
    // "2001:db8:0::0:1". The neighbour ending in 2 has no entry.
    EXPECT_TRUE(cache.storeName("2001:0DB8:0:0:0:0:0:1", "six.example"));
    char name[600];
    EXPECT_TRUE(cache.fetchName("2001:db8::1", name, sizeof name));
    EXPECT_STREQ(name, "six.example");
    EXPECT_TRUE(cache.fetchName("2001:db8:0::0:1", name, sizeof name));
    EXPECT_FALSE(cache.fetchName("2001:db8::2", name, sizeof name));
    profileFlushAll();
    EXPECT_NE(dir.read("~cache2.ini").find("[2001:db8::1]\r\nname=six.example\r\n"),
              std::string::npos);

    char address[90];
    EXPECT_TRUE(cache.storeAddress6("both.example", "2001:DB8::7"));
    EXPECT_FALSE(cache.fetchAddress("both.example", address, sizeof address));
    EXPECT_STREQ(address, "0.0.0.0");
    EXPECT_TRUE(cache.fetchAddress6("Both.Example", address, sizeof address));
    EXPECT_STREQ(address, "2001:db8::7");
    EXPECT_TRUE(cache.storeAddress("both.example", "10.0.0.7"));
    EXPECT_TRUE(cache.fetchAddress("both.example", address, sizeof address));
    EXPECT_STREQ(address, "10.0.0.7");
    EXPECT_TRUE(cache.fetchAddress6("both.example", address, sizeof address));
    EXPECT_STREQ(address, "2001:db8::7");
    // An IPv4 answer is no IPv6 one, and neither is "::" or a text that is no address.
    EXPECT_TRUE(cache.storeAddress("four.example", "10.0.0.4"));
    EXPECT_FALSE(cache.fetchAddress6("four.example", address, sizeof address));
    EXPECT_STREQ(address, "::");
    for (const char* stored : {"::", "0:0::0", "10.0.0.4", "unknown", "2001:db8::1::2"}) {
        SCOPED_TRACE(stored);
        // The null leaves out the "time" line and a current "time6" is added by hand, so the entry
        // is fresh and only its value can cause the miss.
        writeCache(entry("odd.example", "address6", stored, nullptr) + "time6=1700000000\r\n");
        profileResetForTests();
        EXPECT_FALSE(cache.fetchAddress6("odd.example", address, sizeof address));
    }
    // Freshness counts from the IPv6 entry's own time.
    writeCache(entry("old.example", "address", "10.0.0.1", "1700000000")
               + "address6=2001:db8::1\r\ntime6=1600000000\r\n");
    profileResetForTests();
    // Both answers share a section. The IPv4 one has age 0, while the IPv6 one is 100,000,000
    // seconds old by its own time6, so only the first is a hit.
    EXPECT_TRUE(cache.fetchAddress("old.example", address, sizeof address));
    EXPECT_FALSE(cache.fetchAddress6("old.example", address, sizeof address));
}

} // namespace
} // namespace tandril
