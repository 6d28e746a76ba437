// The profile calls: their classic meaning, and how the index reaches the disk (appends,
// rewrites that keep hand edits, merges with another process, resets, interrupted saves).
#include "stores/profile.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tandril {
namespace {

// Runs the profile calls against real files in a temporary directory and compares both the values
// they return and the exact bytes they leave. A typical test puts bytes into p.ini, reads or
// writes through the index kept in memory, flushes, and then looks at the file. The index is state
// of the whole process, so the fixture drops it around a test, and tests drop it again where the
// next read must come from the disk. Three views of one file are set against each other: the index
// of this process, a fresh index under another spelling of the path, and the index of a forked
// child. The inode number tells a file changed in place from one that was replaced.
class ProfileTest : public ::testing::Test
{
protected:
    // An index left by an earlier test in this process would otherwise still count, for example in
    // profileIndexBytes().
    ProfileTest() { profileResetForTests(); }
    // Members are destroyed after this body, so the indexes are dropped while the directory they
    // refer to still exists.
    ~ProfileTest() override { profileResetForTests(); }

    // With the default size a value of up to 299 characters comes back whole, since one place goes
    // to the terminator. Tests pass a larger size when they need more, or a tiny one to see the
    // cut.
    std::string
    read(const char* section, const char* key, const char* def = "dflt", std::size_t size = 300)
    {
        // One character more than the call is told about, so that size 0 still gives a valid
        // pointer.
        std::vector<char> buffer(size + 1, '#');
        getPrivateProfileString(section, key, def, buffer.data(), size, path.c_str());
        // With size 0 the call writes nothing, not even a terminator, so the buffer must not be
        // read as a string.
        return size ? std::string(buffer.data()) : std::string();
    }
    bool write(const char* section, const char* key, const char* value)
    {
        return writePrivateProfileString(section, key, value, path.c_str());
    }
    // The same number before and after a flush means that the file was appended to or patched; a
    // rewrite renames a new file over the old one and so changes it. A missing file gives 0.
    ino_t inode() const
    {
        struct stat st
        {
        };
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The value as a fresh read of the file gives it now: through a spelling of the path
    // that was never named, so an index of its own reads the file from its start.
    std::string freshRead(const char* section, const char* key)
    {
        std::string fresh = dir.path().string();
        // The first call reads dir/./p.ini, the second dir/././p.ini, and so on: all name one
        // file, but no two are the same string.
        for (int i = 0; i <= m_fresh; ++i) {
            fresh += "/.";
        }
        // Raised on every call and not reset within a test, because a spelling used twice could be
        // answered from the index its first use built.
        ++m_fresh;
        fresh += "/p.ini";
        char buffer[300];
        // Writes still pending under the usual path are not visible here, so tests flush before
        // they compare with this.
        getPrivateProfileString(section, key, "dflt", buffer, sizeof buffer, fresh.c_str());
        return buffer;
    }
    // Another writer's bytes at the end of the file, written without the lock (a script, or a
    // copy killed in the middle of its append).
    void appendRaw(const std::string& bytes) const
    {
        // There is no O_CREAT, so the file must exist already. O_APPEND puts the bytes at the end
        // whatever the file's size is by now.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Runs body in a child process with an index of its own, as a second copy would.
    template <class Body> static void inOtherProcess(Body body)
    {
        // The child starts with a copy of this process's memory, the indexes and their pending
        // writes included. The parent waits for it, so whatever the child did to the file is
        // finished when this returns.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Without this the child would also hold the parent's pending writes, and its flush
            // would save them as if they were its own.
            profileResetForTests();
            // Failures inside body are recorded only in the child's memory, so the exit status has
            // to carry them over. The child leaves through _exit, which runs no destructors;
            // otherwise its copy of dir could remove the directory the parent still uses. Body
            // must therefore flush what it wants saved.
            body();
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    test::TempDir dir;
    // Built from dir, so it has to stay declared after it.
    std::string path = dir.file("p.ini");

private:
    int m_fresh = 0;
};

// One character longer than read() can return with its default size, so that reading it back shows
// a cut.
const std::string kLong(300, 'v');

// Replaces the first match only, so from must be long enough to pick the right place in a file of
// many similar sections. If it is not found, the test fails with the text it looked for, and the
// text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The bytes the indexes hold follow what they keep: a large file's index counts at least its
// texts, and dropping the indexes gives it all back.
TEST_F(ProfileTest, IndexBytesFollowWhatTheIndexesHold)
{
    // A baseline rather than zero, since the count may include memory that is there without any
    // index.
    const std::size_t empty = profileIndexBytes();
    constexpr int kKeys = 20000;
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = "10.20." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(write("NameCache", key.c_str(), "a-fairly-long-host-name.example.net"));
    }
    const std::size_t full = profileIndexBytes();
    // The value has 35 characters, so the texts alone come to at least 20000 * 45 = 900000 bytes.
    EXPECT_GE(full, empty + kKeys * (10 + 35));
    profileResetForTests();
    EXPECT_LE(profileIndexBytes(), empty);
}

TEST_F(ProfileTest, ReadsWithTheClassicMeaning)
{
    // Mixes the three line ends (CR LF, LF and a lone CR) with the odd lines a reader has to get
    // past: a key before any section, a section with no keys, a line without '=', a repeated key,
    // a repeated section and a last line that is not ended.
    dir.write("p.ini", "; a comment=not a key\r\n"
                       "orphan=before any section\r\n"
                       "[New Cache File]\r\n"
                       "[General]\r\n"
                       "  Version =  Tandril 1.11  \r\n"
                       "empty=\r\n"
                       "blanks=   \r\n"
                       "dup=first\r\n"
                       "DUP=second\r\n"
                       "no equals sign\r\n"
                       "long="
                           + kLong
                           + "\r\n"
                             "[general]\r\n"
                             "late=a second block is never read\r\n"
                             "[lf]\n"
                             "key=v\n"
                             "[cr]\rkey=lone\r"
                             "[ spaced ]\r\n"
                             "x = y = z\r\n"
                             "[tail]\r\n"
                             "last=no line end");
    struct Row
    {
        const char* section;
        const char* key;
        // A string and not a pointer, because one row is a temporary made by substr, which would
        // be gone by the time the loop reads it.
        std::string expected;
    };
    // Names match in any case, and the first of two equal keys or sections wins: dup gives
    // "first", and late, in the second [general], is not found. An empty or blank value is still a
    // value, so it gives "" and not the default. "x = y = z" is split at its first '='. The 300
    // characters of long are cut to the 299 that fit.
    const Row rows[] = {
        {"general",        "version",        "Tandril 1.11"},
        {"GENERAL",        "VERSION",        "Tandril 1.11"},
        {"general",        "empty",          ""            },
        {"general",        "blanks",         ""            },
        {"general",        "dup",            "first"       },
        {"general",        "late",           "dflt"        },
        {"general",        "missing",        "dflt"        },
        {"general",        "no equals sign", "dflt"        },
        {"nowhere",        "version",        "dflt"        },
        {"New Cache File", "x",              "dflt"        },
        {"general",        "long",           kLong.substr(0, 299)},
        {"lf",                "key",                             "v"                      },
        {"cr",                "key",                             "lone"},
        {"spaced",                "x",                         "y = z"                    },
        {"tail",                "last",                           "no line end"},
        {"general",                "orphan",                        "dflt"               },
        {"general",                "; a comment",                        "dflt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.section) + "/" + row.key);
        EXPECT_EQ(read(row.section, row.key), row.expected);
    }
}

TEST_F(ProfileTest, CutsValuesAndDefaultsToTheBuffer)
{
    dir.write("p.ini", "[s]\r\nlong=" + kLong + "\r\nempty=\r\n");
    // Size 1 has room for the terminator alone, 300 is one short of the whole value, and 301 is
    // the first size that holds all of it.
    for (std::size_t size : {1u, 2u, 20u, 40u, 49u, 89u, 299u, 300u, 301u, 400u}) {
        SCOPED_TRACE(size);
        // The 8 extra characters keep their '#' unless the call writes past the size it was given.
        std::vector<char> buffer(size + 8, '#');
        const std::size_t n =
            getPrivateProfileString("s", "long", "", buffer.data(), size, path.c_str());
        // The call returns the length it copied without the terminator: size 20 gives 19, sizes
        // 301 and 400 both give 300.
        const std::size_t expected = std::min<std::size_t>(300, size - 1);
        EXPECT_EQ(n, expected);
        EXPECT_EQ(std::string(buffer.data()), kLong.substr(0, expected));
        EXPECT_EQ(buffer[size], '#'); // nothing past the buffer
        const std::size_t d =
            getPrivateProfileString("s", "none", "default", buffer.data(), size, path.c_str());
        // A default is cut by the same rule as a value: its 7 characters become "d" at size 2 and
        // "" at size 1.
        EXPECT_EQ(d, std::min<std::size_t>(7, size - 1));
        EXPECT_EQ(std::string(buffer.data()), std::string("default").substr(0, d));
    }
    char untouched[4] = "abc";
    // With size 0 there is no room even for a terminator, so the buffer must stay as it was.
    EXPECT_EQ(getPrivateProfileString("s", "long", "", untouched, 0, path.c_str()), 0u);
    EXPECT_STREQ(untouched, "abc");
    char buffer[20];
    // A key that is present but empty gives an empty string of length 0; the default is for keys
    // that are not there.
    EXPECT_EQ(getPrivateProfileString("s", "empty", "dflt", buffer, 20, path.c_str()), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ProfileTest, TabsAreBlanksAroundSectionsKeysAndValues)
{
    // Tabs stand outside and inside the brackets, on both sides of '=' and after the values,
    // sometimes mixed with spaces. The line that holds only a tab is there to show later where a
    // new key goes.
    const std::string text = "\t[\ttabbed\t]\t\r\n"
                             "\tkey\t=\tvalue\t\r\n"
                             "mixed \t= \t two words\t \r\n"
                             "inner=a\tb\r\n"
                             "\t\r\n"
                             "[next]\r\n";
    dir.write("p.ini", text);
    struct Row
    {
        const char* section;
        const char* key;
        const char* expected;
    };
    // The names passed in are trimmed as the file's are, so "\ttabbed\t" finds the section.
    // Trimming does not reach brackets, so "\t[\ttabbed" finds nothing, and a key that is only a
    // tab matches no line.
    const Row rows[] = {
        {"tabbed",      "key",     "value"    },
        {"\ttabbed\t",  "\tkey\t", "value"    },
        {" \ttabbed",   "mixed\t", "two words"},
        {"tabbed",      "inner",   "a\tb"     }, // only at the ends
        {"tabbed",      "\t",      "dflt"     },
        {"\t[\ttabbed", "key",     "dflt"     },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.section) + "/" + row.key);
        EXPECT_EQ(read(row.section, row.key), row.expected);
    }
    // A write trims its texts the same way and lands in the tab-padded lines.
    EXPECT_TRUE(write("\ttabbed\t", "\tkey\t", "\tnew\t"));
    EXPECT_TRUE(write("\ttabbed ", "added\t", "\t1"));
    EXPECT_EQ(read("tabbed", "key"), "new");
    ASSERT_TRUE(profileFlushAll());
    // Only the value and the blanks behind it are replaced: the tabs around the key and after '='
    // stay. The new key goes after the last key line of its section, ahead of the blank line that
    // separates it from [next].
    EXPECT_EQ(dir.read("p.ini"), "\t[\ttabbed\t]\t\r\n"
                                 "\tkey\t=\tnew\r\n"
                                 "mixed \t= \t two words\t \r\n"
                                 "inner=a\tb\r\n"
                                 "added=1\r\n"
                                 "\t\r\n"
                                 "[next]\r\n");
    EXPECT_EQ(freshRead("tabbed", "key"), "new");
    EXPECT_EQ(freshRead("tabbed", "added"), "1");
}

TEST_F(ProfileTest, ValuesInMatchingDoubleQuotesReadWithoutThem)
{
    // The lines cover a matching pair, a quote on one side only, a single quote character, an
    // empty pair, quotes inside quotes, and blanks on either side of the quotes.
    dir.write("p.ini", "[s]\r\n"
                       "quoted=\"6\"\r\n"
                       "inner = \" keeps its blanks \" \r\n"
                       "tabs in quotes=\t\"\tx\t\"\t\r\n"
                       "lone=\"\r\n"
                       "empty=\"\"\r\n"
                       "inside=\"a\"b\"\r\n"
                       "single='x'\r\n"
                       "open=\"unmatched\r\n"
                       "closing=unmatched\"\r\n"
                       "twice=\"\"x\"\"\r\n");
    struct Row
    {
        const char* key;
        const char* expected;
    };
    // Blanks outside the quotes go first, then one pair of double quotes, and what is inside stays
    // as it is, blanks included. A lone quote cannot be its own partner, so it is kept. In "a"b"
    // the first and last characters pair up and leave a"b.
    const Row rows[] = {
        {"quoted",         "6"                 },
        {"inner",          " keeps its blanks "},
        {"tabs in quotes", "\tx\t"             },
        {"lone",           "\""                },
        {"empty",          ""                  },
        {"inside",         "a\"b"              },
        {"single",         "'x'"               }, // only double quotes
        {"open",           "\"unmatched"       },
        {"closing",        "unmatched\""       },
        {"twice",          "\"x\""             }, // one pair only
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(read("s", row.key), row.expected);
    }
    // The integer call has to drop the quotes as well; text that does not start with a number,
    // such as the quote itself, would read as 0.
    EXPECT_EQ(getPrivateProfileInt("s", "quoted", -1, path.c_str()), 6);
    // Size 2 has room for one character. The quotes must go before the cut, because cutting "6"
    // with its quotes still on would leave just the opening quote.
    EXPECT_EQ(read("s", "quoted", "dflt", 2), "6");
}

TEST_F(ProfileTest, WrittenValuesReadBackAsWrittenAfterTheFlush)
{
    struct Row
    {
        const char* written;
        const char* readBack; // what every read gives, from the index and from the file
        const char* line;     // the line on disk
    };
    // Quotes are written only where the value would change without them. "6" needs none and
    // becomes k=6. " a " keeps them, or its blanks would be trimmed on reading, and ""x"" keeps
    // both pairs, since reading takes one off and must leave "x".
    const Row rows[] = {
        {"\"6\"",     "6",     "k=6"        },
        {"\" a \"",   " a ",   "k=\" a \""  },
        {"\"\"x\"\"", "\"x\"", "k=\"\"x\"\""},
        {"\"",        "\"",    "k=\""       },
        {" \t b\t ",  "b",     "k=b"        },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        // The index goes before the file does, so that neither the last row's value nor its layout
        // carries over into this row.
        profileResetForTests();
        std::filesystem::remove(path);
        ASSERT_TRUE(write("s", "k", row.written));
        EXPECT_EQ(read("s", "k"), row.readBack);
        ASSERT_TRUE(profileFlushAll());
        EXPECT_EQ(dir.read("p.ini"), std::string("[s]\r\n") + row.line + "\r\n");
        EXPECT_EQ(freshRead("s", "k"), row.readBack);
    }
}

TEST_F(ProfileTest, AByteOrderMarkBeforeTheFirstSectionIsSkipped)
{
    const std::string mark = "\xEF\xBB\xBF";
    // Were the mark taken as part of the first line, that line would not begin with '[', and the
    // keys of [general] would belong to no section.
    dir.write("p.ini", mark + "[general]\r\nk=v\r\n[other]\r\nx=1\r\n");
    EXPECT_EQ(read("general", "k"), "v");
    EXPECT_EQ(read("other", "x"), "1");
    // The first section takes new keys in its own block, and the mark stays.
    ASSERT_TRUE(write("general", "added", "2"));
    ASSERT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), mark + "[general]\r\nk=v\r\nadded=2\r\n[other]\r\nx=1\r\n");
    EXPECT_EQ(freshRead("general", "added"), "2");
    // Only at the start of the file.
    dir.write("p.ini", "[a]\r\n" + mark + "[b]\r\nk=v\r\n");
    // The file was replaced without the index being told, so the index has to be dropped for the
    // next read to see the new bytes.
    profileResetForTests();
    EXPECT_EQ(read("b", "k"), "dflt");
}

TEST_F(ProfileTest, ProgramOutputsAndMissingFilesReadAsEmpty)
{
    dir.write("cnt", "\r\n\r\n");
    char buffer[20];
    // A file of blank lines, a file that does not exist and a directory all behave like a file
    // without keys.
    for (const std::string& p : {dir.file("cnt"), dir.file("absent.ini"), dir.path().string()}) {
        SCOPED_TRACE(p);
        // The 1 returned is the length of the default "0", not a success flag.
        EXPECT_EQ(getPrivateProfileString("a", "count", "0", buffer, 20, p.c_str()), 1u);
        EXPECT_STREQ(buffer, "0");
        EXPECT_EQ(getPrivateProfileInt("a", "count", -1, p.c_str()), -1);
    }
}

TEST_F(ProfileTest, ReadsIntegersAsTheClassicCall)
{
    // An empty value and one without digits are different cases: c gives the caller's default, d
    // gives 0. Digits count up to the first other character, so 12abc is 12, and a plus sign is
    // accepted.
    dir.write("p.ini", "[s]\r\na=42\r\nb=-1\r\nc=\r\nd=abc\r\ne=12abc\r\nf= +7 \r\n"
                       "g=99999999999\r\nh=-99999999999\r\n"
                       "i=99999999999999999999\r\nj=-99999999999999999999\r\n"
                       "k=18446744073709551617\r\n");
    struct Row
    {
        const char* key;
        int expected;
    };
    // Values out of range stop at the bounds of int instead of wrapping. The value of k would
    // become 1 if it wrapped at 64 bits, which would look like a good result. The default -5 is no
    // other row's result, so a fallback cannot be mistaken for a parsed number.
    const Row rows[] = {
        {"a",       42     },
        {"b",       -1     },
        {"c",       -5     },
        {"d",       0      },
        {"e",       12     },
        {"f",       7      },
        {"g",       INT_MAX},
        {"h",       INT_MIN},
        {"i",       INT_MAX}, // past the range of long
  // as well
        {"j",       INT_MIN},
        {"k",       INT_MAX}, // 2^64 + 1
        {"missing", -5     },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(getPrivateProfileInt("s", row.key, -5, path.c_str()), row.expected);
    }
}

TEST_F(ProfileTest, WritesAreSeenAtOnceAndReachTheFileAtTheFlush)
{
    // Creates the section and key, and so fixes the spelling that reaches the disk: the later
    // writes under "new" and "KEY" change the value but leave [New] and Key as they are.
    EXPECT_TRUE(write("New", "Key", "  value  "));
    EXPECT_TRUE(write("new", "other", "2"));
    EXPECT_TRUE(write("second", "k", ""));
    EXPECT_EQ(read("NEW", "KEY"), "value");
    EXPECT_EQ(read("second", "k"), "");
    // Replaces a value that is still pending, so the flush must write the last one and only once.
    EXPECT_TRUE(write("new", "KEY", "replaced"));
    EXPECT_EQ(read("new", "key"), "replaced");
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), "[New]\r\nKey=replaced\r\nother=2\r\n[second]\r\nk=\r\n");
    profileResetForTests();
    EXPECT_EQ(read("new", "key"), "replaced");
}

