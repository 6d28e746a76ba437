// The settings file: full paths, defaults, the minutes rules, what a save writes and keeps.
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "tests/support/temp_dir.h"
#include "window/clock.h"

#include <gtest/gtest.h>
#include <string>

namespace tandril {
namespace {

// Checks the settings file from both sides: what a load puts into memory from given bytes, and
// what bytes a save leaves behind. The fixture gives a test its own temporary directory as the
// working directory, plus a cache and option sets that start fresh. A typical test writes
// tandril.ini, loads it, checks the cache, the sets and the values held by the settings object,
// then saves and compares the text on disk. Loads and saves pass through the profile functions, so
// tests call profileResetForTests before rereading a path whose content was used earlier, to make
// the values come from disk.
class SettingsTest : public ::testing::Test
{
protected:
    SettingsTest() : cd(dir.path()) {}

    // Results land in three places: option values in sets, the duration in cache, and the resolver
    // values, ipv6 and output_jsonl inside settings. The return value is true for a missing file
    // too.
    bool load(const char* from) { return settings.load(from, sets, cache); }
    void save() { settings.save(sets, cache); }

    // Members are built in declaration order and destroyed in reverse, so the order here matters:
    // cd and path need dir, cache needs clock, and settings needs path. It also means cd goes away
    // before the directory it points into.
    test::TempDir dir;
    test::ScopedChdir cd;
    std::string path = dir.file("tandril.ini");
    ManualClock clock;
    LookupCache cache{clock};
    OutputOptionSets sets;
    SettingsFile settings{path};
};

// What a save writes for the default sets, in order.
std::string defaultSets()
{
    // Builds OPTION00 to OPTION02 in the key order a save uses when it creates a section: the five
    // options first, then the formats. This is compared byte for byte, so a change to the order or
    // the line ends breaks several tests.
    std::string s;
    for (int k = 0; k < 3; ++k) {
        s += "[OPTION0" + std::to_string(k)
             + "]\r\n"
               "include_invalid_results=1\r\nlist_only_found=0\r\nverify_result_validity=1\r\n"
               "fixed_length_output=0\r\nwhich_delimiter=0\r\n";
        for (int i = 0; i < 7; ++i) {
            // The default field is one more than its position, so FORMAT00 is 1, FORMAT03 is 4 and
            // FORMAT06 is 7.
            s += "FORMAT0" + std::to_string(i) + "=" + std::to_string(i + 1) + "\r\n";
        }
    }
    return s;
}

TEST_F(SettingsTest, MakesFullPathsFromTheWorkingDirectory)
{
    const std::string wd = dir.path().string();
    EXPECT_EQ(workingDirectory(), wd);
    struct Row
    {
        std::string in;
        std::string out;
    };
    // A forward slash anywhere means the name is kept as it is, even when it is relative, as in
    // sub/x.ini. Without one, the working directory goes in front. A drive letter or a backslash
    // counts as ordinary characters of the name.
    const Row rows[] = {
        {"tandril.ini",     wd + "/tandril.ini"    },
        {"other.ini",       wd + "/other.ini"      },
        {"/etc/x.ini",      "/etc/x.ini"           },
        {"sub/x.ini",       "sub/x.ini"            },
        {"C:x.ini",         wd + "/C:x.ini"        },
        {"back\\slash.ini", wd + "/back\\slash.ini"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(makeFullPath(row.in), row.out);
    }
    // The root directory already ends in a slash, so joining must not add a second one and give
    // //x.ini.
    test::ScopedChdir root("/");
    EXPECT_EQ(makeFullPath("x.ini"), "/x.ini");
}

TEST_F(SettingsTest, AMissingFileGivesEveryDefaultAndASaveWritesEveryKeyInOrder)
{
    // Non-default values go in first. Otherwise the checks on the sets would pass even if the load
    // of a missing file touched nothing.
    cache.setDurationSeconds(1);
    sets.sets[2].fields[0] = FieldKind::RevHostName;
    EXPECT_TRUE(load(path.c_str()));
    EXPECT_EQ(cache.durationSeconds(), 3600);
    for (const OutputOptions& set : sets.sets) {
        const OutputOptions defaults;
        // The fields are plain arrays, which would compare by address; vectors compare the seven
        // elements.
        EXPECT_EQ(std::vector<FieldKind>(set.fields, set.fields + 7),
                  std::vector<FieldKind>(defaults.fields, defaults.fields + 7));
        EXPECT_EQ(set.whichDelimiter, DelimiterKind::Comma);
        EXPECT_EQ(set.includeInvalidResults, 1);
        EXPECT_EQ(set.listOnlyFound, 0);
        EXPECT_EQ(set.verifyResultValidity, 1);
        EXPECT_EQ(set.fixedLengthOutput, 0);
    }
    EXPECT_TRUE(settings.resolver().servers.empty());
    // The save creates the file, turning 3600 seconds into 60 minutes. The exact match also proves
    // that ipv6, output_jsonl and the lookup limits stay out while they are at their defaults.
    save();
    EXPECT_EQ(dir.read("tandril.ini"),
              "[general]\r\ncache_duration_minutes=60\r\n" + defaultSets());
}

TEST_F(SettingsTest, AppliesTheMinutesRules)
{
    struct Row
    {
        const char* stored; // nullptr: no key
        int seconds;
        const char* writtenBack;
    };
    // There are three outcomes. No key or no leading number gives 60 minutes. A negative number,
    // or one whose seconds overflow an int, gives 120 minutes. Anything else is multiplied by 60.
    // The limit is exact: 35791394 * 60 is 2147483640, which fits under 2147483647, while 35791395
    // * 60 is 2147483700 and does not.
    const Row rows[] = {
        {nullptr,                 3600,          "60"      },
        {"0",                     0,             "0"       },
        {"-5",                    7200,          "120"     },
        {"35791394",              35791394 * 60, "35791394"},
        {"35791395",              7200,          "120"     },
        {"99999999999999999999",  7200,          "120"     },
        {"-99999999999999999999", 7200,          "120"     },
        {"",                      3600,          "60"      },
        {"abc",                   3600,          "60"      },
        {"15 minutes",            900,           "15"      },
        {"+7",                    420,           "7"       },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored ? row.stored : "(absent)");
        // The rows rewrite the same path, so without this a row could be answered with what an
        // earlier one read.
        profileResetForTests();
        dir.write("tandril.ini", row.stored ? std::string("[general]\r\ncache_duration_minutes=")
                                                  + row.stored + "\r\n"
                                            : std::string("[general]\r\n"));
        EXPECT_TRUE(load(path.c_str()));
        EXPECT_EQ(cache.durationSeconds(), row.seconds);
        save();
        // The fallback -9 matches no row, so a key that was not saved fails here.
        EXPECT_EQ(getPrivateProfileInt("general", "cache_duration_minutes", -9, path.c_str()),
                  std::stoi(row.writtenBack));
        // Reading as text after a reset proves what is on disk. The integer read cannot: it would
        // give 15 for an untouched "15 minutes" as well as for the "15" the save must write.
        profileResetForTests();
        char text[40];
        getPrivateProfileString("general", "cache_duration_minutes", "", text, 40, path.c_str());
        EXPECT_STREQ(text, row.writtenBack);
    }
}

TEST_F(SettingsTest, OptionValuesAreStoredAsReadAndFlagsWrittenAsOneOrZero)
{
    dir.write("tandril.ini", "[OPTION01]\r\n"
                             "include_invalid_results=0\r\n"
                             "list_only_found=5\r\n"
                             "verify_result_validity=-1\r\n"
                             "which_delimiter=7\r\n"
                             "FORMAT00=0\r\n"
                             "FORMAT03=-3\r\n"
                             "FORMAT06=-1\r\n");
    EXPECT_TRUE(load(path.c_str()));
    const OutputOptions& set = sets.sets[1];
    EXPECT_EQ(set.includeInvalidResults, 0);
    // A flag keeps the number it was read with in memory; the save further down turns this 5 into
    // 1.
    EXPECT_EQ(set.listOnlyFound, 5);
    EXPECT_EQ(set.verifyResultValidity, 1); // -1 reads as absent
    EXPECT_EQ(set.fixedLengthOutput, 0);
    EXPECT_EQ(set.whichDelimiter, DelimiterKind{7});
    EXPECT_EQ(set.fields[0], FieldKind::None);
    // Delimiters and fields are not range-checked on load and are saved unchanged, so -3 here and
    // the delimiter 7 survive the round trip.
    EXPECT_EQ(set.fields[3], FieldKind{-3});
    // The -1 falls back to the default for the seventh field, which is 7, and the save then writes
    // FORMAT06=7 in place of -1.
    EXPECT_EQ(set.fields[6], FieldKind::Count);
    save();
    const std::string text = dir.read("tandril.ini");
    // Keys the section already had keep their places, and the missing ones follow in save order,
    // which is why fixed_length_output comes after FORMAT06 and before FORMAT01. Position 0 means
    // the section still opens the file; what comes after this prefix is not compared.
    EXPECT_EQ(text.find("[OPTION01]\r\n"
                        "include_invalid_results=0\r\n"
                        "list_only_found=1\r\n"
                        "verify_result_validity=1\r\n"
                        "which_delimiter=7\r\n"
                        "FORMAT00=0\r\n"
                        "FORMAT03=-3\r\n"
                        "FORMAT06=7\r\n"
                        "fixed_length_output=0\r\n"
                        "FORMAT01=2\r\n"),
              0u)
        << text;
    // Reading the saved file back gives the same sets.
    const OutputOptions saved = set;
    // The reference named set points into sets, so this wipes what it shows. The comparisons below
    // need the copy in saved.
    sets = OutputOptionSets{};
    profileResetForTests();
    EXPECT_TRUE(load(path.c_str()));
    // Compared with 1 rather than with the saved copy, which still holds the 5 from before the
    // save.
    EXPECT_EQ(sets.sets[1].listOnlyFound, 1);
    EXPECT_EQ(sets.sets[1].whichDelimiter, saved.whichDelimiter);
    EXPECT_EQ(sets.sets[1].fields[3], saved.fields[3]);
}

TEST_F(SettingsTest, KeysItDoesNotWriteAndCommentsSurviveASave)
{
    // The odd spacing, mixed separators and trailing commas are deliberate: a save that rebuilt
    // these lines from parsed values would change their bytes.
    const std::string hand = "; my resolver\r\n"
                             "[general]\r\n"
                             "name_servers = 127.0.0.1:5353, 127.0.0.2  127.0.0.3,,\r\n"
                             "lookup_timeout_ms=750\r\n"
                             "lookup_tries=3\r\n"
                             "cache_duration_minutes=10\r\n";
    dir.write("tandril.ini", hand);
    EXPECT_TRUE(load(path.c_str()));
    const ResolverConfig& r = settings.resolver();
    // Commas and spaces both separate servers, runs of them produce no empty entries, and a port
    // stays part of the text.
    EXPECT_EQ(r.servers, (std::vector<std::string>{"127.0.0.1:5353", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(r.timeoutMs, 750);
    EXPECT_EQ(r.tries, 3);
    save();
    // The ten minutes are unchanged, so the hand-written part must come back byte for byte with
    // the missing sections added behind it.
    EXPECT_EQ(dir.read("tandril.ini"), hand + defaultSets());
    // 1200 seconds become 20 minutes, and just that value may change in the existing text.
    cache.setDurationSeconds(1200);
    save();
    EXPECT_EQ(dir.read("tandril.ini"), "; my resolver\r\n"
                                       "[general]\r\n"
                                       "name_servers = 127.0.0.1:5353, 127.0.0.2  127.0.0.3,,\r\n"
                                       "lookup_timeout_ms=750\r\n"
                                       "lookup_tries=3\r\n"
                                       "cache_duration_minutes=20\r\n"
                                           + defaultSets());
    // A file without them clears what the last one gave.
    dir.write("other.ini", "[general]\r\nlookup_tries=-2\r\n");
    EXPECT_TRUE(load(dir.file("other.ini").c_str()));
    EXPECT_TRUE(settings.resolver().servers.empty());
    // A negative count is read as 0.
    EXPECT_EQ(settings.resolver().tries, 0);
}

// lookups_in_flight: 25 when absent or no number, a number outside 1..10,000 clamped into it;
// queries_per_second: 0 when absent, clamped into 0 and up. A save writes the setting once it
// is not the default or the file has it, and leaves a file without it as it was.
TEST_F(SettingsTest, LookupsInFlightAndQueriesPerSecondAreClampedAndSavedWhenChosen)
{
    // The two settings are independent and share a row just to save space. Numbers too big for an
    // int must clamp, not wrap: 99999999999999 gives 10000 lookups, and 99999999999 gives the
    // upper limit of 1000000 queries per second. Text without a number differs from zero: "many"
    // gives the default 25, while "0" is clamped to 1.
    const struct
    {
        const char* stored; // nullptr: no key
        int inFlight;
        const char* qps; // nullptr: no key
        int perSecond;
    } rows[] = {
        {nullptr,          25,    nullptr,       0      },
        {"1000",           1000,  "500",         500    },
        {"10000",          10000, "0",           0      },
        {"10001",          10000, "-3",          0      },
        {"99999999999999", 10000, "99999999999", 1000000},
        {"0",              1,     "abc",         0      },
        {"-7",             1,     "",            0      },
        {" 300 lookups",   300,   " 20",         20     },
        {"many",           25,    nullptr,       0      },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored ? row.stored : "(absent)");
        profileResetForTests();
        std::string text = "[general]\r\n";
        if (row.stored) {
            text += std::string("lookups_in_flight=") + row.stored + "\r\n";
        }
        if (row.qps) {
            text += std::string("queries_per_second=") + row.qps + "\r\n";
        }
        dir.write("tandril.ini", text);
        EXPECT_TRUE(load(path.c_str()));
        EXPECT_EQ(settings.lookupsInFlight(), row.inFlight);
        // The resolver configuration carries the same number as the accessor, and the two must
        // agree after a load.
        EXPECT_EQ(settings.resolver().lookupsInFlight, row.inFlight);
        EXPECT_EQ(settings.resolver().queriesPerSecond, row.perSecond);
    }

    // Saved once chosen; the file without the key keeps its bytes while it is the default.
    profileResetForTests();
    // The last row's file had the key. After loading one without it, a save must leave it out
    // again.
    dir.write("tandril.ini", "[general]\r\ncache_duration_minutes=60\r\n");
    EXPECT_TRUE(load(path.c_str()));
    save();
    EXPECT_EQ(dir.read("tandril.ini"),
              "[general]\r\ncache_duration_minutes=60\r\n" + defaultSets());
    // The setter clamps to the same range as a load, so 123456 becomes 10000.
    settings.setLookupsInFlight(123456);
    EXPECT_EQ(settings.lookupsInFlight(), 10000);
    settings.setLookupsInFlight(2000);
    save();
    profileResetForTests();
    // The fallback -1 lies outside the allowed range, so a missing key cannot pass for a saved
    // value.
    EXPECT_EQ(getPrivateProfileInt("general", "lookups_in_flight", -1, path.c_str()), 2000);
    // Back to the default: the key stays, with the default.
    settings.setLookupsInFlight(25);
    save();
    profileResetForTests();
    EXPECT_EQ(getPrivateProfileInt("general", "lookups_in_flight", -1, path.c_str()), 25);
}

// output_jsonl: 1 is on, anything else (or no key) off. Nothing in the program changes it, so
// a save leaves the key as the file has it, or absent.
TEST_F(SettingsTest, OutputJsonlIsReadAndKeptAsTheFileHasIt)
{
    const struct
    {
        const char* stored; // nullptr: no key
        bool on;
    } rows[] = {
        {nullptr, false},
        {"1",     true },
        {" 1 ",   true },
        {"0",     false},
        {"2",     false},
        {"yes",   false},
        {"",      false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored ? row.stored : "(absent)");
        profileResetForTests();
        std::string text = "[general]\r\ncache_duration_minutes=60\r\n";
        if (row.stored) {
            text += std::string("output_jsonl=") + row.stored + "\r\n";
        }
        // The file already holds the default sets and the duration, so the save has nothing to add
        // and a difference can come just from output_jsonl.
        dir.write("tandril.ini", text + defaultSets());
        EXPECT_TRUE(load(path.c_str()));
        EXPECT_EQ(settings.outputJsonl(), row.on);
        save();
        EXPECT_EQ(dir.read("tandril.ini"), text + defaultSets());
    }
}

TEST_F(SettingsTest, AFileFromAnotherEditorIsReadAndKeepsItsForm)
{
    // A byte-order mark before the first section, values in quotes, LF line ends.
    const std::string hand = "\xEF\xBB\xBF[general]\n"
                             "; edited by hand\n"
                             "cache_duration_minutes = \"15\"\n"
                             "name_servers=\"127.0.0.1 127.0.0.2\"\n"
                             "[OPTION00]\n"
                             "FORMAT00=\"6\"\n"
                             "which_delimiter=\t\"2\"\t\n";
    dir.write("tandril.ini", hand);
    EXPECT_TRUE(load(path.c_str()));
    EXPECT_EQ(cache.durationSeconds(), 900);
    EXPECT_EQ(sets.sets[0].fields[0], FieldKind{6});
    // Tabs around the quotes are trimmed along with the quotes themselves.
    EXPECT_EQ(sets.sets[0].whichDelimiter, DelimiterKind{2});
    EXPECT_EQ(settings.resolver().servers, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    save();
    std::string saved = defaultSets();
    // Turns the expected text into LF form. The search restarts from the beginning after a
    // replacement and ends when no CRLF is left.
    for (std::size_t at; (at = saved.find("\r\n")) != std::string::npos;) {
        saved.replace(at, 2, "\n");
    }
    // Unchanged values keep their quotes; the keys the file lacked join it with its line end.
    const std::string option00 = "include_invalid_results=1\nlist_only_found=0\n"
                                 "verify_result_validity=1\nfixed_length_output=0\n"
                                 "FORMAT01=2\nFORMAT02=3\nFORMAT03=4\nFORMAT04=5\n"
                                 "FORMAT05=6\nFORMAT06=7\n";
    // The file ends inside OPTION00, so the keys that section lacked come straight after the
    // original bytes. The default text is cut at OPTION01 because OPTION00 is already covered.
    EXPECT_EQ(dir.read("tandril.ini"), hand + option00 + saved.substr(saved.find("[OPTION01]")));
    sets = OutputOptionSets{};
    profileResetForTests();
    EXPECT_TRUE(load(path.c_str()));
    EXPECT_EQ(cache.durationSeconds(), 900);
    EXPECT_EQ(sets.sets[0].fields[0], FieldKind{6});
    // FORMAT01 was added by the save, so finding it shows that the new keys joined the right
    // section.
    EXPECT_EQ(sets.sets[0].fields[1], FieldKind{2});
}

TEST_F(SettingsTest, AFileThatExistsButCannotBeReadIsReported)
{
    // A directory exists under the name but cannot be read as a file, which is the case that must
    // return false.
    std::filesystem::create_directory(dir.file("a-directory.ini"));
    EXPECT_FALSE(load(dir.file("a-directory.ini").c_str()));
    EXPECT_EQ(cache.durationSeconds(), 3600); // the defaults, as a missing file gives
    EXPECT_TRUE(load(dir.file("missing.ini").c_str()));
    // With a regular file where a directory is needed, blocker/x.ini cannot exist. The system
    // reports that differently from a plain missing name, yet it must still count as missing.
    dir.write("blocker", "");
    EXPECT_TRUE(load(dir.file("blocker/x.ini").c_str()));
}

// ipv6: off unless the key says 1; a save writes it only once it is on or the file has the
// key, so a file that never had it keeps its bytes.
TEST_F(SettingsTest, Ipv6IsOffUnlessTheFileSaysOneAndSavedOnlyWhenChosen)
{
    const struct
    {
        const char* stored; // nullptr: no key
        bool on;
    } rows[] = {
        {nullptr, false},
        {"1",     true },
        {"0",     false},
        {"2",     false},
        {"yes",   false},
        {"",      false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored ? row.stored : "(absent)");
        profileResetForTests();
        std::string text = "[general]\r\n";
        if (row.stored) {
            text += std::string("ipv6=") + row.stored + "\r\n";
        }
        dir.write("tandril.ini", text);
        EXPECT_TRUE(load(path.c_str()));
        EXPECT_EQ(settings.ipv6(), row.on);
    }

    // The last row left an empty ipv6 key in the file. Loading one without the key must make the
    // next save omit it.
    profileResetForTests();
    dir.write("tandril.ini", "[general]\r\ncache_duration_minutes=60\r\n");
    EXPECT_TRUE(load(path.c_str()));
    save();
    EXPECT_EQ(dir.read("tandril.ini"),
              "[general]\r\ncache_duration_minutes=60\r\n" + defaultSets());
    settings.setIpv6(true);
    save();
    profileResetForTests();
    EXPECT_EQ(getPrivateProfileInt("general", "ipv6", -1, path.c_str()), 1);
    // Off again: the key stays, with 0.
    settings.setIpv6(false);
    save();
    profileResetForTests();
    // The fallback -1 tells a key written as 0 from one that was dropped, which a fallback of 0
    // would hide.
    EXPECT_EQ(getPrivateProfileInt("general", "ipv6", -1, path.c_str()), 0);
}

} // namespace
} // namespace tandril