TEST_F(ProfileTest, RefusesWhatCouldNotBeWrittenOrReadBack)
{
    // Saving needs a file that can be created in an existing directory, and the call reports at
    // once that this one cannot, rather than leaving it to the flush.
    const std::string inMissingDir = dir.file("no/such/dir.ini");
    EXPECT_FALSE(writePrivateProfileString("s", "k", "v", inMissingDir.c_str()));
    EXPECT_FALSE(writePrivateProfileString("s", "k", "v", dir.path().c_str()));
    struct Row
    {
        const char* section;
        const char* key;
        const char* value;
    };
    // Each of these texts would change the shape of the file: a line end starts a new line (here
    // even a [lines] header), ']' ends a section name early, '=' splits the key in the wrong
    // place, and a key that begins with '[' or ';' would be read back as a header or a comment.
    const Row rows[] = {
        {"s",   "k",   "two\r\n[lines]"},
        {"s",   "k",   "lf\n"          },
        {"a]b", "k",   "v"             },
        {"s",   "a=b", "v"             },
        {"s",   "[k",  "v"             },
        {"s",   ";k",  "v"             },
        {"s\n", "k",   "v"             },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_FALSE(write(row.section, row.key, row.value));
    }
    // A refused write must leave nothing pending, or it would show up in this flush or in the read
    // after it.
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(read("s", "k"), "dflt");
}

TEST_F(ProfileTest, AFileOnlyReadOrWrittenUnchangedIsNeverRewritten)
{
    // LF ends and blanks around '=' differ from how new lines are written by default, so any
    // rewrite would show in the bytes.
    const std::string text = "; hand made\n[s]\nk = v\n";
    dir.write("p.ini", text);
    const ino_t before = inode();
    EXPECT_EQ(read("s", "k"), "v");
    // The names match in any case and the value is the one already there, so nothing becomes
    // pending and the flush has no work.
    EXPECT_TRUE(write("S", "K", "v"));
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), text);
    EXPECT_EQ(inode(), before);
}

TEST_F(ProfileTest, NewSectionsAreAppendedWithoutARewrite)
{
    dir.write("p.ini", "[old]\nk=v"); // no line end at the end
    const ino_t before = inode();
    EXPECT_EQ(read("old", "k"), "v");
    EXPECT_TRUE(write("fresh", "a", "1"));
    EXPECT_TRUE(write("fresh", "b", "2"));
    EXPECT_TRUE(profileFlushAll());
    // The unfinished last line must be ended first, or the header would run on as k=v[fresh]. The
    // line end used is the file's own LF.
    EXPECT_EQ(dir.read("p.ini"), "[old]\nk=v\n[fresh]\na=1\nb=2\n");
    EXPECT_EQ(inode(), before);
    // A second append starts from the end that the first one left, so this fails if the remembered
    // file size is not moved on.
    EXPECT_TRUE(write("later", "c", "3"));
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), "[old]\nk=v\n[fresh]\na=1\nb=2\n[later]\nc=3\n");
}

TEST_F(ProfileTest, ARewriteKeepsHandEditsInPlace)
{
    // Holds what a rewrite must carry over: comments, blanks around '=', a blank line, mixed line
    // ends, a key the test never touches, and a second [general] that reads ignore.
    dir.write("p.ini", "; settings\r\n"
                       "[general]\r\n"
                       "name_servers = 127.0.0.1 ; mine\r\n"
                       "cache_duration_minutes = 60\r\n"
                       "\r\n"
                       "; about options\r\n"
                       "[OPTION00]\n"
                       "unknown=kept\n"
                       "[general]\r\n"
                       "cache_duration_minutes=shadowed\r\n");
    // Lands in the first block, where reads find the key. The file's spelling and its blanks
    // around '=' stay, and the line in the second block keeps "shadowed".
    EXPECT_TRUE(write("general", "CACHE_DURATION_MINUTES", "120"));
    EXPECT_TRUE(write("general", "added", "1"));
    EXPECT_TRUE(write("option00", "flag", "0"));
    EXPECT_TRUE(write("brand new", "k", "v"));
    EXPECT_TRUE(profileFlushAll());
    // added goes below the last key of the first [general] and above the blank line, so the
    // comment stays with the section it introduces. flag gets CR LF even though its neighbours end
    // in LF, because the first line of the file sets the end for new lines.
    EXPECT_EQ(dir.read("p.ini"), "; settings\r\n"
                                 "[general]\r\n"
                                 "name_servers = 127.0.0.1 ; mine\r\n"
                                 "cache_duration_minutes = 120\r\n"
                                 "added=1\r\n"
                                 "\r\n"
                                 "; about options\r\n"
                                 "[OPTION00]\n"
                                 "unknown=kept\n"
                                 "flag=0\r\n"
                                 "[general]\r\n"
                                 "cache_duration_minutes=shadowed\r\n"
                                 "[brand new]\r\n"
                                 "k=v\r\n");
    EXPECT_TRUE(std::filesystem::exists(path));
    // The new text goes through p.ini.tmp, and the rename that completes the save takes that name
    // away.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    profileResetForTests();
    EXPECT_EQ(read("general", "cache_duration_minutes"), "120");
}

TEST_F(ProfileTest, WritesUseTheFilesOwnLineEnds)
{
    // A longer value, a key new to a section the file has and a new section (a rewrite),
    // then one more new section (an append).
    struct Row
    {
        const char* name;
        std::string before; // nothing: no file
        std::string after;
        const char* end; // the line end of new lines
    };
    // The first line end in the file decides for new lines, while a changed line keeps its own. In
    // the CR LF row k=longer therefore still ends in LF, but k2 and [b] get CR LF. A file without
    // any line end, or no file at all, gets CR LF.
    const Row rows[] = {
        {"LF",              "; hand\n[a]\nk=v\n",     "; hand\n[a]\nk=longer\nk2=2\n[b]\nx=1\n",         "\n"  },
        {"CR LF",           "; hand\r\n[a]\nk=v\n",   "; hand\r\n[a]\nk=longer\nk2=2\r\n[b]\r\nx=1\r\n",
         "\r\n"                                                                                                },
        {"lone CR",         "; hand\r[a]\rk=v\r",     "; hand\r[a]\rk=longer\rk2=2\r[b]\rx=1\r",         "\r"  },
        {"a mark, then LF", "\xEF\xBB\xBF[a]\nk=v\n", "\xEF\xBB\xBF[a]\nk=longer\nk2=2\n[b]\nx=1\n",
         "\n"                                                                                                  },
        {"no line end",     "[a]",                    "[a]\r\nk=longer\r\nk2=2\r\n[b]\r\nx=1\r\n",       "\r\n"},
        {"a new file",      "",                       "[a]\r\nk=longer\r\nk2=2\r\n[b]\r\nx=1\r\n",       "\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        profileResetForTests();
        std::filesystem::remove(path);
        // An empty text stands for no file here, not for a file of length zero.
        if (!row.before.empty()) {
            dir.write("p.ini", row.before);
        }
        ASSERT_TRUE(write("a", "k", "longer"));
        ASSERT_TRUE(write("a", "k2", "2"));
        ASSERT_TRUE(write("b", "x", "1"));
        ASSERT_TRUE(profileFlushAll());
        EXPECT_EQ(dir.read("p.ini"), row.after);
        // By now the file has complete lines, so the new section can simply be appended; its line
        // end must match what the rewrite chose.
        ASSERT_TRUE(write("c", "y", "3"));
        ASSERT_TRUE(profileFlushAll());
        EXPECT_EQ(dir.read("p.ini"), row.after + "[c]" + row.end + "y=3" + row.end);
        EXPECT_EQ(freshRead("a", "k"), "longer");
        EXPECT_EQ(freshRead("c", "y"), "3");
    }
}

TEST_F(ProfileTest, AFileUnder64KiBIsNeverPadded)
{
    // A large file gives a new value of this same length spare blanks behind it, as a later test
    // shows, so the exact bytes here prove that a small file gets none.
    const std::string name17 = "a-name-of-17-char";
    ASSERT_TRUE(write("10.0.0.1", "name", name17.c_str()));
    ASSERT_TRUE(write("10.0.0.1", "time", "1700000000"));
    ASSERT_TRUE(profileFlushAll()); // a new file
    EXPECT_EQ(dir.read("p.ini"), "[10.0.0.1]\r\nname=" + name17 + "\r\ntime=1700000000\r\n");
    ASSERT_TRUE(write("10.0.0.2", "name", "another-name-of-many-characters"));
    ASSERT_TRUE(profileFlushAll()); // an append
    // Longer than the old value with no room behind it, so the file has to be written anew.
    ASSERT_TRUE(write("10.0.0.1", "name", "a-longer-name-than-before"));
    ASSERT_TRUE(write("10.0.0.1", "alias", "an-alias-of-19-char"));
    ASSERT_TRUE(profileFlushAll()); // a rewrite
    EXPECT_EQ(dir.read("p.ini"), "[10.0.0.1]\r\nname=a-longer-name-than-before\r\n"
                                 "time=1700000000\r\nalias=an-alias-of-19-char\r\n"
                                 "[10.0.0.2]\r\nname=another-name-of-many-characters\r\n");
}

TEST_F(ProfileTest, AnInterruptedSaveLeavesThePreviousFileWhole)
{
    const std::string text = "[s]\r\nk=old\r\n";
    dir.write("p.ini", text);
    EXPECT_TRUE(write("s", "k", "new"));
    // Affects one rename only: the flush below fails with its new text already in p.ini.tmp, and
    // the next flush goes through.
    profileFailNextRenameForTests();
    EXPECT_FALSE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), text);
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp")); // as a crash would leave it

    // A fresh process never reads the leftover; the next save removes it.
    inOtherProcess([&] {
        char buffer[20];
        getPrivateProfileString("s", "k", "", buffer, 20, path.c_str());
        EXPECT_STREQ(buffer, "old");
    });
    // Other contents in the leftover show that the next save starts its temporary file over and
    // does not reuse what it finds there.
    dir.write("p.ini.tmp", "[s]\r\nk=planted\r\n");
    // The failed flush must have kept the change pending, as nothing is written again before this
    // one.
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), "[s]\r\nk=new\r\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(ProfileTest, TwoProcessesLoseNoEntryEitherWrote)
{
    dir.write("p.ini", "[general]\r\nversion=1\r\n[a]\r\nname=x\r\n");
    // Loads the index before the others write, so that this process goes on with an outdated
    // picture of the file.
    EXPECT_EQ(read("a", "name"), "x");
    // Stays pending while both children save; neither of them knows about it.
    EXPECT_TRUE(write("mine", "name", "m"));
    inOtherProcess([&] {
        EXPECT_TRUE(write("theirs", "name", "t"));
        // "changed" is longer than "x", so it cannot take its place and the file is replaced under
        // the parent's index.
        EXPECT_TRUE(write("a", "name", "changed")); // forces their rewrite
        EXPECT_TRUE(profileFlushAll());
    });
    inOtherProcess([&] {
        EXPECT_TRUE(write("appended", "name", "p")); // an append after their rewrite
        EXPECT_TRUE(profileFlushAll());
    });
    EXPECT_TRUE(write("mine2", "name", "m2"));
    // The parent has to notice the new file, take in what the children wrote, and add its own two
    // sections. Saving from its old picture would bring back name=x and lose [theirs] and
    // [appended].
    EXPECT_TRUE(profileFlushAll());
    // The first pass reads the merged index and the second the file, so an entry missing from just
    // one of them is found.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(read("a", "name"), "changed");
        EXPECT_EQ(read("theirs", "name"), "t");
        EXPECT_EQ(read("appended", "name"), "p");
        EXPECT_EQ(read("mine", "name"), "m");
        EXPECT_EQ(read("mine2", "name"), "m2");
        EXPECT_EQ(read("general", "version"), "1");
        profileResetForTests(); // the second pass reads the file itself
    }
}

TEST_F(ProfileTest, AnotherProcessesChangesArePickedUpWhenAnOperationStarts)
{
    dir.write("p.ini", "[a]\r\nk=1\r\n");
    EXPECT_EQ(read("a", "k"), "1");
    inOtherProcess([&] {
        EXPECT_TRUE(write("b", "k", "2"));
        EXPECT_TRUE(profileFlushAll());
    });
    // Reads answer from the index and do not look at the file each time, so the child's section
    // stays unseen until an operation begins.
    EXPECT_EQ(read("b", "k"), "dflt"); // no stat per call
    profileBeginOperation();
    EXPECT_EQ(read("b", "k"), "2");
    // A deletion has to be noticed too: the values of the file that is gone must not linger in the
    // index.
    inOtherProcess([&] { EXPECT_TRUE(profileDeleteFile(path.c_str())); });
    profileBeginOperation();
    EXPECT_EQ(read("a", "k"), "dflt");
}

TEST_F(ProfileTest, ALineStillBeingWrittenIsReadAgainWhenItIsFinished)
{
    // Another writer appends an entry and is caught in the middle of it, at every byte; with
    // blanks after '=', a line cut there gains its value at another offset than "".
    const std::string head = "[general]\r\nversion=1\r\n[a]\r\nname=x\r\n";
    for (const std::string entry : {"[b]\r\nname=half.example.test\r\ntime=1700000000\r\n",
                                    "[b]\r\nname = half.example.test\r\ntime =\t1700000000\r\n"}) {
        // Stops one byte short of the whole entry, so something is still missing at every cut. The
        // first cut leaves just "[", the last leaves the final line with its CR but no LF.
        for (std::size_t cut = 1; cut < entry.size(); ++cut) {
            SCOPED_TRACE(entry.substr(0, cut));
            profileResetForTests();
            dir.write("p.ini", head);
            // Makes the index read the head alone, so the appended bytes reach it as growth and
            // not in a first read.
            ASSERT_EQ(read("a", "name"), "x");
            appendRaw(entry.substr(0, cut));
            profileBeginOperation();
            for (const char* key : {"name", "time"}) {
                // A last line without a line end counts as a value, so a cut after "name=ha" reads
                // as "ha". The index must agree with a fresh read about such a half line, whatever
                // it gives at this cut.
                EXPECT_EQ(read("b", key), freshRead("b", key)) << key;
            }
            appendRaw(entry.substr(cut));
            // The index must go back to the start of the unfinished line. Carrying on from the old
            // end of the file would keep "ha" and take the rest for a line of its own.
            profileBeginOperation();
            EXPECT_EQ(read("b", "name"), "half.example.test");
            EXPECT_EQ(read("b", "time"), "1700000000");
            EXPECT_EQ(read("a", "name"), "x");
            // This copy's next write lands on the finished line.
            ASSERT_TRUE(write("b", "time", "1700000099"));
            ASSERT_TRUE(profileFlushAll());
            EXPECT_EQ(dir.read("p.ini"), head + replaced(entry, "1700000000", "1700000099"));
        }
    }
}

TEST_F(ProfileTest, LinesAppendedAfterARewriteGoWhereAFreshReadPutsThem)
{
    // The file ends in a second block of [a], which is never read; so is what follows it.
    dir.write("p.ini", "[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\n");
    // "55" does not fit in the place of "1". The rewrite is made from the index, which must still
    // know afterwards that the file ends inside a block that is ignored.
    ASSERT_TRUE(write("a", "x", "55"));
    ASSERT_TRUE(profileFlushAll()); // a rewrite
    appendRaw("w=4\r\n");
    profileBeginOperation();
    // Putting the new line into the first [a] would give "4" here, and this process would then
    // disagree with any that starts later.
    EXPECT_EQ(read("a", "w"), "dflt");
    EXPECT_EQ(freshRead("a", "w"), "dflt");
    EXPECT_EQ(read("a", "x"), "55");
}

TEST_F(ProfileTest, AResetIsNotUndoneByTheOtherCopysMerge)
{
    dir.write("p.ini", "[general]\r\nversion=1\r\n[old]\r\nname=x\r\n");
    EXPECT_EQ(read("old", "name"), "x");
    // Pending when the other process replaces the file, so the flush below has to join writes from
    // both sides of the reset.
    EXPECT_TRUE(write("before", "name", "b")); // written before the reset, not yet synced
    // Replaces the whole contents without merging, so [old] is gone from the disk while the
    // parent's index still holds name=x.
    inOtherProcess(
        [&] { EXPECT_TRUE(profileReplaceFile(path.c_str(), "[general]\r\nversion=2\r\n")); });
    EXPECT_TRUE(write("after", "name", "a"));
    EXPECT_TRUE(write("old", "name", "y")); // a key of the old generation, written again
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(read("general", "version"), "2");
    EXPECT_EQ(read("after", "name"), "a");
    const std::string text = dir.read("p.ini");
    // The parent may add what it wrote itself, but not values it only read from the file before
    // the reset; otherwise name=x would come back.
    EXPECT_EQ(text.find("name=x"), std::string::npos) << text;
    EXPECT_NE(text.find("[after]"), std::string::npos) << text;
    EXPECT_NE(text.find("version=2"), std::string::npos) << text;
}

TEST_F(ProfileTest, OwnReplacementsAndDeletionsDropThePendingWrites)
{
    EXPECT_TRUE(write("s", "k", "pending"));
    // Unlike a replacement by another process, one made here also drops the pending write: the
    // flush that follows must leave exactly these four bytes.
    EXPECT_TRUE(profileReplaceFile(path.c_str(), "\r\n\r\n"));
    EXPECT_EQ(read("s", "k"), "dflt");
    EXPECT_TRUE(profileFlushAll());
    EXPECT_EQ(dir.read("p.ini"), "\r\n\r\n");
    EXPECT_TRUE(write("s", "k", "again"));
    EXPECT_TRUE(profileDeleteFile(path.c_str()));
    // Must not create the file again for the write that was pending when it was deleted.
    EXPECT_TRUE(profileFlushAll());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(profileReplaceFile(dir.file("no/such/dir").c_str(), "x"));
}

// The comment line that counts a file's patches in place, as its first patch appends it.
std::string patchCount(int n, const char* end = "\r\n")
{
    const std::string digits = std::to_string(n);
    return "; values changed in place: " + std::string(10 - digits.size(), '0') + digits + end;
}

// A file large enough to be patched: many cache-like sections after a head of hand-made lines.
std::string largeFile(const std::string& head)
{
    std::string text = head;
    for (int i = 0; i < 2000; ++i) {
        text += "[10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)
                + "]\r\nname=host-" + std::to_string(i) + ".example.test\r\ntime=1700000000\r\n";
    }
    return text;
}

TEST_F(ProfileTest, ChangedValuesThatFitAreWrittenInPlace)
{
    const std::string head = "; hand made\r\n"
                             "[general]\r\n"
                             "version=1\r\n"
                             "roomy = old value      \r\n"
                             "lf=abc\n"
                             "emptied=gone\r\n";
    const std::string text = largeFile(head) + "[last]\r\nname=tail";
    // Below this size the flush would rewrite the file, and the test would no longer reach the
    // patches it is about.
    ASSERT_GE(text.size(), 64u * 1024);
    dir.write("p.ini", text);
    const ino_t before = inode();
    EXPECT_EQ(read("general", "roomy"), "old value");
    struct Row
    {
        const char* section;
        const char* key;
        const char* value;
        const char* from; // the file's text before and after
        const char* to;
    };
    // A value fits if it is no longer than the old one plus the blanks behind it, and blanks fill
    // what is left. "h5.test" has 7 characters in a place of 19, so 12 blanks follow. "old value"
    // and its 6 blanks give 15 places, enough for the 14 of "a longer value". The first row
    // includes the next header because time=1700000000 stands in every section.
    const Row rows[] = {
        {"10.0.7.206", "time",    "1700007200",     "time=1700000000\r\n[10.0.7.207]",
         "time=1700007200\r\n[10.0.7.207]"                                                               },
        {"10.0.0.5",   "name",    "h5.test",        "name=host-5.example.test\r\n",
         "name=h5.test            \r\n"                                                                  },
        {"general",    "roomy",   "a longer value", "roomy = old value      \r\n",
         "roomy = a longer value \r\n"                                                                   },
        {"general",    "lf",      "xyz",            "lf=abc\n",                        "lf=xyz\n"        },
        {"general",    "emptied", "",               "emptied=gone\r\n",                "emptied=    \r\n"},
        {"last",       "name",    "tale",           "name=tail",                       "name=tale"       }, // no line end after it
    };
    std::string expected = text;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ASSERT_TRUE(write(row.section, row.key, row.value));
        expected = replaced(expected, row.from, row.to);
    }
    expected += "\r\n" + patchCount(1); // the count comes after a line end of its own
    ASSERT_TRUE(profileFlushAll());
    EXPECT_EQ(inode(), before);
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of more than 100000
    // bytes.
    EXPECT_TRUE(dir.read("p.ini") == expected);
    // Another copy reads what was patched; this one patches again on top of its own patch.
    inOtherProcess([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.value);
            EXPECT_EQ(read(row.section, row.key), row.value);
        }
    });
    // The full 19 characters fit again, because the blanks left by the shorter value still count
    // as its room.
    ASSERT_TRUE(write("10.0.0.5", "name", "host-5.example.test"));
    ASSERT_TRUE(profileFlushAll());
    EXPECT_EQ(inode(), before);
    // The count goes up by one for a flush and not for a value: six values changed in the first
    // flush gave 1, and this one gives 2.
    EXPECT_TRUE(dir.read("p.ini")
                == replaced(replaced(expected, "name=h5.test            \r\n",
                                     "name=host-5.example.test\r\n"),
                            patchCount(1), patchCount(2)));
}

TEST_F(ProfileTest, AChangeThatDoesNotFitRewritesAndLaterChangesStillFit)
{
    dir.write("p.ini", largeFile("[general]\r\nversion=1\r\n"));
    EXPECT_EQ(read("general", "version"), "1");
    const ino_t before = inode();
    // An early value grows and an early section gains a key: everything after them moves.
    ASSERT_TRUE(write("general", "version", "12345"));
    ASSERT_TRUE(write("10.0.0.1", "added", "a"));
    // The 17 characters are followed by 15 blanks, which gives a place of 32 for later values.
    ASSERT_TRUE(write("new section", "name", "a-name-of-17-char")); // written with room
    ASSERT_TRUE(profileFlushAll());
    const ino_t rewritten = inode();
    EXPECT_NE(rewritten, before);
    std::string expected = dir.read("p.ini");
    EXPECT_NE(expected.find("name=host-1.example.test\r\ntime=1700000000\r\nadded=a\r\n"),
              std::string::npos);
    EXPECT_NE(expected.find("[new section]\r\nname=a-name-of-17-char               \r\n"),
              std::string::npos);

    // Keys behind the moved text, and the padded one, are changed in place.
    ASSERT_TRUE(write("10.0.7.200", "time", "1700000099"));
    ASSERT_TRUE(write("10.0.0.1", "added", "b"));
    // These 31 characters fit into the 32 places, which leaves one blank.
    ASSERT_TRUE(write("new section", "name", "a-name-of-thirty-two-characters"));
    ASSERT_TRUE(profileFlushAll());
    EXPECT_EQ(inode(), rewritten);
    expected = replaced(expected, "[10.0.7.200]\r\nname=host-1992.example.test\r\ntime=1700000000",
                        "[10.0.7.200]\r\nname=host-1992.example.test\r\ntime=1700000099");
    expected = replaced(expected, "added=a", "added=b");
    expected =
        replaced(expected, "a-name-of-17-char               ", "a-name-of-thirty-two-characters ");
    // The rewrite left no count line behind, so the first patch after it adds one that starts at
    // 1.
    expected += patchCount(1);
    EXPECT_TRUE(dir.read("p.ini") == expected);
    profileResetForTests();
    EXPECT_EQ(read("10.0.7.200", "time"), "1700000099");
    EXPECT_EQ(read("new section", "name"), "a-name-of-thirty-two-characters");
    EXPECT_EQ(read("general", "version"), "12345");
}

TEST_F(ProfileTest, AFileChangedInPlaceBehindTheSameSignatureIsNotPatchedBlindly)
{
    const std::string text = largeFile("[general]\r\nversion=1\r\n");
    dir.write("p.ini", text);
    EXPECT_EQ(read("10.0.0.9", "time"), "1700000000");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Someone edits the file in place: same size, lines moved, and the old modification time
    // put back (as an edit within one timestamp tick would look).
    std::string edited = replaced(text, "[general]\r\nversion=1\r\n", "[general]\r\nversion=12\n");
    // Dropping one CR moves the time line back by a byte, and an extra LF after it restores the
    // size. The index now holds an offset one too high for this value.
    edited = replaced(edited, "[10.0.0.9]\r\nname=host-9.example.test\r\ntime=1700000000\r\n",
                      "[10.0.0.9]\r\nname=host-9.example.test\ntime=1700000000\r\n\n");
    ASSERT_EQ(edited.size(), text.size());
    {
        // Mode r+ neither truncates nor replaces the file, so the inode stays the same along with
        // the size.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(edited.data(), 1, edited.size(), f), edited.size());
        std::fclose(f);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Patched at the old offset, the line would read time=11700000042 and lose its CR. The bytes
    // in the file have to be checked against the index before anything is written over them.
    ASSERT_TRUE(write("10.0.0.9", "time", "1700000042"));
    ASSERT_TRUE(profileFlushAll());
    const std::string now = dir.read("p.ini");
    EXPECT_NE(now.find("version=12\n"), std::string::npos);
    EXPECT_NE(now.find("[10.0.0.9]\r\nname=host-9.example.test\ntime=1700000042\r\n\n"),
              std::string::npos);
    profileResetForTests();
    EXPECT_EQ(read("10.0.0.9", "time"), "1700000042");
    EXPECT_EQ(read("10.0.0.8", "time"), "1700000000");
}

TEST_F(ProfileTest, AValuePatchedInPlaceIsSeenByTheOtherCopyOnceTheFileHasGrown)
{
    dir.write("p.ini", largeFile("[general]\r\nversion=1\r\n"));
    const ino_t before = inode();
    EXPECT_EQ(read("10.0.0.9", "time"), "1700000000"); // this copy's index holds the old value
    struct Row
    {
        const char* what;
        const char* value;
        bool apart; // the growth in a flush of its own
    };
    const Row rows[] = {
        {"the first patch, the file grown in the same flush", "1700000001", false},
        {"a later patch, the file grown by a later flush",    "1700000002", true },
        {"a later patch, the file grown in the same flush",   "1700000003", false},
    };
    // Entries longer than the fingerprint of the file's last bytes, so that only the count
    // can tell this copy about the patch.
    const std::string name(80, 'n');
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string section = "grown " + std::to_string(n++);
        inOtherProcess([&] {
            ASSERT_TRUE(write("10.0.0.9", "time", row.value)); // fits: patched in place
            if (row.apart) {
                ASSERT_TRUE(profileFlushAll());
            }
            ASSERT_TRUE(write(section.c_str(), "name", name.c_str())); // appended
            ASSERT_TRUE(profileFlushAll());
        });
        profileBeginOperation();
        // A file that has only grown need not be read again from its start, so its old part could
        // be taken as unchanged. The raised count shows that it is not, and the index has to read
        // the value anew.
        EXPECT_EQ(read("10.0.0.9", "time"), row.value);
        EXPECT_EQ(read(section.c_str(), "name"), name);
        EXPECT_EQ(read("10.0.0.8", "time"), "1700000000");
        EXPECT_EQ(freshRead("10.0.0.9", "time"), row.value);
    }
    // Every patch was in place; the file holds one count, raised by each of them.
    EXPECT_EQ(inode(), before);
    const std::string text = dir.read("p.ini");
    const std::size_t at = text.find(patchCount(3));
    EXPECT_NE(at, std::string::npos);
    // The first marker in the file must be the one that says 3, and there must be no second. The
    // later sections stand behind it, so the count was found and raised in the middle of the file,
    // not at its end.
    EXPECT_EQ(text.find("; values changed in place: "), at);
    EXPECT_EQ(text.find("; values changed in place: ", at + 1), std::string::npos);
    // This copy patches too, on top of the other's count.
    ASSERT_TRUE(write("10.0.0.9", "time", "1700000004"));
    ASSERT_TRUE(profileFlushAll());
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(dir.read("p.ini"), replaced(replaced(text, "time=1700000003", "time=1700000004"),
                                          patchCount(3), patchCount(4)));
}

TEST_F(ProfileTest, AFileLargerThanOneReadPieceIsReadWhole)
{
    // Large files are read in pieces of 4 MiB cut at line ends; rows put the cut in every
    // kind of place.
    constexpr std::size_t kPiece = 4u << 20;
    struct Row
    {
        const char* where;
        // At -6 the first piece ends after "[secti". At 1 it ends between the CR and the LF of the
        // long line. At -20 the 13 bytes of the header line fit, and the cut falls after
        // "name=va".
        std::ptrdiff_t shift; // where [section b] begins, relative to the first piece's end
        const char* fillEnd;  // the line end of the long line before it
        std::size_t fill;     // its length, when it is longer than a piece
    };
    const Row rows[] = {
        {"inside the header",             -6,  "\r\n", 0                  },
        {"between CR and LF",             1,   "\r\n", 0                  },
        {"after a lone CR",               0,   "\r",   0                  },
        {"inside a key line",             -20, "\n",   0                  },
        {"at a line start",               0,   "\r\n", 0                  },
        {"in a line longer than a piece", 0,   "\r\n", kPiece + kPiece / 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        profileResetForTests();
        const std::string head = "[a]\r\nfill=";
        // Chosen so that head, fill and line end together come to kPiece + shift, which is where
        // [section b] begins. With CR LF and shift 0 that is 4194304 - 10 - 2 = 4194292
        // characters. A negative shift turns into a large unsigned number, but the sum wraps
        // around to the right length.
        const std::size_t fill =
            row.fill ? row.fill : kPiece - head.size() - std::strlen(row.fillEnd) + row.shift;
        const std::string text = head + std::string(fill, 'x') + row.fillEnd
                                 + "[section b]\r\nname=value-b\r\ntime=1700000000\r\n[c]\nk=v";
        dir.write("p.ini", text);
        // The size is one more than the value, so the whole of it must come back even where it
        // runs across two pieces.
        EXPECT_EQ(read("a", "fill", "", fill + 1).size(), fill);
        EXPECT_EQ(read("section b", "name"), "value-b");
        EXPECT_EQ(read("c", "k"), "v");
        // Patching uses the offsets noted while reading, so a wrong start for a later piece would
        // show as damaged bytes in the comparison below.
        ASSERT_TRUE(write("section b", "time", "1700000077"));
        ASSERT_TRUE(write("c", "k", "w"));
        ASSERT_TRUE(profileFlushAll());
        EXPECT_TRUE(dir.read("p.ini")
                    == replaced(replaced(text, "time=1700000000", "time=1700000077"), "k=v", "k=w")
                           + "\r\n" + patchCount(1));
    }
}

TEST_F(ProfileTest, IncrementsCountAsAReadAndAWrite)
{
    dir.write("p.ini", "[a]\r\ncount=41\r\n[b]\r\ncount=\r\n[c]\r\ncount=junk\r\n"
                       "[max]\r\ncount=9223372036854775806\r\n"
                       "[past]\r\ncount=99999999999999999999999\r\n");
    // Counts past the range of long (in the 19 characters read) read as its bound, and the
    // bound stays.
    EXPECT_EQ(profileIncrementCount("max", "count", path.c_str()), LONG_MAX);
    EXPECT_EQ(profileIncrementCount("max", "count", path.c_str()), LONG_MAX);
    EXPECT_EQ(profileIncrementCount("past", "count", path.c_str()), LONG_MAX);
    EXPECT_EQ(profileIncrementCount("a", "count", path.c_str()), 42);
    // An empty value counts as 0, and so does one that is no number, so both give 1.
    EXPECT_EQ(profileIncrementCount("b", "count", path.c_str()), 1);
    EXPECT_EQ(profileIncrementCount("c", "count", path.c_str()), 1);
    EXPECT_EQ(profileIncrementCount("d", "COUNT", path.c_str()), 1);
    // D and d, count and COUNT are the same entry, so this continues from 1 instead of starting a
    // second one.
    EXPECT_EQ(profileIncrementCount("D", "count", path.c_str()), 2);
    for (int i = 0; i < 20; ++i) {
        profileIncrementCount("many", "count", path.c_str());
    }
    EXPECT_EQ(read("many", "count"), "20");
    EXPECT_TRUE(profileFlushAll());
    profileResetForTests();
    EXPECT_EQ(read("a", "count"), "42");
    EXPECT_EQ(read("d", "count"), "2");
}

TEST_F(ProfileTest, ManyKeysInOneSectionStayReachable)
{
    for (int i = 0; i < 200; ++i) {
        const std::string k = "key" + std::to_string(i);
        // The values are three times the key's number, so that a lookup which lands on a
        // neighbouring key shows: key7 must give 21.
        ASSERT_TRUE(write("big", k.c_str(), std::to_string(i * 3).c_str()));
    }
    EXPECT_TRUE(profileFlushAll());
    for (int pass = 0; pass < 2; ++pass) {
        // Looks up every seventh key in other letter case, first through the index that took the
        // writes and then, after the reset, from the file.
        for (int i = 0; i < 200; i += 7) {
            const std::string k = "KEY" + std::to_string(i);
            EXPECT_EQ(read("big", k.c_str()), std::to_string(i * 3));
        }
        profileResetForTests();
    }
}

TEST_F(ProfileTest, ThreadsReadAndWriteOneFileAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kEntries = 300;
    std::atomic<bool> stop{false};
    // Flushes and checks the file over and over while the others write, so that saves fall between
    // a write and the read that follows it.
    std::thread flusher([&] {
        while (!stop) {
            profileFlushAll();
            profileBeginOperation();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char buffer[40];
            for (int i = 0; i < kEntries; ++i) {
                // The thread's number comes first, as in 2.17, so no two threads write the same
                // section and a thread must always read back its own value.
                const std::string s = std::to_string(t) + "." + std::to_string(i);
                EXPECT_TRUE(write(s.c_str(), "name", s.c_str()));
                getPrivateProfileString(s.c_str(), "name", "", buffer, 40, path.c_str());
                EXPECT_EQ(s, buffer);
                // All threads raise this one count. The read and the write inside the call must
                // not be separated by another thread's, or increments would be lost.
                profileIncrementCount("shared", "count", path.c_str());
                const std::string other = std::to_string((t + 1) % kThreads) + ".0";
                // Reads what another thread may be writing at this moment. The result is not
                // checked, since that thread may not have come to its first entry yet.
                getPrivateProfileString(other.c_str(), "name", "", buffer, 40, path.c_str());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Set only after the writers are done, so the flusher runs beside them for their whole time.
    stop = true;
    flusher.join();
    // Saves what was written after the flusher's last round; the reset below then makes the checks
    // read the file.
    EXPECT_TRUE(profileFlushAll());
    profileResetForTests();
    // 4 * 300 = 1200 increments must all have arrived, none lost between threads or in a flush.
    EXPECT_EQ(getPrivateProfileInt("shared", "count", 0, path.c_str()), kThreads * kEntries);
    for (int t = 0; t < kThreads; ++t) {
        const std::string s = std::to_string(t) + "." + std::to_string(kEntries - 1);
        EXPECT_EQ(read(s.c_str(), "name"), s);
    }
}

} // namespace
} // namespace tandril
